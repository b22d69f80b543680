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

# Every path under the overlay and the private /run with its type, mode,
# owner, size and time, and the logged calls of the fake host tools: what a
# run that changes nothing leaves exactly as it was.
host_state() {
  (cd "$SANDBOX" && find upper run -printf '%p %y %m %U:%G %s %T@\n' | sort)
  cat "$SANDBOX/calls.log"
}

# run_agent_reading INPUT ARGS...: run_agent with INPUT on standard input.
run_agent_reading() {
  local input=$1 preload=()
  shift
  if [ -n "${ORVANE_FAST_SLEEP:-}" ]; then
    preload=(env "LD_PRELOAD=$ORVANE_FAST_SLEEP" "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  fi
  printf '%s' "$input" >"$BATS_TEST_TMPDIR/input"
  run --separate-stderr in_sandbox "${preload[@]}" "$ORVANE_BIN" "$@" <"$BATS_TEST_TMPDIR/input"
}

ENV_FILE=/etc/otel-collector/otel-collector.env

@test "the token comes from a root-only file or standard input, and no command line of the run shows it" {
  [ -z "${ORVANE_TEST_EMULATED:-}" ] || skip "under $ORVANE_TEST_EMULATED, /proc shows the emulator's command line"
  # Well into the run, systemctl records the command lines of the deployer
  # and of the process that started it.
  fake_tool systemctl '[ "$1" = daemon-reload ] && for pid in $PPID $(awk "{print \$4}" /proc/$PPID/stat); do
      tr "\0" " " </proc/$pid/cmdline; echo; done >>"$SANDBOX/cmdline-seen"
    [ "$1" = is-active ] && echo active; exit 0'
  seed_file /root/gateway.token $'tok-FILE-1\n' 0600
  run_agent --gateway gw --ou ou --token-file /root/gateway.token
  [ "$status" -eq 0 ]
  grep -qxF GATEWAY_TOKEN=tok-FILE-1 "$(host_path $ENV_FILE)"
  # Mode 0400 is root's alone too; the line feed at the end is optional.
  seed_file /root/gateway.token 'tok-FILE-2' 0400
  run_agent --gateway gw --ou ou --token-file=/root/gateway.token
  [ "$status" -eq 0 ]
  grep -qxF GATEWAY_TOKEN=tok-FILE-2 "$(host_path $ENV_FILE)"
  run_agent_reading $'tok-STDIN-3\n' --gateway gw --ou ou --token-file -
  [ "$status" -eq 0 ]
  grep -qxF GATEWAY_TOKEN=tok-STDIN-3 "$(host_path $ENV_FILE)"
  # A relative name is found from the working directory, whose way is checked too.
  seed_file /root/gateway.token $'tok-FILE-4\n' 0600
  run --separate-stderr in_sandbox bash -c 'cd /root && exec "$@"' _ "$ORVANE_BIN" --gateway gw --ou ou \
    --token-file gateway.token
  [ "$status" -eq 0 ]
  grep -qxF GATEWAY_TOKEN=tok-FILE-4 "$(host_path $ENV_FILE)"
  [ "$(wc -l <"$SANDBOX/cmdline-seen")" -eq 8 ]
  run ! grep -F tok- "$SANDBOX/cmdline-seen"
  run ! grep -F tok- "$SANDBOX/calls.log"
}

@test "a secret file that is not root's alone, or not one line, is refused before anything changes" {
  local root=$SANDBOX/upper/root
  mkdir -p "$root"
  local rule="a secret file must be root's alone (a regular file owned by root, with no permission for group or others, not a symbolic link)"
  local read_token='[ERROR] Deployment failed: failed to read --token-file: '
  local nobody
  nobody="$(getent passwd 65534 | cut -d: -f1) (uid 65534)"
  # how to make /root/t | the end of the error line
  local -a cases=(
    "printf t >$root/t; chmod 0640 $root/t|$read_token\"/root/t\" gives group or others access (mode 0640, owner root): $rule"
    "printf t >$root/t; chmod 0604 $root/t|$read_token\"/root/t\" gives group or others access (mode 0604, owner root): $rule"
    "printf t >$root/t; chmod 0600 $root/t; chown 65534:0 $root/t|$read_token\"/root/t\" is owned by $nobody, not root: $rule"
    "printf t >$root/real; chmod 0600 $root/real; ln -s /root/real $root/t|$read_token\"/root/t\" is a symbolic link (owner root (uid 0)): $rule"
    "mkdir -m 0700 $root/t|$read_token\"/root/t\" is not a regular file (owner root (uid 0)): $rule"
    "mkfifo -m 0600 $root/t|$read_token\"/root/t\" is not a regular file (owner root (uid 0)): $rule"
    ":|${read_token}open \"/root/t\": no such file or directory"
    "printf 'a\nb\n' >$root/t; chmod 0600 $root/t|$read_token\"/root/t\" holds more than one line"
    "printf 'a\r\n' >$root/t; chmod 0600 $root/t|$read_token\"/root/t\" holds a carriage return"
    "printf 'a\0b' >$root/t; chmod 0600 $root/t|$read_token\"/root/t\" holds a NUL byte"
    "printf '\n' >$root/t; chmod 0600 $root/t|$read_token\"/root/t\" is empty"
    "printf '%65537s' '' >$root/t; chmod 0600 $root/t|$read_token\"/root/t\" holds more than 65536 bytes, more than any credential"
    # The token from a file meets the rules of --token's value, under its own name.
    "printf 'to\\\\ken\n' >$root/t; chmod 0600 $root/t|[ERROR] Deployment failed: failed to check options: --token-file value contains a backslash"
    "printf ' tok\n' >$root/t; chmod 0600 $root/t|[ERROR] Deployment failed: failed to check options: --token-file value starts with a blank"
  )
  run_agent --version   # the sandbox's own mount points exist from the first run on
  local entry make want before
  for entry in "${cases[@]}"; do
    IFS='|' read -r make want <<<"$entry"
    rm -rf "$root/t" "$root/real"
    eval "$make"
    before=$(host_state)
    # A run that blocked on the FIFO would be ended by timeout (status 124).
    run --separate-stderr timeout 60 unshare --mount --net --propagation private \
      "$HARNESS_DIR/sandbox-exec" "$SANDBOX" "$ORVANE_BIN" --gateway gw --ou ou --token-file /root/t
    echo "case $make: $status $stderr"
    [ "$status" -eq 1 ]
    [ "$stderr" = "$want" ]
    [ -z "$output" ]   # not even the banner
    diff <(echo "$before") <(host_state)
  done
  # The same rules for the API key secret, and for standard input.
  printf 'a\nb' >"$root/t"
  chmod 0600 "$root/t"
  run_agent --gateway gw --ou ou --api-key-id i --api-key-secret-file /root/t
  [ "$status" -eq 1 ]
  [ "$stderr" = '[ERROR] Deployment failed: failed to read --api-key-secret-file: "/root/t" holds more than one line' ]
  run_agent_reading '' --gateway gw --ou ou --token-file -
  [ "$status" -eq 1 ]
  [ "$stderr" = '[ERROR] Deployment failed: failed to read --token-file: standard input is empty' ]
  # A directory on the way that another account owns, or can write.
  local path_rule='(every directory and link on the way must be root'"'"'s and writable by no other account)'
  mkdir -p "$SANDBOX/upper/home/tenant"
  printf 't\n' >"$SANDBOX/upper/home/tenant/t"
  chmod 0600 "$SANDBOX/upper/home/tenant/t"
  chown 65534 "$SANDBOX/upper/home/tenant"
  run_agent --gateway gw --ou ou --token-file /home/tenant/t
  [ "$status" -eq 1 ]
  [ "$stderr" = "$read_token\"/home/tenant/t\": the directory /home/tenant is owned by $nobody, not root $path_rule" ]
  chown 0:65534 "$SANDBOX/upper/home/tenant"
  chmod 0770 "$SANDBOX/upper/home/tenant"
  run_agent --gateway gw --ou ou --token-file /home/tenant/t
  [ "$status" -eq 1 ]
  [[ "$stderr" == "$read_token\"/home/tenant/t\": the directory /home/tenant is writable by group "*" (gid 65534) $path_rule" ]]
  [ ! -e "$(host_path $STATE)" ]
}

@test "--check makes the checks a deployment makes first and changes nothing: no lock, no banner, one line" {
  seed_file /root/gateway.token $'tok-CHECK\n' 0600
  run_agent --version   # the sandbox's own mount points exist from the first run on
  local before
  before=$(host_state)
  run_agent --check --gateway gw.example:4318 --ou ou-1 --token-file /root/gateway.token
  split_output
  [ "$status" -eq 0 ]
  [ "${#out[@]}" -eq 1 ]
  [[ "${out[0]}" == '[INFO] '* ]]
  [ -z "$stderr" ]
  diff <(echo "$before") <(host_state)
  [ ! -e "$SANDBOX/run/orvane-logging-agent.lock" ]

  # What a deployment would refuse before its first change, a check refuses
  # with the same chain of causes.
  local -a cases=(
    "--gateway https://gw:4318 --ou ou-1|[ERROR] failed to check options: --gateway value \"https://gw:4318\" is not host[:port]: give it without a scheme or path (https:// is always used)"
    "--gateway gw --ou ou-1 --api-key-id i|[ERROR] failed to check options: --api-key-id is given without its secret: give it with --api-key-secret-file (or --api-key-secret)"
    "--gateway gw --ou ou-1 --token-file /root/missing|[ERROR] failed to read --token-file: open \"/root/missing\": no such file or directory"
    "--gateway gw|[ERROR] --check needs --gateway and --ou: without them nothing would be deployed"
  )
  local entry args want
  for entry in "${cases[@]}"; do
    IFS='|' read -r args want <<<"$entry"
    # shellcheck disable=SC2086  # the arguments are words
    run_agent --check $args
    echo "case $args: $status $stderr"
    [ "$status" -eq 1 ]
    [ -z "$output" ]
    [ "$stderr" = "$want" ]
    diff <(echo "$before") <(host_state)
  done

  # Only root may check, as only root may deploy.
  run --separate-stderr as_user "$ORVANE_BIN" --check --gateway gw --ou ou-1
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Logging agent deployment requires root access. Please run with sudo." ]
}
