#include "installer/systemd.hpp"

#include "installer/common/common.hpp"
#include "installer/configuration/environment_values.hpp"
#include "installer/download/trusted_digest.hpp"
#include "installer/entity/entity.hpp"
#include "installer/services/init_system.hpp"
#include "installer/trusted_paths.hpp"
#include "support/console.hpp"
#include "support/interrupt.hpp"

namespace orvane::installer {
namespace {

void printSummary(const Config& config, const std::string& entity_id, bool state_file_existed) {
  console::Out("Configuration:");
  console::Out("  Organizational Unit: " + config.OU);
  console::Out("  Entity ID: " + entity_id);
  console::Out("  Gateway: " + config.Gateway);
  console::Out("  OTLP endpoint: https://" + config.Gateway);
  console::Out("");
  if (state_file_existed) {
    console::Out("\u2713 Existing entity ID found: " + entity_id + " (reinstallation)");
  } else {
    console::Out("\u2713 New entity ID generated: " + entity_id);
  }
}

// Ctrl-C or SIGTERM during a stage stops its running program and keeps it
// from starting another; a stage that only warns about that step may still
// return, and the run ends here instead of going on to the next stage.
Status notInterrupted() {
  if (const int signal_number = support::Interrupted())
    return std::unexpected(support::InterruptedError(signal_number));
  return {};
}

}  // namespace

Status SystemdInstaller::CheckBeforeChanges() {
  // A value the environment file cannot carry would stop the run at the
  // configuration stage; refused here, it leaves the host as it was.
  TRY(config_.CheckCredentials(), "failed to check options");
  TRY(CheckCommandLineValues(config_), "failed to check options");
  TRY(CheckSystemdRunning());
  TRY(CheckTrustedDigest(config_.CollectorVersion), "failed to check the collector download");
  // Before any host program runs: none gets our caller's environment.
  UseTrustedChildEnvironment();
  TRY(CheckTrustedPaths(config_), "failed to check paths");
  return {};
}

Status SystemdInstaller::Deploy() {
  TRY(CheckBeforeChanges());
  TRY(notInterrupted());
  const bool state_file_existed = FileExists(kEntityIDFile);
  TRY_ASSIGN(const std::string entity_id, GetOrCreateEntityID(), "failed to get/create entity ID");
  printSummary(config_, entity_id, state_file_existed);

  TRY_ASSIGN(const std::string architecture, DetectArchitecture(), "failed to detect architecture");
  console::Out("Detected architecture: " + architecture);

  TRY(notInterrupted());
  TRY(downloadBinary(architecture), "failed to download binary");
  TRY(notInterrupted());
  TRY(createServiceUser(), "failed to create service user");
  TRY(notInterrupted());
  // The token stage's error already says what failed; it goes out unprefixed.
  TRY(config_.ResolveGatewayToken());
  TRY(notInterrupted());
  TRY(generateConfig(entity_id), "failed to generate config");
  TRY(notInterrupted());
  TRY(setupSystemdService(), "failed to setup systemd service");
  TRY(notInterrupted());
  TRY(verifyInstallation(), "failed to verify installation");
  TRY(notInterrupted());
  // Neither can fail the run: an unreachable gateway is only reported.
  checkConnectivity();
  TRY(notInterrupted());
  showStatus();
  return notInterrupted();
}

}  // namespace orvane::installer
