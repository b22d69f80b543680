#pragma once
// SystemdInstaller carries out one deployment for one Config record. Deploy
// runs the stages in their fixed order and stops at the first that fails.
#include <string>

#include "installer/common/run_config.hpp"
#include "support/error.hpp"

namespace orvane::installer {

class SystemdInstaller {
 public:
  explicit SystemdInstaller(Config& config) : config_(config) {}

  Status Deploy();

  // Everything that can be known before the first change to the host: a
  // run refused here leaves the host exactly as it was. Deploy runs it
  // first; a check-only run runs nothing else.
  Status CheckBeforeChanges();

  // The deployment stages, in the order Deploy runs them.
  Status downloadBinary(const std::string& architecture);
  Status createServiceUser();
  Status generateConfig(const std::string& entity_id);
  Status setupSystemdService();
  Status verifyInstallation();
  void checkConnectivity();
  void showStatus();

 private:
  Config& config_;
};

inline SystemdInstaller NewSystemdInstaller(Config& config) { return SystemdInstaller(config); }

}  // namespace orvane::installer
