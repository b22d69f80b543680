#!/usr/bin/env bats
# The process metrics logger script, run for real for one sweep inside the
# sandbox: a fake `sleep` ends the run by killing the script in its pause.
# Single-quoted texts are literal on purpose, bats' run sets $stderr, and each
# test fills SLEEPERS in its own shell (which shellcheck takes for a lost
# change):
# shellcheck disable=SC2016,SC2154,SC2030,SC2031

bats_require_minimum_version 1.5.0
load lib/harness

setup() {
  harness_setup
  LOGGER=$ORVANE_SOURCE_DIR/pkg/collector-binary/internal/installer/configuration/scripts/process-metrics-logger.sh
  LOG=/var/log/otel-collector/process-metrics.log
  fake_tool sleep 'kill -TERM "$PPID"'
  SLEEPERS=()
}

teardown() {
  [ ${#SLEEPERS[@]} -eq 0 ] || kill "${SLEEPERS[@]}" 2>/dev/null || true
}

# start_sleeper PROGRAM: a real process that outlives the sweep; its pid is
# appended to SLEEPERS.
start_sleeper() {
  "$1" 300 </dev/null >/dev/null 2>&1 3>&- &
  SLEEPERS+=($!)
}

# use_awk PROGRAM...: the awk the script finds is PROGRAM (skip if absent).
use_awk() {
  command -v "$1" >/dev/null || skip "$1 is not installed"
  fake_tool awk "exec $(command -v "$1") ${*:2} \"\$@\""
}

# The awks hosts come with: mawk (Debian, Ubuntu), gawk (RHEL, Fedora, SUSE),
# BusyBox's. dev/setup installs them all.
AWKS=(mawk gawk "busybox awk")

# fake_docker ID=IMAGE...: a docker whose inspect knows these containers as
# the real engine does: by their full ID or any unique prefix of one. It
# answers each ID asked in the --format asked: the image alone for
# {{.Config.Image}}, otherwise the ID, the image's length in bytes and the
# image; an ID it does not know is an error on standard error and the exit
# status 1, the others are answered all the same.
fake_docker() {
  local known='' pair
  for pair in "$@"; do known+="$(printf '%q ' "$pair")"; done
  fake_tool docker "export LC_ALL=C
    known=($known) status=0
    for asked in \"\${@:4}\"; do
      found=()
      for pair in \"\${known[@]}\"; do [[ \${pair%%=*} == \"\$asked\"* ]] && found+=(\"\$pair\"); done
      if [ \${#found[@]} -ne 1 ]; then echo \"Error: No such object: \$asked\" >&2; status=1; continue; fi
      id=\${found[0]%%=*} image=\${found[0]#*=}
      if [ \"\$3\" = '{{.Config.Image}}' ]; then printf '%s\\n' \"\$image\"
      else printf '%s %s %s\\n' \"\$id\" \"\${#image}\" \"\$image\"; fi
    done
    exit \$status"
}

# The --format the logger asks docker inspect for, as the fake tools log it.
INSPECT_FORMAT=$(printf %q '{{.Id}} {{len .Config.Image}} {{.Config.Image}}')

# run_logger [WRAPPER...]: one sweep, inside the sandbox, optionally started
# through WRAPPER (for instance with-cgroup-files).
run_logger() {
  run --separate-stderr in_sandbox "$@" bash "$LOGGER"
  # The run ended by the kill in its pause, not before ("Terminated" is the
  # sandbox shell's note about that).
  [ "$status" -eq 143 ]
  [ "$(calls sleep)" = "sleep 30" ]
}

@test "one sweep: one valid JSON record per listed process, fifteen keys in order, one timestamp" {
  # A name with a quote, a backslash, a blank and a non-ASCII letter.
  ln -s /bin/sleep "$BATS_TEST_TMPDIR/q\"b\\ sü"
  start_sleeper "$BATS_TEST_TMPDIR/q\"b\\ sü"
  fake_tool ps '/bin/ps "$@" | tee "$SANDBOX/listing"'
  run_logger
  [ "$(calls ps)" = "ps -e -o $(printf %q pid=,ppid=,user:32=,pcpu=,pmem=,vsz=,rss=,tty=,stat=,start=,time=,comm=)" ]
  run /usr/bin/python3 "$HARNESS_DIR/check-process-log.py" "$(host_path "$LOG")" "$SANDBOX/listing"
  echo "$output"
  [ "$status" -eq 0 ]
  [ "$output" -gt 5 ]
  run jq -c --argjson pid "${SLEEPERS[0]}" 'select(.pid == $pid) | [.process_name, .user, .container, .threads]' \
    "$(host_path "$LOG")"
  [ "$output" = '["q\"b\\ sü","root","",1]' ]
}

@test "listing columns: blanks in start and name, day-long CPU time, escaping, ended processes, odd lines" {
  # pid_max and above never name a live process: threads 0, no container.
  local gone
  gone=$(cat /proc/sys/kernel/pid_max)
  {
    printf '%s\n' \
      "$gone       1 root                              0.0  0.1 167744 11988 ?        Ss     Oct 05 00:00:07 systemd" \
      "$((gone + 1))  $gone www-data                         12.5 34.0 2099000 123456 pts/0    Sl+  09:08:07 2-03:04:05  my worker 2" \
      "$((gone + 2))       2 root                              0.0  0.0      0     0 ?        I<   09:08:07 00:00:00 a\"b\\c"$'\t'd \
      'not a process line'
  } >"$SANDBOX/listing"
  fake_tool ps "cat $SANDBOX/listing"
  run_logger
  [ "$(grep -vx Terminated <<<"$stderr")" = "process-metrics-logger: skipping unrecognised ps line: not a process line" ]
  run /usr/bin/python3 "$HARNESS_DIR/check-process-log.py" "$(host_path "$LOG")"
  [ "$output" = 3 ]
  diff <(sed 's/^{"timestamp":"[^"]*",/{/' "$(host_path "$LOG")") - <<EOF
{"pid":$gone,"ppid":1,"user":"root","cpu_percent":0.0,"memory_percent":0.1,"vsz_kb":167744,"rss_kb":11988,"tty":"?","state":"Ss","start_time":"Oct 05","cpu_time":"00:00:07","process_name":"systemd","container":"","threads":0}
{"pid":$((gone + 1)),"ppid":$gone,"user":"www-data","cpu_percent":12.5,"memory_percent":34.0,"vsz_kb":2099000,"rss_kb":123456,"tty":"pts/0","state":"Sl+","start_time":"09:08:07","cpu_time":"2-03:04:05","process_name":" my worker 2","container":"","threads":0}
{"pid":$((gone + 2)),"ppid":2,"user":"root","cpu_percent":0.0,"memory_percent":0.0,"vsz_kb":0,"rss_kb":0,"tty":"?","state":"I<","start_time":"09:08:07","cpu_time":"00:00:00","process_name":"a\\"b\\\\c\\u0009d","container":"","threads":0}
EOF
}

# Any account may name cgroups of its own docker-<hex>.scope in its user
# slice: its processes used to be logged with the image of the real
# container that ID (or prefix of one) named, and each made-up ID cost one
# docker call a sweep.
@test "container images: one docker call a sweep, for the containers the engine made (cgroup v1, v2, a pod's scope) and no others" {
  local pids v1 v2 pod
  v1=$(printf '0123abcdef%.0s' {1..7}) v2=$(printf 'b%.0s' {1..64}) pod=$(printf '0123456789abcdef%.0s' 1 2 3 4)
  v1=${v1:0:64}
  for _ in 1 2 3 4 5 6 7 8 9; do start_sleeper /bin/sleep; done
  pids=$(IFS=,; echo "${SLEEPERS[*]}")
  # Only our processes, formatted by the real ps.
  fake_tool ps "exec /bin/ps -p $pids \"\${@:2}\""
  # cgroup v1, Docker's cgroupfs driver.
  printf '12:pids:/docker/%s\n11:memory:/docker/%s\n0::/\n' "$v1" "$v1" >"$SANDBOX/cgroup-v1"
  # cgroup v2, Docker's systemd driver.
  printf '0::/system.slice/docker-%s.scope\n' "$v2" >"$SANDBOX/cgroup-v2"
  # A container of a Kubernetes pod, systemd driver.
  printf '0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod0f1e2d3c_4b5a_6978_8796_a5b4c3d2e1f0.slice/docker-%s.scope\n' \
    "$pod" >"$SANDBOX/cgroup-pod"
  # The engine itself, and a login session: no container.
  printf '0::/system.slice/docker.service\n' >"$SANDBOX/cgroup-engine"
  printf '0::/user.slice/user-0.slice\n' >"$SANDBOX/cgroup-none"
  # What an account can make without privilege: a scope in its own slice,
  # named after a real container, or after the start of one's ID.
  printf '0::/user.slice/user-1000.slice/user@1000.service/app.slice/docker-%s.scope\n' "$v2" >"$SANDBOX/cgroup-forged"
  printf '0::/user.slice/user-1000.slice/user@1000.service/app.slice/docker-%s.scope\n' "${v1:0:12}" >"$SANDBOX/cgroup-prefix"
  fake_docker "$v1=registry.test/app:1.0" "$v2=registry.test/v2:2.0" "$pod=registry.test/pod:3.0"
  run_logger "$HARNESS_DIR/with-cgroup-files" \
    "${SLEEPERS[0]}" "$SANDBOX/cgroup-v1" "${SLEEPERS[1]}" "$SANDBOX/cgroup-v1" \
    "${SLEEPERS[2]}" "$SANDBOX/cgroup-v2" "${SLEEPERS[3]}" "$SANDBOX/cgroup-pod" \
    "${SLEEPERS[4]}" "$SANDBOX/cgroup-engine" "${SLEEPERS[5]}" "$SANDBOX/cgroup-none" \
    "${SLEEPERS[6]}" "$SANDBOX/cgroup-forged" "${SLEEPERS[7]}" "$SANDBOX/cgroup-prefix" --
  run ! grep -vx Terminated <<<"$stderr"
  [ "$(calls docker)" = "docker inspect --format $INSPECT_FORMAT $v1 $v2 $pod" ]
  diff <(jq -r '[.pid, .container] | @tsv' "$(host_path "$LOG")" | sort) \
    <(printf '%s\t%s\n' "${SLEEPERS[0]}" registry.test/app:1.0 "${SLEEPERS[1]}" registry.test/app:1.0 \
      "${SLEEPERS[2]}" registry.test/v2:2.0 "${SLEEPERS[3]}" registry.test/pod:3.0 "${SLEEPERS[4]}" '' \
      "${SLEEPERS[5]}" '' "${SLEEPERS[6]}" '' "${SLEEPERS[7]}" '' "${SLEEPERS[8]}" '' | sort)
}

# 200 made-up scopes used to cost 201 docker calls a sweep (11 s instead of
# 0.1 s); a few thousand kept the logger past its pause.
@test "docker calls a sweep are bounded: none for 300 made-up scopes, one for 600 containers, of which 512 are named" {
  local gone i id
  gone=$(cat /proc/sys/kernel/pid_max)
  mkdir -p "$SANDBOX/host/proc"
  for ((i = 0; i < 900; i++)); do
    printf '%s       1 root      0.0  0.0      0     0 ?        S    09:08:07 00:00:00 p%s\n' "$((gone + i))" "$i"
    mkdir -p "$SANDBOX/host/proc/$((gone + i))"
    printf -v id '%064x' "$((i + 1))"
    if ((i < 300)); then
      printf '0::/user.slice/user-1000.slice/user@1000.service/app.slice/docker-%x.scope\n' "$i"
    else
      printf '0::/system.slice/docker-%s.scope\n' "$id"
    fi >"$SANDBOX/host/proc/$((gone + i))/cgroup"
  done >"$SANDBOX/host/listing"
  fake_tool ps "cat $SANDBOX/host/listing"
  fake_tool docker 'export LC_ALL=C; for id in "${@:4}"; do printf "%s 6 img-%s\n" "$id" "${id: -2}"; done'
  run_logger "$HARNESS_DIR/with-proc" "$SANDBOX/host/proc"
  [ "$(grep -vx Terminated <<<"$stderr")" = "process-metrics-logger: more than 512 containers in this sweep; the names of the others stay empty" ]
  [ "$(calls docker | wc -l)" -eq 1 ]
  [ "$(calls docker | tr ' ' '\n' | grep -cxE '[0-9a-f]{64}')" -eq 512 ]
  run /usr/bin/python3 "$HARNESS_DIR/check-process-log.py" "$(host_path "$LOG")"
  [ "$output" = 900 ]
  [ "$(jq -r 'select(.container != "") | .process_name' "$(host_path "$LOG")" | head -n 1)" = p300 ]
  [ "$(jq -r 'select(.container != "") | .process_name' "$(host_path "$LOG")" | wc -l)" -eq 512 ]
  [ "$(jq -r 'select(.process_name == "p301") | .container' "$(host_path "$LOG")")" = img-2e ]
}

@test "a user name with a blank and a command name that looks like columns still get their records" {
  # A directory-service style account, visible to the run's ps through the
  # sandbox's /etc/passwd.
  seed_file /etc/passwd "$(cat /etc/passwd; printf '\njohn doe:x:4242:4242::/nonexistent:/usr/sbin/nologin')
"
  ln -s /bin/sleep "$BATS_TEST_TMPDIR/a 1.0 2 3 ? S x"
  setpriv --reuid=4242 --regid=4242 --clear-groups /bin/sleep 300 </dev/null >/dev/null 2>&1 3>&- &
  SLEEPERS+=($!)
  start_sleeper "$BATS_TEST_TMPDIR/a 1.0 2 3 ? S x"
  fake_tool ps "exec /bin/ps -p ${SLEEPERS[0]},${SLEEPERS[1]} \"\${@:2}\""
  run_logger
  run ! grep -vx Terminated <<<"$stderr"
  # The state is ps's own: S, or SN where the tests run under nice.
  local states=()
  for pid in "${SLEEPERS[@]:0:2}"; do states+=("$(/bin/ps -o stat= -p "$pid")"); done
  diff <(jq -r '[.pid, .user, .process_name, .state, .threads] | @tsv' "$(host_path "$LOG")" | sort) \
    <(printf '%s\t%s\t%s\t%s\t1\n' "${SLEEPERS[0]}" "john doe" sleep "${states[0]}" \
        "${SLEEPERS[1]}" root "a 1.0 2 3 ? S x" "${states[1]}" | sort)
}

@test "creates its log directory when missing" {
  hide_path /var/log/otel-collector
  fake_tool ps "printf '%s\n' '$(cat /proc/sys/kernel/pid_max)       1 root      0.0  0.0      0     0 ?        S    09:08:07 00:00:00 one'"
  run_logger
  [ -d "$(host_path /var/log/otel-collector)" ]
  run /usr/bin/python3 "$HARNESS_DIR/check-process-log.py" "$(host_path "$LOG")"
  [ "$output" = 1 ]
}

# The sweep's time stamp is UTC whatever the host's or the service's zone.
@test "timestamps are UTC under TZ=Asia/Tokyo and with a non-UTC /etc/localtime" {
  fake_tool ps "printf '%s\n' '$(cat /proc/sys/kernel/pid_max)       1 root      0.0  0.0      0     0 ?        S    09:08:07 00:00:00 one'"
  mkdir -p "$(host_path /etc)"
  rm -f "$(host_path /etc/localtime)"
  ln -s /usr/share/zoneinfo/Asia/Tokyo "$(host_path /etc/localtime)"
  local before after stamp
  for zone in Asia/Tokyo ''; do
    rm -f "$(host_path "$LOG")"
    : >"$SANDBOX/calls.log"
    before=$(date -u +%Y-%m-%dT%H:%M:%SZ)
    if [ -n "$zone" ]; then run_logger env TZ="$zone"; else run_logger env -u TZ; fi
    after=$(date -u +%Y-%m-%dT%H:%M:%SZ)
    stamp=$(jq -r .timestamp "$(host_path "$LOG")")
    echo "zone ${zone:-/etc/localtime}: $before <= $stamp <= $after"
    [[ ! "$stamp" < "$before" && ! "$stamp" > "$after" ]]
  done
  # The zone really was in force: local time in the sandbox is not UTC.
  [ "$(in_sandbox env -u TZ date +%z)" = +0900 ]
}

@test "a failing ps: no record, and the script goes on to its pause" {
  fake_tool ps "printf '%s\n' '$(cat /proc/sys/kernel/pid_max)       1 root      0.0  0.0      0     0 ?        S    09:08:07 00:00:00 one'; exit 1"
  run_logger
  [ "$(calls ps | wc -l)" -eq 1 ]
  [ ! -e "$(host_path "$LOG")" ]
  # One line in the journal says why the sweep wrote nothing.
  [ "$(grep -vx Terminated <<<"$stderr")" = "process-metrics-logger: ps failed (exit status 1); no records this sweep" ]
}

@test "a log of exactly 50 MiB stays after a sweep" {
  seed_file "$LOG" ""
  truncate -s 52428800 "$(host_path "$LOG")"
  fake_tool ps   # lists nothing, so the sweep appends no record
  run_logger
  [ "$(stat -c %s "$(host_path "$LOG")")" -eq 52428800 ]
}

@test "a log that the sweep's own records take past 50 MiB is discarded after that sweep" {
  seed_file "$LOG" ""
  truncate -s 52428700 "$(host_path "$LOG")"
  fake_tool ps "printf '%s\n' '$(cat /proc/sys/kernel/pid_max)       1 root      0.0  0.0      0     0 ?        S    09:08:07 00:00:00 one'"
  run_logger
  [[ "$(grep -vx Terminated <<<"$stderr")" =~ ^"process-metrics-logger: discarded the process log at "5242[0-9]{4}" bytes (limit 52428800)"$ ]]
  [ ! -e "$(host_path "$LOG")" ]
}

@test "a log one byte over 50 MiB is discarded after the sweep, and the next record starts a new file" {
  seed_file "$LOG" ""
  truncate -s 52428801 "$(host_path "$LOG")"
  fake_tool ps
  run_logger
  [ "$(grep -vx Terminated <<<"$stderr")" = "process-metrics-logger: discarded the process log at 52428801 bytes (limit 52428800)" ]
  # Neither the log nor a ".old" file is left, as the run sees the directory.
  run in_sandbox ls -A /var/log/otel-collector
  [ "$status" -eq 0 ]
  [ -z "$output" ]

  : >"$SANDBOX/calls.log"
  fake_tool ps "printf '%s\n' '$(cat /proc/sys/kernel/pid_max)       1 root      0.0  0.0      0     0 ?        S    09:08:07 00:00:00 one'"
  run_logger
  run /usr/bin/python3 "$HARNESS_DIR/check-process-log.py" "$(host_path "$LOG")"
  [ "$output" = 1 ]
}

# gone_listing COUNT [NAME_LENGTH]: a fake ps listing COUNT processes that no
# longer exist (from pid_max on), each named NAME_LENGTH (default 3) x's.
gone_listing() {
  local gone i name
  gone=$(cat /proc/sys/kernel/pid_max)
  name=$(printf 'x%.0s' $(seq 1 "${2:-3}"))
  for ((i = 0; i < $1; i++)); do
    printf '%s       1 root      0.0  0.0      0     0 ?        S    09:08:07 00:00:00 %s\n' "$((gone + i))" "$name"
  done >"$SANDBOX/listing"
  fake_tool ps "cat $SANDBOX/listing"
}

# A full disk used to cost two journal lines per process and sweep (the
# shell's write error and ours): thousands a sweep, often on the disk the
# journal shares.
@test "a full file system: appending stops at the first record that fails, and one journal line says why and how many are lost" {
  gone_listing 3
  # A small tmpfs over the log directory, filled up, in the run's namespace.
  run_logger bash -c 'mkdir -p /var/log/otel-collector &&
    mount -t tmpfs -o size=64k,mode=0755 tmpfs /var/log/otel-collector &&
    { dd if=/dev/zero of=/var/log/otel-collector/filler bs=4k 2>/dev/null; true; } && exec "$@"' _
  [ "$(grep -vx Terminated <<<"$stderr")" = "process-metrics-logger: could not append to $LOG (No space left on device); 3 of this sweep's 3 records not written" ]

  # Room for exactly 16 records of 256 bytes: the first 16 are appended
  # whole, the other 4 are counted as lost.
  gone_listing 1 1
  rm -f "$(host_path "$LOG")"
  : >"$SANDBOX/calls.log"
  run_logger
  local name_length=$((1 + 256 - $(stat -c %s "$(host_path "$LOG")")))
  gone_listing 20 "$name_length"
  : >"$SANDBOX/calls.log"
  run_logger bash -c 'mkdir -p /var/log/otel-collector &&
    mount -t tmpfs -o size=64k,mode=0755 tmpfs /var/log/otel-collector &&
    { dd if=/dev/zero of=/var/log/otel-collector/filler bs=4k 2>/dev/null; true; } &&
    truncate -s -4096 /var/log/otel-collector/filler && { "$@"; status=$?; } &&
    cp /var/log/otel-collector/process-metrics.log "$SANDBOX/full.log"; exit "$status"' _
  [ "$(grep -vx Terminated <<<"$stderr")" = "process-metrics-logger: could not append to $LOG (No space left on device); 4 of this sweep's 20 records not written" ]
  run /usr/bin/python3 "$HARNESS_DIR/check-process-log.py" "$SANDBOX/full.log"
  [ "$output" = 16 ]
}

# A write that the disk cut short used to leave half a record at the end of
# the log: the next sweep's first record was glued onto it, one line that is
# not JSON (the collector drops it), two records lost.
@test "a disk that fills in the middle of a record: the log keeps whole lines only, and the next sweep's records follow them" {
  gone_listing 1 1
  run_logger
  # Records of 300 bytes with 4096 bytes free: 13 fit whole, the 14th in part.
  local name_length=$((1 + 300 - $(stat -c %s "$(host_path "$LOG")")))
  rm -f "$(host_path "$LOG")"
  gone_listing 20 "$name_length"
  # The first pause frees the disk, the second ends the run.
  fake_tool sleep "if [ \"\$(grep -c '^sleep ' $SANDBOX/calls.log)\" -eq 1 ]; then
      cp /var/log/otel-collector/process-metrics.log $SANDBOX/full.log; rm /var/log/otel-collector/filler
    else kill -TERM \"\$PPID\"; fi"
  : >"$SANDBOX/calls.log"
  run --separate-stderr in_sandbox bash -c 'mkdir -p /var/log/otel-collector &&
    mount -t tmpfs -o size=64k,mode=0755 tmpfs /var/log/otel-collector &&
    { dd if=/dev/zero of=/var/log/otel-collector/filler bs=4k 2>/dev/null; true; } &&
    truncate -s -4096 /var/log/otel-collector/filler && { "$@"; status=$?; } &&
    cp /var/log/otel-collector/process-metrics.log "$SANDBOX/after.log"; exit "$status"' _ bash "$LOGGER"
  [ "$status" -eq 143 ]
  [ "$(grep -vx Terminated <<<"$stderr")" = "process-metrics-logger: could not append to $LOG (No space left on device); 7 of this sweep's 20 records not written" ]
  [ "$(tail -c 1 "$SANDBOX/full.log" | od -An -c | tr -d ' ')" = '\n' ]
  run /usr/bin/python3 "$HARNESS_DIR/check-process-log.py" "$SANDBOX/full.log"
  [ "$output" = 13 ]
  run /usr/bin/python3 "$HARNESS_DIR/check-process-log.py" "$SANDBOX/after.log"
  [ "$output" = 33 ]
}

# Two loggers at once (a copy started by hand, or a restart that overlaps the
# old one) used to measure the same oversized log; the second then moved
# away and deleted the fresh log the first had started since, and both said
# they had discarded it.
@test "two loggers at once: an oversized log is discarded once, and the fresh log started since is kept" {
  seed_file "$LOG" ""
  truncate -s 52428801 "$(host_path "$LOG")"
  gone_listing 1
  # B's first size measure is answered only once A has discarded the log and
  # begun a new one, as a slow B would see it.
  fake_tool stat 'size=$(/usr/bin/stat "$@"); status=$?
    if [ "$LOGGER_NAME" = B ] && [ "$1" = -c%s ] && [ "$status" = 0 ] && [ ! -e "$SANDBOX/b-measured" ]; then
      touch "$SANDBOX/b-measured"
      for _ in $(seq 6000); do [ -e "$SANDBOX/a-done" ] && break; /bin/sleep 0.05; done
    fi
    [ -z "$size" ] || printf "%s\n" "$size"; exit "$status"'
  # A sweeps twice; its second pause, and B'"'"'s first, end that logger.
  fake_tool sleep 'if [ "$LOGGER_NAME" = A ] && [ ! -e "$SANDBOX/a-swept" ]; then touch "$SANDBOX/a-swept"; exit 0; fi
    [ "$LOGGER_NAME" = A ] && touch "$SANDBOX/a-done"
    kill -TERM "$PPID"'
  run --separate-stderr in_sandbox bash -c '
    LOGGER_NAME=B bash "$1" 2>"$SANDBOX/b.err" &
    b=$!
    until [ -e "$SANDBOX/b-measured" ] || ! kill -0 "$b" 2>/dev/null; do /bin/sleep 0.05; done
    LOGGER_NAME=A bash "$1" 2>"$SANDBOX/a.err"
    wait "$b"
    true' _ "$LOGGER"
  cat "$SANDBOX/a.err" "$SANDBOX/b.err"
  [ -e "$SANDBOX/a-done" ]
  [ "$(cat "$SANDBOX/a.err" "$SANDBOX/b.err" | grep -c '^process-metrics-logger: discarded the process log at ')" -eq 1 ]
  # A's second sweep started the log anew: its record is there.
  run /usr/bin/python3 "$HARNESS_DIR/check-process-log.py" "$(host_path "$LOG")"
  [ "$output" = 1 ]
}

# BusyBox's ps refuses the columns: such a host gets no records, and the
# journal used to give the exit status alone.
@test "a failing ps: the journal line gives the first line of what ps said (BusyBox's ps)" {
  local reason
  reason=$(busybox ps -e -o pid=,ppid=,user:32=,pcpu=,pmem=,vsz=,rss=,tty=,stat=,start=,time=,comm= 2>&1 >/dev/null | head -n 1) ||
    skip "busybox is not installed"
  [ -n "$reason" ]
  fake_tool ps 'exec busybox ps "$@"'
  run_logger
  [ ! -e "$(host_path "$LOG")" ]
  [ "$(grep -vx Terminated <<<"$stderr")" = "process-metrics-logger: ps failed (exit status 1): $reason; no records this sweep" ]
}

# Without timeout, docker was never asked (it is asked only under a time
# limit) and container names were empty without a word.
@test "a host without timeout: container names stay empty, docker is not asked, and the journal says why once" {
  start_sleeper /bin/sleep
  fake_tool ps "exec /bin/ps -p ${SLEEPERS[0]} \"\${@:2}\""
  printf '0::/system.slice/docker-%s.scope\n' "$(printf 'a%.0s' {1..64})" >"$SANDBOX/cgroup-a"
  fake_tool docker 'echo registry.test/app:1.0'
  # The first pause lets a second sweep run, the second ends the run.
  fake_tool sleep "if [ \"\$(grep -c '^sleep ' $SANDBOX/calls.log)\" -ge 2 ]; then kill -TERM \"\$PPID\"; fi"
  run --separate-stderr in_sandbox "$HARNESS_DIR/without-programs" timeout -- \
    "$HARNESS_DIR/with-cgroup-files" "${SLEEPERS[0]}" "$SANDBOX/cgroup-a" -- bash "$LOGGER"
  [ "$status" -eq 143 ]
  [ "$(calls sleep | wc -l)" -eq 2 ]
  [ "$(grep -vx Terminated <<<"$stderr")" = "process-metrics-logger: timeout (coreutils) not found; docker is only asked under a time limit, so container names stay empty until it is installed" ]
  [ -z "$(calls docker)" ]
  diff <(jq -r '[.pid, .container] | @tsv' "$(host_path "$LOG")") <(printf '%s\t\n' "${SLEEPERS[0]}" "${SLEEPERS[0]}")
}

# one_process_listing: a fake ps listing one process that no longer exists.
one_process_listing() {
  fake_tool ps "printf '%s\n' '$(cat /proc/sys/kernel/pid_max)       1 root      0.0  0.0      0     0 ?        S    09:08:07 00:00:00 one'"
}

# The log directory is root's, so only root can plant these; the logger
# must not write through them all the same.
@test "a link, FIFO or directory at the log's path is neither written through nor waited on, and the journal says so" {
  local kind target=/var/lib/planted-target
  one_process_listing
  for kind in link-to-file dangling-link fifo directory; do
    echo "--- $kind"
    rm -rf "$(host_path /var/log/otel-collector)" "$(host_path "$target")"
    mkdir -p "$(host_path /var/log/otel-collector)" "$(host_path /var/lib)"
    case $kind in
      link-to-file) : >"$(host_path "$target")"; ln -s "$target" "$(host_path "$LOG")" ;;
      dangling-link) ln -s "$target" "$(host_path "$LOG")" ;;
      fifo) mkfifo "$(host_path "$LOG")" ;;
      directory) mkdir "$(host_path "$LOG")" ;;
    esac
    : >"$SANDBOX/calls.log"
    # A FIFO opened for writing would wait for a reader for ever.
    run_logger timeout 20
    [ "$(grep -vx Terminated <<<"$stderr")" = "process-metrics-logger: $LOG is not a regular file; no records until it is removed" ]
    # Nothing reached the link's target, nor was it created.
    case $kind in
      link-to-file) [ ! -s "$(host_path "$target")" ] ;;
      dangling-link) [ ! -e "$(host_path "$target")" ] ;;
      directory) [ -z "$(ls -A "$(host_path "$LOG")")" ] ;;
    esac
  done
}

