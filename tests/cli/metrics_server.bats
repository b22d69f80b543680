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
    curl -sS -D "$1/headers" -o "$1/body" -w "%{http_code} %{time_total}\n" http://localhost:9999/metrics &&
    listening &&
    curl -sS -o "$1/body2" -w "%{http_code} %{time_total}\n" http://localhost:9999/' _ "$SANDBOX" \
    >"$SANDBOX/scrapes"
}

expected_body() {
  printf '%s\n' '# HELP hostname Hostname identifier metric' '# TYPE hostname gauge' "$1"
}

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

@test "OpenBSD netcat: status, content type, three body lines, any path, close after about a second" {
  use_netcat nc.openbsd
  check_scrape
}

@test "traditional netcat: same response and close timing" {
  use_netcat nc.traditional
  check_scrape
}

@test "BusyBox netcat: same response and close timing" {
  use_netcat busybox nc
  check_scrape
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

@test "a port held by another program: the server reports it and retries once a second, without spinning" {
  run --separate-stderr in_sandbox bash -c '
    /usr/bin/python3 -c "import socket, time; s = socket.socket(); s.bind((\"0.0.0.0\", 9999)); s.listen(); time.sleep(10)" &
    until ss -Hltn "sport = :9999" | grep -q .; do sleep 0.05; done
    timeout 2.5 bash "$1"
    kill $!' _ "$SERVER"
  local retries
  retries=$(grep -c "^custom-metrics-server: nc failed to serve port 9999, retrying in 1 second$" <<<"$stderr")
  [ "$retries" -ge 2 ] && [ "$retries" -le 4 ]
}
