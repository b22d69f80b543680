#pragma once
// Whether the host runs systemd, which every service this deployer installs
// needs.
#include "support/error.hpp"

namespace orvane::installer {

// Nothing when systemd is the host's init system (the test systemd itself
// makes with sd_booted(): /run/systemd/system is a directory); otherwise an
// error that says so and what to do. A host without it (a container that
// runs a shell as its first process, a chroot) would get the collector, the
// account, the token and the units before the first systemctl call failed.
Status CheckSystemdRunning();

}  // namespace orvane::installer
