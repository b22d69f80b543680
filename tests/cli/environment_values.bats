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

PREFIX="[ERROR] Deployment failed: failed to check options:"

# Every path under the overlay with its type, mode and size, and the logged
# calls of the fake host tools and the HTTPS doubles.
host_state() {
  (cd "$SANDBOX/upper" && find . -printf '%p %y %m %s\n' | sort)
  cat "$SANDBOX/calls.log"
  cat "$SANDBOX/requests.jsonl" 2>/dev/null || true
}

@test "values systemd would change or refuse are refused before the host changes, the token's never echoed" {
  # option|value|expected end of the message
  local -a table=(
    "--ou|fin\\|--ou value \"fin\\\\\" contains a backslash"
    "--cluster-name|a\\b|--cluster-name value \"a\\\\b\" contains a backslash"
    "--cluster-name|\"prod\"|--cluster-name value \"\\\"prod\\\"\" starts with a quote"
    "--ou|'x|--ou value \"'x\" starts with a quote"
    "--cluster-name| lead|--cluster-name value \" lead\" starts with a blank"
    "--cluster-name|trail |--cluster-name value \"trail \" ends with a blank"
    "--ou|$(printf 'tab\t')|--ou value \"tab\\t\" ends with a blank"
    "--cluster-name|$(printf 'x\377')|--cluster-name value \"x\\xff\" is not valid UTF-8"
    "--ou|$(printf '\300\257')|--ou value \"\\xc0\\xaf\" is not valid UTF-8"
    "--ou|$(printf '\355\240\200')|--ou value \"\\xed\\xa0\\x80\" is not valid UTF-8"
    "--ou|$(printf 'x\357\277\276')|--ou value \"x\ufffe\" holds a Unicode noncharacter"
    "--cluster-name|$(printf '\357\267\220')|--cluster-name value \"\ufdd0\" holds a Unicode noncharacter"
    "--token|tok\\en|--token value contains a backslash"
    "--token| tok|--token value starts with a blank"
    "--gateway|gw\\x|--gateway value \"gw\\\\x\" contains a backslash"
    "--gateway|gw.example |--gateway value \"gw.example \" ends with a blank"
    # Not host[:port]: an exporter could never reach it, or the URL would
    # end up elsewhere (a fragment, a path).
    "--gateway|gateway.test:19443 x|--gateway value \"gateway.test:19443 x\" is not host[:port]: the port must be a number from 1 to 65535"
    "--gateway|gateway.test:99999|--gateway value \"gateway.test:99999\" is not host[:port]: the port must be a number from 1 to 65535"
    "--gateway|gateway.test#frag|--gateway value \"gateway.test#frag\" is not host[:port]: a host name holds only letters, digits, hyphens, underscores and dots"
    "--gateway|2001:db8::7|--gateway value \"2001:db8::7\" is not host[:port]: an IPv6 address goes in brackets"
    # A URL, or an address with a path, is said to be one.
    "--gateway|https://gw:4318|--gateway value \"https://gw:4318\" is not host[:port]: give it without a scheme or path (https:// is always used)"
    "--gateway|http://gw|--gateway value \"http://gw\" is not host[:port]: give it without a scheme or path (https:// is always used)"
    "--gateway|gw/path|--gateway value \"gw/path\" is not host[:port]: give it without a scheme or path (https:// is always used)"
  )
  # The metrics server sends the organizational unit in a response that
  # must fit one netcat buffer; a longer value used to reach the host.
  table+=("--ou|$(printf 'o%.0s' $(seq 1 2049))|--ou value is 2049 bytes long, more than the 2048 the host identity metric carries")
  # Line breaks cannot stand in a row of the table above.
  table+=("--cluster-name|prod<LF>EVIL=1|--cluster-name value \"prod\\nEVIL=1\" contains a line feed"
          "--token|abc<LF>def|--token value contains a line feed")
  local row option value message before
  run_agent --version   # the sandbox's own mount points exist from the first run on
  before=$(host_state)
  for row in "${table[@]}"; do
    IFS='|' read -r option value message <<<"$row"
    value=${value//<LF>/$'\n'}
    case $option in
      --ou) run_agent --gateway gw.example --ou "$value" ;;
      --gateway) run_agent --gateway "$value" --ou "$OU_VALUE" ;;
      *) run_agent --gateway gw.example --ou "$OU_VALUE" "$option" "$value" --api-key-id id --api-key-secret s ;;
    esac
    echo "row: $row -> $stderr"
    [ "$status" -eq 1 ]
    [ "$stderr" = "$PREFIX $message" ]
    [[ "$stderr" != *abc* ]]
    # Nothing on the host changed: no file, no host tool run, no download.
    diff <(echo "$before") <(host_state)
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

@test "an organizational unit of 2048 bytes, quotes and all, is written as given" {
  local ou
  ou=a$(printf '"%.0s' $(seq 1 2047))
  run_agent --gateway gw.example --ou "$ou"
  [[ "$stderr" != *"failed to check options"* ]]
  grep -qxF "OU=$ou" "$(host_path "$ENV_FILE")"
}

# An administrator may move the configuration or install directory and link
# it back; the deployer writes the token and the programs root runs through
# that link only when the directory it leads to is root's alone.
@test "a directory linked to where another account can change it is refused before the host changes; root's own is used" {
  local kind
  for kind in config install; do
    rm -rf "$(host_path /opt/relocated)" "$(host_path /etc/otel-collector)" "$(host_path /opt/otel-collector)"
    mkdir -p "$(host_path /opt/relocated)/$kind"
    chown 65534:65534 "$(host_path /opt/relocated)/$kind"
    if [ $kind = config ]; then link=/etc/otel-collector; what=configuration; else link=/opt/otel-collector; what=install; fi
    ln -s "/opt/relocated/$kind" "$(host_path $link)"
    run_agent --version
    before=$(host_state)
    run_agent --gateway gw.example --ou "$OU_VALUE" --token tok
    [ "$status" -eq 1 ]
    [ "$stderr" = "[ERROR] Deployment failed: failed to check paths: the $what directory $link: the directory /opt/relocated/$kind is owned by nobody (uid 65534), not root (every directory and link on the way must be root's and writable by no other account)" ]
    diff <(echo "$before") <(host_state)
  done

  # Root's alone: written through the link.
  chown 0:0 "$(host_path /opt/relocated)/install"
  run_agent --gateway gw.example --ou "$OU_VALUE" --token tok
  [[ "$stderr" != *"failed to check directories"* ]]
  [ -f "$(host_path /opt/relocated/install)/custom-metrics-server.sh" ]
  [ -L "$(host_path /opt/otel-collector)" ]
}
