#!/usr/bin/env bats
# The entry and the start of a deployment: version and usage, the root check,
# the banner, the entity ID summary across runs.
bats_require_minimum_version 1.5.0
load lib/harness
load lib/deploy

setup() {
  harness_setup
  prepare_deployment
}

STATE=/var/lib/ovn-collector-agent/entity_id
UUID_RE='^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'

@test "an ordinary user gets the version line and the usage text, status 0" {
  run --separate-stderr as_user "$ORVANE_BIN" --version
  split_output
  [ "$status" -eq 0 ]
  [ "$output" = "Orvane Logging Agent v1.0.0" ]
  [ -z "$stderr" ]

  run --separate-stderr as_user "$ORVANE_BIN" --gateway gw.example
  split_output
  [ "$status" -eq 0 ]
  [ "${out[0]}" = "Orvane Logging Agent v1.0.0" ]
  [ "${out[4]}" = "Usage: sudo orvane-logging-agent --gateway <ip> --ou <uuid> [options]" ]
  [ "${out[-1]}" = "Requires root/sudo access." ]
  [ -z "$stderr" ]
}

@test "an ordinary user with a complete command line is refused before anything happens" {
  run --separate-stderr as_user "$ORVANE_BIN" --gateway gw.example --ou ou-1
  split_output
  [ "$status" -eq 1 ]
  [ -z "$output" ]
  [ "$stderr" = "[ERROR] Logging agent deployment requires root access. Please run with sudo." ]
  [ ! -e "$(host_path $STATE)" ]
  [ ! -s "$SANDBOX/calls.log" ]
}

@test "first run: banner, new entity ID saved and owned by root; second run reuses it" {
  run_agent --gateway gw.example:4318 --ou ou-1
  split_output
  [ "$status" -eq 0 ]
  [ "${out[0]}" = "[INFO] Orvane Logging Agent v1.0.0" ]
  [ "${out[1]}" = "==================================================" ]
  [ "${out[2]}" = "" ]
  [ "${out[3]}" = "Configuration:" ]
  [ "${out[4]}" = "  Organizational Unit: ou-1" ]
  id=${out[5]#  Entity ID: }
  [[ "$id" =~ $UUID_RE ]]
  [ "${out[6]}" = "  Gateway: gw.example:4318" ]
  [ "${out[7]}" = "  OTLP endpoint: https://gw.example:4318" ]
  [ "${out[8]}" = "" ]
  [ "${out[9]}" = "✓ New entity ID generated: $id" ]
  [ "${out[-1]}" = "[INFO] Logging agent deployed successfully!" ]

  # The state file: the ID and one line feed, 0640, inside a 0750 directory.
  [ "$(cat "$(host_path $STATE)")" = "$id" ]
  [ "$(stat -c %s "$(host_path $STATE)")" -eq 37 ]
  [ "$(stat -c %a "$(host_path $STATE)")" = 640 ]
  [ "$(stat -c %a "$(host_path /var/lib/ovn-collector-agent)")" = 750 ]
  grep -qxF "chown root:root $STATE" "$SANDBOX/calls.log"

  : >"$SANDBOX/calls.log"
  before=$(stat -c %Y.%y "$(host_path $STATE)")
  run_agent --gateway gw.example:4318 --ou ou-1
  split_output
  [ "$status" -eq 0 ]
  [ "${out[5]}" = "  Entity ID: $id" ]
  [ "${out[9]}" = "✓ Existing entity ID found: $id (reinstallation)" ]
  [ "$(stat -c %Y.%y "$(host_path $STATE)")" = "$before" ]
  run ! grep -qF "$STATE" "$SANDBOX/calls.log"
}

@test "stored IDs in every accepted form are reused exactly as stored" {
  for stored in "  0123ABCD-4567-89ab-CDEF-0123456789ab  "$'\n\n' \
                "{0123abcd-4567-89ab-cdef-0123456789ab}" \
                "URN:UUID:0123abcd-4567-19ab-cdef-0123456789ab" \
                "0123abcd456789abcdef0123456789ab"; do
    seed_file "$STATE" "$stored" 0600
    run_agent --gateway gw --ou ou
    split_output
    [ "$status" -eq 0 ]
    trimmed=$(printf '%s' "$stored" | sed -e 's/^ *//' -e 's/ *$//' | head -n1)
    [ "${out[9]}" = "✓ Existing entity ID found: $trimmed (reinstallation)" ]
    printf '%s' "$stored" >"$BATS_TEST_TMPDIR/expected"
    cmp "$BATS_TEST_TMPDIR/expected" "$(host_path $STATE)"   # untouched, byte for byte
    [ "$(stat -c %a "$(host_path $STATE)")" = 600 ]
  done
}

@test "an invalid state file is replaced with a warning, keeping the file's mode" {
  seed_file "$STATE" "not-a-uuid-0123456789abcdef0123456" 0600
  run_agent --gateway gw --ou ou
  split_output
  [ "$status" -eq 0 ]
  [ "${out[3]}" = "Warning: Existing entity ID is invalid, generating new one" ]
  id=${out[6]#  Entity ID: }
  [[ "$id" =~ $UUID_RE ]]
  [ "${out[10]}" = "✓ Existing entity ID found: $id (reinstallation)" ]
  [ "$(cat "$(host_path $STATE)")" = "$id" ]
  [ "$(stat -c %a "$(host_path $STATE)")" = 600 ]
}

@test "an unreadable state file stops the run before the summary" {
  mkdir -p "$(host_path $STATE)"   # a directory cannot be read as a file
  run_agent --gateway gw --ou ou
  split_output
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: failed to get/create entity ID: failed to read existing entity ID: read $STATE: is a directory" ]
  [ "${#out[@]}" -eq 2 ]   # the banner only (its final empty line is not kept in $output)
}

@test "a state directory that cannot be created stops the run with the chain of causes" {
  seed_file /var/lib/ovn-collector-agent "a regular file" 0644
  run_agent --gateway gw --ou ou
  split_output
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: failed to get/create entity ID: failed to save entity ID: failed to create directory: mkdir /var/lib/ovn-collector-agent: not a directory" ]
}

@test "a failing chown of the state file only warns" {
  fake_tool chown 'echo "chown: invalid group" >&2; exit 1'
  run_agent --gateway gw --ou ou
  split_output
  [[ "$stderr" != *"failed to get/create entity ID"* ]]
  [ "${out[3]}" = "Warning: failed to set ownership on entity ID file: exit status 1" ]
  [ "${out[4]}" = "Configuration:" ]
  [ -s "$(host_path $STATE)" ]
}
