#!/bin/bash
# Process metrics logger: every 30 seconds, writes one JSON object per process
# (one a line) to /var/log/otel-collector/process-metrics.log for the
# collector's file log receiver (filelog/process).
#
# This runs on every host for as long as the host is up, so a sweep starts no
# program per process: the listing comes from one `ps` call, one awk pass
# reads /proc and builds every record, the container engine is asked once a
# sweep for all its containers, and bash appends the records to the log,
# opened once.

LOG_DIR=/var/log/otel-collector
LOG_FILE=$LOG_DIR/process-metrics.log
SWEEP_PAUSE_SECONDS=30
MAX_LOG_BYTES=52428800   # 50 MiB; a larger log is discarded after a sweep
DOCKER_TIMEOUT_SECONDS=5   # a container engine that does not answer must not stop the sweep
MAX_CONTAINERS=512         # the containers whose names one sweep asks the engine for

# Byte-wise pattern matching below, in awk too, and the same output from
# docker and stat whatever the host's locale. (`exec` inside the command
# substitutions below saves bash a second fork when the command has a
# redirection.)
export LC_ALL=C

# One line per process, in this column order. `user` gets room for the longest
# name useradd allows, since ps would otherwise cut names at 8 characters.
# C.UTF-8 keeps non-ASCII command names intact (ps replaces control characters
# and malformed UTF-8 with "?"); where that locale is missing ps falls back to
# C, which replaces every non-ASCII byte. Numbers and the start column are the
# same in both.
PS_COLUMNS=pid=,ppid=,user:32=,pcpu=,pmem=,vsz=,rss=,tty=,stat=,start=,time=,comm=

# The awk pass: the listing in, one record a line out; skipped lines and a
# container engine that does not answer go to the journal. POSIX awk only, so
# that mawk (Debian, Ubuntu), gawk (RHEL, SUSE) and BusyBox's awk all serve;
# every value is kept as the text the listing or /proc gave, never turned into
# a number.
#
# The listing's columns: user, start and comm can hold blanks ("john doe"
# from a directory service; start is "HH:MM:SS" or, for a process older than
# a day, "Mmm DD"; comm is whatever the program named itself). ps ends the
# right-aligned time column with exactly one blank before comm, so comm is
# the rest of the line, leading or inner blanks included. The usual line (a
# one-word user, a one-word command name) is split on blanks and its columns
# checked by shape; any other line takes the full form, where user is the
# longest text that leaves a whole set of the columns after it: comm is at
# most 15 bytes, too short to hold the eight columns between user and comm,
# so no later split can match.
#
# Container: a cgroup that the container engine made names it, and only
# such a one: "/docker/<id>" (Docker's cgroupfs driver), or
# "docker-<id>.scope" (its systemd driver, the default on cgroup v2 hosts)
# directly under system.slice or anywhere under a Kubernetes pod's kubepods
# slice, <id> being the full 64 hexadecimal digits the engine gives every
# container. Any account may name cgroups of its own in its user slice
# (systemd-run --user --scope -u docker-<hex>.scope), and the engine resolves
# any unique prefix of an ID: a shorter run of digits, or a scope anywhere
# else, would let it choose the container its processes are logged in. The
# first line of /proc/PID/cgroup that names one counts.
# The images come from one `docker inspect` of every container of the sweep
# (at most MAX_CONTAINERS of them), once the listing is read, under a time
# limit: a hung engine would otherwise hold the sweep, and every later one,
# for good, and a host full of containers would wait for one engine call
# each. Each container's answer is its ID, the length of its image's name in
# bytes and the name, so that a name can be told apart from the next whatever
# it holds; a container the engine does not know (gone since the listing) is
# left out of its answer and gets an empty name. The command's exit status
# comes back on its output's last line: close()'s value differs between awks.
#
# Listed processes end while we look at them: one that has gone since the
# listing has no cgroup file, so neither file is read (the container is empty
# and threads 0).
# shellcheck disable=SC2016  # awk's text, not the shell's
PROCESS_RECORDS='
BEGIN {
  for (i = 1; i < 32; i++) escaped[sprintf("%c", i)] = sprintf("\\u%04x", i)
  escaped[sprintf("%c", 127)] = "\\u007f"
  control = "[" sprintf("%c", 1) "-" sprintf("%c", 31) sprintf("%c", 127) "]"
  start_clock = "^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]$"
  columns_after_user = "^ +[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+ +[^ ]+ +[^ ]+ +([0-9][0-9]:[0-9][0-9]:[0-9][0-9]|[A-Za-z][a-z][a-z] [ 0-9][0-9]) +[0-9:-]+ "
}

