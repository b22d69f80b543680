#!/usr/bin/env bats
# The packages' removal scripts, run the way dpkg and rpm call them, with a
# fake orvane-logging-agent-remove, userdel and id: removing the package
# removes the deployment, purging the .deb the identity too, and an upgrade,
# a downgrade or any other call touches nothing. (tests/fleet/run runs them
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
  seed_file /var/lib/orvane-logging-agent/created-account "${1:-otel 998}"$'\n' 0600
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

@test "postrm: only a purge touches the identity; a removal, an upgrade or an aborted install or upgrade leaves it" {
  deployed
  rm "$(host_path /etc/systemd/system/otel-collector.service)"   # the prerm removed the deployment
  local arguments
  for arguments in remove "upgrade 1.0.1" "failed-upgrade 1.0.0 1.0.1" abort-install "abort-install 0.9.0 1.0.0" \
                   "abort-upgrade 1.0.0" "disappear other-agent 2.0"; do
    # shellcheck disable=SC2086
    script "$POSTRM" $arguments
    [ "$status" -eq 0 ] || { echo "$arguments: status $status: $stderr"; false; }
  done
  [ -z "$(calls userdel)" ]
  [ -f "$(host_path /var/lib/ovn-collector-agent/entity_id)" ]
  [ -f "$(host_path /var/lib/orvane-logging-agent/created-account)" ]
}

@test "postrm purge: the account the deployer recorded, then the entity ID and the state directory" {
  local record
  for record in "otel 998" "otel"; do     # with its uid, and as releases before the uid wrote it
    deployed "$record"
    rm "$(host_path /etc/systemd/system/otel-collector.service)"
    : >"$SANDBOX/calls.log"
    script "$POSTRM" purge
    [ "$status" -eq 0 ]
    [ "$(calls userdel)" = "userdel otel" ]
    [ "$output" = "Removed account: otel
Removed directory: /var/lib/ovn-collector-agent
Removed directory: /var/lib/orvane-logging-agent" ]
    [ ! -e "$(host_path /var/lib/ovn-collector-agent)" ] && [ ! -e "$(host_path /var/lib/orvane-logging-agent)" ]
  done
}

@test "postrm purge: an otel the deployer did not record, or of another uid, stays; the identity goes" {
  local record
  for record in "otel 1001" "otel 998 extra" "someone" "otel "; do
    deployed "$record"
    rm "$(host_path /etc/systemd/system/otel-collector.service)"
    : >"$SANDBOX/calls.log"
    script "$POSTRM" purge
    [ "$status" -eq 0 ] || { echo "$record: $status"; false; }
    [ -z "$(calls userdel)" ] || { echo "$record: userdel called"; false; }
    [ "${lines[0]}" = "Kept account otel: it was not created by orvane-logging-agent" ]
    [ ! -e "$(host_path /var/lib/ovn-collector-agent)" ]
  done
}

@test "postrm purge: a refused userdel fails the purge and keeps the identity for the next one" {
  deployed
  rm "$(host_path /etc/systemd/system/otel-collector.service)"
  fake_tool userdel 'echo "userdel: user otel is currently used by process 4242" >&2; exit 8'
  script "$POSTRM" purge
  [ "$status" -eq 1 ]
  [[ $stderr == *"failed to remove the account otel"* ]]
  [ -f "$(host_path /var/lib/ovn-collector-agent/entity_id)" ]
  [ -f "$(host_path /var/lib/orvane-logging-agent/created-account)" ]
}

@test "postrm purge: a link where a directory should be is kept, and a deployment made again keeps its identity" {
  deployed
  rm "$(host_path /etc/systemd/system/otel-collector.service)"
  mkdir -p "$SANDBOX/elsewhere" "$(host_path /var/lib)"
  rm -rf "$(host_path /var/lib/ovn-collector-agent)"
  ln -s "$SANDBOX/elsewhere" "$(host_path /var/lib/ovn-collector-agent)"
  script "$POSTRM" purge
  [ "$status" -eq 0 ]
  [[ $output == *"Kept /var/lib/ovn-collector-agent: it is a link, not the directory orvane-logging-agent made"* ]]
  [ -L "$(host_path /var/lib/ovn-collector-agent)" ] && [ -d "$SANDBOX/elsewhere" ]
  deployed
  : >"$SANDBOX/calls.log"
  script "$POSTRM" purge
  [ "$status" -eq 0 ]
  [[ $output == *"deployed on this host again (otel-collector.service)"* ]]
  [ -z "$(calls userdel)" ]
  [ -f "$(host_path /var/lib/orvane-logging-agent/created-account)" ]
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
