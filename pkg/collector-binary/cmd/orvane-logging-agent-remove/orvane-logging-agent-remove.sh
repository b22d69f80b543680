#!/bin/bash
# Undoes what orvane-logging-agent set up on this host: stops and disables the
# three services, then removes their units, the collector program and its
# command link, the companion scripts, the collector's configuration and
# environment file (which hold the token), the process log, the services'
# runtime records and the deployer's state directory. The entity ID and the
# otel account stay unless --purge is given, so that a later deployment keeps
# the host's identity; --purge removes the account only when the deployer
# recorded that it created it.
#
# Installed as /usr/sbin/orvane-logging-agent-remove; see its manual page.
# Every path below is one the deployer writes; nothing else is touched. A link
# is followed only where an administrator moved one of the deployer's
# directories elsewhere (a link made by root to a directory only root can
# change), because the deployer writes through it; inside, no link is followed.
set -uo pipefail
shopt -s nullglob
export LC_ALL=C
umask 077

readonly LOCK=/run/orvane-logging-agent.lock
readonly INSTALL_DIR=/opt/otel-collector
readonly BIN_DIR=$INSTALL_DIR/bin
readonly PROGRAM=$BIN_DIR/otelcol-contrib
readonly COMMAND_LINK=/usr/local/bin/otelcol-contrib
readonly SCRIPT_NAMES=(custom-metrics-server.sh process-metrics-logger.sh)
readonly CONFIG_DIR=/etc/otel-collector
readonly ENV_NAME=otel-collector.env
readonly CONFIG_NAME=config.yaml
readonly LOG_DIR=/var/log/otel-collector
readonly STATE_DIR=/var/lib/orvane-logging-agent
# Present only when the deployer created the otel account (it writes it right
# before useradd): the one proof that the account is this tool's to remove.
readonly ACCOUNT_RECORD_NAME=created-account
readonly ACCOUNT_RECORD=$STATE_DIR/$ACCOUNT_RECORD_NAME
readonly RUN_DIR=/run/orvane-logging-agent
readonly DATA_DIR=/var/lib/ovn-collector-agent
readonly ENTITY_NAME=entity_id
readonly ENTITY_FILE=$DATA_DIR/$ENTITY_NAME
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

# Whether only root can change DIRECTORY (a canonical path) and every
# directory above it: owned by root and writable by no one else. Names
# inside such a directory lead where root put them.
root_only_directory() {
  local path=$1 owner_mode
  while :; do
    owner_mode=$(stat -c '%u %a' -- "$path") || return 1
    [[ ${owner_mode%% *} == 0 ]] || return 1
    (((8#${owner_mode#* } & 8#022) == 0)) || return 1
    [[ $path == / ]] && return 0
    path=${path%/*}
    path=${path:-/}
  done
}

# Whether the files this tool knows by name may be removed inside DIRECTORY,
# one of the deployer's directories. A real directory: yes. A link: only when
# root made it and it leads to a directory only root can change (a directory
# moved to /srv and linked back); the deployer writes through such a link, so
# what it wrote there is removed by name. Any other link is not followed.
usable_directory() {
  local path=$1 target
  if [[ ! -L $path ]]; then
    [[ -d $path ]]
    return
  fi
  target=$(readlink -e -- "$path") || target=
  if [[ -n $target && -d $target && $(stat -c %u -- "$path") == 0 ]] && root_only_directory "$target"; then
    return 0
  fi
  say "Kept $path: it is a link to $(readlink -- "$path") that root alone does not control; nothing in it was removed"
  return 1
}

# After the files inside were removed: the link and the directory it leads to
# are the administrator's.
say_link_kept() {
  local path=$1
  [[ -L $path ]] || return 0
  say "Kept $path: it is the administrator's link to $(readlink -- "$path"); the files of this tool inside were removed"
}

# Removes one file or link. rm never follows the last component, and callers
# only pass paths whose directories were checked to be usable.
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

# The temporaries of the deployer's whole-file writes in DIRECTORY for the
# given file NAMEs, in the array `temporaries`: "." NAME ".orvane-logging-agent."
# and six letters or digits, a form only the deployer makes. A run killed
# between writing one and renaming it leaves it behind, holding what the file
# would have held (the token, for the environment file). Similar names
# (".otel-collector.env.backup") are someone else's.
find_temporaries() {
  local directory=$1 name candidate
  shift
  temporaries=()
  for name in "$@"; do
    for candidate in "$directory/.$name.orvane-logging-agent."??????; do
      [[ ${candidate##*.} =~ ^[A-Za-z0-9]{6}$ ]] && temporaries+=("$candidate")
    done
  done
}

remove_temporaries() {
  local temporary temporaries
  find_temporaries "$@"
  for temporary in "${temporaries[@]}"; do
    remove_file "$temporary" "temporary file"
  done
}

# Removes a directory only when nothing is left in it: files someone else put
# there are theirs.
remove_empty_directory() {
  local path=$1 what=$2
  is_own_directory "$path" || return 0
  local entries=("$path"/* "$path"/.[!.]* "$path"/..?*)
  if ((${#entries[@]} > 0)); then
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
  remove_temporaries "$UNIT_DIR" "${SERVICES[@]/%/.service}"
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
  usable_directory "$INSTALL_DIR" || return 0
  if [[ -L $BIN_DIR ]]; then
    say "Kept $BIN_DIR: it is a link, not the directory this tool made"
  elif is_own_directory "$BIN_DIR"; then
    remove_file "$PROGRAM" "collector program"
    remove_temporaries "$BIN_DIR" "${PROGRAM##*/}"
    remove_empty_directory "$BIN_DIR" "directory"
  fi
  local script
  for script in "${SCRIPT_NAMES[@]}"; do
    remove_file "$INSTALL_DIR/$script" "companion script"
  done
  remove_temporaries "$INSTALL_DIR" "${SCRIPT_NAMES[@]}"
  remove_empty_directory "$INSTALL_DIR" "directory"
  say_link_kept "$INSTALL_DIR"
}

remove_configuration() {
  usable_directory "$CONFIG_DIR" || return 0
  remove_file "$CONFIG_DIR/$ENV_NAME" "environment file"
  remove_file "$CONFIG_DIR/$CONFIG_NAME" "collector configuration"
  remove_temporaries "$CONFIG_DIR" "$ENV_NAME" "$CONFIG_NAME"
  remove_empty_directory "$CONFIG_DIR" "directory"
  say_link_kept "$CONFIG_DIR"
}

# The deployer's root-only state: all of it goes, except the record that the
# deployer created the account, which stays as long as the account does.
remove_state() {
  if [[ -L $STATE_DIR ]]; then
    say "Kept $STATE_DIR: it is a link, not the directory this tool made"
    return
  fi
  [[ -d $STATE_DIR ]] || return 0
  if [[ ! -e $ACCOUNT_RECORD && ! -L $ACCOUNT_RECORD ]]; then
    remove_tree "$STATE_DIR" "state directory"
    return
  fi
  local entry
  for entry in "$STATE_DIR"/* "$STATE_DIR"/.[!.]* "$STATE_DIR"/..?*; do
    [[ ${entry##*/} == "$ACCOUNT_RECORD_NAME" ]] && continue
    if rm -rf --one-file-system -- "$entry"; then
      did "Removed state file: $entry"
    else
      fail "failed to remove $entry"
    fi
  done
}

