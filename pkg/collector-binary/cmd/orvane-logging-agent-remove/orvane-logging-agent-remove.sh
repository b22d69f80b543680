#!/bin/bash
# Undoes what orvane-logging-agent set up on this host: stops and disables the
# three services, then removes their units, the collector program and its
# command link, the companion scripts, the collector's configuration and
# environment file (which hold the token), the process log and the deployer's
# state directory. The entity ID and the otel account stay unless --purge is
# given, so that a later deployment keeps the host's identity.
#
# Installed as /usr/sbin/orvane-logging-agent-remove; see its manual page.
# Every path below is one the deployer writes; nothing else is touched, and no
# link is followed: a link where a directory of ours should be is left alone.
set -uo pipefail
export LC_ALL=C
umask 077

readonly LOCK=/run/orvane-logging-agent.lock
readonly INSTALL_DIR=/opt/otel-collector
readonly PROGRAM=$INSTALL_DIR/bin/otelcol-contrib
readonly COMMAND_LINK=/usr/local/bin/otelcol-contrib
readonly SCRIPTS=("$INSTALL_DIR/custom-metrics-server.sh" "$INSTALL_DIR/process-metrics-logger.sh")
readonly CONFIG_DIR=/etc/otel-collector
readonly CONFIG_FILES=("$CONFIG_DIR/otel-collector.env" "$CONFIG_DIR/config.yaml")
readonly LOG_DIR=/var/log/otel-collector
readonly STATE_DIR=/var/lib/orvane-logging-agent
readonly DATA_DIR=/var/lib/ovn-collector-agent
readonly ENTITY_FILE=$DATA_DIR/entity_id
readonly UNIT_DIR=/etc/systemd/system
readonly SERVICES=(otel-collector otel-custom-metrics otel-process-metrics)
readonly ACCOUNT=otel

purge=false
failed=false
changed=false

usage() {
  printf 'Usage: %s [--purge]\n' "${0##*/}"
  printf '       %s --help\n' "${0##*/}"
}

say() { printf '%s\n' "$*"; }

# One line for each thing removed, stopped or disabled.
did() {
  say "$@"
  changed=true
}

# A step that fails is reported and the removal goes on with the others, so
# that one stuck file does not keep the token on the host; the exit status
# then says that something is left.
fail() {
  printf '[ERROR] %s\n' "$*" >&2
  failed=true
}

# A directory of ours, as the deployer made it: a real directory, not a link
# to somewhere else.
is_own_directory() { [[ -d $1 && ! -L $1 ]]; }

# Removes one file or link. rm never follows the last component, and callers
# only pass paths whose directories were checked to be real ones.
remove_file() {
  local path=$1 what=$2
  [[ -e $path || -L $path ]] || return 0
  if [[ -d $path && ! -L $path ]]; then
    fail "not removed: $path is a directory, not the $what this tool installs"
    return
  fi
  if rm -f -- "$path"; then
    did "Removed $what: $path"
  else
    fail "failed to remove $path"
  fi
}

# Removes a directory only when nothing is left in it: files someone else put
# there are theirs.
remove_empty_directory() {
  local path=$1 what=$2
  is_own_directory "$path" || return 0
  if [[ -n $(find "$path" -mindepth 1 -maxdepth 1 -print -quit 2>/dev/null) ]]; then
    say "Kept $path: it holds files this tool did not install"
    return
  fi
  if rmdir -- "$path"; then
    did "Removed $what: $path"
  else
    fail "failed to remove $path"
  fi
}

# Removes a whole directory tree that only this tool writes into. GNU rm
# descends without following links and never leaves the file system.
remove_tree() {
  local path=$1 what=$2
  if [[ -L $path ]]; then
    say "Kept $path: it is a link, not the directory this tool made"
    return
  fi
  [[ -e $path ]] || return 0
  if rm -rf --one-file-system -- "$path"; then
    did "Removed $what: $path"
  else
    fail "failed to remove $path"
  fi
}

stop_services() {
  local service
  for service in "${SERVICES[@]}"; do
    if [[ $(systemctl is-active -- "$service.service" 2>/dev/null) =~ ^(active|activating|deactivating|reloading|failed)$ ]]; then
      if systemctl stop -- "$service.service"; then
        did "Stopped service: $service"
      else
        fail "failed to stop $service"
      fi
    fi
    if [[ $(systemctl is-enabled -- "$service.service" 2>/dev/null) == enabled ]]; then
      if systemctl disable --quiet -- "$service.service"; then
        did "Disabled service: $service"
      else
        fail "failed to disable $service"
      fi
    fi
  done
}

