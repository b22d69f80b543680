"""The demo (tests/e2e/run --demo, dev/demo): one deployment shown as an administrator sees it,
then what the gateway received."""
import secrets
import shutil

from .case import Case
from .preparation import Environment
from .records import attributes, export_requests, header, plain, telemetry
from .settings import CLIENT_ID, GATEWAY, GATEWAY_PORT, OU, RELEASE_HOST, SANDBOX
from .support import poll


def summarise_gateway(gateway):
    found = telemetry(gateway)
    print("\nWhat the gateway received, by pipeline:")
    for pipeline, items in found.items():
        resource = items[0][0] if items else {}
        print(f"  {pipeline:<14} {len(items):>5} items   resource: "
              + ", ".join(f"{k}={resource.get(k)}" for k in ("ou", "entity_id", "hostname", "agent_type", "job")))
    if found["metrics/custom"]:
        labels = attributes(found["metrics/custom"][0][1]["gauge"]["dataPoints"][0].get("attributes"))
        print(f"\n  hostname metric labels: {labels}")
    if found["logs/process"]:
        print(f"  one process record: {plain(found['logs/process'][-1][1]['body'])}")
    exports = export_requests(gateway)
    bearer = sum(1 for r in exports if (header(r["headers"], "Authorization") or "").startswith("Bearer "))
    print(f"  {len(exports)} export requests, {bearer} with a bearer token")


def demo(keep, release):
    print("Preparing: test CA, collector archive, deployer test build, container image...", flush=True)
    env = Environment(release)
    case = Case(env, "demo", "demo")
    host = case.host()
    ok = False
    try:
        host.create()
        host.start_double("release", 8443, "release")
        secret, token = "demo-secret-" + secrets.token_hex(8), "demo-token-" + secrets.token_hex(8)
        gateway = host.start_double("gateway", GATEWAY_PORT, "gateway",
                                    {"client_id": CLIENT_ID, "client_secret": secret, "token": token})
        print(f"Host {host.name} is up (systemd as PID 1); release host double at {RELEASE_HOST}, "
              f"gateway double at {GATEWAY}.")
        print(f"\nroot@{host.name}:~# orvane-logging-agent --gateway {GATEWAY} --ou {OU} "
              f"--api-key-id {CLIENT_ID} --api-key-secret '********'", flush=True)
        deployment = host.deploy("--api-key-id", CLIENT_ID, "--api-key-secret", secret, live=True)
        print(f"(exit status {deployment.status}, {deployment.seconds:.1f} s)")
        ok = deployment.status == 0 and host.out("systemctl", "is-active", "otel-collector").strip() == "active"
        if ok:
            print("\nWaiting for all four pipelines at the gateway (the process logger sweeps every 30 s and the "
                  "collector reads its log from the end, so process records come with the second sweep)...",
                  flush=True)
            ok = bool(poll(lambda: all(telemetry(gateway).values()), 90, 1))
            summarise_gateway(gateway)
        if keep:
            print(f"\nThe host keeps running. Enter it with:\n  SANDBOX_NAME={host.name} {SANDBOX} exec bash\n"
                  f"Stop the doubles and the host with:\n  kill {' '.join(str(p.pid) for p in host.doubles.values())}; "
                  f"SANDBOX_NAME={host.name} {SANDBOX} clean\nRequests the gateway received: {gateway.path}")
    finally:
        if not keep:
            host.destroy()
            shutil.rmtree(env.work, ignore_errors=True)
    return ok
