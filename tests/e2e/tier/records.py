"""What the doubles recorded: each double's requests as JSON lines, and the telemetry the
gateway received, sorted into the pipelines of the deployed document."""
import json


class Requests:
    """The JSON-lines record of one double."""

    def __init__(self, path, skip=0):
        self.path, self.skip = path, skip

    def all(self):
        with open(self.path, encoding="utf-8") as handle:
            return [json.loads(line) for line in handle if line.strip()][self.skip:]

    def since_now(self):
        """A view that leaves out every request recorded so far."""
        return Requests(self.path, self.skip + len(self.all()))

    def matching(self, method, path):
        return [r for r in self.all() if r["method"] == method and r["path"] == path]


def plain(value):
    """An OTLP JSON AnyValue as a Python value."""
    if "stringValue" in value:
        return value["stringValue"]
    if "intValue" in value:
        return int(value["intValue"])
    if "doubleValue" in value:
        return float(value["doubleValue"])
    if "boolValue" in value:
        return value["boolValue"]
    if "kvlistValue" in value:
        return {kv["key"]: plain(kv["value"]) for kv in value["kvlistValue"].get("values", [])}
    if "arrayValue" in value:
        return [plain(item) for item in value["arrayValue"].get("values", [])]
    return None


def attributes(items):
    return {kv["key"]: plain(kv["value"]) for kv in items or []}


def telemetry(requests):
    """Sorts what the gateway received into the four pipelines of the deployed document.

    Returns {pipeline: [(resource attributes, item, request headers)]}; host metrics
    and the hostname metric share a resource processor, so the metric's name tells them apart.
    """
    found = {"metrics": [], "metrics/custom": [], "logs": [], "logs/process": []}
    for request in requests.all():
        if request["method"] != "POST" or request["path"] not in ("/v1/metrics", "/v1/logs"):
            continue
        body = json.loads(request["body"])
        for group in body.get("resourceMetrics", []):
            resource = attributes(group.get("resource", {}).get("attributes"))
            for scope in group.get("scopeMetrics", []):
                for metric in scope.get("metrics", []):
                    if metric["name"] == "hostname":
                        found["metrics/custom"].append((resource, metric, request["headers"]))
                    elif metric["name"].startswith("system."):
                        found["metrics"].append((resource, metric, request["headers"]))
        for group in body.get("resourceLogs", []):
            resource = attributes(group.get("resource", {}).get("attributes"))
            pipeline = {"otel-journalctl-logs": "logs", "otel-process-metrics": "logs/process"}.get(resource.get("job"))
            for scope in group.get("scopeLogs", []):
                for record in scope.get("logRecords", []):
                    if pipeline:
                        found[pipeline].append((resource, record, request["headers"]))
    return found


def export_requests(requests):
    return [r for r in requests.all() if r["method"] == "POST" and r["path"] in ("/v1/metrics", "/v1/logs")]


def header(request_headers, name):
    for key, value in request_headers.items():
        if key.lower() == name.lower():
            return value
    return None


def process_record_keys(record):
    body = plain(record.get("body", {}))
    try:
        return [key for key, _ in json.loads(body, object_pairs_hook=lambda pairs: pairs)]
    except (TypeError, ValueError):
        return None
