#!/usr/bin/env bats
# The packages' removal scripts, run the way dpkg and rpm call them, with a
# fake orvane-logging-agent-remove: removing the package removes the
# deployment, purging the .deb the identity too (through the removal command
# the prerm kept), and an upgrade, a downgrade or any other call touches
# nothing. (tests/fleet/run runs them
# for real through apt-get on Debian 11, 12 and 13.)
# shellcheck disable=SC2154  # bats run --separate-stderr sets $stderr
bats_require_minimum_version 1.5.0
load lib/harness

PRERM=$BATS_TEST_DIRNAME/../../packaging/debian/prerm
POSTRM=$BATS_TEST_DIRNAME/../../packaging/debian/postrm
PREUN=$BATS_TEST_DIRNAME/../../packaging/rpm/preun

setup() {
  harness_setup
  fake_tool orvane-logging-agent-remove 'echo "[INFO] Logging agent removed"'
  fake_tool userdel
  fake_tool id '[ "$1" = -u ] && echo 998'     # the otel account exists, uid 998
}

# deployed: a host with a deployment and the identity the deployer recorded.
deployed() {
  seed_file /etc/systemd/system/otel-collector.service '[Unit]'
  seed_file /var/lib/ovn-collector-agent/entity_id '2d8f0378-9542-4e56-9d5c-ad824e69237c'
  seed_file /var/lib/orvane-logging-agent/created-account $'otel 998\n' 0600
}

# script PATH ARGUMENTS...: run it with /bin/sh, as dpkg and rpm do.
script() { run --separate-stderr in_sandbox /bin/sh "$@"; }

@test "prerm: only a removal runs the removal command; an upgrade, a downgrade, a failed upgrade or a deconfiguration touches nothing" {
  deployed
  local arguments
  for arguments in "upgrade 1.0.1" "upgrade 0.9.0" "failed-upgrade 1.0.0 1.0.1" \
                   "deconfigure in-favour other-agent 2.0 removing orvane-logging-agent 1.0.0"; do
    # shellcheck disable=SC2086  # one word each
    script "$PRERM" $arguments
    [ "$status" -eq 0 ] || { echo "$arguments: status $status: $stderr"; false; }
  done
  [ -z "$(calls orvane-logging-agent-remove)" ]
  script "$PRERM" remove
  [ "$status" -eq 0 ]
  [ "$(calls orvane-logging-agent-remove)" = orvane-logging-agent-remove ]
  [ "$output" = "[INFO] Logging agent removed" ]
}

@test "prerm: a removal that fails keeps the package installed (dpkg sees the prerm fail)" {
  fake_tool orvane-logging-agent-remove 'echo "[ERROR] another deployment is already running on this host" >&2; exit 1'
  script "$PRERM" remove
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] another deployment is already running on this host" ]
}

@test "prerm: without systemd, a host with nothing deployed loses the package, one with a deployment keeps it" {
  without_systemd
  script "$PRERM" remove
  [ "$status" -eq 0 ]
  deployed
  script "$PRERM" remove
  [ "$status" -eq 1 ]
  [[ $stderr == *"the agent is deployed on this host, but systemd is not running"* ]]
  [ -z "$(calls orvane-logging-agent-remove)" ]
}

@test "prerm and postrm refuse an argument dpkg does not pass" {
  for maintainer_script in "$PRERM" "$POSTRM"; do
    script "$maintainer_script" configure
    [ "$status" -eq 1 ]
    [[ $stderr == *"called with an unknown argument: configure" ]]
  done
}

KEPT_REMOVAL=/var/lib/orvane-logging-agent/orvane-logging-agent-remove

# kept_removal [BODY]: the copy of the removal command the prerm keeps for a
# purge, logging its calls as the kept one.
kept_removal() {
  seed_file "$KEPT_REMOVAL" "#!/bin/sh
printf 'kept-removal %s\\n' \"\$*\" >>$SANDBOX/calls.log
${1:-echo '[INFO] Logging agent removed'}
" 0700
  chmod 0700 "$(host_path /var/lib/orvane-logging-agent)"
}

