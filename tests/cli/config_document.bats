#!/usr/bin/env bats
# The collector configuration document, loaded with a real YAML parser: what
# the collector needs to start (every component a pipeline names is defined)
# and what the token flag must change. The byte-for-byte layout is pinned by
# the unit tests' golden files; this checks what the bytes mean.

bats_require_minimum_version 1.5.0

setup() {
  : "${ORVANE_BUILD_DIR:?ORVANE_BUILD_DIR must name the build directory}"
  PRINT=$ORVANE_BUILD_DIR/tests/print-otel-config
  CHECK=$BATS_TEST_DIRNAME/../tools/check-otel-config.py
  "$PRINT" token >"$BATS_TEST_TMPDIR/token.yaml"
  "$PRINT" no-token >"$BATS_TEST_TMPDIR/no-token.yaml"
}

@test "both documents pass the structural checks" {
  run /usr/bin/python3 "$CHECK" token "$BATS_TEST_TMPDIR/token.yaml"
  echo "$output"
  [ "$status" -eq 0 ]
  run /usr/bin/python3 "$CHECK" no-token "$BATS_TEST_TMPDIR/no-token.yaml"
  echo "$output"
  [ "$status" -eq 0 ]
}

@test "the documents differ: one is not accepted in place of the other" {
  run /usr/bin/python3 "$CHECK" no-token "$BATS_TEST_TMPDIR/token.yaml"
  [ "$status" -eq 1 ]
  [[ "$output" == *"bearertokenauth appears without a token"* ]]
  run /usr/bin/python3 "$CHECK" token "$BATS_TEST_TMPDIR/no-token.yaml"
  [ "$status" -eq 1 ]
  [[ "$output" == *"exporter auth"* ]]
}

# Each broken variant must be refused with the fault it carries, so a check
# that could never fail would show up here.
@test "broken documents are refused" {
  local token=$BATS_TEST_TMPDIR/token.yaml broken=$BATS_TEST_TMPDIR/broken.yaml
  local -a cases=(
    "s/\[resource\/logs, /[resource\/missing, /|pipeline logs names undefined processor resource/missing"
    "s/^  extensions: \[health_check, bearertokenauth\]/  extensions: [health_check, oauth2client]/|service enables undefined extension oauth2client"
    "/^  journald:/,/^    priority/d|pipeline logs names undefined receiver journald"
    "\$a\\
    # trailing comment|not the logs/process exporters line"
    "s/\${OU}/\${K8S_CLUSTER_NAME}/|environment references"
    "s/- key: entity_id/- key: entity/|resource: entity_id is None"
  )
  local entry script want
  for entry in "${cases[@]}"; do
    script=${entry%|*} want=${entry##*|}
    sed -e "$script" "$token" >"$broken"
    ! cmp -s "$token" "$broken" || { echo "sed did not change anything: $script"; return 1; }
    run /usr/bin/python3 "$CHECK" token "$broken"
    echo "case $want: status $status: $output"
    [ "$status" -eq 1 ]
    [[ "$output" == *"$want"* ]]
  done
}
