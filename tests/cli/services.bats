#!/usr/bin/env bats
# Unit files, activation, verification, the connectivity probe and the status
# report, with a fake systemctl, timeout and curl.
bats_require_minimum_version 1.5.0
load lib/harness
load lib/deploy

setup() {
  harness_setup
  prepare_deployment
}

UNITS=/etc/systemd/system

# The systemctl calls that act; the "show" queries are left out.
actions() { calls systemctl | grep -v '^systemctl show' || true; }

@test "a full run writes the three units, activates in order, verifies and reports" {
  run_agent --gateway 'gw.example:4318' --ou ou
  split_output
  [ "$status" -eq 0 ]
  cmp <(printf '%s\n' \
        "systemctl daemon-reload" \
        "systemctl enable otel-custom-metrics" "systemctl start otel-custom-metrics" \
        "systemctl enable otel-process-metrics" "systemctl start otel-process-metrics" \
        "systemctl enable otel-collector" "systemctl start otel-collector" \
        "systemctl is-active otel-collector" \
        "systemctl is-active otel-custom-metrics" "systemctl is-active otel-process-metrics" \
        "systemctl status otel-collector --no-pager") <(actions)
  # Everything else asked of systemctl only reads.
  if calls systemctl | grep '^systemctl show' | grep -vqE '^systemctl show --property=[A-Za-z,\\]+ otel-[a-z-]+$'; then false; fi
  for unit in otel-collector otel-custom-metrics otel-process-metrics; do
    [ "$(stat -c %a "$(host_path $UNITS/$unit.service)")" = 644 ]
  done
  # The fixed texts, and one line more each: the one that runs the start
  # recorder, which the run put in place beside the scripts.
  [ "$(grep -v '^ExecStartPre=' "$(host_path $UNITS/otel-custom-metrics.service)" | wc -c)" -eq 399 ]
  [ "$(grep -v '^ExecStartPre=' "$(host_path $UNITS/otel-process-metrics.service)" | wc -c)" -eq 402 ]
  [ "$(stat -c %a "$(host_path /opt/otel-collector/start-recorder.sh)")" = 755 ]
  cmp "$(host_path /opt/otel-collector/start-recorder.sh)" \
    "$ORVANE_SOURCE_DIR/pkg/collector-binary/internal/installer/services/start-recorder.sh"
  grep -qxF 'CPUQuota=50%' "$(host_path $UNITS/otel-collector.service)"
  # Fixed pauses: 3 s before the state query, 5 s before the health check.
  [ "$(cat "$SANDBOX/pauses.log")" = "$(printf 'pause 3\npause 5')" ]
  # The probe: one GET through timeout and curl, the gateway inside one URL.
  [ "$(calls timeout)" = "timeout 5 $(command -v curl) -s -f -o /dev/null -w %\\{http_code\\} https://gw.example:4318/v1/metrics" ]

  # The closing lines, in order, ending with the report.
  tail=$(printf '%s\n' "${out[@]}" | sed -n '/^Setting up systemd service/,$p')
  expected=$(cat <<'TEXT'
Setting up systemd service...
Systemd services created and started
Verifying systemd installation...
Service is running
Warning: Health check endpoint not responding yet (may need more time)
Testing connectivity to gateway collector...
Gateway OTLP endpoint is reachable at https://gw.example:4318

==================================================
Systemd Service Status
==================================================


Useful Commands:
  Service status: systemctl status otel-collector
  Service logs:   journalctl -u otel-collector -f
  Health check:   curl http://localhost:13133/
  Metrics:        curl http://localhost:8888/metrics

[INFO] Logging agent deployed successfully!
TEXT
)
  [ "$tail" = "$expected" ]

  # A second run writes byte-identical units and repeats the same calls.
  cp -r "$(host_path $UNITS)" "$BATS_TEST_TMPDIR/first-units"
  first_calls=$(actions)
  : >"$SANDBOX/calls.log"
  run_agent --gateway 'gw.example:4318' --ou ou
  [ "$status" -eq 0 ]
  diff -r "$BATS_TEST_TMPDIR/first-units" "$(host_path $UNITS)"
  [ "$(actions)" = "$first_calls" ]
}

