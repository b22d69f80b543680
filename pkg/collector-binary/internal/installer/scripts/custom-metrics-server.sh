#!/bin/bash
# Custom metrics server for the hostname identifier: publishes this host's
# organizational unit, host name and entity ID as the labels of the `hostname`
# gauge (text exposition format 0.0.4) on TCP port 9999, one connection at a
# time, for the collector's prometheus/custom receiver.

ENV_FILE=/etc/otel-collector/otel-collector.env
PORT=9999

# Whatever a client sends is copied to our standard output (the journal). The
# responders that netcat runs for us get the socket as their standard output,
# so they reach the journal through this descriptor instead.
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
# -q (and Ncat's end-of-input handling) close at once. So the timing is ours:
# - traditional, BusyBox and Ncat run a responder of ours on each accepted
#   connection, holding the socket; it sends the response, copies the client's
#   bytes for one second under `timeout`, and exits, which closes the
#   connection. They close their listening socket once they have accepted, so
#   a second client is refused while the first is served.
# - OpenBSD's netcat cannot run a program. It says on standard error (-v)
#   when it has accepted; one second later we end it if the client has not
#   closed first. It keeps its listening socket open until it exits, and no
#   option changes that: a second client gets through the handshake while
#   the first is served and is reset when netcat exits.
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

# The responder netcat runs for each accepted connection: the response, then
# one second of copying the client's bytes to the journal; the client closing
# its side ends that early.
# shellcheck disable=SC2016  # expanded by the responder's shell, not here
responder='printf "%s" "$METRICS_RESPONSE"; timeout 1 cat >&3; exit 0'

# serve_openbsd: one connection with OpenBSD's netcat. Its input is the
# response (it reads its input only once a client is accepted, and without
# -q it keeps the connection after the end of input); its output, the
# client's bytes, goes to the journal; its verbose messages come to us.
serve_openbsd() {
  local events nc_pid line status accepted=0
  # (The here-string adds the response's final line feed back.)
  exec {events}< <(exec nc -l -n -v "$PORT" 2>&1 >&3 <<<"${response%$'\n'}")
  nc_pid=$!
  while IFS= read -r -u "$events" line; do
    case $line in
      'Listening on '*) ;;
      'Connection received on '*) accepted=1; break ;;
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
  # Ended by us on time: that was a served connection, not a failure.
  ((accepted && status == 143)) && status=0
  return "$status"
}

serve_one_connection() {
  case $nc_variant in
    openbsd) serve_openbsd ;;
    traditional) METRICS_RESPONSE=$response nc -l -p "$PORT" -c "$responder" </dev/null ;;
    busybox) METRICS_RESPONSE=$response nc -l -p "$PORT" -e /bin/bash -c "$responder" </dev/null ;;
    ncat) METRICS_RESPONSE=$response nc -l "$PORT" --sh-exec "$responder" </dev/null ;;
  esac
}

while :; do
  if ! serve_one_connection; then
    # Port taken or netcat failing: retry, without spinning.
    printf 'custom-metrics-server: nc failed to serve port %s, retrying in 1 second\n' "$PORT" >&2
    sleep 1
  fi
done
