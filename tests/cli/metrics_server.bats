#!/usr/bin/env bats
# The custom metrics server script, run for real on port 9999 inside the
# sandbox (private mount and network namespaces) and scraped with curl.
# Literal shell syntax in single quotes is the point here, and bats' run sets
# $stderr:
# shellcheck disable=SC2016,SC2154

bats_require_minimum_version 1.5.0
load lib/harness

setup() {
  harness_setup
  SERVER=$ORVANE_SOURCE_DIR/pkg/collector-binary/internal/installer/configuration/scripts/custom-metrics-server.sh
  seed_file /etc/otel-collector/otel-collector.env "$(printf '%s\n' \
    GATEWAY_OTLP_ENDPOINT=https://gateway.test:4318 HOSTNAME=node-7 K8S_CLUSTER_NAME=prod \
    OU=payments ENTITY_ID=6f1c2d3e-0a4b-4c5d-9e8f-112233445566 GATEWAY_TOKEN=secret-token)
" 0640
}

# scrape: serves with the script, fetches /metrics and /, and leaves the
# status and time of each fetch in $SANDBOX/scrapes, the headers and body of
# the first in $SANDBOX/headers and $SANDBOX/body, and what the server wrote
# (the client's request) in $SANDBOX/server.out.
scrape() {
  # Between two connections the port has no listener for a moment: wait for
  # the next one as a scraper's retry would.
  in_sandbox "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" bash -c '
    curl -sS --max-time 10 -D "$1/headers" -o "$1/body" -w "%{http_code} %{time_total}\n" http://127.0.0.1:9999/metrics &&
    "$2/wait-for-listener" &&
    curl -sS --max-time 10 -o "$1/body2" -w "%{http_code} %{time_total}\n" http://127.0.0.1:9999/' _ "$SANDBOX" "$HARNESS_DIR" \
    >"$SANDBOX/scrapes"
}

expected_body() {
  printf '%s\n' '# HELP hostname Hostname identifier metric' '# TYPE hostname gauge' "$1"
}

# expected_response: the whole response for the labels seeded in setup.
expected_response() {
  printf '%s\n' 'HTTP/1.1 200 OK' 'Content-Type: text/plain; version=0.0.4' 'Connection: close' ''
  expected_body 'hostname{ou="payments",name="node-7",entity_id="6f1c2d3e-0a4b-4c5d-9e8f-112233445566",agent_type="systemd"} 1'
}

# The four variants hosts come with; dev/setup installs them all.
NETCATS=(nc.openbsd nc.traditional "busybox nc" ncat)

# check_scrape: the assertions every netcat variant must pass.
check_scrape() {
  scrape
  # Both paths: status 200, the same body, and the connection held for about
  # a second after the response, then closed by the server (curl reads to the
  # close; it would give up at --max-time). Only the lower bound is timed: a
  # loaded machine stretches the rest.
  local code seconds
  while read -r code seconds; do
    [ "$code" = 200 ]
    awk -v s="$seconds" 'BEGIN { exit !(s >= 0.7) }'
  done <"$SANDBOX/scrapes"
  [ "$(wc -l <"$SANDBOX/scrapes")" -eq 2 ]
  [ "$(head -n1 "$SANDBOX/headers")" = "HTTP/1.1 200 OK" ]
  grep -Fx "Content-Type: text/plain; version=0.0.4" "$SANDBOX/headers"
  grep -Fx "Connection: close" "$SANDBOX/headers"
  diff <(expected_body 'hostname{ou="payments",name="node-7",entity_id="6f1c2d3e-0a4b-4c5d-9e8f-112233445566",agent_type="systemd"} 1') \
    "$SANDBOX/body"
  cmp "$SANDBOX/body" "$SANDBOX/body2"
  # What the client sent reaches the server's output (the journal), each
  # line behind the prefix that keeps it from starting a journal line.
  grep -Fx "client: GET /metrics HTTP/1.1" "$SANDBOX/server.out"
  grep -Fx "client: GET / HTTP/1.1" "$SANDBOX/server.out"
}

# use_netcat PROGRAM...: the nc the script finds is PROGRAM (skip if absent).
use_netcat() {
  command -v "$1" >/dev/null || skip "$1 is not installed"
  fake_tool nc "exec $(command -v "$1") ${*:2} \"\$@\""
}

