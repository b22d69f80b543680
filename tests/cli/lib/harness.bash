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
  # The runs' /run: a host booted with systemd has /run/systemd/system (what
  # sd_booted() looks for); without_systemd takes it away.
  mkdir -p "$SANDBOX/upper" "$SANDBOX/fakebin" "$SANDBOX/tmp" "$SANDBOX/run/systemd/system"
  : >"$SANDBOX/calls.log"
  : >"$SANDBOX/services"
  export SANDBOX
  : "${ORVANE_BIN:?ORVANE_BIN must name the built deployer}"
}

# host_path PATH: where the sandbox keeps the file the run sees at PATH.
host_path() { printf '%s/upper%s' "$SANDBOX" "$1"; }

# hide_path PATH: PATH does not exist during runs (an overlay whiteout), even
# where the host has it.
hide_path() {
  local target
  target=$(host_path "$1")
  mkdir -p "$(dirname "$target")"
  rm -rf "$target"
  mknod "$target" c 0 0
}

# without_systemd: later runs are on a host whose init is not systemd (a
# container that runs a shell as its first process): no /run/systemd/system.
without_systemd() { rm -rf "$SANDBOX/run/systemd"; }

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
    # The deployer gives its children an environment of its own, not the
    # test's: the fake knows its sandbox by itself.
    printf 'SANDBOX=%q\n' "$SANDBOX"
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

# in_sandbox COMMAND...: run COMMAND in the sandbox as root, in a private
# network namespace with only loopback, after starting the services that
# serve_https and serve_proxy registered. Set SANDBOX_ENV to a blank-separated
# list of NAME=VALUE words to give the run extra environment (proxies, ...).
#
# The product's own paths are hidden from every run, so a test passes or
# fails the same whether or not the machine running it holds them: a path the
# test has not made itself is an overlay whiteout during the run (removed
# again afterwards if the run did not make the path either), and a directory
# the test made does not show the host's entries (opaque).
PRODUCT_PATHS=(/etc/otel-collector /opt/otel-collector /var/lib/ovn-collector-agent /var/lib/orvane-logging-agent
               /var/log/otel-collector)
in_sandbox() {
  local path target status=0 whiteouts=()
  for path in "${PRODUCT_PATHS[@]}"; do
    [ -e "$path" ] || continue
    target=$(host_path "$path")
    if [ -d "$target" ] && [ ! -L "$target" ]; then
      /usr/bin/python3 -c 'import os, sys; os.setxattr(sys.argv[1], "trusted.overlay.opaque", b"y")' "$target"
    elif [ ! -e "$target" ] && [ ! -L "$target" ]; then
      mkdir -p "$(dirname "$target")"
      mknod "$target" c 0 0
      whiteouts+=("$target")
    fi
  done
  unshare --mount --net --propagation private "$HARNESS_DIR/sandbox-exec" "$SANDBOX" "$@" || status=$?
  for target in "${whiteouts[@]}"; do
    if [ -c "$target" ]; then rm -f "$target"; fi
  done
  return "$status"
}

# --- HTTPS doubles ---------------------------------------------------------
# make_test_pki: a throwaway CA and a server certificate for gateway.test,
# releases.test, localhost and 127.0.0.1 under $SANDBOX/pki, plus a second,
# untrusted CA with its own server certificate for the same names.
make_test_pki() {
  local pki=$SANDBOX/pki name
  mkdir -p "$pki"
  printf 'subjectAltName=DNS:gateway.test,DNS:releases.test,DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$pki/server.ext"
  for name in ca untrusted-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/CN=orvane test $name" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign \
      -keyout "$pki/$name.key" -out "$pki/$name.crt" 2>/dev/null
  done
  for name in server untrusted-server; do
    local issuer=ca
    [ "$name" = untrusted-server ] && issuer=untrusted-ca
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=gateway.test" \
      -keyout "$pki/$name.key" -out "$pki/$name.csr" 2>/dev/null
    openssl x509 -req -in "$pki/$name.csr" -CA "$pki/$issuer.crt" -CAkey "$pki/$issuer.key" \
      -CAcreateserial -days 2 -extfile "$pki/server.ext" -out "$pki/$name.crt" 2>/dev/null
  done
}

# use_test_pki: runs trust only the test CA, and the test names resolve to
# loopback.
use_test_pki() {
  [ -f "$SANDBOX/pki/ca.crt" ] || make_test_pki
  seed_file /etc/ssl/certs/ca-certificates.crt "$(cat "$SANDBOX/pki/ca.crt")"
  seed_file /etc/hosts "$(printf '127.0.0.1\tlocalhost gateway.test releases.test\n')"
}

# serve_https PORT ROUTES_JSON [untrusted]: an HTTPS double on 127.0.0.1:PORT
# during every later run, answering as ROUTES_JSON says (see https-double.py)
# and logging each request to $SANDBOX/requests.jsonl.
serve_https() {
  local port=$1 routes=$2 cert=server
  [ "${3:-}" = untrusted ] && cert=untrusted-server
  [ -f "$SANDBOX/pki/ca.crt" ] || make_test_pki
  {
    printf '%s\t' "$port"
    printf '%q ' /usr/bin/python3 "$HARNESS_DIR/https-double.py" --port "$port" \
      --cert "$SANDBOX/pki/$cert.crt" --key "$SANDBOX/pki/$cert.key" \
      --routes "$routes" --log "$SANDBOX/requests.jsonl"
    printf '\n'
  } >>"$SANDBOX/services"
}

# serve_proxy PORT: an HTTP CONNECT and SOCKS5 proxy on 127.0.0.1:PORT logging each tunnel to
# $SANDBOX/proxy.log.
serve_proxy() {
  {
    printf '%s\t' "$1"
    printf '%q ' /usr/bin/python3 "$HARNESS_DIR/connect-proxy.py" --port "$1" --log "$SANDBOX/proxy.log"
    printf '\n'
  } >>"$SANDBOX/services"
}

# requests: the requests the HTTPS doubles received, one JSON object a line.
requests() { cat "$SANDBOX/requests.jsonl" 2>/dev/null || true; }

# as_user COMMAND...: run COMMAND in the sandbox as the unprivileged user nobody.
as_user() {
  in_sandbox setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
}

# run_agent ARGS...: the deployer in the sandbox, via bats' run with stdout
# and stderr kept apart ($output, $stderr, $status). Its fixed pauses return
# at once and are logged to $SANDBOX/pauses.log (see fast_sleep.c) when the
# build provides ORVANE_FAST_SLEEP.
run_agent() {
  local preload=()
  if [ -n "${ORVANE_FAST_SLEEP:-}" ]; then
    preload=(env "LD_PRELOAD=$ORVANE_FAST_SLEEP" "ORVANE_PAUSE_LOG=$SANDBOX/pauses.log"
             "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  fi
  run --separate-stderr in_sandbox "${preload[@]}" "$ORVANE_BIN" "$@"
}

# split_output: the array `out` holds every line of $output, empty lines
# included (bats' own `lines` drops them, and empty lines are part of what
# the deployer prints).
split_output() {
  out=()
  [ -n "$output" ] && mapfile -t out <<<"$output"
  return 0
}
