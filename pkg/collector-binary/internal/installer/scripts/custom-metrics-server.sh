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

# Netcat comes in three common variants whose options differ. Each must send
# the response as soon as a connection is accepted, then keep the connection
# open for one second unless the client closes it sooner. OpenBSD's and the
# traditional netcat's -q shut the socket down at once on end of input, so
# neither can be used for that pause.
if ! command -v nc >/dev/null 2>&1; then
  printf 'custom-metrics-server: nc (netcat) not found\n' >&2
  exit 1
fi
nc_help=$(nc -h 2>&1)
case $nc_help in
  *OpenBSD*) nc_variant=openbsd ;;
  *BusyBox*) nc_variant=busybox ;;
  *'[v1.'[0-9]*) nc_variant=traditional ;;
  *) nc_variant=openbsd ;;   # the Debian default; its options are the most common
esac

# The responders that netcat starts after accepting: the response, then up to
# one second of copying the client's bytes to the journal; the client closing
# its side ends the pause early.
# shellcheck disable=SC2016  # expanded by the responder's shell, not here
responder='printf "%s" "$METRICS_RESPONSE"; timeout 1 cat >&3; exit 0'

serve_one_connection() {
  case $nc_variant in
    openbsd)
      # We hold netcat's input open, so it never sees end of input; -w 1
      # closes the connection after one idle second. It reads its input only
      # once a client is accepted, so the response waits in the pipe.
      local input nc_pid status
      exec {input}> >(exec nc -l -w 1 "$PORT")
      nc_pid=$!
      # Should netcat fail at once (port taken), the write must not kill us
      # with SIGPIPE before we can report it and retry.
      trap '' PIPE
      printf '%s' "$response" >&"$input"
      trap - PIPE
      wait "$nc_pid"
      status=$?
      exec {input}>&-
      return "$status"
      ;;
    traditional) METRICS_RESPONSE=$response nc -l -p "$PORT" -c "$responder" </dev/null ;;
    busybox) METRICS_RESPONSE=$response nc -l -p "$PORT" -e /bin/bash -c "$responder" </dev/null ;;
  esac
}

while :; do
  if ! serve_one_connection; then
    # Port taken or netcat failing: retry, without spinning.
    printf 'custom-metrics-server: nc failed to serve port %s, retrying in 1 second\n' "$PORT" >&2
    sleep 1
  fi
done
