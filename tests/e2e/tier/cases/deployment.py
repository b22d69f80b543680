"""A deployment on a fresh host and the runs that follow it: the whole console, the files, the
units as this release's systemd sees them, the telemetry at the gateway, secret hygiene; the
same deployment again, a changed token, no token, values systemd could misread, a reboot; a
collector that cannot start, no gateway, an untrusted gateway; the release build's package."""
import hashlib
import json
import os
import secrets
import shutil
import subprocess
import time

from .. import settings
from ..case import STATUS_REPORT, check_services, collector_environment, in_order, main_pid
from ..records import attributes, export_requests, header, process_record_keys, telemetry
from ..settings import (CLIENT_ID, COLLECTOR, COLLECTOR_MAX_INTERVAL, FIXED_PAUSES, GATEWAY, GATEWAY_PORT, OU,
                        PROCESS_KEYS, RULE, SERVICES, SOURCE, UNIT_LIMITS)
from ..support import Failed, poll, run


def case_fresh_deployment(case):
    host = case.host()
    try:
        host.create()
        release = host.start_double("release", 8443, "release")
        secret, token = "e2e-secret-" + secrets.token_hex(12), "e2e-token-" + secrets.token_hex(16)
        gateway = host.start_double("gateway", GATEWAY_PORT, "gateway",
                                    {"client_id": CLIENT_ID, "client_secret": secret, "token": token})
        deployment = host.deploy("--api-key-id", CLIENT_ID, "--api-key-secret", secret, watch=(secret, token))
        case.require(deployment.status == 0, f"deployer exit status {deployment.status}, expected 0; "
                     f"stderr: {deployment.stderr.strip()[-400:]}")
        case.notes.append(f"deployment wall time {deployment.seconds:.2f} s, "
                          f"{deployment.seconds - FIXED_PAUSES:.2f} s without the {FIXED_PAUSES:.0f} s of fixed pauses")
        entity = deployment.entity_id()
        missing = in_order(deployment.stdout, [
            "[INFO] Orvane Logging Agent v*", RULE, "", "Configuration:", f"  Organizational Unit: {OU}",
            f"  Entity ID: {entity}", f"  Gateway: {GATEWAY}", f"  OTLP endpoint: https://{GATEWAY}", "",
            f"✓ New entity ID generated: {entity}", f"Detected architecture: {settings.ARCHITECTURE}",
            "Downloading OpenTelemetry Collector...", "Installing binary...", "Binary installed successfully",
            "Creating service user...", "Created user: otel", "Added otel user to systemd-journal group for log access",
            "Exchanging API key for gateway token...", "Gateway token obtained successfully",
            "Generating configuration...", "Configuration created",
            "Setting up systemd service...", "Systemd services created and started",
            # The health check answer has no line end, so the outcome follows it on its line.
            "Verifying systemd installation...", "Service is running", "*Health check endpoint is responding",
            "Testing connectivity to gateway collector...", f"*Gateway OTLP endpoint is reachable at https://{GATEWAY}",
            *STATUS_REPORT, "[INFO] Logging agent deployed successfully!"])
        case.check(missing is None, f"console line missing or out of order: {missing!r}")
        # Standard error carries what systemctl says while enabling; errors and warnings must not show.
        case.check("[ERROR]" not in deployment.stderr, f"error output: {deployment.stderr.strip()[:300]!r}")
        warnings = [line for line in deployment.stdout.splitlines() if line.startswith("Warning: ")]
        case.check(not warnings, f"warnings on a clean host: {warnings}")
        case.check(len(entity or "") == 36, f"no entity ID in the summary: {entity!r}")

        check_services(case, host)
        expected_files = {
            "/etc/otel-collector": "750 root root directory",
            "/etc/otel-collector/otel-collector.env": "640 root root regular file",
            "/etc/otel-collector/config.yaml": "644 root root regular file",
            "/opt/otel-collector/custom-metrics-server.sh": "755 root root regular file",
            "/opt/otel-collector/process-metrics-logger.sh": "755 root root regular file",
            "/opt/otel-collector/start-recorder.sh": "755 root root regular file",
            "/opt/otel-collector/bin/otelcol-contrib": "755 root root regular file",
            "/var/lib/ovn-collector-agent": "750 otel otel directory",
            "/var/lib/ovn-collector-agent/entity_id": "640 root root regular file",
            "/var/log/otel-collector": "755 root root directory",
            **{f"/etc/systemd/system/{s}.service": "644 root root regular file" for s in SERVICES},
        }
        for line in host.out("stat", "-c", "%n %a %U %G %F", *expected_files).splitlines():
            path, _, found = line.partition(" ")
            wanted = expected_files.pop(path, found)
            case.check(found == wanted, f"{path}: {found}, expected {wanted}")
        case.check(not expected_files, f"missing: {sorted(expected_files)}")
        link = host.out("readlink", "/usr/local/bin/otelcol-contrib").strip()
        case.check(link == "/opt/otel-collector/bin/otelcol-contrib", f"command link points to {link!r}")
        with open(COLLECTOR, "rb") as handle:
            wanted = hashlib.sha256(handle.read()).hexdigest()
        installed = host.out("sha256sum", "/opt/otel-collector/bin/otelcol-contrib").split()[:1]
        case.check(installed == [wanted], "installed collector program differs from the archive's member")
        case.check(host.out("cat", "/var/lib/ovn-collector-agent/entity_id").strip() == entity,
                   "state file does not hold the entity ID of the summary")
        env_file = host.out("cat", "/etc/otel-collector/otel-collector.env")
        wanted_env = (f"GATEWAY_OTLP_ENDPOINT=https://{GATEWAY}\nHOSTNAME={host.name}\nK8S_CLUSTER_NAME=default-cluster\n"
                      f"OU={OU}\nENTITY_ID={entity}\nGATEWAY_TOKEN={token}\n")
        case.check(env_file == wanted_env, "environment file differs from the expected six lines")
        case.check("systemd-journal" in host.out("id", "-nG", "otel").split(), "otel is not in systemd-journal")
        check_units_with_systemd(case, host)
        case.check(host.out("sh", "-c", "ls -d /tmp/otel-download-* 2>/dev/null") == "", "download temp dir left behind")

        downloads = release.matching("GET", settings.RELEASE_PATH)
        case.check(len(downloads) == 1, f"{len(downloads)} archive downloads, expected 1")
        token_requests = gateway.matching("POST", "/api/quillmesh/v1/api-keys/token")
        case.check(len(token_requests) == 1, f"{len(token_requests)} token requests, expected 1")
        if token_requests:
            request = token_requests[0]
            case.check(request["body"] == json.dumps({"client_id": CLIENT_ID, "client_secret": secret},
                                                     separators=(",", ":")),
                       f"token request body {request['body']!r}")
            case.check(header(request["headers"], "Content-Type") == "application/json",
                       f"token request Content-Type {header(request['headers'], 'Content-Type')!r}")
            case.check(header(request["headers"], "Authorization") is None, "token request carries credentials")
        probes = gateway.matching("GET", "/v1/metrics")
        case.check(len(probes) == 1, f"{len(probes)} probe requests, expected 1")
        # The test CA is trusted inside only: the host's own curl, on the same network, refuses it.
        host_curl = host.sandbox("netexec", "curl", "-s", "-o", "/dev/null", "--resolve", f"{GATEWAY}:443:127.0.0.1",
                                 f"https://{GATEWAY}/v1/metrics", check=False)
        case.check(host_curl.returncode == 60, f"host curl to the gateway double gave {host_curl.returncode}, expected 60")
        case.check(all(header(p["headers"], "Authorization") is None for p in probes), "the probe carries credentials")

        # Telemetry: the process logger sweeps every 30 s and the collector reads its log from
        # the end, so process records arrive with the second sweep.
        if host.out("systemctl", "is-active", "otel-collector").strip() != "active":
            raise Failed("the collector is not running: no telemetry to wait for")
        poll(lambda: all(telemetry(gateway).values()), 90, 1)
        found = telemetry(gateway)
        # The "logs" pipeline is the collector's journald receiver: it reads this host's journal.
        for pipeline, items in found.items():
            if not case.check(items, f"nothing from the {pipeline} pipeline reached the gateway"):
                continue
            for resource, _, _ in items:
                wanted = {"ou": OU, "entity_id": entity, "hostname": host.name, "agent_type": "systemd"}
                got = {key: resource.get(key) for key in wanted}
                if not case.check(got == wanted, f"{pipeline} resource attributes {got}, expected {wanted}"):
                    break
        exports = export_requests(gateway)
        bad_auth = [r["path"] for r in exports if header(r["headers"], "Authorization") != f"Bearer {token}"]
        case.check(exports and not bad_auth, f"{len(bad_auth)} of {len(exports)} exports lack the bearer token")
        served = poll(lambda: host.exec("curl", "-s", "--max-time", "5", "http://localhost:9999/metrics").stdout, 15, 0.5)
        sample = [line for line in (served or b"").decode().splitlines() if line.startswith("hostname{")]
        wanted_labels = {"ou": OU, "name": host.name, "entity_id": entity, "agent_type": "systemd"}
        case.check(sample == [f'hostname{{ou="{OU}",name="{host.name}",entity_id="{entity}",agent_type="systemd"}} 1'],
                   f"served sample {sample}")
        for _, metric, _ in found["metrics/custom"][:1]:
            labels = attributes(metric["gauge"]["dataPoints"][0].get("attributes"))
            case.check(labels == wanted_labels, f"hostname metric labels at the gateway {labels}")
        keys = [process_record_keys(record) for _, record, _ in found["logs/process"]]
        case.check(keys and all(k == PROCESS_KEYS for k in keys),
                   f"process records without the fifteen keys in order: {next((k for k in keys if k != PROCESS_KEYS), None)}")
        case.notes.append(", ".join(f"{p}: {len(items)}" for p, items in found.items()) + " items at the gateway")

        # Secret hygiene: the token lives in the environment file only, the client secret nowhere.
        for text, label in ((token, "token"), (secret, "client secret")):
            case.check(text not in deployment.stdout + deployment.stderr, f"the {label} appears on the console")
        journal = host.exec("journalctl", "--no-pager", "-o", "export").stdout
        for text, label in ((token, "token"), (secret, "client secret")):
            case.check(text.encode() not in journal, f"the {label} appears in the journal")
        tops = host.out("find", "/", "-mindepth", "1", "-maxdepth", "1", "-not", "-name", "proc", "-not", "-name",
                        "sys", "-not", "-name", "dev").split()
        for text, label, allowed in ((token, "token", ["/etc/otel-collector/otel-collector.env"]),
                                     (secret, "client secret", [])):
            files = host.exec("grep", "-rlsF", "-f", "-", *tops, input=text.encode()).stdout.decode().split()
            case.check(files == allowed, f"the {label} is in files {files}, expected {allowed}")
        deployment.watcher.scan()      # once more, now that the collector runs
        case.check(not deployment.watcher.leaks, f"secrets in process arguments: {sorted(deployment.watcher.leaks)}")
    finally:
        host.destroy()


