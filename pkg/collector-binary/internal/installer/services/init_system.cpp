/*
 * Tells from one stat call whether systemd runs here, so no command is started and any failure of
 * that call counts as systemd not running.
 */
#include "installer/services/init_system.hpp"

#include <sys/stat.h>

namespace orvane::installer {

namespace {
constexpr const char* kSystemdRuntimeDir = "/run/systemd/system";
}  // namespace

Status CheckSystemdRunning() {
  struct stat status {};
  if (::stat(kSystemdRuntimeDir, &status) == 0 && S_ISDIR(status.st_mode)) return {};
  return Fail(std::string("systemd is not running on this host (no ") + kSystemdRuntimeDir +
              "): the deployer installs systemd services, so run it on a host booted with systemd as its init system");
}

}  // namespace orvane::installer