remove_units() {
  local service removed=false
  for service in "${SERVICES[@]}"; do
    # A wanted-by link left behind by a unit file removed by hand.
    local wants=$UNIT_DIR/multi-user.target.wants/$service.service
    if [[ -L $wants ]]; then
      remove_file "$wants" "service link" && removed=true
    fi
    if [[ -e $UNIT_DIR/$service.service || -L $UNIT_DIR/$service.service ]]; then
      remove_file "$UNIT_DIR/$service.service" "unit file"
      removed=true
    fi
    if [[ -d $UNIT_DIR/$service.service.d ]]; then
      say "Kept $UNIT_DIR/$service.service.d: drop-ins are the administrator's"
    fi
  done
  if $removed; then
    systemctl daemon-reload || fail "systemctl daemon-reload failed"
  fi
  # A service that failed before is still listed as failed until reset.
  for service in "${SERVICES[@]}"; do
    if [[ $(systemctl is-failed -- "$service.service" 2>/dev/null) == failed ]]; then
      systemctl reset-failed -- "$service.service" 2>/dev/null || true
    fi
  done
}

remove_program() {
  # The link is ours only while it still points at our program: an
  # administrator may have pointed it at another collector since.
  if [[ -L $COMMAND_LINK ]]; then
    if [[ $(readlink -- "$COMMAND_LINK") == "$PROGRAM" ]]; then
      remove_file "$COMMAND_LINK" "command link"
    else
      say "Kept $COMMAND_LINK: it points at $(readlink -- "$COMMAND_LINK"), not at $PROGRAM"
    fi
  fi
  if [[ -L $INSTALL_DIR ]]; then
    say "Kept $INSTALL_DIR: it is a link, not the directory this tool made"
    return
  fi
  is_own_directory "$INSTALL_DIR" || return 0
  if [[ -L $INSTALL_DIR/bin ]]; then
    say "Kept $INSTALL_DIR/bin: it is a link, not the directory this tool made"
  elif is_own_directory "$INSTALL_DIR/bin"; then
    remove_file "$PROGRAM" "collector program"
    remove_empty_directory "$INSTALL_DIR/bin" "directory"
  fi
  local script
  for script in "${SCRIPTS[@]}"; do
    remove_file "$script" "companion script"
  done
  remove_empty_directory "$INSTALL_DIR" "directory"
}

remove_configuration() {
  if [[ -L $CONFIG_DIR ]]; then
    say "Kept $CONFIG_DIR: it is a link, not the directory this tool made"
    return
  fi
  is_own_directory "$CONFIG_DIR" || return 0
  remove_file "${CONFIG_FILES[0]}" "environment file"
  remove_file "${CONFIG_FILES[1]}" "collector configuration"
  remove_empty_directory "$CONFIG_DIR" "directory"
}

purge_identity() {
  if [[ -L $DATA_DIR ]]; then
    say "Kept $DATA_DIR: it is a link, not the directory this tool made"
  elif is_own_directory "$DATA_DIR"; then
    # The directory belongs to the otel account, which could have put
    # anything there; rm removes links inside it without following them.
    remove_file "$ENTITY_FILE" "entity ID"
    remove_tree "$DATA_DIR" "directory"
  fi
  if id -u "$ACCOUNT" >/dev/null 2>&1; then
    if userdel "$ACCOUNT"; then
      did "Removed account: $ACCOUNT"
    else
      fail "failed to remove the account $ACCOUNT"
    fi
  fi
}

main() {
  while (($# > 0)); do
    case $1 in
      --purge) purge=true ;;
      -h | --help) usage; return 0 ;;
      *) printf '[ERROR] unknown argument: %s\n' "$1" >&2; usage >&2; return 2 ;;
    esac
    shift
  done
  if ((EUID != 0)); then
    printf '[ERROR] Removing the logging agent requires root access. Please run with sudo.\n' >&2
    return 1
  fi
  if [[ ! -d /run/systemd/system ]]; then
    printf '[ERROR] Removal failed: systemd is not running on this host (no /run/systemd/system)\n' >&2
    return 1
  fi
  # The deployer's lock: a removal never runs beside a deployment, or the
  # deployment would start services whose files are being removed. The
  # descriptor stays open until the script ends; the kernel drops the lock
  # however it ends.
  if ! exec 9<>"$LOCK"; then
    printf '[ERROR] Removal failed: cannot take the deployment lock %s\n' "$LOCK" >&2
    return 1
  fi
  if ! flock --exclusive --nonblock 9; then
    printf '[ERROR] another deployment is already running on this host (lock %s is held)\n' "$LOCK" >&2
    return 1
  fi

  stop_services
  remove_units
  remove_program
  remove_configuration
  remove_tree "$LOG_DIR" "process log directory"
  # Fingerprints of what the services were started with: they describe running
  # services, and none runs any more.
  remove_tree "$STATE_DIR" "state directory"
  if $purge; then
    purge_identity
  fi

  if $failed; then
    printf '[ERROR] Removal failed: some parts of the logging agent are left (see above)\n' >&2
    return 1
  fi
  if ! $purge && [[ -e $ENTITY_FILE ]]; then
    say "Kept entity ID: $ENTITY_FILE (--purge removes it and the $ACCOUNT account)"
  fi
  if $changed; then
    say "[INFO] Logging agent removed"
  else
    say "[INFO] Nothing to remove: the logging agent is not on this host"
  fi
  return 0
}

main "$@"
