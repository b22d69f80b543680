// The effectful half of the entry: everything here touches the process or the
// host. It is kept in its own file so that the decision logic in entry.cpp can
// be linked and tested without the installer.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry.hpp"
#include "installer/common/run_lock.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"
#include "support/error.hpp"
#include "support/interrupt.hpp"
#include "support/process.hpp"

namespace orvane::entry {
namespace {

// What our parent handed down must not decide how we and our children run
// (see SettleInheritedProcessState). Ctrl-C and SIGTERM end the run at once,
// a hang-up does not (see interrupt.hpp).
void settleProcessState() {
  // libcurl (ours in the token exchange, and the host's curl we run) writes
  // every TLS session's secrets into the file SSLKEYLOGFILE names,
  // world-readable: with them, a captured exchange shows the API secret and
  // the token. Nothing of a deployment wants that.
  (void)::unsetenv("SSLKEYLOGFILE");
  support::SettleInheritedProcessState();
  support::HandleInterrupts();
}

// The token and the API key secret arrive as option values, and every local
// user can read a process's command line (ps, /proc/PID/cmdline) for the whole
// run. Overwriting the value bytes in our own argument memory, as curl and the
// MySQL client do, leaves asterisks there instead. The values themselves were
// already copied out by the parser.
void hideSecretValues(int argc, char** argv, const std::vector<SecretValue>& secrets) {
  for (const SecretValue& secret : secrets) {
    if (secret.argument >= static_cast<size_t>(argc)) continue;
    char* argument = argv[secret.argument];
    const size_t length = std::strlen(argument);
    if (secret.offset < length) std::memset(argument + secret.offset, '*', length - secret.offset);
  }
}

}  // namespace

int Main(int argc, char** argv) {
  settleProcessState();
  std::vector<std::string> arguments(argv, argv + (argc > 0 ? argc : 0));
  Decision decision = Decide(arguments, ::geteuid());
  hideSecretValues(argc, argv, decision.secret_values);
  for (const std::string& line : decision.out_lines) console::Out(line);
  for (const std::string& line : decision.err_lines) console::Err(line);
  if (!decision.deploy) return decision.status;

  if (const Status locked = installer::TakeRunLock(); !locked) {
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
  const Status deployed = installer.Deploy();
  // Interrupted: whatever the stage made of it, the reason is the signal.
  if (const int signal_number = support::Interrupted()) {
    console::Err("[ERROR] Deployment failed: " + support::InterruptedError(signal_number).Message());
    return 1;
  }
  if (!deployed) {
    console::Err("[ERROR] Deployment failed: " + deployed.error().Message());
    return 1;
  }
  console::Out("[INFO] Logging agent deployed successfully!");
  return 0;
}

}  // namespace orvane::entry
