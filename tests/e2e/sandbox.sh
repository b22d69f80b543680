#!/usr/bin/env bash
# sandbox.sh -- a throwaway Debian container whose PID 1 is a real
# systemd, for the system tier. The deployer writes unit files, runs systemctl,
# useradd and curl as root; all of that happens in $ROOT, never on the host.
#
# Works on a host whose PID 1 is not systemd (no machined, no D-Bus), with
# hybrid cgroups and without CAP_SYS_RESOURCE in the bounding set.
#
# Usage (as root):
#   sandbox.sh build          debootstrap once -> cached tarball ($CACHE)
#   sandbox.sh extract        fresh rootfs from the tarball, not booted
#   sandbox.sh up             fresh rootfs from the tarball, boot, wait until "running"
#   sandbox.sh exec CMD...    run CMD inside (clean environment), exit status passes through
#   sandbox.sh unit CMD...    run CMD inside as a transient unit (child of PID 1)
#   sandbox.sh netexec CMD... run a HOST program inside the container's network namespace only
#   sandbox.sh leader         print the container's PID 1 as seen from the host
#   sandbox.sh root           print the rootfs directory
#   sandbox.sh down           clean poweroff (SIGTERM to nspawn => systemd halts)
#   sandbox.sh clean          down + delete the rootfs/state dir (the cache is kept)
#
# Knobs (environment):
#   SANDBOX_NAME         container name; must be unique among running ones (default orvane-e2e)
#   SANDBOX_DIR          state dir: rootfs, pid file, logs (default /var/tmp/orvane-e2e/$NAME)
#   SANDBOX_RELEASE      Debian release of the rootfs: bullseye (systemd 247), bookworm (252,
#                        the default), trixie (257) or sid (the newest systemd of the archive)
#   SANDBOX_ARCH         Debian architecture of the rootfs (default this host's). Another one
#                        (arm64 on x86-64) runs under qemu user-mode emulation: every program
#                        of the container, systemd as PID 1 included, through binfmt_misc
#                        with the interpreter held open by the kernel (flag F), so no qemu
#                        goes into the rootfs. Built and booted far slower than native.
#   SANDBOX_CACHE        cached rootfs tarball (default /var/cache/orvane-e2e/$RELEASE.tar.gz,
#                        $RELEASE-$ARCH.tar.gz for another architecture than this host's)
#   SANDBOX_BOOT_TIMEOUT seconds to wait for "running" (default 120)
#   SANDBOX_KEEP_ROOTFS  1 = "up" boots the existing rootfs as it is (a reboot, or after
#                        "extract" and changes), no re-extract
#   SANDBOX_BINDS        extra nspawn --bind-ro specs, space separated ("/host/dir:/opt/x")
#   SANDBOX_HOSTS        extra names that resolve to 127.0.0.1 inside (space separated)
# The container always gets its own network namespace holding only "lo": what the
# services bind stays inside, and host doubles join it with "netexec".
set -euo pipefail

NAME=${SANDBOX_NAME:-orvane-e2e}
BASE=${SANDBOX_DIR:-/var/tmp/orvane-e2e/$NAME}
ROOT=$BASE/rootfs
SUITE=${SANDBOX_RELEASE:-bookworm}
case "$SUITE" in bullseye|bookworm|trixie|sid) ;; *) echo "sandbox.sh: unknown SANDBOX_RELEASE '$SUITE' (bullseye, bookworm, trixie, sid)" >&2; exit 2 ;; esac
HOST_ARCH=$(dpkg --print-architecture)
ARCH=${SANDBOX_ARCH:-$HOST_ARCH}
case "$ARCH" in amd64|arm64) ;; *) echo "sandbox.sh: unknown SANDBOX_ARCH '$ARCH' (amd64, arm64)" >&2; exit 2 ;; esac
if [ "$ARCH" = "$HOST_ARCH" ]; then
  CACHE=${SANDBOX_CACHE:-/var/cache/orvane-e2e/$SUITE.tar.gz}
  BOOT_TIMEOUT=${SANDBOX_BOOT_TIMEOUT:-120}
else
  CACHE=${SANDBOX_CACHE:-/var/cache/orvane-e2e/$SUITE-$ARCH.tar.gz}
  BOOT_TIMEOUT=${SANDBOX_BOOT_TIMEOUT:-300}    # every program of the boot is emulated
fi
# minbase = Priority:required + apt. Added: what the deployer calls (curl, tar,
# useradd, systemctl), what the companion scripts call (bash, nc, ps, stat, awk),
# and python3 with yaml for the substitute collector.
PKGS=systemd,systemd-sysv,dbus,curl,ca-certificates,passwd,procps,netcat-openbsd,mawk,tar,coreutils,gzip,python3,python3-yaml
CLEAN_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

