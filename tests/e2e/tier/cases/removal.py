"""The removal command: what a deployment left goes, what is not the agent's stays (an account
it did not create, an administrator's copies, the directories behind links), on a whole, a
half-deployed and a relinked host."""
from ..case import check_services
from ..settings import CLIENT_ID, SERVICES
from ..support import Failed, poll


# The removal command of the test build's package, where the package installs
# it (built with the step points, like the test deployer).

REMOVER = "/usr/sbin/orvane-logging-agent-remove"
ENTITY_FILE = "/var/lib/ovn-collector-agent/entity_id"
# What a deployment leaves on a host, from the deployer's manual page (FILES), the
# converging deployer's state directory and the services' runtime records; none of it
# may stay after a removal (the state directory keeps only the account record, below).
STATE_DIR = "/var/lib/orvane-logging-agent"
RUN_DIR = "/run/orvane-logging-agent"
ACCOUNT_RECORD = f"{STATE_DIR}/created-account"
AGENT_PATHS = ["/etc/systemd/system/otel-collector.service", "/etc/systemd/system/otel-custom-metrics.service",
               "/etc/systemd/system/otel-process-metrics.service",
               "/etc/systemd/system/multi-user.target.wants/otel-collector.service",
               "/etc/systemd/system/multi-user.target.wants/otel-custom-metrics.service",
               "/etc/systemd/system/multi-user.target.wants/otel-process-metrics.service",
               "/opt/otel-collector", "/usr/local/bin/otelcol-contrib", "/etc/otel-collector",
               "/var/log/otel-collector", STATE_DIR, RUN_DIR]
# Temporaries of the deployer's whole-file writes, as a run killed between writing one and
# renaming it over the file leaves them; and names an administrator could give a copy.
TEMPORARY_ENV = "/etc/otel-collector/.otel-collector.env.orvane-logging-agent.a1B2c3"
TEMPORARY_UNIT = "/etc/systemd/system/.otel-collector.service.orvane-logging-agent.Xy12Z9"
ADMIN_COPIES = ["/etc/otel-collector/.otel-collector.env.backup", "/etc/otel-collector/.otel-collector.env.old123",
                "/etc/systemd/system/.otel-collector.service.old123"]


def remove(host, *options):
    result = host.exec(REMOVER, *options, timeout=120)
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")


def exists(host, path):
    """Whether anything stands at path inside the container (a dangling link counts)."""
    return host.exec("sh", "-c", 'test -e "$1" || test -L "$1"', "sh", path).returncode == 0


def left_over(host, paths=AGENT_PATHS):
    """The paths that still exist and what systemd still knows of the services."""
    left = [p for p in paths if exists(host, p)]
    for service in SERVICES:
        state = host.out("systemctl", "show", "-p", "LoadState,ActiveState", "--value", f"{service}.service").split()
        if state != ["not-found", "inactive"]:
            left.append(f"{service}.service: {state}")
    return left


def state_entries(host):
    """What the deployer's state directory holds (None: there is none)."""
    listing = host.exec("ls", "-A", STATE_DIR)
    return listing.stdout.decode().split() if listing.returncode == 0 else None


def removal_lines(stdout):
    return [line for line in stdout.splitlines() if line.startswith(("Removed ", "Stopped ", "Disabled "))]


def hold_as_otel(host, unit):
    """A process of the otel account that outlives the services, as a debugging session would leave."""
    started = host.exec("systemd-run", f"--unit={unit}", "--uid=otel", "--", "sleep", "600")
    if started.returncode != 0:
        raise Failed(f"systemd-run as otel failed: {started.stderr!r}")
    if not poll(lambda: host.exec("pgrep", "-u", "otel", "sleep").returncode == 0, 10, 0.2):
        raise Failed("no process of otel is running")


