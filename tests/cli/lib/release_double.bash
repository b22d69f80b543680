# The collector release host of the test build (releases.test:18443): an
# HTTPS double that serves one archive at the release path the deployer asks
# for. Load after lib/harness.

RELEASE_VERSION=0.113.0
# The architecture the deployer under test was built for, read from its ELF
# header (e_machine, two bytes at offset 18), not from the machine running
# the tests: an arm64 build runs here under emulation.
case "$(od -An -tu2 -j18 -N2 "$ORVANE_BIN" | tr -d ' ')" in
  62) RELEASE_ARCH=amd64 ;;
  183) RELEASE_ARCH=arm64 ;;
  *) RELEASE_ARCH="not a deployer of a known architecture" ;;
esac
RELEASE_ARCHIVE=otelcol-contrib_${RELEASE_VERSION}_linux_${RELEASE_ARCH}.tar.gz
RELEASE_PATH=/open-telemetry/opentelemetry-collector-releases/releases/download/v$RELEASE_VERSION/$RELEASE_ARCHIVE

# serve_release [ARCHIVE]: during later runs, releases.test:18443 answers the
# release path with ARCHIVE (default: the trusted fixture good.tar.gz) and
# every other path with 404. `serve_release none` serves no archive at all.
serve_release() {
  local archive=${1:-$ORVANE_RELEASE_FIXTURES/good.tar.gz}
  local routes=$SANDBOX/release-routes.json
  use_test_pki
  if [ "$archive" = none ]; then
    printf '{}\n' >"$routes"
  else
    jq -n --arg route "GET $RELEASE_PATH" --arg file "$archive" \
      '{($route): {status: 200, body_file: $file}}' >"$routes"
  fi
  serve_https 18443 "$routes"
}

# release_requests: the paths the release double was asked for, one a line.
release_requests() { requests | jq -r .path; }
