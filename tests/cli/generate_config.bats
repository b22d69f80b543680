#!/usr/bin/env bats
# The configuration stage, run through the whole deployer in the sandbox:
# environment file, configuration document, scripts, log directory, the
# cluster name rules and the ownership calls.

bats_require_minimum_version 1.5.0
load lib/harness
load lib/deploy

OU_VALUE=3f2c8e55-0b7e-4d3a-9a51-2f6c1d9e7a10
ENV_FILE=/etc/otel-collector/otel-collector.env

setup() {
  harness_setup
  prepare_configuration_stage
}

# env_value KEY: the value of KEY in the environment file the run wrote.
env_value() { sed -n "s/^$1=//p" "$(host_path "$ENV_FILE")"; }

# The stage ran to its end: later stages may still fail, but not ours.
# shellcheck disable=SC2154  # bats' run --separate-stderr sets $stderr
assert_stage_completed() {
  [[ "$output" == *$'Generating configuration...\n'* ]]
  [[ "$output" == *$'\nConfiguration created\n'* || "$output" == *$'\nConfiguration created' ]]
  [[ "$stderr" != *"failed to generate config"* ]]
}

@test "without a token: five lines, the document without token pieces, scripts, log directory, four chowns" {
  run_agent --gateway gw.example:4318 --ou "$OU_VALUE" --cluster-name prod
  echo "$output"; echo "$stderr"
  assert_stage_completed

  local entity
  entity=$(cat "$(host_path /var/lib/ovn-collector-agent/entity_id)")
  diff <(printf '%s\n' "GATEWAY_OTLP_ENDPOINT=https://gw.example:4318" "HOSTNAME=$(uname -n)" \
    "K8S_CLUSTER_NAME=prod" "OU=$OU_VALUE" "ENTITY_ID=$entity") "$(host_path "$ENV_FILE")"
  [ "$(stat -c %a "$(host_path "$ENV_FILE")")" = 640 ]
  [ "$(stat -c %u:%g "$(host_path "$ENV_FILE")")" = 0:0 ]

  cmp "$ORVANE_SOURCE_DIR/tests/unit/data/otel-config-no-token.yaml" "$(host_path /etc/otel-collector/config.yaml)"
  [ "$(stat -c %a "$(host_path /etc/otel-collector/config.yaml)")" = 644 ]
  [ "$(stat -c %a "$(host_path /etc/otel-collector)")" = 750 ]

  local script
  for script in custom-metrics-server.sh process-metrics-logger.sh; do
    cmp "$ORVANE_SOURCE_DIR/pkg/collector-binary/internal/installer/configuration/scripts/$script" \
      "$(host_path "/opt/otel-collector/$script")"
    [ "$(stat -c %a "$(host_path "/opt/otel-collector/$script")")" = 755 ]
  done
  [ -d "$(host_path /var/log/otel-collector)" ]
  [ "$(stat -c %a "$(host_path /var/log/otel-collector)")" = 755 ]

  diff <(printf '%s\n' "chown root:root $ENV_FILE" "chown root:root /etc/otel-collector/config.yaml" \
    "chown root:root /etc/otel-collector" "chown -h root:root /var/log/otel-collector") \
    <(calls chown | grep -E ' (/etc/otel-collector|/var/log/otel-collector)')
  [ -z "$(calls kubectl)" ]
}

@test "with a token: a sixth GATEWAY_TOKEN line and the document with the token pieces" {
  run_agent --gateway gw.example --ou "$OU_VALUE" --token 'eyJhbGciOi.payload.sig'
  echo "$output"; echo "$stderr"
  assert_stage_completed
  [ "$(wc -l <"$(host_path "$ENV_FILE")")" -eq 6 ]
  [ "$(tail -n 1 "$(host_path "$ENV_FILE")")" = "GATEWAY_TOKEN=eyJhbGciOi.payload.sig" ]
  [ "$(sed -n 5p "$(host_path "$ENV_FILE")" | cut -d= -f1)" = ENTITY_ID ]
  cmp "$ORVANE_SOURCE_DIR/tests/unit/data/otel-config-token.yaml" "$(host_path /etc/otel-collector/config.yaml)"
  # The token lives in the environment file alone.
  run ! grep -rq 'eyJhbGciOi' "$(host_path /etc/otel-collector/config.yaml)" "$(host_path /opt)"
}

@test "cluster name from the option is taken verbatim, inner blanks included, and kubectl never runs" {
  seed_file /etc/kubernetes/admin.conf 'apiVersion: v1'
  fake_tool kubectl 'echo from-kubectl'
  # Blanks at either end are refused (systemd would trim them): environment_values.bats.
  run_agent --gateway gw.example --ou "$OU_VALUE" --cluster-name 'edge  cluster'
  assert_stage_completed
  [ "$(env_value K8S_CLUSTER_NAME)" = 'edge  cluster' ]
  [ -z "$(calls kubectl)" ]
}

