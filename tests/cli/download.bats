#!/usr/bin/env bats
# The download stage: fetch the release archive from the test release host,
# check its digest, install the program and the command link.
bats_require_minimum_version 1.5.0
load lib/harness
load lib/release_double

PROGRAM=/opt/otel-collector/bin/otelcol-contrib
LINK=/usr/local/bin/otelcol-contrib

setup() {
  harness_setup
  fake_host_tools
}

# lines_from TEXT [COUNT]: the last run's standard output from the first line
# equal to TEXT on (COUNT lines of it, or all).
lines_from() {
  printf '%s\n' "$output" | awk -v text="$1" -v count="${2:-0}" \
    'found || $0 == text { found = 1; if (count && n++ == count) exit; print }'
}

# The real program behind a fake that first records something.
real() { command -v "$1"; }

# shellcheck disable=SC2154  # bats run --separate-stderr sets $stderr
last_stderr_line() { printf '%s\n' "$stderr" | tail -n 1; }

no_temp_dir_left() { ! compgen -G "$SANDBOX/tmp/otel-download-*" >/dev/null; }

# An earlier installation: a program and a link to it, to see that a failing
# run leaves both alone.
seed_previous_install() {
  seed_file "$PROGRAM" 'previous program' 0755
  mkdir -p "$(host_path /usr/local/bin)"
  ln -s /opt/otel-collector/bin/previous "$(host_path "$LINK")"
}
previous_install_untouched() {
  [ "$(cat "$(host_path "$PROGRAM")")" = 'previous program' ]
  [ "$(ls -A "$(host_path /opt/otel-collector/bin)")" = otelcol-contrib ]
  [ "$(readlink "$(host_path "$LINK")")" = /opt/otel-collector/bin/previous ]
}