def deploy_with_api_key(case, host, secret="e2e-secret-x", token="e2e-token-x"):
    host.start_double("release", 8443, "release")
    gateway = host.start_double("gateway", GATEWAY_PORT, "gateway",
                                {"client_id": CLIENT_ID, "client_secret": secret, "token": token})
    deployment = host.deploy("--api-key-id", CLIENT_ID, "--api-key-secret", secret)
    case.require(deployment.status == 0, f"first deployment: exit status {deployment.status}; "
                 f"stderr: {deployment.stderr.strip()[-400:]}")
    return deployment, gateway


def read_unit(host, service):
    try:
        with open(os.path.join(host.root, f"etc/systemd/system/{service}.service"), "rb") as handle:
            return handle.read()
    except FileNotFoundError:
        return None


def case_redeployment(case):
    host = case.host()
    try:
        host.create()
        first, gateway = deploy_with_api_key(case, host)
        units = {s: read_unit(host, s) for s in SERVICES}
        case.require(all(units.values()), f"unit files missing after the first deployment: "
                     f"{[s for s, text in units.items() if text is None]}")
        second = host.deploy("--api-key-id", CLIENT_ID, "--api-key-secret", "e2e-secret-x")
        case.require(second.status == 0, f"second deployment: exit status {second.status}; "
                     f"stderr: {second.stderr.strip()[-400:]}")
        entity = first.entity_id()
        missing = in_order(second.stdout, [f"✓ Existing entity ID found: {entity} (reinstallation)",
                                           "Creating service user...", "User otel already exists",
                                           "Exchanging API key for gateway token...", "Configuration created",
                                           "Systemd services created and started", "Service is running",
                                           "[INFO] Logging agent deployed successfully!"])
        case.check(missing is None, f"console line missing or out of order: {missing!r}")
        case.check("Created user: otel" not in second.stdout, "the second run created the user again")
        for service in SERVICES:
            case.check(read_unit(host, service) == units[service], f"{service}.service changed between the runs")
        check_services(case, host)
        token_requests = gateway.matching("POST", "/api/quillmesh/v1/api-keys/token")
        case.check(len(token_requests) == 2, f"{len(token_requests)} token exchanges over two runs, expected 2")
        case.notes.append(f"second deployment {second.seconds:.2f} s")
    finally:
        host.destroy()


