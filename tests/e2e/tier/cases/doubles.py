"""The doubles themselves, so that a passing case means what it says: the substitute collector
refuses what the collector refuses, and (--doubles) the doubles end to end without the deployer,
with the unit tier's golden documents and the real companion scripts."""
import os
import shutil

from ..records import export_requests, header, process_record_keys, telemetry
from ..settings import COLLECTOR, DOCUMENTS, GATEWAY, GATEWAY_PORT, OU, PROCESS_KEYS, SCRIPTS
from ..support import poll, run


def case_collector_contract(case):
    """The substitute collector must refuse what the real one refuses, or a broken document would pass."""
    base = open(DOCUMENTS["config-token.yaml"]).read()
    variants = [
        ("not YAML", "receivers: [unclosed\n", "cannot parse"),
        ("unknown receiver type", base.replace("  journald:\n", "  otlp:\n").replace("[journald]", "[otlp]"),
         "unknown type"),
        ("unknown type in a type/name id", base.replace("filelog/process", "kafka/process"), "unknown type"),
        ("pipeline names a missing component", base.replace("[resource/logs,", "[resource/missing,"),
         "not configured"),
        ("exporter auth without the extension enabled",
         base.replace("extensions: [health_check, bearertokenauth]", "extensions: [health_check]"), "authenticator"),
        # Misspelt settings: the collector decodes each component strictly, no default steps in.
        ("misspelt receiver setting", base.replace("    directory: /var/log/journal", "    directroy: /var/log/journal"),
         "invalid keys: directroy"),
        ("misspelt exporter setting", base.replace("  otlphttp:\n    endpoint:", "  otlphttp:\n    endpiont:"),
         "invalid keys: endpiont"),
        ("misspelt exporter retry setting", base.replace("      max_elapsed_time: 5m", "      max_elapsed: 5m"),
         "invalid keys: max_elapsed"),
        ("misspelt health check endpoint", base.replace("    endpoint: 0.0.0.0:13133", "    endpont: 0.0.0.0:13133"),
         "invalid keys: endpont"),
        ("misspelt processor setting", base.replace("    limit_mib: 600", "    limit_mb: 600"), "invalid keys: limit_mb"),
        ("exporters section twice", base + "\nexporters:\n  otlphttp:\n    endpoint: https://elsewhere.test\n",
         "already defined"),
    ]
    for label, text, _ in variants:
        if text == base:
            case.failures.append(f"{label}: the variant does not change the document")
    environment = dict(os.environ, GATEWAY_OTLP_ENDPOINT="https://gateway.test", HOSTNAME="h", OU=OU,
                       ENTITY_ID="e", GATEWAY_TOKEN="t")
    os.makedirs(case.log_dir, exist_ok=True)
    for label, text, reason in variants + [("empty bearer token", base, "token is empty")]:
        path = os.path.join(case.log_dir, "config.yaml")
        with open(path, "w") as handle:
            handle.write(text)
        variant_env = dict(environment, GATEWAY_TOKEN="") if label == "empty bearer token" else environment
        result = run(["/usr/bin/python3", COLLECTOR, f"--config={path}"], env=variant_env, timeout=20)
        case.check(result.returncode != 0 and reason in result.stderr.decode(),
                   f"{label}: exit {result.returncode}, stderr {result.stderr.decode().strip()[:200]!r}")
    # Both hand-written documents (with and without the token pieces) start, in a private
    # network namespace so the ports cannot clash with the host.
    for document in ("config-token.yaml", "config-notoken.yaml"):
        script = ("ip link set lo up; /usr/bin/python3 \"$0\" --config=\"$1\" & pid=$!; ok=1; "
                  "for i in $(seq 50); do curl -sf http://127.0.0.1:13133/ >/dev/null && "
                  "curl -sf http://127.0.0.1:8888/metrics >/dev/null && { ok=0; break; }; sleep 0.1; done; "
                  "kill $pid; wait $pid; exit $ok")
        result = run(["unshare", "--net", "sh", "-c", script, COLLECTOR, DOCUMENTS[document]],
                     env=environment, timeout=30)
        case.check(result.returncode == 0, f"{document}: health check or metrics did not answer: "
                   f"{result.stderr.decode().strip()[-300:]!r}")


