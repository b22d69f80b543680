/*
 * Tries a fixed sequence of places and returns the first path that exists, so the order of the
 * checks is the precedence. Existence is the only test: the content is not read here. With an
 * empty result the runner passes no KUBECONFIG entry.
 */
#include "installer/common/kubeconfig.hpp"

#include <cstdlib>

#include "installer/common/common.hpp"
#include "support/console.hpp"

namespace orvane::installer {
namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string findKubeconfig() {
  std::string kubeconfig = environmentValue("KUBECONFIG");
  // A value naming a path that does not exist is passed over without a message.
  if (!kubeconfig.empty() && FileExists(kubeconfig)) return kubeconfig;

  const std::string sudo_user = environmentValue("SUDO_USER");
  if (!sudo_user.empty()) {
    const std::string sudo_home = environmentValue("SUDO_HOME");
    if (!sudo_home.empty()) {
      std::string candidate = sudo_home + "/.kube/config";
      if (FileExists(candidate)) {
        console::Err("[INFO] Using kubeconfig from sudo user: " + candidate);
        return candidate;
      }
    }
    // Reached when SUDO_HOME is unset or has no such file: SUDO_USER=ana gives
    // /home/ana/.kube/config.
    std::string candidate = "/home/" + sudo_user + "/.kube/config";
    if (FileExists(candidate)) {
      console::Err("[INFO] Using kubeconfig from sudo user: " + candidate);
      return candidate;
    }
  }

  const std::string home = environmentValue("HOME");
  if (!home.empty() && FileExists(home + "/.kube/config")) return home + "/.kube/config";
  for (const char* fixed : {"/etc/kubernetes/admin.conf", "/root/.kube/config"}) {
    if (FileExists(fixed)) return fixed;
  }
  return "";
}

}  // namespace orvane::installer
