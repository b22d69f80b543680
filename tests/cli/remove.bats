#!/usr/bin/env bats
# The removal command, orvane-logging-agent-remove, in the sandbox: a fake
# systemctl that keeps each unit's state in $SANDBOX/systemd, fake id and
# userdel, and the deployer's files seeded where a deployment leaves them
# (or written by the test deployer itself). Every expected line comes from
# the manual page, the README's "Removing the agent" and what the removal
# has always printed.
bats_require_minimum_version 1.5.0
load lib/harness
load lib/deploy

SERVICES=(otel-collector otel-custom-metrics otel-process-metrics)
UNIT_DIR=/etc/systemd/system
WANTS=$UNIT_DIR/multi-user.target.wants
ENTITY=/var/lib/ovn-collector-agent/entity_id
STATE=/var/lib/orvane-logging-agent
RECORD=$STATE/created-account
# Paths the removal looks at beyond the harness's own product paths; the
# machine running the tests may hold any of them.
EXTRA_PATHS=(/usr/local/bin/otelcol-contrib /var/moved /var/keep)
for service in "${SERVICES[@]}"; do
  EXTRA_PATHS+=("$UNIT_DIR/$service.service" "$UNIT_DIR/$service.service.d" "$WANTS/$service.service")
done

setup() {
  : "${ORVANE_REMOVE_BIN:?ORVANE_REMOVE_BIN must name the removal command}"
  fresh_sandbox
}

# What the real userdel does to the account: id no longer knows it, nor
# does the account database the removal reads owners from.
# shellcheck disable=SC2016
USERDEL='rm -f "$SANDBOX/otel-exists"; passwd=$(grep -v "^otel:" "$SANDBOX/upper/etc/passwd"); printf "%s\n" "$passwd" >"$SANDBOX/upper/etc/passwd"'

# A new sandbox with the fakes below: a test whose cases each need a host of
# their own calls it again after `rm -rf "$SANDBOX"`.
fresh_sandbox() {
  harness_setup
  local path
  for path in "${EXTRA_PATHS[@]}"; do
    if [ -e "$path" ] || [ -L "$path" ]; then hide_path "$path"; fi
  done
  # A host booted with systemd.
  mkdir -p "$SANDBOX/run/systemd/system" "$SANDBOX/systemd"
  fake_systemd
  fake_tool id 'if [ -e "$SANDBOX/otel-exists" ]; then echo 999; else echo "id: '\''$2'\'': no such user" >&2; exit 1; fi'
  fake_tool userdel "$USERDEL"
  # The account database knows otel as uid 999, as id does while it exists:
  # the rule lets the service account own its data directory.
  mkdir -p "$(host_path /etc)"
  { cat /etc/passwd; printf 'otel:x:999:999::/nonexistent:/bin/false\n'; } >"$(host_path /etc/passwd)"
}

# fake_systemd [PROLOGUE]: a systemctl that answers from $SANDBOX/systemd:
# "active.UNIT" holds the unit's state (active, failed, ...; absent:
# inactive), "enabled.UNIT" exists while it is enabled. "fail" lists
# "VERB UNIT" calls that fail, as systemd says when it refuses. disable
# removes the wanted-by link, as systemd does. PROLOGUE (bash) runs first.
fake_systemd() {
  fake_tool systemctl "${1:-}"'
    verb=$1 unit=${!#} state=$SANDBOX/systemd
    if grep -qxF "$verb $unit" "$state/fail" 2>/dev/null; then
      echo "Failed to $verb $unit: Access denied" >&2; exit 1
    fi
    case $verb in
      is-active) s=$(cat "$state/active.$unit" 2>/dev/null || echo inactive); echo "$s"; [ "$s" = active ] ;;
      is-failed) s=$(cat "$state/active.$unit" 2>/dev/null || echo inactive); echo "$s"; [ "$s" = failed ] ;;
      is-enabled) if [ -e "$state/enabled.$unit" ]; then echo enabled; else echo disabled; exit 1; fi ;;
      stop) [ "$(cat "$state/active.$unit" 2>/dev/null)" = failed ] || rm -f "$state/active.$unit" ;;
      disable) rm -f "$state/enabled.$unit" "/etc/systemd/system/multi-user.target.wants/$unit" ;;
      reset-failed) rm -f "$state/active.$unit" ;;
    esac'
}

# running_and_enabled SERVICE...
running_and_enabled() {
  local service
  for service in "$@"; do
    echo active >"$SANDBOX/systemd/active.$service.service"
    : >"$SANDBOX/systemd/enabled.$service.service"
  done
}

# seed_link PATH TARGET
seed_link() {
  local target
  target=$(host_path "$1")
  mkdir -p "$(dirname "$target")"
  rm -rf "$target"
  ln -s "$2" "$target"
}

# seed_dir PATH [MODE [OWNER]]
seed_dir() {
  local target
  target=$(host_path "$1")
  rm -f "$target"
  mkdir -p "$target"
  chmod "${2:-0755}" "$target"
  chown "${3:-0:0}" "$target"
}

# The account record as the deployer writes it: root's state directory
# (0700) and the file "otel UID\n" (0600), the uid the fake id gives otel.
seed_record() {
  seed_dir "$STATE" 0700
  seed_file "$RECORD" $'otel 999\n' 0600
}

# What a whole deployment leaves, as the deployer writes it.
seed_deployed_host() {
  local service
  for service in "${SERVICES[@]}"; do
    seed_file "$UNIT_DIR/$service.service" $'[Unit]\nDescription='"$service"$'\n' 0644
    seed_link "$WANTS/$service.service" "$UNIT_DIR/$service.service"
  done
  running_and_enabled "${SERVICES[@]}"
  seed_file /opt/otel-collector/bin/otelcol-contrib $'#!/bin/sh\n' 0755
  seed_link /usr/local/bin/otelcol-contrib /opt/otel-collector/bin/otelcol-contrib
  seed_file /opt/otel-collector/custom-metrics-server.sh $'#!/bin/bash\n' 0755
  seed_file /opt/otel-collector/process-metrics-logger.sh $'#!/bin/bash\n' 0755
  seed_file /opt/otel-collector/start-recorder.sh $'#!/bin/sh\n' 0755
  seed_dir /etc/otel-collector 0750
  seed_file /etc/otel-collector/otel-collector.env $'GATEWAY_TOKEN=remove-test-token\n' 0640
  seed_file /etc/otel-collector/config.yaml $'receivers: {}\n' 0644
  seed_file /var/log/otel-collector/process-metrics.log $'{}\n' 0644
  mkdir -p "$SANDBOX/run/orvane-logging-agent"
  chmod 0700 "$SANDBOX/run/orvane-logging-agent"
  printf 'record\n' >"$SANDBOX/run/orvane-logging-agent/otel-collector"
  seed_record
  seed_dir /var/lib/ovn-collector-agent 0750 999:999
  seed_file "$ENTITY" $'0b7e6f4c-3d2a-4e1f-9c8b-7a6d5e4f3a2b\n' 0644
  chown 999:999 "$(host_path "$ENTITY")"
  : >"$SANDBOX/otel-exists"
}

