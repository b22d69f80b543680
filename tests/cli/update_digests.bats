#!/usr/bin/env bats
# dev/update-digests against a local release host.
# shellcheck disable=SC2154  # bats run --separate-stderr sets $stderr
bats_require_minimum_version 1.5.0
load lib/harness

AMD=1111111111111111111111111111111111111111111111111111111111111111
ARM=2222222222222222222222222222222222222222222222222222222222222222
OLD=9999999999999999999999999999999999999999999999999999999999999999
DOWNLOAD=/open-telemetry/opentelemetry-collector-releases/releases/download
COMBINED=opentelemetry-collector-releases_otelcol-contrib_checksums.txt

setup() {
  harness_setup
  use_test_pki
  TABLE=$BATS_TEST_TMPDIR/collector-digests.txt
  printf '%s\n' "# provenance of the amd64 line" "" \
    "$AMD  otelcol-contrib_0.113.0_linux_amd64.tar.gz" \
    "# another version" \
    "$OLD  otelcol-contrib_0.112.0_linux_amd64.tar.gz" >"$TABLE"
  chmod 0640 "$TABLE"
  ROUTES=$SANDBOX/routes.json
  printf '{}\n' >"$ROUTES"
  serve_https 18443 "$ROUTES"
}

# route PATH BODY: the release host answers GET PATH with BODY.
route() {
  jq --arg route "GET $1" --arg body "$2" '. + {($route): {status: 200, body: $body}}' "$ROUTES" >"$ROUTES.new"
  mv "$ROUTES.new" "$ROUTES"
}

update_digests() {
  run --separate-stderr in_sandbox "$ORVANE_SOURCE_DIR/dev/update-digests" --host releases.test:18443 --table "$TABLE" "$@"
}

@test "takes the lines from the combined checksums file, keeping the rest of the table" {
  route "$DOWNLOAD/v0.113.0/$COMBINED" "$(printf '%s  %s\n' \
    "$ARM" otelcol-contrib_0.113.0_linux_arm64.tar.gz \
    "$OLD" otelcol-contrib_0.113.0_linux_arm64.tar.gz.sig \
    "$AMD" otelcol-contrib_0.113.0_linux_amd64.tar.gz \
    "$OLD" otelcol-contrib_0.113.0_darwin_arm64.tar.gz)"
  update_digests 0.113.0
  [ "$status" -eq 0 ]
  [ "$(cat "$TABLE")" = "# provenance of the amd64 line

$AMD  otelcol-contrib_0.113.0_linux_amd64.tar.gz
# another version
$OLD  otelcol-contrib_0.112.0_linux_amd64.tar.gz
$ARM  otelcol-contrib_0.113.0_linux_arm64.tar.gz" ]
  [ "$(stat -c %a "$TABLE")" = 640 ]
  [[ "$output" == *"otelcol-contrib_0.113.0_linux_amd64.tar.gz: unchanged"* ]]
  [[ "$output" == *"otelcol-contrib_0.113.0_linux_arm64.tar.gz: added"* ]]
}

@test "falls back to the per-archive checksum files of newer releases" {
  route "$DOWNLOAD/v0.120.0/otelcol-contrib_0.120.0_linux_amd64.tar.gz.sha256" \
    "${AMD^^}  otelcol-contrib_0.120.0_linux_amd64.tar.gz"
  route "$DOWNLOAD/v0.120.0/otelcol-contrib_0.120.0_linux_arm64.tar.gz.sha256" "$ARM"
  update_digests 0.120.0
  [ "$status" -eq 0 ]
  [ "$(tail -n 2 "$TABLE")" = "$AMD  otelcol-contrib_0.120.0_linux_amd64.tar.gz
$ARM  otelcol-contrib_0.120.0_linux_arm64.tar.gz" ]
  [ "$(requests | jq -r .path | head -n 1)" = "$DOWNLOAD/v0.120.0/$COMBINED" ]
}

@test "a changed digest is refused unless allowed, and then replaced in place" {
  route "$DOWNLOAD/v0.112.0/$COMBINED" "$(printf '%s  %s\n' \
    "$AMD" otelcol-contrib_0.112.0_linux_amd64.tar.gz "$ARM" otelcol-contrib_0.112.0_linux_arm64.tar.gz)"
  before=$(cat "$TABLE")
  update_digests 0.112.0
  [ "$status" -eq 1 ]
  [[ "$stderr" == *"otelcol-contrib_0.112.0_linux_amd64.tar.gz: the release now says $AMD but the table trusts $OLD"* ]]
  [ "$(cat "$TABLE")" = "$before" ]

  update_digests --allow-change 0.112.0
  [ "$status" -eq 0 ]
  [[ "$output" == *"otelcol-contrib_0.112.0_linux_amd64.tar.gz: CHANGED, was $OLD"* ]]
  [ "$(sed -n 5p "$TABLE")" = "$AMD  otelcol-contrib_0.112.0_linux_amd64.tar.gz" ]
  [ "$(tail -n 1 "$TABLE")" = "$ARM  otelcol-contrib_0.112.0_linux_arm64.tar.gz" ]
}

@test "checksums that lack an archive, or no checksums at all, leave the table alone" {
  before=$(cat "$TABLE")
  route "$DOWNLOAD/v0.114.0/$COMBINED" "$AMD  otelcol-contrib_0.114.0_linux_amd64.tar.gz"
  update_digests 0.114.0
  [ "$status" -eq 1 ]
  [ "$stderr" = "update-digests: $COMBINED lists no single digest for otelcol-contrib_0.114.0_linux_arm64.tar.gz" ]

  update_digests 0.115.0
  [ "$status" -eq 1 ]
  [[ "$stderr" == *"neither $COMBINED nor otelcol-contrib_0.115.0_linux_amd64.tar.gz.sha256 could be fetched"* ]]
  [ "$(cat "$TABLE")" = "$before" ]

  update_digests 0.115
  [ "$status" -eq 2 ]
}
