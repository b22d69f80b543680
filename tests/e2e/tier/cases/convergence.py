"""Convergence over a sequence of runs: a run killed at a step or failing at one, then a clean
re-run; identical re-runs after a reboot, a restart by hand or a daemon-reload restart nothing;
a unit edited by hand and drop-ins added or removed; a query of systemd that fails."""
import os
import time

from ..case import collector_environment, deploy_ok, main_pid
from ..settings import GATEWAY_PORT, SERVICES
from ..support import poll


# Each case ends with what the running collector holds (its environment in /proc, its
# main PID and start), never with what the files hold.

def trap_tool(host, tool, arguments, action):
    """A stand-in for a host tool, first on the deployer's PATH inside the container: it does
    `action` (shell) when called with exactly `arguments`, and is the real tool otherwise.
    A kill action ends the deployer (the stand-in's parent) right at that step, as a dropped
    session or an orchestrator's time limit would."""
    path = os.path.join(host.root, "usr/local/sbin", tool)
    with open(path, "w") as handle:
        handle.write(f"#!/bin/sh\nif [ \"$*\" = '{arguments}' ]; then {action}; fi\n"
                     f"PATH=/usr/sbin:/usr/bin:/sbin:/bin exec {tool} \"$@\"\n")
    os.chmod(path, 0o755)
    return path


KILL_DEPLOYER = "kill -KILL $PPID; kill -KILL $$"
FAIL_STEP = "echo 'e2e: this step fails on purpose' >&2; exit 1"


def interrupted_deploy(case, host, tool, arguments, action, *options):
    stand_in = trap_tool(host, tool, arguments, action)
    try:
        deployment = host.deploy(*options)
    finally:
        os.remove(stand_in)
    case.require(deployment.status != 0, f"the run meant to end at '{tool} {arguments}' exited 0")
    return deployment


def collector_instance(host):
    """(main PID, start time in clock ticks since boot) of the running collector, or None."""
    pid = main_pid(host)
    if not pid:
        return None
    stat = host.out("cat", f"/proc/{pid}/stat")
    fields = stat[stat.rfind(")") + 2:].split()
    return (pid, int(fields[19])) if len(fields) > 19 else None


def running_token(host):
    return (collector_environment(host) or {}).get(b"GATEWAY_TOKEN")


def check_collector_runs(case, host, token, before, what):
    """The collector runs with `token` (None: without one), in a new instance when `before` is
    given (the instance that ran with the old inputs)."""
    got = running_token(host)
    wanted = token.encode() if token is not None else None
    case.check(got == wanted, f"{what}: the running collector holds GATEWAY_TOKEN={got!r}, expected {wanted!r}")
    if before is not None:
        now = collector_instance(host)
        case.check(now is not None and now != before and now[1] >= before[1],
                   f"{what}: the collector was not restarted (instance {before} -> {now})")


def case_converge_killed(case):
    """Killed right after writing the new token into the environment file; a clean re-run applies it."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        deploy_ok(case, host, "--token", "e2e-tok-A", what="run with A")
        before = collector_instance(host)
        case.require(before and running_token(host) == b"e2e-tok-A", "the collector does not run with A")
        interrupted_deploy(case, host, "chown", "root:root /etc/otel-collector/otel-collector.env", KILL_DEPLOYER,
                           "--token", "e2e-tok-B")
        case.require(b"GATEWAY_TOKEN=e2e-tok-B" in host.exec("cat", "/etc/otel-collector/otel-collector.env").stdout,
                     "the killed run did not get as far as writing B")
        case.require(collector_instance(host) == before, "the killed run already restarted the collector")
        deployment = deploy_ok(case, host, "--token", "e2e-tok-B", what="clean re-run with B")
        case.check("Restarted otel-collector to apply the new configuration" in deployment.stdout,
                   "the clean re-run did not say it restarted the collector")
        check_collector_runs(case, host, "e2e-tok-B", before, "after the clean re-run")
        after = collector_instance(host)
        deploy_ok(case, host, "--token", "e2e-tok-B", what="identical re-run")
        case.check(collector_instance(host) == after, "an identical re-run restarted the collector")
    finally:
        host.destroy()


def case_converge_failed_companion(case):
    """A run that fails at a companion's step, after writing everything; a clean re-run applies it."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        deploy_ok(case, host, "--token", "e2e-tok-A", what="run with A")
        before = collector_instance(host)
        failed = interrupted_deploy(case, host, "systemctl", "enable otel-process-metrics", FAIL_STEP,
                                    "--token", "e2e-tok-B")
        case.check("failed to enable process metrics service" in failed.stderr,
                   f"the failed run's error: {failed.stderr.strip()[-200:]!r}")
        case.require(running_token(host) == b"e2e-tok-A", "the collector changed during the failed run")
        deploy_ok(case, host, "--token", "e2e-tok-B", what="clean re-run with B")
        check_collector_runs(case, host, "e2e-tok-B", before, "after the clean re-run")
    finally:
        host.destroy()


