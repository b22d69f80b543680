#pragma once
// SystemdInstaller carries out one deployment for one Config record. Deploy
// runs the stages in their fixed order and stops at the first that fails.
#include <map>
#include <optional>
#include <string>

#include "installer/run_config.hpp"
#include "support/error.hpp"

namespace orvane::installer {

class SystemdInstaller {
 public:
  explicit SystemdInstaller(Config& config) : config_(config) {}

  Status Deploy();

  // Takes the fingerprints of every file a service reads (its unit, program or
  // script, environment file, configuration document) as they stand before the
  // stages rewrite them. Activation compares them with what was written, so a
  // service already running with an older input is restarted. Deploy calls it
  // first; without it, activation only starts.
  void snapshotServiceInputs();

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
  // File path -> SHA-256 of its content before the run; no value: absent or unreadable.
  std::map<std::string, std::optional<std::string>> inputs_before_;
};

inline SystemdInstaller NewSystemdInstaller(Config& config) { return SystemdInstaller(config); }

}  // namespace orvane::installer