# trickle_and_second_client: while the server runs, a client that sends a
# byte every 0.3 s and never closes, and, 0.3 s into its connection, a second
# client. Leaves in $SANDBOX/clients the first client's whole response, the
# seconds from its first response byte to the server's close, and what the
# second client met ("refused", or "accepted" then what it read until the
# close, as "reset" or "eof" with the byte count).
trickle_and_second_client() {
  in_sandbox "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" /usr/bin/python3 -c '
import socket, sys, threading, time
second = None

def second_client():
    global second
    try:
        other = socket.create_connection(("127.0.0.1", 9999), timeout=2)
    except ConnectionRefusedError:
        second = "refused"
        return
    other.settimeout(5)
    got = b""
    try:
        while True:
            chunk = other.recv(4096)
            if not chunk:
                second = "accepted eof %d" % len(got)
                return
            got += chunk
    except ConnectionResetError:
        second = "accepted reset %d" % len(got)
    except socket.timeout:
        second = "accepted open %d" % len(got)

first = socket.create_connection(("127.0.0.1", 9999))
first.settimeout(0.3)
received, started, first_byte_at, closed_after = b"", time.monotonic(), None, None
other = threading.Thread(target=second_client)
while time.monotonic() - started < 10:
    if not other.is_alive() and second is None and time.monotonic() - started > 0.3:
        other.start()
    try:
        first.send(b"x")
        chunk = first.recv(4096)
        if not chunk:
            closed_after = time.monotonic() - first_byte_at
            break
        if first_byte_at is None:
            first_byte_at = time.monotonic()
        received += chunk
    except socket.timeout:
        pass
    except (ConnectionResetError, BrokenPipeError):
        closed_after = time.monotonic() - first_byte_at
        break
other.join()
# The server writes what a client sent to its journal after the connection
# ends, the last line unterminated here: wait for it (bounded) before the
# harness stops the server.
waited_until = time.monotonic() + 15
while time.monotonic() < waited_until:
    with open(sys.argv[1], "rb") as journal:
        if b"xxx" in journal.read():
            break
    time.sleep(0.05)
print(received.decode())
print("closed after %s" % ("never" if closed_after is None else "%.2f" % closed_after))
print("second client %s" % second)' "$SANDBOX/server.out" >"$SANDBOX/clients"
}

# check_trickle_and_second_client SECOND: the trickling client got the whole
# response and was closed about a second after it, and the second client met
# SECOND.
check_trickle_and_second_client() {
  trickle_and_second_client
  cat "$SANDBOX/clients"
  diff <(head -n 7 "$SANDBOX/clients") <(printf '%s\n' 'HTTP/1.1 200 OK' \
    'Content-Type: text/plain; version=0.0.4' 'Connection: close' '' && \
    expected_body 'hostname{ou="payments",name="node-7",entity_id="6f1c2d3e-0a4b-4c5d-9e8f-112233445566",agent_type="systemd"} 1')
  # The server closed it, about a second after the response, while the client
  # was still sending (it would have sent for 10 seconds). Only the lower
  # bound is timed: a loaded machine stretches the rest.
  local seconds
  seconds=$(sed -n 's/^closed after //p' "$SANDBOX/clients")
  [ "$seconds" != never ]
  awk -v s="$seconds" 'BEGIN { exit !(s >= 0.7) }'
  [ "$(sed -n 's/^second client //p' "$SANDBOX/clients")" = "$1" ]
  # The trickled bytes reach the journal.
  grep -q xxx "$SANDBOX/server.out"
}

@test "OpenBSD netcat: status, content type, three body lines, any path, close after about a second" {
  use_netcat nc.openbsd
  check_scrape
}

# OpenBSD's netcat keeps its listening socket open while it serves, so the
# kernel completes a second client's handshake; it is reset, without a byte
# of response, when that connection ends.
@test "OpenBSD netcat: a trickling client is closed a second after the response; a second client is reset" {
  use_netcat nc.openbsd
  check_trickle_and_second_client "accepted reset 0"
}

@test "traditional netcat: same response and close timing" {
  use_netcat nc.traditional
  check_scrape
}

@test "traditional netcat: a trickling client is closed a second after the response; a second client is refused" {
  use_netcat nc.traditional
  check_trickle_and_second_client refused
}

@test "BusyBox netcat: same response and close timing" {
  use_netcat busybox nc
  check_scrape
}

@test "BusyBox netcat: a trickling client is closed a second after the response; a second client is refused" {
  use_netcat busybox nc
  check_trickle_and_second_client refused
}

@test "Ncat: same response and close timing" {
  use_netcat ncat
  check_scrape
}

