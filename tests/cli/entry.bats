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
  [ "$(stat -c %u:%g "$(host_path $STATE)")" = 0:0 ]
  [ -z "$(find "$(host_path /var/lib/ovn-collector-agent)" -name '.entity_id.*')" ]   # no temporary file left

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

@test "an invalid state file is replaced by a new root-owned 0640 file with a warning" {
  local uuid=0123abcd-4567-89ab-cdef-0123456789ab stored
  # Not a UUID; a UUID form the environment file cannot carry (a quote
  # first, a backslash last); more than the reader's bound, white space
  # around a valid ID included.
  for stored in "not-a-uuid-0123456789abcdef0123456" "\"$uuid\"" "{$uuid\\" \
                "$uuid$(head -c 8192 /dev/zero | tr '\0' ' ')"; do
    seed_file "$STATE" "$stored" 0604
    run_agent --gateway gw --ou ou
    split_output
    echo "stored: ${stored:0:40} -> ${out[3]}"
    [ "$status" -eq 0 ]
    [ "${out[3]}" = "Warning: Existing entity ID is invalid, generating new one" ]
    id=${out[6]#  Entity ID: }
    [[ "$id" =~ $UUID_RE ]]
    [ "${out[10]}" = "✓ Existing entity ID found: $id (reinstallation)" ]
    [ "$(cat "$(host_path $STATE)")" = "$id" ]
    # A new file replaces the old one, so the old bits do not carry over.
    [ "$(stat -c %a:%u:%g "$(host_path $STATE)")" = 640:0:0 ]
  done
  # A sparse 1 GiB file is refused after a few bytes, not read whole.
  truncate -s 1G "$(host_path $STATE)"
  SECONDS=0
  run_agent --gateway gw --ou ou
  split_output
  [ "$status" -eq 0 ]
  [ "${out[3]}" = "Warning: Existing entity ID is invalid, generating new one" ]
  [ "$SECONDS" -lt 20 ]
}

@test "an unreadable state file stops the run before the summary" {
  mkdir -p "$(host_path $STATE)"   # a directory cannot be read as a file
  run_agent --gateway gw --ou ou
  split_output
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: failed to get/create entity ID: failed to read existing entity ID: read $STATE: is a directory" ]
  [ "${#out[@]}" -eq 2 ]   # the banner only (its final empty line is not kept in $output)
}

@test "a state directory that cannot be made is refused before the host changes" {
  seed_file /var/lib/ovn-collector-agent "a regular file" 0644
  run_agent --gateway gw --ou ou
  split_output
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: failed to check paths: the data directory /var/lib/ovn-collector-agent: /var/lib/ovn-collector-agent is not a directory" ]
}

@test "a state file that cannot be written stops the run with the chain of causes" {
  mkdir -p "$(host_path /var/lib/ovn-collector-agent)"
  run --separate-stderr in_sandbox bash -c 'mount -t tmpfs -o ro,mode=0755 tmpfs /var/lib/ovn-collector-agent && exec "$@"' \
    _ "$ORVANE_BIN" --gateway gw --ou ou
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: failed to get/create entity ID: failed to save entity ID: failed to write file: open $STATE: read-only file system" ]
}

@test "a link or a FIFO at the state file's path is never followed nor read" {
  seed_file /etc/victim "victim content" 0644
  mkdir -p "$(host_path /var/lib/ovn-collector-agent)"
  local state
  state=$(host_path $STATE)
  local -a cases=(
    # how to make the entry | the read error at the end of the chain
    "ln -s /etc/victim $state|open $STATE: too many levels of symbolic links"
    "ln -s /etc/made-through-link $state|open $STATE: too many levels of symbolic links"
    "mkfifo $state|read $STATE: not a regular file"
  )
  local entry make want
  for entry in "${cases[@]}"; do
    IFS='|' read -r make want <<<"$entry"
    rm -f "$state"
    $make
    # A run that blocked on the FIFO would be ended by timeout (status 124).
    run --separate-stderr timeout 60 unshare --mount --net --propagation private \
      "$HARNESS_DIR/sandbox-exec" "$SANDBOX" "$ORVANE_BIN" --gateway gw --ou ou
    echo "case $make: $status $stderr"
    [ "$status" -eq 1 ]
    [ "$stderr" = "[ERROR] Deployment failed: failed to get/create entity ID: failed to read existing entity ID: $want" ]
  done
  [ "$(cat "$(host_path /etc/victim)")" = "victim content" ]
  [ "$(stat -c %a "$(host_path /etc/victim)")" = 644 ]
  [ ! -e "$(host_path /etc/made-through-link)" ]
  [ -p "$state" ]
}

@test "a parent that ignores SIGCHLD still sees a failing command fail" {
  fake_tool systemctl '[ "$1" = daemon-reload ] && exit 1; [ "$1" = is-active ] && echo active; exit 0'
  run --separate-stderr in_sandbox python3 -c '
import os, signal, sys
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])' "$ORVANE_BIN" --gateway gw --ou ou
  [ "$status" -eq 1 ]
  [ "$(printf '%s\n' "$stderr" | tail -n1)" = "[ERROR] Deployment failed: failed to setup systemd service: failed to reload systemd: exit status 1" ]
}

