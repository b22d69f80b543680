#pragma once
// Which kubeconfig kubectl gets: the runner hands it over for every kubectl
// command, the one the configuration stage runs for the cluster name.
#include <string>

namespace orvane::installer {

// The kubeconfig to hand to kubectl, or "" when none exists.
std::string findKubeconfig();

}  // namespace orvane::installer