# Where /var/log is writable by a group (Ubuntu: syslog), that group could
# remake a removed log directory as its own, or put a link in its place, and
# swap the log between a file and a link while root appended: the logger
# used to write wherever that led.
@test "a log directory another account owns or can write, or a link another account made, gets no record; root's own link is used" {
  local kind dir=/var/log/otel-collector target=/var/lib/planted-logs expected
  one_process_listing
  for kind in owned-by-nobody group-writable sticky-world-writable link-by-nobody link-by-root; do
    echo "--- $kind"
    rm -rf "$(host_path "$dir")" "$(host_path "$target")"
    mkdir -p "$(host_path /var/log)" "$(host_path "$target")"
    chmod 0755 "$(host_path "$target")"
    case $kind in
      owned-by-nobody) mkdir -m 0755 "$(host_path "$dir")"; chown 65534:65534 "$(host_path "$dir")"
        expected="process-metrics-logger: $dir is not root's alone (owner uid 65534, mode 755); no records until it is" ;;
      group-writable) mkdir -m 0775 "$(host_path "$dir")"
        expected="process-metrics-logger: $dir is not root's alone (owner uid 0, mode 775); no records until it is" ;;
      sticky-world-writable) mkdir -m 1777 "$(host_path "$dir")"
        expected="process-metrics-logger: $dir is not root's alone (owner uid 0, mode 1777); no records until it is" ;;
      link-by-nobody) ln -s "$target" "$(host_path "$dir")"; chown -h 65534:65534 "$(host_path "$dir")"
        expected="process-metrics-logger: $dir is a link that another account made; no records until it is removed" ;;
      link-by-root) ln -s "$target" "$(host_path "$dir")"; expected='' ;;
    esac
    : >"$SANDBOX/calls.log"
    run_logger
    [ "$(grep -vx Terminated <<<"$stderr" || true)" = "$expected" ]
    if [ "$kind" = link-by-root ]; then
      run /usr/bin/python3 "$HARNESS_DIR/check-process-log.py" "$(host_path "$target")/process-metrics.log"
      [ "$output" = 1 ]
    else
      [ -z "$(ls -A "$(host_path "$target")")" ]
      [ ! -L "$(host_path "$dir")" ] || [ ! -e "$(host_path "$dir")/process-metrics.log" ]
      [ -L "$(host_path "$dir")" ] || [ -z "$(ls -A "$(host_path "$dir")")" ]
    fi
  done
}

