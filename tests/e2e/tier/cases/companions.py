"""The companion scripts on the host: the metrics server against a local account that floods
it and takes its port, with the real journald and its rate limit."""
import json
import time

from ..case import deploy_ok
from ..settings import GATEWAY_PORT
from ..support import poll


# What an unprivileged account of the host can do to the metrics server's journal, with the
# real journald and its rate limit (10,000 lines in 30 s a service by default): flood the
# port with connections of 2,048 short lines each, then take the port in a gap between two
# connections. The server's own lines must still reach the journal.

FLOOD_AND_TAKE = r"""
import json, socket, time
payload = b"x\n" * 2048
started = time.monotonic()
connections = 0
while time.monotonic() - started < 6:
    try:
        client = socket.create_connection(("127.0.0.1", 9999), timeout=5)
    except OSError:
        continue
    try:
        client.sendall(payload)
        client.shutdown(socket.SHUT_WR)
        while client.recv(65536):
            pass
    except OSError:
        pass
    client.close()
    connections += 1
# Take the port in a gap between two listenings, and hold it. A connection
# ends the listening netcat; the script then starts the next one, and the
# gap lasts as long as that start (a few milliseconds, longer on a loaded
# machine): bind is tried again and again for a while after each connection.
held = None
while held is None and time.monotonic() - started < 80:
    try:
        socket.create_connection(("127.0.0.1", 9999), timeout=5).close()
    except OSError:
        pass
    trying_until = time.monotonic() + 2
    while held is None and time.monotonic() < trying_until:
        candidate = socket.socket()
        candidate.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            candidate.bind(("127.0.0.1", 9999))
            candidate.listen()
            held = candidate
        except OSError:
            candidate.close()
            time.sleep(0.0005)
took_at = time.monotonic() - started
if held is not None:
    time.sleep(8)
    held.close()
print(json.dumps({"connections": connections, "took_port": held is not None, "took_at": took_at}))
"""


def case_metrics_flood(case):
    host = case.host()
    try:
        host.create()
        host.start_double("release", 8443, "release")
        host.start_double("gateway", GATEWAY_PORT, "gateway", {})
        deploy_ok(case, host)
        case.require(poll(lambda: host.exec("nc", "-z", "127.0.0.1", "9999").returncode == 0, 15, 0.2),
                     "the metrics server does not listen on 127.0.0.1:9999")
        since = host.out("date", "+%Y-%m-%d %H:%M:%S").strip()
        attack_started = time.monotonic()
        attack = host.exec("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                           FLOOD_AND_TAKE, timeout=150)
        case.require(attack.returncode == 0, f"the flooding client failed: {attack.stderr.decode(errors='replace')[-300:]}")
        outcome = json.loads(attack.stdout)
        case.require(outcome["took_port"], f"the account never took port 9999 in a gap: {outcome}")
        # The server serves again once the port is free; its next connection writes out the
        # count of the connections it did not log.
        poll(lambda: host.exec("nc", "-z", "127.0.0.1", "9999").returncode == 0, 15, 0.2)
        time.sleep(11)
        host.exec("curl", "-s", "--max-time", "5", "-o", "/dev/null", "http://127.0.0.1:9999/metrics")
        time.sleep(1)
        lines = host.out("journalctl", "--no-pager", "-o", "cat", "-u", "otel-custom-metrics", "--since", since).splitlines()
        everything = host.out("journalctl", "--no-pager", "-o", "cat", "--since", since)
        suppressed = [line for line in everything.splitlines() if "Suppressed" in line and "otel-custom-metrics" in line]
        client = [line for line in lines if line.startswith("client: ")]
        retries = [line for line in lines if line == "custom-metrics-server: nc failed to serve port 9999, retrying in 1 second"]
        counted = [line for line in lines if " more connections in the last " in line]
        case.notes.append(f"{outcome['connections']} connections in 6 s, port taken at {outcome['took_at']:.1f} s and "
                          f"held 8 s; journal: {len(client)} client lines, {len(retries)} retry lines, "
                          f"{len(counted)} count lines, {len(suppressed)} suppression notes")
        case.check(outcome["connections"] >= 20, f"the flood made only {outcome['connections']} connections")
        case.check(not suppressed, f"journald dropped the server's lines: {suppressed[:2]}")
        # Held for 8 seconds, one attempt a second.
        case.check(len(retries) >= 5, f"{len(retries)} retry lines while the port was taken, expected one a second")
        case.check(counted, "no line counts the connections whose requests were not logged")
        # At most 8 lines of at most 10 connections every 10 seconds, however long this machine
        # took (one window more for the second the journal's start was rounded to, one for the end).
        windows = int((time.monotonic() - attack_started) // 10) + 3
        case.check(len(client) <= 8 * 10 * windows,
                   f"{len(client)} client lines reached the journal in {windows} windows of 10 seconds")
    finally:
        host.destroy()


COMPANION_CASES = [("metricsflood", "a local account floods the metrics server and takes its port: the server's "
                    "lines still reach the journal", case_metrics_flood)]
