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
  SERVER=$ORVANE_SOURCE_DIR/pkg/collector-binary/internal/installer/scripts/custom-metrics-server.sh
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
    listening() { for _ in {1..100}; do ss -Hltn "sport = :9999" | grep -q . && return; sleep 0.05; done; }
    curl -sS --max-time 10 -D "$1/headers" -o "$1/body" -w "%{http_code} %{time_total}\n" http://localhost:9999/metrics &&
    listening &&
    curl -sS --max-time 10 -o "$1/body2" -w "%{http_code} %{time_total}\n" http://localhost:9999/' _ "$SANDBOX" \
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
  # Both paths: status 200, the same body, closed about a second after the
  # response (the server holds the connection; curl reads to the close).
  local code seconds
  while read -r code seconds; do
    [ "$code" = 200 ]
    awk -v s="$seconds" 'BEGIN { exit !(s >= 0.7 && s < 5) }'
  done <"$SANDBOX/scrapes"
  [ "$(wc -l <"$SANDBOX/scrapes")" -eq 2 ]
  [ "$(head -n1 "$SANDBOX/headers")" = "HTTP/1.1 200 OK" ]
  grep -Fx "Content-Type: text/plain; version=0.0.4" "$SANDBOX/headers"
  grep -Fx "Connection: close" "$SANDBOX/headers"
  diff <(expected_body 'hostname{ou="payments",name="node-7",entity_id="6f1c2d3e-0a4b-4c5d-9e8f-112233445566",agent_type="systemd"} 1') \
    "$SANDBOX/body"
  cmp "$SANDBOX/body" "$SANDBOX/body2"
  # What the client sent reaches the server's output (the journal).
  grep -F "GET /metrics HTTP/1.1" "$SANDBOX/server.out"
  grep -F "GET / HTTP/1.1" "$SANDBOX/server.out"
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
import socket, threading, time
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
print(received.decode())
print("closed after %s" % ("never" if closed_after is None else "%.2f" % closed_after))
print("second client %s" % second)' >"$SANDBOX/clients"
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
  local seconds
  seconds=$(sed -n 's/^closed after //p' "$SANDBOX/clients")
  awk -v s="$seconds" 'BEGIN { exit !(s >= 0.7 && s < 2) }'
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
    listening() { for _ in {1..100}; do ss -Hltn "sport = :9999" | grep -q . && return; sleep 0.05; done; }
    curl -sS --max-time 10 -o "$1/body" http://localhost:9999/metrics &&
    printf "%s\n" OU=other HOSTNAME=node-8 ENTITY_ID=00000000-0000-4000-8000-000000000000 \
      >/etc/otel-collector/otel-collector.env &&
    listening &&
    curl -sS --max-time 10 -o "$1/body2" http://localhost:9999/metrics' _ "$SANDBOX"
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
      listening() { for _ in {1..100}; do ss -Hltn "sport = :9999" | grep -q . && return; sleep 0.05; done; }
      "$1" $((32 << 20)) 3 >"$2/flood" && listening && cp "$2/server.out" "$2/flood.journal" &&
      curl -sS --max-time 10 -o "$2/body" http://127.0.0.1:9999/metrics' _ "$HARNESS_DIR/flood-client.py" "$SANDBOX"
    # It did flood: the server took at least a MiB from it.
    [ "$(head -n 1 "$SANDBOX/flood")" -ge $((1 << 20)) ]
    diff <(expected_response) <(sed 1d "$SANDBOX/flood")
    # The journal got the start of what it sent, and no more than 4 KiB.
    [ "$(head -c 1024 "$SANDBOX/flood.journal")" = "$(printf 'A%.0s' {1..1024})" ]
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
      listening() { for _ in {1..100}; do ss -Hltn "sport = :9999" | grep -q . && return; sleep 0.05; done; }
      for i in 1 2 3; do
        listening && printf "GET /metrics HTTP/1.0\r\n\r\n" | timeout 5 nc.openbsd -N 127.0.0.1 9999 >"$1/half-closed.$i"
      done
      # The server logs a request as the connection ends: give the last one
      # a moment to land before the server is stopped.
      for _ in {1..40}; do
        [ "$(grep -c "^GET /metrics HTTP/1.0" "$1/server.out")" -eq 3 ] && break
        sleep 0.05
      done' _ "$SANDBOX"
    for i in 1 2 3; do diff <(expected_response) "$SANDBOX/half-closed.$i"; done
    [ "$(grep -c "^GET /metrics HTTP/1.0" "$SANDBOX/server.out")" -eq 3 ]
  done
}

