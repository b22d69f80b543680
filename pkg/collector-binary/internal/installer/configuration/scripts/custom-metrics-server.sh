#!/bin/bash
# Custom metrics server for the hostname identifier: publishes this host's
# organizational unit, host name and entity ID as the labels of the `hostname`
# gauge (text exposition format 0.0.4) on TCP port 9999, one connection at a
# time, for the collector's prometheus/custom receiver.

ENV_FILE=/etc/otel-collector/otel-collector.env
PORT=9999

# The start of what a client sends is copied to our standard output (the
# journal). The responders that netcat runs for us get the socket as their
# standard output, so they reach the journal through this descriptor instead.
exec 3>&1

# The environment file is read as plain text and never sourced: its values
# come from the deployer's command line and the host, and may hold shell
# syntax.
# The first line that starts with KEY= gives KEY's value (the deployer writes
# each key once).
ou='' host_name='' entity_id=''
have_ou=0 have_host_name=0 have_entity_id=0
if ! [[ -r $ENV_FILE ]]; then
  printf 'custom-metrics-server: cannot read %s\n' "$ENV_FILE" >&2
  exit 1   # systemd starts us again, by then the file may be there
fi
while IFS= read -r line || [[ -n $line ]]; do
  case $line in
    OU=*) ((have_ou)) || { ou=${line#*=}; have_ou=1; } ;;
    HOSTNAME=*) ((have_host_name)) || { host_name=${line#*=}; have_host_name=1; } ;;
    ENTITY_ID=*) ((have_entity_id)) || { entity_id=${line#*=}; have_entity_id=1; } ;;
  esac
done <"$ENV_FILE"
((have_ou)) || printf 'custom-metrics-server: no OU in %s, publishing it empty\n' "$ENV_FILE" >&2
((have_host_name)) || printf 'custom-metrics-server: no HOSTNAME in %s, publishing it empty\n' "$ENV_FILE" >&2
((have_entity_id)) || printf 'custom-metrics-server: no ENTITY_ID in %s, publishing it empty\n' "$ENV_FILE" >&2

# escape_label_value NAME VALUE: NAME becomes VALUE as the inside of a quoted
# label value. The text format reserves the backslash, the double quote and
# the line feed; anything else is taken literally.
escape_label_value() {
  local value=$2
  value=${value//\\/\\\\}
  value=${value//\"/\\\"}
  value=${value//$'\n'/\\n}
  printf -v "$1" '%s' "$value"
}

escape_label_value ou "$ou"
escape_label_value host_name "$host_name"
escape_label_value entity_id "$entity_id"

# The values are read once, so every connection gets the same bytes. No
# Content-Length: the body ends where the connection closes.
printf -v sample 'hostname{ou="%s",name="%s",entity_id="%s",agent_type="systemd"} 1' \
  "$ou" "$host_name" "$entity_id"
printf -v response '%s\n' \
  'HTTP/1.1 200 OK' \
  'Content-Type: text/plain; version=0.0.4' \
  'Connection: close' \
  '' \
  '# HELP hostname Hostname identifier metric' \
  '# TYPE hostname gauge' \
  "$sample"

# The response waits in a file of its own, deleted at once and held open
# here: every netcat and responder opens it afresh through /proc/self/fd, so
# each connection reads it from its start, whatever its size (through the
# environment, one string of at most 128 KiB, a long value was refused; a
# pipe reaches the reader in pieces). Its name is one only this script makes.
if ! response_file=$(mktemp /run/custom-metrics-server.XXXXXXXXXX 2>/dev/null || mktemp 2>/dev/null); then
  printf 'custom-metrics-server: cannot make a file for the response in /run or %s\n' "${TMPDIR:-/tmp}" >&2
  exit 1
fi
exec {response_fd}<>"$response_file"
rm -f "$response_file"
if ! printf '%s' "$response" >&"$response_fd"; then
  printf 'custom-metrics-server: cannot write the response to %s\n' "$response_file" >&2
  exit 1
fi
RESPONSE_PATH=/proc/self/fd/$response_fd

# Netcat comes in four common variants whose options differ: OpenBSD's (the
# Debian and Ubuntu default), the traditional one, BusyBox's, and Nmap's Ncat
# (the RHEL and Fedora default). Each must send the response as soon as a
# connection is accepted, then close it one second later unless the client
# closes it sooner, whatever the client keeps sending. Their own timers do not
# give that: -w is an idle timer that a trickling client keeps resetting, and
# -q closes at once. So the timing is ours:
# - traditional and BusyBox netcat run a responder of ours on each accepted
#   connection, holding the socket; it sends the response, reads the client's
#   bytes for one second under `timeout`, and exits, which closes the
#   connection. They close their listening socket once they have accepted, so
#   a second client is refused while the first is served.
# - OpenBSD's netcat cannot run a program, and Ncat relays a program's output
#   through a pipe and quits the moment the client closes its sending side,
#   before the program has said a word: a client that sends its request and
#   shuts down its side (nc -N, many scripts) would get nothing. Both are
#   given the response as their input instead, which they send as soon as
#   they accept; they say on standard error (-v) when they have accepted, and
#   one second later we end them if the client has not closed first. Ncat
#   stops listening once it has accepted; OpenBSD's netcat keeps its
#   listening socket open until it exits, and no option changes that: a
#   second client gets through the handshake while the first is served and
#   is reset when netcat exits. Both also stop sending once such a client
#   has closed its side and their buffer of input (8 KiB for Ncat, 16 KiB for
#   OpenBSD's) has gone out: a longer response reaches that client cut.
#
# Debian's busybox package installs /bin/busybox without the applet links,
# so a host whose only netcat is BusyBox's has no nc command: the applet is
# run through busybox then.
if nc_path=$(command -v nc); then
  nc_command=(nc)
elif busybox_path=$(command -v busybox) && [[ $'\n'$(busybox --list 2>/dev/null)$'\n' == *$'\n'nc$'\n'* ]]; then
  nc_command=(busybox nc)
  nc_path="$busybox_path nc"
else
  printf 'custom-metrics-server: nc (netcat) not found\n' >&2
  exit 1
fi
nc_help=$("${nc_command[@]}" -h 2>&1)
case $nc_help in
  *OpenBSD*) nc_variant=openbsd ;;
  *BusyBox*) nc_variant=busybox ;;
  *Ncat*) nc_variant=ncat ;;
  *'[v1.'[0-9]*) nc_variant=traditional ;;
  *)
    # Guessing its options could serve nothing for good (a connection that
    # never closes); better that the journal says why, and systemd retries.
    nc_help=${nc_help%%$'\n'*}
    printf 'custom-metrics-server: unsupported netcat %s (nc -h begins "%s"); OpenBSD, traditional, BusyBox or Ncat netcat is needed\n' \
      "$nc_path" "${nc_help:0:120}" >&2
    exit 1
    ;;
esac

# What OpenBSD's netcat and Ncat send whole to a client that closes its
# sending side first (the smaller of their two buffers). The deployer keeps
# the labels well below it; a longer response (an environment file edited by
# hand) is served all the same, and the journal says once what it costs.
WHOLE_RESPONSE_BYTES=8192
response_bytes=$(LC_ALL=C; printf '%s' "${#response}")
if [[ ($nc_variant == openbsd || $nc_variant == ncat) ]] && ((response_bytes > WHOLE_RESPONSE_BYTES)); then
  printf 'custom-metrics-server: the response is %s bytes, more than the %s that %s sends whole to a client that closes its sending side before the end; such a client gets it cut (the labels in %s are too long)\n' \
    "$response_bytes" "$WHOLE_RESPONSE_BYTES" "$nc_path" "$ENV_FILE" >&2
fi

# The collector is the only client meant to be served, and it scrapes
# 127.0.0.1: anything else that reaches the port is someone else, and what
# clients send reaches the journal. So each variant listens on that address
# alone, told in its own way: OpenBSD's netcat and Ncat take it as the host
# operand, traditional netcat as -s. BusyBox's small netcat binds the host
# operand in listen mode; its larger build (-s ADDR in its help) reads that
# operand as the only peer it accepts, and binds -s.
LISTEN_ADDRESS=127.0.0.1
case $nc_variant in
  openbsd)
    watched_nc=("${nc_command[@]}" -l -n -v "$LISTEN_ADDRESS" "$PORT")
    watched_accepted='Connection received on *'
    ;;
  ncat)
    # --no-shutdown: the end of the response is not the end of the
    # connection; we close it a second later.
    watched_nc=("${nc_command[@]}" -l -n -v --no-shutdown "$LISTEN_ADDRESS" "$PORT")
    watched_accepted='Ncat: Connection from *'
    ;;
  busybox)
    busybox_address=("$LISTEN_ADDRESS")
    [[ $nc_help == *'-s ADDR'* ]] && busybox_address=(-s "$LISTEN_ADDRESS")
    ;;