def case_reboot(case):
    host = case.host()
    try:
        host.create()
        first, _ = deploy_with_api_key(case, host, token="e2e-token-reboot")
        entity = first.entity_id()
        leader = host.leader()
        host.reboot()
        case.check(host.leader() != leader, "the container did not boot again")
        gateway = host.start_double("gateway", GATEWAY_PORT, "gateway", {"token": "unused"})
        states = poll(lambda: host.out("systemctl", "is-active", *SERVICES).split() == ["active"] * 3, 30, 0.5)
        check_services(case, host)
        if not states:
            raise Failed("the services did not come back after the reboot")
        # The collector came back on its own and talks to the gateway again, as the same host.
        exports = poll(lambda: telemetry(gateway)["metrics"], 30, 1)
        case.check(exports, "no host metrics at the gateway after the reboot")
        for resource, _, request_headers in (exports or [])[:1]:
            case.check(resource.get("entity_id") == entity, f"entity_id after the reboot: {resource.get('entity_id')}")
            case.check(header(request_headers, "Authorization") == "Bearer e2e-token-reboot",
                       "exports after the reboot lack the bearer token")
    finally:
        host.destroy()


def check_units_with_systemd(case, host):
    """What this release's systemd makes of the three units: verify, and the collector's effective limits."""
    version = host.out("systemctl", "--version").splitlines()[:1]
    case.notes.append(f"{host.env.release}: {version[0] if version else '?'}")
    units = [f"/etc/systemd/system/{s}.service" for s in SERVICES]
    verify = host.exec("systemd-analyze", "verify", *units)
    said = (verify.stdout + verify.stderr).decode(errors="replace").strip()
    case.notes.append("systemd-analyze verify: " + ("no output" if not said else said.replace("\n", "\n      ")))
    case.check(verify.returncode == 0, f"systemd-analyze verify exit status {verify.returncode}: {said[-400:]!r}")
    shown = dict(line.partition("=")[::2] for line in
                 host.out("systemctl", "show", "-p", ",".join(UNIT_LIMITS), "otel-collector").splitlines() if line)
    case.notes.append("effective limits: " + " ".join(f"{k}={shown.get(k)}" for k in UNIT_LIMITS))
    # Under nspawn without CAP_SYS_RESOURCE the container cannot raise its open-files hard limit:
    # systemd then applies (and shows) its own hard limit instead of the unit's 1048576.
    ceiling = None
    with open(f"/proc/{host.leader()}/limits") as handle:
        for line in handle:
            if line.startswith("Max open files"):
                ceiling = int(line.split()[4])
    for key, wanted in UNIT_LIMITS.items():
        got = shown.get(key)
        if key == "LimitNOFILE" and got != wanted and ceiling is not None and got == str(min(int(wanted), ceiling)):
            case.notes.append(f"LimitNOFILE clamped by the container to {got} (hard limit of its PID 1), "
                              f"the unit asks {wanted}")
            continue
        case.check(got == wanted, f"systemctl show {key}={got}, the unit asks {wanted}")
    pid = main_pid(host)
    if pid:
        limits = host.out("cat", f"/proc/{pid}/limits")
        files = [line.split()[3:5] for line in limits.splitlines() if line.startswith("Max open files")]
        got = files[0] if files else None
        if got != [UNIT_LIMITS["LimitNOFILE"]] * 2 and ceiling is not None and got == [str(ceiling)] * 2:
            case.notes.append(f"LimitNOFILE: the collector process gets {ceiling}, not {UNIT_LIMITS['LimitNOFILE']}: "
                              "the container clamps it to its PID 1's hard limit (nspawn without CAP_SYS_RESOURCE)")
        else:
            case.check(got == [UNIT_LIMITS["LimitNOFILE"]] * 2, f"collector process open files soft/hard {got}")