# json(TEXT): TEXT as the inside of a JSON string.
function json(text,    out, i, n, c) {
  if (!index(text, "\\") && !index(text, "\"") && text !~ control) return text
  out = ""
  n = length(text)
  for (i = 1; i <= n; i++) {
    c = substr(text, i, 1)
    if (c == "\\") out = out "\\\\"
    else if (c == "\"") out = out "\\\""
    else if (c in escaped) out = out escaped[c]
    else out = out c
  }
  return out
}

# words(W, FROM, TO): the words W[FROM..TO] joined by one blank.
function words(w, from, to,    text, i) {
  text = ""
  for (i = from; i <= to; i++) text = text (i > from ? " " : "") w[i]
  return text
}

# quick_columns(LINE): sets the column variables from a usual line; fails for
# any other.
function quick_columns(line,    w, n, o, tail) {
  n = split(line, w, / +/)
  o = (w[1] == "") ? 1 : 0
  if (n > o && w[n] == "") n--
  start_time = w[10 + o]
  cpu_time = ""
  name = ""
  if (start_time ~ start_clock) {
    cpu_time = w[11 + o]
    name = words(w, 12 + o, n)
  } else if (start_time ~ /^[A-Za-z][a-z][a-z]$/ && w[11 + o] ~ /^[0-9][0-9]$/) {
    start_time = start_time " " w[11 + o]
    cpu_time = w[12 + o]
    name = words(w, 13 + o, n)
  }
  # The command name is what follows the time column and one blank: the
  # words rejoined must be exactly the line end.
  tail = " " cpu_time " " name
  if (cpu_time == "" || cpu_time ~ /[^0-9:-]/ || (w[1 + o] w[2 + o] w[6 + o] w[7 + o]) ~ /[^0-9]/ ||
      (w[4 + o] w[5 + o]) ~ /[^0-9.]/ || w[5 + o] == "" || length(tail) > length(line) ||
      substr(line, length(line) - length(tail) + 1) != tail) return 0
  pid = w[1 + o]; ppid = w[2 + o]; user = w[3 + o]; cpu = w[4 + o]; memory = w[5 + o]
  vsz = w[6 + o]; rss = w[7 + o]; tty = w[8 + o]; state = w[9 + o]
  return 1
}

# token(): the next blank-separated word of `rest`, taken off it.
function token(    word) {
  sub(/^ +/, "", rest)
  match(rest, /^[^ ]*/)
  word = substr(rest, 1, RLENGTH)
  rest = substr(rest, RLENGTH + 1)
  return word
}

# full_columns(LINE): sets the column variables from any line of the listing
# whose columns can be told apart; fails for a line that is not a process.
function full_columns(line,    head, end) {
  if (!match(line, /^ *[0-9]+ +[0-9]+ +/)) return 0
  head = substr(line, 1, RLENGTH)
  line = substr(line, RLENGTH + 1)
  # user ends at the last word end that leaves all the columns after it.
  for (end = length(line) - 1; end > 0; end--)
    if (substr(line, end + 1, 1) == " " && substr(line, end, 1) != " " &&
        substr(line, end + 1) ~ columns_after_user) break
  if (end < 1) return 0
  rest = head
  pid = token(); ppid = token()
  user = substr(line, 1, end)
  rest = substr(line, end + 1)
  cpu = token(); memory = token(); vsz = token(); rss = token(); tty = token(); state = token()
  sub(/^ +/, "", rest)
  if (rest ~ /^[0-9]/) { start_time = substr(rest, 1, 8); rest = substr(rest, 9) }
  else { start_time = substr(rest, 1, 6); rest = substr(rest, 7) }
  sub(/^ +/, "", rest)
  match(rest, /^[0-9:-]+/)
  cpu_time = substr(rest, 1, RLENGTH)
  name = substr(rest, RLENGTH + 2)
  return 1
}

