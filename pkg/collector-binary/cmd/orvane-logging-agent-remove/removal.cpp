#include "removal.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installer/account/service_account.hpp"
#include "installer/common/common.hpp"
#include "installer/common/run_config.hpp"
#include "installer/common/run_lock.hpp"
#include "installer/common/state_directory.hpp"
#include "installer/entity/entity.hpp"
#include "installer/services/service_record.hpp"
#include "installer/services/units.hpp"
#include "installer/trusted_paths.hpp"
#include "support/console.hpp"
#include "support/error.hpp"
#include "support/file_descriptor.hpp"
#include "support/process.hpp"
#include "support/remove_tree.hpp"
#include "support/safe_path.hpp"
#include "support/step_points.hpp"

namespace orvane::removal {
namespace {

using installer::CommandResult;
using installer::RunCommand;
using installer::RunCommandDiscardingStderr;
using installer::RunCommandStdout;
using installer::RunCommandWithOutput;

// Used in the usage when the kernel hands us no argument zero at all.
constexpr const char* kFallbackProgramName = "orvane-logging-agent-remove";

// What a deployment leaves: from the installer's own constants where it has
// them, else named as the stages that write them name them.
constexpr std::array<const char*, 3> kServices = {"otel-collector", "otel-custom-metrics", "otel-process-metrics"};
const std::string kUnitDir = installer::kSystemdUnitDir;
const std::string kWantsDir = kUnitDir + "/multi-user.target.wants";
const std::string kInstallDir = installer::kInstallDir;
const std::string kBinDir = kInstallDir + "/bin";
constexpr const char* kProgramName = "otelcol-contrib";
const std::string kProgram = kBinDir + "/" + kProgramName;
const std::string kCommandLink = "/usr/local/bin/otelcol-contrib";
constexpr std::array<const char*, 2> kScriptNames = {"custom-metrics-server.sh", "process-metrics-logger.sh"};
const std::string kConfigDir = installer::kConfigDir;
constexpr const char* kEnvName = "otel-collector.env";
constexpr const char* kConfigName = "config.yaml";
const std::string kEnvFile = kConfigDir + "/" + kEnvName;
const std::string kLogDir = "/var/log/otel-collector";
const std::string kRunDir = installer::kStartRecordDir;
const std::string kStateDir = installer::kStateDir;
const std::string kDataDir = installer::kDataDir;
const std::string kEntityFile = installer::kEntityIDFile;
const std::string kEntityName = kEntityFile.substr(kEntityFile.rfind('/') + 1);
const std::string kServiceUser = installer::kServiceUser;

// What the removal has done so far: whether it changed the host, and whether
// any step failed.
class Report {
 public:
  static void Say(const std::string& line) { console::Out(line); }

  // One line for each thing removed, stopped or disabled.
  void Did(const std::string& line) {
    console::Out(line);
    changed_ = true;
  }

  // A step that fails is reported and the removal goes on with the others,
  // so that one stuck file does not keep the token on the host; the exit
  // status then says that something is left.
  void Fail(const std::string& message) {
    console::Err("[ERROR] " + message);
    failed_ = true;
  }

  bool Changed() const { return changed_; }
  bool Failed() const { return failed_; }

