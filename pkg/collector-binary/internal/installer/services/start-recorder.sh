#!/bin/sh
# Start recorder of the logging agent's services: each of the three units runs
#   start-recorder.sh SERVICE
# first at every start of its service (ExecStartPre), whoever starts it: the
# deployer, a boot, systemd after a crash, an administrator. It writes what
# this start runs on to /run/orvane-logging-agent/SERVICE, one item a line:
#   invocation ID          the start this record belongs to (systemd's own ID)
#   unit DIGEST PATH       the unit file systemd has loaded (its FragmentPath)
#   drop-in DIGEST PATH    each drop-in systemd has loaded (DropInPaths, in order)
#   reads DIGEST PATH      each file the service reads when it starts
# DIGEST is the file's SHA-256, or "-" when it cannot be read. The deployer
# compares the record with the one a start would write now: the service keeps
# running only when the two are the same, byte for byte.
#
# The unit files hold what systemd loaded only while systemd says that none of
# them is newer than what it loaded (NeedDaemonReload=no). When it says
# otherwise, or cannot be asked, the record says "unknown" and why, which the
# deployer never expects: it restarts the service.

RECORD_DIR=/run/orvane-logging-agent
CONFIG_DIR=/etc/otel-collector
INSTALL_DIR=/opt/otel-collector

service=${1:-}
case $service in
  otel-collector)
    set -- "$CONFIG_DIR/otel-collector.env" "$CONFIG_DIR/config.yaml" "$INSTALL_DIR/bin/otelcol-contrib" ;;
  otel-custom-metrics)
    set -- "$INSTALL_DIR/custom-metrics-server.sh" "$CONFIG_DIR/otel-collector.env" ;;
  otel-process-metrics)
    set -- "$INSTALL_DIR/process-metrics-logger.sh" ;;
  *)
    printf 'start-recorder: unknown service "%s"\n' "$service" >&2
    exit 2 ;;
esac

# digest FILE: sets sum to the SHA-256 of FILE's content, or "-".
digest() {
  if sum=$(sha256sum 2>/dev/null <"$1"); then
    sum=${sum%% *}
  else
    sum=-
  fi
}

# drop_ins VALUE: a "drop-in" line for each path of systemctl's DropInPaths
# value. systemctl separates the paths with a blank and puts a path that
# holds one in double quotes; the deployer reads the value the same way.
drop_ins() {
  rest=$1
  while [ -n "$rest" ]; do
    case $rest in
      ' '*)
        rest=${rest#?}
        continue ;;
      '"'*)
        rest=${rest#?}
        path=${rest%%\"*}
        rest=${rest#"$path"}
        rest=${rest#?} ;;
      *)
        path=${rest%% *}
        rest=${rest#"$path"} ;;
    esac
    digest "$path"
    printf 'drop-in %s %s\n' "$sum" "$path"
  done
}

record() {
  printf 'invocation %s\n' "${INVOCATION_ID:-}"
  if [ -z "${INVOCATION_ID:-}" ]; then
    echo 'unknown: systemd gave this start no invocation ID'
    return
  fi
  if ! shown=$(systemctl show --property=FragmentPath,DropInPaths,NeedDaemonReload "$service" 2>&1); then
    printf 'unknown: systemctl show failed: %s\n' "$(printf '%s' "$shown" | head -n 1)"
    return
  fi
  fragment='' paths='' need_reload=''
  while IFS= read -r line; do
    case $line in
      FragmentPath=*) fragment=${line#FragmentPath=} ;;
      DropInPaths=*) paths=${line#DropInPaths=} ;;
      NeedDaemonReload=*) need_reload=${line#NeedDaemonReload=} ;;
    esac
  done <<EOF
$shown
EOF
  if [ "$need_reload" != no ]; then
    printf 'unknown: NeedDaemonReload=%s, the unit systemd has loaded is older than its files\n' "$need_reload"
    return
  fi
  if [ -z "$fragment" ]; then
    echo 'unknown: systemd names no unit file'
    return
  fi
  digest "$fragment"
  printf 'unit %s %s\n' "$sum" "$fragment"
  drop_ins "$paths"
  for file; do
    digest "$file"
    printf 'reads %s %s\n' "$sum" "$file"
  done
}

# Written beside and renamed: a start cut short leaves the old record (another
# start's, so never trusted for this one) or the whole new one.
umask 077
mkdir -p "$RECORD_DIR" || exit 1
record "$@" >"$RECORD_DIR/$service.new" && mv -f "$RECORD_DIR/$service.new" "$RECORD_DIR/$service"
