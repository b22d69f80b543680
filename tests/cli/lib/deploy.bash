# Helpers for command-level tests that run whole deployments.
# Load after lib/harness and call harness_setup first.

# shellcheck source=tests/cli/lib/release_double.bash
source "$(dirname "${BASH_SOURCE[0]}")/release_double.bash"

# prepare_deployment: everything a run needs to get through every stage:
# the release double, the usual fake host tools, and a systemctl that
# reports the collector active once started. Asked for a service's state
# ("show"), it answers as systemd does for a service that is not running: an
# answer without one is none, and the deployer restarts the service.
prepare_deployment() {
  fake_host_tools
  serve_release "$ORVANE_RELEASE_FIXTURES/good.tar.gz"
  fake_tool systemctl 'case $1 in is-active) echo active ;; show) printf "ActiveState=inactive\nInvocationID=\n" ;; esac; exit 0'
}

# prepare_configuration_stage: runs that end right after the configuration
# stage. The stage ahead of it downloads the collector from the release
# double; the units stage after it starts by reloading systemd, and a failing
# reload ends the run there, before the verification's fixed pauses. The
# install directory is made here too, so these cases do not depend on the
# download stage's details.
prepare_configuration_stage() {
  fake_host_tools
  fake_tool systemctl 'exit 1'
  serve_release "$ORVANE_RELEASE_FIXTURES/good.tar.gz"
  mkdir -p "$(host_path /opt/otel-collector)"
}
