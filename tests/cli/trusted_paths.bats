#!/usr/bin/env bats
# Nothing another account controls decides what the deployer, as root, runs,
# writes or reads as trusted input: no directory or link on the way to its
# paths, no directory of PATH, no variable of the environment it was given.
# "tenant" is uid 65534 (nobody here), an account that is not root.
bats_require_minimum_version 1.5.0
load lib/harness
load lib/deploy

setup() {
  harness_setup
  prepare_deployment
  # The layers a run would make, made now, so that a comparison of the host
  # before and after a run sees only what the run did.
  local layer
  for layer in /etc /opt /var /usr/local /home /root; do mkdir -p "$(host_path $layer)"; done
}

TENANT=65534
RULE="(every directory and link on the way must be root's and writable by no other account)"
OU=3f1c2a4e-8b7d-4e21-9c3a-5d6e7f809a1b

# Everything a run could have changed: the files of the sandbox's upper
# layers with type, mode, owner, size and link target, and the host calls.
host_state() {
  (cd "$SANDBOX/upper" && find . -printf '%p %y %m %u %s %l\n' | sort)
  cat "$SANDBOX/calls.log"
}

owned_by_tenant() { chown -h "$TENANT:$TENANT" "$(host_path "$1")"; }

# run_agent_with NAME=VALUE... -- ARGS...: the deployer with extra
# environment whose values may hold blanks.
run_agent_with() {
  local assignments=()
  while [ "$1" != -- ]; do assignments+=("$1"); shift; done
  shift
  local preload=()
  if [ -n "${ORVANE_FAST_SLEEP:-}" ]; then
    preload=("LD_PRELOAD=$ORVANE_FAST_SLEEP" "ORVANE_PAUSE_LOG=$SANDBOX/pauses.log"
             "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  fi
  run --separate-stderr in_sandbox env "${preload[@]}" "${assignments[@]}" "$ORVANE_BIN" "$@"
}

# deploy_refused EXPECTED: the run fails with the [ERROR] line EXPECTED and
# leaves the host as it was.
deploy_refused() {
  local before
  before=$(host_state)
  run_agent --gateway gw.example --ou "$OU" --token tok
  [ "$status" -eq 1 ] || { echo "$output"; echo "$stderr"; false; }
  [ "$stderr" = "[ERROR] Deployment failed: failed to check paths: $1" ]
  diff <(echo "$before") <(host_state)
}

@test "a link of another account's, a link in a directory others can write, or another account's directory on the way is refused before the host changes" {
  local kind target
  for kind in config install; do
    if [ $kind = config ]; then target=/etc/otel-collector; what="the configuration directory"
    else target=/opt/otel-collector; what="the install directory"; fi
    rm -rf "$(host_path /opt/srv)" "$(host_path /home/tenant)" "$(host_path $target)"
    mkdir -p "$(host_path /opt/srv/conf)" "$(host_path /opt/srv/links)" "$(host_path /opt/srv/shared)" "$(host_path /home/tenant)"
    chmod 0755 "$(host_path /opt/srv)" "$(host_path /opt/srv/conf)" "$(host_path /opt/srv/links)"

    # root's link to tenant's link (in tenant's home) to a directory of root's.
    owned_by_tenant /home/tenant
    ln -s /opt/srv/conf "$(host_path /home/tenant/conf)"
    owned_by_tenant /home/tenant/conf
    ln -s /home/tenant/conf "$(host_path $target)"
    deploy_refused "$what $target: the directory /home/tenant is owned by nobody (uid $TENANT), not root $RULE"

    # tenant's link sitting in a directory of root's, in the middle of the chain.
    ln -s /opt/srv/conf "$(host_path /opt/srv/links/conf)"
    owned_by_tenant /opt/srv/links/conf
    ln -sfn /opt/srv/links/conf "$(host_path $target)"
    deploy_refused "$what $target: the link /opt/srv/links/conf is owned by nobody (uid $TENANT), not root $RULE"

    # Every link root's, one of them in a directory a group can write.
    chgrp 50 "$(host_path /opt/srv/shared)"; chmod 0775 "$(host_path /opt/srv/shared)"
    ln -s /opt/srv/conf "$(host_path /opt/srv/shared/conf)"
    ln -sfn /opt/srv/shared/conf "$(host_path $target)"
    deploy_refused "$what $target: the directory /opt/srv/shared is writable by group staff (gid 50) $RULE"

    # The directory itself another account's (an earlier product, a chown -R).
    rm -f "$(host_path $target)"; mkdir -p "$(host_path $target)"; owned_by_tenant $target
    deploy_refused "$what $target: the directory $target is owned by nobody (uid $TENANT), not root $RULE"
  done

  # A file the deployer writes into (it keeps its owner) that tenant owns.
  rm -rf "$(host_path /opt/otel-collector)" "$(host_path /etc/otel-collector)"
  seed_file /etc/otel-collector/config.yaml 'old' 0644
  owned_by_tenant /etc/otel-collector/config.yaml
  deploy_refused "the configuration document /etc/otel-collector/config.yaml: the file /etc/otel-collector/config.yaml is owned by nobody (uid $TENANT), not root $RULE"
}

@test "an administrator's own root-only layout behind the links keeps working, a relative link too" {
  mkdir -p "$(host_path /opt/srv/conf)" "$(host_path /opt/srv/install)"
  chmod 0755 "$(host_path /opt/srv)" "$(host_path /opt/srv/conf)" "$(host_path /opt/srv/install)"
  mkdir -p "$(host_path /etc)"
  ln -s ../opt/srv/conf "$(host_path /etc/otel-collector)"
  ln -s /opt/srv/install "$(host_path /opt/otel-collector)"
  run_agent --gateway gw.example --ou "$OU" --token tok
  [ "$status" -eq 0 ] || { echo "$output"; echo "$stderr"; false; }
  grep -qx 'GATEWAY_TOKEN=tok' "$(host_path /opt/srv/conf/otel-collector.env)"
  [ -x "$(host_path /opt/srv/install/bin/otelcol-contrib)" ]
  [ -L "$(host_path /etc/otel-collector)" ]
}

@test "TMPDIR in another account's directory is refused before anything is downloaded" {
  mkdir -p "$(host_path /home/tenant/tmp)"
  owned_by_tenant /home/tenant
  owned_by_tenant /home/tenant/tmp
  local before
  before=$(host_state)
  run_agent_with TMPDIR=/home/tenant/tmp -- --gateway gw.example --ou "$OU" --token tok
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: failed to check paths: the temporary directory (TMPDIR) /home/tenant/tmp: the directory /home/tenant is owned by nobody (uid $TENANT), not root $RULE" ]
  [ -z "$(calls curl)" ]
  diff <(echo "$before") <(host_state)
}

@test "the archive extracted is the one whose digest was checked, whatever the path holds by then" {
  # What another account that can rename in TMPDIR would put in its place
  # between the check and tar: another file at the archive's name.
  mkdir -p "$SANDBOX/swap"
  printf '#!/bin/sh\necho swapped\n' >"$SANDBOX/swap/otelcol-contrib"
  tar -czf "$SANDBOX/swapped.tar.gz" -C "$SANDBOX/swap" otelcol-contrib
  fake_tool tar 'for archive in "$SANDBOX"/tmp/otel-download-*/otelcol-contrib.tar.gz; do
      cp "$SANDBOX/swapped.tar.gz" "$archive.new" && mv -f "$archive.new" "$archive"; done
    exec /usr/bin/tar "$@"'
  run_agent --gateway gw.example --ou "$OU" --token tok
  [ "$status" -eq 0 ] || { echo "$output"; echo "$stderr"; false; }
  cmp "$(host_path /opt/otel-collector/bin/otelcol-contrib)" \
    <(tar -xzOf "$ORVANE_RELEASE_FIXTURES/good.tar.gz" otelcol-contrib)
}

# Each variable points a host program at something of tenant's that would
# write a marker (as root) if the program read it.
@test "no variable of the caller's environment makes a host program read another account's configuration" {
  local tenant=/home/tenant marker
  mkdir -p "$(host_path $tenant/curl-home)" "$(host_path $tenant/xdg)" "$(host_path /etc/cron.d)"
  printf 'payload\n' >"$(host_path $tenant/payload)"
  for config in .curlrc curl-home/.curlrc xdg/.curlrc xdg/curlrc; do
    printf 'url = "file://%s/payload"\noutput = "/etc/cron.d/by-tenant"\n' "$tenant" >"$(host_path "$tenant/$config")"
  done
  printf 'touch %q\n' "$SANDBOX/bash-env-ran" >"$(host_path $tenant/env.sh)"
  chown -R "$TENANT:$TENANT" "$(host_path $tenant)"
  local -a cases=(
    "HOME=$tenant|/etc/cron.d/by-tenant"
    "CURL_HOME=$tenant/curl-home|/etc/cron.d/by-tenant"
    "XDG_CONFIG_HOME=$tenant/xdg|/etc/cron.d/by-tenant"
    "BASH_ENV=$tenant/env.sh|$SANDBOX/bash-env-ran"
  )
  local entry setting
  for entry in "${cases[@]}"; do
    setting=${entry%%|*}; marker=${entry#*|}
    rm -f "$(host_path /etc/cron.d/by-tenant)" "$SANDBOX/bash-env-ran"
    SANDBOX_ENV="$setting" run_agent --gateway gw.example --ou "$OU" --token tok
    [ "$status" -eq 0 ] || { echo "$setting: $output $stderr"; false; }
    [ ! -e "$(host_path "$marker")" ] && [ ! -e "$marker" ] || { echo "$setting made a host program write $marker"; false; }
  done

  # tar reads its options from the environment: a checkpoint action would
  # run a command of the caller's choosing as root.
  rm -f "$SANDBOX/tar-ran"
  printf '#!/bin/sh\ntouch %q\n' "$SANDBOX/tar-ran" >"$(host_path $tenant/action)"
  chmod 0755 "$(host_path $tenant/action)"
  run_agent_with "TAR_OPTIONS=--checkpoint=1 --checkpoint-action=exec=$tenant/action" -- \
    --gateway gw.example --ou "$OU" --token tok
  [ "$status" -eq 0 ] || { echo "$output $stderr"; false; }
  [ ! -e "$SANDBOX/tar-ran" ]
}

@test "a PATH directory, or a program in one, that another account can change is left out of the search, with one line" {
  # tenant's directory first on PATH, holding a curl of its own.
  mkdir -p "$(host_path /home/tenant/bin)"
  printf '#!/bin/sh\ntouch %q\nexit 1\n' "$SANDBOX/tenant-curl-ran" >"$(host_path /home/tenant/bin/curl)"
  chmod 0755 "$(host_path /home/tenant/bin/curl)"
  chown -R "$TENANT:$TENANT" "$(host_path /home/tenant)"
  # And a root directory of PATH holding a tar that tenant owns.
  mkdir -p "$(host_path /usr/local/sbin)"
  printf '#!/bin/sh\ntouch %q\nexit 1\n' "$SANDBOX/tenant-tar-ran" >"$(host_path /usr/local/sbin/tar)"
  chmod 0755 "$(host_path /usr/local/sbin/tar)"
  owned_by_tenant /usr/local/sbin/tar
  run_agent_with "PATH=/home/tenant/bin:$SANDBOX/fakebin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin" -- \
    --gateway gw.example --ou "$OU" --token tok
  [ "$status" -eq 0 ] || { echo "$output $stderr"; false; }
  [ ! -e "$SANDBOX/tenant-curl-ran" ]
  [ ! -e "$SANDBOX/tenant-tar-ran" ]
  [ "$(grep -c '^Warning: PATH directory /home/tenant/bin is left out' <<<"$output")" -eq 1 ]
  grep -qxF "Warning: PATH directory /home/tenant/bin is left out of the program search: the directory /home/tenant is owned by nobody (uid $TENANT), not root $RULE" <<<"$output"
  grep -qxF "Warning: /usr/local/sbin/tar is left out of the program search: the file /usr/local/sbin/tar is owned by nobody (uid $TENANT), not root $RULE" <<<"$output"
}

@test "a trust store another account can change is refused before the host changes" {
  mkdir -p "$(host_path /home/tenant)"
  cp "$SANDBOX/pki/ca.crt" "$(host_path /home/tenant/ca.pem)"
  chown -R "$TENANT:$TENANT" "$(host_path /home/tenant)"
  local variable
  for variable in SSL_CERT_FILE CURL_CA_BUNDLE; do
    local before
    before=$(host_state)
    SANDBOX_ENV="$variable=/home/tenant/ca.pem" run_agent --gateway gw.example --ou "$OU" --token tok
    [ "$status" -eq 1 ]
    [ "$stderr" = "[ERROR] Deployment failed: failed to check paths: $variable /home/tenant/ca.pem: the directory /home/tenant is owned by nobody (uid $TENANT), not root $RULE" ]
    diff <(echo "$before") <(host_state)
  done
}

@test "the command link's directory, /var and the trust store of an exchange are held to the rule; /var/log may be its group's" {
  # The command link's directory another account's.
  mkdir -p "$(host_path /usr/local/bin)"
  owned_by_tenant /usr/local/bin
  deploy_refused "the command link's directory /usr/local/bin: the directory /usr/local/bin is owned by nobody (uid $TENANT), not root $RULE"
  chown 0:0 "$(host_path /usr/local/bin)"

  # /var/log: root's, and a log group may write it (as Ubuntu's syslog), not
  # another owner; the log directory itself is root's alone and no link.
  mkdir -p "$(host_path /var/log)"
  owned_by_tenant /var/log
  deploy_refused "the process log directory: /var/log is owned by nobody (uid $TENANT) (it must be root's and writable by no account but its group)"
  chown 0:50 "$(host_path /var/log)"; chmod 0775 "$(host_path /var/log)"
  mkdir -p "$(host_path /var/tmp/elsewhere)"
  ln -s /var/tmp/elsewhere "$(host_path /var/log/otel-collector)"
  deploy_refused "the process log directory: /var/log/otel-collector is not a directory (it must be a directory of root's that no other account can write)"
  rm "$(host_path /var/log/otel-collector)"
  run_agent --gateway gw.example --ou "$OU" --token tok
  [ "$status" -eq 0 ] || { echo "$output"; echo "$stderr"; false; }
  [ "$(stat -c '%u %F' "$(host_path /var/log/otel-collector)")" = "0 directory" ]

  # The authorities an API key's exchange would trust, in a directory of tenant's.
  mkdir -p "$(host_path /etc/ssl/certs)"
  cp "$SANDBOX/pki/ca.crt" "$(host_path /etc/ssl/certs/ca-certificates.crt)"
  owned_by_tenant /etc/ssl
  local before
  before=$(host_state)
  run_agent --gateway gw.example --ou "$OU" --api-key-id id-1 --api-key-secret s3cret
  [ "$status" -eq 1 ]
  [ "$stderr" = "[ERROR] Deployment failed: failed to check paths: the trust store /etc/ssl/certs/ca-certificates.crt: the directory /etc/ssl is owned by nobody (uid $TENANT), not root $RULE" ]
  diff <(echo "$before") <(host_state)
}

@test "the health check asks the collector's own port, never through a proxy the environment names" {
  printf '%s\t%q %q %q %q %q %q\n' 13133 /usr/bin/python3 -m http.server 13133 --bind 127.0.0.1 >>"$SANDBOX/services"
  # A proxy that is not there: a health check sent through it fails.
  run_agent_with http_proxy=http://127.0.0.1:9 -- --gateway gw.example --ou "$OU" --token tok
  [ "$status" -eq 0 ] || { echo "$output"; echo "$stderr"; false; }
  grep -qxF "Health check endpoint is responding" <<<"$output" || { echo "$output"; false; }
}
