#include "installer/trusted_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "installer/account/service_account.hpp"
#include "installer/common/common.hpp"
#include "installer/common/state_directory.hpp"
#include "installer/entity/entity.hpp"
#include "installer/services/service_record.hpp"
#include "installer/services/units.hpp"
#include "installer/token/token_trust_store.hpp"
#include "support/child_environment.hpp"
#include "support/console.hpp"
#include "support/process.hpp"
#include "support/safe_path.hpp"

extern char** environ;

namespace orvane::installer {
namespace {

using support::PathKind;
using support::PathRule;

const std::string kProcessLogDir = "/var/log/otel-collector";
constexpr const char* kAdminKubeconfig = "/etc/kubernetes/admin.conf";
constexpr const char* kCommandLinkDir = "/usr/local/bin";
// systemd's PATH for system services (with /sbin and /bin, as a build for a
// split /usr gives it).
constexpr const char* kServicesPath[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

struct TrustedInput {
  std::string what;
  std::string path;
  PathRule rule;
};

const PathRule kDirectory{};
const PathRule kFile{.kind = PathKind::kFile};

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string temporaryDirectory() {
  const std::string tmpdir = environmentValue("TMPDIR");
  return tmpdir.empty() ? "/tmp" : tmpdir;
}

// Files written whole through a temporary that gets its owner and bits
// from us (the environment file, the entity ID, the account record) may be
// anyone's now: they are replaced, never written into. The others keep the
// owner and mode of the file they replace (an administrator's chmod of the
// configuration stays), or are extracted over it, so they must be root's
// alone already.
std::vector<TrustedInput> trustedInputs(const Config& config) {
  const std::string install = config.InstallDir;
  const std::string conf = config.ConfigDir;
  const std::string units = kSystemdUnitDir;
  // The service account owns its data directory; any other owner there
  // could hand the deployer a directory of its own.
  const PathRule data_directory{.also_owned_by = support::AccountUid(kServiceUser)};
  std::vector<TrustedInput> inputs = {
      {"the install directory", install, kDirectory},
      {"the bin directory", JoinPath({install, "bin"}), kDirectory},
      {"the collector program", JoinPath({install, "bin", "otelcol-contrib"}), kFile},
      {"the metrics server script", JoinPath({install, "custom-metrics-server.sh"}), kFile},
      {"the process logger script", JoinPath({install, "process-metrics-logger.sh"}), kFile},
      // Every start of each service runs it as root.
      {"the start recorder", JoinPath({install, kStartRecorderName}), kFile},
      {"the configuration directory", conf, kDirectory},
      {"the configuration document", JoinPath({conf, "config.yaml"}), kFile},
      {"the data directory", kDataDir, data_directory},
      {"the unit directory", units, kDirectory},
      {"the unit directory's wants", units + "/multi-user.target.wants", kDirectory},
      {"the collector unit", units + "/otel-collector.service", kFile},
      {"the metrics server unit", units + "/otel-custom-metrics.service", kFile},
      {"the process logger unit", units + "/otel-process-metrics.service", kFile},
      // The download directory is made inside it, root's alone.
      {"the temporary directory (TMPDIR)", temporaryDirectory(), PathRule{.must_exist = true, .sticky_ok = true}},
      // The command link is made there; another account's directory could
      // lead the link, and what the deployer removes first, elsewhere.
      {"the command link's directory", kCommandLinkDir, kDirectory},
  };
  // The services run as root with the PATH systemd gives them, and their
  // scripts look programs up in it (the start recorder at every start):
  // unlike a directory of our own PATH, one of these cannot be left out.
  for (const char* directory : kServicesPath) inputs.push_back({"the services' PATH directory", directory, kDirectory});
  // The deployer's own TLS library reads the trust store SSL_CERT_* name,
  // and the host's curl is given these too.
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    if (const std::string file = environmentValue(name); !file.empty()) inputs.push_back({name, file, kFile});
  }
  if (const std::string directory = environmentValue("SSL_CERT_DIR"); !directory.empty()) {
    inputs.push_back({"SSL_CERT_DIR", directory, kDirectory});
  }
  // kubectl reads it as root when the cluster name comes from it.
  if (config.ClusterName.empty()) inputs.push_back({"the cluster administrator's kubeconfig", kAdminKubeconfig, kFile});
  // The authorities the token exchange will trust: whoever could add one
  // could stand in for the gateway and receive the API key's secret.
  if (!config.APIKeyID.empty() && config.GatewayToken.empty()) {
    if (const Result<TrustStore> store = FindTrustStore(DefaultTrustStoreSearch())) {
      if (!store->file.empty()) inputs.push_back({"the trust store", store->file, kFile});
      if (!store->directory.empty()) inputs.push_back({"the trust store", store->directory, kDirectory});
    }
  }
  return inputs;
}

// The deployer's own directories for what decides its next steps (the
// state directory, the services' start records): no link may stand in
// their place, and what holds them must pass the rule. The start records'
// directory is made root's alone again by every run, through a descriptor
// that follows no link, and its content counts for nothing until then. The
// state directory is only made when a run records the account, so another
// account's directory there would stay its own, deciding what later runs
// and the removal read: it must pass the rule itself.
Status checkOwnDirectory(const std::string& directory, bool remade_by_every_run) {
  const std::string parent = directory.substr(0, directory.rfind('/'));
  if (const auto checked = support::CheckTrustedPath(parent, kDirectory); !checked)
    return std::unexpected(checked.error());
  struct stat status {};
  if (::lstat(directory.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return Fail(directory + " is a link (it must be the directory this tool makes)");
  }
  if (!remade_by_every_run) {
    if (const auto checked = support::CheckTrustedPath(directory, kDirectory); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return {};
}

// The programs a run may take from PATH. One found only as a file another
// account can change is passed over at its use, and the run would then stop
// half-way: it is refused before the first change instead. A program that is
// not installed at all is left to the step that needs it, as before.
Status checkHostPrograms(const Config& config) {
  std::vector<std::string> programs = {"systemctl", "curl",  "tar",     "gzip",    "id",
                                       "getent",    "chown", "useradd", "usermod", "timeout"};
  if (config.ClusterName.empty()) programs.emplace_back("kubectl");
  for (const std::string& program : programs) {
    if (std::optional<support::PassedOverProgram> passed = support::ProgramOnlyPassedOver(program)) {
      return Fail("the program " + program, std::move(passed->error));
    }
  }
  return {};
}

// The process log directory sits in /var/log, which some distributions let
// a log group write (Ubuntu: syslog). So /var must pass the rule, /var/log
// must be root's, no link, and writable by no account but its group, and
// the log directory a directory of root's that no other account can write.
// The deployer only makes it and gives it to root without following a link
// (a group member who swapped it meanwhile gets nothing written), and the
// logger appends to its file the same way.
// A directory that must be root's, not a link, and have none of
// `forbidden` write bits; a missing one passes (the deployer makes it).
Status checkRootDirectory(const std::string& path, mode_t forbidden, const std::string& rule) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(PathError("stat", path, errno));
  }
  if (!S_ISDIR(status.st_mode)) return Fail(path + " is not a directory" + rule);
  if (status.st_uid != 0) return Fail(path + " is owned by " + support::DescribeOwner(status.st_uid) + rule);
  if ((status.st_mode & forbidden) != 0) return Fail(path + " is writable by others" + rule);
  return {};
}

// /var and /var/log, as the paragraph above says.
Status checkProcessLogParents() {
  const std::string log_root = kProcessLogDir.substr(0, kProcessLogDir.rfind('/'));
  TRY(support::CheckTrustedPath(log_root.substr(0, log_root.rfind('/')), kDirectory));
  return checkRootDirectory(log_root, S_IWOTH, " (it must be root's and writable by no account but its group)");
}

Status checkProcessLogDirectory() {
  TRY(checkProcessLogParents());
  return checkRootDirectory(kProcessLogDir, S_IWGRP | S_IWOTH,
                            " (it must be a directory of root's that no other account can write)");
}

}  // namespace

void UseTrustedChildEnvironment() {
  support::ChildEnvironment environment = support::BuildChildEnvironment(environ);
  for (const std::string& left_out : environment.left_out) {
    console::Out("Warning: PATH directory " + left_out.substr(0, left_out.find(": ")) +
                 " is left out of the program search: " + left_out.substr(left_out.find(": ") + 2));
  }
  support::UseChildEnvironment(std::move(environment));
}

Status CheckTrustedPaths(const Config& config) {
  for (const TrustedInput& input : trustedInputs(config)) {
    if (const auto checked = support::CheckTrustedPath(input.path, input.rule); !checked) {
      return Fail(input.what + " " + input.path, checked.error());
    }
  }
  TRY(checkOwnDirectory(kStateDir, false), "the state directory " + std::string(kStateDir));
  TRY(checkOwnDirectory(kStartRecordDir, true), "the start records " + std::string(kStartRecordDir));
  TRY(checkProcessLogDirectory(), "the process log directory");
  TRY(checkHostPrograms(config));
  return {};
}

Status CheckRemovalPaths() {
  const std::string units = kSystemdUnitDir;
  std::vector<TrustedInput> inputs = {
      {"the unit directory", units, kDirectory},
      {"the unit directory's wants", units + "/multi-user.target.wants", kDirectory},
      {"the command link's directory", kCommandLinkDir, kDirectory},
  };
  // What holds the removal's own directories (each of which it keeps, with
  // a line, when it fails the rule itself).
  for (const std::string directory : {kStateDir, kDataDir, kStartRecordDir}) {
    const std::string parent = directory.substr(0, directory.rfind('/'));
    inputs.push_back({"the directory holding " + directory, parent, kDirectory});
  }
  // Inside the install directory only where the removal goes into it at all
  // (it keeps one that fails the rule, with a line).
  if (support::CheckTrustedPath(kInstallDir, kDirectory)) {
    inputs.push_back({"the bin directory", JoinPath({kInstallDir, "bin"}), kDirectory});
  }
  for (const TrustedInput& input : inputs) {
    if (const auto checked = support::CheckTrustedPath(input.path, input.rule); !checked) {
      return Fail(input.what + " " + input.path, checked.error());
    }
  }
  TRY(checkProcessLogParents(), "the process log directory");
  for (const char* program : {"systemctl", "id", "userdel"}) {
    if (std::optional<support::PassedOverProgram> passed = support::ProgramOnlyPassedOver(program)) {
      return Fail(std::string("the program ") + program, std::move(passed->error));
    }
  }
  return {};
}

}  // namespace orvane::installer
