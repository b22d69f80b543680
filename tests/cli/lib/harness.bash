# Shared harness for the command-level tests. Load it with
#   load lib/harness
# and call harness_setup from setup().
#
# Every run happens in a private mount namespace (see sandbox-exec): /etc,
# /opt, /var and /usr/local are overlays whose writes land in
# $SANDBOX/upper/<path>, so a test seeds host files by writing there before
# a run and inspects what the run wrote there afterwards. State persists
# between runs of one test (a second run sees what the first wrote).
#
# Fake host tools: `fake_tool NAME [BODY]` puts an executable NAME first on
# PATH. Each call appends one line to $SANDBOX/calls.log: the tool's name and
# its arguments, each argument shell-quoted with printf %q, separated by
# blanks. BODY (bash) then runs with the arguments as "$@"; without BODY the
# tool succeeds silently.

HARNESS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

harness_setup() {
  SANDBOX=$BATS_TEST_TMPDIR/sandbox
  mkdir -p "$SANDBOX/upper" "$SANDBOX/fakebin" "$SANDBOX/tmp" "$SANDBOX/run"
  : >"$SANDBOX/calls.log"
  export SANDBOX
  : "${ORVANE_BIN:?ORVANE_BIN must name the built deployer}"
}

# host_path PATH: where the sandbox keeps the file the run sees at PATH.
host_path() { printf '%s/upper%s' "$SANDBOX" "$1"; }

# seed_file PATH CONTENT [MODE]: a file that exists at PATH during runs.
seed_file() {
  local target
  target=$(host_path "$1")
  mkdir -p "$(dirname "$target")"
  printf '%s' "$2" >"$target"
  chmod "${3:-0644}" "$target"
}

fake_tool() {
  local name=$1 body=${2:-}
  local file=$SANDBOX/fakebin/$name
  {
    printf '#!/usr/bin/env bash\n'
    # shellcheck disable=SC2016
    printf '{ printf %%s %q; for a in "$@"; do printf " %%q" "$a"; done; printf "\\n"; } >>%q\n' \
      "$name" "$SANDBOX/calls.log"
    printf '%s\n' "$body"
  } >"$file"
  chmod 0755 "$file"
}

# Fakes for every host tool that would change the machine or needs a running
# systemd; a test overrides any of them with its own fake_tool call.
fake_host_tools() {
  local tool
  for tool in chown useradd usermod systemctl kubectl timeout; do fake_tool "$tool"; done
  fake_tool id 'exit 0'          # the service account exists
  fake_tool getent 'exit 0'
}

# calls NAME: the logged calls of one fake tool, one per line.
calls() { grep -E "^$1( |\$)" "$SANDBOX/calls.log" || true; }

# in_sandbox COMMAND...: run COMMAND in the sandbox as root.
in_sandbox() {
  unshare --mount --propagation private "$HARNESS_DIR/sandbox-exec" "$SANDBOX" "$@"
}

# in_sandbox_net COMMAND...: same, in a private network namespace with only
# loopback, so servers on fixed ports cannot clash with the host or each other.
in_sandbox_net() {
  SANDBOX_NET=1 unshare --mount --net --propagation private "$HARNESS_DIR/sandbox-exec" "$SANDBOX" "$@"
}

# as_user COMMAND...: run COMMAND in the sandbox as the unprivileged user nobody.
as_user() {
  in_sandbox setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
}

# run_agent ARGS...: the deployer in the sandbox, via bats' run with stdout
# and stderr kept apart ($output, $stderr, $status).
run_agent() {
  run --separate-stderr in_sandbox "$ORVANE_BIN" "$@"
}