@test "installs the program from the trusted archive and links it" {
  serve_release
  # Let curl tell where the archive goes and how private that directory is.
  fake_tool curl "stat -c '%n %a' \"\${3%/*}\" >>$(printf %q "$SANDBOX/temp-dirs"); exec $(real curl) \"\$@\""
  run_agent --gateway gateway.test:4318 --ou ops

  [ "$(lines_from "Detected architecture: $RELEASE_ARCH" 5)" = "Detected architecture: $RELEASE_ARCH
Downloading OpenTelemetry Collector...
Installing binary...
Binary installed successfully
Creating service user..." ]
  [[ "$(calls curl)" =~ ^"curl -fsSL -o $SANDBOX/tmp/otel-download-"[0-9]+"/otelcol-contrib.tar.gz https://releases.test:18443$RELEASE_PATH"$ ]]
  [[ "$(cat "$SANDBOX/temp-dirs")" =~ ^"$SANDBOX/tmp/otel-download-"[0-9]+" 700"$ ]]
  no_temp_dir_left
  [ "$(release_requests)" = "$RELEASE_PATH" ]

  # Only the program is taken from the archive (it also holds README.md and
  # LICENSE), with 0755 although the archive stores 0700.
  [ "$(ls -A "$(host_path /opt/otel-collector/bin)")" = otelcol-contrib ]
  [ "$(stat -c %a "$(host_path /opt/otel-collector/bin)")" = 755 ]
  [ "$(stat -c %a "$(host_path "$PROGRAM")")" = 755 ]
  # Root's, whatever account the release was packed with (1001 in the fixture).
  [ "$(stat -c %u:%g "$(host_path "$PROGRAM")")" = 0:0 ]
  cmp "$(host_path "$PROGRAM")" <(tar -xzOf "$ORVANE_RELEASE_FIXTURES/good.tar.gz" otelcol-contrib)
  [ "$(readlink "$(host_path "$LINK")")" = "$PROGRAM" ]
  run in_sandbox otelcol-contrib --version
  [ "$output" = "otelcol-contrib test double --version" ]
}

@test "an HTTP error from the release host fails the download" {
  serve_release none
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  [ "$(last_stderr_line)" = "[ERROR] Deployment failed: failed to download binary: failed to download: exit status 22" ]
  # curl's own message reaches the console.
  [[ "$stderr" == *"404"* ]]
  [ "$(lines_from 'Downloading OpenTelemetry Collector...')" = "Downloading OpenTelemetry Collector..." ]
  no_temp_dir_left
  [ ! -e "$(host_path /opt/otel-collector)" ]
}

@test "an archive with another digest is not installed" {
  serve_release "$ORVANE_RELEASE_FIXTURES/no-member.tar.gz"
  seed_previous_install
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  expected=$(awk -v archive="$RELEASE_ARCHIVE" '$2 == archive {print $1}' "$ORVANE_RELEASE_FIXTURES/collector-digests.txt")
  actual=$(sha256sum "$ORVANE_RELEASE_FIXTURES/no-member.tar.gz" | cut -d' ' -f1)
  [ "$(last_stderr_line)" = "[ERROR] Deployment failed: failed to download binary: digest mismatch for $RELEASE_ARCHIVE: expected sha256 $expected, got $actual" ]
  [ "$(lines_from 'Downloading OpenTelemetry Collector...')" = "Downloading OpenTelemetry Collector..." ]
  previous_install_untouched
  no_temp_dir_left
}

# The whole host as the runs see it: every path the sandbox holds, what the
# fake tools were asked and what the release double was asked for.
host_state() {
  (cd "$SANDBOX/upper" && find . -printf '%p %y %m %s\n' | sort)
  cat "$SANDBOX/calls.log"
  requests
}

# The table is compiled in: a build that does not trust this architecture's
# archive of the version it installs knows so before it changes anything.
@test "a build without a digest for the archive refuses before the host changes, with the download stage's message" {
  serve_release
  seed_previous_install
  run_agent --version
  before=$(host_state)
  run --separate-stderr in_sandbox "$ORVANE_OTHER_VERSION_BIN" --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: failed to check the collector download: no trusted digest for $RELEASE_ARCHIVE in this build's digest table (a maintainer adds it with dev/update-digests $RELEASE_VERSION and rebuilds)" ]
  # The banner, and nothing after it: no entity ID, no download.
  [ "$(printf '%s\n' "$output" | sed -n 3p)" = "" ]
  [ "$(printf '%s\n' "$output" | wc -l)" -eq 2 ]
  diff <(echo "$before") <(host_state)
  previous_install_untouched
}

@test "with the shipped digest table, this architecture's archive is checked against its entry, or refused while the entry is missing" {
  # What the shipped deployer of this architecture does at the download: the
  # table it is built with, the release double in place of the release host.
  serve_release
  seed_previous_install
  run --separate-stderr in_sandbox "$ORVANE_SHIPPED_DIGESTS_BIN" --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  entry=$(awk -v archive="$RELEASE_ARCHIVE" '$2 == archive {print $1}' "$ORVANE_SHIPPED_DIGESTS")
  trusted=$(sed -n "s/^[0-9a-f]\{64\}  otelcol-contrib_${RELEASE_VERSION}_linux_\([^.]*\)\.tar\.gz\$/\1/p" \
    "$ORVANE_SHIPPED_DIGESTS" | paste -sd, - | sed 's/,/, /g')
  if [ -n "$entry" ]; then
    # The fixture is not the published archive.
    reason="digest mismatch for $RELEASE_ARCHIVE: expected sha256 $entry, got $(sha256sum "$ORVANE_RELEASE_FIXTURES/good.tar.gz" | cut -d' ' -f1)"
  else
    [ -n "$trusted" ]  # the shipped table trusts the release for some architecture
    reason="no trusted digest for $RELEASE_ARCHIVE: this build trusts collector $RELEASE_VERSION for $trusted only; the digest for $RELEASE_ARCH is missing from this build (a maintainer adds it with dev/update-digests $RELEASE_VERSION and rebuilds)"
  fi
  if [ -n "$entry" ]; then
    [ "$(last_stderr_line)" = "[ERROR] Deployment failed: failed to download binary: $reason" ]
    # Downloaded once, checked, and not installed.
    [ "$(release_requests)" = "$RELEASE_PATH" ]
    [[ "$output" != *"Installing binary..."* ]]
  else
    # Refused before the host changes: nothing is downloaded.
    [ "$(last_stderr_line)" = "[ERROR] Deployment failed: failed to check the collector download: $reason" ]
    [ -z "$(release_requests)" ]
    [[ "$output" != *"Downloading OpenTelemetry Collector..."* ]]
  fi
  previous_install_untouched
  no_temp_dir_left
}

@test "an archive without the program fails the extraction" {
  # Only the good archive passes the digest check, so tar is handed the other
  # one behind the deployer's back.
  serve_release
  fake_tool tar "set -- \"\$1\" $(printf %q "$ORVANE_RELEASE_FIXTURES/no-member.tar.gz") \"\${@:3}\"; exec $(real tar) \"\$@\""
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  [[ "$(calls tar)" =~ ^"tar -xzf - --no-same-owner -C /opt/otel-collector/bin otelcol-contrib"$ ]]
  [ "$(last_stderr_line)" = "[ERROR] Deployment failed: failed to download binary: failed to extract: exit status 2" ]
  [[ "$stderr" == *"otelcol-contrib: Not found in archive"* ]]
  [ "$(lines_from 'Installing binary...')" = "Installing binary..." ]
  [ -z "$(ls -A "$(host_path /opt/otel-collector/bin)")" ]
  [ ! -e "$(host_path "$LINK")" ]
  [ ! -L "$(host_path "$LINK")" ]
  no_temp_dir_left
}

@test "whatever stands at the link path is replaced, on every run" {
  serve_release
  local link
  link=$(host_path "$LINK")
  mkdir -p "$(dirname "$link")"
  for kind in file stale-link empty-dir; do
    rm -rf "$link"
    case $kind in
      file) printf 'old\n' >"$link" ;;
      stale-link) ln -s /opt/gone/otelcol-contrib "$link" ;;
      empty-dir) mkdir "$link" ;;
    esac
    run_agent --gateway gateway.test:4318 --ou ops
    [ "$(lines_from 'Binary installed successfully' 1)" = "Binary installed successfully" ] || {
      echo "run with a $kind at the link path failed"; false
    }
    [ "$(readlink "$link")" = "$PROGRAM" ]
  done
  # Every run downloads and checks the archive again.
  [ "$(release_requests | wc -l)" -eq 3 ]
}