def case_converge_config(case):
    """A run killed right after writing a new configuration document; a clean re-run applies it."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        deploy_ok(case, host, "--token", "e2e-tok-A", what="run with a token")
        before = collector_instance(host)
        # Without a token the document itself differs (no bearer authenticator).
        interrupted_deploy(case, host, "chown", "root:root /etc/otel-collector/config.yaml", KILL_DEPLOYER)
        # Seen from outside: the same inode, its change time to the nanosecond.
        written = os.stat(os.path.join(host.root, "etc/otel-collector/config.yaml")).st_ctime_ns / 1e9
        case.require(collector_instance(host) == before, "the killed run already restarted the collector")
        deploy_ok(case, host, what="clean re-run without a token")
        check_collector_runs(case, host, None, before, "after the clean re-run")
        instance = collector_instance(host)
        if instance:
            # The container shares the kernel's clocks. A start counts in clock ticks since
            # boot; the boot's wall-clock time comes from the clocks themselves, not from
            # /proc/stat's btime, which is cut to whole seconds (up to a second too early,
            # more than the gap between the write and the restart).
            boot = time.clock_gettime(time.CLOCK_REALTIME) - time.clock_gettime(time.CLOCK_BOOTTIME)
            ticks = os.sysconf("SC_CLK_TCK")
            started = boot + instance[1] / ticks
            case.check(started + 1 / ticks >= written,
                       f"the running collector started {written - started:.3f} s before the new configuration "
                       "was written")
            case.notes.append(f"the collector restarted {started - written:.2f} s after the configuration was written")
    finally:
        host.destroy()


def case_converge_reboot(case):
    """After a reboot an identical re-run restarts nothing; a change a killed run left, applied at
    boot, is undone by the next run with the earlier options."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        deploy_ok(case, host, "--token", "e2e-tok-A", what="run with A")
        host.reboot()
        host.start_double("release", 8443, "release")
        host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        case.require(poll(lambda: host.out("systemctl", "is-active", *SERVICES).split() == ["active"] * 3, 30, 0.5),
                     "the services did not come back after the reboot")
        pids = {s: host.out("systemctl", "show", "-p", "MainPID", "--value", s).strip() for s in SERVICES}
        deployment = deploy_ok(case, host, "--token", "e2e-tok-A", what="identical re-run after the reboot")
        case.check("Restarted" not in deployment.stdout, "an identical re-run after a reboot restarted a service")
        now = {s: host.out("systemctl", "show", "-p", "MainPID", "--value", s).strip() for s in SERVICES}
        case.check(now == pids, f"main PIDs changed over an identical re-run after a reboot: {pids} -> {now}")
        check_collector_runs(case, host, "e2e-tok-A", None, "after the identical re-run")

        # A run with B killed after writing it; the boot starts the collector with B; the
        # next run with A must bring A back.
        interrupted_deploy(case, host, "chown", "root:root /etc/otel-collector/otel-collector.env", KILL_DEPLOYER,
                           "--token", "e2e-tok-B")
        host.reboot()
        host.start_double("release", 8443, "release")
        host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        case.require(poll(lambda: running_token(host) == b"e2e-tok-B", 30, 0.5),
                     "after the second reboot the collector does not run with B")
        before = collector_instance(host)
        deploy_ok(case, host, "--token", "e2e-tok-A", what="run with A after the reboot")
        check_collector_runs(case, host, "e2e-tok-A", before, "after the run with A")
    finally:
        host.destroy()


