#!/usr/bin/env bats
# One deployment at a time.
bats_require_minimum_version 1.5.0
load lib/harness
load lib/deploy

setup() {
  harness_setup
  prepare_deployment
}

@test "a second run while one deploys exits 1 at once and changes nothing" {
  # The first run holds still inside its first systemctl call until released.
  fake_tool systemctl '
    if [ "$1" = daemon-reload ]; then
      touch "$SANDBOX/first-is-waiting"
      for _ in $(seq 1 400); do [ -e "$SANDBOX/release-first" ] && break; sleep 0.05; done
    fi
    [ "$1" = is-active ] && echo active
    exit 0'
  # Both runs share one sandbox (one /run, one set of host paths).
  run in_sandbox env SANDBOX="$SANDBOX" BIN="$ORVANE_BIN" FAST="${ORVANE_FAST_SLEEP:-}" bash -c '
    deployer() { env ${FAST:+"LD_PRELOAD=$FAST"} ASAN_OPTIONS=verify_asan_link_order=0 "$BIN" "$@"; }
    deployer --gateway gw --ou first >"$SANDBOX/first.out" 2>"$SANDBOX/first.err" &
    first=$!
    for _ in $(seq 1 400); do [ -e "$SANDBOX/first-is-waiting" ] && break; sleep 0.05; done
    [ -e "$SANDBOX/first-is-waiting" ] || exit 99
    cp "$SANDBOX/calls.log" "$SANDBOX/calls-before-second"
    started=$(date +%s%N)
    deployer --gateway gw --ou second >"$SANDBOX/second.out" 2>"$SANDBOX/second.err"
    echo "$? $(( ($(date +%s%N) - started) / 1000000 ))" >"$SANDBOX/second.status"
    cp "$SANDBOX/calls.log" "$SANDBOX/calls-after-second"
    touch "$SANDBOX/release-first"
    wait "$first"; echo $? >"$SANDBOX/first.status"'
  [ "$status" -eq 0 ]
  read -r second_status second_ms <"$SANDBOX/second.status"
  [ "$second_status" -eq 1 ]
  echo "second run took ${second_ms} ms"
  [ "$(cat "$SANDBOX/second.err")" = "[ERROR] another deployment is already running on this host (lock /run/orvane-logging-agent.lock is held)" ]
  [ ! -s "$SANDBOX/second.out" ]
  cmp "$SANDBOX/calls-before-second" "$SANDBOX/calls-after-second"   # it ran nothing

  [ "$(cat "$SANDBOX/first.status")" -eq 0 ]
  grep -qxF "  Organizational Unit: first" "$SANDBOX/first.out"
  tail -n1 "$SANDBOX/first.out" | grep -qxF "[INFO] Logging agent deployed successfully!"

  # Once the first run has ended, the next one deploys.
  run_agent --gateway gw --ou third
  [ "$status" -eq 0 ]
}