log() { printf '[sandbox %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }
[ "$(id -u)" = 0 ] || die "must run as root"

# First Debian archive URI that apt on this host uses (not -security). Read at
# run time so no mirror host name is ever written into the project's files.
debian_mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do          # deb822 format
    [ -r "$f" ] || continue
    uri=$(awk 'tolower($1)=="uris:"{for(i=2;i<=NF;i++)print $i}' "$f" | grep -v -- '-security' | grep -m1 '/debian/*$' || true)
    [ -n "$uri" ] && { echo "$uri"; return 0; }
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do   # one-line format
    [ -r "$f" ] || continue
    uri=$(awk '$1=="deb"{for(i=2;i<=NF;i++)if($i~/^[a-z]+:\/\//){print $i;break}}' "$f" | grep -v -- '-security' | grep -m1 '/debian/*$' || true)
    [ -n "$uri" ] && { echo "$uri"; return 0; }
  done
  return 1
}

cmd_deps() {
  local need=()
  command -v systemd-nspawn >/dev/null || need+=(systemd-container)
  command -v debootstrap    >/dev/null || need+=(debootstrap)
  command -v openssl        >/dev/null || need+=(openssl)
  [ ${#need[@]} -eq 0 ] && return 0
  log "installing ${need[*]}"
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  # --no-install-recommends: skips libnss-mymachines, which would edit the host's nsswitch.conf
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}

# A rootfs of another architecture needs the kernel to hand its programs to qemu, with
# the interpreter opened when it was registered (flag F): inside the container's
# mount namespace there is no qemu to open.
check_emulation() {
  [ "$ARCH" = "$HOST_ARCH" ] && return 0
  local machine entry
  case "$ARCH" in arm64) machine=aarch64 ;; amd64) machine=x86_64 ;; esac
  entry=/proc/sys/fs/binfmt_misc/qemu-$machine
  [ -r "$entry" ] || die "$ARCH programs do not run here: binfmt_misc has no qemu-$machine entry (dev/setup registers it)"
  head -n1 "$entry" | grep -qx enabled || die "$entry is disabled"
  grep -q '^flags: .*F' "$entry" || die "$entry lacks flag F: the container could not open the interpreter"
}

