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

# Where each variant listens. The collector scrapes 127.0.0.1, and a program
# of another account listening on an address family we leave free could
# answer clients of that family in our place. Ncat listens on IPv4 and IPv6
# by itself, BusyBox on one socket that takes both, traditional netcat knows
# IPv4 only. OpenBSD's netcat listens on IPv4 unless told "::", which takes
# IPv4 too only while the kernel lets IPv6 sockets accept IPv4 (bindv6only
# 0, the default); otherwise IPv4 alone, since 127.0.0.1 must be ours.
v6only=''
read -r v6only 2>/dev/null </proc/sys/net/ipv6/bindv6only
case $nc_variant in
  openbsd)
    openbsd_address=()
    [[ $v6only == 0 ]] && openbsd_address=(::)
    watched_nc=(nc -l -n -v "${openbsd_address[@]}" "$PORT")
    watched_accepted='Connection received on *'
    ;;
  ncat)
    # --no-shutdown: the end of the response is not the end of the
    # connection; we close it a second later.
    watched_nc=(nc -l -n -v --no-shutdown "$PORT")
    watched_accepted='Ncat: Connection from *'
    ;;
  busybox)
    # BusyBox takes no listening address: its one socket is IPv6 only here.
    if [[ $v6only == 1 ]]; then
      printf 'custom-metrics-server: net.ipv6.bindv6only is 1, so BusyBox netcat listens on IPv6 only: the collector, which scrapes 127.0.0.1:%s, gets nothing\n' \
        "$PORT" >&2
    fi
    ;;
esac

# log_request: copies the first REQUEST_LOG_BYTES of its input to the journal,
# a line at a time as the lines come (a line cut by the bound is ended there),
# and drops the rest; reading on keeps netcat from blocking on a full pipe.
# Line by line rather than through head, which would hold what it has read
# in its buffer until its input ends and lose it when stopped.
log_request() {
  local LC_ALL=C line budget=$REQUEST_LOG_BYTES
  while ((budget > 1)); do
    if ! IFS= read -r -n "$((budget - 1))" line; then
      [[ -z $line ]] || printf '%s\n' "$line" >&3
      break
    fi
    printf '%s\n' "$line" >&3
    budget=$((budget - ${#line} - 1))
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
$(declare -f log_request)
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
        nc -l -p "$PORT" -c 'exec /bin/bash -c "$METRICS_RESPONDER"' </dev/null
      ;;
    busybox)
      METRICS_RESPONSE=$response nc -l -p "$PORT" -e /bin/bash -c "$responder" </dev/null
      ;;
  esac
}

# report_port_holder: when netcat could not listen because another program
# holds the port, names that program once in the journal (until we serve
# again), so that a program answering scrapes in our place leaves a trace.
# Needs ss (iproute2); without it the retry line below is all there is.
reported_holder=''
report_port_holder() {
  local line holder='' address users uid
  # Read from the pipe, not a here-string: that may need a temporary file.
  while IFS= read -r line; do
    [[ $line =~ ^[A-Z-]+\ +[0-9]+\ +[0-9]+\ +([^ ]+) ]] || continue
    address=${BASH_REMATCH[1]} users='' uid=''
    [[ $line =~ users:\(\(.*\)\) ]] && users=${BASH_REMATCH[0]}
    [[ $line =~ \ uid:([0-9]+) ]] && uid=" uid ${BASH_REMATCH[1]}"
    holder+="${holder:+; }$address ${users:-(process unknown)}$uid"
  done < <(exec ss -Hltnpe "sport = :$PORT" 2>/dev/null)
  # A program names itself: none of its bytes may start a journal line.
  holder=${holder//[[:cntrl:]]/?}
  if [[ -n $holder && $holder != "$reported_holder" ]]; then
    printf 'custom-metrics-server: port %s is held by another program: %s\n' "$PORT" "${holder:0:1000}" >&2
    reported_holder=$holder
  fi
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
