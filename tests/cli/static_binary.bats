#!/usr/bin/env bats
# What the static deployer needs of the host: no NSS module. Its libcurl
# resolves names with c-ares, which reads /etc/hosts and /etc/resolv.conf
# itself, so a host whose C library is another release's (or has no NSS
# modules at all) changes nothing.

bats_require_minimum_version 1.5.0

load lib/harness
load lib/deploy

setup() {
  harness_setup
  [ -n "${ORVANE_STATIC_BIN:-}" ] || skip "this build links no static deployer (sanitizer build)"
}

@test "the shipped deployer is a static-pie: no program interpreter, no shared library, placed at a random address" {
  run readelf -hldW "$ORVANE_PRODUCTION_BIN"
  [ "$status" -eq 0 ]
  grep -Eq '^ +Type: +DYN ' <<<"$output"   # position-independent
  grep -Eq '\(FLAGS_1\) +Flags: PIE' <<<"$output"
  if grep -E 'INTERP|program interpreter|\(NEEDED\)' <<<"$output"; then false; fi
  # ... and is built for the same processor as the deployer the other cases run.
  [ "$(od -An -tu2 -j18 -N2 "$ORVANE_PRODUCTION_BIN")" = "$(od -An -tu2 -j18 -N2 "$ORVANE_BIN")" ]
}

# shellcheck disable=SC2154  # bats run --separate-stderr sets $stderr
@test "with no libnss_* library anywhere, the static deployer resolves the gateway through /etc/hosts and completes the exchange" {
  prepare_configuration_stage
  use_test_pki
  routes=$SANDBOX/gateway-routes.json
  jq -n '{"POST /api/quillmesh/v1/api-keys/token": {status: 200, body: "{\"token\":\"tok-static\"}", headers: {}}}' >"$routes"
  serve_https 19443 "$routes"

  run --separate-stderr in_sandbox "$HARNESS_DIR/without-nss" "$ORVANE_STATIC_BIN" \
    --gateway gateway.test:19443 --ou ops --api-key-id client-1 --api-key-secret s3cret
  grep -q '^without-nss: hid [1-9][0-9]* libnss_\* files' <<<"$stderr" || { echo "$stderr"; false; }
  grep -Fxq 'Exchanging API key for gateway token...' <<<"$output"
  grep -Fxq 'Gateway token obtained successfully' <<<"$output" || { echo "$output"; echo "$stderr"; false; }
  # The exchange went to the gateway by the name /etc/hosts gives it.
  [ "$(requests | jq -s '[.[] | select(.path == "/api/quillmesh/v1/api-keys/token")] | length')" -eq 1 ]
  grep -Fxq 'GATEWAY_TOKEN=tok-static' "$(host_path /etc/otel-collector/otel-collector.env)"
}

# The deployer carries its own OpenSSL, so a host's OpenSSL configuration
# (another build's, naming modules this program must not load) is not read:
# not at the path its OpenSSL was built with, nor where OPENSSL_CONF points.
# (The trace follows the deployer alone: the host's curl that fetches the
# archive is a host program and reads the host's configuration.)
@test "the static deployer opens no OpenSSL configuration file through its digest and its token exchange" {
  prepare_configuration_stage
  use_test_pki
  routes=$SANDBOX/gateway-routes.json
  jq -n '{"POST /api/quillmesh/v1/api-keys/token": {status: 200, body: "{\"token\":\"tok-static\"}", headers: {}}}' >"$routes"
  serve_https 19443 "$routes"
  seed_file /etc/orvane-test/openssl.cnf 'openssl_conf = init'
  trace=$BATS_TEST_TMPDIR/trace

  run --separate-stderr in_sandbox env OPENSSL_CONF=/etc/orvane-test/openssl.cnf \
    strace -qq -e trace=open,openat,openat2 -o "$trace" \
    "$ORVANE_STATIC_BIN" --gateway gateway.test:19443 --ou ops --api-key-id client-1 --api-key-secret s3cret
  grep -Fxq 'Gateway token obtained successfully' <<<"$output" || { echo "$output"; echo "$stderr"; false; }
  # The trace saw the work that would load a configuration: the archive
  # being hashed and the trust store of the TLS connection.
  grep -q '/otelcol-contrib\.tar\.gz"' "$trace"
  grep -q '"/etc/ssl/certs/ca-certificates\.crt"' "$trace"
  if grep -E 'openssl\.cnf|/etc/orvane-test' "$trace"; then false; fi
}

@test "the shipped deployer carries no step point of the system tier's test build" {
  # The interruption suite's build reads these variables to stop itself; a
  # shipped binary that knew them would let anyone who can set its
  # environment kill a deployment half-way on purpose.
  for variable in ORVANE_TEST_STOP ORVANE_TEST_STEP_LOG ORVANE_TEST_NO_PAUSES; do
    if grep -qaF "$variable" "$ORVANE_STATIC_BIN"; then echo "found $variable"; false; fi
  done
}
