#!/usr/bin/env bats
# Where the token exchange finds the authorities it trusts: SSL_CERT_FILE or
# SSL_CERT_DIR when set, and then nothing else; otherwise the distributions'
# places in order. The gateway double here presents a certificate of the
# second test CA ("untrusted-ca"), which the host's bundle does not hold, so
# an exchange succeeds only through the place the case sets up. The release
# double keeps the first CA, which the host's bundle holds, for the download
# the host's curl makes; that curl reads SSL_CERT_FILE and SSL_CERT_DIR too,
# so it is given its own bundle with CURL_CA_BUNDLE, which only curl reads.

bats_require_minimum_version 1.5.0

load lib/harness
load lib/deploy

TOKEN_PATH=/api/quillmesh/v1/api-keys/token
FAILED='[ERROR] Deployment failed: failed to exchange API key for token: token exchange request failed: '

setup() {
  harness_setup
  prepare_configuration_stage
  use_test_pki
  routes=$SANDBOX/gateway-routes.json
  jq -n --arg key "POST $TOKEN_PATH" '{($key): {status: 200, body: "{\"token\":\"tok-trust\"}", headers: {}}}' >"$routes"
  serve_https 19443 "$routes" untrusted
}

DOWNLOAD_BUNDLE=/etc/ssl/certs/ca-certificates.crt

# exchange [NAME=VALUE...]: a run with an API key, with that extra environment.
exchange() {
  SANDBOX_ENV="CURL_CA_BUNDLE=$DOWNLOAD_BUNDLE $*" \
    run_agent --gateway gateway.test:19443 --ou ops --api-key-id client-1 --api-key-secret s3cret
}
token_requests() { requests | jq -s --arg p "$TOKEN_PATH" '[.[] | select(.path == $p)] | length'; }

# hashed_directory DIR CERT: DIR as c_rehash leaves it, holding CERT.
hashed_directory() {
  local directory=$1 certificate=$2
  mkdir -p "$directory"
  cp "$certificate" "$directory/gateway-ca.pem"
  ln -s gateway-ca.pem "$directory/$(openssl x509 -noout -hash -in "$certificate").0"
}

# shellcheck disable=SC2154  # bats run --separate-stderr sets $stderr
@test "the host's bundle without the gateway's CA: the exchange refuses the gateway" {
  exchange
  [ "$status" -eq 1 ]
  grep -Fq "$FAILED" <<<"$stderr"
  [ "$(token_requests)" -eq 0 ]
}

@test "SSL_CERT_FILE names the bundle the exchange trusts" {
  seed_file /root/gateway-ca.pem "$(cat "$SANDBOX/pki/untrusted-ca.crt")"
  exchange SSL_CERT_FILE=/root/gateway-ca.pem
  grep -Fxq 'Gateway token obtained successfully' <<<"$output" || { echo "$output"; echo "$stderr"; false; }
  [ "$(token_requests)" -eq 1 ]
}

@test "SSL_CERT_DIR names a hashed directory the exchange trusts" {
  hashed_directory "$(host_path /root/gateway-cas)" "$SANDBOX/pki/untrusted-ca.crt"
  exchange SSL_CERT_DIR=/root/gateway-cas
  grep -Fxq 'Gateway token obtained successfully' <<<"$output" || { echo "$output"; echo "$stderr"; false; }
  [ "$(token_requests)" -eq 1 ]
}

@test "SSL_CERT_FILE that does not exist: the exchange fails and trusts nothing else" {
  # The host's bundle would not do either; what matters is that the message
  # names the chosen file: no fallback was tried in its place.
  exchange SSL_CERT_FILE=/root/missing.pem
  [ "$status" -eq 1 ]
  grep -F "$FAILED" <<<"$stderr" | grep -Fq '/root/missing.pem' || { echo "$stderr"; false; }
  [ "$(token_requests)" -eq 0 ]
}

@test "no SSL_CERT_* variable: a CA installed only as a hashed link in /etc/ssl/certs is trusted beside the bundle" {
  # As the host's curl trusts it: the bundle does not hold this CA.
  hashed_directory "$(host_path /etc/ssl/certs)" "$SANDBOX/pki/untrusted-ca.crt"
  exchange
  grep -Fxq 'Gateway token obtained successfully' <<<"$output" || { echo "$output"; echo "$stderr"; false; }
  [ "$(token_requests)" -eq 1 ]
}

@test "no SSL_CERT_* variable: a bundle at a later place is used when the earlier ones are missing" {
  # The exchange must find the SUSE bundle after the Debian and RHEL places,
  # which do not exist here.
  seed_file /etc/ssl/ca-bundle.pem "$(cat "$SANDBOX/pki/untrusted-ca.crt")"
  hide_path /etc/pki
  hide_path /etc/ssl/certs/ca-certificates.crt
  seed_file /root/release-ca.pem "$(cat "$SANDBOX/pki/ca.crt")"
  DOWNLOAD_BUNDLE=/root/release-ca.pem exchange
  grep -Fxq 'Gateway token obtained successfully' <<<"$output" || { echo "$output"; echo "$stderr"; false; }
  [ "$(token_requests)" -eq 1 ]
}
