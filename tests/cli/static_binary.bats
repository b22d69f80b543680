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

@test "the shipped deployer carries no step point of the system tier's test build" {
  # The interruption suite's build reads these variables to stop itself; a
  # shipped binary that knew them would let anyone who can set its
  # environment kill a deployment half-way on purpose.
  for variable in ORVANE_TEST_STOP ORVANE_TEST_STEP_LOG ORVANE_TEST_NO_PAUSES; do
    if grep -qaF "$variable" "$ORVANE_STATIC_BIN"; then echo "found $variable"; false; fi
  done
}
