#pragma once
// The one run configuration record. The entry fills it once; afterwards only
// GatewayToken changes, and only through ResolveGatewayToken.
#include <string>

#include "support/error.hpp"

namespace orvane::installer {

inline constexpr const char* kCollectorVersion = "0.113.0";
inline constexpr const char* kInstallDir = "/opt/otel-collector";
inline constexpr const char* kConfigDir = "/etc/otel-collector";

struct Config {
  std::string Gateway;
  std::string OU;
  std::string ClusterName;
  std::string CollectorVersion;
  std::string InstallDir;
  std::string ConfigDir;
  std::string GatewayToken;
  std::string APIKeyID;
  std::string APIKeySecret;

  // Refuses half an API key (a client ID without its secret, or a secret
  // without its client ID), naming the option that is missing. Made before
  // the first change to the host, as ResolveGatewayToken meets it only
  // after the download and the account.
  Status CheckCredentials() const;

  // Exchanges the API key for a gateway token when one is given and no token
  // is; stores the token in GatewayToken.
  Status ResolveGatewayToken();
};

}  // namespace orvane::installer
