#!/usr/bin/python3
"""check-otel-config.py token|no-token FILE

Loads a collector configuration document with a YAML parser and checks what
the collector and the rest of the deployment rely on: every component a
pipeline names is defined, the token pieces are there exactly when a token is
configured, the document refers to the environment file's variables only, and
its last line is the logs/process pipeline's exporters line. Prints one line
per fault and exits 1 when there is any.
"""
import re
import sys

import yaml

mode, path = sys.argv[1], sys.argv[2]
if mode not in ("token", "no-token"):
    sys.exit("usage: check-otel-config.py token|no-token FILE")
token = mode == "token"
with open(path, encoding="utf-8") as handle:
    text = handle.read()

faults = []


def check(condition, message):
    if not condition:
        faults.append(message)


try:
    document = yaml.safe_load(text)
    root = yaml.compose(text)
except yaml.YAMLError as error:
    print(f"not YAML: {error}")
    sys.exit(1)
if not isinstance(document, dict):
    print("the document is not a mapping")
    sys.exit(1)

check(list(document) == ["extensions", "receivers", "processors", "exporters", "service"],
      f"top-level sections: {list(document)}")
extensions = document.get("extensions") or {}
receivers = document.get("receivers") or {}
processors = document.get("processors") or {}
exporters = document.get("exporters") or {}
service = document.get("service") or {}
pipelines = service.get("pipelines") or {}

# Every name a pipeline uses must be defined, and nothing defined may be left unused.
used = {"receivers": set(), "processors": set(), "exporters": set()}
for name, pipeline in pipelines.items():
    for kind, defined in (("receivers", receivers), ("processors", processors), ("exporters", exporters)):
        for component in pipeline.get(kind) or []:
            used[kind].add(component)
            check(component in defined, f"pipeline {name} names undefined {kind[:-1]} {component}")
for kind, defined in (("receivers", receivers), ("processors", processors), ("exporters", exporters)):
    for component in defined:
        check(component in used[kind], f"{kind[:-1]} {component} is defined but no pipeline uses it")
for extension in service.get("extensions") or []:
    check(extension in extensions, f"service enables undefined extension {extension}")

expected_pipelines = {
    "metrics": (["hostmetrics"], ["resource", "batch", "memory_limiter"]),
    "metrics/custom": (["prometheus/custom"], ["resource", "batch", "memory_limiter"]),
    "logs": (["journald"], ["resource/logs", "batch", "memory_limiter"]),
    "logs/process": (["filelog/process"], ["resource/process", "batch", "memory_limiter"]),
}
check(list(pipelines) == list(expected_pipelines), f"pipelines: {list(pipelines)}")
for name, (want_receivers, want_processors) in expected_pipelines.items():
    pipeline = pipelines.get(name) or {}
    check(list(pipeline) == ["receivers", "processors", "exporters"], f"{name} keys: {list(pipeline)}")
    check(pipeline.get("receivers") == want_receivers, f"{name} receivers: {pipeline.get('receivers')}")
    check(pipeline.get("processors") == want_processors, f"{name} processors: {pipeline.get('processors')}")
    check(pipeline.get("exporters") == ["otlphttp"], f"{name} exporters: {pipeline.get('exporters')}")

# Every record must carry the host's identity, or the gateway cannot attribute it.
for name in ("resource", "resource/logs", "resource/process"):
    attributes = (processors.get(name) or {}).get("attributes") or []
    values = {item.get("key"): item.get("value") for item in attributes}
    for key, value in (("hostname", "${HOSTNAME}"), ("ou", "${OU}"), ("entity_id", "${ENTITY_ID}"),
                       ("agent_type", "systemd")):
        check(values.get(key) == value, f"{name}: {key} is {values.get(key)!r}")
    check(all(item.get("action") == "upsert" for item in attributes), f"{name}: an action is not upsert")

# The ports and paths other parts of the deployment meet the collector at.
check((extensions.get("health_check") or {}).get("endpoint") == "0.0.0.0:13133", "health check endpoint")
check(((service.get("telemetry") or {}).get("metrics") or {}).get("address") == "0.0.0.0:8888",
      "telemetry metrics address")
jobs = ((receivers.get("prometheus/custom") or {}).get("config") or {}).get("scrape_configs") or [{}]
check(jobs[0].get("static_configs") == [{"targets": ["127.0.0.1:9999"]}], "custom metrics scrape target")
check((receivers.get("filelog/process") or {}).get("include") == ["/var/log/otel-collector/process-metrics.log"],
      "process log path")
exporter = exporters.get("otlphttp") or {}
check(exporter.get("endpoint") == "${GATEWAY_OTLP_ENDPOINT}", f"exporter endpoint {exporter.get('endpoint')!r}")

references = set(re.findall(r"\$\{([^}]*)\}", text))
wanted = {"GATEWAY_OTLP_ENDPOINT", "HOSTNAME", "OU", "ENTITY_ID"} | ({"GATEWAY_TOKEN"} if token else set())
check(references == wanted, f"environment references {sorted(references)}")

if token:
    check((extensions.get("bearertokenauth") or {}).get("token") == "${GATEWAY_TOKEN}", "bearertokenauth token")
    check((exporter.get("auth") or {}).get("authenticator") == "bearertokenauth", "exporter auth")
    check(service.get("extensions") == ["health_check", "bearertokenauth"],
          f"service extensions {service.get('extensions')}")
else:
    check("bearertokenauth" not in text, "bearertokenauth appears without a token")
    check("auth" not in exporter, "exporter has auth without a token")
    check(service.get("extensions") == ["health_check"], f"service extensions {service.get('extensions')}")


def child(node, key):
    for key_node, value_node in node.value:
        if key_node.value == key:
            return value_node
    return None


# The last line of the text must be the logs/process pipeline's exporters line.
node = root
for key in ("service", "pipelines", "logs/process"):
    node = child(node, key) if node is not None else None
check(node is not None and node.value[-1][0].value == "exporters", "logs/process does not end with exporters")
lines = text.split("\n")
check(text.endswith("\n") and not text.endswith("\n\n"), "the text does not end with exactly one line feed")
if node is not None:
    last_value = node.value[-1][1]
    check(last_value.start_mark.line == len(lines) - 2 and lines[-2].strip() == "exporters: [otlphttp]",
          f"last line is {lines[-2]!r}, not the logs/process exporters line")
check("\t" not in text and "\r" not in text, "tab or carriage return in the text")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
