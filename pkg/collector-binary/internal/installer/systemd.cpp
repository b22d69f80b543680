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
  const bool stateFileExisted = FileExists(kEntityIDFile);
  Result<std::string> entityID = GetOrCreateEntityID();
  if (!entityID) return Fail("failed to get/create entity ID", entityID.error());
  PrintSummary(config_, *entityID, stateFileExisted);

  Result<std::string> architecture = DetectArchitecture();
  if (!architecture) return Fail("failed to detect architecture", architecture.error());
  console::Out("Detected architecture: " + *architecture);

  if (Status downloaded = downloadBinary(*architecture); !downloaded) {
    return Fail("failed to download binary", downloaded.error());
  }
  if (Status user = createServiceUser(); !user) return Fail("failed to create service user", user.error());
  // The token stage's error already says what failed; it goes out unprefixed.
  if (Status resolved = config_.ResolveGatewayToken(); !resolved) return resolved;
  if (Status generated = generateConfig(*entityID); !generated) {
    return Fail("failed to generate config", generated.error());
  }
  if (Status units = setupSystemdService(); !units) return Fail("failed to setup systemd service", units.error());
  if (Status verified = verifyInstallation(); !verified) {
    return Fail("failed to verify installation", verified.error());
  }
  // Neither can fail the run: an unreachable gateway is only reported.
  checkConnectivity();
  showStatus();
  return {};
}

}  // namespace orvane::installer