# Discarding renames the log to ".old" and deletes that: a directory there
# used to take the log in, where it stayed and grew; a link there must be
# replaced, not followed.
@test "an oversized log is discarded whatever stands at the .old path" {
  local kind target=/var/lib/planted-target
  fake_tool ps
  for kind in directory link-to-file; do
    echo "--- $kind"
    rm -rf "$(host_path /var/log/otel-collector)" "$(host_path "$target")"
    mkdir -p "$(host_path /var/lib)"
    seed_file "$LOG" ""
    truncate -s 52428801 "$(host_path "$LOG")"
    case $kind in
      directory) mkdir "$(host_path "$LOG.old")" ;;
      link-to-file) printf 'keep\n' >"$(host_path "$target")"; ln -s "$target" "$(host_path "$LOG.old")" ;;
    esac
    : >"$SANDBOX/calls.log"
    run_logger
    grep -vx Terminated <<<"$stderr"
    [ "$(grep -vx Terminated <<<"$stderr" | grep -c '^process-metrics-logger: discarded the process log at 52428801 bytes (limit 52428800)')" -eq 1 ]
    [ ! -e "$(host_path "$LOG")" ]
    # (a condition joined by && asserts only its last part)
    if [ $kind = directory ]; then
      [ -d "$(host_path "$LOG.old")" ]
      [ -z "$(ls -A "$(host_path "$LOG.old")")" ]
    else
      [ ! -e "$(host_path "$LOG.old")" ]
      [ "$(cat "$(host_path "$target")")" = keep ]
    fi
  done
}