@test "a non-empty directory at the link path fails the link" {
  serve_release
  seed_file "$LINK/keep" 'x'
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  [ "$(last_stderr_line)" = "[ERROR] Deployment failed: failed to download binary: failed to create symlink: symlink $PROGRAM $LINK: file exists" ]
  [ "$(stat -c %a "$(host_path "$PROGRAM")")" = 755 ]
  no_temp_dir_left
}

@test "the temporary directory is made under /tmp when TMPDIR is unset or empty" {
  serve_release
  fake_tool curl "stat -c '%n %a' \"\${3%/*}\" >>$(printf %q "$SANDBOX/temp-dirs"); exec $(real curl) \"\$@\""
  local setting
  for setting in "-u TMPDIR" "TMPDIR="; do
    # A private /tmp for this run, so nothing lands in the machine's own. What
    # the run needs from the old /tmp -- the sandbox's own directory, and the
    # checkout and build when they live there too -- is carried over into it.
    # shellcheck disable=SC2016,SC2086  # expanded by the inner shell; the setting is one or two words
    run --separate-stderr in_sandbox bash -c '
      mkdir -p /run/old-tmp && mount --bind /tmp /run/old-tmp && mount -t tmpfs tmpfs /tmp || exit 99
      for kept in "$SANDBOX" "$ORVANE_SOURCE_DIR" "$ORVANE_BUILD_DIR"; do
        case $kept in
          /tmp/*) mkdir -p "$kept" && mount --bind "/run/old-tmp/${kept#/tmp/}" "$kept" || exit 99 ;;
        esac
      done
      env "$@"; status=$?
      compgen -G "/tmp/otel-download-*" >>"$SANDBOX/temp-dirs-left"
      exit "$status"' _ $setting "$ORVANE_BIN" --gateway gateway.test:4318 --ou ops
    echo "case $setting: $output $stderr"
    [ "$(lines_from 'Binary installed successfully' 1)" = "Binary installed successfully" ]
  done
  [ "$(wc -l <"$SANDBOX/temp-dirs")" -eq 2 ]
  [ "$(grep -cvE '^/tmp/otel-download-[0-9]+ 700$' "$SANDBOX/temp-dirs")" -eq 0 ]
  [ ! -s "$SANDBOX/temp-dirs-left" ]
}

@test "no room for the archive in TMPDIR: the same chain of causes, then one line of what to do" {
  head -c 1048576 /dev/urandom >"$SANDBOX/large.tar.gz"
  serve_release "$SANDBOX/large.tar.gz"
  # The runs' TMPDIR holds less than the archive.
  run --separate-stderr in_sandbox bash -c 'mount -t tmpfs -o size=256k tmpfs "$TMPDIR" && exec "$@"' _ \
    "$ORVANE_BIN" --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  [[ "$stderr" == *"curl: (23) "* ]]
  [ "$(printf '%s\n' "$stderr" | tail -n 2)" = "[ERROR] Deployment failed: failed to download binary: failed to download: exit status 23
[HINT] the file system of TMPDIR ($SANDBOX/tmp) has no room for the collector archive: free space there, or set TMPDIR to a directory with room, and run the deployer again" ]
  [ ! -e "$(host_path /opt/otel-collector)" ]
}

@test "a file at the bin directory's path is refused before anything is downloaded" {
  serve_release
  seed_file /opt/otel-collector/bin 'not a directory' 0644
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$status" -eq 1 ]
  [ "$(last_stderr_line)" = "[ERROR] Deployment failed: failed to check paths: the bin directory /opt/otel-collector/bin: /opt/otel-collector/bin is not a directory" ]
  [ -z "$(calls curl)" ]
  [ "$(cat "$(host_path /opt/otel-collector/bin)")" = 'not a directory' ]
  no_temp_dir_left
}

# A run killed during the download leaves its temporary directory, with the
# archive (hundreds of megabytes, on a /tmp that may be memory); the next run
# removes it. What only looks like one stays: another name, another owner,
# other contents, a link.
@test "a temporary directory a killed run left is removed by the next run, and nothing else" {
  serve_release
  local tmp=$SANDBOX/tmp
  mkdir -p "$tmp/otel-download-123456" "$tmp/otel-download-7" "$tmp/otel-download-88" "$tmp/otel-download-9x" \
    "$tmp/otel-download-55" "$tmp/elsewhere"
  printf 'half an archive' >"$tmp/otel-download-123456/otelcol-contrib.tar.gz"
  printf 'mine' >"$tmp/otel-download-88/notes.txt"
  chown 65534 "$tmp/otel-download-55"
  ln -s "$tmp/elsewhere" "$tmp/otel-download-66"
  run_agent --gateway gateway.test:4318 --ou ops
  [ "$(lines_from 'Binary installed successfully' 1)" = "Binary installed successfully" ]
  [ ! -e "$tmp/otel-download-123456" ]
  [ ! -e "$tmp/otel-download-7" ]
  [ -e "$tmp/otel-download-88/notes.txt" ]
  [ -d "$tmp/otel-download-9x" ]
  [ -d "$tmp/otel-download-55" ]
  [ -L "$tmp/otel-download-66" ]
  [ -d "$tmp/elsewhere" ]
}
