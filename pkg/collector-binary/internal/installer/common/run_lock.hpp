#pragma once
// The one lock of the deployer and the removal command: a deployment and a
// removal never run at once, and neither runs twice at once.
#include "support/error.hpp"

namespace orvane::installer {

inline constexpr const char* kRunLockPath = "/run/orvane-logging-agent.lock";

// Takes the lock for the life of the process: the descriptor is never
// closed, and the kernel releases the lock when the process ends, however it
// ends, so a crash never leaves the host locked. The error, when another run
// holds it, reads "another deployment is already running on this host (lock
// /run/orvane-logging-agent.lock is held)".
Status TakeRunLock();

}  // namespace orvane::installer