# The collector scrapes 127.0.0.1, but other clients may ask localhost, which
# is ::1 first on most hosts: a variant that can listen on IPv6 does, so that
# no other account's program answers there in the server's place.
@test "OpenBSD netcat, BusyBox and Ncat serve on IPv6 and IPv4 loopback" {
  local variant
  for variant in nc.openbsd "busybox nc" ncat; do
    echo "--- $variant"
    # shellcheck disable=SC2086  # "busybox nc" is two words
    use_netcat $variant
    in_sandbox "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" bash -c '
      listening() { for _ in {1..100}; do ss -Hltn "sport = :9999" | grep -q . && return; sleep 0.05; done; }
      curl -sS --max-time 10 -o "$1/body6" "http://[::1]:9999/metrics" && listening &&
      curl -sS --max-time 10 -o "$1/body4" http://127.0.0.1:9999/metrics' _ "$SANDBOX"
    diff <(expected_response | sed 1,4d) "$SANDBOX/body6"
    diff <(expected_response | sed 1,4d) "$SANDBOX/body4"
  done
}

# Where the kernel keeps IPv6 sockets to IPv6 (bindv6only 1), a socket on
# "::" would leave 127.0.0.1, the collector's target, to anyone.
@test "where IPv6 sockets cannot take IPv4: OpenBSD netcat keeps to IPv4; BusyBox, which cannot, says the scrape gets nothing" {
  use_netcat nc.openbsd
  in_sandbox bash -c 'sysctl -q -w net.ipv6.bindv6only=1 && exec "$@"' _ \
    "$HARNESS_DIR/with-metrics-server" "$SERVER" "$SANDBOX/server.out" \
    curl -sS --max-time 10 -o "$SANDBOX/body" http://127.0.0.1:9999/metrics
  diff <(expected_response | sed 1,4d) "$SANDBOX/body"
  run ! grep -F custom-metrics-server: "$SANDBOX/server.out"

  use_netcat busybox nc
  run --separate-stderr in_sandbox bash -c 'sysctl -q -w net.ipv6.bindv6only=1 && exec timeout 1 bash "$1"' _ "$SERVER"
  [ "$(grep -vx Terminated <<<"$stderr")" = "custom-metrics-server: net.ipv6.bindv6only is 1, so BusyBox netcat listens on IPv6 only: the collector, which scrapes 127.0.0.1:9999, gets nothing" ]
}

# Between two connections the port is free, and any account may take it and
# answer the next scrape with labels of its own: the server cannot prevent
# that, but it names the program, once, so that the forgery leaves a trace.
@test "every netcat: a port held by another account's program is named once in the journal; the server retries, without spinning" {
  local variant address seconds least holder retries
  for variant in "${NETCATS[@]}"; do
    for address in 127.0.0.1 ::1; do
      # Traditional netcat listens on IPv4 only, so ::1 is no conflict for
      # it; it tries to bind for 8 seconds itself before it gives up.
      seconds=2.5 least=2
      if [ "$variant" = nc.traditional ]; then
        [ "$address" = ::1 ] && continue
        seconds=10.5 least=1
      fi
      echo "--- $variant, held on $address"
      # shellcheck disable=SC2086  # "busybox nc" is two words
      use_netcat $variant
      run --separate-stderr in_sandbox bash -c '
        setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c "
import socket, sys, time
s = socket.socket(socket.AF_INET6 if \":\" in sys.argv[1] else socket.AF_INET)
s.bind((sys.argv[1], 9999)); s.listen(); time.sleep(15)" "$2" &
        until ss -Hltn "sport = :9999" | grep -q .; do sleep 0.05; done
        echo "holder $!"
        timeout "$3" bash "$1"
        kill $!' _ "$SERVER" "$address" "$seconds"
      echo "$stderr"
      holder=$(sed -n 's/^holder //p' <<<"$output")
      [ "$(grep -c "^custom-metrics-server: port 9999 is held by another program: " <<<"$stderr")" -eq 1 ]
      grep -qE "^custom-metrics-server: port 9999 is held by another program: .*users:\(\(\"python3\",pid=$holder,fd=[0-9]+\)\) uid 65534$" <<<"$stderr"
      retries=$(grep -c "^custom-metrics-server: nc failed to serve port 9999, retrying in 1 second$" <<<"$stderr")
      [ "$retries" -ge "$least" ] && [ "$retries" -le 4 ]
    done
  done
}