@test "cluster name from the admin kubeconfig's current context" {
  seed_file /etc/kubernetes/admin.conf 'apiVersion: v1'
  local -a cases=(
    # kubectl output (printf format) | exit status | expected name
    $'  kubernetes-admin@prod \\n|0|kubernetes-admin@prod'
    $' \\t\\n|0|'
    $'|0|default-cluster'
    $'error: current-context is not set\\n|1|default-cluster'
  )
  local entry printed exit_status want
  for entry in "${cases[@]}"; do
    IFS='|' read -r printed exit_status want <<<"$entry"
    fake_tool kubectl "printf '$printed'; exit $exit_status"
    : >"$SANDBOX/calls.log"
    run_agent --gateway gw.example --ou "$OU_VALUE"
    echo "case ${printed@Q}: $output"
    assert_stage_completed
    [ "$(env_value K8S_CLUSTER_NAME)" = "$want" ]
    grep -qx "K8S_CLUSTER_NAME=$want" "$(host_path "$ENV_FILE")"
    [ "$(calls kubectl)" = "kubectl --kubeconfig=/etc/kubernetes/admin.conf config current-context" ]
  done
}

@test "the cluster name comes from kubectl's standard output alone, and only from a one-line answer" {
  seed_file /etc/kubernetes/admin.conf 'apiVersion: v1'
  local -a cases=(
    # kubectl's standard output | its standard error (printf formats) | expected name
    $'prod-ctx\\n|W1216 deprecated flag\\n|prod-ctx'
    $'|error: no context\\n|'
    $'first\\nsecond\\n||default-cluster'
    $'  a\\r\\nb  \\n||default-cluster'
  )
  local entry printed warned want
  for entry in "${cases[@]}"; do
    IFS='|' read -r printed warned want <<<"$entry"
    fake_tool kubectl "printf '$warned' >&2; printf '$printed'"
    run_agent --gateway gw.example --ou "$OU_VALUE"
    echo "case ${printed@Q} ${warned@Q}: $output $stderr"
    assert_stage_completed
    # An empty standard output with exit status 0 is still no answer.
    [ "$(env_value K8S_CLUSTER_NAME)" = "${want:-default-cluster}" ]
    [[ "$output$stderr" != *"W1216"* && "$output$stderr" != *"no context"* ]]
  done
}

@test "no admin kubeconfig: default-cluster and kubectl never runs" {
  fake_tool kubectl 'echo should-not-run'
  run_agent --gateway gw.example --ou "$OU_VALUE"
  assert_stage_completed
  [ "$(env_value K8S_CLUSTER_NAME)" = default-cluster ]
  [ -z "$(calls kubectl)" ]
}

# After the download stage the install directory always exists, so the
# script's own path is made unwritable instead: a directory that appears
# there once the run has begun (the check before the first change would
# refuse one that is there from the start).
@test "writing the metrics script fails after the env file and document were written" {
  fake_tool chown 'if [ "$2" = /etc/otel-collector/config.yaml ]; then mkdir -p /opt/otel-collector/custom-metrics-server.sh; fi'
  run_agent --gateway gw.example --ou "$OU_VALUE"
  echo "$output"; echo "$stderr"
  [ "$status" -eq 1 ]
  [[ "$stderr" == *"[ERROR] Deployment failed: failed to generate config: failed to write metrics script: rename /opt/otel-collector/custom-metrics-server.sh: is a directory"* ]]
  [[ "$output" != *"Configuration created"* ]]
  [ -s "$(host_path "$ENV_FILE")" ]
  [ -s "$(host_path /etc/otel-collector/config.yaml)" ]
  [ ! -e "$(host_path /opt/otel-collector/process-metrics-logger.sh)" ]
  [ ! -e "$(host_path /var/log/otel-collector)" ]
  [ "$(calls chown | grep -c ' /etc/otel-collector')" -eq 3 ]
  [ "$(calls chown | grep -c /var/log/otel-collector)" -eq 0 ]
  # Queries only: no unit was touched.
  if calls systemctl | grep -qv '^systemctl show'; then false; fi
}