def case_converge_manual_restart(case):
    """After a restart by hand an identical re-run restarts nothing."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        deploy_ok(case, host, "--token", "e2e-tok-A", what="run with A")
        case.require(host.exec("systemctl", "restart", *SERVICES).returncode == 0, "systemctl restart failed")
        case.require(poll(lambda: host.out("systemctl", "is-active", *SERVICES).split() == ["active"] * 3, 15, 0.2),
                     "the services are not active after the restart by hand")
        pids = {s: host.out("systemctl", "show", "-p", "MainPID", "--value", s).strip() for s in SERVICES}
        before = collector_instance(host)
        deployment = deploy_ok(case, host, "--token", "e2e-tok-A", what="identical re-run")
        case.check("Restarted" not in deployment.stdout, "an identical re-run after a restart by hand restarted a service")
        now = {s: host.out("systemctl", "show", "-p", "MainPID", "--value", s).strip() for s in SERVICES}
        case.check(now == pids, f"main PIDs changed over an identical re-run: {pids} -> {now}")
        case.check(collector_instance(host) == before, "the collector's instance changed")
        check_collector_runs(case, host, "e2e-tok-A", None, "after the identical re-run")
    finally:
        host.destroy()


def case_converge_unit_reload(case):
    """A collector restarted by systemd from a unit loaded before a later daemon-reload is
    restarted by the next run: it runs the old unit's settings, whatever the files say."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        deploy_ok(case, host, "--token", "e2e-tok-A", what="run with A")
        # The collector unit as an earlier release wrote it, loaded and running.
        unit = os.path.join(host.root, "etc/systemd/system/otel-collector.service")
        with open(unit) as handle:
            lines = [line for line in handle if not line.startswith("ExecStartPre=")]
        with open(unit, "w") as handle:
            handle.write("".join(line.replace("KUBECONFIG=/etc/kubernetes/admin.conf", "KUBECONFIG=/root/.kube/config")
                                 for line in lines))
        case.require(host.exec("systemctl", "daemon-reload").returncode == 0
                     and host.exec("systemctl", "restart", "otel-collector").returncode == 0,
                     "the earlier release's unit did not start")
        # A re-run stopped at daemon-reload: the current unit on disk, the old one loaded.
        interrupted_deploy(case, host, "systemctl", "daemon-reload", KILL_DEPLOYER, "--token", "e2e-tok-A")
        # The collector crashes; systemd restarts it from what it has loaded (after RestartSec).
        crashed = main_pid(host)
        host.exec("kill", "-KILL", crashed)
        case.require(poll(lambda: main_pid(host) not in (None, crashed)
                          and host.out("systemctl", "is-active", "otel-collector").strip() == "active", 60, 0.5),
                     "systemd did not restart the crashed collector")
        case.require((collector_environment(host) or {}).get(b"KUBECONFIG") == b"/root/.kube/config",
                     "the restarted collector does not run the old unit")
        # A package upgrade reloads systemd: it now has the current unit loaded.
        case.require(host.exec("systemctl", "daemon-reload").returncode == 0, "daemon-reload failed")
        before = collector_instance(host)
        deployment = deploy_ok(case, host, "--token", "e2e-tok-A", what="clean re-run")
        case.check("Restarted otel-collector to apply the new configuration" in deployment.stdout,
                   "the clean re-run did not restart the collector")
        held = (collector_environment(host) or {}).get(b"KUBECONFIG")
        case.check(held == b"/etc/kubernetes/admin.conf", f"the running collector holds KUBECONFIG={held!r}")
        check_collector_runs(case, host, "e2e-tok-A", before, "after the clean re-run")
    finally:
        host.destroy()


def service_environment(host, service):
    """The environment of the service's main process, from /proc (what it runs with, whatever the files say)."""
    pid = host.out("systemctl", "show", "-p", "MainPID", "--value", service).strip()
    if pid in ("", "0"):
        return None
    raw = host.exec("cat", f"/proc/{pid}/environ").stdout
    return dict(item.partition(b"=")[::2] for item in raw.split(b"\0") if item)


