#include "installer/systemd.hpp"

#include "installer/common.hpp"
#include "installer/entity.hpp"
#include "support/console.hpp"

namespace orvane::installer {
namespace {

void PrintSummary(const Config& config, const std::string& entityID, bool stateFileExisted) {
  console::Out("Configuration:");
  console::Out("  Organizational Unit: " + config.OU);
  console::Out("  Entity ID: " + entityID);
  console::Out("  Gateway: " + config.Gateway);
  console::Out("  OTLP endpoint: https://" + config.Gateway);
  console::Out("");
  if (stateFileExisted) {
    console::Out("\u2713 Existing entity ID found: " + entityID + " (reinstallation)");
  } else {
    console::Out("\u2713 New entity ID generated: " + entityID);
  }
}

}  // namespace

Status SystemdInstaller::Deploy() {
  snapshotServiceInputs();
  const bool stateFileExisted = FileExists(kEntityIDFile);
  TRY_ASSIGN(const std::string entityID, GetOrCreateEntityID(), "failed to get/create entity ID");
  PrintSummary(config_, entityID, stateFileExisted);

  TRY_ASSIGN(const std::string architecture, DetectArchitecture(), "failed to detect architecture");
  console::Out("Detected architecture: " + architecture);

  TRY(downloadBinary(architecture), "failed to download binary");
  TRY(createServiceUser(), "failed to create service user");
  // The token stage's error already says what failed; it goes out unprefixed.
  TRY(config_.ResolveGatewayToken());
  TRY(generateConfig(entityID), "failed to generate config");
  TRY(setupSystemdService(), "failed to setup systemd service");
  TRY(verifyInstallation(), "failed to verify installation");
  // Neither can fail the run: an unreachable gateway is only reported.
  checkConnectivity();
  showStatus();
  return {};
}

}  // namespace orvane::installer