# What systemd cannot do under qemu user-mode emulation, taken out of the rootfs. qemu refuses
# (EINVAL) the fork into a new mount namespace in which systemd mounts a unit's credentials,
# so every unit that loads one fails before it starts (systemd-sysctl, -sysusers, -tmpfiles
# ask for optional ones, which a container never has): an empty LoadCredential= resets the
# unit's list. The units the deployer writes load none.
emulation_drop_ins() {
  local root=$1 unit name
  for unit in "$root"/lib/systemd/system/*.service "$root"/usr/lib/systemd/system/*.service; do
    grep -qs '^LoadCredential=' "$unit" || continue
    name=$(basename "$unit")
    mkdir -p "$root/etc/systemd/system/$name.d"
    printf '[Service]\n# qemu user-mode emulation cannot set up credentials (sandbox.sh)\nLoadCredential=\n' \
      >"$root/etc/systemd/system/$name.d/emulation.conf"
  done
}

# Build the rootfs once and keep it as a tarball; the stamp records the recipe.
cmd_build() {
  cmd_deps
  check_emulation
  local stamp="rev1 $SUITE $PKGS"   # bump "revN" whenever the build steps below change
  local arch_option=()
  if [ "$ARCH" != "$HOST_ARCH" ]; then
    stamp+=" $ARCH emulated-rev1"   # bump with emulation_drop_ins
    # debootstrap runs both of its stages at once: the second stage's maintainer
    # scripts run in the chroot under emulation (several minutes, once).
    arch_option=(--arch="$ARCH")
  fi
  if [ -s "$CACHE" ] && [ "$(cat "$CACHE.stamp" 2>/dev/null)" = "$stamp" ]; then
    log "cache hit: $CACHE"; return 0
  fi
  local mirror tmp attempt
  mirror=$(debian_mirror) || die "no Debian mirror found in /etc/apt/sources.list*"
  mkdir -p /var/tmp/orvane-e2e
  tmp=$(mktemp -d /var/tmp/orvane-e2e/build.XXXXXX)
  # The download is the one network step of the tier; one retry absorbs a flaky mirror.
  for attempt in 1 2; do
    log "debootstrap $SUITE $ARCH (minbase + $PKGS) -> $tmp (about 90 s natively, attempt $attempt)"
    rm -rf "$tmp/root"
    debootstrap "${arch_option[@]}" --variant=minbase --include="$PKGS" "$SUITE" "$tmp/root" "$mirror" \
      >"$tmp/debootstrap.log" 2>&1 && break
    tail -30 "$tmp/debootstrap.log" >&2
    [ "$attempt" = 2 ] && { rm -rf "$tmp"; die "debootstrap failed"; }
  done
  # Slim it and strip host-specific bits: .debs and apt lists (their file names carry the
  # mirror's host name), the apt source line, the host's resolv.conf, baked-in machine ids.
  rm -rf "$tmp"/root/var/cache/apt/archives/*.deb "$tmp"/root/var/lib/apt/lists/*
  : >"$tmp/root/etc/apt/sources.list"
  : >"$tmp/root/etc/resolv.conf"
  : >"$tmp/root/etc/machine-id"                    # empty => a fresh id at every boot
  rm -f "$tmp/root/var/lib/dbus/machine-id" "$tmp/root/var/log/bootstrap.log"
  # Timers that would only make noise (apt-daily goes to the network) in a test box.
  rm -f "$tmp"/root/etc/systemd/system/timers.target.wants/*
  [ "$ARCH" = "$HOST_ARCH" ] || emulation_drop_ins "$tmp/root"
  mkdir -p "$(dirname "$CACHE")"
  tar -C "$tmp/root" --numeric-owner --xattrs --acls -czf "$CACHE.tmp" .
  mv "$CACHE.tmp" "$CACHE"; echo "$stamp" >"$CACHE.stamp"
  rm -rf "$tmp"
  log "cached $(du -h "$CACHE" | cut -f1) -> $CACHE"
}

nspawn_pid() { cat "$BASE/nspawn.pid" 2>/dev/null; }
is_up() { local p; p=$(nspawn_pid) && [ -n "$p" ] && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd-nspawn ]; }
# The container's PID 1 is the only child of the systemd-nspawn process.
cmd_leader() {
  local p c; p=$(nspawn_pid) || return 1
  c=$(awk '{print $1}' "/proc/$p/task/$p/children" 2>/dev/null)
  [ -n "$c" ] && [ "$(cat "/proc/$c/comm" 2>/dev/null)" = systemd ] && echo "$c"
}

# Run a command inside all of the container's namespaces, with a clean environment
# (the host's PATH, SSL_CERT_FILE, CURL_CA_BUNDLE ... must not leak in).
# Such a process is not a child of the container's PID 1 and stays in the host's cgroup.
cmd_exec() {
  local l; l=$(cmd_leader) || die "container not running"
  nsenter --target "$l" --all env -i PATH="$CLEAN_PATH" HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}
# Same, but as a transient service of the container's systemd (own cgroup, journald logs).
cmd_unit() { cmd_exec systemd-run --quiet --wait --pipe --collect "$@"; }
# A host process (host files, host environment) that joins only the container's network
# namespace: reachable inside at 127.0.0.1, and only from inside.
cmd_netexec() {
  local l; l=$(cmd_leader) || die "container not running"
  exec nsenter --net="/proc/$l/ns/net" "$@"
}

# With --keep-unit, nspawn makes "payload" and "supervisor" sub-cgroups of the cgroup it
# was started in. Started from the host's root cgroup that would be /payload for every
# container, colliding and staying behind; so each container gets its own parent.
CG_HIERARCHIES="/sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup"
cg_enter() {     # move the calling (sub)shell into <hierarchy>/sandbox-$NAME
  local h
  for h in $CG_HIERARCHIES; do
    [ -e "$h/cgroup.procs" ] || continue         # hybrid host: /sys/fs/cgroup is a tmpfs, skipped
    { mkdir -p "$h/sandbox-$NAME" && echo "$BASHPID" >"$h/sandbox-$NAME/cgroup.procs"; } 2>/dev/null ||
      log "warning: could not use cgroup $h/sandbox-$NAME (only matters with several containers at once)"
  done
}
cg_remove() {    # after the container is gone: remove the (now empty) cgroup tree
  local h
  for h in $CG_HIERARCHIES; do
    [ -d "$h/sandbox-$NAME" ] && find "$h/sandbox-$NAME" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
  return 0
}

# A fresh rootfs from the cache, not booted: tests put files in place before the first boot.
cmd_extract() {
  is_up && die "already running (nspawn pid $(nspawn_pid))"
  cmd_build
  rm -rf "$ROOT"; mkdir -p "$ROOT"
  tar -C "$ROOT" --numeric-owner --xattrs --acls -xzf "$CACHE"    # ~1.5 s
}

cmd_up() {
  is_up && die "already running (nspawn pid $(nspawn_pid))"
  check_emulation
  if [ "${SANDBOX_KEEP_ROOTFS:-0}" = 1 ] && [ -x "$ROOT/lib/systemd/systemd" ]; then
    log "booting the existing rootfs $ROOT"
  else
    cmd_extract
  fi
  rm -f "$BASE/nspawn.pid"; cg_remove
  echo "$NAME" >"$ROOT/etc/hostname"
  # Names the tests use resolve from /etc/hosts only (no DNS inside).
  printf '127.0.0.1\tlocalhost %s %s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    "$NAME" "${SANDBOX_HOSTS:-}" >"$ROOT/etc/hosts"
  local args=(--boot --directory="$ROOT" --machine="$NAME"
              --register=no       # no systemd-machined on the host (PID 1 is not systemd)
              --keep-unit         # do not ask the host's (absent) systemd for a scope unit
              --console=passive   # no TTY in CI; the boot log still goes to nspawn.log
              --link-journal=no --resolv-conf=off --timezone=off
              --private-network)  # listeners of the services under test stay inside
  local b; for b in ${SANDBOX_BINDS:-}; do args+=(--bind-ro="$b"); done
  log "booting: systemd-nspawn ${args[*]}"
  # The subshell moves itself into its own cgroup, writes its PID, then becomes systemd-nspawn.
  # Every release boots on the unified (cgroup v2) hierarchy, so they are compared alike:
  # systemd 256+ refuses the hybrid layout of a host whose controllers sit on cgroup v1.
  ( cg_enter; echo "$BASHPID" >"$BASE/nspawn.pid"
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec systemd-nspawn "${args[@]}" ) \
      </dev/null >"$BASE/nspawn.log" 2>&1 &
  local _; for _ in $(seq 1 50); do [ -s "$BASE/nspawn.pid" ] && break; sleep 0.1; done
  local t0=$SECONDS ms0; ms0=$(date +%s%3N); local l=""
  until l=$(cmd_leader); do
    is_up || { cat "$BASE/nspawn.log" >&2; die "systemd-nspawn exited"; }
    [ $((SECONDS - t0)) -lt 20 ] || die "no container PID 1 after 20 s"
    sleep 0.1
  done
  # systemctl answers once PID 1 has opened /run/systemd/private; --wait blocks until boot is done.
  local st=""
  while :; do
    st=$(timeout "$BOOT_TIMEOUT" nsenter --target "$l" --all env -i PATH="$CLEAN_PATH" \
           systemctl is-system-running --wait 2>/dev/null) && break
    case "$st" in degraded) break ;; esac
    is_up || { cat "$BASE/nspawn.log" >&2; die "container died during boot"; }
    [ $((SECONDS - t0)) -lt "$BOOT_TIMEOUT" ] || { tail -40 "$BASE/nspawn.log" >&2; die "boot timeout (state '$st')"; }
    sleep 0.1
  done
  log "container $NAME is '$st' after $(( $(date +%s%3N) - ms0 )) ms (PID 1 = host pid $l)"
  if [ "$st" != running ]; then cmd_exec systemctl --failed --no-pager >&2 || true; fi
}

cmd_down() {
  local p; p=$(nspawn_pid) || true
  if is_up; then                  # checks /proc/PID/comm: never signal a recycled PID
    if [ "$ARCH" = "$HOST_ARCH" ]; then
      # nspawn turns SIGTERM into SIGRTMIN+3 for the container's systemd = orderly halt.
      kill -TERM "$p"
    else
      # Under qemu the real-time signals a program sees are not the host's: SIGRTMIN+3
      # never reaches the emulated systemd as a halt. It is asked to power off instead.
      cmd_exec systemctl --no-block poweroff >/dev/null 2>&1 || kill -TERM "$p"
    fi
    local _; for _ in $(seq 1 150); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    if kill -0 "$p" 2>/dev/null; then log "no clean halt in 30 s; SIGKILL"; kill -KILL "$p"; sleep 1; fi
    log "container $NAME stopped"
  fi
  rm -f "$BASE/nspawn.pid"
  cg_remove
  # nspawn leaves this behind when /run is not a tmpfs (it refuses to rm -rf on disk fs)
  rm -rf "/run/systemd/nspawn/propagate/$NAME"
}

cmd_clean() { cmd_down; rm -rf "$BASE"; }
cmd_root() { echo "$ROOT"; }

case "${1:-}" in
  deps|build|extract|up|down|clean|leader|root) c=$1; shift; "cmd_$c" "$@" ;;
  exec|unit|netexec) c=$1; shift; [ $# -gt 0 ] || die "usage: $0 $c CMD..."; "cmd_$c" "$@" ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 2 ;;
esac