@test "prerm: a removal keeps a copy of the removal command in the state directory, root's alone, for a purge" {
  deployed
  script "$PRERM" "upgrade 1.0.1"
  [ ! -e "$(host_path "$KEPT_REMOVAL")" ]
  script "$PRERM" remove
  [ "$status" -eq 0 ]
  cmp "$(host_path "$KEPT_REMOVAL")" "$SANDBOX/fakebin/orvane-logging-agent-remove"
  [ "$(stat -c '%a %u' "$(host_path "$KEPT_REMOVAL")" "$(host_path /var/lib/orvane-logging-agent)")" = "700 0
700 0" ]
  # A link where the state directory belongs is not written through.
  rm -rf "$(host_path /var/lib/orvane-logging-agent)"
  mkdir -p "$SANDBOX/elsewhere"
  ln -s "$SANDBOX/elsewhere" "$(host_path /var/lib/orvane-logging-agent)"
  script "$PRERM" remove
  [ "$status" -eq 0 ]
  [ -z "$(ls -A "$SANDBOX/elsewhere")" ]
}

@test "postrm: only a purge runs the kept removal command; a removal, an upgrade or an aborted install or upgrade does not" {
  kept_removal
  local arguments
  for arguments in remove "upgrade 1.0.1" "failed-upgrade 1.0.0 1.0.1" abort-install "abort-install 0.9.0 1.0.0" \
                   "abort-upgrade 1.0.0" "disappear other-agent 2.0"; do
    # shellcheck disable=SC2086
    script "$POSTRM" $arguments
    [ "$status" -eq 0 ] || { echo "$arguments: status $status: $stderr"; false; }
  done
  [ -z "$(calls kept-removal)" ]
  script "$POSTRM" purge
  [ "$status" -eq 0 ]
  [ "$(calls kept-removal)" = "kept-removal --purge" ]
  [ "$output" = "[INFO] Logging agent removed" ]
}

@test "postrm purge: what the kept removal command says and its status are the purge's" {
  kept_removal 'echo "[ERROR] failed to remove the account otel" >&2; exit 1'
  script "$POSTRM" purge
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] failed to remove the account otel" ]
}

@test "postrm purge: a deployment made again keeps its identity; without the kept removal command nothing is removed, and it says so" {
  kept_removal
  seed_file /etc/systemd/system/otel-collector.service '[Unit]'
  script "$POSTRM" purge
  [ "$status" -eq 0 ]
  [[ $output == *"deployed on this host again (otel-collector.service)"* ]]
  [ -z "$(calls kept-removal)" ]

  rm "$(host_path /etc/systemd/system/otel-collector.service)" "$(host_path "$KEPT_REMOVAL")"
  seed_file /var/lib/ovn-collector-agent/entity_id '2d8f0378-9542-4e56-9d5c-ad824e69237c'
  script "$POSTRM" purge
  [ "$status" -eq 0 ]
  [[ $output == *"the removal command went with the package, so the entity ID and the otel account are kept"* ]]
  [ -f "$(host_path /var/lib/ovn-collector-agent/entity_id)" ]
}

@test "%preun: erasing (\$1 = 0) runs the removal command, an upgrade or a downgrade (\$1 >= 1) does not" {
  deployed
  for count in 1 2; do
    script "$PREUN" "$count"
    [ "$status" -eq 0 ]
  done
  [ -z "$(calls orvane-logging-agent-remove)" ]
  script "$PREUN" 0
  [ "$status" -eq 0 ]
  [ "$(calls orvane-logging-agent-remove)" = orvane-logging-agent-remove ]
  fake_tool orvane-logging-agent-remove 'exit 1'
  script "$PREUN" 0
  [ "$status" -eq 1 ]
}