def case_doubles(case):
    """The doubles end to end without the deployer: hand-written files, stand-in scripts, both documents."""
    host = case.host()
    try:
        host.create()
        gateway = host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        root = host.root
        os.makedirs(os.path.join(root, "opt/otel-collector/bin"))
        os.makedirs(os.path.join(root, "etc/otel-collector"))
        shutil.copy2(COLLECTOR, os.path.join(root, "opt/otel-collector/bin/otelcol-contrib"))
        for script in ("custom-metrics-server.sh", "process-metrics-logger.sh"):
            shutil.copy2(os.path.join(SCRIPTS, script), os.path.join(root, "opt/otel-collector", script))
        units = {"otel-collector": "EnvironmentFile=/etc/otel-collector/otel-collector.env\n"
                                   "ExecStart=/opt/otel-collector/bin/otelcol-contrib --config=/etc/otel-collector/config.yaml\n",
                 "otel-custom-metrics": "ExecStart=/bin/bash /opt/otel-collector/custom-metrics-server.sh\n",
                 "otel-process-metrics": "ExecStart=/bin/bash /opt/otel-collector/process-metrics-logger.sh\n"}
        for service, lines in units.items():
            with open(os.path.join(root, f"etc/systemd/system/{service}.service"), "w") as handle:
                handle.write(f"[Unit]\nDescription={service}\n\n[Service]\nType=simple\n{lines}Restart=always\n\n"
                             "[Install]\nWantedBy=multi-user.target\n")
        entity = "0f0e0d0c-0b0a-4908-8706-050403020100"
        for document, token in (("config-notoken.yaml", ""), ("config-token.yaml", "e2e-token-doubles")):
            # Stop the previous round's collector first: its last exports must not count for this round.
            host.exec("systemctl", "stop", *units)
            recent = gateway.since_now()
            env_text = (f"GATEWAY_OTLP_ENDPOINT=https://{GATEWAY}\nHOSTNAME={host.name}\nK8S_CLUSTER_NAME=default-cluster\n"
                        f"OU={OU}\nENTITY_ID={entity}\n" + (f"GATEWAY_TOKEN={token}\n" if token else ""))
            with open(os.path.join(root, "etc/otel-collector/otel-collector.env"), "w") as handle:
                handle.write(env_text)
            shutil.copyfile(DOCUMENTS[document], os.path.join(root, "etc/otel-collector/config.yaml"))
            host.exec("systemctl", "daemon-reload")
            result = host.exec("systemctl", "restart", *units)
            case.require(result.returncode == 0, f"{document}: units did not start: {result.stderr.decode()}")
            poll(lambda: all(telemetry(recent).values()), 40, 1)
            found = telemetry(recent)
            for pipeline, items in found.items():
                if case.check(items, f"{document}: nothing from {pipeline}"):
                    resource = items[-1][0]
                    case.check(resource.get("entity_id") == entity and resource.get("ou") == OU and
                               resource.get("hostname") == host.name and resource.get("agent_type") == "systemd",
                               f"{document}: {pipeline} resource {resource}")
            auth = {header(r["headers"], "Authorization") for r in export_requests(recent)}
            case.check(auth == ({f"Bearer {token}"} if token else {None}), f"{document}: Authorization values {auth}")
            keys = [process_record_keys(record) for _, record, _ in found["logs/process"]]
            case.check(keys and all(k == PROCESS_KEYS for k in keys), f"{document}: process record keys")
            case.notes.append(f"{document}: " + ", ".join(f"{p}: {len(i)}" for p, i in found.items())
                              + f"; Authorization {sorted(map(str, auth))}")
    finally:
        host.destroy()


DOUBLES_CASES = [("contract", "substitute collector refuses what the collector refuses", case_collector_contract)]
OPTIONAL_CASES = [("doubles", "the doubles end to end with the golden documents and the real scripts", case_doubles)]
