# Helpers for command-level tests that run whole deployments (or the stages
# up to the one under test). Load after lib/harness and call harness_setup
# first.

RELEASE_PATH=/open-telemetry/opentelemetry-collector-releases/releases/download/v0.113.0/otelcol-contrib_0.113.0_linux_amd64.tar.gz

# serve_release [ARCHIVE]: the release host double on releases.test:18443,
# serving ARCHIVE (default: the archive the test build trusts) at the release
# path. Also makes runs trust the test CA.
serve_release() {
  local archive=${1:-$ORVANE_RELEASE_FIXTURES/good.tar.gz}
  use_test_pki
  jq -n --arg route "GET $RELEASE_PATH" --arg file "$archive" \
    '{($route): {status: 200, body_file: $file}}' >"$SANDBOX/release-routes.json"
  serve_https 18443 "$SANDBOX/release-routes.json"
}

# prepare_deployment: everything a run needs to get through every stage:
# the release double, the usual fake host tools (the service account
# exists), and a systemctl that reports the collector active.
prepare_deployment() {
  fake_host_tools
  serve_release "$ORVANE_RELEASE_FIXTURES/good.tar.gz"
  # shellcheck disable=SC2016
  fake_tool systemctl 'if [ "$1" = is-active ]; then echo active; fi; exit 0'
}
