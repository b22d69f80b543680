#!/usr/bin/env bats
# Values of the environment file that systemd's reader would not hand to the
# collector byte for byte are refused before the file is written; every other
# value is written as given. The refusal set was measured with systemd 247 and
# 262 (tests/e2e: the envvalues case proves it on each release).

bats_require_minimum_version 1.5.0
load lib/harness
load lib/deploy

OU_VALUE=3f2c8e55-0b7e-4d3a-9a51-2f6c1d9e7a10
ENV_FILE=/etc/otel-collector/otel-collector.env

setup() {
  harness_setup
  prepare_configuration_stage
}

PREFIX="[ERROR] Deployment failed: failed to generate config: failed to build env file:"

@test "values systemd would change or refuse are refused, the token's never echoed" {
  # option|value|expected end of the message
  local -a table=(
    "--ou|fin\\|OU value \"fin\\\\\" contains a backslash"
    "--cluster-name|a\\b|K8S_CLUSTER_NAME value \"a\\\\b\" contains a backslash"
    "--cluster-name|\"prod\"|K8S_CLUSTER_NAME value \"\\\"prod\\\"\" starts with a quote"
    "--ou|'x|OU value \"'x\" starts with a quote"
    "--cluster-name| lead|K8S_CLUSTER_NAME value \" lead\" starts with a blank"
    "--cluster-name|trail |K8S_CLUSTER_NAME value \"trail \" ends with a blank"
    "--ou|$(printf 'tab\t')|OU value \"tab\\t\" ends with a blank"
    "--cluster-name|$(printf 'x\377')|K8S_CLUSTER_NAME value \"x\\xff\" is not valid UTF-8"
    "--ou|$(printf '\300\257')|OU value \"\\xc0\\xaf\" is not valid UTF-8"
    "--ou|$(printf '\355\240\200')|OU value \"\\xed\\xa0\\x80\" is not valid UTF-8"
    "--ou|$(printf 'x\357\277\276')|OU value \"x\ufffe\" holds a Unicode noncharacter"
    "--cluster-name|$(printf '\357\267\220')|K8S_CLUSTER_NAME value \"\ufdd0\" holds a Unicode noncharacter"
    "--token|tok\\en|GATEWAY_TOKEN value contains a backslash"
    "--token| tok|GATEWAY_TOKEN value starts with a blank"
  )
  local row option value message
  for row in "${table[@]}"; do
    IFS='|' read -r option value message <<<"$row"
    if [ "$option" = --ou ]; then
      run_agent --gateway gw.example --ou "$value"
    else
      run_agent --gateway gw.example --ou "$OU_VALUE" "$option" "$value"
    fi
    echo "row: $row -> $stderr"
    [ "$status" -eq 1 ]
    [ "$stderr" = "$PREFIX $message" ]
    [ ! -e "$(host_path "$ENV_FILE")" ]
    [ ! -e "$(host_path /etc/otel-collector/config.yaml)" ]
  done
}

@test "quotes inside, comment and variable signs, inner blanks and UTF-8 are written as given" {
  local ou="a\"b'c" cluster='#c;d $HOME ${HOME} %h =x' token=$'t\xc3\xa9\xe2\x82\xac`!*?[]{}|&<>~^\x01\x7f'
  run_agent --gateway gw.example --ou "$ou" --cluster-name "$cluster" --token "$token"
  [[ "$stderr" != *"failed to generate config"* ]]
  grep -qxF "OU=$ou" "$(host_path "$ENV_FILE")"
  grep -qxF "K8S_CLUSTER_NAME=$cluster" "$(host_path "$ENV_FILE")"
  grep -qxF "GATEWAY_TOKEN=$token" "$(host_path "$ENV_FILE")"
}