esac

# clean_text NAME TEXT: NAME becomes TEXT with every control byte (C0, DEL
# and the C1 controls), and every byte that does not belong to a well-formed
# UTF-8 character, replaced by "?". Text from outside is written to the
# journal only through this: journald takes a leading "<N>" as a line's
# priority, terminals run escape sequences, and a line that is not UTF-8 is
# stored as a blob that journalctl does not show.
clean_text() {
  # Its locals carry its name: the caller's NAME must not be one of them.
  local LC_ALL=C clean_rest=$2 clean_done='' clean_run clean_lead clean_char clean_c1
  # The byte patterns are made by printf, which keeps this text ASCII as
  # `declare -f` copies it into the responder below.
  printf -v clean_lead '[\xc2-\xf4]'
  printf -v clean_c1 '\xc2[\x80-\x9f]'
  printf -v clean_char '^([\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec\xee\xef][\x80-\xbf][\x80-\xbf]|\xed[\x80-\x9f][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf][\x80-\xbf]|[\xf1-\xf3][\x80-\xbf][\x80-\xbf][\x80-\xbf]|\xf4[\x80-\x8f][\x80-\xbf][\x80-\xbf])'
  while [[ -n $clean_rest ]]; do
    # Printable ASCII, the usual text, is taken a run at a time.
    clean_run=${clean_rest%%[![:print:]]*}
    clean_done+=$clean_run clean_rest=${clean_rest:${#clean_run}}
    [[ -n $clean_rest ]] || break
    # shellcheck disable=SC2053  # the right sides are patterns on purpose
    if [[ ${clean_rest:0:1} == $clean_lead && $clean_rest =~ $clean_char ]]; then
      clean_run=${BASH_REMATCH[0]}
      [[ $clean_run == $clean_c1 ]] && clean_done+='?' || clean_done+=$clean_run
      clean_rest=${clean_rest:${#clean_run}}
    else
      clean_done+='?' clean_rest=${clean_rest:1}
    fi
  done
  printf -v "$1" '%s' "$clean_done"
}

# What clients send reaches the journal within two bounds, so that no local
# account can flood it (journald's rate limit would then drop this service's
# own lines, the port holder's among them, and the flood would evict other
# programs' entries):
# - of one connection, its first REQUEST_LOG_LINES lines and at most
#   REQUEST_LOG_BYTES, enough for a request line and its headers; the rest
#   is read and dropped;
# - of all connections together, those of at most REQUEST_LOG_CONNECTIONS
#   connections every REQUEST_LOG_WINDOW seconds; the others are served
#   without a word, and once the window is over one line says how many they
#   were.
REQUEST_LOG_BYTES=4096
REQUEST_LOG_LINES=8
REQUEST_LOG_CONNECTIONS=10
REQUEST_LOG_WINDOW=10

# log_request: copies the first REQUEST_LOG_BYTES of its input, in at most
# METRICS_LOG_LINES lines (none when it is 0), to the journal, a line at a
# time as the lines come (a line cut by the bound is ended there), and drops
# the rest; reading on keeps netcat from blocking on a full pipe. Each line
# goes out behind CLIENT_PREFIX and through clean_text, so that nothing a
# client sends can start a journal line or carry a control byte; the prefix
# counts against the bound. Line by line rather than through head, which
# would hold what it has read in its buffer until its input ends and lose it
# when stopped.
CLIENT_PREFIX='client: '
log_request() {
  local LC_ALL=C line clean ended budget=$REQUEST_LOG_BYTES lines=${METRICS_LOG_LINES:-0}
  while ((lines > 0 && budget > ${#CLIENT_PREFIX} + 1)); do
    # A last line without a line feed is written all the same.
    ended=0
    IFS= read -r -n "$((budget - ${#CLIENT_PREFIX} - 1))" line || ended=1
    ((ended)) && [[ -z $line ]] && break
    budget=$((budget - ${#CLIENT_PREFIX} - ${#line} - 1)) lines=$((lines - 1))
    # An HTTP line ends in a carriage return, which is no part of its text.
    clean_text clean "${line%$'\r'}"
    printf '%s%s\n' "$CLIENT_PREFIX" "$clean" >&3
    ((ended)) && break
  done
  exec cat >/dev/null
}

# The responder traditional and BusyBox netcat run, under bash, for each
# accepted connection: the response, then one second of reading the client's
# bytes into log_request (its definition travels in the text: exported
# functions do not survive the /bin/sh that traditional netcat goes
# through); the client closing its side ends that early. `timeout` ends only
# the reading cat, so that log_request still writes out what it holds. The
# response file and the journal's descriptor come through netcat, which
# keeps the descriptors it was given.
# shellcheck disable=SC2016  # expanded by the responder's shell, not here
responder="REQUEST_LOG_BYTES=$REQUEST_LOG_BYTES
$(declare -p CLIENT_PREFIX RESPONSE_PATH)
$(declare -f clean_text log_request)
"'cat "$RESPONSE_PATH"; timeout 1 cat | log_request; exit 0'

# serve_watched: one connection with OpenBSD's netcat or Ncat. Its input is
# the response (read only once a client is accepted; without -q, and for
# Ncat with --no-shutdown, the connection outlives the end of input); its
# output, the client's bytes, goes to the journal through log_request; its
# verbose messages come to us.
serve_watched() {
  local events nc_pid line status accepted=0
  exec {events}< <(exec "${watched_nc[@]}" 2>&1 > >(exec >/dev/null 2>&1; log_request) \
    <"$RESPONSE_PATH")
  nc_pid=$!
  while IFS= read -r -u "$events" line; do
    # shellcheck disable=SC2053  # the right side is a pattern on purpose
    if [[ $line == $watched_accepted ]]; then
      accepted=1
      break
    fi
    case $line in
      'Listening on '* | 'Ncat: Listening on '* | 'Ncat: Version '*) ;;
      *) printf 'custom-metrics-server: %s\n' "$line" >&2 ;;
    esac
  done
  if ((accepted)); then
    # netcat exits by itself when the client closes first, which ends our
    # read early; otherwise the second is up and the connection ends here.
    read -r -d '' -t 1 -u "$events" line
    kill -TERM "$nc_pid" 2>/dev/null
  fi
  exec {events}<&-
  wait "$nc_pid"
  status=$?
  # Once a client was accepted, the connection was served, however it ended
  # (by us on time, or by the client).
  ((accepted)) && return 0
  return "$status"
}

serve_one_connection() {
  case $nc_variant in
    openbsd | ncat) serve_watched ;;
    traditional)
      # -c runs its command under /bin/sh; log_request needs bash.
      # shellcheck disable=SC2016  # expanded by that shell, not here
      METRICS_LOG_LINES=$METRICS_LOG_LINES METRICS_RESPONDER=$responder \
        "${nc_command[@]}" -l -p "$PORT" -s "$LISTEN_ADDRESS" -c 'exec /bin/bash -c "$METRICS_RESPONDER"' </dev/null
      ;;
    busybox)
      # -e takes the rest of the arguments as the program's: the address
      # comes before it.
      METRICS_LOG_LINES=$METRICS_LOG_LINES \
        "${nc_command[@]}" -l -p "$PORT" "${busybox_address[@]}" -e /bin/bash -c "$responder" </dev/null
      ;;
  esac
}

# report_port_holder: when netcat could not listen, names every program that
# holds a socket on the port, whatever the socket's state (listening, bound
# and never listened on, connected from the port), at every attempt for as
# long as the port stays taken: a program answering scrapes in our place
# leaves a trace, and one line lost to a full journal is written again a
# second later. Needs ss (iproute2); without it the retry line below is all
# there is. A socket bound without listening is listed only by iproute2 6.5
# and Linux 6.5 or later (-B); elsewhere the line says that none is named.
report_port_holder() {
  local line entry='' holder='' clean
  # ss prints a socket a line, but the process name it shows is the
  # holder's own choice and may hold line feeds: a line that does not start
  # an entry for the port continues the one before.
  while IFS= read -r line; do
    if [[ $line =~ ^[A-Z][A-Z0-9-]*\ +[0-9]+\ +[0-9]+\ +[^\ ]+:$PORT\ +[^\ ]+:[^\ ]+(\ |$) ]]; then
      [[ -z $entry ]] || describe_holder "$entry"
      entry=$line
    elif [[ -n $entry ]]; then
      entry+=$'\n'$line
    fi
  done < <(ss -Htanpe "sport = :$PORT" 2>/dev/null; exec ss -HBtnpe "sport = :$PORT" 2>/dev/null)
  [[ -z $entry ]] || describe_holder "$entry"
  # A program names itself: none of its bytes may start a journal line.
  clean_text clean "$holder"
  if [[ -n $clean ]]; then
    printf 'custom-metrics-server: port %s is held by another program: %s\n' "$PORT" "${clean:0:1000}" >&2
  elif type -P ss >/dev/null; then
    printf 'custom-metrics-server: port %s is held by another program that ss does not name (a socket bound without listening is listed only by iproute2 and Linux 6.5 or later)\n' "$PORT" >&2
  fi
}

# describe_holder ENTRY: adds "ADDRESS PROCESSES uid UID" for one entry of
# `ss -tanpe` to `holder` (with the state and the peer after the address for
# a socket that is not listening). The processes field is users:((...)); the
# names in it cannot hold ")" (ss cuts them there), so it ends at the first
# "))", and the socket owner's uid follows it in a field of its own: a name
# such as "x uid:0" inside the field is not that field. ss leaves the uid
# out when it is 0. A socket no process holds (a closed connection of ours
# winding down, a TIME-WAIT) keeps no program from listening and is left
# out.
describe_holder() {
  local entry=$1 state address peer users rest uid=''
  [[ $entry =~ ^([^\ ]+)\ +[^\ ]+\ +[^\ ]+\ +([^\ ]+)\ +([^\ ]+) ]] || return 0
  state=${BASH_REMATCH[1]} address=${BASH_REMATCH[2]} peer=${BASH_REMATCH[3]}
  rest=${entry:${#BASH_REMATCH[0]}}
  [[ $rest =~ ^\ +users:\(\( && $rest == *'))'* ]] || return 0
  rest=${rest:${#BASH_REMATCH[0]}-8}
  users=${rest%%'))'*}'))'
  rest=${rest:${#users}}
  if [[ $rest =~ ^\ uid:([0-9]+)\  ]]; then
    uid=" uid ${BASH_REMATCH[1]}"
  elif [[ $rest == ' ino:'* ]]; then
    uid=' uid 0'
  fi
  [[ $state == LISTEN ]] || address+=" ($state, peer $peer)"
  # Where -a lists bound sockets too, -B lists them a second time.
  [[ "; $holder; " == *"; $address $users$uid; "* ]] || holder+="${holder:+; }$address $users$uid"
}

# The requests of at most REQUEST_LOG_CONNECTIONS connections a window reach
# the journal; the count of the others is said when the window is over.
window_start=$SECONDS logged_connections=0 unlogged_connections=0
while :; do
  if ((SECONDS - window_start >= REQUEST_LOG_WINDOW || SECONDS < window_start)); then
    ((unlogged_connections == 0)) ||
      printf 'custom-metrics-server: %s more connections in the last %s seconds were served without their requests in the journal (at most %s connections are logged every %s seconds)\n' \
        "$unlogged_connections" "$((SECONDS - window_start))" "$REQUEST_LOG_CONNECTIONS" "$REQUEST_LOG_WINDOW" >&2
    window_start=$SECONDS logged_connections=0 unlogged_connections=0
  fi
  METRICS_LOG_LINES=0
  ((logged_connections < REQUEST_LOG_CONNECTIONS)) && METRICS_LOG_LINES=$REQUEST_LOG_LINES
  if serve_one_connection; then
    if ((METRICS_LOG_LINES)); then
      logged_connections=$((logged_connections + 1))
    else
      unlogged_connections=$((unlogged_connections + 1))
    fi
  else
    report_port_holder
    # Port taken or netcat failing: retry, without spinning.
    printf 'custom-metrics-server: nc failed to serve port %s, retrying in 1 second\n' "$PORT" >&2
    sleep 1
  fi
done