def case_remove(case):
    """Deploy, remove, remove again, deploy again with the same identity; --purge refused while
    a process of the account runs (and then nothing of the identity goes), then done."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        first = host.deploy("--token", "e2e-token-remove")
        case.require(first.status == 0, f"deployer exit status {first.status}: {first.stderr.strip()[-300:]}")
        case.require("Created user: otel" in first.stdout.splitlines(), "the deployer did not create the account")
        entity = first.entity_id()
        case.check(state_entries(host) is not None and "created-account" in state_entries(host)
                   and host.out("stat", "-c", "%U:%G %a", ACCOUNT_RECORD) == "root:root 600\n"
                   and host.out("cat", ACCOUNT_RECORD) == f"otel {host.out('id', '-u', 'otel').strip()}\n",
                   f"the deployer did not record that it created the account: {state_entries(host)}")
        # What earlier releases recorded for each service, and the services' runtime records.
        host.exec("sh", "-c", f"echo x > {STATE_DIR}/otel-collector && mkdir -p {RUN_DIR} && echo x > {RUN_DIR}/f")
        state_before = state_entries(host)
        case.require(len(left_over(host)) == len(AGENT_PATHS) + len(SERVICES), f"before the removal, present: "
                     f"{left_over(host)}")

        status, stdout, stderr = remove(host)
        case.check(status == 0, f"removal exit status {status}; stderr {stderr.strip()[-300:]!r}")
        # The account stays, and with it the record that this tool created it.
        case.check(left_over(host) == [STATE_DIR] and state_entries(host) == ["created-account"],
                   f"left after the removal: {left_over(host)}, state directory {state_entries(host)}")
        expected = ([f"Stopped service: {s}" for s in SERVICES] + [f"Disabled service: {s}" for s in SERVICES]
                    + [f"Removed unit file: /etc/systemd/system/{s}.service" for s in SERVICES]
                    + ["Removed command link: /usr/local/bin/otelcol-contrib",
                       "Removed collector program: /opt/otel-collector/bin/otelcol-contrib",
                       "Removed directory: /opt/otel-collector/bin",
                       "Removed companion script: /opt/otel-collector/custom-metrics-server.sh",
                       "Removed companion script: /opt/otel-collector/process-metrics-logger.sh",
                       "Removed start recorder: /opt/otel-collector/start-recorder.sh",
                       "Removed directory: /opt/otel-collector",
                       "Removed environment file: /etc/otel-collector/otel-collector.env",
                       "Removed collector configuration: /etc/otel-collector/config.yaml",
                       "Removed directory: /etc/otel-collector",
                       "Removed process log directory: /var/log/otel-collector",
                       f"Removed runtime records: {RUN_DIR}"]
                    + [f"Removed state file: {STATE_DIR}/{name}" for name in sorted(state_before)
                       if name != "created-account"])
        case.check(sorted(removal_lines(stdout)) == sorted(expected),
                   f"removal lines {removal_lines(stdout)}, expected {expected}")
        case.check(stdout.splitlines()[-1:] == ["[INFO] Logging agent removed"], f"last line {stdout.splitlines()[-1:]}")
        case.check(host.out("cat", ENTITY_FILE).strip() == entity, "the entity ID did not survive the removal")
        case.check(host.exec("id", "-u", "otel").returncode == 0, "the otel account did not survive the removal")
        # The test's own drop-in (created before the first deployment) is the administrator's.
        case.check(host.exec("test", "-f", "/etc/systemd/system/otel-collector.service.d/e2e-intervals.conf")
                   .returncode == 0, "the administrator's drop-in was removed")

        status, stdout, stderr = remove(host)
        case.check(status == 0 and removal_lines(stdout) == [] and not stderr.strip()
                   and stdout.splitlines()[-1:] == ["[INFO] Nothing to remove: the logging agent is not on this host"],
                   f"second removal: status {status}, stdout {stdout!r}, stderr {stderr!r}")

        again = host.deploy("--token", "e2e-token-remove")
        case.check(again.status == 0, f"deployment after the removal: status {again.status}")
        case.check(f"✓ Existing entity ID found: {entity} (reinstallation)" in again.stdout.splitlines(),
                   "the deployment after the removal did not reuse the entity ID")
        check_services(case, host)

        # userdel refuses while the account runs a process: the identity must not go first.
        hold_as_otel(host, "e2e-otel-session")
        status, stdout, stderr = remove(host, "--purge")
        case.check(status == 1 and "userdel: user otel is currently used by process" in stderr
                   and "[ERROR] failed to remove the account otel" in stderr,
                   f"--purge with a process of otel: status {status}, stderr {stderr.strip()[-400:]!r}")
        case.check(host.out("cat", ENTITY_FILE).strip() == entity and host.exec("id", "-u", "otel").returncode == 0
                   and state_entries(host) == ["created-account"],
                   f"--purge refused by userdel still removed part of the identity: entity "
                   f"{host.out('cat', ENTITY_FILE).strip()!r}, state directory {state_entries(host)}, "
                   f"lines {removal_lines(stdout)}")
        case.check(left_over(host) == [STATE_DIR], f"--purge refused by userdel left {left_over(host)}")
        host.exec("systemctl", "stop", "e2e-otel-session")

        status, stdout, stderr = remove(host, "--purge")
        case.check(status == 0, f"--purge exit status {status}; stderr {stderr.strip()[-300:]!r}")
        case.check(left_over(host, AGENT_PATHS + ["/var/lib/ovn-collector-agent"]) == [],
                   f"left after --purge: {left_over(host, AGENT_PATHS + ['/var/lib/ovn-collector-agent'])}")
        case.check(host.exec("id", "-u", "otel").returncode != 0, "the otel account survived --purge")
        case.check(host.exec("getent", "group", "otel").returncode != 0, "the otel group survived --purge")
        for line in ("Removed account: otel", "Removed entity ID: /var/lib/ovn-collector-agent/entity_id",
                     f"Removed state directory: {STATE_DIR}"):
            case.check(line in stdout.splitlines(), f"--purge did not print {line!r}: {stdout!r}")
    finally:
        host.destroy()


def case_remove_foreign_account(case):
    """An otel account that was there before the deployer stays through --purge, home and all."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        host.exec("sh", "-c", "useradd --create-home --uid 1000 --shell /bin/bash otel && "
                              "echo notes > /home/otel/notes && chown otel:otel /home/otel/notes")
        deployment = host.deploy("--token", "e2e-token-foreign")
        case.require(deployment.status == 0, f"deployer exit status {deployment.status}")
        case.require("User otel already exists" in deployment.stdout.splitlines(),
                     "the deployer did not find the existing account")
        case.check(not exists(host, ACCOUNT_RECORD), "the deployer recorded an account it did not create")
        status, stdout, stderr = remove(host, "--purge")
        case.check(status == 0, f"--purge exit status {status}; stderr {stderr.strip()[-300:]!r}")
        case.check("Kept account otel: it was not created by orvane-logging-agent" in stdout.splitlines()
                   and "Removed account: otel" not in stdout,
                   f"--purge lines: {stdout!r}")
        case.check(host.out("id", "-u", "otel").strip() == "1000"
                   and host.out("stat", "-c", "%U %s", "/home/otel/notes") == "otel 6\n",
                   "the administrator's otel account or its home did not stay")
        case.check(left_over(host, AGENT_PATHS + ["/var/lib/ovn-collector-agent"]) == [],
                   f"left after --purge: {left_over(host, AGENT_PATHS + ['/var/lib/ovn-collector-agent'])}")
    finally:
        host.destroy()


