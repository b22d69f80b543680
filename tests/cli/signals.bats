#!/usr/bin/env bats
# What a console that goes away, a hang-up, Ctrl-C and SIGTERM do to a run:
# a closed console and a hang-up change nothing any program of the run does;
# Ctrl-C and SIGTERM end the run at once, with its running program, and say so.
bats_require_minimum_version 1.5.0
load lib/harness
load lib/deploy

setup() {
  harness_setup
  prepare_deployment
}

# deploy_in_sandbox SHELL_TEXT: runs SHELL_TEXT in the sandbox with
# "deployer" standing for the deployer (and its preload), in a session of its
# own, so a signal sent to "the process group" reaches the run and nothing of
# bats. The shell itself outlives a hang-up or Ctrl-C (a trap, which its
# children do not inherit) to report the deployer's status.
deploy_in_sandbox() {
  run in_sandbox env SANDBOX="$SANDBOX" BIN="$ORVANE_BIN" FAST="${ORVANE_FAST_SLEEP:-}" setsid bash -c '
    trap : HUP INT
    deployer() { env ${FAST:+"LD_PRELOAD=$FAST"} ASAN_OPTIONS=verify_asan_link_order=0 "$BIN" --gateway gw --ou ou "$@"; }
    '"$1"
}

# Programs that write to the console as the real ones do, and leave a mark
# once they got to their end.
talkative_tools() {
  # shellcheck disable=SC2016  # the fakes expand their own variables
  fake_tool systemctl 'case $1 in
  is-active) echo active ;;
  show) printf "ActiveState=inactive\nInvocationID=\n" ;;
  enable) echo "Created symlink /etc/systemd/system/multi-user.target.wants/$2.service → /etc/systemd/system/$2.service." >&2 ;;
esac
[ "$1" = show ] || touch "$SANDBOX/done.systemctl.$1.${2:-}"'
  # shellcheck disable=SC2016
  fake_tool curl '[ "$*" = "-sf --noproxy * --max-time 5 http://localhost:13133/" ] || exec /usr/bin/curl "$@"
echo "{\"status\":\"Server available\",\"upSince\":\"2026-12-16T00:00:00Z\",\"uptime\":\"1m\"}"; touch "$SANDBOX/done.health"'
  # shellcheck disable=SC2016
  fake_tool timeout 'printf 200; touch "$SANDBOX/done.probe"'
}

# undrained CELL...: each cell is SIGNAL:WHERE:STDERR. The run's standard
# output goes into a pipe nobody reads, full from the start (WHERE "line":
# the run waits on its own first line) or filled by the download's curl
# (WHERE "child": the run waits passing on a program's output). SIGNAL goes
# to the deployer alone (TERM, as an orchestrator sends it) or to its whole
# group (INT, as Ctrl-C does). STDERR "file" keeps standard error apart,
# "pipe" sends it into the same full pipe.
undrained() {
  local cell signal where stderr options
  for cell in "$@"; do
    IFS=: read -r signal where stderr <<<"$cell"
    options=()
    [ "$where" = line ] && options+=(--full)
    [ "$stderr" = file ] && options+=(--stderr "$SANDBOX/stderr")
    [ "$signal" = INT ] && options+=(--group)
    rm -f "$SANDBOX/stderr"
    # (The run ends before the verification's pauses: no preload to skip them.)
    run in_sandbox /usr/bin/python3 "$HARNESS_DIR/undrained-console.py" "${options[@]}" "$signal" \
      "$ORVANE_BIN" --gateway gw --ou ou
    echo "cell $cell: $output"
    [ "$output" = "exit 1" ]
    if [ "$stderr" = file ]; then
      [ "$(cat "$SANDBOX/stderr")" = "[ERROR] Deployment failed: interrupted by signal $( [ "$signal" = TERM ] && echo 15 || echo 2)" ]
    fi
    # The download's curl was stopped too.
    run pgrep -fx "curl-of-$SANDBOX 617"
    [ "$status" -eq 1 ]
  done
}

marks() { find "$SANDBOX" -maxdepth 1 -name 'done.*' -printf '%f\n' | LC_ALL=C sort | tr '\n' ' '; }
ALL_MARKS="done.health done.probe done.systemctl.daemon-reload. done.systemctl.enable.otel-collector done.systemctl.enable.otel-custom-metrics done.systemctl.enable.otel-process-metrics done.systemctl.is-active.otel-collector done.systemctl.is-active.otel-custom-metrics done.systemctl.is-active.otel-process-metrics done.systemctl.start.otel-collector done.systemctl.start.otel-custom-metrics done.systemctl.start.otel-process-metrics done.systemctl.status.otel-collector "