@test "an existing env file with wider bits ends 0640 and root-owned, on a new file" {
  seed_file "$ENV_FILE" 'OLD=1' 0644
  chown 65534:65534 "$(host_path "$ENV_FILE")"
  local old_inode
  old_inode=$(stat -c %i "$(host_path "$ENV_FILE")")
  run_agent --gateway gw.example --ou "$OU_VALUE" --token secret-token
  assert_stage_completed
  [ "$(stat -c %a "$(host_path "$ENV_FILE")")" = 640 ]
  [ "$(stat -c %u:%g "$(host_path "$ENV_FILE")")" = 0:0 ]
  # A reader that opened the old file before the run never sees the token.
  [ "$(stat -c %i "$(host_path "$ENV_FILE")")" != "$old_inode" ]
  [ "$(env_value GATEWAY_TOKEN)" = secret-token ]
  run ! grep -q OLD "$(host_path "$ENV_FILE")"
  # No temporary file is left behind.
  [ "$(find "$(host_path /etc/otel-collector)" -name '.otel-collector.env*' | wc -l)" -eq 0 ]
}

@test "a cluster context the env file cannot carry is refused before the env file is written" {
  # The command line's values are checked before the first stage; the
  # context is only known here.
  seed_file /etc/kubernetes/admin.conf 'apiVersion: v1'
  fake_tool kubectl 'printf "prod\\\\east\n"'
  run_agent --gateway gw.example --ou "$OU_VALUE"
  echo "$stderr"
  [ "$status" -eq 1 ]
  [ "$stderr" = '[ERROR] Deployment failed: failed to generate config: failed to build env file: K8S_CLUSTER_NAME value "prod\\east" contains a backslash' ]
  [ ! -e "$(host_path "$ENV_FILE")" ]
  [ ! -e "$(host_path /etc/otel-collector/config.yaml)" ]
}

@test "the env file and the entity ID reach the disk: contents before the rename, the directory after it" {
  # rename(2) is renameat2(2) where the architecture has no rename (arm64).
  in_sandbox strace -f -y -qq -o "$BATS_TEST_TMPDIR/trace" -e trace=fsync,rename,renameat,renameat2 \
    "$ORVANE_BIN" --gateway gw.example --ou "$OU_VALUE" --token tok >/dev/null 2>&1 || true
  local file dir temporary order at='(AT_FDCWD[^,]*, )?'
  for file in /etc/otel-collector/otel-collector.env /var/lib/ovn-collector-agent/entity_id; do
    dir=${file%/*}
    temporary="$dir/.${file##*/}.orvane-logging-agent."
    # The three calls of one write, in this order, each succeeding.
    order=$(grep -nE "fsync\([0-9]+<${temporary}[A-Za-z0-9]{6}>\) += 0|rename(at2?)?\($at\"${temporary}[A-Za-z0-9]{6}\", $at\"$file\"(, 0)?\) += 0|fsync\([0-9]+<$dir>\) += 0" \
              "$BATS_TEST_TMPDIR/trace" | sed -E 's/^[0-9]+: *[0-9]+ +//; s/\(.*//; s/^renameat2?$/rename/' | tr '\n' ' ')
    echo "$file: $order"
    # (later files in the same directory sync it again)
    [[ "$order" == "fsync rename fsync "* ]]
  done
}

# A re-run writes the environment file from its own options alone, so one
# without a token takes away the token an earlier run stored: it says so, once,
# before the file is replaced. Nothing to say when there was no token to lose.
@test "a run without a token that replaces a file holding one says the token is removed; only then" {
  local warning='Warning: the gateway token in the environment file is removed because this run has none (pass --token, or --api-key-id and --api-key-secret, on every run)'
  local stored token expected
  while IFS='|' read -r stored token expected; do
    rm -f "$(host_path "$ENV_FILE")"
    [ -z "$stored" ] || seed_file "$ENV_FILE" "$(printf 'OU=old\n%s' "$stored")" 0640
    if [ -n "$token" ]; then
      run_agent --gateway gw.example --ou "$OU_VALUE" --token "$token"
    else
      run_agent --gateway gw.example --ou "$OU_VALUE"
    fi
    echo "stored '$stored', token '$token': $output"
    assert_stage_completed
    if [ "$expected" = warned ]; then
      [ "$(grep -cxF "$warning" <<<"$output")" -eq 1 ]
      # Said before the file is written: the line precedes the stage's end, and
      # the file no longer holds the token.
      [[ "$output" == *"$warning"$'\n'*"Configuration created"* ]]
      run ! grep -q '^GATEWAY_TOKEN=' "$(host_path "$ENV_FILE")"
    else
      run ! grep -qF 'gateway token in the environment file' <<<"$output"
    fi
  done <<'CASES'
GATEWAY_TOKEN=old-token||warned
GATEWAY_TOKEN=old-token|new-token|quiet
GATEWAY_TOKEN=||quiet
HOSTNAME=h||quiet
||quiet
CASES
}