@test "a health check that answers and a gateway that cannot be reached" {
  fake_tool curl '[ "$*" = "-sf --noproxy * --max-time 5 http://localhost:13133/" ] || exec /usr/bin/curl "$@"; echo "{\"status\":\"Server available\"}"'
  fake_tool timeout 'printf 000; exit 124'
  run_agent --gateway 'gw.example' --ou ou
  split_output
  [ "$status" -eq 0 ]
  printf '%s\n' "${out[@]}" | grep -qxF '{"status":"Server available"}'
  printf '%s\n' "${out[@]}" | grep -qxF 'Health check endpoint is responding'
  [ "$(calls curl | grep -c localhost:13133)" -eq 1 ]
  # The status code has no line end: the outcome follows on the same line.
  printf '%s\n' "${out[@]}" | grep -qxF '000Warning: Cannot reach gateway OTLP endpoint at https://gw.example'
  printf '%s\n' "${out[@]}" | grep -qxF 'Warning: Ensure the gateway DNS and TLS are configured correctly'
  printf '%s\n' "${out[@]}" | grep -qxF 'Systemd Service Status'
}

@test "the gateway value reaches curl unchanged, inside one URL argument" {
  # Values with blanks or shell characters are refused with the other
  # command-line values; a bracketed IPv6 address is the most unusual value
  # that gets here.
  run_agent --gateway '[2001:db8::7]:4318' --ou ou
  [ "$status" -eq 0 ]
  [ "$(calls timeout)" = "$(printf 'timeout 5 %s -s -f -o /dev/null -w %%\\{http_code\\} %q' "$(command -v curl)" 'https://[2001:db8::7]:4318/v1/metrics')" ]
}

@test "is-active answers other than exactly active and a line feed fail verification" {
  for answer in 'printf "activating\n"' 'printf "inactive\n"; exit 3' 'printf "failed\n"; exit 3' \
                'printf active' 'printf "active\nactive\n"' 'printf "active \n"' 'printf "active\n"; exit 1' \
                'printf "Active\n"'; do
    fake_tool systemctl "case \"\$1 \$2\" in 'is-active otel-collector') $answer ;; is-active*) echo active ;;
status*) echo '● otel-collector.service - status shown' ;; esac"
    run_agent --gateway gw --ou ou
    split_output
    [ "$status" -eq 1 ]
    [ "$stderr" = "[ERROR] Deployment failed: failed to verify installation: service is not active" ]
    [ "${out[-2]}" = "Service failed to start" ]
    [ "${out[-1]}" = "● otel-collector.service - status shown" ]
    if printf '%s\n' "${out[@]}" | grep -q 'Testing connectivity'; then false; fi
  done
}

# companions ANSWER ANSWER: systemctl is-active answers for the custom and
# the process metrics services (shell text), and "active" for the collector
# unless COLLECTOR says otherwise.
companions() {
  fake_tool systemctl "case \"\$1 \$2\" in
  'is-active otel-collector') ${COLLECTOR:-echo active} ;;
  'is-active otel-custom-metrics') $1 ;;
  'is-active otel-process-metrics') $2 ;;
  status*) echo '● otel-collector.service - status shown' ;;
esac; exit 0"
}