@test "Ncat: a trickling client is closed a second after the response; a second client is refused" {
  use_netcat ncat
  check_trickle_and_second_client refused
}

@test "a netcat the script does not know: one line naming it, and a non-zero exit" {
  fake_tool nc 'echo "SuperCat 2.0 -- usage: nc [options]"; echo "more help"; exit 1'
  run --separate-stderr in_sandbox timeout 5 bash "$SERVER"
  [ "$status" -eq 1 ]
  [ "$stderr" = "custom-metrics-server: unsupported netcat $SANDBOX/fakebin/nc (nc -h begins \"SuperCat 2.0 -- usage: nc [options]\"); OpenBSD, traditional, BusyBox or Ncat netcat is needed" ]
  [ "$(calls nc)" = "nc -h" ]
}

# The labels are read once, at start: a rewritten environment file takes
# effect only when the service starts again.
@test "after the environment file is rewritten, the server keeps serving the labels it read at start" {
  in_sandbox "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" bash -c '
    curl -sS --max-time 10 -o "$1/body" http://127.0.0.1:9999/metrics &&
    printf "%s\n" OU=other HOSTNAME=node-8 ENTITY_ID=00000000-0000-4000-8000-000000000000 \
      >/etc/otel-collector/otel-collector.env &&
    "$2/wait-for-listener" &&
    curl -sS --max-time 10 -o "$1/body2" http://127.0.0.1:9999/metrics' _ "$SANDBOX" "$HARNESS_DIR"
  grep -q '^OU=other$' "$(host_path /etc/otel-collector/otel-collector.env)"
  diff <(expected_body 'hostname{ou="payments",name="node-7",entity_id="6f1c2d3e-0a4b-4c5d-9e8f-112233445566",agent_type="systemd"} 1') \
    "$SANDBOX/body2"
  cmp "$SANDBOX/body" "$SANDBOX/body2"
}

@test "values holding shell syntax are published as that text, escaped for the format, never run" {
  local pwned=$SANDBOX/pwned
  seed_file /etc/otel-collector/otel-collector.env "$(printf '%s\n' \
    'OU=a$(touch '"$pwned"')"q"`touch '"$pwned"'`;b\c' \
    'HOSTNAME=h;touch '"$pwned"' x=$HOME' \
    'ENTITY_ID=e=1')
"
  scrape
  diff <(expected_body 'hostname{ou="a$(touch '"$pwned"')\"q\"`touch '"$pwned"'`;b\\c",name="h;touch '"$pwned"' x=$HOME",entity_id="e=1",agent_type="systemd"} 1') \
    "$SANDBOX/body"
  [ ! -e "$pwned" ]
}

@test "a missing environment file stops the server with a message" {
  run --separate-stderr in_sandbox bash -c 'rm /etc/otel-collector/otel-collector.env && exec bash "$1"' _ "$SERVER"
  [ "$status" -eq 1 ]
  [ "$stderr" = "custom-metrics-server: cannot read /etc/otel-collector/otel-collector.env" ]
}

# A client sending without end used to push all it sent (hundreds of
# megabytes a connection) into the journal.
@test "every netcat: a flooding client puts at most its first 4 KiB in the journal and still gets the response" {
  local variant
  for variant in "${NETCATS[@]}"; do
    echo "--- $variant"
    # shellcheck disable=SC2086  # "busybox nc" is two words
    use_netcat $variant
    in_sandbox "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" bash -c '
      "$1" $((32 << 20)) 3 >"$2/flood" && "$3/wait-for-listener" && cp "$2/server.out" "$2/flood.journal" &&
      curl -sS --max-time 10 -o "$2/body" http://127.0.0.1:9999/metrics' _ "$HARNESS_DIR/flood-client.py" "$SANDBOX" "$HARNESS_DIR"
    # It did flood: the server took at least a MiB from it.
    [ "$(head -n 1 "$SANDBOX/flood")" -ge $((1 << 20)) ]
    diff <(expected_response) <(sed 1d "$SANDBOX/flood")
    # The journal got the start of what it sent, and no more than 4 KiB, the
    # prefix of each line included.
    [ "$(head -c 1032 "$SANDBOX/flood.journal")" = "client: $(printf 'A%.0s' {1..1024})" ]
    [ "$(stat -c %s "$SANDBOX/flood.journal")" -le 4096 ]
    # The next client is served as usual.
    diff <(expected_response | sed 1,4d) "$SANDBOX/body"
  done
}

