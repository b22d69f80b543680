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
#   is reset when netcat exits.
#
# Whatever a client sends goes to the journal only up to REQUEST_LOG_BYTES,
# enough for a request line and its headers; the rest is read and dropped,
# so that a client cannot fill the journal by sending without end.
REQUEST_LOG_BYTES=4096
if ! nc_path=$(command -v nc); then
  printf 'custom-metrics-server: nc (netcat) not found\n' >&2
  exit 1
fi
nc_help=$(nc -h 2>&1)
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
    watched_nc=(nc -l -n -v "$LISTEN_ADDRESS" "$PORT")
    watched_accepted='Connection received on *'
    ;;
  ncat)
    # --no-shutdown: the end of the response is not the end of the
    # connection; we close it a second later.
    watched_nc=(nc -l -n -v --no-shutdown "$LISTEN_ADDRESS" "$PORT")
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

# log_request: copies the first REQUEST_LOG_BYTES of its input to the journal,
# a line at a time as the lines come (a line cut by the bound is ended
# there), and drops the rest; reading on keeps netcat from blocking on a full
# pipe. Each line goes out behind CLIENT_PREFIX and through clean_text, so
# that nothing a client sends can start a journal line or carry a control
# byte; the prefix counts against the bound. Line by line rather than through
# head, which would hold what it has read in its buffer until its input ends
# and lose it when stopped.
CLIENT_PREFIX='client: '
log_request() {
  local LC_ALL=C line clean ended budget=$REQUEST_LOG_BYTES
  while ((budget > ${#CLIENT_PREFIX} + 1)); do
    # A last line without a line feed is written all the same.
    ended=0
    IFS= read -r -n "$((budget - ${#CLIENT_PREFIX} - 1))" line || ended=1
    ((ended)) && [[ -z $line ]] && break
    budget=$((budget - ${#CLIENT_PREFIX} - ${#line} - 1))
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
# the reading cat, so that log_request still writes out what it holds.
# shellcheck disable=SC2016  # expanded by the responder's shell, not here
responder="REQUEST_LOG_BYTES=$REQUEST_LOG_BYTES
$(declare -p CLIENT_PREFIX)
$(declare -f clean_text log_request)
"'printf "%s" "$METRICS_RESPONSE"; timeout 1 cat | log_request; exit 0'

# serve_watched: one connection with OpenBSD's netcat or Ncat. Its input is
# the response (read only once a client is accepted; without -q, and for
# Ncat with --no-shutdown, the connection outlives the end of input); its
# output, the client's bytes, goes to the journal through log_request; its
# verbose messages come to us.
serve_watched() {
  local events nc_pid line status accepted=0
  exec {events}< <(exec "${watched_nc[@]}" 2>&1 > >(exec >/dev/null 2>&1; log_request) \
    < <(printf '%s' "$response"))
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
      METRICS_RESPONSE=$response METRICS_RESPONDER=$responder \
        nc -l -p "$PORT" -s "$LISTEN_ADDRESS" -c 'exec /bin/bash -c "$METRICS_RESPONDER"' </dev/null
      ;;
    busybox)
      # -e takes the rest of the arguments as the program's: the address
      # comes before it.
      METRICS_RESPONSE=$response nc -l -p "$PORT" "${busybox_address[@]}" -e /bin/bash -c "$responder" </dev/null
      ;;
  esac
}

# report_port_holder: when netcat could not listen because another program
# holds the port, names that program once in the journal (until we serve
# again), so that a program answering scrapes in our place leaves a trace.
# Needs ss (iproute2); without it the retry line below is all there is.
reported_holder=''
report_port_holder() {
  local line entry='' holder='' clean
  # ss prints a socket a line, but the process name it shows is the
  # holder's own choice and may hold line feeds: a line that does not start
  # a listening entry for the port continues the one before.
  while IFS= read -r line; do
    if [[ $line =~ ^LISTEN\ +[0-9]+\ +[0-9]+\ +[^\ ]+:$PORT\ +[^\ ]+:\*(\ |$) ]]; then
      [[ -z $entry ]] || describe_holder "$entry"
      entry=$line
    elif [[ -n $entry ]]; then
      entry+=$'\n'$line
    fi
  done < <(exec ss -Hltnpe "sport = :$PORT" 2>/dev/null)
  [[ -z $entry ]] || describe_holder "$entry"
  # A program names itself: none of its bytes may start a journal line.
  clean_text clean "$holder"
  if [[ -n $clean && $clean != "$reported_holder" ]]; then
    printf 'custom-metrics-server: port %s is held by another program: %s\n' "$PORT" "${clean:0:1000}" >&2
    reported_holder=$clean
  fi
}

# describe_holder ENTRY: adds "ADDRESS PROCESSES uid UID" for one entry of
# `ss -ltnpe` to `holder`. The processes field is users:((...)); the names in
# it cannot hold ")" (ss cuts them there), so it ends at the first "))", and
# the socket owner's uid follows it in a field of its own: a name such as
# "x uid:0" inside the field is not that field. ss leaves the uid out when
# it is 0.
describe_holder() {
  local entry=$1 address users='(process unknown)' rest uid=''
  [[ $entry =~ ^[^\ ]+\ +[^\ ]+\ +[^\ ]+\ +([^\ ]+)\ +[^\ ]+ ]] || return 0
  address=${BASH_REMATCH[1]}
  rest=${entry:${#BASH_REMATCH[0]}}
  if [[ $rest =~ ^\ +users:\(\( && $rest == *'))'* ]]; then
    rest=${rest:${#BASH_REMATCH[0]}-8}
    users=${rest%%'))'*}'))'
    rest=${rest:${#users}}
  fi
  if [[ $rest =~ ^\ uid:([0-9]+)\  ]]; then
    uid=" uid ${BASH_REMATCH[1]}"
  elif [[ $rest == ' ino:'* ]]; then
    uid=' uid 0'
  fi
  holder+="${holder:+; }$address $users$uid"
}

while :; do
  if serve_one_connection; then
    reported_holder=''
  else
    report_port_holder
    # Port taken or netcat failing: retry, without spinning.
    printf 'custom-metrics-server: nc failed to serve port %s, retrying in 1 second\n' "$PORT" >&2
    sleep 1
  fi
done