# container_id(PATH): the container ID that the cgroup PATH names, when the
# engine made it; empty otherwise.
function container_id(path,    at, id, rest) {
  if (substr(path, 1, 8) == "/docker/") {
    id = substr(path, 9, 64)
    rest = substr(path, 73)
  } else {
    # at: where "/docker-" begins.
    if (substr(path, 1, 21) == "/system.slice/docker-") at = 14
    else if (path ~ /^\/kubepods[.\/]/ && match(path, /\/docker-[0-9a-f]+\.scope/)) at = RSTART
    else return ""
    id = substr(path, at + 8, 64)
    rest = substr(path, at + 72)
    if (substr(rest, 1, 6) != ".scope") return ""
    rest = substr(rest, 7)
  }
  if (length(id) != 64 || id ~ /[^0-9a-f]/ || (rest != "" && substr(rest, 1, 1) != "/")) return ""
  return id
}

# ask_engine(): fills image_of[ID] for every ID in `containers`, escaped,
# from one `docker inspect`; empty for those it does not answer.
function ask_engine(    command, i, n, lines, status, line, id, want, text) {
  command = "exec 2>/dev/null; timeout -k 1 " docker_timeout \
    " docker inspect --format '\''{{.Id}} {{len .Config.Image}} {{.Config.Image}}'\''"
  for (i = 1; i <= container_count; i++) command = command " " containers[i]
  command = command "; printf '\''\\n%s\\n'\'' \"$?\""
  n = 0
  while ((command | getline line) > 0) lines[++n] = line
  close(command)
  status = lines[n]
  if (status == 124 || status == 137) {
    printf "process-metrics-logger: docker inspect did not answer within %s seconds; container names stay empty this sweep\n", \
      docker_timeout > "/dev/stderr"
    return
  }
  for (i = 1; i < n; ) {
    line = lines[i++]
    if (!match(line, /^[0-9a-f]+ [0-9]+ /)) continue
    id = substr(line, 1, index(line, " ") - 1)
    want = substr(line, length(id) + 2, RLENGTH - length(id) - 2) + 0
    text = substr(line, RLENGTH + 1)
    # A name that holds line feeds goes on over the next lines.
    while (length(text) < want && i < n) text = text "\n" lines[i++]
    if (!(id in wanted) || length(text) != want) continue
    # As a command substitution would: without its trailing line feeds.
    sub(/\n+$/, "", text)
    image_of[id] = json(text)
  }
}

$0 == "" { next }

{
  if (!quick_columns($0) && !full_columns($0)) {
    printf "process-metrics-logger: skipping unrecognised ps line: %s\n", $0 > "/dev/stderr"
    next
  }
  id = ""
  threads = 0
  file = "/proc/" pid "/cgroup"
  found = (getline text < file)
  if (found >= 0) {
    # A line is "hierarchy:controllers:path".
    for (; found > 0; found = (getline text < file))
      if (index(text, "docker") && sub(/^[^:]*:[^:]*:/, "", text) && (id = container_id(text)) != "") break
    close(file)
    if (id != "" && !(id in wanted)) {
      if (container_count < max_containers) {
        wanted[id] = 1
        containers[++container_count] = id
      } else if (!too_many) {
        too_many = 1
        printf "process-metrics-logger: more than %s containers in this sweep; the names of the others stay empty\n", \
          max_containers > "/dev/stderr"
      }
    }
    # Never the first line (Name: is).
    file = "/proc/" pid "/status"
    for (n = 1; (getline text < file) > 0; n++)
      if (n > 1 && substr(text, 1, 8) == "Threads:" && match(text, /^Threads:[ \t]*[0-9]+/)) {
        threads = substr(text, RSTART, RLENGTH)
        sub(/^Threads:[ \t]*/, "", threads)
        break
      }
    close(file)
  }
  # A container is named once the engine has answered, after the
  # listing: its record, and every record after it, waits here until then.
  if (id == "" && !records) {
    printf "{\"timestamp\":\"%s\",\"pid\":%s,\"ppid\":%s,\"user\":\"%s\",\"cpu_percent\":%s,\"memory_percent\":%s,\"vsz_kb\":%s,\"rss_kb\":%s,\"tty\":\"%s\",\"state\":\"%s\",\"start_time\":\"%s\",\"cpu_time\":\"%s\",\"process_name\":\"%s\",\"container\":\"\",\"threads\":%s}\n", \
      timestamp, pid, ppid, json(user), cpu, memory, vsz, rss, json(tty), json(state), start_time, cpu_time, json(name), threads
    next
  }
  records++
  head[records] = sprintf("{\"timestamp\":\"%s\",\"pid\":%s,\"ppid\":%s,\"user\":\"%s\",\"cpu_percent\":%s,\"memory_percent\":%s,\"vsz_kb\":%s,\"rss_kb\":%s,\"tty\":\"%s\",\"state\":\"%s\",\"start_time\":\"%s\",\"cpu_time\":\"%s\",\"process_name\":\"%s\",\"container\":\"", \
    timestamp, pid, ppid, json(user), cpu, memory, vsz, rss, json(tty), json(state), start_time, cpu_time, json(name))
  in_container[records] = id
  tail[records] = "\",\"threads\":" threads "}"
}

