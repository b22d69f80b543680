#!/bin/bash
# Process metrics logger: every 30 seconds, writes one JSON object per process
# (one a line) to /var/log/otel-collector/process-metrics.log for the
# collector's file log receiver (filelog/process).
#
# This runs on every host for as long as the host is up, so a sweep starts no
# program per process: the listing comes from one `ps` call, /proc is read
# with shell builtins, and the container engine is asked once per container
# per sweep.

LOG_DIR=/var/log/otel-collector
LOG_FILE=$LOG_DIR/process-metrics.log
SWEEP_PAUSE_SECONDS=30
MAX_LOG_BYTES=52428800   # 50 MiB; a larger log is discarded after a sweep
DOCKER_TIMEOUT_SECONDS=5   # a container engine that does not answer must not stop the sweep

# Byte-wise pattern matching below, and the same output from docker and stat
# whatever the host's locale. (`exec` inside the command substitutions below
# saves bash a second fork when the command has a redirection.)
export LC_ALL=C

# One line per process, in this column order. `user` gets room for the longest
# name useradd allows, since ps would otherwise cut names at 8 characters.
# C.UTF-8 keeps non-ASCII command names intact (ps replaces control characters
# and malformed UTF-8 with "?"); where that locale is missing ps falls back to
# C, which replaces every non-ASCII byte. Numbers and the start column are the
# same in both.
PS_COLUMNS=pid=,ppid=,user:32=,pcpu=,pmem=,vsz=,rss=,tty=,stat=,start=,time=,comm=

# user, start and comm can hold blanks ("john doe" from a directory service;
# start is "HH:MM:SS" or, for a process older than a day, "Mmm DD"; comm is
# whatever the program named itself). ps ends the right-aligned time column
# with exactly one blank before comm, so comm is the rest of the line, leading
# or inner blanks included. user is the longest text that leaves a whole set
# of the columns after it: comm is at most 15 bytes, too short to hold the
# eight columns between user and comm, so no later split can match.
LISTING_LINE='^ *([0-9]+) +([0-9]+) +(.*[^ ]) +([0-9.]+) +([0-9.]+) +([0-9]+) +([0-9]+) +([^ ]+) +([^ ]+) +([0-9][0-9]:[0-9][0-9]:[0-9][0-9]|[A-Za-z][a-z][a-z] [ 0-9][0-9]) +([0-9:-]+) (.*)$'
NEEDS_JSON_ESCAPE='*["\\[:cntrl:]]*'
# Docker's cgroupfs driver (cgroup v1): .../docker/<id>; its systemd driver,
# the default on cgroup v2 hosts: .../docker-<id>.scope, also nested under a
# Kubernetes pod's slice.
CONTAINER_ID='docker/([0-9a-f]+)|docker-([0-9a-f]+)\.scope'
# Never the first line (Name: is). No group: a capturing pattern costs the
# regex engine several times as much, and the number is the match's end.
THREADS_LINE=$'\nThreads:[ \t]*[0-9]+'

