#pragma once
// Which proxy the token exchange goes through, as libcurl is to be told.
#include <string>

namespace orvane::installer {

struct ProxySettings {
  // For CURLOPT_PROXY: HTTPS_PROXY, else https_proxy; "" for a direct connection.
  std::string proxy;
  // For CURLOPT_NOPROXY: NO_PROXY, else no_proxy, plus localhost and the
  // loopback addresses, which never go through the proxy.
  std::string no_proxy;
};

ProxySettings ProxySettingsFromEnvironment();

}  // namespace orvane::installer