def case_remove_replaced_account(case):
    """The otel account the deployer made, removed by hand and another one made under its name:
    --purge keeps that one, the account of someone else, and removes the rest."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        deployment = host.deploy("--token", "e2e-token-replaced")
        case.require(deployment.status == 0, f"deployer exit status {deployment.status}")
        case.require("Created user: otel" in deployment.stdout.splitlines(), "the deployer did not create the account")
        made = host.out("id", "-u", "otel").strip()
        for service in SERVICES:
            host.exec("systemctl", "stop", service)
        replaced = host.exec("sh", "-c", "userdel otel && useradd --uid 1234 --create-home --shell /bin/bash otel")
        case.require(replaced.returncode == 0 and made != "1234", f"replacing the account failed: {replaced.stderr!r}")
        status, stdout, stderr = remove(host, "--purge")
        case.check(status == 0, f"--purge exit status {status}; stderr {stderr.strip()[-300:]!r}")
        case.check("Kept account otel: it was not created by orvane-logging-agent" in stdout.splitlines()
                   and "Removed account: otel" not in stdout, f"--purge lines: {stdout!r}")
        case.check(host.out("id", "-u", "otel").strip() == "1234" and host.exec("test", "-d", "/home/otel").returncode == 0,
                   "the account made after the deployer's was removed")
        case.check(left_over(host, AGENT_PATHS + ["/var/lib/ovn-collector-agent"]) == [],
                   f"left after --purge: {left_over(host, AGENT_PATHS + ['/var/lib/ovn-collector-agent'])}")
    finally:
        host.destroy()


def case_remove_half_deployed(case):
    """A deployment that stopped half way, with temporaries of a killed write; a lock held by a
    deployment; and a link that leads elsewhere."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        # No gateway double: the token exchange fails after the program and the account are in place.
        half = host.deploy("--api-key-id", CLIENT_ID, "--api-key-secret", "e2e-secret-half")
        case.require(half.status == 1, f"the half deployment exited {half.status}, expected 1")
        present = left_over(host)
        case.require("/opt/otel-collector" in present and "/usr/local/bin/otelcol-contrib" in present
                     and "/etc/systemd/system/otel-collector.service" not in present,
                     f"not a half-deployed host: {present}")
        # The process log directory replaced by a link to a directory that is not ours.
        host.exec("sh", "-c", "mkdir -p /srv/keep && echo keep > /srv/keep/process-metrics.log && "
                              "ln -s /srv/keep /var/log/otel-collector")
        # What an earlier run killed between writing and renaming left, beside an
        # administrator's copies whose names only look alike.
        host.exec("sh", "-c", f"install -d -m 0750 /etc/otel-collector && "
                              f"printf 'GATEWAY_TOKEN=e2e-token-half\\n' > {TEMPORARY_ENV} && "
                              f"printf '[Unit]\\n' > {TEMPORARY_UNIT} && "
                              + " && ".join(f"echo copy > {p}" for p in ADMIN_COPIES))

        held = host.exec("systemd-run", "--unit=e2e-hold-lock", "--", "flock", "/run/orvane-logging-agent.lock",
                         "sleep", "120")
        case.require(held.returncode == 0, f"systemd-run failed: {held.stderr!r}")
        case.require(poll(lambda: host.exec("flock", "-n", "/run/orvane-logging-agent.lock", "true").returncode != 0,
                          10, 0.2), "the lock was not taken by the holder")
        status, stdout, stderr = remove(host)
        case.check(status == 1 and stderr.strip() == "[ERROR] another deployment is already running on this host "
                   "(lock /run/orvane-logging-agent.lock is held)" and removal_lines(stdout) == [],
                   f"with the lock held: status {status}, stdout {stdout!r}, stderr {stderr!r}")
        case.check(host.exec("test", "-x", "/opt/otel-collector/bin/otelcol-contrib").returncode == 0,
                   "the program was removed while the lock was held")
        host.exec("systemctl", "stop", "e2e-hold-lock")

        status, stdout, stderr = remove(host)
        case.check(status == 0, f"removal exit status {status}; stderr {stderr.strip()[-300:]!r}")
        # What the state directory holds at this point is the deployer's affair; that only the
        # account record stays is checked below.
        lines = [line for line in removal_lines(stdout) if not line.startswith("Removed state ")]
        case.check(sorted(lines) == sorted([
            "Removed command link: /usr/local/bin/otelcol-contrib",
            "Removed collector program: /opt/otel-collector/bin/otelcol-contrib",
            "Removed directory: /opt/otel-collector/bin", "Removed directory: /opt/otel-collector",
            f"Removed temporary file: {TEMPORARY_ENV}", f"Removed temporary file: {TEMPORARY_UNIT}"]),
            f"removal lines {removal_lines(stdout)}")
        case.check("Kept /var/log/otel-collector: it is a link, not the directory this tool made"
                   in stdout.splitlines() and "Kept /etc/otel-collector: it holds files this tool did not install"
                   in stdout.splitlines(), f"no line about what was kept: {stdout!r}")
        case.check(host.out("cat", "/srv/keep/process-metrics.log") == "keep\n",
                   "the removal followed the link to /srv/keep")
        case.check(all(host.out("cat", p) == "copy\n" for p in ADMIN_COPIES),
                   f"an administrator's copy was removed: {[p for p in ADMIN_COPIES if not exists(host, p)]}")
        case.check([p for p in left_over(host) if p != STATE_DIR] == ["/etc/otel-collector", "/var/log/otel-collector"]
                   and (state_entries(host) or []) in ([], ["created-account"]),
                   f"left: {left_over(host)}, state directory {state_entries(host)}")
        case.check(host.exec("test", "-f", ENTITY_FILE).returncode == 0, "the entity ID was removed without --purge")
    finally:
        host.destroy()


