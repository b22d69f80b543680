"""The system tier's names: its files, the doubles' addresses, the inputs every case shares,
and the architecture under test."""
import os
import platform

# tests/e2e, where the tier's own programs and files are (this file is in tests/e2e/tier).
HERE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SANDBOX = os.path.join(HERE, "sandbox.sh")
DOUBLES = os.path.join(HERE, "doubles.py")
COLLECTOR = os.path.join(HERE, "collector", "otelcol-contrib")
# The collector documents the deployer writes (the unit tier's golden files)
# and the companion scripts it installs.
DOCUMENTS = {"config-token.yaml": os.path.join(SOURCE, "tests", "unit", "data", "otel-config-token.yaml"),
             "config-notoken.yaml": os.path.join(SOURCE, "tests", "unit", "data", "otel-config-no-token.yaml")}
SCRIPTS = os.path.join(SOURCE, "pkg", "collector-binary", "internal", "installer", "configuration", "scripts")
# Where the test deployer is built and packaged: ORVANE_E2E_BUILD moves it, so that two runs
# of the tier at once (dev/test's two lanes) never package in one directory.
BUILD = os.environ.get("ORVANE_E2E_BUILD") or os.path.join(SOURCE, "build", "e2e")
STATE = os.environ.get("ORVANE_E2E_STATE", "/var/tmp/orvane-e2e")   # work files, rootfs of the containers

VERSION = "0.113.0"
# The architecture of the containers and of the deployer under test: this host's unless
# --arch names another (select_architecture sets these and the build directory, so read
# them as settings.ARCHITECTURE and so on, at the time of use, never copied at import).
HOST_ARCHITECTURE = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
ARCHITECTURE = HOST_ARCHITECTURE
ARCHIVE = f"otelcol-contrib_{VERSION}_linux_{ARCHITECTURE}.tar.gz"
RELEASE_PATH = f"/open-telemetry/opentelemetry-collector-releases/releases/download/v{VERSION}/{ARCHIVE}"
ARCHITECTURES = ["amd64", "arm64"]
# A deployer for another architecture is cross-built with that architecture's toolchain file.
TOOLCHAINS = {"arm64": os.path.join(SOURCE, "cmake", "toolchains", "aarch64-linux-gnu.cmake")}
GATEWAY = "gateway.test"              # default HTTPS port: the plain form an administrator writes
GATEWAY_PORT = 443
RELEASE_HOST = "releases.test:8443"   # with a port: the authority is used verbatim
DEPLOYER = "/usr/sbin/orvane-logging-agent"   # where the package installs it
OU = "3f1c2a9e-8d4b-4c6f-9a7e-2b5d8c1e0f47"
CLIENT_ID = "e2e-client"
FIXED_PAUSES = 8.0                    # the deployer's 3 s and 5 s waits in verification
COLLECTOR_MAX_INTERVAL = "2s"         # substitute collector: scrape/batch intervals for tests
SERVICES = ["otel-collector", "otel-custom-metrics", "otel-process-metrics"]
PROCESS_KEYS = ["timestamp", "pid", "ppid", "user", "cpu_percent", "memory_percent", "vsz_kb", "rss_kb",
                "tty", "state", "start_time", "cpu_time", "process_name", "container", "threads"]
RULE = "=" * 50
RELEASES = ["bullseye", "bookworm", "trixie", "sid"]
DEFAULT_RELEASE = "bookworm"
# The test deployer is the package of the test build, installed in each container the
# way an administrator installs it; the binary is static, so it runs the same on every
# release, and every program it calls (systemctl, curl, useradd) is the container's own.
PACKAGE = "/opt/e2e-bin/orvane-logging-agent.deb"
# The collector unit's limits as systemd reports them (800M, 600M, 50 % of one CPU, open files).
UNIT_LIMITS = {"MemoryMax": "838860800", "MemoryHigh": "629145600", "CPUQuotaPerSecUSec": "500ms",
               "LimitNOFILE": "1048576"}


def select_architecture(architecture):
    """Points the archive name, its path at the release host and the build directory at `architecture`."""
    global ARCHITECTURE, ARCHIVE, RELEASE_PATH, BUILD
    ARCHITECTURE = architecture
    ARCHIVE = f"otelcol-contrib_{VERSION}_linux_{architecture}.tar.gz"
    RELEASE_PATH = f"/open-telemetry/opentelemetry-collector-releases/releases/download/v{VERSION}/{ARCHIVE}"
    BUILD = (os.environ.get("ORVANE_E2E_BUILD")
             or os.path.join(SOURCE, "build", "e2e" if architecture == HOST_ARCHITECTURE else f"e2e-{architecture}"))


def emulated():
    return ARCHITECTURE != HOST_ARCHITECTURE
