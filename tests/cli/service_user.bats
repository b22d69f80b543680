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