# The record counts only as the deployer writes it: a regular file of root's
# in root's own state directory, holding the account name and a line feed.
account_was_created_here() {
  is_own_directory "$STATE_DIR" && [[ $(stat -c %u -- "$STATE_DIR") == 0 ]] || return 1
  [[ -f $ACCOUNT_RECORD && ! -L $ACCOUNT_RECORD && $(stat -c '%u %s' -- "$ACCOUNT_RECORD") == "0 $((${#ACCOUNT} + 1))" ]] ||
    return 1
  [[ $(<"$ACCOUNT_RECORD") == "$ACCOUNT" ]]
}

# The account goes first: userdel refuses while a process of the account
# runs, and then the host keeps its identity too, so that running --purge
# again once that process is gone finishes the job.
purge_identity() {
  if id -u "$ACCOUNT" >/dev/null 2>&1; then
    if ! account_was_created_here; then
      say "Kept account $ACCOUNT: it was not created by orvane-logging-agent"
    elif userdel "$ACCOUNT"; then
      did "Removed account: $ACCOUNT"
    else
      fail "failed to remove the account $ACCOUNT; the entity ID stays with it (run --purge again once the account can go)"
      return
    fi
  fi
  if [[ -L $DATA_DIR ]]; then
    say "Kept $DATA_DIR: it is a link, not the directory this tool made"
  elif is_own_directory "$DATA_DIR"; then
    # The directory belonged to the otel account, which could have put
    # anything there; rm removes links inside it without following them.
    remove_file "$ENTITY_FILE" "entity ID"
    remove_tree "$DATA_DIR" "directory"
  fi
  if is_own_directory "$STATE_DIR"; then
    remove_tree "$STATE_DIR" "state directory"
  fi
}

# Last: the token must not stay anywhere this tool knows of, whatever kept it.
check_token_removed() {
  local path temporaries
  find_temporaries "$CONFIG_DIR" "$ENV_NAME"
  for path in "$CONFIG_DIR/$ENV_NAME" "${temporaries[@]}"; do
    if [[ -e $path || -L $path ]]; then
      fail "$path is left, and it holds the gateway token"
    fi
  done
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
  # What each service was started with: none runs any more.
  remove_tree "$RUN_DIR" "runtime records"
  remove_state
  if [[ -L $DATA_DIR ]]; then
    :
  elif is_own_directory "$DATA_DIR"; then
    remove_temporaries "$DATA_DIR" "$ENTITY_NAME"
  fi
  if $purge; then
    purge_identity
  fi
  check_token_removed

  if $failed; then
    printf '[ERROR] Removal failed: some parts of the logging agent are left (see above)\n' >&2
    return 1
  fi
  if ! $purge && [[ -e $ENTITY_FILE ]]; then
    say "Kept entity ID: $ENTITY_FILE (--purge removes it, and the $ACCOUNT account if this tool created it)"
  fi
  if $changed; then
    say "[INFO] Logging agent removed"
  else
    say "[INFO] Nothing to remove: the logging agent is not on this host"
  fi
  return 0
}

main "$@"