@test "a companion service that is not active after the pause gets a warning naming it; the collector alone decides the status" {
  local metrics='Warning: otel-custom-metrics is not active (activating); see why with: journalctl -u otel-custom-metrics'
  local logger='Warning: otel-process-metrics is not active (failed); see why with: journalctl -u otel-process-metrics'
  # Restarting after a failure (the metrics server without netcat), failed
  # for good: one line each, after the collector's verdict.
  companions 'echo activating; exit 3' 'echo failed; exit 3'
  run_agent --gateway gw --ou ou
  split_output
  [ "$status" -eq 0 ]
  [ "$(printf '%s\n' "${out[@]}" | sed -n '/^Verifying systemd installation/,/^Testing connectivity/p')" = "Verifying systemd installation...
Service is running
$metrics
$logger
Warning: Health check endpoint not responding yet (may need more time)
Testing connectivity to gateway collector..." ]
  [ "${out[-1]}" = "[INFO] Logging agent deployed successfully!" ]

  # A query that gives no answer is no "active" either; a companion that is
  # active gets no line.
  companions 'echo active' 'exit 1'
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  [ "$(printf '%s\n' "$output" | grep '^Warning: otel-')" = "Warning: otel-process-metrics is not active; see why with: journalctl -u otel-process-metrics" ]

  # With a collector that is not active, the warnings come after its status.
  COLLECTOR='echo failed; exit 3' companions 'echo failed; exit 3' 'echo active'
  run_agent --gateway gw --ou ou
  split_output
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: failed to verify installation: service is not active" ]
  [ "$(printf '%s\n' "${out[@]: -3}")" = "Service failed to start
● otel-collector.service - status shown
Warning: otel-custom-metrics is not active (failed); see why with: journalctl -u otel-custom-metrics" ]
}

@test "Ctrl-C during verification, the health check or the probe says the run was interrupted, and nothing about the services" {
  # Each cell: the program that gets Ctrl-C; the fake, which answers as on
  # a healthy host, then sends it; the last line the run prints.
  local programs=(systemctl curl timeout) fakes=() last_lines=()
  fakes[0]="[ \"\$1\" = is-active ] && echo active; [ \"\$*\" = 'is-active otel-collector' ] && kill -INT \$PPID; exit 0"
  last_lines[0]='Verifying systemd installation...'
  fakes[1]="[ \"\$*\" = '-sf --noproxy * --max-time 5 http://localhost:13133/' ] || exec /usr/bin/curl \"\$@\"; echo '{\"status\":\"Server available\"}'; kill -INT \$PPID"
  last_lines[1]='{"status":"Server available"}'
  fakes[2]="printf 200; kill -INT \$PPID"
  last_lines[2]='200'
  local cell
  for cell in 0 1 2; do
    rm -f "$SANDBOX/fakebin/curl"
    prepare_deployment
    fake_tool "${programs[cell]}" "${fakes[cell]}"
    run_agent --gateway gw --ou ou
    split_output
    echo "cell ${programs[cell]}: $output"
    [ "$status" -eq 1 ]
    [ "$stderr" = "[ERROR] Deployment failed: interrupted by signal 2" ]
    [ "${out[-1]}" = "${last_lines[cell]}" ]
  done
}

@test "a host whose init is not systemd is refused before the host changes, with what to do" {
  without_systemd
  # The systemctl of such a host, as it answers there.
  fake_tool systemctl 'echo "System has not been booted with systemd as init system (PID 1). Can'"'"'t operate." >&2; exit 1'
  fake_tool id 'exit 1'   # a first run: nothing of ours on the host yet
  run_agent --version
  before=$(cd "$SANDBOX/upper" && find . -printf '%p %y %m %s\n' | sort)
  run_agent --gateway gw --ou ou --token tok
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: systemd is not running on this host (no /run/systemd/system): the deployer installs systemd services, so run it on a host booted with systemd as its init system" ]
  # Nothing but the banner, and nothing changed or run.
  [ "$output" = "$(printf '[INFO] Orvane Logging Agent v%s\n%s\n' "$(in_sandbox "$ORVANE_BIN" --version | sed 's/.* v//')" "$(printf '=%.0s' {1..50})")" ]
  diff <(echo "$before") <(cd "$SANDBOX/upper" && find . -printf '%p %y %m %s\n' | sort)
  [ "$(cat "$SANDBOX/calls.log")" = "" ]
  [ -z "$(requests)" ]
}

@test "a missing unit directory fails before systemctl is asked to act" {
  hide_path $UNITS
  run_agent --gateway gw --ou ou
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: failed to setup systemd service: failed to write main service file: open $UNITS/otel-collector.service: no such file or directory" ]
  [ -z "$(actions)" ]
}

@test "a failing enable stops activation and leaves the earlier services as they were" {
  fake_tool systemctl '[ "$1 $2" = "enable otel-process-metrics" ] && { echo "Failed to enable unit" >&2; exit 1; }
[ "$1" = show ] && echo ActiveState=inactive; exit 0'
  run_agent --gateway gw --ou ou
  [ "$status" -eq 1 ]
  [ "$stderr" = "$(printf 'Failed to enable unit\n[ERROR] Deployment failed: failed to setup systemd service: failed to enable process metrics service: exit status 1')" ]
  cmp <(printf '%s\n' "systemctl daemon-reload" \
        "systemctl enable otel-custom-metrics" "systemctl start otel-custom-metrics" \
        "systemctl enable otel-process-metrics") <(actions)
  for unit in otel-collector otel-custom-metrics otel-process-metrics; do
    [ -s "$(host_path $UNITS/$unit.service)" ]
  done
}

@test "a failure of each activation step names that step" {
  for step in "daemon-reload:failed to reload systemd" \
              "start otel-custom-metrics:failed to start metrics service" \
              "enable otel-collector:failed to enable collector service" \
              "start otel-collector:failed to start collector service"; do
    fake_tool systemctl "[ \"\$*\" = \"${step%%:*}\" ] && exit 5; [ \"\$1\" = show ] && echo ActiveState=inactive; exit 0"
    run_agent --gateway gw --ou ou
    [ "$status" -eq 1 ]
    [ "$stderr" = "[ERROR] Deployment failed: failed to setup systemd service: ${step#*:}: exit status 5" ]
  done
}

# A systemctl whose services are active from the first start on, as a real
# one reports them. $SANDBOX/active-units holds one line per running service:
# its name and the invocation ID of the instance, new at every (re)start.
# daemon-reload loads each unit: it keeps a copy of the unit file and the list
# and text of its drop-ins (otel-*.service.d/*.conf) in $SANDBOX/loaded, and
# "show" reports what is loaded (FragmentPath, DropInPaths) and whether the
# files differ from it (NeedDaemonReload). Every start runs the loaded unit's
# ExecStartPre line with the variables systemd sets (INVOCATION_ID, and the
# unit's own Environment= lines), and a "sleep" as the main process.
# "systemctl systemd-restart SERVICE" is not a real verb: it is the test's way
# to restart a service as systemd does after a crash, or as an administrator
# does by hand, from the unit systemd has loaded.
active_services() {
  # shellcheck disable=SC2016  # the fake's body expands its own variables
  fake_tool systemctl 'units=$SANDBOX/active-units; loaded=$SANDBOX/loaded; touch "$units"; mkdir -p "$loaded"
drop_ins() { for file in /etc/systemd/system/$1.service.d/*.conf; do [ -f "$file" ] && printf "%s\n" "$file"; done; }
unit_files() { for file in /etc/systemd/system/$1.service $(drop_ins "$1"); do echo "== $file"; cat "$file"; done; }
start_instance() {
  n=$(( $(cat "$SANDBOX/invocations" 2>/dev/null || echo 0) + 1 )); echo $n >"$SANDBOX/invocations"
  sed -i "/^$1 /d" "$units"
  setsid sleep 3600 </dev/null >/dev/null 2>&1 & echo $! >>"$SANDBOX/instance-pids"
  echo "$1 id$n $!" >>"$units"
  unit=$loaded/$1.service
  line=$(sed -n "s/^ExecStartPre=-//p" "$unit" 2>/dev/null)
  [ -n "$line" ] || return 0
  while IFS= read -r setting; do export "${setting?}"; done < <(sed -n "s/^Environment=//p" "$unit")
  export INVOCATION_ID=id$n
  eval "${line//\$\$/\$}"
}
case $1 in
  daemon-reload) for unit in /etc/systemd/system/otel-*.service; do
                   name=$(basename "$unit" .service)
                   cp "$unit" "$loaded/"; unit_files "$name" >"$loaded/$name.files"; drop_ins "$name" >"$loaded/$name.drop-ins"
                 done ;;
  is-active) grep -q "^$2 " "$units" && echo active || { echo inactive; exit 3; } ;;
  start) grep -q "^$2 " "$units" || start_instance "$2" ;;
  restart|systemd-restart) start_instance "$2" ;;
  show) service=${*: -1}; service=${service%.service}; set -- $(sed -n "s/^$service //p" "$units")
        reload=no; unit_files "$service" | cmp -s - "$loaded/$service.files" || reload=yes
        printf "ActiveState=%s\nInvocationID=%s\nMainPID=%s\nFragmentPath=%s\nDropInPaths=%s\nNeedDaemonReload=%s\n" \
          "$([ -n "${1:-}" ] && echo active || echo inactive)" "${1:-}" "${2:-0}" \
          "/etc/systemd/system/$service.service" "$(paste -sd " " "$loaded/$service.drop-ins" 2>/dev/null)" "$reload" ;;
esac; exit 0'
}

teardown() {
  if [ -s "$SANDBOX/instance-pids" ]; then xargs kill <"$SANDBOX/instance-pids" 2>/dev/null || true; fi
}

# restarted_by_hand SERVICE: a restart that the deployer did not make (by
# hand, by systemd after a crash), from the unit systemd has loaded.
restarted_by_hand() { in_sandbox systemctl systemd-restart "$1"; }

# record_path SERVICE: where the sandbox keeps the start record of SERVICE.
record_path() { printf '%s/run/orvane-logging-agent/%s' "$SANDBOX" "$1"; }

ACTIVATION_RESTARTING_METRICS_AND_COLLECTOR="systemctl daemon-reload
systemctl enable otel-custom-metrics
systemctl restart otel-custom-metrics
systemctl enable otel-process-metrics
systemctl start otel-process-metrics
systemctl enable otel-collector
systemctl restart otel-collector"

@test "a new token restarts the running collector and metrics server, and says so" {
  active_services
  run_agent --gateway gw --ou ou --token tok-ONE
  [ "$status" -eq 0 ]
  # A first deployment only starts: nothing of ours stood there before.
  if grep -q Restarted <<<"$output"; then false; fi
  if calls systemctl | grep -q restart; then false; fi
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou --token tok-TWO
  split_output
  [ "$status" -eq 0 ]
  grep -qxF 'GATEWAY_TOKEN=tok-TWO' "$(host_path /etc/otel-collector/otel-collector.env)"
  [ "$(actions | head -n 7)" = "$ACTIVATION_RESTARTING_METRICS_AND_COLLECTOR" ]
  [ "$(calls systemctl | grep -c restart)" -eq 2 ]
  tail=$(printf '%s\n' "${out[@]}" | sed -n '/^Setting up systemd service/,/^Systemd services created/p')
  [ "$tail" = "$(printf '%s\n' 'Setting up systemd service...' \
      'Restarted otel-custom-metrics to apply the new configuration' \
      'Restarted otel-collector to apply the new configuration' \
      'Systemd services created and started')" ]
}

@test "a re-run with the same inputs restarts nothing and prints what the first run printed" {
  active_services
  run_agent --gateway gw --ou ou --token tok-ONE
  [ "$status" -eq 0 ]
  first_output=$output first_calls=$(actions)
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou --token tok-ONE
  [ "$status" -eq 0 ]
  [ "$(actions)" = "$first_calls" ]
  # Only the entity line differs between a first run and a re-run.
  diff <(grep -v 'entity ID' <<<"$first_output") <(grep -v 'entity ID' <<<"$output")
}

@test "what a running service was started with decides, not what the files held when the run began" {
  active_services
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  # Edits by hand that no service has read: the run puts the files back, so
  # every service again runs exactly what its files hold.
  sed -i 's/^MemoryMax=/MemoryLimit=/' "$(host_path $UNITS/otel-collector.service)"
  printf '# edited\n' >>"$(host_path /opt/otel-collector/process-metrics-logger.sh)"
  printf 'not the release\n' >"$(host_path /opt/otel-collector/bin/otelcol-contrib)"
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  if calls systemctl | grep -q restart; then false; fi
  grep -qxF 'MemoryMax=800M' "$(host_path $UNITS/otel-collector.service)"

  # The same edit, but the logger restarted by hand meanwhile: it runs the
  # edited script, so putting the script back needs a restart, of it alone.
  printf '# edited\n' >>"$(host_path /opt/otel-collector/process-metrics-logger.sh)"
  restarted_by_hand otel-process-metrics
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  [ "$(calls systemctl | grep restart)" = "systemctl restart otel-process-metrics" ]
  grep -qxF 'Restarted otel-process-metrics to apply the new configuration' <<<"$output"

  # No start record (a host an earlier release set up, whose units recorded
  # nothing): what the instances read is unknown, so each restarts once, and
  # its new start writes its record.
  rm -r "$SANDBOX/run/orvane-logging-agent"
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  [ "$(calls systemctl | grep -c restart)" -eq 3 ]
  [ "$(stat -c '%a %u %g' "$SANDBOX/run/orvane-logging-agent")" = "700 0 0" ]
  for service in otel-collector otel-custom-metrics otel-process-metrics; do
    [ "$(stat -c '%a %u %F' "$(record_path $service)")" = "600 0 regular file" ]
    grep -qx "invocation $(sed -n "s/^$service \([^ ]*\) .*/\1/p" "$SANDBOX/active-units")" "$(record_path $service)"
  done
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  if calls systemctl | grep -q restart; then false; fi

  # Changed inputs but the services stopped: started, not restarted, no line.
  : >"$SANDBOX/active-units"
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou --token tok-NEW
  [ "$status" -eq 0 ]
  if calls systemctl | grep -q restart; then false; fi
  [ "$(calls systemctl | grep -c 'systemctl start')" -eq 3 ]
  if grep -q Restarted <<<"$output"; then false; fi
}

# A run that ends between writing the files and (re)starting the services,
# then a clean run with the same options: the clean run restarts what still
# runs with the old inputs. $1 makes systemctl end the first run at that call.
@test "a re-run applies what an interrupted or failed run left written" {
  for end_at in "daemon-reload:kill -KILL \$PPID" \
                "enable otel-custom-metrics:exit 1" \
                "enable otel-collector:exit 1"; do
    rm -rf "$(host_path /etc/otel-collector)" "$SANDBOX/run/orvane-logging-agent" "$(host_path $UNITS)"/*.service
    : >"$SANDBOX/active-units"
    active_services
    run_agent --gateway gw --ou ou --token tok-A
    [ "$status" -eq 0 ]
    cp "$SANDBOX/fakebin/systemctl" "$SANDBOX/systemctl-real"
    fake_tool systemctl "[ \"\$*\" = \"${end_at%%:*}\" ] && ${end_at#*:}; exec \"\$SANDBOX/systemctl-real\" \"\$@\""
    run_agent --gateway gw --ou ou --token tok-B
    [ "$status" -ne 0 ]
    grep -qxF 'GATEWAY_TOKEN=tok-B' "$(host_path /etc/otel-collector/otel-collector.env)"
    before=$(cat "$SANDBOX/active-units")
    active_services
    : >"$SANDBOX/calls.log"
    run_agent --gateway gw --ou ou --token tok-B
    [ "$status" -eq 0 ]
    # The collector still ran with tok-A; the metrics server too, unless the
    # failed run got as far as restarting it.
    expected="systemctl restart otel-collector"
    if [ "${end_at%%:*}" != "enable otel-collector" ]; then
      expected=$(printf 'systemctl restart otel-custom-metrics\n%s' "$expected")
    fi
    [ "$(calls systemctl | grep restart)" = "$expected" ]
    [ "$(cat "$SANDBOX/active-units")" != "$before" ]
    # And a third run with the same options restarts nothing.
    : >"$SANDBOX/calls.log"
    run_agent --gateway gw --ou ou --token tok-B
    [ "$status" -eq 0 ]
    if calls systemctl | grep -q restart; then false; fi
  done
}

@test "a start record that cannot be trusted counts as none" {
  active_services
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  record=$(record_path otel-collector)
  cp "$record" "$BATS_TEST_TMPDIR/good-record"
  for damage in link oversized truncated directory-mode; do
    rm -f "$record"
    cp "$BATS_TEST_TMPDIR/good-record" "$record"
    case $damage in
      link) cp "$record" "$SANDBOX/run/elsewhere"; ln -sf /run/elsewhere "$record" ;;
      oversized) head -c 20000 /dev/zero | tr '\0' '\n' >>"$record" ;;
      truncated) head -c -1 "$BATS_TEST_TMPDIR/good-record" >"$record" ;;
      directory-mode) chmod 0777 "$SANDBOX/run/orvane-logging-agent" ;;
    esac
    : >"$SANDBOX/calls.log"
    run_agent --gateway gw --ou ou
    [ "$status" -eq 0 ]
    # A directory others can write discredits every record in it; the run
    # makes it root's alone again.
    restarted=$(calls systemctl | grep restart | tr '\n' ' ')
    if [ $damage = directory-mode ]; then
      [ "$restarted" = "systemctl restart otel-custom-metrics systemctl restart otel-process-metrics systemctl restart otel-collector " ]
    else
      [ "$restarted" = "systemctl restart otel-collector " ] || { echo "damage: $damage"; false; }
    fi
    [ -f "$record" ]
    [ ! -L "$record" ]
    [ "$(stat -c %a "$SANDBOX/run/orvane-logging-agent")" = 700 ]
  done
}

# An earlier release's unit loaded, a re-run killed at daemon-reload (the
# new unit on disk, not loaded), the collector restarted by systemd from the
# old loaded unit, then a package upgrade's daemon-reload: systemd now has
# the current unit, and nothing of it in the files is newer than the running
# collector. That instance still runs the old unit, and the next run must
# restart it.
@test "a collector started from a unit loaded before a later daemon-reload is restarted" {
  active_services
  run_agent --gateway gw --ou ou --token tok-A
  [ "$status" -eq 0 ]
  # The unit as an earlier release wrote it.
  sed -i -e 's|^Environment=KUBECONFIG=.*|Environment=KUBECONFIG=/root/.kube/config|' \
    -e '/^ExecStartPre=/d' "$(host_path $UNITS/otel-collector.service)"
  in_sandbox systemctl daemon-reload
  restarted_by_hand otel-collector

  cp "$SANDBOX/fakebin/systemctl" "$SANDBOX/systemctl-real"
  # shellcheck disable=SC2016
  fake_tool systemctl '[ "$*" = daemon-reload ] && { kill -KILL $PPID; exit 1; }; exec "$SANDBOX/systemctl-real" "$@"'
  run_agent --gateway gw --ou ou --token tok-A
  [ "$status" -ne 0 ]
  grep -qx 'Environment=KUBECONFIG=/etc/kubernetes/admin.conf' "$(host_path $UNITS/otel-collector.service)"
  cp "$SANDBOX/systemctl-real" "$SANDBOX/fakebin/systemctl"
  # Well after the files were written, so that no clock rule could tell.
  sleep 1.5
  restarted_by_hand otel-collector      # a crash: systemd restarts it from what it has loaded
  in_sandbox systemctl daemon-reload    # a package upgrade

  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou --token tok-A
  [ "$status" -eq 0 ]
  [ "$(calls systemctl | grep restart)" = "systemctl restart otel-collector" ]
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou --token tok-A
  [ "$status" -eq 0 ]
  if calls systemctl | grep -q restart; then false; fi
}

# The clock is not a witness: a collector restarted by hand, then a run with
# a new token killed after writing the environment file, then the wall clock
# stepped forward (NTP correcting a VM's clock at boot): the environment file
# now looks older than the collector's start. The collector still holds the
# old token, and the next run must restart it.
@test "a wall-clock step between runs does not hide a file written after the start" {
  active_services
  run_agent --gateway gw --ou ou --token tok-A
  [ "$status" -eq 0 ]
  restarted_by_hand otel-collector
  cp "$SANDBOX/fakebin/systemctl" "$SANDBOX/systemctl-real"
  # shellcheck disable=SC2016
  fake_tool systemctl '[ "$*" = daemon-reload ] && { kill -KILL $PPID; exit 1; }; exec "$SANDBOX/systemctl-real" "$@"'
  run_agent --gateway gw --ou ou --token tok-B
  [ "$status" -ne 0 ]
  grep -qxF 'GATEWAY_TOKEN=tok-B' "$(host_path /etc/otel-collector/otel-collector.env)"
  cp "$SANDBOX/systemctl-real" "$SANDBOX/fakebin/systemctl"

  : >"$SANDBOX/calls.log"
  ORVANE_REALTIME_SHIFT=3600 run_agent --gateway gw --ou ou --token tok-B
  [ "$status" -eq 0 ]
  calls systemctl | grep -qx "systemctl restart otel-collector"
}

@test "a failed restart ends the stage with its own message" {
  active_services
  run_agent --gateway gw --ou ou --token tok-ONE
  [ "$status" -eq 0 ]
  fake_tool systemctl 'case $1 in is-active) echo active ;; show) printf "ActiveState=active\nInvocationID=other\n" ;;
  restart) [ "$2" = otel-collector ] && exit 4 ;; esac; exit 0'
  run_agent --gateway gw --ou ou --token tok-TWO
  split_output
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: failed to setup systemd service: failed to restart collector service: exit status 4" ]
}

# What the running instance was started from is the unit as systemd loaded
# it, whatever line of it changed: an administrator's edit of the unit file
# (reloaded, then the service restarted) is undone by the next run, and the
# service restarted on the unit put back.
@test "a unit edited by hand and restarted on is written back and the service restarted" {
  active_services
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  sed -i 's|^Environment=KUBECONFIG=.*|Environment=KUBECONFIG=/root/hand-edit.conf|' \
    "$(host_path $UNITS/otel-collector.service)"
  in_sandbox systemctl daemon-reload
  restarted_by_hand otel-collector
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  grep -qxF 'Environment=KUBECONFIG=/etc/kubernetes/admin.conf' "$(host_path $UNITS/otel-collector.service)"
  [ "$(calls systemctl | grep restart)" = "systemctl restart otel-collector" ]
  grep -qxF 'Restarted otel-collector to apply the new configuration' <<<"$output"
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  if calls systemctl | grep -q restart; then false; fi
}

# Drop-ins are the administrator's and stay; what counts is whether the
# running instance started with the drop-ins systemd has now.
@test "a drop-in added or removed restarts its service; one that stays restarts nothing" {
  active_services
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  local collector_drop_in=$UNITS/otel-collector.service.d/zz-admin.conf
  local logger_drop_in=$UNITS/otel-process-metrics.service.d/zz-admin.conf

  # Applied by the administrator (reloaded, restarted): it stays, and an
  # identical run restarts nothing.
  seed_file "$collector_drop_in" $'[Service]\nEnvironment=KUBECONFIG=/root/dropin.conf\n'
  in_sandbox systemctl daemon-reload
  restarted_by_hand otel-collector
  # Added and not restarted on: the run's reload loads it, and the logger is
  # restarted to run with it.
  seed_file "$logger_drop_in" $'[Service]\nEnvironment=LC_ALL=C\n'
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  [ "$(calls systemctl | grep restart)" = "systemctl restart otel-process-metrics" ]
  [ -f "$(host_path "$collector_drop_in")" ] && [ -f "$(host_path "$logger_drop_in")" ]
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  if calls systemctl | grep -q restart; then false; fi

  # Removed (or "systemctl revert"), with or without a reload of its own: the
  # collector still runs with the drop-in's value, which systemd no longer has.
  rm "$(host_path "$collector_drop_in")"
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  [ "$(calls systemctl | grep restart)" = "systemctl restart otel-collector" ]
  rm "$(host_path "$logger_drop_in")"
  in_sandbox systemctl daemon-reload
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  [ "$(calls systemctl | grep restart)" = "systemctl restart otel-process-metrics" ]
}

# A query that fails is not an answer: the deployer cannot tell whether the
# service runs, nor on what, so it restarts it (a "start" would leave an old
# instance on the old token) and says why.
@test "a failing systemctl show is no answer: the service is restarted" {
  active_services
  run_agent --gateway gw --ou ou --token tok-ONE
  [ "$status" -eq 0 ]
  cp "$SANDBOX/fakebin/systemctl" "$SANDBOX/systemctl-real"
  # The deployer's own query asks for ActiveState; a start's recorder does not.
  # shellcheck disable=SC2016
  fake_tool systemctl 'if [ "$1" = show ] && [[ "$*" == *ActiveState* ]]; then
  echo "Failed to get properties: Connection timed out" >&2; exit 1; fi
exec "$SANDBOX/systemctl-real" "$@"'
  : >"$SANDBOX/calls.log"
  run_agent --gateway gw --ou ou --token tok-TWO
  split_output
  [ "$status" -eq 0 ]
  # (each call is logged twice: by this wrapper and by the fake it calls)
  [ "$(actions | uniq | head -n 7)" = "systemctl daemon-reload
systemctl enable otel-custom-metrics
systemctl restart otel-custom-metrics
systemctl enable otel-process-metrics
systemctl restart otel-process-metrics
systemctl enable otel-collector
systemctl restart otel-collector" ]
  printf '%s\n' "${out[@]}" | grep -qxF 'Restarted otel-collector, as systemd did not say what it runs (systemctl show: exit status 1)'
}

# systemd's answer decides, and only a whole one: a service that is stopped
# or failed is started; one in any other state is judged by its record; an
# answer without a state, or one that says the loaded unit is older than its
# files, leaves nothing to be sure of.
@test "each answer of systemctl show and what the run does with it" {
  active_services
  run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  cp "$SANDBOX/fakebin/systemctl" "$SANDBOX/systemctl-real"
  local entry edit verb
  for entry in "d|restart" \
               "s/^NeedDaemonReload=no/NeedDaemonReload=yes/|restart" \
               "s/^ActiveState=active/ActiveState=reloading/|start" \
               "s/^ActiveState=active/ActiveState=failed/|start"; do
    IFS='|' read -r edit verb <<<"$entry"
    # The deployer's query, answered and then changed by sed "$edit".
    fake_tool systemctl "if [ \"\$1\" = show ] && [[ \"\$*\" == *ActiveState* ]]; then
  \"\$SANDBOX/systemctl-real\" \"\$@\" | sed '$edit'; exit 0; fi
exec \"\$SANDBOX/systemctl-real\" \"\$@\""
    : >"$SANDBOX/calls.log"
    run_agent --gateway gw --ou ou
    [ "$status" -eq 0 ]
    [ "$(actions | uniq | grep -cx "systemctl $verb otel-[a-z-]*")" -eq 3 ] || { echo "answer edited by $edit"; false; }
    if [ "$entry" = "d|restart" ]; then
      grep -qxF 'Restarted otel-process-metrics, as systemd did not say what it runs (systemctl show: its answer holds no ActiveState)' <<<"$output"
    fi
  done
}
