// The effectful half of the entry: everything here touches the process or the
// host. It is kept in its own file so that the decision logic in entry.cpp can
// be linked and tested without the installer.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entry.hpp"
#include "installer/common/run_lock.hpp"
#include "installer/configuration/environment_values.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"
#include "support/error.hpp"
#include "support/interrupt.hpp"
#include "support/process.hpp"
#include "support/secret_file.hpp"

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

// The secrets the command line names go into the record before any value is
// checked and before the host changes. A token read from a file meets the
// rules --token's value meets, under its own option's name.
Status readSecretFiles(const std::vector<SecretFile>& secrets, installer::Config& config) {
  for (const SecretFile& secret : secrets) {
    TRY_ASSIGN(std::string value, support::ReadSecret(secret.path), "failed to read " + secret.option);
    if (secret.field == SecretFile::Field::kAPIKeySecret) {
      config.APIKeySecret = std::move(value);
      continue;
    }
    if (const char* what = installer::UnreadableEnvironmentValueReason(value)) {
      return Fail("failed to check options", Error(secret.option + " value " + what));
    }
    config.GatewayToken = std::move(value);
  }
  return {};
}

// How a run that stopped with `failed` ends, after `prefix`; an interrupted
// run's reason is the signal, whatever the step made of it.
int reportFailure(std::string_view prefix, const Status& failed) {
  if (const int signal_number = support::Interrupted()) {
    console::Err(std::string(prefix) + support::InterruptedError(signal_number).Message());
  } else {
    console::Err(std::string(prefix) + failed.error().Message());
    // What to do, when the stage knew the cause: a line of its own, so the
    // error line stays the chain of causes alone.
    if (const std::string& hint = failed.error().Hint(); !hint.empty()) console::Err("[HINT] " + hint);
  }
  return 1;
}

// --check: the checks a deployment makes before its first change, and
// nothing else; no lock, since a check changes nothing another run could
// trip over.
int checkOnly(installer::Config& config) {
  installer::SystemdInstaller installer = installer::NewSystemdInstaller(config);
  if (const Status checked = installer.CheckBeforeChanges(); !checked || support::Interrupted() != 0) {
    return reportFailure("[ERROR] ", checked);
  }
  console::Out("[INFO] Every check before the first change to the host passed: a deployment can go ahead");
  return 0;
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

  // The record lives until the process ends; the installer and every stage
  // refer to this one copy.
  installer::Config& config = *decision.deploy;
  if (const Status read = readSecretFiles(decision.secret_files, config); !read || support::Interrupted() != 0) {
    return reportFailure(decision.check_only ? "[ERROR] " : "[ERROR] Deployment failed: ", read);
  }
  if (decision.check_only) return checkOnly(config);

  if (const Status locked = installer::TakeRunLock(); !locked) {
    console::Err("[ERROR] " + locked.error().Message());
    return 1;
  }

  console::Out("[INFO] Orvane Logging Agent v" + std::string(kVersion));
  console::Out(std::string(50, '='));
  console::Out("");

  installer::SystemdInstaller installer = installer::NewSystemdInstaller(config);
  if (const Status deployed = installer.Deploy(); !deployed || support::Interrupted() != 0) {
    return reportFailure("[ERROR] Deployment failed: ", deployed);
  }
  console::Out("[INFO] Logging agent deployed successfully!");
  return 0;
}

}  // namespace orvane::entry
