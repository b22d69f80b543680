#!/usr/bin/env bats
# The gateway token exchange as the deployer performs it: what goes over the
# wire, what the console shows, and how each kind of failure reads. Stages
# after the exchange are not judged here.

bats_require_minimum_version 1.5.0

load lib/harness
load lib/deploy

GATEWAY=gateway.test:19443
TOKEN_PATH=/api/quillmesh/v1/api-keys/token
CLIENT_ID=client-7
SECRET='pa<s&s>"w\rd'
TOKEN=eyJhbGciOi.tok-9f8e7d.sig
FAILED='[ERROR] Deployment failed: failed to exchange API key for token: '

setup() {
  harness_setup
  prepare_deployment
  GATEWAY_ROUTES=$SANDBOX/gateway-routes.json
  echo '{}' >"$GATEWAY_ROUTES"
}

# route METHOD PATH STATUS BODY [LOCATION]: adds one answer of the gateway double.
route() {
  local headers='{}'
  [ -n "${5:-}" ] && headers=$(jq -n --arg l "$5" '{Location: $l}')
  jq --arg key "$1 $2" --argjson status "$3" --arg body "$4" --argjson headers "$headers" \
    '.[$key] = {status: $status, body: $body, headers: $headers}' "$GATEWAY_ROUTES" >"$GATEWAY_ROUTES.new"
  mv "$GATEWAY_ROUTES.new" "$GATEWAY_ROUTES"
}

# answer KEY ANSWER_JSON: one whole answer of the gateway double (see https-double.py).
answer() {
  jq --arg key "$1" --argjson answer "$2" '.[$key] = $answer' "$GATEWAY_ROUTES" >"$GATEWAY_ROUTES.new"
  mv "$GATEWAY_ROUTES.new" "$GATEWAY_ROUTES"
}

# answer_token STATUS BODY: how the gateway answers the token request.
answer_token() { route POST "$TOKEN_PATH" "$1" "$2"; }

serve_gateway() { serve_https 19443 "$GATEWAY_ROUTES" "${1:-}"; }

# The requests the gateway double received (the release double shares the log).
gateway_requests() { requests | jq -c --arg release "$RELEASE_PATH" 'select(.path != $release)'; }

exchange() {
  run_agent --gateway "$GATEWAY" --ou ops --api-key-id "$CLIENT_ID" --api-key-secret "$SECRET" "$@"
}

# shellcheck disable=SC2154  # bats run --separate-stderr sets $stderr
# expect_failure MESSAGE: the run failed at the token stage with MESSAGE as the cause.
expect_failure() {
  [ "$status" -eq 1 ] || { echo "status $status"; return 1; }
  grep -Fxq -- "$FAILED$1" <<<"$stderr" || { printf 'stderr:\n%s\n' "$stderr"; return 1; }
  grep -Fxq 'Exchanging API key for gateway token...' <<<"$output"
  ! grep -Fq 'Gateway token obtained successfully' <<<"$output"
}

# refute COMMAND...: COMMAND must fail (a bare `!` does not fail a bats test).
refute() {
  if "$@"; then
    echo "unexpectedly succeeded: $*"
    return 1
  fi
}

# expect_no_credentials: neither the secret nor the token shows up on the
# console or in any host program's arguments.
expect_no_credentials() {
  local text
  for text in "$SECRET" "$TOKEN"; do
    ! grep -Fq -- "$text" <<<"$output$stderr" || { echo "console holds $text"; return 1; }
    ! grep -Fq -- "$text" "$SANDBOX/calls.log" || { echo "a host program got $text"; return 1; }
  done
}