@test "the log directory removed between sweeps is made again before the next sweep" {
  one_process_listing
  # The first pause removes the directory, the second ends the run.
  fake_tool sleep "if [ \"\$(grep -c '^sleep ' $SANDBOX/calls.log)\" -eq 1 ]; then rm -rf /var/log/otel-collector; else kill -TERM \"\$PPID\"; fi"
  run --separate-stderr in_sandbox bash "$LOGGER"
  [ "$status" -eq 143 ]
  [ "$(calls sleep | wc -l)" -eq 2 ]
  run ! grep -vx Terminated <<<"$stderr"
  run /usr/bin/python3 "$HARNESS_DIR/check-process-log.py" "$(host_path "$LOG")"
  [ "$output" = 1 ]
}

# A here-string longer than a pipe holds goes through a temporary file: with
# /tmp full, a host of more than about 550 processes got no records at all.
@test "a listing of 1,000 processes gets its records with /tmp full" {
  local gone i
  gone=$(cat /proc/sys/kernel/pid_max)
  for ((i = 0; i < 1000; i++)); do
    printf '%s       1 root                              0.0  0.0      0     0 ?        S    09:08:07 00:00:00 process-%s\n' \
      "$((gone + i))" "$i"
  done >"$SANDBOX/listing"
  [ "$(stat -c %s "$SANDBOX/listing")" -gt 65536 ]   # more than a pipe holds
  fake_tool ps "cat $SANDBOX/listing"
  # The directory for temporary files (TMPDIR, /tmp when unset) is full.
  mkdir "$SANDBOX/full-tmp"
  run_logger bash -c 'mount -t tmpfs -o size=16k tmpfs "$SANDBOX/full-tmp" &&
    { dd if=/dev/zero of="$SANDBOX/full-tmp/filler" bs=4k 2>/dev/null; true; } &&
    TMPDIR=$SANDBOX/full-tmp exec "$@"' _
  run ! grep -vx Terminated <<<"$stderr"
  run /usr/bin/python3 "$HARNESS_DIR/check-process-log.py" "$(host_path "$LOG")"
  [ "$output" = 1000 ]
}

