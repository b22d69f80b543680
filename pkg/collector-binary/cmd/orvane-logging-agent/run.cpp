// The effectful half of the entry: everything here touches the process or the
// host. It is kept in its own file so that the decision logic in entry.cpp can
// be linked and tested without the installer.
#include <unistd.h>

#include <string>
#include <vector>

#include "entry.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"
#include "support/error.hpp"

namespace orvane::entry {
namespace {

// >>> RUN LOCK <<<
// A later change takes the run lock here, after the root check and before the
// start banner, so that two deployments never run at the same time. Until
// then this always succeeds and the run goes on.
Status takeRunLock() { return {}; }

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