@test "the API key goes out in exactly one POST with the exact headers and body, framed by the two lines" {
  answer_token 200 "{\"token\":\"$TOKEN\"}"
  serve_gateway
  exchange

  split_lines=()
  mapfile -t split_lines <<<"$output"
  local i found=
  for i in "${!split_lines[@]}"; do
    if [ "${split_lines[$i]}" = 'Exchanging API key for gateway token...' ]; then
      [ "${split_lines[$((i + 1))]}" = 'Gateway token obtained successfully' ]
      found=1
    fi
  done
  [ -n "$found" ]
  refute grep -Fq '[ERROR]' <<<"$stderr"

  [ "$(gateway_requests | wc -l)" -eq 1 ]
  local request body
  request=$(gateway_requests)
  [ "$(jq -r .method <<<"$request")" = POST ]
  [ "$(jq -r .path <<<"$request")" = "$TOKEN_PATH" ]
  body='{"client_id":"client-7","client_secret":"pa\u003cs\u0026s\u003e\"w\\rd"}'
  [ "$(jq -r .body_hex <<<"$request")" = "$(printf '%s' "$body" | od -An -tx1 -v | tr -d ' \n')" ]
  run jq -c '[.headers[] | [(.[0] | ascii_downcase), .[1]]] | sort' <<<"$request"
  [ "$output" = '[["accept","*/*"],["accept-encoding","gzip"],["content-length","'"${#body}"'"],["content-type","application/json"],["host","gateway.test:19443"]]' ]
}

@test "the console and host programs never see the secret or the token" {
  answer_token 200 "{\"token\":\"$TOKEN\"}"
  serve_gateway
  exchange
  grep -Fxq 'Gateway token obtained successfully' <<<"$output"
  expect_no_credentials
}

@test "SSLKEYLOGFILE is not honoured: no TLS secret of the run reaches a file" {
  # With the session keys, a captured exchange shows the API secret and the
  # token. Neither the exchange nor a curl the run starts writes them.
  answer_token 200 "{\"token\":\"$TOKEN\"}"
  serve_gateway
  SANDBOX_ENV="SSLKEYLOGFILE=/run/tls-keys" exchange
  grep -Fxq 'Gateway token obtained successfully' <<<"$output"
  [ ! -e "$SANDBOX/run/tls-keys" ]
}

@test "a given token wins over an API key" {
  answer_token 200 "{\"token\":\"$TOKEN\"}"
  serve_gateway
  exchange --token given-token
  [ "$status" -eq 0 ]
  refute grep -Fq 'Exchanging API key' <<<"$output"
  grep -qxF GATEWAY_TOKEN=given-token "$(host_path /etc/otel-collector/otel-collector.env)"
  [ -z "$(gateway_requests)" ]
}

@test "half an API key is refused before anything changes, naming the missing option" {
  answer_token 200 "{\"token\":\"$TOKEN\"}"
  serve_gateway
  local no_id='[ERROR] Deployment failed: failed to check options: an API key secret is given without --api-key-id: give the key'"'"'s client ID with --api-key-id'
  local no_secret='[ERROR] Deployment failed: failed to check options: --api-key-id is given without its secret: give it with --api-key-secret-file (or --api-key-secret)'
  local root=$SANDBOX/upper/root
  mkdir -p "$root"
  printf '%s\n' "$SECRET" >"$root/api-key.secret"
  chmod 0600 "$root/api-key.secret"
  # ARGUMENTS (after --gateway and --ou)|THE ERROR LINE
  local -a cases=(
    "--api-key-secret $SECRET|$no_id"
    "--api-key-secret-file /root/api-key.secret|$no_id"
    "--token given-token --api-key-secret s|$no_id"
    "--api-key-id $CLIENT_ID|$no_secret"
    "--api-key-id $CLIENT_ID --api-key-secret=|$no_secret"
    "--token given-token --api-key-id $CLIENT_ID|$no_secret"
  )
  local entry args want
  for entry in "${cases[@]}"; do
    IFS='|' read -r args want <<<"$entry"
    # shellcheck disable=SC2086  # the arguments are words
    run_agent --gateway "$GATEWAY" --ou ops $args
    echo "case $args: $status $stderr"
    [ "$status" -eq 1 ]
    [ "$stderr" = "$want" ]
    split_output
    [ "${#out[@]}" -eq 2 ]   # the banner only
  done
  [ -z "$(gateway_requests)" ]
  [ ! -s "$SANDBOX/calls.log" ]
  [ ! -e "$(host_path /var/lib/ovn-collector-agent)" ]
}

