// The service account stage: make sure the system account "otel" exists and,
// when this run creates it, let it read the journal and own the data directory.
#include <string>

#include "installer/common.hpp"
#include "installer/entity.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"

namespace orvane::installer {
namespace {

constexpr const char* kServiceUser = "otel";

// Whether the host's group database knows the group. getent's output and its
// reason for failing do not matter, only that it found the group.
bool groupExists(const std::string& group) { return RunCommand("getent", {"group", group}).status.has_value(); }

// Adds the account to the group as a supplementary group. A failure only
// limits log access, so it is a warning and the stage goes on.
void joinJournalGroup(const std::string& group) {
  if (Status joined = RunCommandWithOutput("usermod", {"-a", "-G", group, kServiceUser}); !joined) {
    console::Out("Warning: failed to add otel to " + group + " group: " + joined.error().Message());
    return;
  }
  console::Out("Added otel user to " + group + " group for log access");
}

}  // namespace

Status SystemdInstaller::createServiceUser() {
  console::Out("Creating service user...");

  // An existing account means an earlier run (or the administrator) set it
  // up; it is left exactly as it is.
  if (RunCommand("id", {"-u", kServiceUser}).status) {
    console::Out("User otel already exists");
    return {};
  }

  TRY(RunCommandWithOutput("useradd", {"--system", "--no-create-home", "--shell", "/bin/false", kServiceUser}),
      "failed to create user");
  console::Out("Created user: otel");

  // adm is the fallback only for hosts without a systemd-journal group, not
  // for a failed usermod.
  if (groupExists("systemd-journal")) {
    joinJournalGroup("systemd-journal");
  } else if (groupExists("adm")) {
    joinJournalGroup("adm");
  } else {
    console::Out("Warning: Neither systemd-journal nor adm group found, journal log access may be limited");
  }

  TRY(MakeDirectories(kDataDir, 0750), "failed to create data dir");
  TRY(RunCommandWithOutput("chown", {"otel:otel", kDataDir}), "failed to chown data dir");
  return {};
}

}  // namespace orvane::installer