def case_changed_token(case):
    """A re-run with a new token reaches the running collector; one with the same inputs leaves it alone."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        gateway = host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        first = host.deploy("--token", "e2e-tok-ONE")
        case.require(first.status == 0, f"first deployment: exit status {first.status}; {first.stderr.strip()[-300:]}")
        case.require(poll(lambda: export_requests(gateway), 30, 0.5), "no export after the first deployment")
        pid = main_pid(host)
        same = host.deploy("--token", "e2e-tok-ONE")
        case.require(same.status == 0, f"same-input re-run: exit status {same.status}")
        case.check("Restarted" not in same.stdout, "a re-run with the same inputs restarted a service")
        case.check(main_pid(host) == pid, f"the collector's main PID changed from {pid} to {main_pid(host)} "
                   "on a same-input re-run")
        second = host.deploy("--token", "e2e-tok-TWO")
        after = gateway.since_now()
        ended = time.monotonic()
        case.require(second.status == 0, f"re-run with a new token: exit status {second.status}; "
                     f"{second.stderr.strip()[-300:]}")
        missing = in_order(second.stdout, ["Setting up systemd service...",
                                           "Restarted otel-custom-metrics to apply the new configuration",
                                           "Restarted otel-collector to apply the new configuration",
                                           "Systemd services created and started"])
        case.check(missing is None, f"console line missing or out of order: {missing!r}")
        case.check("Restarted otel-process-metrics" not in second.stdout, "the process logger restarted, "
                   "though nothing it reads changed")
        case.check(main_pid(host) not in (None, pid), "the collector did not restart for the new token")
        interval = float(COLLECTOR_MAX_INTERVAL.rstrip("s"))
        seen = poll(lambda: export_requests(after), interval + 1.0, 0.1)
        case.check(seen, f"no export within one export interval ({interval:g} s, +1 s) after the re-run")
        if seen:
            case.notes.append(f"first export {time.monotonic() - ended:.1f} s after the re-run ended")
        time.sleep(interval)
        tokens = {header(r["headers"], "Authorization") for r in export_requests(after)}
        case.check(tokens == {"Bearer e2e-tok-TWO"}, f"Authorization after the re-run: {sorted(map(str, tokens))}")
    finally:
        host.destroy()


def case_no_token(case):
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        gateway = host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        deployment = host.deploy()
        case.require(deployment.status == 0, f"exit status {deployment.status}; {deployment.stderr.strip()[-300:]}")
        case.check("Exchanging API key" not in deployment.stdout, "a token exchange was attempted")
        env_file = host.out("cat", "/etc/otel-collector/otel-collector.env")
        case.check(len(env_file.splitlines()) == 5 and "GATEWAY_TOKEN" not in env_file,
                   f"environment file without a token: {env_file!r}")
        poll(lambda: telemetry(gateway)["metrics"] and telemetry(gateway)["logs"], 40, 1)
        exports = export_requests(gateway)
        case.check(exports, "no exports reached the gateway")
        carrying = [r["path"] for r in exports if header(r["headers"], "Authorization") is not None]
        case.check(not carrying, f"{len(carrying)} of {len(exports)} exports carry an Authorization header")
        case.notes.append(f"{len(exports)} exports, none with an Authorization header")
    finally:
        host.destroy()


# Values the configuration stage accepts that systemd's environment-file reader could
# mistake for its own syntax if it read them differently: each must reach the collector
# as given. (The refused ones are the unit and command tiers' table.)
ACCEPTED_VALUES = [
    ("--ou", b"a\"b'c\""),                                   # quotes after the first byte
    ("--cluster-name", b"#c;d $HOME ${HOME} %h =x\ty"),        # comment signs, variables, inner blanks
    ("--token", b";t\xc3\xa9\xe2\x82\xac`!*?[]{}|&<>~^\x01\x1b\x7f"),  # UTF-8, control bytes
]
REFUSED_OU = b"fin\\"       # the reported case: a line-ending backslash joined the next line


def case_environment_values(case):
    host = case.host()
    try:
        host.create()
        releases = host.start_double("release", 8443, "release")
        host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        value = REFUSED_OU
        refused = host.deploy(ou=value)
        case.check(refused.status == 1, f"a refused value: exit status {refused.status}, expected 1")
        last = refused.stderr.splitlines()[-1:]
        case.check(last and last[0].startswith("[ERROR] Deployment failed: failed to check options: --ou value "),
                   f"a refused value: last error line {last}")
        # Refused before the first change: nothing of the deployer's on the host, no account, no download.
        written = host.out("sh", "-c", "ls -d /etc/otel-collector /opt/otel-collector /usr/local/bin/otelcol-contrib "
                                       "/var/lib/ovn-collector-agent /var/lib/orvane-logging-agent "
                                       "/var/log/otel-collector /etc/systemd/system/otel-*.service 2>/dev/null")
        case.check(written == "", f"written before the refusal: {written.split()}")
        case.check(host.exec("id", "-u", "otel").returncode != 0, "the otel account was made before the refusal")
        case.check(not releases.all(), "the collector was downloaded before the refusal")
        keys = {"--ou": b"OU", "--cluster-name": b"K8S_CLUSTER_NAME", "--token": b"GATEWAY_TOKEN"}
        wanted = {keys[option]: value for option, value in ACCEPTED_VALUES}
        others = [part for option, value in ACCEPTED_VALUES if option != "--ou" for part in (option, value)]
        deployment = host.deploy(*others, ou=wanted[b"OU"])
        case.require(deployment.status == 0, f"accepted values: exit status {deployment.status}; "
                     f"{deployment.stderr.strip()[-300:]}")
        environment = collector_environment(host) or {}
        for key, value in wanted.items():
            case.check(environment.get(key) == value, f"{key.decode()}: the collector has {environment.get(key)!r}, "
                       f"the deployer was given {value!r}")
        entity = deployment.entity_id()
        case.check(environment.get(b"ENTITY_ID") == (entity or "").encode(),
                   f"ENTITY_ID in the collector {environment.get(b'ENTITY_ID')!r}")
        case.notes.append(f"{len(wanted)} tricky values reached the collector's environment unchanged")
    finally:
        host.destroy()


def case_collector_cannot_start(case):
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        gateway = host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        # Another program holds the health check port: the collector exits at once, as the
        # real one does when it cannot bind its extension.
        holder = host.exec("systemd-run", "--unit=e2e-port-holder", "python3", "-c",
                           "import socket,time\ns=socket.socket()\ns.bind(('0.0.0.0',13133))\ns.listen()\ntime.sleep(9999)")
        case.require(holder.returncode == 0, f"port holder did not start: {holder.stderr.decode()}")
        case.require(poll(lambda: host.exec("nc", "-z", "127.0.0.1", "13133").returncode == 0, 10, 0.1),
                     "port holder is not listening")
        deployment = host.deploy("--token", "e2e-token-broken")
        case.check(deployment.status == 1, f"exit status {deployment.status}, expected 1")
        missing = in_order(deployment.stdout, ["Systemd services created and started", "Verifying systemd installation...",
                                               "Service failed to start",
                                               "*otel-collector.service - OpenTelemetry Collector"])
        case.check(missing is None, f"console line missing or out of order: {missing!r}")
        case.check("Testing connectivity" not in deployment.stdout, "the probe ran after a failed verification")
        case.check(deployment.stderr.splitlines()[-1:] ==
                   ["[ERROR] Deployment failed: failed to verify installation: service is not active"],
                   f"last error line {deployment.stderr.splitlines()[-1:]}")
        case.check(not gateway.matching("GET", "/v1/metrics"), "the gateway was probed")
        reason = host.out("journalctl", "--no-pager", "-u", "otel-collector", "-o", "cat")
        case.check("13133" in reason, "the collector's journal does not name the busy port")
    finally:
        host.destroy()


def case_gateway_unreachable(case):
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        deployment = host.deploy("--token", "e2e-token-offline")
        case.check(deployment.status == 0, f"exit status {deployment.status}, expected 0; "
                   f"stderr: {deployment.stderr.strip()[-300:]}")
        missing = in_order(deployment.stdout, [
            "Service is running", "Testing connectivity to gateway collector...",
            f"*Warning: Cannot reach gateway OTLP endpoint at https://{GATEWAY}",
            "Warning: Ensure the gateway DNS and TLS are configured correctly",
            *STATUS_REPORT, "", "[INFO] Logging agent deployed successfully!"])
        case.check(missing is None, f"console line missing or out of order: {missing!r}")
        case.check("Exchanging API key" not in deployment.stdout, "a token exchange was attempted")
        check_services(case, host)
    finally:
        host.destroy()


def case_untrusted_gateway(case):
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        gateway = host.start_double("gateway", GATEWAY_PORT, "rogue-gateway",
                                    {"client_id": CLIENT_ID, "client_secret": "e2e-secret-rogue", "token": "t"})
        deployment = host.deploy("--api-key-id", CLIENT_ID, "--api-key-secret", "e2e-secret-rogue")
        case.check(deployment.status == 1, f"exit status {deployment.status}, expected 1")
        prefix = "[ERROR] Deployment failed: failed to exchange API key for token: token exchange request failed: "
        last = deployment.stderr.splitlines()[-1:]
        case.check(len(last) == 1 and last[0].startswith(prefix) and len(last[0]) > len(prefix),
                   f"last error line {last}")
        case.check(not gateway.all(), f"{len(gateway.all())} requests reached the untrusted gateway")
        case.check(host.exec("test", "-x", "/opt/otel-collector/bin/otelcol-contrib").returncode == 0,
                   "the collector program is not in place")
        case.check(host.exec("id", "-u", "otel").returncode == 0, "the otel account is not in place")
        case.check(host.exec("test", "-e", "/etc/otel-collector/otel-collector.env").returncode != 0,
                   "an environment file was written after the failed exchange")
    finally:
        host.destroy()


def release_package():
    """The Debian package of the release build, built here when dev/test has not built it yet."""
    release = os.path.join(SOURCE, "build", "release")
    packages = sorted(f for f in os.listdir(release) if f.endswith(".deb")) if os.path.isdir(release) else []
    if not packages:
        for command, where in ((["cmake", "--preset", "release"], SOURCE),
                               (["cmake", "--build", "--preset", "release", "-j", "2"], SOURCE),
                               (["cpack", "-G", "DEB"], release)):
            result = run(command, cwd=where, stderr=subprocess.STDOUT)
            if result.returncode != 0:
                raise Failed(f"building the Debian package failed at {' '.join(command)} (status {result.returncode}): "
                             + result.stdout.decode(errors="replace").strip()[-400:])
        packages = sorted(f for f in os.listdir(release) if f.endswith(".deb"))
        if not packages:
            raise Failed(f"building the Debian package left no .deb in {release}")
    return os.path.join(release, packages[-1])


def case_package(case):
    """The Debian package installs on a bare host with what that host has, and its deployer runs."""
    package = release_package()
    host = case.host()
    try:
        host.create()
        shutil.copy2(package, os.path.join(host.root, "var", "tmp", "orvane-logging-agent.deb"))
        installed = host.exec("dpkg", "-i", "/var/tmp/orvane-logging-agent.deb")
        case.require(installed.returncode == 0, "dpkg -i failed: " + installed.stdout.decode(errors="replace")[-400:]
                     + installed.stderr.decode(errors="replace")[-400:])
        where = host.out("sh", "-c", "command -v orvane-logging-agent").strip()
        case.check(where == "/usr/sbin/orvane-logging-agent", f"installed at {where!r}")
        version = host.exec("orvane-logging-agent", "--version")
        case.check(version.returncode == 0 and version.stdout.decode() == "Orvane Logging Agent v1.0.0\n",
                   f"--version gave status {version.returncode} and {version.stdout!r}")
        case.notes.append(f"{os.path.basename(package)}: installed, --version answered")
    finally:
        host.destroy()


DEPLOYMENT_CASES = [
    ("fresh", "fresh deployment with an API key", case_fresh_deployment),
    ("again", "the same deployment again", case_redeployment),
    ("token", "again with a changed token: the running collector takes it", case_changed_token),
    ("notoken", "no token: no Authorization header on any export", case_no_token),
    ("envvalues", "environment values reach the collector byte for byte; a refused one writes nothing",
     case_environment_values),
    ("reboot", "services come back after a reboot", case_reboot),
    ("nostart", "a collector that cannot start fails the deployment", case_collector_cannot_start),
    ("offline", "a token and no gateway: warnings, status 0", case_gateway_unreachable),
    ("untrusted", "an untrusted gateway certificate stops the token exchange", case_untrusted_gateway),
    ("package", "the Debian package installs and its deployer runs", case_package),
]
