// The effectful half of the entry: everything here touches the process or the
// host. It is kept in its own file so that the decision logic in entry.cpp can
// be linked and tested without the installer.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "entry.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"
#include "support/error.hpp"

namespace orvane::entry {
namespace {

constexpr const char* kRunLockPath = "/run/orvane-logging-agent.lock";

// One deployment at a time: two runs at once would create two entity IDs and
// extract into the same bin directory. The lock is held for the life of the
// process (the descriptor is never closed), and the kernel releases it when
// the process ends, however it ends, so a crash never leaves the host locked.
Status takeRunLock() {
  int fd = ::open(kRunLockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail("cannot take the deployment lock", PathError("open", kRunLockPath, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) {
      return Fail(std::string("Another deployment is already running on this host (lock ") + kRunLockPath + " is held)");
    }
    return Fail("cannot take the deployment lock", PathError("flock", kRunLockPath, saved));
  }
  return {};
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);

  Decision decision = Decide(arguments, ::geteuid());
  for (const std::string& line : decision.out_lines) console::Out(line);
  for (const std::string& line : decision.err_lines) console::Err(line);
  if (!decision.deploy) return decision.status;

  if (Status locked = takeRunLock(); !locked) {
    console::Err("[ERROR] " + locked.error().Message());
    return 1;
  }

  console::Out("[INFO] Orvane Logging Agent v" + std::string(kVersion));
  console::Out(std::string(50, '='));
  console::Out("");

  // The record lives until the process ends; the installer and every stage
  // refer to this one copy.
  installer::Config& config = *decision.deploy;
  installer::SystemdInstaller installer = installer::NewSystemdInstaller(config);
  if (Status deployed = installer.Deploy(); !deployed) {
    console::Err("[ERROR] Deployment failed: " + deployed.error().Message());
    return 1;
  }
  console::Out("[INFO] Logging agent deployed successfully!");
  return 0;
}

}  // namespace orvane::entry