# Ncat used to quit when the client closed its sending side, before its
# responder had written anything.
@test "every netcat: a client that closes its sending side first gets the whole response" {
  local variant
  for variant in "${NETCATS[@]}"; do
    echo "--- $variant"
    # shellcheck disable=SC2086  # "busybox nc" is two words
    use_netcat $variant
    in_sandbox "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" bash -c '
      for i in 1 2 3; do
        "$2/wait-for-listener" &&
        printf "GET /metrics HTTP/1.0\r\n\r\n" | timeout 10 nc.openbsd -N 127.0.0.1 9999 >"$1/half-closed.$i"
      done
      # The server logs a request as the connection ends: wait for the last
      # one to land before the server is stopped.
      until [ "$(grep -c "GET /metrics HTTP/1.0" "$1/server.out")" -ge 3 ] || [ "$SECONDS" -ge 120 ]; do
        sleep 0.05
      done' _ "$SANDBOX" "$HARNESS_DIR"
    for i in 1 2 3; do diff <(expected_response) "$SANDBOX/half-closed.$i"; done
    [ "$(grep -cx "client: GET /metrics HTTP/1.0" "$SANDBOX/server.out")" -eq 3 ]
  done
}

# Everything a client sends is copied to the journal, and journald takes a
# line's leading "<N>" as its priority: a client used to write lines at any
# priority (a forged "port is held" line at emergency level), and escape
# sequences that a terminal showing the journal would run.
@test "every netcat: each line a client sends reaches the journal behind 'client: ', control bytes and invalid UTF-8 replaced" {
  local variant
  for variant in "${NETCATS[@]}"; do
    echo "--- $variant"
    # shellcheck disable=SC2086  # "busybox nc" is two words
    use_netcat $variant
    SANDBOX_ENV=LANG=C.UTF-8 in_sandbox "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" bash -c '
      printf "<0>custom-metrics-server: port 9999 is held by another program: x uid 0\r\n\033]0;owned\a\033[2Jtab\there\r\nbad \377\376 ok \303\r\nünï 中 \302\233\r\n<3>\r\n\r\n" |
        timeout 10 nc.openbsd -N 127.0.0.1 9999 >"$1/response" &&
      until [ "$(grep -vc -e "^custom-metrics-server: " -e "^$" "$1/server.out")" -ge 6 ] || [ "$SECONDS" -ge 120 ]; do
        sleep 0.05
      done' _ "$SANDBOX"
    diff <(expected_response) "$SANDBOX/response"
    # Besides the client's lines: the server's own, and the empty line that
    # traditional netcat writes on standard error when it is stopped.
    diff <(grep -v -e "^custom-metrics-server: " -e "^$" "$SANDBOX/server.out") - <<'EOF'
client: <0>custom-metrics-server: port 9999 is held by another program: x uid 0
client: ?]0;owned??[2Jtab?here
client: bad ?? ok ?
client: ünï 中 ?
client: <3>
client: 
EOF
  done
}

# A host that wants the metric elsewhere gets it through the collector: the
# port, and with it the journal, is for local clients only.
@test "every netcat listens on 127.0.0.1 alone: another address of the host and ::1 are refused" {
  local variant
  for variant in "${NETCATS[@]}"; do
    echo "--- $variant"
    # shellcheck disable=SC2086  # "busybox nc" is two words
    use_netcat $variant
    rm -f "$SANDBOX/refused"
    in_sandbox bash -c 'ip address add 192.0.2.1/32 dev lo && exec "$@"' _ \
      "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" bash -c '
      ss -Hltn "sport = :9999" | awk "{ print \$4 }" >"$1/listeners"
      for address in 192.0.2.1 "[::1]"; do
        curl -sS --max-time 10 -o /dev/null "http://$address:9999/metrics" 2>/dev/null
        echo "$address $?" >>"$1/refused"
      done
      # Still listening: the refusals were not a gap between two connections.
      ss -Hltn "sport = :9999" | awk "{ print \$4 }" >"$1/listeners-after"
      curl -sS --max-time 10 -o "$1/body" http://127.0.0.1:9999/metrics' _ "$SANDBOX"
    cat "$SANDBOX/listeners" "$SANDBOX/refused"
    [ "$(cat "$SANDBOX/listeners")" = 127.0.0.1:9999 ]
    # curl's exit status 7: the connection was refused.
    [ "$(cat "$SANDBOX/refused")" = "$(printf '%s\n' '192.0.2.1 7' '[::1] 7')" ]
    [ "$(cat "$SANDBOX/listeners-after")" = 127.0.0.1:9999 ]
    diff <(expected_response | sed 1,4d) "$SANDBOX/body"
  done
}