@test "children get /dev/null as standard input even when the deployer starts with it closed" {
  fake_tool chown 'readlink /proc/self/fd/0 >>"$SANDBOX/stdin-seen" || echo closed >>"$SANDBOX/stdin-seen"'
  run --separate-stderr in_sandbox bash -c 'exec "$@" <&-' _ "$ORVANE_BIN" --gateway gw --ou ou
  [ "$status" -eq 0 ]
  [ -s "$SANDBOX/stdin-seen" ]
  [ "$(grep -cvxF /dev/null "$SANDBOX/stdin-seen")" -eq 0 ]
}

@test "the token and the API key secret are gone from the command line while the run goes on" {
  # Under user-mode emulation /proc shows the emulator's own command line,
  # which the emulated program cannot rewrite.
  [ -z "${ORVANE_TEST_EMULATED:-}" ] || skip "under $ORVANE_TEST_EMULATED, /proc shows the emulator's command line"
  # systemctl runs well into the deployment; it records what the kernel shows
  # as the deployer's command line at that moment.
  fake_tool systemctl '[ "$1" = daemon-reload ] && tr "\0" " " </proc/$PPID/cmdline >>"$SANDBOX/cmdline-seen" && echo >>"$SANDBOX/cmdline-seen"
    [ "$1" = is-active ] && echo active; exit 0'
  run_agent --gateway gw --ou ou --token tok-SECRET-1 --api-key-id key-id --api-key-secret=sec-SECRET-2
  [ "$status" -eq 0 ]
  run_agent -gateway gw -ou ou -token=tok-SECRET-3 -api-key-id key-id -api-key-secret sec-SECRET-4
  [ "$status" -eq 0 ]
  stars='************'   # as long as each value (12 characters)
  [ "$(cat "$SANDBOX/cmdline-seen")" = "$ORVANE_BIN --gateway gw --ou ou --token $stars --api-key-id key-id --api-key-secret=$stars 
$ORVANE_BIN -gateway gw -ou ou -token=$stars -api-key-id key-id -api-key-secret $stars " ]
  # The token still reaches the environment file.
  grep -qxF GATEWAY_TOKEN=tok-SECRET-3 "$(host_path /etc/otel-collector/otel-collector.env)"
}

@test "a console that goes away does not end the run half-way" {
  fake_tool id 'exit 1'   # no account yet: useradd, usermod and chown follow one another
  local preload=(env "LD_PRELOAD=$ORVANE_FAST_SLEEP" "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  # head leaves after the first line; every later console line meets a closed pipe.
  { in_sandbox "${preload[@]}" "$ORVANE_BIN" --gateway gw --ou ou 2>"$BATS_TEST_TMPDIR/stderr" &&
      echo 0 >"$BATS_TEST_TMPDIR/status" || echo $? >"$BATS_TEST_TMPDIR/status"; } | head -n 1 >/dev/null
  cat "$BATS_TEST_TMPDIR/stderr"
  [ "$(cat "$BATS_TEST_TMPDIR/status")" -eq 0 ]
  [ ! -s "$BATS_TEST_TMPDIR/stderr" ]
  calls usermod | grep -q .
  [ "$(calls chown | grep -c 'otel:otel')" -eq 1 ]
  calls systemctl | grep -qxF 'systemctl start otel-collector'
  [ -s "$(host_path $STATE)" ]
}