# A docker that never answers used to hold the sweep, and so the logger, for
# good, with the service still shown active.
@test "a hung docker: the sweep's one lookup ends after 5 seconds, every container empty, and the sweep goes on" {
  local pids
  for _ in 1 2 3; do start_sleeper /bin/sleep; done
  pids=$(IFS=,; echo "${SLEEPERS[*]}")
  fake_tool ps "exec /bin/ps -p $pids \"\${@:2}\""
  printf '0::/system.slice/docker-%s.scope\n' "$(printf 'a%.0s' {1..64})" >"$SANDBOX/cgroup-a"
  printf '0::/system.slice/docker-%s.scope\n' "$(printf 'b%.0s' {1..64})" >"$SANDBOX/cgroup-b"
  fake_tool docker 'exec -a "$SANDBOX/hung-docker" /bin/sleep 3600'
  SECONDS=0
  run_logger timeout 60 "$HARNESS_DIR/with-cgroup-files" \
    "${SLEEPERS[0]}" "$SANDBOX/cgroup-a" "${SLEEPERS[1]}" "$SANDBOX/cgroup-b" --
  echo "$stderr"
  # It waited the limit out (the run itself would end at 60 seconds if the
  # lookup never did); only that lower bound is timed.
  [ "$SECONDS" -ge 5 ]
  [ "$(calls docker | wc -l)" -eq 1 ]
  [ "$(grep -vx Terminated <<<"$stderr")" = "process-metrics-logger: docker inspect did not answer within 5 seconds; container names stay empty this sweep" ]
  diff <(jq -r '[.pid, .container] | @tsv' "$(host_path "$LOG")" | sort) \
    <(printf '%s\t\n' "${SLEEPERS[@]}" | sort)
  # No docker is left behind.
  run ! pgrep -f "^$SANDBOX/hung-docker"
}

