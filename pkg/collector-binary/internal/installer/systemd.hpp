#pragma once
// SystemdInstaller carries out one deployment for one Config record. Deploy
// runs the stages in their fixed order and stops at the first that fails.
#include <map>
#include <string>

#include "installer/run_config.hpp"
#include "installer/service_record.hpp"
#include "support/error.hpp"

namespace orvane::installer {

class SystemdInstaller {
 public:
  explicit SystemdInstaller(Config& config) : config_(config) {}

  Status Deploy();

  // Finds out, before the stages rewrite anything, which services are running
  // and what each read when it started (from its record, or from systemd's
  // start time against the files' change times). Activation restarts a
  // running service whose inputs now differ from those, or are unknown.
  // Deploy calls it first; without it, activation restarts whatever runs.
  void findRunningServices();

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
  // Service name -> the instance that ran before this run changed anything.
  std::map<std::string, RunningService> running_before_;
};

inline SystemdInstaller NewSystemdInstaller(Config& config) { return SystemdInstaller(config); }

}  // namespace orvane::installer