END {
  if (container_count && can_time_out) ask_engine()
  for (i = 1; i <= records; i++) {
    id = in_container[i]
    print head[i] (id == "" ? "" : image_of[id]) tail[i]
  }
}
'

# ps's standard error reaches us behind this mark, after its listing.
ERROR_MARK=$'\n\x1f'

# first_error_line: once its input ends (ps has exited), writes ERROR_MARK and
# the first line of that input; the rest is read and dropped.
first_error_line() {
  local line='' rest
  IFS= read -r line
  while IFS= read -r rest; do :; done
  printf '%s%s' "$ERROR_MARK" "$line"
}

# open_log_directory: opens the log directory as log_dir_fd, making it when
# it is missing, and fails with a journal line unless it is root's alone:
# owned by root and writable by no other account, whether it stands at its
# path or at the end of a link that root made. Everything the sweep does in
# it goes through that descriptor (log_path), never through the path again:
# where /var/log is writable by a group (Ubuntu's syslog), that group can
# rename the directory and put another in its place at any moment, or swap
# the log for a link in a directory of its own; inside a directory that is
# root's alone no other account can swap an entry.
# It also sets log_bytes to the log's size then (0 when there is none),
# which the sweep adds its own records to: the size is asked of stat after
# the sweep only when that count reaches the limit.
log_dir_fd='' log_path='' log_bytes=''
open_log_directory() {
  local lines at_path opened log owner mode
  # The directory may have been removed since the last sweep (log cleanup
  # by hand or by a tool): every record would be lost until a restart.
  [[ -d $LOG_DIR ]] || mkdir -p "$LOG_DIR"
  if ! { exec {log_dir_fd}<"$LOG_DIR"; } 2>/dev/null; then
    log_dir_fd=''
    printf 'process-metrics-logger: cannot open the log directory %s; no records this sweep\n' "$LOG_DIR" >&2
    return 1
  fi
  # "uid mode size type" of the path itself (a link is not followed), of the
  # directory opened and of the log in it, if there is one.
  lines=$(exec stat -c '%u %a %s %F' "$LOG_DIR" "/proc/self/fd/$log_dir_fd/" \
    "/proc/self/fd/$log_dir_fd/${LOG_FILE##*/}" 2>/dev/null)
  at_path=${lines%%$'\n'*} opened=${lines#*$'\n'} log=${opened#*$'\n'} opened=${opened%%$'\n'*}
  [[ $log != "$opened" ]] || log=''
  owner=${opened%% *} mode=${opened#* } mode=${mode%% *}
  log_bytes=0
  [[ $log =~ ^[0-9]+\ [0-7]+\ ([0-9]+)\ regular(\ empty)?\ file$ ]] && log_bytes=${BASH_REMATCH[1]}
  if [[ $opened != *' directory' || $owner != 0 || ! $mode =~ ^[0-7]+$ ]] || ((8#$mode & 8#022)); then
    printf "process-metrics-logger: %s is not root's alone (owner uid %s, mode %s); no records until it is\n" \
      "$LOG_DIR" "${owner:-unknown}" "${mode:-unknown}" >&2
  elif [[ $at_path != *' directory' && $at_path != '0 '*' symbolic link' ]] || ! [[ $LOG_DIR -ef /proc/self/fd/$log_dir_fd ]]; then
    printf "process-metrics-logger: %s is a link that another account made; no records until it is removed\n" "$LOG_DIR" >&2
  else
    log_path=/proc/self/fd/$log_dir_fd/${LOG_FILE##*/}
    return 0
  fi
  close_log_directory
  return 1
}

close_log_directory() {
  [[ -z $log_dir_fd ]] || exec {log_dir_fd}<&-
  log_dir_fd='' log_path='' log_bytes=''
}

# cut_partial_record RECORD: after RECORD could not be appended whole (a
# disk that filled during the write takes part of it), cuts the log back to
# the line feed before it, so that the log holds whole lines only; the next
# sweep would otherwise glue its first record onto the half one, a line that
# is not JSON. Nothing is cut unless the log ends in a beginning of RECORD.
cut_partial_record() {
  local size end
  size=$(exec stat -L -c %s "/proc/self/fd/$log_fd" 2>/dev/null)
  [[ $size =~ ^[0-9]+$ ]] || return 0
  # The x keeps a last line feed from being dropped with the substitution.
  { end=$(exec tail -c "$((${#1} + 1))" "/proc/self/fd/$log_fd"; printf x); } 2>/dev/null
  end=${end%x}
  if [[ $end == *$'\n'* ]]; then
    end=${end##*$'\n'}
  elif ((${#end} != size)); then
    return 0
  fi
  [[ -n $end && ${1:0:${#end}} == "$end" ]] || return 0
  truncate -s "$((size - ${#end}))" "/proc/self/fd/$log_fd"
}

# append_records: appends each of `records` as a line to the log, the log
# opened once, each record in one write, so that the collector, reading
# along, never meets half a record. The first record that cannot be appended
# ends the appending for this sweep (on a full disk every other would fail
# too), and one journal line says why and how many records were lost. The
# log is opened in the directory checked at the start of the sweep, where no
# other account can have put anything since.
log_fd=''
append_records() {
  local report written reason
  # Only a regular file is written to. A link would be followed to wherever
  # it points (and the size rule would read the link's own size), a FIFO
  # would block the logger, anything else cannot take records. It is left
  # for whoever put it there to remove.
  if [[ -L $log_path || (-e $log_path && ! -f $log_path) ]]; then
    printf 'process-metrics-logger: %s is not a regular file; no records until it is removed\n' "$LOG_FILE" >&2
    return 0
  fi
  if ! { exec {log_fd}>>"$log_path"; } 2>/dev/null; then
    printf "process-metrics-logger: could not open %s; this sweep's %s records not written\n" "$LOG_FILE" "${#records[@]}" >&2
    return 0
  fi
  # In a subshell: the shell's own message about a failed write is caught
  # for the journal line, and the count of records written comes after it.
  report=$(
    i=0
    { for ((i = 0; i < ${#records[@]}; i++)); do printf '%s\n' "${records[i]}" || break; done; } 2>&1 >&"$log_fd"
    printf '\n%s' "$i"
  )
  written=${report##*$'\n'}
  if ((written == ${#records[@]})); then
    # One line feed a record: the output's between them, and the last one.
    log_bytes=$((log_bytes + ${#output} + 1))
  else
    log_bytes=''   # unknown: stat tells after the sweep
    cut_partial_record "${records[written]}"
    reason=${report%$'\n'*}
    reason=${reason%%$'\n'*}
    reason=${reason##*: }
    printf "process-metrics-logger: could not append to %s (%s); %s of this sweep's %s records not written\n" \
      "$LOG_FILE" "${reason:-unknown reason}" "$((${#records[@]} - written))" "${#records[@]}" >&2
  fi
  exec {log_fd}>&-
  log_fd=''
}

timeout_reported=0
sweep() {
  local timestamp output listing ps_status ps_error can_time_out=1
  local -a records
  local - IFS=' '   # word splitting on blanks only, and no globbing, in here
  set -f
  TZ=UTC0 printf -v timestamp '%(%Y-%m-%dT%H:%M:%SZ)T' -1

  open_log_directory || return 0
  # Checked before the listing as well: a sweep that could not write would
  # otherwise list and look up every process for nothing.
  if [[ -L $log_path || (-e $log_path && ! -f $log_path) ]]; then
    printf 'process-metrics-logger: %s is not a regular file; no records until it is removed\n' "$LOG_FILE" >&2
    return 0
  fi

  # A failing ps gives no records this sweep, even if it printed some lines;
  # the first line of what it said on standard error tells the journal why
  # (BusyBox's ps, for one, refuses the columns).
  # Its listing goes straight to the command substitution (descriptor 3),
  # its standard error through first_error_line, which runs in the
  # substitution's own shell (lastpipe) and writes once ps has exited.
  output=$(
    shopt -s lastpipe
    { LC_ALL=C.UTF-8 ps -e -o "$PS_COLUMNS" 2>&1 >&3 3>&- | first_error_line; } 3>&1
    exit "${PIPESTATUS[0]}"
  )
  ps_status=$?
  listing=${output%"$ERROR_MARK"*}
  ps_error=${output:${#listing}+${#ERROR_MARK}}
  if ((ps_status != 0)); then
    ps_error=${ps_error//[[:cntrl:]]/?}
    printf 'process-metrics-logger: ps failed (exit status %s)%s; no records this sweep\n' \
      "$ps_status" "${ps_error:+: ${ps_error:0:300}}" >&2
    return 0
  fi
  [[ -n $listing ]] || return 0

  # docker is asked only under timeout's limit; without timeout, container
  # names stay empty, which the journal says once.
  if ! type -P timeout >/dev/null; then
    can_time_out=0
    ((timeout_reported)) ||
      printf 'process-metrics-logger: timeout (coreutils) not found; docker is only asked under a time limit, so container names stay empty until it is installed\n' >&2
    timeout_reported=1
  else
    timeout_reported=0
  fi

  # Through a pipe, not a here-string: a here-string of the listing's size
  # would go through a temporary file, so a full /tmp would lose every record.
  output=$(printf '%s\n' "$listing" |
    awk -v timestamp="$timestamp" -v docker_timeout="$DOCKER_TIMEOUT_SECONDS" -v can_time_out="$can_time_out" \
      -v max_containers="$MAX_CONTAINERS" "$PROCESS_RECORDS")
  # One record a line (JSON escapes every line feed inside a record).
  IFS=$'\n'
  # shellcheck disable=SC2206  # split on line feeds on purpose; globbing is off
  records=($output)
  IFS=' '
  ((${#records[@]})) || return 0
  append_records
}

# log_size NAME: NAME becomes the log's size in bytes, from stat: the BSD form
# first; GNU stat rejects that form, and then answers the second. Fails when
# the log is not a regular file or stat gives no size.
log_size() {
  local log_bytes   # not `size`: that is the caller's NAME
  [[ -f $log_path && ! -L $log_path ]] || return 1
  log_bytes=$(exec stat -f%z "$log_path" 2>/dev/null)
  [[ $log_bytes =~ ^[0-9]+$ ]] || log_bytes=$(exec stat -c%s "$log_path" 2>/dev/null)
  [[ $log_bytes =~ ^[0-9]+$ ]] || return 1
  printf -v "$1" '%s' "$log_bytes"
}

# discard_oversized_log: after a sweep, a log above the limit is discarded;
# the next record starts a new file and the collector follows the path. In
# the directory checked at the start of the sweep, through its descriptor.
discard_oversized_log() {
  local size lock
  [[ -n $log_path ]] || return 0
  [[ -n $log_bytes ]] && ((log_bytes <= MAX_LOG_BYTES)) && return 0
  log_size size && ((size > MAX_LOG_BYTES)) || return 0
  # A second logger (started by hand, or a restart that overlaps the old
  # one) may be deciding about the same log: the size is measured again
  # under a lock on the log directory, so that the file discarded is the one
  # measured, never a fresh log the other has started since. Without flock
  # (util-linux) the first measure decides.
  exec {lock}<"/proc/self/fd/$log_dir_fd" || return 0
  if type -P flock >/dev/null && ! flock -w 10 "$lock"; then
    exec {lock}<&-
    return 0
  fi
  if log_size size && ((size > MAX_LOG_BYTES)); then
    # -T: should something stand at the .old path, a directory must not take
    # the log in (where it would never be deleted), nor a link be followed.
    # Whatever is in the way there, the log is discarded all the same.
    if mv -T -f "$log_path" "$log_path.old" 2>/dev/null && rm -f "$log_path.old"; then
      printf 'process-metrics-logger: discarded the process log at %s bytes (limit %s)\n' "$size" "$MAX_LOG_BYTES" >&2
    elif rm -f "$log_path"; then
      printf 'process-metrics-logger: discarded the process log at %s bytes (limit %s), in place: %s.old is in the way\n' \
        "$size" "$MAX_LOG_BYTES" "$LOG_FILE" >&2
    fi
  fi
  exec {lock}<&-
}

while :; do
  sweep
  discard_oversized_log
  close_log_directory
  sleep "$SWEEP_PAUSE_SECONDS"
done
