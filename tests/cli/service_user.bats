#!/usr/bin/env bats
# The service account stage, with fake id, useradd, getent, usermod and chown.
bats_require_minimum_version 1.5.0
load lib/harness
load lib/release_double

setup() {
  harness_setup
  fake_host_tools
  serve_release   # the download stage before this one must succeed
}

# The stage's lines of the last run: from "Creating service user..." on,
# COUNT lines.
stage_lines() {
  printf '%s\n' "$output" | awk -v count="$1" \
    'found || $0 == "Creating service user..." { found = 1; if (n++ == count) exit; print }'
}

# The calls this stage makes, in order (other stages also run chown, but
# never for otel).
account_calls() { grep -E '^(id|useradd|usermod|getent) |^chown otel:otel ' "$SANDBOX/calls.log" || true; }

account_missing() { fake_tool id "echo \"id: '\$2': no such user\" >&2; exit 1"; }

# known_groups GROUP...: the only groups getent finds (it answers like the
# real one, so a test can see that its output is never shown).
known_groups() {
  fake_tool getent "for group in $*; do [ \"\$2\" = \"\$group\" ] && { echo \"\$2:x:101:\"; exit 0; }; done; exit 2"
}

# shellcheck disable=SC2154  # bats run --separate-stderr sets $stderr
stage_succeeded() { [[ "$stderr" != *"failed to create service user"* ]]; }

@test "an existing account is left alone" {
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$(stage_lines 2)" = "Creating service user...
User otel already exists" ]
  [ "$(account_calls)" = "id -u otel" ]
  for text in "Created user" "group for log access" "Warning: failed to add" "Warning: Neither"; do
    [[ "$output" != *"$text"* ]]
  done
  stage_succeeded
}