@test "the secret comes from a root-only file or standard input, as it would from --api-key-secret" {
  answer_token 200 "{\"token\":\"$TOKEN\"}"
  serve_gateway
  local root=$SANDBOX/upper/root sent='{"client_id":"client-7","client_secret":"pa\u003cs\u0026s\u003e\"w\\rd"}'
  mkdir -p "$root"
  printf '%s\n' "$SECRET" >"$root/api-key.secret"
  chmod 0600 "$root/api-key.secret"
  run_agent --gateway "$GATEWAY" --ou ops --api-key-id "$CLIENT_ID" --api-key-secret-file /root/api-key.secret
  grep -Fxq 'Gateway token obtained successfully' <<<"$output"
  expect_no_credentials
  printf '%s' "$SECRET" >"$BATS_TEST_TMPDIR/stdin"
  run --separate-stderr in_sandbox "$ORVANE_BIN" --gateway "$GATEWAY" --ou ops --api-key-id "$CLIENT_ID" \
    --api-key-secret-file - <"$BATS_TEST_TMPDIR/stdin"
  grep -Fxq 'Gateway token obtained successfully' <<<"$output"
  run jq -r .body < <(gateway_requests)
  [ "${lines[*]}" = "$sent $sent" ]
}

@test "status 201 fails even with a valid token, showing the body without the token" {
  # A gateway that issues the token with 201: the token is fresh and valid,
  # and the error line (which the role prints on every host) must not hold it.
  answer_token 201 "{\"token\":\"$TOKEN\",\"expires_in\":300,\"data\":{\"refresh_token\":\"r-$TOKEN\"}}"
  serve_gateway
  exchange
  expect_failure 'token exchange returned 201: "{\"token\":\"********\",\"expires_in\":300,\"data\":{\"refresh_token\":\"********\"}}"'
  expect_no_credentials
}