 private:
  bool changed_ = false;
  bool failed_ = false;
};

// The path's own status (a link is not followed); false when nothing is there.
bool entryStatus(const std::string& path, struct stat& status) { return ::lstat(path.c_str(), &status) == 0; }

bool exists(const std::string& path) {
  struct stat status {};
  return entryStatus(path, status);
}

bool isLink(const std::string& path) {
  struct stat status {};
  return entryStatus(path, status) && S_ISLNK(status.st_mode);
}

// A directory of ours, as the deployer made it: a real directory, not a link
// to somewhere else.
bool isOwnDirectory(const std::string& path) {
  struct stat status {};
  return entryStatus(path, status) && S_ISDIR(status.st_mode);
}

// A directory, or a link to one.
bool leadsToDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string linkTarget(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return target;
}

// The names in a directory (its link followed), "." and ".." left out, in no
// particular order; none when it cannot be read.
std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// A command's answer as a shell's $(...) gives it: without its final line feeds.
std::string answer(const CommandResult& result) {
  std::string text = result.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Whether the files this tool knows by name may be removed inside
// `directory`, one of the deployer's directories: only when the deployer's
// path rule holds for it (support/safe_path.hpp: every component on the way,
// each link of a chain and the directory holding it, root's and writable by
// no other account). Then no other account can change where the names lead
// between this check and the removal, and a link there is one the deployer
// itself writes through (a directory moved elsewhere and linked back by
// root), so what it wrote there is removed by name. Anywhere else nothing is
// removed, and a line says why.
bool usableDirectory(const std::string& directory) {
  struct stat status {};
  if (!entryStatus(directory, status)) return false;
  if (!S_ISLNK(status.st_mode) && !S_ISDIR(status.st_mode)) return false;
  const support::PathRule rule{.kind = support::PathKind::kDirectory, .must_exist = true};
  const Result<support::TrustedPath> checked = support::CheckTrustedPath(directory, rule);
  if (checked) return true;
  if (S_ISLNK(status.st_mode)) {
    Report::Say("Kept " + directory + ": it is a link to " + linkTarget(directory) +
                " that root alone does not control; nothing in it was removed");
  } else {
    Report::Say("Kept " + directory + ": " + checked.error().Message() + "; nothing in it was removed");
  }
  return false;
}

// After the files inside were removed: the link and the directory it leads to
// are the administrator's.
void sayLinkKept(const std::string& path) {
  if (!isLink(path)) return;
  Report::Say("Kept " + path + ": it is the administrator's link to " + linkTarget(path) +
              "; the files of this tool inside were removed");
}

// Removes one file or link; a link is removed, never followed. Callers only
// pass paths whose directories were found usable.
void removeFile(Report& report, const std::string& path, const std::string& what) {
  struct stat status {};
  if (!entryStatus(path, status)) return;
  if (S_ISDIR(status.st_mode)) {
    report.Fail("not removed: " + path + " is a directory, not the " + what + " this tool installs");
    return;
  }
  ORVANE_STEP("remove", path);
  if (::unlink(path.c_str()) == 0) {
    report.Did("Removed " + what + ": " + path);
  } else if (errno != ENOENT) {
    report.Fail("failed to remove " + path + ": " + ErrnoText(errno));
  }
}

// The temporaries of the deployer's whole-file writes in `directory` for the
// files `names`, by the deployer's own naming rule (IsTemporaryOf): for each
// name in turn, in byte order. A run killed between writing one and renaming
// it leaves it behind, holding what the file would have held (the token, for
// the environment file).
std::vector<std::string> temporariesIn(const std::string& directory, const std::vector<std::string>& names) {
  const std::vector<std::string> entries = entriesOf(directory);
  std::vector<std::string> found;
  for (const std::string& name : names) {
    std::vector<std::string> matching;
    for (const std::string& entry : entries) {
      if (support::IsTemporaryOf(entry, name)) matching.push_back(directory + "/" + entry);
    }
    std::sort(matching.begin(), matching.end());
    found.insert(found.end(), matching.begin(), matching.end());
  }
  return found;
}

// The deployer's temporaries are files; a directory by that name is someone
// else's (the otel account owns the data directory and may make one there).
void removeTemporaries(Report& report, const std::string& directory, const std::vector<std::string>& names) {
  for (const std::string& path : temporariesIn(directory, names)) {
    struct stat status {};
    if (!entryStatus(path, status)) continue;
    if (S_ISDIR(status.st_mode)) {
      Report::Say("Kept " + path + ": it is a directory, not a temporary file this tool made");
      continue;
    }
    ORVANE_STEP("remove", path);
    if (::unlink(path.c_str()) == 0) {
      report.Did("Removed temporary file: " + path);
    } else if (errno == EISDIR) {
      Report::Say("Kept " + path + ": it is a directory, not a temporary file this tool made");
    } else if (errno != ENOENT) {
      report.Fail("failed to remove " + path + ": " + ErrnoText(errno));
    }
  }
}

// Removes a directory only when nothing is left in it: files someone else put
// there are theirs.
void removeEmptyDirectory(Report& report, const std::string& path, const std::string& what) {
  if (!isOwnDirectory(path)) return;
  if (!entriesOf(path).empty()) {
    Report::Say("Kept " + path + ": it holds files this tool did not install");
    return;
  }
  ORVANE_STEP("remove", path);
  if (::rmdir(path.c_str()) == 0) {
    report.Did("Removed " + what + ": " + path);
  } else {
    report.Fail("failed to remove " + path + ": " + ErrnoText(errno));
  }
}

// Removes the entry at `path` with everything under it (RemoveTree: no link
// followed, no other file system entered).
void removeEntryTree(Report& report, const std::string& path, const std::string& line) {
  ORVANE_STEP("remove", path);
  if (const Status removed = support::RemoveTree(path); removed) {
    report.Did(line);
  } else {
    report.Fail("failed to remove " + path + ": " + removed.error().Message());
  }
}

// The accounts besides root that may own the data directory: the service
// account of now, as the deployer gives it the directory, and the uid the
// record names while no account has it (the deployer's otel removed, by
// this purge, by one cut short after userdel, or by hand), as nobody can act
// through a uid without an account.
std::vector<uid_t> dataDirectoryAccounts() {
  std::vector<uid_t> accounts;
  if (const std::optional<uid_t> uid = support::AccountUid(kServiceUser)) accounts.push_back(*uid);
  const std::optional<installer::AccountRecord> record = installer::ReadAccountRecord();
  if (record && record->name == kServiceUser && record->uid && !support::UidHasAccount(*record->uid)) {
    accounts.push_back(*record->uid);
  }
  return accounts;
}

// Whether one of this tool's own directories (the process log, runtime,
// state and data directories), a real directory, is still one no other
// account can change: the deployer's path rule for it and all above it. One
// that is not holds what another account put there and decides nothing of
// ours: it is kept, with a line. Each directory is judged once a run, so
// that the purge's userdel in between changes no answer.
bool ownDirectoryHoldsRule(const std::string& path) {
  static std::map<std::string, bool> judged;
  if (const auto known = judged.find(path); known != judged.end()) return known->second;
  Result<support::TrustedPath> checked = support::CheckTrustedPath(path, {});
  if (!checked && path == kDataDir) {
    for (const uid_t account : dataDirectoryAccounts()) {
      checked = support::CheckTrustedPath(path, {.also_owned_by = account});
      if (checked) break;
    }
  }
  if (!checked) Report::Say("Kept " + path + ": " + checked.error().Message() + "; nothing in it was removed");
  judged.emplace(path, checked.has_value());
  return checked.has_value();
}

// A whole directory tree that only this tool writes into.
void removeTree(Report& report, const std::string& path, const std::string& what) {
  if (isLink(path)) {
    Report::Say("Kept " + path + ": it is a link, not the directory this tool made");
    return;
  }
  if (!exists(path)) return;
  if (isOwnDirectory(path) && !ownDirectoryHoldsRule(path)) return;
  removeEntryTree(report, path, "Removed " + what + ": " + path);
}

void stopServices(Report& report) {
  for (const std::string service : kServices) {
    const std::string unit = service + ".service";
    const std::string state = answer(RunCommandStdout("systemctl", {"is-active", "--", unit}));
    if (state == "active" || state == "activating" || state == "deactivating" || state == "reloading" ||
        state == "failed") {
      if (RunCommandWithOutput("systemctl", {"stop", "--", unit})) {
        report.Did("Stopped service: " + service);
      } else {
        report.Fail("failed to stop " + service);
      }
    }
    if (answer(RunCommandStdout("systemctl", {"is-enabled", "--", unit})) == "enabled") {
      if (RunCommandWithOutput("systemctl", {"disable", "--quiet", "--", unit})) {
        report.Did("Disabled service: " + service);
      } else {
        report.Fail("failed to disable " + service);
      }
    }
  }
}

void removeUnits(Report& report) {
  bool removed = false;
  for (const std::string service : kServices) {
    // A wanted-by link left behind by a unit file removed by hand.
    const std::string wants = kWantsDir + "/" + service + ".service";
    if (isLink(wants)) {
      removeFile(report, wants, "service link");
      removed = true;
    }
    const std::string unit = kUnitDir + "/" + service + ".service";
    if (exists(unit)) {
      removeFile(report, unit, "unit file");
      removed = true;
    }
    if (leadsToDirectory(unit + ".d")) Report::Say("Kept " + unit + ".d: drop-ins are the administrator's");
  }
  std::vector<std::string> units;
  units.reserve(kServices.size());
  for (const std::string service : kServices) units.push_back(service + ".service");
  removeTemporaries(report, kUnitDir, units);
  if (removed && !RunCommandWithOutput("systemctl", {"daemon-reload"})) report.Fail("systemctl daemon-reload failed");
  // A service that failed before is still listed as failed until reset.
  for (const std::string service : kServices) {
    const std::string unit = service + ".service";
    if (answer(RunCommandStdout("systemctl", {"is-failed", "--", unit})) == "failed") {
      (void)RunCommandDiscardingStderr("systemctl", {"reset-failed", "--", unit});
    }
  }
}

void removeProgram(Report& report) {
  // The link is ours only while it still points at our program: an
  // administrator may have pointed it at another collector since.
  if (isLink(kCommandLink)) {
    if (const std::string target = linkTarget(kCommandLink); target == kProgram) {
      removeFile(report, kCommandLink, "command link");
    } else {
      Report::Say("Kept " + kCommandLink + ": it points at " + target + ", not at " + kProgram);
    }
  }
  if (!usableDirectory(kInstallDir)) return;
  if (isLink(kBinDir)) {
    Report::Say("Kept " + kBinDir + ": it is a link, not the directory this tool made");
  } else if (isOwnDirectory(kBinDir)) {
    removeFile(report, kProgram, "collector program");
    removeTemporaries(report, kBinDir, {kProgramName});
    removeEmptyDirectory(report, kBinDir, "directory");
  }
  for (const std::string script : kScriptNames) removeFile(report, kInstallDir + "/" + script, "companion script");
  // What each unit runs before its service starts, to record what it starts from.
  removeFile(report, kInstallDir + "/" + installer::kStartRecorderName, "start recorder");
  removeTemporaries(report, kInstallDir, {kScriptNames[0], kScriptNames[1], installer::kStartRecorderName});
  removeEmptyDirectory(report, kInstallDir, "directory");
  sayLinkKept(kInstallDir);
}

void removeConfiguration(Report& report) {
  if (!usableDirectory(kConfigDir)) return;
  removeFile(report, kEnvFile, "environment file");
  removeFile(report, kConfigDir + "/" + kConfigName, "collector configuration");
  removeTemporaries(report, kConfigDir, {kEnvName, kConfigName});
  removeEmptyDirectory(report, kConfigDir, "directory");
  sayLinkKept(kConfigDir);
}

// The names in the state directory in the order a shell lists * .[!.]*
// ..?*: names without a leading dot, then those with one, then those with
// two, each group in byte order.
std::vector<std::string> stateEntries() {
  std::vector<std::string> names = entriesOf(kStateDir);
  const auto group = [](const std::string& name) {
    if (name[0] != '.') return 0;
    return name[1] == '.' ? 2 : 1;
  };
  std::sort(names.begin(), names.end(), [&group](const std::string& left, const std::string& right) {
    return std::pair(group(left), std::string_view(left)) < std::pair(group(right), std::string_view(right));
  });
  return names;
}

// The deployer's root-only state: all of it goes, except the record that the
// deployer created the account, which stays as long as the account does.
void removeState(Report& report) {
  if (isLink(kStateDir)) {
    Report::Say("Kept " + kStateDir + ": it is a link, not the directory this tool made");
    return;
  }
  if (!leadsToDirectory(kStateDir)) return;
  if (!ownDirectoryHoldsRule(kStateDir)) return;
  if (!exists(installer::kAccountRecord)) {
    removeTree(report, kStateDir, "state directory");
    return;
  }
  for (const std::string& name : stateEntries()) {
    if (name == installer::kAccountRecordName) continue;
    const std::string path = kStateDir + "/" + name;
    removeEntryTree(report, path, "Removed state file: " + path);
  }
}

// The account goes first: userdel refuses while a process of the account
// runs, and then the host keeps its identity too, so that running --purge
// again once that process is gone finishes the job.
void purgeIdentity(Report& report) {
  // Judged while the account that may own it still exists.
  const bool data_directory_ours = !isLink(kDataDir) && isOwnDirectory(kDataDir) && ownDirectoryHoldsRule(kDataDir);
  if (const CommandResult account = RunCommand("id", {"-u", kServiceUser}); account.status) {
    // The deployer's own record decides whether the account is ours, as it
    // does for the deployer's next run: the name and, once recorded, the uid
    // it has now.
    const std::optional<unsigned long> uid = installer::IdFromOutput(account.output);
    if (!uid || !installer::AccountRecorded(kServiceUser, static_cast<uid_t>(*uid))) {
      Report::Say("Kept account " + kServiceUser + ": it was not created by orvane-logging-agent");
    } else if (RunCommandWithOutput("userdel", {kServiceUser})) {
      report.Did("Removed account: " + kServiceUser);
    } else {
      report.Fail("failed to remove the account " + kServiceUser +
                  "; the entity ID stays with it (run --purge again once the account can go)");
      return;
    }
  }
  if (isLink(kDataDir)) {
    Report::Say("Kept " + kDataDir + ": it is a link, not the directory this tool made");
  } else if (data_directory_ours) {
    // The directory belonged to the otel account, which could have put
    // anything there; RemoveTree follows no link inside it.
    removeFile(report, kEntityFile, "entity ID");
    removeTree(report, kDataDir, "directory");
  }
  if (isOwnDirectory(kStateDir)) removeTree(report, kStateDir, "state directory");
}

// Last: the token must not stay anywhere this tool knows of, whatever kept it.
void checkTokenRemoved(Report& report) {
  if (exists(kEnvFile)) report.Fail(kEnvFile + " is left, and it holds the gateway token");
  for (const std::string& path : temporariesIn(kConfigDir, {kEnvName})) {
    // A directory by a temporary's name holds no token of ours; it was kept with a line.
    if (exists(path) && !isOwnDirectory(path)) report.Fail(path + " is left, and it holds the gateway token");
  }
}

int removeAll(bool purge) {
  Report report;
  stopServices(report);
  removeUnits(report);
  removeProgram(report);
  removeConfiguration(report);
  removeTree(report, kLogDir, "process log directory");
  // What each service was started with: none runs any more.
  removeTree(report, kRunDir, "runtime records");
  removeState(report);
  if (isOwnDirectory(kDataDir) && ownDirectoryHoldsRule(kDataDir)) removeTemporaries(report, kDataDir, {kEntityName});
  if (purge) purgeIdentity(report);
  checkTokenRemoved(report);

  if (report.Failed()) {
    console::Err("[ERROR] Removal failed: some parts of the logging agent are left (see above)");
    return 1;
  }
  if (!purge && installer::FileExists(kEntityFile)) {
    Report::Say("Kept entity ID: " + kEntityFile + " (--purge removes it, and the " + kServiceUser +
                " account if this tool created it)");
  }
  if (report.Changed()) {
    console::Out("[INFO] Logging agent removed");
  } else {
    console::Out("[INFO] Nothing to remove: the logging agent is not on this host");
  }
  return 0;
}

void printUsage(void (*print)(std::string_view), const std::string& name) {
  print("Usage: " + name + " [--purge]");
  print("       " + name + " --help");
}

}  // namespace

int Main(int argc, char** argv) {
  support::SettleInheritedProcessState();
  std::string name = argc > 0 && argv[0] != nullptr ? argv[0] : kFallbackProgramName;
  name.erase(0, name.rfind('/') + 1);  // the whole of it when there is no slash
  bool purge = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--purge") {
      purge = true;
    } else if (argument == "-h" || argument == "--help") {
      printUsage(console::Out, name);
      return 0;
    } else {
      console::Err("[ERROR] unknown argument: " + std::string(argument));
      printUsage(console::Err, name);
      return 2;
    }
  }
  if (::geteuid() != 0) {
    console::Err("[ERROR] Removing the logging agent requires root access. Please run with sudo.");
    return 1;
  }
  if (!leadsToDirectory("/run/systemd/system")) {
    console::Err("[ERROR] Removal failed: systemd is not running on this host (no /run/systemd/system)");
    return 1;
  }
  // The deployer's lock: a removal never runs beside a deployment, or the
  // deployment would start services whose files are being removed.
  if (const Status locked = installer::TakeRunLock(); !locked) {
    console::Err("[ERROR] " + locked.error().Message());
    return 1;
  }
  // systemctl and userdel get the environment the deployer builds for its
  // children, and come from the PATH directories that pass its rule.
  installer::UseTrustedChildEnvironment();
  // Nothing is stopped or removed where another account decides what a name
  // leads to: refused before the first change, as the deployer refuses.
  if (const Status checked = installer::CheckRemovalPaths(); !checked) {
    console::Err("[ERROR] Removal failed: failed to check paths: " + checked.error().Message());
    return 1;
  }
  return removeAll(purge);
}

}  // namespace orvane::removal
