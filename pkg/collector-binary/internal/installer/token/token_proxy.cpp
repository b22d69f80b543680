#include "installer/token/token_proxy.hpp"

#include <cstdlib>
#include <initializer_list>

namespace orvane::installer {
namespace {

// The variables are read here and handed to libcurl explicitly because its
// own reading differs from ours: it prefers the lower-case names and falls
// back to ALL_PROXY. The matching of the exemption list is libcurl's.
std::string firstNonEmptyVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

ProxySettings ProxySettingsFromEnvironment() {
  // libcurl does not exempt loopback hosts by itself. "*" exempts everything
  // only as the whole list, so it is kept alone.
  constexpr const char* kLoopback = "localhost,127.0.0.0/8,::1,::ffff:127.0.0.0/104";
  std::string no_proxy = firstNonEmptyVariable({"NO_PROXY", "no_proxy"});
  if (no_proxy != "*") no_proxy = no_proxy.empty() ? kLoopback : no_proxy + "," + kLoopback;
  return ProxySettings{firstNonEmptyVariable({"HTTPS_PROXY", "https_proxy"}), std::move(no_proxy)};
}

}  // namespace orvane::installer
