// The service account stage: make sure the system account "otel" exists and,
// when this deployer creates it, let it read the journal and own the data
// directory.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "installer/account/service_account.hpp"
#include "installer/common/common.hpp"
#include "installer/common/failure_hints.hpp"
#include "installer/common/state_directory.hpp"
#include "installer/entity/entity.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"

namespace orvane::installer {
namespace {

// Whether the host's group database knows the group. getent's output and its
// reason for failing do not matter, only that it found the group.
bool groupExists(const std::string& group) { return RunCommand("getent", {"group", group}).status.has_value(); }

// The group that gives journal access: systemd-journal, or adm on a host
// without it; nothing when the host has neither.
std::optional<std::string> journalGroup() {
  if (groupExists("systemd-journal")) return "systemd-journal";
  if (groupExists("adm")) return "adm";
  return std::nullopt;
}

// Adds the account to the group as a supplementary group. A failure only
// limits log access, so it is a warning and the stage goes on.
void joinJournalGroup(const std::string& group) {
  if (Status joined = RunCommandWithOutput("usermod", {"-a", "-G", group, kServiceUser}); !joined) {
    console::Out("Warning: failed to add otel to " + group + " group: " + joined.error().Message());
    return;
  }
  console::Out("Added otel user to " + group + " group for log access");
}

void joinAnyJournalGroup() {
  // adm is the fallback only for hosts without a systemd-journal group, not
  // for a failed usermod.
  if (std::optional<std::string> group = journalGroup()) {
    joinJournalGroup(*group);
  } else {
    console::Out("Warning: Neither systemd-journal nor adm group found, journal log access may be limited");
  }
}

Status handOverDataDir() {
  TRY(MakeDirectories(kDataDir, 0750), "failed to create data dir");
  TRY(RunCommandWithOutput("chown", {"otel:otel", kDataDir}), "failed to chown data dir");
  return {};
}

// Whether the account is in the group, by the names "id -nG" prints.
bool memberOf(const std::string& group) {
  CommandResult groups = RunCommandStdout("id", {"-nG", kServiceUser});
  if (!groups.status) return false;
  std::string_view names = groups.output;
  while (!names.empty()) {
    const size_t end = std::min(names.find_first_of(" \n"), names.size());
    if (names.substr(0, end) == group) return true;
    names.remove_prefix(std::min(end + 1, names.size()));
  }
  return false;
}

// Whether the data directory exists and belongs to otel:otel already.
bool dataDirHandedOver(const std::string& uid_output) {
  struct stat status {};
  if (::lstat(kDataDir, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  const std::optional<unsigned long> uid = IdFromOutput(uid_output);
  CommandResult group = RunCommandStdout("getent", {"group", kServiceUser});
  // "otel:x:GID:members"
  const size_t first = group.output.find(':');
  const size_t second = first == std::string::npos ? first : group.output.find(':', first + 1);
  const size_t third = second == std::string::npos ? second : group.output.find(':', second + 1);
  const std::optional<unsigned long> gid =
      group.status && third != std::string::npos
          ? IdFromOutput(std::string_view(group.output).substr(second + 1, third - second - 1))
          : std::nullopt;
  return uid && gid && status.st_uid == *uid && status.st_gid == *gid;
}

// An account this deployer created, found again: a run stopped between the
// account's creation and the end of the stage (a closed terminal, Ctrl-C, a
// time limit) left it without the journal group or the data directory. What
// is missing is done now, with the lines the first run would have printed.
Status completeAccount(const std::string& uid_output) {
  if (std::optional<std::string> group = journalGroup()) {
    if (!memberOf(*group)) joinJournalGroup(*group);
  }
  if (!dataDirHandedOver(uid_output)) TRY(handOverDataDir());
  return {};
}

}  // namespace

std::optional<unsigned long> IdFromOutput(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::strtoul(std::string(text).c_str(), nullptr, 10);
}

Status SystemdInstaller::createServiceUser() {
  console::Out("Creating service user...");

  if (CommandResult existing = RunCommand("id", {"-u", kServiceUser}); existing.status) {
    console::Out("User otel already exists");
    const std::optional<AccountRecord> record = ReadAccountRecord();
    // Someone else's account (the administrator's, or one made before this
    // deployer kept records) is left exactly as it is.
    if (!record || record->name != kServiceUser) return {};
    const std::optional<unsigned long> uid = IdFromOutput(existing.output);
    if (!uid) return {};
    if (record->uid && *record->uid != *uid) {
      // The account this deployer made was removed, and another one has its
      // name now: not ours to complete, nor the removal's to delete.
      console::Out("Warning: the otel account (uid " + std::to_string(*uid) +
                   ") is not the one this deployer created (uid " + std::to_string(*record->uid) +
                   "); it is left as it is");
      ForgetAccount();
      return {};
    }
    // A record from just before useradd: the run that wrote it made this
    // account and stopped before it could note the uid.
    if (!record->uid) TRY(RecordAccount(kServiceUser, static_cast<uid_t>(*uid)), "failed to record the account");
    return completeAccount(existing.output);
  }

  // Recorded before the account exists: a run killed right after useradd
  // must still know, next time, that the account is ours to complete (and
  // the removal's to delete). A record of an account that is gone is
  // replaced by this one.
  TRY(RecordAccount(kServiceUser, std::nullopt), "failed to record the account");
  if (Status created = ExplainUseraddFailure(
          RunCommandWithOutput("useradd", {"--system", "--no-create-home", "--shell", "/bin/false", kServiceUser}));
      !created) {
    ForgetAccount();
    return Fail("failed to create user", created.error());
  }
  console::Out("Created user: otel");
  // Which account it is: from now on only the account with this uid is ours.
  if (CommandResult made = RunCommand("id", {"-u", kServiceUser}); made.status) {
    if (const std::optional<unsigned long> uid = IdFromOutput(made.output)) {
      TRY(RecordAccount(kServiceUser, static_cast<uid_t>(*uid)), "failed to record the account");
    }
  }

  joinAnyJournalGroup();
  return handOverDataDir();
}

}  // namespace orvane::installer