def service_pids(host):
    return {s: host.out("systemctl", "show", "-p", "MainPID", "--value", s).strip() for s in SERVICES}


def write_inside(host, path, text, mode=0o644):
    place = os.path.join(host.root, path.lstrip("/"))
    os.makedirs(os.path.dirname(place), exist_ok=True)
    with open(place, "w") as handle:
        handle.write(text)
    os.chmod(place, mode)


def case_converge_unit_edits(case):
    """What a service was started from is the unit systemd loaded, drop-ins included: a unit
    edited by hand (systemctl edit --full) and restarted on, a drop-in applied and then removed,
    a drop-in added; the next identical run puts its unit back and restarts each service that
    runs on settings systemd no longer has, keeps the administrator's drop-ins, and a run after
    that restarts nothing."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        deploy_ok(case, host, "--token", "e2e-tok-A", what="run with A")
        # What the status report shows of the start recorder: one short line.
        status = host.out("systemctl", "status", "--no-pager", "--full", "--lines=0", "otel-collector")
        recorder = [line.strip() for line in status.splitlines() if "ExecStartPre=" in line]
        case.check(len(recorder) == 1 and len(recorder[0]) <= 120 and "start-recorder.sh otel-collector" in recorder[0],
                   f"the status shows the start recorder as {recorder!r}")

        # systemctl edit wants a terminal; script(1) gives it one, and the editor is a script.
        write_inside(host, "/root/hand-edit", "#!/bin/sh\nsed -i 's|^Environment=KUBECONFIG=.*|"
                     "Environment=KUBECONFIG=/root/hand-edit.conf|' \"$1\"\n", 0o755)
        edited = host.exec("script", "-qec", "SYSTEMD_EDITOR=/root/hand-edit systemctl edit --full otel-collector",
                           "/dev/null")
        case.require(edited.returncode == 0, f"systemctl edit --full failed: {edited.stdout + edited.stderr!r}")
        case.require(host.exec("systemctl", "restart", "otel-collector").returncode == 0, "the restart by hand failed")
        held = (service_environment(host, "otel-collector") or {}).get(b"KUBECONFIG")
        case.require(held == b"/root/hand-edit.conf", f"the hand-edited collector holds KUBECONFIG={held!r}")
        before = collector_instance(host)
        deployment = deploy_ok(case, host, "--token", "e2e-tok-A", what="identical run after the hand edit")
        case.check("Restarted otel-collector to apply the new configuration" in deployment.stdout,
                   "the run after the hand edit did not restart the collector")
        held = (service_environment(host, "otel-collector") or {}).get(b"KUBECONFIG")
        case.check(held == b"/etc/kubernetes/admin.conf", f"after the hand edit the collector holds KUBECONFIG={held!r}")
        check_collector_runs(case, host, "e2e-tok-A", before, "after the hand edit")

        # A drop-in applied (reloaded, restarted): the administrator's, it stays, and an
        # identical run leaves the collector on it.
        drop_in = "/etc/systemd/system/otel-collector.service.d/zz-admin.conf"
        write_inside(host, drop_in, "[Service]\nEnvironment=KUBECONFIG=/root/dropin.conf\n")
        case.require(host.exec("systemctl", "daemon-reload").returncode == 0
                     and host.exec("systemctl", "restart", "otel-collector").returncode == 0,
                     "applying the drop-in failed")
        pids = service_pids(host)
        deployment = deploy_ok(case, host, "--token", "e2e-tok-A", what="identical run with the drop-in")
        case.check("Restarted" not in deployment.stdout, "an identical run with a drop-in applied restarted a service")
        case.check(service_pids(host) == pids, f"main PIDs changed with the drop-in in place: {pids} -> "
                   f"{service_pids(host)}")
        case.check(os.path.exists(os.path.join(host.root, drop_in.lstrip("/"))), "the run removed the drop-in")
        # The drop-in removed, no reload of the administrator's: the collector still holds its value.
        os.remove(os.path.join(host.root, drop_in.lstrip("/")))
        case.require((service_environment(host, "otel-collector") or {}).get(b"KUBECONFIG") == b"/root/dropin.conf",
                     "the collector does not run with the drop-in's value")
        # And a drop-in added to the process logger (reloaded, not restarted): it runs without it.
        logger_drop_in = "/etc/systemd/system/otel-process-metrics.service.d/zz-admin.conf"
        write_inside(host, logger_drop_in, "[Service]\nEnvironment=E2E_ADMIN_DROP_IN=added\n")
        case.require(host.exec("systemctl", "daemon-reload").returncode == 0, "daemon-reload failed")
        deployment = deploy_ok(case, host, "--token", "e2e-tok-A", what="identical run after the drop-ins changed")
        for service in ("otel-collector", "otel-process-metrics"):
            case.check(f"Restarted {service} to apply the new configuration" in deployment.stdout,
                       f"the run after the drop-ins changed did not restart {service}")
        case.check("Restarted otel-custom-metrics" not in deployment.stdout, "the metrics server was restarted")
        held = (service_environment(host, "otel-collector") or {}).get(b"KUBECONFIG")
        case.check(held == b"/etc/kubernetes/admin.conf", f"after the drop-in went the collector holds KUBECONFIG={held!r}")
        added = (service_environment(host, "otel-process-metrics") or {}).get(b"E2E_ADMIN_DROP_IN")
        case.check(added == b"added", f"the process logger runs without the added drop-in ({added!r})")

        pids = service_pids(host)
        deployment = deploy_ok(case, host, "--token", "e2e-tok-A", what="identical run")
        case.check("Restarted" not in deployment.stdout, "an identical run restarted a service")
        case.check(service_pids(host) == pids, f"main PIDs changed over an identical run: {pids} -> {service_pids(host)}")
    finally:
        host.destroy()


def case_converge_failing_query(case):
    """A systemctl show that fails (a bus time-out) is no answer: the run restarts the collector,
    which then holds the new token, where a start would have left it on the old one."""
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        deploy_ok(case, host, "--token", "e2e-tok-A", what="run with A")
        before = collector_instance(host)
        # The deployer's own query of the collector asks for its ActiveState.
        stand_in = os.path.join(host.root, "usr/local/sbin/systemctl")
        with open(stand_in, "w") as handle:
            handle.write('#!/bin/sh\ncase "$*" in "show "*ActiveState*" otel-collector")\n'
                         '  echo "Failed to get properties: Connection timed out" >&2; exit 1 ;;\nesac\n'
                         'PATH=/usr/sbin:/usr/bin:/sbin:/bin exec systemctl "$@"\n')
        os.chmod(stand_in, 0o755)
        try:
            deployment = host.deploy("--token", "e2e-tok-B")
        finally:
            os.remove(stand_in)
        case.check(deployment.status == 0, f"the run with a failing query exited {deployment.status}: "
                   f"{deployment.stderr.strip()[-300:]}")
        case.check("Restarted otel-collector, as systemd did not say what it runs" in deployment.stdout,
                   "the run did not say why it restarted the collector")
        check_collector_runs(case, host, "e2e-tok-B", before, "after the run with a failing query")
    finally:
        host.destroy()


CONVERGENCE_CASES = [
    ("killed", "killed after writing the environment file, then a clean re-run", case_converge_killed),
    ("failedstep", "a failed companion step, then a clean re-run", case_converge_failed_companion),
    ("killedconfig", "killed after writing a new configuration, then a clean re-run", case_converge_config),
    ("rebootrerun", "identical re-run after a reboot; a killed run's change undone after a reboot",
     case_converge_reboot),
    ("manualrestart", "identical re-run after a restart by hand", case_converge_manual_restart),
    ("unitreload", "a collector restarted from a unit loaded before a later daemon-reload", case_converge_unit_reload),
    ("unitedits", "a unit edited by hand, a drop-in removed and one added: the next run restarts on what systemd has",
     case_converge_unit_edits),
    ("failingquery", "a failing systemctl show is no answer: the collector is restarted", case_converge_failing_query),
]