# The fixed host of process-fixture.py: every path through the listing's
# columns, every container form, hostile names and images, failing and
# silent lookups. Its records, journal lines and docker calls are compared
# byte for byte with those the logger wrote when it parsed each line in bash
# (tests/cli/fixtures/process-logger), under each awk.
@test "a fixed host: records, journal lines and docker calls byte for byte as before, under mawk, gawk and BusyBox awk" {
  local awk expected=$ORVANE_SOURCE_DIR/tests/cli/fixtures/process-logger
  /usr/bin/python3 "$HARNESS_DIR/process-fixture.py" "$SANDBOX/host"
  fake_tool ps "cat $SANDBOX/host/listing"
  # The engine's answers: hostile images, one that fails, one empty.
  fake_docker "$(printf '0123abcdef%.0s' {1..7} | head -c 64)=registry.test/app:1.0" \
    "$(printf 'b%.0s' {1..64})=registry.test/v2:2.0" \
    "$(printf '0123456789abcdef%.0s' 1 2 3 4)=registry.test/pod:3.0" \
    "$(printf 'c0ffee01%056d' 0)="'reg"istry\\te"st:1' \
    "$(printf 'c0ffee02%056d' 0)="$'line1\nline2\n' \
    "$(printf 'c0ffee03%056d' 0)="$'ctl\001\037\177\t\303\274\377\n' \
    "$(printf 'c0ffee05%056d' 0)="
  for awk in "${AWKS[@]}"; do
    echo "--- $awk"
    # shellcheck disable=SC2086  # "busybox awk" is two words
    use_awk $awk
    rm -f "$(host_path "$LOG")"
    : >"$SANDBOX/calls.log"
    run_logger "$HARNESS_DIR/with-proc" "$SANDBOX/host/proc"
    sed -E 's/^\{"timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z",/{"timestamp":"T",/' \
      "$(host_path "$LOG")" >"$SANDBOX/records"
    grep -vx Terminated <<<"$stderr" >"$SANDBOX/journal" || true
    calls docker >"$SANDBOX/docker-calls"
    diff "$expected/records" "$SANDBOX/records"
    diff "$expected/journal" "$SANDBOX/journal"
    diff "$expected/docker-calls" "$SANDBOX/docker-calls"
  done
}