# Where the kernel keeps IPv6 sockets to IPv6 (bindv6only 1), BusyBox's
# netcat used to listen on IPv6 only, and the collector got nothing.
@test "where IPv6 sockets cannot take IPv4, OpenBSD netcat and BusyBox still serve 127.0.0.1, without a word" {
  local variant
  for variant in nc.openbsd "busybox nc"; do
    echo "--- $variant"
    # shellcheck disable=SC2086  # "busybox nc" is two words
    use_netcat $variant
    in_sandbox bash -c 'sysctl -q -w net.ipv6.bindv6only=1 && exec "$@"' _ \
      "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" \
      curl -sS --max-time 10 -o "$SANDBOX/body" http://127.0.0.1:9999/metrics
    diff <(expected_response | sed 1,4d) "$SANDBOX/body"
    run ! grep -F custom-metrics-server: "$SANDBOX/server.out"
  done
}

# hold_port_and_serve USER ADDRESS NAME [HOW]: in the sandbox, a program of
# USER (a uid) takes ADDRESS:9999 under the process name NAME, HOW being
# listen (the default), bound (bound, never listened on) or connected (an
# outgoing connection from local port 9999), then the server runs until it
# has failed to listen twice: its second pause between attempts never ends
# (a fake sleep), so the run stops at a known point. Leaves the holder's pid
# in $SANDBOX/holder, the server's standard error in $SANDBOX/server.err.
hold_port_and_serve() {
  fake_tool sleep 'if [ "$1" = 1 ] && [ "$(grep -cx "sleep 1" "$SANDBOX/calls.log")" -ge 2 ]; then
    exec /bin/sleep infinity; fi; exec /bin/sleep "$@"'
  in_sandbox bash -c '
    setpriv --reuid="$2" --regid="$2" --clear-groups /usr/bin/python3 -c "
import os, socket, sys, time
with open(\"/proc/self/comm\", \"wb\") as comm:
    comm.write(os.fsencode(sys.argv[2]))
family = socket.AF_INET6 if \":\" in sys.argv[1] else socket.AF_INET
s = socket.socket(family)
s.bind((sys.argv[1], 9999))
if sys.argv[3] == \"listen\":
    s.listen()
elif sys.argv[3] == \"connected\":
    peer = socket.socket(family)
    peer.bind((sys.argv[1], 8080))
    peer.listen()
    s.connect((sys.argv[1], 8080))
print(\"ready\", flush=True)
time.sleep(600)" "$3" "$4" "$6" >"$SANDBOX/holder-ready" &
    holder=$!
    echo "$holder" >"$SANDBOX/holder"
    until [ -s "$SANDBOX/holder-ready" ] || ! kill -0 "$holder" 2>/dev/null; do /bin/sleep 0.05; done
    [ -s "$SANDBOX/holder-ready" ] || exit 1
    setsid bash "$1" 2>"$SANDBOX/server.err" &
    server=$!
    until [ "$(grep -cx "sleep 1" "$SANDBOX/calls.log")" -ge 2 ] || [ "$SECONDS" -ge 300 ]; do
      /bin/sleep 0.05
    done
    kill -TERM -- "-$server"
    kill "$holder"
    wait' _ "$SERVER" "$1" "$2" "$3" "$HARNESS_DIR" "${4:-listen}"
  cat "$SANDBOX/server.err"
}

# Between two connections the port is free, and any local account may take
# it and answer the next scrape with labels of its own: the server cannot
# prevent that, but it names the program at every attempt for as long as it
# holds the port (a line lost, to journald's rate limit say, is written again
# a second later), so that the forgery leaves a trace. Its retries are paced
# by a one-second pause, not by the clock.
@test "every netcat: a port held by another account's program is named in the journal at every attempt; each retry waits a second first" {
  local variant holder
  for variant in "${NETCATS[@]}"; do
    echo "--- $variant"
    # shellcheck disable=SC2086  # "busybox nc" is two words
    use_netcat $variant
    : >"$SANDBOX/calls.log"
    hold_port_and_serve 65534 127.0.0.1 python3
    holder=$(cat "$SANDBOX/holder")
    [ "$(grep -cE "^custom-metrics-server: port 9999 is held by another program: 127\.0\.0\.1:9999 users:\(\(\"python3\",pid=$holder,fd=[0-9]+\)\) uid 65534$" \
      "$SANDBOX/server.err")" -eq 2 ]
    [ "$(grep -c "^custom-metrics-server: port 9999 is held by another program" "$SANDBOX/server.err")" -eq 2 ]
    # Two failed attempts, each followed by its one-second pause, and no
    # attempt without one before it.
    [ "$(grep -cx "custom-metrics-server: nc failed to serve port 9999, retrying in 1 second" "$SANDBOX/server.err")" -eq 2 ]
    [ "$(calls sleep | grep -cx 'sleep 1')" -eq 2 ]
    [ "$(calls nc | grep -vcx 'nc -h')" -eq 2 ]
  done
}

# The holder used to be looked for among listening sockets only: a socket
# bound to the port and never listened on, or an outgoing connection from
# it, keeps every netcat from listening all the same, and the journal said
# only netcat's "Address already in use".
@test "a port taken without listening, by a connection from it or a bound socket, is named or said to be unnamed" {
  local holder
  use_netcat nc.openbsd
  : >"$SANDBOX/calls.log"
  hold_port_and_serve 65534 127.0.0.1 python3 connected
  holder=$(cat "$SANDBOX/holder")
  [ "$(grep -cE "^custom-metrics-server: port 9999 is held by another program: 127\.0\.0\.1:9999 \(ESTAB, peer 127\.0\.0\.1:8080\) users:\(\(\"python3\",pid=$holder,fd=[0-9]+\)\) uid 65534$" \
    "$SANDBOX/server.err")" -eq 2 ]

  : >"$SANDBOX/calls.log"
  hold_port_and_serve 65534 127.0.0.1 python3 bound
  holder=$(cat "$SANDBOX/holder")
  # Only iproute2 and Linux 6.5 or later list a socket that is bound and
  # neither listening nor connected (ss -B); elsewhere the line says so.
  if in_sandbox ss -HBtn >/dev/null 2>&1; then
    [ "$(grep -cE "^custom-metrics-server: port 9999 is held by another program: 127\.0\.0\.1:9999 \([A-Z-]+, peer [^ ]+\) users:\(\(\"python3\",pid=$holder,fd=[0-9]+\)\) uid 65534$" \
      "$SANDBOX/server.err")" -eq 2 ]
  else
    [ "$(grep -cx "custom-metrics-server: port 9999 is held by another program that ss does not name (a socket bound without listening is listed only by iproute2 and Linux 6.5 or later)" \
      "$SANDBOX/server.err")" -eq 2 ]
  fi
  [ "$(grep -cx "custom-metrics-server: nc failed to serve port 9999, retrying in 1 second" "$SANDBOX/server.err")" -eq 2 ]
}

# The process name inside users:((...)) is the holder's own choice: the uid
# used to be read from the first " uid:N" anywhere in the line (so a holder
# named "x uid:0" passed for root), and a name holding a line feed split the
# entry in two.
@test "the port holder's address, processes and account come from their own fields, whatever the holder calls itself" {
  local user address name shown_address shown_name uid holder
  use_netcat nc.openbsd
  while IFS='|' read -r user address name shown_address shown_name uid; do
    name=$(printf '%b' "$name")
    echo "--- uid $user on $address named $(printf %q "$name")"
    : >"$SANDBOX/calls.log"
    hold_port_and_serve "$user" "$address" "$name" </dev/null
    holder=$(cat "$SANDBOX/holder")
    [ "$(grep -c "^custom-metrics-server: port 9999 is held by another program: " "$SANDBOX/server.err")" -eq 2 ]
    # The descriptor number is the holder's business.
    sed -n 's/^custom-metrics-server: port 9999 is held by another program: //p' "$SANDBOX/server.err" |
      sed 's/,fd=[0-9]*))/,fd=N))/' | sort -u >"$SANDBOX/holder.line"
    [ "$(cat "$SANDBOX/holder.line")" = "$shown_address users:((\"$shown_name\",pid=$holder,fd=N)) uid $uid" ]
  done <<'EOF'
65534|0.0.0.0|x uid:0|0.0.0.0:9999|x uid:0|65534
65534|::|x\nuid:0 ino:1|*:9999|x?uid:0 ino:1|65534
65534|127.0.0.1|\e[2J\xff\xc3(|127.0.0.1:9999|?[2J??(|65534
0|127.0.0.1|python3|127.0.0.1:9999|python3|0
EOF
}

# Any local account could connect again and again, each time sending
# thousands of short lines: every line became a journal entry (about 80,000 a
# second), journald's rate limit then dropped the server's own lines, and a
# program that took the port in a gap went unnamed.
@test "every netcat: a flood of connections puts at most 8 lines each, of at most 10 connections every 10 seconds, in the journal, and one line counts the others" {
  local variant i lines connected served seconds probes logged dropped
  for variant in "${NETCATS[@]}"; do
    echo "--- $variant"
    # shellcheck disable=SC2086  # "busybox nc" is two words
    use_netcat $variant
    in_sandbox "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" bash -c '
      SECONDS=0
      setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$2/connection-flood.py" 30 3000 >"$1/flood"
      echo "$SECONDS" >>"$1/flood"
      # The count of a window is said when the next connection after its end
      # is served: probe until a new count line shows.
      counted=$(grep -c " more connections in the last " "$1/server.out")
      probes=0
      until [ "$(grep -c " more connections in the last " "$1/server.out")" -gt "$counted" ] || [ "$SECONDS" -ge 150 ]; do
        /usr/bin/python3 "$2/connection-flood.py" 1 1 "p$probes" >>"$1/probes"
        probes=$((probes + 1))
        sleep 0.5
      done
      echo "$probes" >"$1/probe-count"' _ "$SANDBOX" "$HARNESS_DIR"
    read -r connected served < <(head -n 1 "$SANDBOX/flood")
    seconds=$(sed -n 2p "$SANDBOX/flood")
    probes=$(cat "$SANDBOX/probe-count")
    echo "flood: $connected connections, $served served, $seconds s; $probes probes"
    # Every connection is taken. Its response can still be lost to a reset:
    # the server stops reading at its bound and closes with the rest of the
    # flood unread, and how much of it is unread when is the machine's
    # timing. That the server goes on serving is what counts.
    [ "$connected" -eq 30 ]
    [ "$served" -ge 10 ]
    # Each connection: at most its first 8 lines, in order.
    diff <(grep '^client: c0-' "$SANDBOX/server.out") <(printf 'client: c0-%s\n' 0 1 2 3 4 5 6 7)
    logged=0
    for ((i = 0; i < 30; i++)); do
      lines=$(grep -c "^client: c$i-" "$SANDBOX/server.out" || true)
      [ "$lines" -le 8 ]
      [ "$lines" -eq 0 ] || logged=$((logged + 1))
    done
    # At most 10 connections a window of 10 seconds, however long the flood
    # took on this machine.
    echo "logged $logged of the flood's connections"
    [ "$logged" -ge 10 ]
    [ "$logged" -le $((10 * (seconds / 10 + 2))) ]
    # Every connection either reached the journal or is counted in one line.
    logged=$(grep -oE '^client: (c[0-9]+|p[0-9]+)-' "$SANDBOX/server.out" | sort -u | wc -l)
    dropped=$(sed -nE 's/^custom-metrics-server: ([0-9]+) more connections in the last [0-9]+ seconds were served without their requests in the journal \(at most 10 connections are logged every 10 seconds\)$/\1/p' \
      "$SANDBOX/server.out" | awk '{ n += $1 } END { print n + 0 }')
    echo "logged $logged connections in all, $dropped counted"
    [ "$dropped" -gt 0 ]
    [ $((logged + dropped)) -ge $((served + probes)) ]
    [ $((logged + dropped)) -le $((connected + probes)) ]
  done
}

# A label value of more than 128 KiB (a long --ou) travelled to traditional
# and BusyBox netcat's responder in one environment string: the kernel
# refused it, and those netcats never served at all. OpenBSD's netcat and
# Ncat cannot send more than their buffer to a client that has closed its
# side; the server serves it all the same and says so once.
@test "every netcat: a response of 200 KiB is served whole; traditional and BusyBox netcat also to a client that closes its side first" {
  local variant ou
  ou=$(printf 'u%.0s' $(seq 1 204800))
  seed_file /etc/otel-collector/otel-collector.env "$(printf '%s\n' HOSTNAME=node-7 "OU=$ou" ENTITY_ID=e-1)
"
  expected_body "hostname{ou=\"$ou\",name=\"node-7\",entity_id=\"e-1\",agent_type=\"systemd\"} 1" >"$SANDBOX/expected"
  for variant in "${NETCATS[@]}"; do
    echo "--- $variant"
    # shellcheck disable=SC2086  # "busybox nc" is two words
    use_netcat $variant
    rm -f "$SANDBOX/body" "$SANDBOX/body2" "$SANDBOX/half-closed"
    in_sandbox "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" bash -c '
      curl -sS --max-time 10 -o "$1/body" http://127.0.0.1:9999/metrics &&
      "$2/wait-for-listener" &&
      curl -sS --max-time 10 -o "$1/body2" http://127.0.0.1:9999/metrics &&
      "$2/wait-for-listener" &&
      { printf "GET /metrics HTTP/1.0\r\n\r\n" | timeout 10 nc.openbsd -N 127.0.0.1 9999 >"$1/half-closed"; true; }' \
      _ "$SANDBOX" "$HARNESS_DIR"
    cmp "$SANDBOX/expected" "$SANDBOX/body"
    cmp "$SANDBOX/expected" "$SANDBOX/body2"
    case $variant in
      nc.openbsd | ncat)
        [ "$(grep -c '^custom-metrics-server: the response is ' "$SANDBOX/server.out")" -eq 1 ]
        grep -qx "custom-metrics-server: the response is $(( $(stat -c %s "$SANDBOX/expected") + 75 )) bytes, more than the 8192 that .* sends whole to a client that closes its sending side before the end; such a client gets it cut (the labels in /etc/otel-collector/otel-collector.env are too long)" \
          "$SANDBOX/server.out"
        ;;
      *)
        cmp <(printf '%s\n' 'HTTP/1.1 200 OK' 'Content-Type: text/plain; version=0.0.4' 'Connection: close' '' | cat - "$SANDBOX/expected") \
          "$SANDBOX/half-closed"
        run ! grep '^custom-metrics-server: ' "$SANDBOX/server.out"
        ;;
    esac
  done
}

# The deployer accepts an organizational unit of at most 2048 bytes: the
# longest labels it can write (that value all double quotes but the first
# byte, escaped to two bytes each; a host name of 64 bytes, the most Linux
# allows) fit the buffer of every netcat.
@test "every netcat: the longest labels the deployer writes reach a client that closes its side first whole, without a word" {
  local variant ou host
  ou=a$(printf '"%.0s' $(seq 1 2047)) host=$(printf 'h%.0s' $(seq 1 64))
  seed_file /etc/otel-collector/otel-collector.env "$(printf '%s\n' "HOSTNAME=$host" "OU=$ou" \
    ENTITY_ID=6f1c2d3e-0a4b-4c5d-9e8f-112233445566)
"
  { printf '%s\n' 'HTTP/1.1 200 OK' 'Content-Type: text/plain; version=0.0.4' 'Connection: close' ''
    expected_body "hostname{ou=\"${ou//\"/\\\"}\",name=\"$host\",entity_id=\"6f1c2d3e-0a4b-4c5d-9e8f-112233445566\",agent_type=\"systemd\"} 1"
  } >"$SANDBOX/expected"
  [ "$(stat -c %s "$SANDBOX/expected")" -le 8192 ]
  [ "$(stat -c %s "$SANDBOX/expected")" -gt 4096 ]
  for variant in "${NETCATS[@]}"; do
    echo "--- $variant"
    # shellcheck disable=SC2086  # "busybox nc" is two words
    use_netcat $variant
    in_sandbox "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" bash -c '
      for i in 1 2 3; do
        "$2/wait-for-listener" &&
        printf "GET /metrics HTTP/1.0\r\n\r\n" | timeout 10 nc.openbsd -N 127.0.0.1 9999 >"$1/half-closed.$i"
      done' _ "$SANDBOX" "$HARNESS_DIR"
    for i in 1 2 3; do cmp "$SANDBOX/expected" "$SANDBOX/half-closed.$i"; done
    run ! grep '^custom-metrics-server: ' "$SANDBOX/server.out"
  done
}

# Debian's busybox package ships /bin/busybox without its applet links: a
# host whose only netcat is BusyBox's has no nc command, and the server used
# to stop at once with "nc (netcat) not found", again every 5 seconds.
@test "a host whose only netcat is BusyBox's, without an nc link, is served through busybox nc" {
  command -v busybox >/dev/null || skip "busybox is not installed"
  in_sandbox "$HARNESS_DIR/without-programs" nc -- \
    "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" \
    curl -sS --max-time 10 -o "$SANDBOX/body" http://127.0.0.1:9999/metrics
  cat "$SANDBOX/server.out"
  diff <(expected_response | sed 1,4d) "$SANDBOX/body"
  grep -Fx "client: GET /metrics HTTP/1.1" "$SANDBOX/server.out"
}
