#!/usr/bin/env bats
# kubectl gets the kubeconfig the search finds, announced when it comes from
# the sudo user.
bats_require_minimum_version 1.5.0
load lib/harness
load lib/deploy

setup() {
  harness_setup
  prepare_deployment
  seed_file /etc/kubernetes/admin.conf "admin"
  fake_tool kubectl 'printf "%s\n" "${KUBECONFIG-unset}" >>"$SANDBOX/kubectl-saw"; echo ctx'
}

@test "the sudo user's kubeconfig under /home replaces an inherited KUBECONFIG naming a missing file" {
  seed_file /home/alice/.kube/config "alice"
  SANDBOX_ENV="SUDO_USER=alice KUBECONFIG=/nowhere/config HOME=/root" run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  [ "$(cat "$SANDBOX/kubectl-saw")" = /home/alice/.kube/config ]
  [ "$stderr" = "[INFO] Using kubeconfig from sudo user: /home/alice/.kube/config" ]
  [ "$(calls kubectl)" = "kubectl --kubeconfig=/etc/kubernetes/admin.conf config current-context" ]
}

@test "an existing KUBECONFIG is used as it is, and nothing is announced" {
  seed_file /root/own.conf "own"
  seed_file /home/alice/.kube/config "alice"
  SANDBOX_ENV="SUDO_USER=alice KUBECONFIG=/root/own.conf" run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  [ "$(cat "$SANDBOX/kubectl-saw")" = /root/own.conf ]
  [ -z "$stderr" ]
}

@test "SUDO_HOME without SUDO_USER is ignored and the search goes on with HOME" {
  seed_file /home/bob/.kube/config "bob"
  seed_file /root/home/.kube/config "home"
  SANDBOX_ENV="SUDO_HOME=/home/bob HOME=/root/home" run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  [ "$(cat "$SANDBOX/kubectl-saw")" = /root/home/.kube/config ]
  [ -z "$stderr" ]
}

@test "the fixed candidates are tried in order: the admin kubeconfig before root's own" {
  seed_file /root/.kube/config "root"
  SANDBOX_ENV="HOME=/nonexistent-home" run_agent --gateway gw --ou ou
  [ "$status" -eq 0 ]
  [ "$(cat "$SANDBOX/kubectl-saw")" = /etc/kubernetes/admin.conf ]
  [ -z "$stderr" ]
}