# run_remove ARGS...: the removal in the sandbox ($output, $stderr, $status).
run_remove() {
  run --separate-stderr in_sandbox "$ORVANE_REMOVE_BIN" "$@"
}

# Every path of the agent's that the runs see, with type, owner and mode.
host_listing() {
  in_sandbox bash -c 'shopt -s nullglob
    for path in /etc/otel-collector /opt/otel-collector /usr/local/bin/otelcol-contrib /var/log/otel-collector \
        /var/lib/ovn-collector-agent /var/lib/orvane-logging-agent /run/orvane-logging-agent /var/moved /var/keep \
        /etc/systemd/system/otel-* /etc/systemd/system/.otel-* /etc/systemd/system/multi-user.target.wants/otel-*; do
      if [ -e "$path" ] || [ -L "$path" ]; then find "$path" -printf "%p %y %U %m\n"; fi
    done | LC_ALL=C sort'
}

# The lines of a clean removal of a whole deployment, up to the state
# directory; the services were running and enabled.
REMOVED_SERVICES="Stopped service: otel-collector
Disabled service: otel-collector
Stopped service: otel-custom-metrics
Disabled service: otel-custom-metrics
Stopped service: otel-process-metrics
Disabled service: otel-process-metrics
Removed unit file: /etc/systemd/system/otel-collector.service
Removed unit file: /etc/systemd/system/otel-custom-metrics.service
Removed unit file: /etc/systemd/system/otel-process-metrics.service"
REMOVED_FILES="Removed command link: /usr/local/bin/otelcol-contrib
Removed collector program: /opt/otel-collector/bin/otelcol-contrib
Removed directory: /opt/otel-collector/bin
Removed companion script: /opt/otel-collector/custom-metrics-server.sh
Removed companion script: /opt/otel-collector/process-metrics-logger.sh
Removed start recorder: /opt/otel-collector/start-recorder.sh
Removed directory: /opt/otel-collector
Removed environment file: /etc/otel-collector/otel-collector.env
Removed collector configuration: /etc/otel-collector/config.yaml
Removed directory: /etc/otel-collector
Removed process log directory: /var/log/otel-collector
Removed runtime records: /run/orvane-logging-agent"
KEPT_ENTITY="Kept entity ID: /var/lib/ovn-collector-agent/entity_id (--purge removes it, and the otel account if this tool created it)"
# What every removal asks systemd, with the calls a running, enabled service adds.
SYSTEMCTL_CALLS="systemctl is-active -- otel-collector.service
systemctl stop -- otel-collector.service
systemctl is-enabled -- otel-collector.service
systemctl disable --quiet -- otel-collector.service
systemctl is-active -- otel-custom-metrics.service
systemctl stop -- otel-custom-metrics.service
systemctl is-enabled -- otel-custom-metrics.service
systemctl disable --quiet -- otel-custom-metrics.service
systemctl is-active -- otel-process-metrics.service
systemctl stop -- otel-process-metrics.service
systemctl is-enabled -- otel-process-metrics.service
systemctl disable --quiet -- otel-process-metrics.service
systemctl daemon-reload
systemctl is-failed -- otel-collector.service
systemctl is-failed -- otel-custom-metrics.service
systemctl is-failed -- otel-process-metrics.service"
QUERIES_ONLY="systemctl is-active -- otel-collector.service
systemctl is-enabled -- otel-collector.service
systemctl is-active -- otel-custom-metrics.service
systemctl is-enabled -- otel-custom-metrics.service
systemctl is-active -- otel-process-metrics.service
systemctl is-enabled -- otel-process-metrics.service
systemctl is-failed -- otel-collector.service
systemctl is-failed -- otel-custom-metrics.service
systemctl is-failed -- otel-process-metrics.service"
FAILED_LAST="[ERROR] Removal failed: some parts of the logging agent are left (see above)"

# systemctl calls other than queries: what would stop, disable or reload.
systemctl_changes() { calls systemctl | grep -vE '^systemctl (is-|show)' || true; }

# --- the command line -------------------------------------------------------

