#!/usr/bin/env bats
# Configuring a build whose digest table has no row for the archive it would
# install: one warning that names the row and dev/update-digests.
bats_require_minimum_version 1.5.0

ROW_AMD64=6b0560bb51e12c8143215b4d565bab2cae646533451bf3b7069ee480490822fb
ROW_ARM64=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855

setup() {
  TABLE=$BATS_TEST_TMPDIR/collector-digests.txt
  printf '%s\n' "# provenance" "" "$ROW_AMD64  otelcol-contrib_0.113.0_linux_amd64.tar.gz" \
    "$ROW_ARM64  otelcol-contrib_0.112.0_linux_arm64.tar.gz" \
    "$ROW_ARM64  otelcol-contrib_0.113.0_linux_arm64.tar.gz.sig" \
    "# $ROW_ARM64  otelcol-contrib_0.113.0_linux_arm64.tar.gz" >"$TABLE"
}

# check PROCESSOR [VERSION]: the configure-time check on $TABLE, as the build
# of that processor makes it.
check() {
  run --separate-stderr cmake -DDIGESTS_FILE="$TABLE" -DVERSION="${2:-0.113.0}" -DPROCESSOR="$1" \
    -P "$BATS_TEST_DIRNAME/../../cmake/CollectorDigests.cmake"
}

@test "a table without the build's own row gets one warning naming the row and dev/update-digests" {
  # Another version's row, another file's, a commented-out row: none counts.
  check aarch64
  [ "$status" -eq 0 ]
  [ "$(grep -c 'CMake Warning' <<<"$stderr")" -eq 1 ]
  [[ "$(tr -s ' \n' '  ' <<<"$stderr")" == *"the collector digest table $TABLE has no row for otelcol-contrib_0.113.0_linux_arm64.tar.gz, so this build refuses every deployment; add the row with dev/update-digests 0.113.0 and configure again"* ]]
  check x86_64 0.114.0
  [[ "$(tr -s ' \n' '  ' <<<"$stderr")" == *"no row for otelcol-contrib_0.114.0_linux_amd64.tar.gz"* ]]
}

@test "a table with the build's own row, and a processor without collector releases, get no warning" {
  check x86_64
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  printf '%s\n' "$ROW_ARM64  otelcol-contrib_0.113.0_linux_arm64.tar.gz" >>"$TABLE"
  check aarch64
  [ -z "$stderr" ]
  check riscv64
  [ -z "$stderr" ]
}