def case_remove_linked_directories(case):
    """/etc/otel-collector and /opt/otel-collector moved to /srv by root and linked back: the
    deployer writes through the links, and the removal removes what it wrote there; where the
    directory behind a link is not root's alone, it removes nothing there and says the token stays."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        host.exec("sh", "-c", "mkdir -p /srv/otel/etc /srv/otel/opt /srv/keep && echo mine > /srv/keep/script && "
                              "ln -s /srv/otel/etc /etc/otel-collector && ln -s /srv/otel/opt /opt/otel-collector")
        first = host.deploy("--token", "e2e-token-linked")
        case.require(first.status == 0, f"deployer exit status {first.status}: {first.stderr.strip()[-300:]}")
        case.require(host.exec("test", "-f", "/srv/otel/etc/otel-collector.env").returncode == 0
                     and host.exec("test", "-x", "/srv/otel/opt/bin/otelcol-contrib").returncode == 0,
                     "the deployer did not write through the links")
        # A link planted inside the moved directory is removed, never followed.
        host.exec("sh", "-c", "echo copy > /srv/otel/etc/.otel-collector.env.backup && "
                              "ln -sf /srv/keep/script /srv/otel/opt/process-metrics-logger.sh")
        status, stdout, stderr = remove(host)
        case.check(status == 0, f"removal exit status {status}; stderr {stderr.strip()[-300:]!r}")
        wanted = ["Removed environment file: /etc/otel-collector/otel-collector.env",
                  "Removed collector configuration: /etc/otel-collector/config.yaml",
                  "Removed collector program: /opt/otel-collector/bin/otelcol-contrib",
                  "Removed directory: /opt/otel-collector/bin",
                  "Removed companion script: /opt/otel-collector/custom-metrics-server.sh",
                  "Removed companion script: /opt/otel-collector/process-metrics-logger.sh",
                  "Kept /etc/otel-collector: it is the administrator's link to /srv/otel/etc; "
                  "the files of this tool inside were removed",
                  "Kept /opt/otel-collector: it is the administrator's link to /srv/otel/opt; "
                  "the files of this tool inside were removed"]
        missing = [line for line in wanted if line not in stdout.splitlines()]
        case.check(not missing, f"the removal did not print {missing}: {stdout!r}")
        case.check(host.out("ls", "-A", "/srv/otel/etc").split() == [".otel-collector.env.backup"]
                   and host.out("ls", "-A", "/srv/otel/opt").split() == [],
                   f"left behind the links: {host.out('find', '/srv/otel')!r}")
        case.check(host.out("cat", "/srv/keep/script") == "mine\n", "the removal followed a link inside /srv/otel/opt")

        # The directory behind the link handed to another account: nothing there is removed,
        # and the token it holds makes the removal fail.
        again = host.deploy("--token", "e2e-token-linked")
        case.require(again.status == 0, f"second deployment: exit status {again.status}")
        host.exec("chown", "nobody", "/srv/otel/etc")
        status, stdout, stderr = remove(host)
        case.check(status == 1 and "[ERROR] /etc/otel-collector/otel-collector.env is left, and it holds the gateway "
                   "token" in stderr.splitlines(),
                   f"with the token left behind a link: status {status}, stderr {stderr.strip()[-400:]!r}")
        case.check("Kept /etc/otel-collector: it is a link to /srv/otel/etc that root alone does not control; "
                   "nothing in it was removed" in stdout.splitlines(), f"no line about the link: {stdout!r}")
        case.check(host.exec("test", "-f", "/srv/otel/etc/otel-collector.env").returncode == 0
                   and host.exec("test", "-e", "/srv/otel/opt/bin/otelcol-contrib").returncode != 0,
                   "the removal followed a link to a directory that is not root's alone, or kept the program")
    finally:
        host.destroy()


REMOVAL_CASES = [
    ("remove", "deploy, remove, remove again, deploy again with the same entity ID, purge", case_remove),
    ("removeaccount", "--purge keeps an otel account the deployer did not create", case_remove_foreign_account),
    ("removereplaced", "--purge keeps an otel account made after the deployer's was removed by hand",
     case_remove_replaced_account),
    ("removehalf", "removal of a half-deployed host with temporaries; the lock; a link leading elsewhere",
     case_remove_half_deployed),
    ("removelinks", "directories moved to /srv and linked back: removed through root's links only",
     case_remove_linked_directories),
]