@test "the usage, an unknown argument and a caller who is not root" {
  local usage="Usage: orvane-logging-agent-remove [--purge]
       orvane-logging-agent-remove --help"
  for help in --help -h "--purge --help"; do
    # shellcheck disable=SC2086  # the words are separate arguments
    run --separate-stderr as_user "$ORVANE_REMOVE_BIN" $help
    [ "$status" -eq 0 ]
    [ "$output" = "$usage" ]
    [ -z "$stderr" ]
  done
  for bad in --bogus "--bogus --help" --purge=yes -purge ""; do
    # shellcheck disable=SC2086
    run --separate-stderr in_sandbox "$ORVANE_REMOVE_BIN" ${bad:-""}
    [ "$status" -eq 2 ]
    [ -z "$output" ]
    [ "$stderr" = "[ERROR] unknown argument: ${bad%% *}
$usage" ]
  done
  run --separate-stderr as_user "$ORVANE_REMOVE_BIN" --purge
  [ "$status" -eq 1 ]
  [ -z "$output" ]
  [ "$stderr" = "[ERROR] Removing the logging agent requires root access. Please run with sudo." ]
  [ ! -s "$SANDBOX/calls.log" ]
}

@test "a host without systemd: refused before anything is touched" {
  seed_deployed_host
  rm -rf "$SANDBOX/run/systemd"
  local before
  before=$(host_listing)
  run_remove --purge
  [ "$status" -eq 1 ]
  [ -z "$output" ]
  [ "$stderr" = "[ERROR] Removal failed: systemd is not running on this host (no /run/systemd/system)" ]
  [ ! -s "$SANDBOX/calls.log" ]
  [ "$(host_listing)" = "$before" ]
}

# --- the deployer's lock ----------------------------------------------------

@test "the deployer's lock: no removal while it is held, no deployment while a removal runs" {
  seed_deployed_host
  local before
  before=$(host_listing)
  run --separate-stderr in_sandbox flock /run/orvane-logging-agent.lock "$ORVANE_REMOVE_BIN" --purge
  [ "$status" -eq 1 ]
  [ -z "$output" ]
  [ "$stderr" = "[ERROR] another deployment is already running on this host (lock /run/orvane-logging-agent.lock is held)" ]
  [ ! -s "$SANDBOX/calls.log" ]
  [ "$(host_listing)" = "$before" ]

  # The removal holds still in its first systemctl call while a deployment tries to start.
  fake_systemd '
    if [ ! -e "$SANDBOX/removal-is-waiting" ]; then
      touch "$SANDBOX/removal-is-waiting"
      for _ in $(seq 1 400); do [ -e "$SANDBOX/release-removal" ] && break; sleep 0.05; done
    fi'
  run in_sandbox env SANDBOX="$SANDBOX" REMOVE="$ORVANE_REMOVE_BIN" DEPLOY="$ORVANE_BIN" bash -c '
    "$REMOVE" >"$SANDBOX/removal.out" 2>"$SANDBOX/removal.err" &
    removal=$!
    for _ in $(seq 1 400); do [ -e "$SANDBOX/removal-is-waiting" ] && break; sleep 0.05; done
    [ -e "$SANDBOX/removal-is-waiting" ] || exit 99
    "$DEPLOY" --gateway gw --ou ops >"$SANDBOX/deploy.out" 2>"$SANDBOX/deploy.err"
    echo $? >"$SANDBOX/deploy.status"
    touch "$SANDBOX/release-removal"
    wait "$removal"'
  [ "$status" -eq 0 ]
  [ "$(cat "$SANDBOX/removal.out")" = "$REMOVED_SERVICES
$REMOVED_FILES
$KEPT_ENTITY
[INFO] Logging agent removed" ]
  [ "$(cat "$SANDBOX/deploy.status")" -eq 1 ]
  [ ! -s "$SANDBOX/deploy.out" ]
  [ "$(cat "$SANDBOX/deploy.err")" = "[ERROR] another deployment is already running on this host (lock /run/orvane-logging-agent.lock is held)" ]
}

# --- whole removals ---------------------------------------------------------

@test "a deployed host: everything goes but the entity ID and the account record; a second run removes nothing" {
  seed_deployed_host
  run_remove
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [ "$output" = "$REMOVED_SERVICES
$REMOVED_FILES
$KEPT_ENTITY
[INFO] Logging agent removed" ]
  [ "$(cat "$SANDBOX/calls.log")" = "$SYSTEMCTL_CALLS" ]
  [ "$(host_listing)" = "/var/lib/orvane-logging-agent d 0 700
/var/lib/orvane-logging-agent/created-account f 0 600
/var/lib/ovn-collector-agent d 999 750
/var/lib/ovn-collector-agent/entity_id f 999 644" ]

  : >"$SANDBOX/calls.log"
  run_remove
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [ "$output" = "$KEPT_ENTITY
[INFO] Nothing to remove: the logging agent is not on this host" ]
  [ "$(cat "$SANDBOX/calls.log")" = "$QUERIES_ONLY" ]
}

@test "a host with nothing of the agent: nothing to remove, status 0" {
  run_remove --purge
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [ "$output" = "[INFO] Nothing to remove: the logging agent is not on this host" ]
  [ "$(cat "$SANDBOX/calls.log")" = "$QUERIES_ONLY
id -u otel" ]
  [ -z "$(host_listing)" ]
}

@test "--purge: the account the deployer recorded goes first, then the entity ID and the state directory" {
  seed_deployed_host
  run_remove --purge
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [ "$output" = "$REMOVED_SERVICES
$REMOVED_FILES
Removed account: otel
Removed entity ID: /var/lib/ovn-collector-agent/entity_id
Removed directory: /var/lib/ovn-collector-agent
Removed state directory: /var/lib/orvane-logging-agent
[INFO] Logging agent removed" ]
  [ "$(cat "$SANDBOX/calls.log")" = "$SYSTEMCTL_CALLS
id -u otel
userdel otel" ]
  [ -z "$(host_listing)" ]
}

@test "--purge: a record from before the deployer noted the uid still counts for the account of that name" {
  seed_deployed_host
  seed_file "$RECORD" $'otel\n' 0600
  run_remove --purge
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [[ "$output" == *$'\nRemoved account: otel\n'* ]]
  [ "$(calls userdel)" = "userdel otel" ]
  [ -z "$(host_listing)" ]
}

@test "--purge while userdel refuses: the identity stays, status 1; the next --purge finishes" {
  seed_deployed_host
  fake_tool userdel 'echo "userdel: user otel is currently used by process 4242" >&2; exit 8'
  run_remove --purge
  [ "$status" -eq 1 ]
  [ "$stderr" = "userdel: user otel is currently used by process 4242
[ERROR] failed to remove the account otel; the entity ID stays with it (run --purge again once the account can go)
$FAILED_LAST" ]
  [ "$output" = "$REMOVED_SERVICES
$REMOVED_FILES" ]
  [ "$(host_listing)" = "/var/lib/orvane-logging-agent d 0 700
/var/lib/orvane-logging-agent/created-account f 0 600
/var/lib/ovn-collector-agent d 999 750
/var/lib/ovn-collector-agent/entity_id f 999 644" ]

  fake_tool userdel "$USERDEL"
  run_remove --purge
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [ "$output" = "Removed account: otel
Removed entity ID: /var/lib/ovn-collector-agent/entity_id
Removed directory: /var/lib/ovn-collector-agent
Removed state directory: /var/lib/orvane-logging-agent
[INFO] Logging agent removed" ]
  [ -z "$(host_listing)" ]
}

@test "--purge after the deployer's otel went: the identity its uid held goes, whatever otel exists now" {
  local identity_removed=$'\nRemoved entity ID: /var/lib/ovn-collector-agent/entity_id\nRemoved directory: /var/lib/ovn-collector-agent\nRemoved state directory: /var/lib/orvane-logging-agent\n[INFO] Logging agent removed'
  # A purge cut short after userdel: the data directory still belongs to the
  # account's uid, which no account has now; the record names that uid.
  seed_deployed_host
  SANDBOX=$SANDBOX bash -c "$USERDEL"
  run_remove --purge
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [[ "$output" == *"$identity_removed" ]] || { echo "$output"; false; }
  [ -z "$(calls userdel)" ]
  [ -z "$(host_listing)" ]

  # The same after someone else made an otel (uid 1001) by hand: that account
  # stays, the identity the old uid held goes.
  rm -rf "$SANDBOX"; fresh_sandbox
  seed_deployed_host
  SANDBOX=$SANDBOX bash -c "$USERDEL"
  printf 'otel:x:1001:1001::/home/otel:/bin/sh\n' >>"$(host_path /etc/passwd)"
  fake_tool id 'echo 1001'
  run_remove --purge
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [[ "$output" == *$'\nKept account otel: it was not created by orvane-logging-agent'"$identity_removed" ]] ||
    { echo "$output"; false; }
  [ -z "$(calls userdel)" ]
  [ -z "$(host_listing)" ]
}

# seed_bad_record CASE: an account record that does not prove the deployer made otel.
seed_bad_record() {
  case $1 in
    none) rm -rf "$(host_path "$RECORD")" ;;
    # The account the deployer made was removed, and another has its name now.
    other-uid) seed_file "$RECORD" $'otel 998\n' 0600 ;;
    no-line-feed) seed_file "$RECORD" otel 0600 ;;
    other-name) seed_file "$RECORD" $'otel2\n' 0600 ;;
    two-lines) seed_file "$RECORD" $'otel\notel\n' 0600 ;;
    not-root) chown 65534 "$(host_path "$RECORD")" ;;
    link) seed_file /var/keep/record $'otel 999\n' 0600 && seed_link "$RECORD" /var/keep/record ;;
    directory) rm -f "$(host_path "$RECORD")" && seed_dir "$RECORD" 0700 ;;
  esac
}

@test "--purge keeps an otel account the record does not prove the deployer made" {
  for case in none other-uid no-line-feed other-name two-lines not-root link directory; do
    rm -rf "$SANDBOX" && fresh_sandbox
    seed_deployed_host
    seed_bad_record "$case"
    run_remove --purge
    echo "case $case: $status $output $stderr"
    [ "$status" -eq 0 ]
    [ -z "$stderr" ]
    [[ "$output" == *$'\nKept account otel: it was not created by orvane-logging-agent\nRemoved entity ID: /var/lib/ovn-collector-agent/entity_id\n'* ]]
    [[ "$output" != *"Removed account"* ]]
    [ -z "$(calls userdel)" ]
    [ -e "$SANDBOX/otel-exists" ]
    [ "$(host_listing)" = "$( [ "$case" = link ] && echo "/var/keep d 0 755
/var/keep/record f 0 600")" ]
  done
}

@test "--purge keeps an otel account when the state directory holding the record is not root's alone" {
  seed_deployed_host
  chmod 0770 "$(host_path "$STATE")"
  run_remove --purge
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [[ "$output" == *$'\nKept account otel: it was not created by orvane-logging-agent\n'* ]]
  [ -z "$(calls userdel)" ]
}

@test "--purge on a host whose otel account is gone: the identity and the record go" {
  seed_deployed_host
  rm -f "$SANDBOX/otel-exists"
  run_remove --purge
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [[ "$output" == *$'/run/orvane-logging-agent\nRemoved entity ID: /var/lib/ovn-collector-agent/entity_id\n'* ]]
  [[ "$output" != *"account"* ]]
  [ "$(calls id)" = "id -u otel" ]
  [ -z "$(calls userdel)" ]
  [ -z "$(host_listing)" ]
}

@test "what the test deployer wrote is what the removal removes" {
  prepare_deployment
  fake_tool id 'if [ -e "$SANDBOX/otel-exists" ]; then echo 999; else exit 1; fi'
  fake_tool useradd ': >"$SANDBOX/otel-exists"'
  run_agent --gateway gateway.test:4318 --ou ops --token deployed-token
  [ "$status" -eq 0 ]
  [[ "$output" == *$'\nCreated user: otel\n'* ]]
  fake_systemd
  fake_tool userdel "$USERDEL"
  running_and_enabled "${SERVICES[@]}"
  run_remove
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [ "$output" = "$REMOVED_SERVICES
$REMOVED_FILES
$KEPT_ENTITY
[INFO] Logging agent removed" ]
  [ "$(host_listing | grep -v '^/var/lib/ovn-collector-agent')" = "/var/lib/orvane-logging-agent d 0 700
/var/lib/orvane-logging-agent/created-account f 0 600" ]
  run_remove --purge
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [[ "$output" == "Removed account: otel"$'\n'* ]]
  [ -z "$(host_listing)" ]
}

# --- the state directory, systemd's units -----------------------------------

@test "the state directory: every entry but the account record goes, each with its line" {
  seed_deployed_host
  seed_file "$STATE/otel-collector" x 0600
  seed_file "$STATE/zz" x 0600
  seed_file "$STATE/.hidden" x 0600
  seed_file "$STATE/..twodots" x 0600
  seed_file "$STATE/older/record" x 0600
  seed_link "$STATE/a-link" /var/keep/file
  seed_file /var/keep/file x 0600
  run_remove
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [ "$output" = "$REMOVED_SERVICES
$REMOVED_FILES
Removed state file: /var/lib/orvane-logging-agent/a-link
Removed state file: /var/lib/orvane-logging-agent/older
Removed state file: /var/lib/orvane-logging-agent/otel-collector
Removed state file: /var/lib/orvane-logging-agent/zz
Removed state file: /var/lib/orvane-logging-agent/.hidden
Removed state file: /var/lib/orvane-logging-agent/..twodots
$KEPT_ENTITY
[INFO] Logging agent removed" ]
  [[ "$(host_listing)" == *"/var/keep/file f 0 600"* ]]

  # Without the record the directory goes whole.
  rm -rf "$SANDBOX" && fresh_sandbox
  seed_dir "$STATE" 0700
  seed_file "$STATE/otel-collector" x 0600
  run_remove
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [ "$output" = "Removed state directory: /var/lib/orvane-logging-agent
[INFO] Logging agent removed" ]
  [ -z "$(host_listing)" ]
}

@test "systemd: drop-ins stay, a wanted-by link left alone is removed, a failed unit is reset" {
  seed_link "$WANTS/otel-collector.service" "$UNIT_DIR/otel-collector.service"
  seed_file "$UNIT_DIR/otel-collector.service.d/admin.conf" $'[Service]\nNice=5\n' 0644
  seed_file "$UNIT_DIR/otel-process-metrics.service" $'[Unit]\n' 0644
  echo failed >"$SANDBOX/systemd/active.otel-process-metrics.service"
  run_remove
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [ "$output" = "Stopped service: otel-process-metrics
Removed service link: /etc/systemd/system/multi-user.target.wants/otel-collector.service
Kept /etc/systemd/system/otel-collector.service.d: drop-ins are the administrator's
Removed unit file: /etc/systemd/system/otel-process-metrics.service
[INFO] Logging agent removed" ]
  [ "$(cat "$SANDBOX/calls.log")" = "systemctl is-active -- otel-collector.service
systemctl is-enabled -- otel-collector.service
systemctl is-active -- otel-custom-metrics.service
systemctl is-enabled -- otel-custom-metrics.service
systemctl is-active -- otel-process-metrics.service
systemctl stop -- otel-process-metrics.service
systemctl is-enabled -- otel-process-metrics.service
systemctl daemon-reload
systemctl is-failed -- otel-collector.service
systemctl is-failed -- otel-custom-metrics.service
systemctl is-failed -- otel-process-metrics.service
systemctl reset-failed -- otel-process-metrics.service" ]
  [ "$(host_listing)" = "/etc/systemd/system/otel-collector.service.d d 0 755
/etc/systemd/system/otel-collector.service.d/admin.conf f 0 644" ]
}

# --- temporaries of the deployer's whole-file writes ---------------------------

@test "temporaries of killed writes go; names that only look alike stay" {
  seed_deployed_host
  local temporaries=(
    /etc/systemd/system/.otel-collector.service.orvane-logging-agent.Xy12Z9
    /etc/systemd/system/.otel-process-metrics.service.orvane-logging-agent.000000
    /opt/otel-collector/bin/.otelcol-contrib.orvane-logging-agent.qwerty
    /opt/otel-collector/.custom-metrics-server.sh.orvane-logging-agent.AbCdEf
    /opt/otel-collector/.process-metrics-logger.sh.orvane-logging-agent.zzzzzz
    /etc/otel-collector/.otel-collector.env.orvane-logging-agent.a1B2c3
    /etc/otel-collector/.otel-collector.env.orvane-logging-agent.B00000
    /etc/otel-collector/.config.yaml.orvane-logging-agent.Zz9900
    /var/lib/ovn-collector-agent/.entity_id.orvane-logging-agent.AAAAAA)
  local alike=(
    /etc/systemd/system/.otel-collector.service.old123
    /etc/otel-collector/.otel-collector.env.backup
    /etc/otel-collector/.otel-collector.env.old123
    /etc/otel-collector/.otel-collector.env.orvane-logging-agent.abc12
    /etc/otel-collector/.otel-collector.env.orvane-logging-agent.abc-12
    /etc/otel-collector/.otel-collector.env.orvane-logging-agent.abc1234
    /etc/otel-collector/otel-collector.env.orvane-logging-agent.abc123
    /var/lib/ovn-collector-agent/.entity_id.backup)
  local path
  for path in "${temporaries[@]}" "${alike[@]}"; do seed_file "$path" $'GATEWAY_TOKEN=old\n' 0600; done
  # A temporary is the deployer's whatever it became; a link goes, its target stays.
  seed_file /var/keep/target keep 0600
  rm "$(host_path /etc/otel-collector/.otel-collector.env.orvane-logging-agent.B00000)"
  seed_link /etc/otel-collector/.otel-collector.env.orvane-logging-agent.B00000 /var/keep/target
  run_remove
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [ "$output" = "Stopped service: otel-collector
Disabled service: otel-collector
Stopped service: otel-custom-metrics
Disabled service: otel-custom-metrics
Stopped service: otel-process-metrics
Disabled service: otel-process-metrics
Removed unit file: /etc/systemd/system/otel-collector.service
Removed unit file: /etc/systemd/system/otel-custom-metrics.service
Removed unit file: /etc/systemd/system/otel-process-metrics.service
Removed temporary file: /etc/systemd/system/.otel-collector.service.orvane-logging-agent.Xy12Z9
Removed temporary file: /etc/systemd/system/.otel-process-metrics.service.orvane-logging-agent.000000
Removed command link: /usr/local/bin/otelcol-contrib
Removed collector program: /opt/otel-collector/bin/otelcol-contrib
Removed temporary file: /opt/otel-collector/bin/.otelcol-contrib.orvane-logging-agent.qwerty
Removed directory: /opt/otel-collector/bin
Removed companion script: /opt/otel-collector/custom-metrics-server.sh
Removed companion script: /opt/otel-collector/process-metrics-logger.sh
Removed start recorder: /opt/otel-collector/start-recorder.sh
Removed temporary file: /opt/otel-collector/.custom-metrics-server.sh.orvane-logging-agent.AbCdEf
Removed temporary file: /opt/otel-collector/.process-metrics-logger.sh.orvane-logging-agent.zzzzzz
Removed directory: /opt/otel-collector
Removed environment file: /etc/otel-collector/otel-collector.env
Removed collector configuration: /etc/otel-collector/config.yaml
Removed temporary file: /etc/otel-collector/.otel-collector.env.orvane-logging-agent.B00000
Removed temporary file: /etc/otel-collector/.otel-collector.env.orvane-logging-agent.a1B2c3
Removed temporary file: /etc/otel-collector/.config.yaml.orvane-logging-agent.Zz9900
Kept /etc/otel-collector: it holds files this tool did not install
Removed process log directory: /var/log/otel-collector
Removed runtime records: /run/orvane-logging-agent
Removed temporary file: /var/lib/ovn-collector-agent/.entity_id.orvane-logging-agent.AAAAAA
$KEPT_ENTITY
[INFO] Logging agent removed" ]
  [ "$(host_listing)" = "/etc/otel-collector d 0 750
/etc/otel-collector/.otel-collector.env.backup f 0 600
/etc/otel-collector/.otel-collector.env.old123 f 0 600
/etc/otel-collector/.otel-collector.env.orvane-logging-agent.abc-12 f 0 600
/etc/otel-collector/.otel-collector.env.orvane-logging-agent.abc12 f 0 600
/etc/otel-collector/.otel-collector.env.orvane-logging-agent.abc1234 f 0 600
/etc/otel-collector/otel-collector.env.orvane-logging-agent.abc123 f 0 600
/etc/systemd/system/.otel-collector.service.old123 f 0 600
/var/keep d 0 755
/var/keep/target f 0 600
/var/lib/orvane-logging-agent d 0 700
/var/lib/orvane-logging-agent/created-account f 0 600
/var/lib/ovn-collector-agent d 999 750
/var/lib/ovn-collector-agent/.entity_id.backup f 0 600
/var/lib/ovn-collector-agent/entity_id f 999 644" ]
}

@test "a directory named like a temporary is not the deployer's: kept with a line, status 0" {
  seed_deployed_host
  # The otel account owns the data directory and may make anything there.
  seed_file /var/lib/ovn-collector-agent/.entity_id.orvane-logging-agent.AAAAAA/notes x 0644
  chown -R 999:999 "$(host_path /var/lib/ovn-collector-agent/.entity_id.orvane-logging-agent.AAAAAA)"
  seed_dir /etc/otel-collector/.otel-collector.env.orvane-logging-agent.a1B2c3 0700
  run_remove
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [[ "$output" == *"Removed collector configuration: /etc/otel-collector/config.yaml
Kept /etc/otel-collector/.otel-collector.env.orvane-logging-agent.a1B2c3: it is a directory, not a temporary file this tool made
Kept /etc/otel-collector: it holds files this tool did not install
"* ]]
  [[ "$output" == *"Removed runtime records: /run/orvane-logging-agent
Kept /var/lib/ovn-collector-agent/.entity_id.orvane-logging-agent.AAAAAA: it is a directory, not a temporary file this tool made
$KEPT_ENTITY
[INFO] Logging agent removed" ]]
  [[ "$(host_listing)" == *"/var/lib/ovn-collector-agent/.entity_id.orvane-logging-agent.AAAAAA/notes f 999 644"* ]]
  [[ "$(host_listing)" == *"/etc/otel-collector/.otel-collector.env.orvane-logging-agent.a1B2c3 d 0 700"* ]]

  # --purge removes the data directory whole, whatever otel put there.
  run_remove --purge
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [[ "$output" == *"Removed directory: /var/lib/ovn-collector-agent"* ]]
  [ "$(host_listing)" = "/etc/otel-collector d 0 750
/etc/otel-collector/.otel-collector.env.orvane-logging-agent.a1B2c3 d 0 700" ]
}

# --- links ------------------------------------------------------------------

# The install and configuration directories moved by root (to
# /var/moved/opt and /var/moved/conf/etc) and linked back, the deployment
# written through the links.
seed_moved_directories() {
  seed_deployed_host
  local directory moved
  for directory in /etc/otel-collector /opt/otel-collector; do
    moved=/var/moved/conf/etc
    [ "$directory" = /opt/otel-collector ] && moved=/var/moved/opt
    seed_dir "$moved" 0755
    cp -a "$(host_path "$directory")/." "$(host_path "$moved")/"
    seed_link "$directory" "$moved"
  done
}

@test "directories moved by root and linked back: what the deployer wrote there goes, the links stay" {
  seed_moved_directories
  seed_file /var/moved/conf/etc/.otel-collector.env.backup copy 0600
  # A link planted inside the moved directory is removed, never followed.
  seed_file /var/keep/script mine 0644
  seed_link /var/moved/opt/process-metrics-logger.sh /var/keep/script
  run_remove
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [ "$output" = "$REMOVED_SERVICES
Removed command link: /usr/local/bin/otelcol-contrib
Removed collector program: /opt/otel-collector/bin/otelcol-contrib
Removed directory: /opt/otel-collector/bin
Removed companion script: /opt/otel-collector/custom-metrics-server.sh
Removed companion script: /opt/otel-collector/process-metrics-logger.sh
Removed start recorder: /opt/otel-collector/start-recorder.sh
Kept /opt/otel-collector: it is the administrator's link to /var/moved/opt; the files of this tool inside were removed
Removed environment file: /etc/otel-collector/otel-collector.env
Removed collector configuration: /etc/otel-collector/config.yaml
Kept /etc/otel-collector: it is the administrator's link to /var/moved/conf/etc; the files of this tool inside were removed
Removed process log directory: /var/log/otel-collector
Removed runtime records: /run/orvane-logging-agent
$KEPT_ENTITY
[INFO] Logging agent removed" ]
  [ "$(host_listing | grep -v '^/var/lib/')" = "/etc/otel-collector l 0 777
/opt/otel-collector l 0 777
/var/keep d 0 755
/var/keep/script f 0 644
/var/moved d 0 755
/var/moved/conf d 0 755
/var/moved/conf/etc d 0 750
/var/moved/conf/etc/.otel-collector.env.backup f 0 600
/var/moved/opt d 0 755" ]
}

# A link that root alone does not control: CASE says how.
spoil_link() {
  case $1 in
    target-owner) chown 65534 "$(host_path /var/moved/conf/etc)" ;;
    target-writable) chmod 0775 "$(host_path /var/moved/conf/etc)" ;;
    parent-writable) chmod 0777 "$(host_path /var/moved/conf)" ;;
    link-owner) chown -h 65534 "$(host_path /etc/otel-collector)" ;;
    dangling) seed_link /etc/otel-collector /var/moved/nowhere ;;
    # A chain: root's link to another account's link to the root-only directory,
    # which that account may point elsewhere at any time.
    chain-link-owner)
      seed_link /var/moved/middle /var/moved/conf/etc
      chown -h 65534 "$(host_path /var/moved/middle)"
      seed_link /etc/otel-collector /var/moved/middle ;;
    # Every link root's, the one in the middle in a directory others can write.
    chain-link-directory)
      seed_dir /var/moved/shared 0777
      seed_link /var/moved/shared/middle /var/moved/conf/etc
      seed_link /etc/otel-collector /var/moved/shared/middle ;;
  esac
}

@test "a link to a directory root alone does not control: nothing in it is removed, and the token left is an error" {
  for case in target-owner target-writable parent-writable link-owner dangling chain-link-owner \
      chain-link-directory; do
    rm -rf "$SANDBOX" && fresh_sandbox
    seed_moved_directories
    spoil_link "$case"
    local before
    before=$(in_sandbox find /var/moved/conf -printf '%p %y %m\n' | sort)
    run_remove
    echo "case $case: $status $output $stderr"
    local target
    target=$(readlink "$(host_path /etc/otel-collector)")
    [[ "$output" == *$'/opt/otel-collector/process-metrics-logger.sh\nRemoved start recorder: /opt/otel-collector/start-recorder.sh\nKept /opt/otel-collector: it is the administrator\'s link to /var/moved/opt; the files of this tool inside were removed\nKept /etc/otel-collector: it is a link to '"$target"$' that root alone does not control; nothing in it was removed\nRemoved process log directory: /var/log/otel-collector\n'* ]]
    if [ "$case" = dangling ]; then
      # Nothing is there behind it, no token either.
      [ "$status" -eq 0 ]
      [ -z "$stderr" ]
      [[ "$output" == *$'\n[INFO] Logging agent removed' ]]
    else
      [ "$status" -eq 1 ]
      [[ "$output" != *"Logging agent removed"* ]]
      [[ "$output" != *"Kept entity ID"* ]]
      [ "$stderr" = "[ERROR] /etc/otel-collector/otel-collector.env is left, and it holds the gateway token
$FAILED_LAST" ]
    fi
    [ "$(in_sandbox find /var/moved/conf -printf '%p %y %m\n' | sort)" = "$before" ]
  done
}

@test "an install or configuration directory another account owns or can write: nothing in it is removed" {
  local rule="(every directory and link on the way must be root's and writable by no other account)"
  for case in owner writable; do
    rm -rf "$SANDBOX" && fresh_sandbox
    seed_deployed_host
    local directory reason
    for directory in /opt/otel-collector /etc/otel-collector; do
      if [ "$case" = owner ]; then chown 65534 "$(host_path "$directory")"; else chmod 0777 "$(host_path "$directory")"; fi
    done
    reason="owned by nobody (uid 65534), not root"
    [ "$case" = writable ] && reason="writable by every account"
    local before
    before=$(host_listing)
    run_remove
    echo "case $case: $status $output $stderr"
    [ "$status" -eq 1 ]
    [ "$output" = "$REMOVED_SERVICES
Removed command link: /usr/local/bin/otelcol-contrib
Kept /opt/otel-collector: the directory /opt/otel-collector is $reason $rule; nothing in it was removed
Kept /etc/otel-collector: the directory /etc/otel-collector is $reason $rule; nothing in it was removed
Removed process log directory: /var/log/otel-collector
Removed runtime records: /run/orvane-logging-agent" ]
    [ "$stderr" = "[ERROR] /etc/otel-collector/otel-collector.env is left, and it holds the gateway token
$FAILED_LAST" ]
    # Everything inside both directories is as it was.
    [ "$(host_listing | grep -E '^/(opt|etc)/otel-collector')" = "$(grep -E '^/(opt|etc)/otel-collector' <<<"$before")" ]
  done
}

@test "links where the removal's other directories and the command link should be are kept, each with its line" {
  seed_deployed_host
  local path
  for path in /opt/otel-collector/bin /var/log/otel-collector /var/lib/orvane-logging-agent \
      /var/lib/ovn-collector-agent; do
    seed_dir "/var/keep$path" 0755
    cp -a "$(host_path "$path")/." "$(host_path "/var/keep$path")/"
    seed_link "$path" "/var/keep$path"
  done
  mkdir -p "$SANDBOX/keep-run"
  echo record >"$SANDBOX/keep-run/record"
  rm -rf "$SANDBOX/run/orvane-logging-agent"
  ln -s "$SANDBOX/keep-run" "$SANDBOX/run/orvane-logging-agent"
  seed_link /usr/local/bin/otelcol-contrib /usr/bin/true
  local before
  before=$(in_sandbox find /var/keep -printf '%p %y %m\n' | sort)
  run_remove --purge
  [ "$status" -eq 0 ]
  [ -z "$stderr" ]
  [ "$output" = "$REMOVED_SERVICES
Kept /usr/local/bin/otelcol-contrib: it points at /usr/bin/true, not at /opt/otel-collector/bin/otelcol-contrib
Kept /opt/otel-collector/bin: it is a link, not the directory this tool made
Removed companion script: /opt/otel-collector/custom-metrics-server.sh
Removed companion script: /opt/otel-collector/process-metrics-logger.sh
Removed start recorder: /opt/otel-collector/start-recorder.sh
Kept /opt/otel-collector: it holds files this tool did not install
Removed environment file: /etc/otel-collector/otel-collector.env
Removed collector configuration: /etc/otel-collector/config.yaml
Removed directory: /etc/otel-collector
Kept /var/log/otel-collector: it is a link, not the directory this tool made
Kept /run/orvane-logging-agent: it is a link, not the directory this tool made
Kept /var/lib/orvane-logging-agent: it is a link, not the directory this tool made
Kept account otel: it was not created by orvane-logging-agent
Kept /var/lib/ovn-collector-agent: it is a link, not the directory this tool made
[INFO] Logging agent removed" ]
  [ "$(in_sandbox find /var/keep -printf '%p %y %m\n' | sort)" = "$before" ]
  [ -e "$SANDBOX/keep-run/record" ]
}

# --- steps that fail --------------------------------------------------------

# names_path LINE TEXT: LINE is TEXT, or TEXT and ": " and the reason.
names_path() { [ "$1" = "$2" ] || [[ "$1" == "$2: "?* ]]; }

@test "a systemctl call that fails is named, the removal goes on, and ends with status 1" {
  seed_deployed_host
  printf '%s\n' "stop otel-collector.service" "disable otel-custom-metrics.service" "daemon-reload daemon-reload" \
    >"$SANDBOX/systemd/fail"
  run_remove
  [ "$status" -eq 1 ]
  [ "$stderr" = "Failed to stop otel-collector.service: Access denied
[ERROR] failed to stop otel-collector
Failed to disable otel-custom-metrics.service: Access denied
[ERROR] failed to disable otel-custom-metrics
Failed to daemon-reload daemon-reload: Access denied
[ERROR] systemctl daemon-reload failed
$FAILED_LAST" ]
  [ "$output" = "Disabled service: otel-collector
Stopped service: otel-custom-metrics
Stopped service: otel-process-metrics
Disabled service: otel-process-metrics
Removed unit file: /etc/systemd/system/otel-collector.service
Removed service link: /etc/systemd/system/multi-user.target.wants/otel-custom-metrics.service
Removed unit file: /etc/systemd/system/otel-custom-metrics.service
Removed unit file: /etc/systemd/system/otel-process-metrics.service
$REMOVED_FILES" ]
  [ "$(host_listing)" = "/var/lib/orvane-logging-agent d 0 700
/var/lib/orvane-logging-agent/created-account f 0 600
/var/lib/ovn-collector-agent d 999 750
/var/lib/ovn-collector-agent/entity_id f 999 644" ]
}

@test "files that cannot be removed: each is named, the token left is an error, status 1" {
  seed_deployed_host
  rm "$(host_path /etc/otel-collector/config.yaml)"
  seed_dir /etc/otel-collector/config.yaml 0755
  run --separate-stderr in_sandbox bash -c 'mount --bind /var/log/otel-collector /var/log/otel-collector &&
    mount -o remount,bind,ro /var/log/otel-collector && mount --bind /etc/otel-collector /etc/otel-collector &&
    mount -o remount,bind,ro /etc/otel-collector && exec "$@"' sh "$ORVANE_REMOVE_BIN"
  [ "$status" -eq 1 ]
  [[ "$output" == *$'Removed directory: /opt/otel-collector\nKept /etc/otel-collector: it holds files this tool did not install\nRemoved runtime records: /run/orvane-logging-agent'* ]]
  [[ "$output" != *"Removed environment file"* ]]
  [[ "$output" != *"Removed process log directory"* ]]
  # Each failure names its path; the reason may follow (", REASON"), and the
  # host's own tools may have said theirs on lines before.
  local errors
  mapfile -t errors < <(grep '^\[ERROR\]' <<<"$stderr")
  [ "${#errors[@]}" -eq 5 ]
  names_path "${errors[0]}" "[ERROR] failed to remove /etc/otel-collector/otel-collector.env"
  [ "${errors[1]}" = "[ERROR] not removed: /etc/otel-collector/config.yaml is a directory, not the collector configuration this tool installs" ]
  names_path "${errors[2]}" "[ERROR] failed to remove /var/log/otel-collector"
  [ "${errors[3]}" = "[ERROR] /etc/otel-collector/otel-collector.env is left, and it holds the gateway token" ]
  [ "$(tail -n1 <<<"$stderr")" = "$FAILED_LAST" ]
}

# --- the path rule, as the deployer's ---------------------------------------

@test "what another account controls: a unit or command link directory, a program, refused before anything stops; its own directories kept" {
  local rule="(every directory and link on the way must be root's and writable by no other account)"
  local path before
  # Where the removal could only act inside a tree another account decides:
  # nothing is stopped, disabled or removed, and the path and owner are named.
  for path in /etc/systemd/system /usr/local/bin; do
    rm -rf "$SANDBOX"; fresh_sandbox
    seed_deployed_host
    mkdir -p "$(host_path "$path")"
    chown 65534:65534 "$(host_path "$path")"
    before=$(host_listing)
    run_remove
    [ "$status" -eq 1 ]
    [[ "$stderr" == "[ERROR] Removal failed: failed to check paths: the "*" $path: the directory $path is owned by nobody (uid 65534), not root $rule" ]] ||
      { echo "$path: $stderr"; false; }
    [ -z "$(systemctl_changes)" ]
    [ "$(host_listing)" = "$before" ]
  done

  # A program another account can change, where the search would take it.
  rm -rf "$SANDBOX"; fresh_sandbox
  seed_deployed_host
  mkdir -p "$(host_path /usr/local/sbin)"
  cp "$SANDBOX/fakebin/userdel" "$(host_path /usr/local/sbin/userdel)"
  chown 65534 "$(host_path /usr/local/sbin/userdel)"
  rm "$SANDBOX/fakebin/userdel"
  # Found nowhere else on this PATH (the machine running the tests has its own).
  run --separate-stderr in_sandbox env "PATH=$SANDBOX/fakebin:/usr/local/sbin" "$ORVANE_REMOVE_BIN" --purge
  [ "$status" -eq 1 ]
  [[ "$stderr" == *"the program userdel: "*"/usr/local/sbin/userdel is owned by nobody (uid 65534)"* ]] || { echo "$stderr"; false; }
  [ -z "$(systemctl_changes)" ]

  # Its own directories, once another account's, hold nothing of ours any
  # more: each is kept, with the reason, and the rest goes.
  rm -rf "$SANDBOX"; fresh_sandbox
  seed_deployed_host
  chown 65534 "$SANDBOX/run/orvane-logging-agent"
  chmod 0777 "$(host_path /var/log/otel-collector)"
  run_remove
  [ "$status" -eq 0 ] || { echo "$stderr"; false; }
  [[ "$output" == *$'\nKept /var/log/otel-collector: the directory /var/log/otel-collector is writable by every account '"$rule"$'; nothing in it was removed\n'* ]] ||
    { echo "$output"; false; }
  [[ "$output" == *$'\nKept /run/orvane-logging-agent: the directory /run/orvane-logging-agent is owned by nobody (uid 65534), not root '"$rule"$'; nothing in it was removed\n'* ]]
  [ -f "$(host_path /var/log/otel-collector/process-metrics.log)" ]
  [ -f "$SANDBOX/run/orvane-logging-agent/otel-collector" ]
  [ ! -e "$(host_path /etc/otel-collector/otel-collector.env)" ]
}