@test "a failure body is shown escaped, cut at 512 bytes and with the secret masked" {
  serve_gateway
  local body=$SANDBOX/failure-body shown
  answer "POST $TOKEN_PATH" "$(jq -n --arg file "$body" '{status: 502, body_file: $file}')"
  # BODY-PRINTF-FORMAT|WHAT THE LINE SHOWS AFTER THE STATUS
  while IFS='|' read -r format shown; do
    # shellcheck disable=SC2059  # the format is the case
    printf "$format" "$SECRET" "$SECRET" >"$body"
    exchange
    expect_failure "token exchange returned 502: $shown"
    [ "$(grep -c '' <<<"$stderr")" -eq 1 ]
    refute grep -q $'\e' <<<"$stderr"
    expect_no_credentials
  done <<'CASES'
\e[2J\e[H\e]0;owned\a<h1>Bad Gateway</h1>\r\nsecond line\n|"\x1b[2J\x1b[H\x1b]0;owned\a<h1>Bad Gateway</h1>\r\nsecond line\n"
bad \xff\xfe UTF-8, then \xc3\xa9 and \xc2\x9b (a C1 control)|"bad \xff\xfe UTF-8, then é and \u009b (a C1 control)"
denied for %s, really %s|"denied for ********, really ********"
CASES

  # 1 MiB of HTML: the first 512 bytes and the full length.
  { printf '<html>'; head -c $((1048576 - 6)) /dev/zero | tr '\0' x; } >"$body"
  exchange
  shown="\"<html>$(head -c 506 /dev/zero | tr '\0' x)\"... (1048576 bytes in all)"
  expect_failure "token exchange returned 502: $shown"

  # A gateway (or proxy) that echoes the request shows the secret as it was sent.
  answer "POST $TOKEN_PATH" '{"status": 400, "echo": true}'
  exchange
  expect_failure 'token exchange returned 400: "{\"client_id\":\"client-7\",\"client_secret\":\"********\"}"'
  expect_no_credentials
}

@test "status 401 with an empty body shows an empty quoted text" {
  answer_token 401 ''
  serve_gateway
  exchange
  expect_failure 'token exchange returned 401: ""'
}

@test "a 200 answer without a usable token fails with the matching message" {
  serve_gateway
  local body message
  while IFS='|' read -r body message; do
    answer_token 200 "$body"
    exchange
    expect_failure "$message"
  done <<'CASES'
{"token":""}|token exchange returned empty token
null|token exchange returned empty token
{"expires_in":300}|token exchange returned empty token
{"token":42}|failed to parse token response: token is a JSON number, not a string
{"token":"a","token":null}|token exchange returned empty token
{"token":1,"Token":"b","TOKEN":[]}|failed to parse token response: token is a JSON array, not a string
<html><body>502</body></html>|failed to parse token response: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: "<"
CASES
}

@test "the member name is matched without regard to case" {
  answer_token 200 "{\"TOKEN\":\"$TOKEN\"}"
  serve_gateway
  exchange
  grep -Fxq 'Gateway token obtained successfully' <<<"$output"
}

@test "an untrusted gateway certificate fails before anything is sent" {
  answer_token 200 "{\"token\":\"$TOKEN\"}"
  serve_gateway untrusted
  exchange
  expect_failure "token exchange request failed: Post \"https://$GATEWAY$TOKEN_PATH\": SSL certificate problem: unable to get local issuer certificate"
  [ -z "$(gateway_requests)" ]
}

@test "307 repeats the POST with its body; 302 turns it into a GET without one" {
  route POST "$TOKEN_PATH" 307 '' /moved
  route POST /moved 302 '' "https://$GATEWAY/final"
  route GET /final 200 "{\"token\":\"$TOKEN\"}"
  serve_gateway
  exchange
  grep -Fxq 'Gateway token obtained successfully' <<<"$output"

  run jq -r '[.method, .path, .body] | join(" ")' < <(gateway_requests)
  local sent='{"client_id":"client-7","client_secret":"pa\u003cs\u0026s\u003e\"w\\rd"}'
  [ "${lines[0]}" = "POST $TOKEN_PATH $sent" ]
  [ "${lines[1]}" = "POST /moved $sent" ]
  [ "${lines[2]}" = "GET /final " ]
  [ "${#lines[@]}" -eq 3 ]
  [ "$(gateway_requests | jq -c 'select(.method == "GET") | [.headers[][0] | ascii_downcase | select(. == "content-length")]')" = '[]' ]
}

@test "301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat it" {
  serve_gateway
  local code sent='{"client_id":"client-7","client_secret":"pa\u003cs\u0026s\u003e\"w\\rd"}'
  for code in 301 302 303 307 308; do
    echo '{}' >"$GATEWAY_ROUTES"
    : >"$SANDBOX/requests.jsonl"
    route POST "$TOKEN_PATH" "$code" '' /next
    route POST /next 200 "{\"token\":\"$TOKEN\"}"
    route GET /next 200 "{\"token\":\"$TOKEN\"}"
    exchange
    grep -Fxq 'Gateway token obtained successfully' <<<"$output"
    run jq -r '[.method, .path, .body, ([.headers[][0] | ascii_downcase] | index("content-length") != null)] | join(" ")' \
      < <(gateway_requests)
    [ "${lines[0]}" = "POST $TOKEN_PATH $sent true" ]
    if [ "$code" -ge 307 ]; then
      [ "${lines[1]}" = "POST /next $sent true" ] || { echo "$code: ${lines[1]}"; return 1; }
    else
      [ "${lines[1]}" = "GET /next  false" ] || { echo "$code: ${lines[1]}"; return 1; }
    fi
    [ "${#lines[@]}" -eq 2 ]
  done
}

@test "a body cut off mid-transfer is a read failure" {
  answer "POST $TOKEN_PATH" "$(jq -n --arg token "$TOKEN" '{status: 200, body: ({token: $token} | tojson), cut_after: 10}')"
  serve_gateway
  exchange
  local sent=10 whole=$((${#TOKEN} + 12))  # {"token":"..."}
  expect_failure "failed to read token response: transfer closed with $((whole - sent)) bytes remaining to read"
}

@test "a redirect to plain HTTP is refused" {
  route POST "$TOKEN_PATH" 308 '' "http://$GATEWAY/insecure"
  serve_gateway
  exchange
  expect_failure "token exchange request failed: Post \"https://$GATEWAY$TOKEN_PATH\": Protocol \"http\" not supported or disabled in libcurl"
  [ "$(gateway_requests | wc -l)" -eq 1 ]
}

@test "an answer over 1 MiB is not read to its end" {
  head -c 1048577 /dev/zero | tr '\0' 'x' >"$SANDBOX/big-body"
  jq --arg key "POST $TOKEN_PATH" --arg file "$SANDBOX/big-body" '.[$key] = {status: 200, body_file: $file}' \
    "$GATEWAY_ROUTES" >"$GATEWAY_ROUTES.new" && mv "$GATEWAY_ROUTES.new" "$GATEWAY_ROUTES"
  serve_gateway
  exchange
  expect_failure 'failed to read token response: response body exceeds 1048576 bytes'
}

@test "HTTPS_PROXY carries the exchange through the proxy; NO_PROXY and loopback bypass it" {
  answer_token 200 "{\"token\":\"$TOKEN\"}"
  serve_gateway
  serve_proxy 13128

  SANDBOX_ENV="HTTPS_PROXY=http://127.0.0.1:13128" exchange
  grep -Fxq 'Gateway token obtained successfully' <<<"$output"
  grep -Fxq "CONNECT $GATEWAY" "$SANDBOX/proxy.log"

  # Lower-case names work as well, and NO_PROXY exempts the gateway.
  : >"$SANDBOX/proxy.log"
  SANDBOX_ENV="https_proxy=http://127.0.0.1:13128 NO_PROXY=.test" exchange
  grep -Fxq 'Gateway token obtained successfully' <<<"$output"
  refute grep -Fq "CONNECT $GATEWAY" "$SANDBOX/proxy.log"

  # A loopback gateway never goes through the proxy.
  : >"$SANDBOX/proxy.log"
  SANDBOX_ENV="HTTPS_PROXY=http://127.0.0.1:13128" GATEWAY=127.0.0.1:19443 exchange
  grep -Fxq 'Gateway token obtained successfully' <<<"$output"
  refute grep -Fq 'CONNECT 127.0.0.1:19443' "$SANDBOX/proxy.log"
  [ "$(gateway_requests | wc -l)" -eq 3 ]
}

@test "a SOCKS5 proxy carries the exchange: socks5h:// sends the name, socks5:// the address" {
  answer_token 200 "{\"token\":\"$TOKEN\"}"
  serve_gateway
  serve_proxy 13128
  SANDBOX_ENV="HTTPS_PROXY=socks5h://127.0.0.1:13128" exchange
  grep -Fxq 'Gateway token obtained successfully' <<<"$output"
  SANDBOX_ENV="HTTPS_PROXY=socks5://127.0.0.1:13128" exchange
  grep -Fxq 'Gateway token obtained successfully' <<<"$output"
  # (The download stage's curl goes through the proxy as well.)
  grep -Fxq "SOCKS5 $GATEWAY" "$SANDBOX/proxy.log"
  grep -Fxq "SOCKS5 127.0.0.1:19443" "$SANDBOX/proxy.log"
}

@test "through a SOCKS5 proxy the TLS handshake has its own 10-second limit" {
  printf '19443\t%q %q\n' /usr/bin/python3 "$BATS_TEST_DIRNAME/lib/silent-listener.py" >>"$SANDBOX/services"
  serve_proxy 13128
  local scheme
  for scheme in socks5h socks5; do
    SANDBOX_ENV="HTTPS_PROXY=$scheme://127.0.0.1:13128" exchange
    expect_failure "token exchange request failed: Post \"https://$GATEWAY$TOKEN_PATH\": TLS handshake timeout after 10s"
  done
  grep -Fxq "SOCKS5 $GATEWAY" "$SANDBOX/proxy.log"
  grep -Fxq "SOCKS5 127.0.0.1:19443" "$SANDBOX/proxy.log"
}

@test "a gateway that accepts but never completes the TLS handshake is given up after 10 seconds" {
  # A listener that takes connections and stays silent.
  printf '19443\t%q %q\n' /usr/bin/python3 "$BATS_TEST_DIRNAME/lib/silent-listener.py" >>"$SANDBOX/services"
  exchange
  expect_failure "token exchange request failed: Post \"https://$GATEWAY$TOKEN_PATH\": TLS handshake timeout after 10s"
}

@test "redirects are followed at most 10 times in a row" {
  route POST "$TOKEN_PATH" 307 '' "$TOKEN_PATH"
  serve_gateway
  exchange
  expect_failure "token exchange request failed: Post \"https://$GATEWAY$TOKEN_PATH\": Maximum (10) redirects followed"
  [ "$(gateway_requests | wc -l)" -eq 11 ]
}