# json_escape NAME VALUE: NAME becomes VALUE as the inside of a JSON string.
json_escape() {
  local value=$2 escaped='' code
  value=${value//\\/\\\\}
  value=${value//\"/\\\"}
  while [[ $value =~ ^([^[:cntrl:]]*)([[:cntrl:]])(.*)$ ]]; do
    printf -v code '\\u%04x' "'${BASH_REMATCH[2]}"
    escaped+=${BASH_REMATCH[1]}$code
    value=${BASH_REMATCH[3]}
  done
  printf -v "$1" '%s' "$escaped$value"
}

# image_of_container ID: sets `container` to the image the container engine
# names for container ID, empty when it does not answer. Asked once per
# container per sweep, each time under a time limit: a hung engine would
# otherwise hold the sweep, and every later one, for good. Once it has let
# the time run out, it is not asked again in that sweep, so that a host full
# of containers does not wait the limit out once per container.
declare -A image_of
docker_gave_up=0
image_of_container() {
  local image status
  if [[ ! -v image_of[$1] ]]; then
    image=''
    if ((!docker_gave_up)); then
      image=$(exec timeout -k 1 "$DOCKER_TIMEOUT_SECONDS" docker inspect --format '{{.Config.Image}}' "$1" 2>/dev/null)
      status=$?
      if ((status == 124 || status == 137)); then
        docker_gave_up=1
        printf 'process-metrics-logger: docker inspect did not answer within %s seconds; container names stay empty for the rest of this sweep\n' \
          "$DOCKER_TIMEOUT_SECONDS" >&2
      fi
      ((status == 0)) || image=''
    fi
    json_escape image "$image"
    image_of[$1]=$image
  fi
  container=${image_of[$1]}
}

# match_listing_line LINE: sets the twelve column variables from a line of
# the listing that the quick split in the sweep could not take; fails for a
# line that is not a process's.
match_listing_line() {
  [[ $1 =~ $LISTING_LINE ]] || return 1
  pid=${BASH_REMATCH[1]} ppid=${BASH_REMATCH[2]} user=${BASH_REMATCH[3]}
  cpu=${BASH_REMATCH[4]} memory=${BASH_REMATCH[5]} vsz=${BASH_REMATCH[6]}
  rss=${BASH_REMATCH[7]} tty=${BASH_REMATCH[8]} state=${BASH_REMATCH[9]}
  start_time=${BASH_REMATCH[10]} cpu_time=${BASH_REMATCH[11]} name=${BASH_REMATCH[12]}
}

sweep() {
  local timestamp listing line pid ppid user cpu memory vsz rss tty state
  local start_time cpu_time name container threads cgroup status_text escaping=0 tail
  local ps_status
  local -a lines words
  local - IFS=' '   # word splitting on blanks only, and no globbing, in here
  set -f
  TZ=UTC0 printf -v timestamp '%(%Y-%m-%dT%H:%M:%SZ)T' -1
  image_of=() docker_gave_up=0   # images and the engine may change between sweeps

  # The directory may have been removed since the last sweep (log cleanup
  # by hand or by a tool): every record would be lost until a restart.
  [[ -d $LOG_DIR ]] || mkdir -p "$LOG_DIR"
  # Only a regular file is written to. A link would be followed to wherever
  # it points (and the size rule would read the link's own size), a FIFO
  # would block the logger, anything else cannot take records. It is left
  # for whoever put it there to remove.
  if [[ -L $LOG_FILE || (-e $LOG_FILE && ! -f $LOG_FILE) ]]; then
    printf 'process-metrics-logger: %s is not a regular file; no records until it is removed\n' "$LOG_FILE" >&2
    return 0
  fi

  # A failing ps gives no records this sweep, even if it printed some lines.
  listing=$(LC_ALL=C.UTF-8 exec ps -e -o "$PS_COLUMNS" 2>/dev/null)
  ps_status=$?
  if ((ps_status != 0)); then
    printf 'process-metrics-logger: ps failed (exit status %s); no records this sweep\n' "$ps_status" >&2
    return 0
  fi
  # Split into lines in memory, by the shell's own word splitting on line
  # feeds alone (globbing is off in here): a here-string of the listing's
  # size would go through a temporary file, so a full /tmp would lose every
  # record, and mapfile from a pipe reads a byte at a time.
  IFS=$'\n'
  # shellcheck disable=SC2206  # split on line feeds on purpose
  lines=($listing)
  IFS=' '
  ((${#lines[@]})) || return 0
  # Text values need JSON escaping only where the listing holds a quote, a
  # backslash or a control character; one look at the whole listing spares
  # that test on every line of the usual listing that holds none.
  # shellcheck disable=SC2053  # the right side is a pattern on purpose
  [[ ${listing//$'\n'/ } == $NEEDS_JSON_ESCAPE ]] && escaping=1

  for line in "${lines[@]}"; do
    # A compiled pattern per line would cost more than all the rest a sweep
    # does per process, so the usual line -- a one-word user, a one-word
    # command name -- is split into words and its columns checked by shape.
    # Any other line (a user name with a blank, a command name with leading
    # or repeated blanks, an odd start column) takes the full pattern.
    # shellcheck disable=SC2206  # split on blanks; globbing is off in here
    words=($line)
    start_time=${words[9]} cpu_time='' name=''
    if [[ $start_time == [0-9][0-9]:[0-9][0-9]:[0-9][0-9] ]]; then
      cpu_time=${words[10]} name=${words[11]}
      ((${#words[@]} == 12)) || name=${words[*]:11}
    elif [[ $start_time == [A-Za-z][a-z][a-z] && ${words[10]} == [0-9][0-9] ]]; then
      start_time+=" ${words[10]}" cpu_time=${words[11]} name=${words[12]}
      ((${#words[@]} == 13)) || name=${words[*]:12}
    fi
    # The command name is what follows the time column and one blank: the
    # words rejoined must be exactly the line's end.
    tail=" $cpu_time $name"
    if [[ -n $cpu_time && ${words[0]}${words[1]}${words[5]}${words[6]} != *[!0-9]* &&
      ${words[3]}${words[4]} != *[!0-9.]* && -n ${words[4]} && $cpu_time != *[!0-9:-]* &&
      ${line:${#line}-${#tail}} == "$tail" ]]; then
      pid=${words[0]} ppid=${words[1]} user=${words[2]} cpu=${words[3]} memory=${words[4]}
      vsz=${words[5]} rss=${words[6]} tty=${words[7]} state=${words[8]}
    elif ! match_listing_line "$line"; then
      printf 'process-metrics-logger: skipping unrecognised ps line: %s\n' "$line" >&2
      continue
    fi
    # shellcheck disable=SC2053  # the right side is a pattern on purpose
    if ((escaping)) && [[ $line == $NEEDS_JSON_ESCAPE ]]; then
      json_escape user "$user"
      json_escape tty "$tty"
      json_escape state "$state"
      json_escape name "$name"
    fi

    # Container and threads. Listed processes end while we look at them: one
    # that has gone since the listing has no cgroup file, so neither file is
    # read (the container is empty and threads 0) and the journal gets no
    # "No such file" for it.
    container='' threads=0 cgroup='' status_text=''
    if [[ -f /proc/$pid/cgroup ]]; then
      # The first "docker/<hex>" or "docker-<hex>.scope" names the container.
      IFS= read -r -d '' cgroup <"/proc/$pid/cgroup"
      if [[ $cgroup == *docker[-/]* && $cgroup =~ $CONTAINER_ID ]]; then
        image_of_container "${BASH_REMATCH[1]:-${BASH_REMATCH[2]}}"
      fi
      IFS= read -r -d '' status_text <"/proc/$pid/status"
      if [[ $status_text =~ $THREADS_LINE ]]; then threads=${BASH_REMATCH[0]##*[!0-9]}; fi
    fi

    # One printf is one write, so each record reaches the log as a whole line.
    # A record that cannot be appended is lost; the shell has already named
    # the reason on standard error (the journal), and the sweep goes on.
    printf '{"timestamp":"%s","pid":%s,"ppid":%s,"user":"%s","cpu_percent":%s,"memory_percent":%s,"vsz_kb":%s,"rss_kb":%s,"tty":"%s","state":"%s","start_time":"%s","cpu_time":"%s","process_name":"%s","container":"%s","threads":%s}\n' \
      "$timestamp" "$pid" "$ppid" "$user" "$cpu" "$memory" "$vsz" "$rss" "$tty" "$state" \
      "$start_time" "$cpu_time" "$name" "$container" "$threads" >>"$LOG_FILE" ||
      printf 'process-metrics-logger: could not append a record to %s\n' "$LOG_FILE" >&2
  done
}

# discard_oversized_log: after a sweep, a log above the limit is discarded;
# the next record starts a new file and the collector follows the path.
discard_oversized_log() {
  local size
  [[ -f $LOG_FILE && ! -L $LOG_FILE ]] || return 0
  # BSD stat first; GNU stat rejects that form, and then answers the second.
  size=$(exec stat -f%z "$LOG_FILE" 2>/dev/null)
  [[ $size =~ ^[0-9]+$ ]] || size=$(exec stat -c%s "$LOG_FILE" 2>/dev/null)
  [[ $size =~ ^[0-9]+$ ]] || return 0
  if ((size > MAX_LOG_BYTES)); then
    # -T: should something stand at the .old path, a directory must not take
    # the log in (where it would never be deleted), nor a link be followed.
    # Whatever is in the way there, the log is discarded all the same.
    if mv -T -f "$LOG_FILE" "$LOG_FILE.old" 2>/dev/null && rm -f "$LOG_FILE.old"; then
      printf 'process-metrics-logger: discarded the process log at %s bytes (limit %s)\n' "$size" "$MAX_LOG_BYTES" >&2
    elif rm -f "$LOG_FILE"; then
      printf 'process-metrics-logger: discarded the process log at %s bytes (limit %s), in place: %s.old is in the way\n' \
        "$size" "$MAX_LOG_BYTES" "$LOG_FILE" >&2
    fi
  fi
}

while :; do
  sweep
  discard_oversized_log
  sleep "$SWEEP_PAUSE_SECONDS"
done