@test "a first deployment piped into head: every program runs to its end and the run succeeds" {
  talkative_tools
  deploy_in_sandbox 'deployer 2>&1 | head -n 1 >"$SANDBOX/first-line"; echo "${PIPESTATUS[0]}" >"$SANDBOX/status"'
  [ "$status" -eq 0 ]
  [[ "$(cat "$SANDBOX/first-line")" == "[INFO] Orvane Logging Agent v"* ]]
  [ "$(cat "$SANDBOX/status")" -eq 0 ]
  [ "$(marks)" = "$ALL_MARKS" ]
}

@test "only standard output piped into head: the health check and the probe run to their end" {
  talkative_tools
  deploy_in_sandbox 'deployer 2>"$SANDBOX/stderr" | head -n 1 >/dev/null; echo "${PIPESTATUS[0]}" >"$SANDBOX/status"'
  [ "$status" -eq 0 ]
  [ "$(cat "$SANDBOX/status")" -eq 0 ]
  [ "$(marks)" = "$ALL_MARKS" ]
  # systemctl's own line still reached the console that stayed.
  grep -qF 'Created symlink /etc/systemd/system/multi-user.target.wants/otel-collector.service' "$SANDBOX/stderr"
}

@test "a hang-up (a closed terminal) does not end the run, nor the program it is running" {
  # shellcheck disable=SC2016
  fake_tool usermod 'kill -HUP 0; echo "usermod: still here"; touch "$SANDBOX/done.usermod"'
  fake_tool id 'exit 1'   # no account yet: the run creates it and adds the journal group
  deploy_in_sandbox 'deployer >"$SANDBOX/stdout" 2>"$SANDBOX/stderr"; echo $? >"$SANDBOX/status"'
  [ "$status" -eq 0 ]
  [ "$(cat "$SANDBOX/status")" -eq 0 ]
  [ -e "$SANDBOX/done.usermod" ]
  grep -qxF 'usermod: still here' "$SANDBOX/stdout"
  grep -qxF 'Added otel user to systemd-journal group for log access' "$SANDBOX/stdout"
  tail -n 1 "$SANDBOX/stdout" | grep -qxF '[INFO] Logging agent deployed successfully!'
}

@test "SIGTERM and Ctrl-C end the run at once: the running program is stopped, nothing else starts" {
  fake_tool id 'exit 1'
  # SIGTERM, as an orchestrator's time limit sends it to the deployer alone;
  # the program then running would go on for ten minutes if left alone.
  # shellcheck disable=SC2016
  fake_tool usermod 'kill -TERM $PPID; exec sleep 617'
  deploy_in_sandbox 'deployer >"$SANDBOX/stdout" 2>"$SANDBOX/stderr"; echo $? >"$SANDBOX/status"'
  [ "$(cat "$SANDBOX/status")" -eq 1 ]
  [ "$(cat "$SANDBOX/stderr")" = "[ERROR] Deployment failed: interrupted by signal 15" ]
  run pgrep -f '^sleep 617$'
  [ "$status" -eq 1 ]
  if grep -q 'Generating configuration' "$SANDBOX/stdout"; then false; fi
  if grep -qE '^(chown otel|systemctl)' "$SANDBOX/calls.log"; then false; fi

  # Ctrl-C: the terminal sends SIGINT to the whole foreground group.
  : >"$SANDBOX/calls.log"
  fake_tool usermod 'kill -INT 0; exec sleep 617'
  deploy_in_sandbox 'deployer >"$SANDBOX/stdout" 2>"$SANDBOX/stderr"; echo $? >"$SANDBOX/status"'
  [ "$(cat "$SANDBOX/status")" -eq 1 ]
  [ "$(cat "$SANDBOX/stderr")" = "[ERROR] Deployment failed: interrupted by signal 2" ]
  run pgrep -f '^sleep 617$'
  [ "$status" -eq 1 ]
  if grep -qE '^(chown otel|systemctl)' "$SANDBOX/calls.log"; then false; fi
}

@test "SIGTERM and Ctrl-C end a run whose console nobody drains, whether it writes its own line or a program's output" {
  # The download's curl writes more than the console pipe holds, then would
  # go on for ten minutes (under a name no other test's process has).
  fake_tool curl "head -c 300000 /dev/zero | tr '\\0' x; exec -a $(printf %q "curl-of-$SANDBOX") sleep 617"
  undrained TERM:line:file INT:line:file TERM:child:file INT:child:file TERM:line:pipe
}