@test "a new account joins systemd-journal and gets the data directory" {
  account_missing
  known_groups systemd-journal adm
  fake_tool useradd 'echo "useradd: creating otel"'
  run_agent --gateway gateway.test:4318 --ou ops
  # useradd's own output reaches the console in its place.
  [ "$(stage_lines 4)" = "Creating service user...
useradd: creating otel
Created user: otel
Added otel user to systemd-journal group for log access" ]
  [ "$(account_calls)" = "id -u otel
useradd --system --no-create-home --shell /bin/false otel
id -u otel
getent group systemd-journal
usermod -a -G systemd-journal otel
chown otel:otel /var/lib/ovn-collector-agent" ]
  # What id and getent print is never shown.
  [[ "$output$stderr" != *"no such user"* && "$output$stderr" != *"systemd-journal:x:101:"* ]]
  stage_succeeded
}

@test "a failing usermod for systemd-journal is a warning and adm is not tried" {
  account_missing
  known_groups systemd-journal adm
  fake_tool usermod 'echo "usermod: cannot lock /etc/group" >&2; exit 6'
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$(stage_lines 3)" = "Creating service user...
Created user: otel
Warning: failed to add otel to systemd-journal group: exit status 6" ]
  [[ "$stderr" == *"usermod: cannot lock /etc/group"* ]]
  [ "$(account_calls)" = "id -u otel
useradd --system --no-create-home --shell /bin/false otel
id -u otel
getent group systemd-journal
usermod -a -G systemd-journal otel
chown otel:otel /var/lib/ovn-collector-agent" ]
  stage_succeeded
}

@test "a host with only adm puts the account in adm" {
  account_missing
  known_groups adm
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$(stage_lines 3)" = "Creating service user...
Created user: otel
Added otel user to adm group for log access" ]
  [ "$(account_calls)" = "id -u otel
useradd --system --no-create-home --shell /bin/false otel
id -u otel
getent group systemd-journal
getent group adm
usermod -a -G adm otel
chown otel:otel /var/lib/ovn-collector-agent" ]
  stage_succeeded
}

@test "a failing usermod for adm is a warning and the stage goes on" {
  account_missing
  known_groups adm
  fake_tool usermod 'echo "usermod: group adm is locked" >&2; exit 6'
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$(stage_lines 3)" = "Creating service user...
Created user: otel
Warning: failed to add otel to adm group: exit status 6" ]
  [[ "$stderr" == *"usermod: group adm is locked"* ]]
  grep -qxF "chown otel:otel /var/lib/ovn-collector-agent" "$SANDBOX/calls.log"
  stage_succeeded
}

@test "a host with neither group gets a warning and the data directory still changes hands" {
  account_missing
  known_groups
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$(stage_lines 3)" = "Creating service user...
Created user: otel
Warning: Neither systemd-journal nor adm group found, journal log access may be limited" ]
  [ "$(account_calls)" = "id -u otel
useradd --system --no-create-home --shell /bin/false otel
id -u otel
getent group systemd-journal
getent group adm
chown otel:otel /var/lib/ovn-collector-agent" ]
  stage_succeeded
}

@test "a failing useradd ends the stage" {
  account_missing
  fake_tool useradd 'echo "useradd: cannot lock /etc/passwd" >&2; exit 9'
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  [ "$(printf '%s\n' "$stderr" | tail -n 1)" = "[ERROR] Deployment failed: failed to create service user: failed to create user: exit status 9" ]
  [[ "$stderr" == *"useradd: cannot lock /etc/passwd"* ]]
  [ "$(stage_lines 2)" = "Creating service user..." ]
  [ "$(account_calls)" = "id -u otel
useradd --system --no-create-home --shell /bin/false otel" ]
}

@test "useradd on a read-only /etc: the same chain of causes, then one line of what to do" {
  account_missing
  rm "$SANDBOX/fakebin/useradd"   # the host's own useradd, on the runs' /etc made read-only
  run --separate-stderr in_sandbox bash -c 'mount -o remount,ro /etc && exec "$@"' _ \
    "$ORVANE_BIN" --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  [[ "$stderr" == *"useradd: cannot lock /etc/passwd"* ]]
  [ "$(printf '%s\n' "$stderr" | tail -n 2)" = "[ERROR] Deployment failed: failed to create service user: failed to create user: exit status 1
[HINT] /etc is on a read-only file system, so useradd cannot add the otel account: make /etc writable, or put the otel system account into the host's image, and run the deployer again" ]
}

@test "a failing chown of the data directory ends the stage" {
  account_missing
  known_groups systemd-journal
  # shellcheck disable=SC2016  # the fake's body expands $1 when it runs
  fake_tool chown '[ "$1" != otel:otel ] || { echo "chown: invalid group: '\''otel:otel'\''" >&2; exit 1; }'
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  [ "$(printf '%s\n' "$stderr" | tail -n 1)" = "[ERROR] Deployment failed: failed to create service user: failed to chown data dir: exit status 1" ]
  [[ "$stderr" == *"chown: invalid group: 'otel:otel'"* ]]
  [ "$(account_calls | tail -n 1)" = "chown otel:otel /var/lib/ovn-collector-agent" ]
}

# --- an account this deployer created, and the record that says so ---

RECORD=/var/lib/orvane-logging-agent/created-account

# The account "exists" once the fake useradd has run, with uid 4242 in the
# sandbox's passwd and group files; chown hands the data directory to it for
# real, and id -nG lists the groups the fake usermod added.
account_made_by_useradd() {
  local state=$SANDBOX/account uid=${1:-4242}
  fake_tool useradd ": >$state.created
printf 'otel:x:$uid:$uid::/nonexistent:/bin/false\\n' >>/etc/passwd
printf 'otel:x:$uid:\\n' >>/etc/group"
  fake_tool usermod "printf ' %s' \"\$3\" >>$state.groups"
  fake_tool chown "[ \"\$1\" != otel:otel ] || /bin/chown $uid:$uid \"\$2\""
  # shellcheck disable=SC2016  # the fake's body expands its own variables
  fake_tool id '[ -e '"$state"'.created ] || { echo "id: otel: no such user" >&2; exit 1; }
case $1 in -u) echo '"$uid"' ;;
  -nG) echo "otel$(cat '"$state"'.groups 2>/dev/null)" ;; esac'
  # shellcheck disable=SC2016
  fake_tool getent 'case $2 in systemd-journal|adm) echo "$2:x:101:" ;; otel) echo "otel:x:'"$uid"':" ;; *) exit 2 ;; esac'
}

# userdel otel by hand, then someone else's useradd otel: the name is back,
# with another uid.
account_replaced_by_another() {
  local state=$SANDBOX/account
  sed -i '/^otel:/d' "$(host_path /etc/passwd)" "$(host_path /etc/group)"
  rm -f "$state.created" "$state.groups"
  account_made_by_useradd 5151
  : >"$state.created"
  printf 'otel:x:5151:5151::/home/otel:/bin/bash\n' >>"$(host_path /etc/passwd)"
  printf 'otel:x:5151:\n' >>"$(host_path /etc/group)"
}

@test "an account the deployer created is recorded in its root-only state; one it found is not" {
  account_made_by_useradd
  run_agent --gateway gateway.test:4318 --ou ops
  stage_succeeded
  [ "$(cat "$(host_path $RECORD)")" = "otel 4242" ]
  [ "$(stat -c '%a %u:%g %F' "$(host_path $RECORD)")" = "600 0:0 regular file" ]
  [ "$(stat -c '%a %u:%g' "$(host_path /var/lib/orvane-logging-agent)")" = "700 0:0" ]

  rm -f "$(host_path $RECORD)"
  : >"$SANDBOX/calls.log"
  run_agent --gateway gateway.test:4318 --ou ops   # the account now exists: someone else's
  stage_succeeded
  [ ! -e "$(host_path $RECORD)" ]
  [ "$(account_calls)" = "id -u otel" ]
}

@test "a failing useradd leaves no record" {
  account_missing
  fake_tool useradd 'exit 9'
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  [ ! -e "$(host_path $RECORD)" ]
}

# A run stopped between useradd and usermod (a closed terminal, Ctrl-C, a time
# limit): the account exists, without the journal group and the data
# directory. The next run finds its record and completes the account.
@test "a run killed right after useradd: the next run adds the journal group and hands over the data directory" {
  account_made_by_useradd
  fake_tool usermod 'kill -KILL $PPID; sleep 5'
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 137 ]
  [ -e "$SANDBOX/account.created" ]

  account_made_by_useradd
  : >"$SANDBOX/calls.log"
  run_agent --gateway gateway.test:4318 --ou ops
  stage_succeeded
  [ "$(stage_lines 3)" = "Creating service user...
User otel already exists
Added otel user to systemd-journal group for log access" ]
  grep -qxF "usermod -a -G systemd-journal otel" "$SANDBOX/calls.log"
  grep -qxF "chown otel:otel /var/lib/ovn-collector-agent" "$SANDBOX/calls.log"

  # Complete now: a third run changes nothing of the account.
  : >"$SANDBOX/calls.log"
  run_agent --gateway gateway.test:4318 --ou ops
  stage_succeeded
  [ "$(stage_lines 2)" = "Creating service user...
User otel already exists" ]
  [ "$(grep -cE '^(useradd|usermod) |^chown otel:otel ' "$SANDBOX/calls.log")" -eq 0 ]
}

@test "an otel account someone else made after ours was removed is neither completed nor ours any more" {
  # Our account made, the run stopped before the journal group and the data
  # directory; then userdel otel by hand and someone else's useradd otel.
  account_made_by_useradd
  fake_tool usermod 'kill -KILL $PPID; sleep 5'
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 137 ]
  [ "$(cat "$(host_path $RECORD)")" = "otel 4242" ]
  account_replaced_by_another

  : >"$SANDBOX/calls.log"
  run_agent --gateway gateway.test:4318 --ou ops
  stage_succeeded
  [ "$(stage_lines 3)" = "Creating service user...
User otel already exists
Warning: the otel account (uid 5151) is not the one this deployer created (uid 4242); it is left as it is" ]
  # Not added to the journal group, not given the data directory.
  [ "$(grep -cE '^(useradd|usermod) |^chown otel:otel ' "$SANDBOX/calls.log")" -eq 0 ]
  [ "$(stat -c %u "$(host_path /var/lib/ovn-collector-agent)")" = 0 ]
  # The record is gone: the removal's --purge keeps this account.
  [ ! -e "$(host_path $RECORD)" ]
}

@test "a data directory left to the uid of an account that is gone is refused before the host changes" {
  account_made_by_useradd
  run_agent --gateway gateway.test:4318 --ou ops
  stage_succeeded
  [ "$(stat -c %u "$(host_path /var/lib/ovn-collector-agent)")" = 4242 ]
  account_replaced_by_another
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: failed to check paths: the data directory /var/lib/ovn-collector-agent: the directory /var/lib/ovn-collector-agent is owned by uid 4242, not root (every directory and link on the way must be root's and writable by no other account)" ]
}

@test "a record written before useradd, without the uid, is completed with the account's uid" {
  account_made_by_useradd
  run_agent --gateway gateway.test:4318 --ou ops
  stage_succeeded
  # As a run stopped right after useradd, or an earlier release, left it.
  printf 'otel\n' >"$(host_path $RECORD)"
  run_agent --gateway gateway.test:4318 --ou ops
  stage_succeeded
  [ "$(cat "$(host_path $RECORD)")" = "otel 4242" ]
}
