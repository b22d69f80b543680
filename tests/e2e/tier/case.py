"""A case of the tier, and what the cases of every stage check with: the console's lines in
order, the three services' states, a deployment that must succeed, what the collector runs with."""
import os

from .host import Host
from .settings import HOST_ARCHITECTURE, RULE, SERVICES
from .support import Failed


class Case:
    def __init__(self, env, name, title):
        self.env, self.name, self.title = env, name, title
        self.failures = []
        self.notes = []
        self.log_dir = os.path.join(env.work, name)
        self.hosts = []

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
        return bool(condition)

    def require(self, condition, message):
        if not self.check(condition, message):
            raise Failed(message)

    def host(self):
        architecture = getattr(self.env, "architecture", HOST_ARCHITECTURE)
        suffix = "" if architecture == HOST_ARCHITECTURE else f"-{architecture}"
        host = Host(self.env, f"e2e-{self.env.release}{suffix}-{os.getpid()}-{self.name}", self.log_dir)
        self.hosts.append(host)
        return host


def in_order(text, expected):
    """The first expected line that is missing from text's lines in the given order, or None.

    An expected entry ending in "*" matches a line that starts with the rest;
    one starting with "*" matches a line that ends with the rest.
    """
    lines, position = text.splitlines(), 0
    for wanted in expected:
        while position < len(lines):
            line = lines[position]
            position += 1
            if (wanted.endswith("*") and line.startswith(wanted[:-1])) or \
               (wanted.startswith("*") and line.endswith(wanted[1:])) or line == wanted:
                break
        else:
            return wanted
    return None


STATUS_REPORT = ["", RULE, "Systemd Service Status", RULE, "", "*otel-collector.service - OpenTelemetry Collector",
                 "Useful Commands:", "  Service status: systemctl status otel-collector",
                 "  Service logs:   journalctl -u otel-collector -f",
                 "  Health check:   curl http://localhost:13133/",
                 "  Metrics:        curl http://localhost:8888/metrics"]


def check_services(case, host, state="active"):
    states = host.out("systemctl", "is-active", *SERVICES).split()
    case.check(states == [state] * 3, f"services {SERVICES} are {states}, expected all {state}")
    enabled = host.out("systemctl", "is-enabled", *SERVICES).split()
    case.check(enabled == ["enabled"] * 3, f"services {SERVICES} are {enabled}, expected all enabled")


def main_pid(host):
    pid = host.out("systemctl", "show", "-p", "MainPID", "--value", "otel-collector").strip()
    return pid if pid not in ("", "0") else None


def collector_environment(host):
    pid = main_pid(host)
    if not pid:
        return None
    raw = host.exec("cat", f"/proc/{pid}/environ").stdout
    return dict(item.partition(b"=")[::2] for item in raw.split(b"\0") if item)


def deploy_ok(case, host, *options, what="deployment"):
    deployment = host.deploy(*options)
    case.require(deployment.status == 0, f"{what}: exit status {deployment.status}; {deployment.stderr.strip()[-300:]}")
    return deployment
