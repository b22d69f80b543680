// The configuration stage: the collector's environment file and configuration
// document, the two companion scripts, and the process log directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/generator.hpp"
#include "embedded_custom_metrics_server.hpp"
#include "embedded_process_metrics_logger.hpp"
#include "installer/common/common.hpp"
#include "installer/configuration/environment_values.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"
#include "support/file_descriptor.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace orvane::installer {
namespace {

constexpr const char* kAdminKubeconfig = "/etc/kubernetes/admin.conf";
constexpr const char* kDefaultClusterName = "default-cluster";
constexpr const char* kProcessLogDir = "/var/log/otel-collector";
constexpr mode_t kEnvFileMode = 0640;
// Far above any environment file this tool writes, token included.
constexpr size_t kEnvFileReadLimit = 1 << 20;
constexpr std::string_view kTokenKey = "GATEWAY_TOKEN=";

// An explicit --cluster-name wins verbatim. Otherwise the cluster
// administrator's current context names the cluster when this host is a
// control-plane node; any trouble there just leaves the default, since a
// host outside a cluster is an ordinary case, not an error.
std::string chooseClusterName(const std::string& configured) {
  if (!configured.empty()) return configured;
  std::string name = kDefaultClusterName;
  if (!FileExists(kAdminKubeconfig)) return name;
  // Standard output only: a warning kubectl prints on standard error is no
  // part of the answer.
  CommandResult context =
      RunCommandStdout("kubectl", {std::string("--kubeconfig=") + kAdminKubeconfig, "config", "current-context"});
  // Emptiness is judged before trimming: output made only of white space
  // gives an empty name rather than the default.
  if (!context.status || context.output.empty()) return name;
  const std::string_view trimmed = support::TrimSpace(context.output);
  // A context name is one line; more than one is no answer we can use.
  if (trimmed.find_first_of("\r\n") != std::string_view::npos) return name;
  return std::string(trimmed);
}

std::string hostName() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return names.nodename;
}

struct EnvironmentLine {
  std::string_view key;
  std::string value;
  bool secret;
};

Status checkEnvironmentValues(const std::vector<EnvironmentLine>& lines) {
  for (const EnvironmentLine& line : lines) {
    const char* what = UnreadableEnvironmentValueReason(line.value);
    if (what == nullptr) continue;
    std::string message = "failed to build env file: " + std::string(line.key) + " value ";
    if (!line.secret) message += support::QuoteText(line.value) + " ";
    return Fail(message + what);
  }
  return {};
}

std::string environmentFileText(const std::vector<EnvironmentLine>& lines) {
  std::string text;
  for (const EnvironmentLine& line : lines) {
    text += line.key;
    text += '=';
    text += line.value;
    text += '\n';
  }
  return text;
}

Status chownRoot(const std::string& path) { return RunCommandWithOutput("chown", {"root:root", path}); }

// Whether the environment file about to be replaced holds a gateway token. It
// is read with a bound and not through a link at its own name; what cannot be
// read that way is no file of ours and counts as holding none.
bool environmentFileHoldsToken(const std::string& path) {
  Result<support::FileDescriptor> file = support::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) return false;
  Result<std::string> text = support::ReadUpTo(file->Get(), kEnvFileReadLimit, path);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with(kTokenKey) && line.size() > kTokenKey.size()) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

Status SystemdInstaller::generateConfig(const std::string& entity_id) {
  console::Out("Generating configuration...");
  TRY(MakeDirectories(config_.ConfigDir, 0750), "failed to create config dir");

  const std::string cluster_name = chooseClusterName(config_.ClusterName);
  const bool token_configured = !config_.GatewayToken.empty();
  std::vector<EnvironmentLine> environment = {
      {"GATEWAY_OTLP_ENDPOINT", "https://" + config_.Gateway, false},
      {"HOSTNAME", hostName(), false},
      {"K8S_CLUSTER_NAME", cluster_name, false},
      {"OU", config_.OU, false},
      {"ENTITY_ID", entity_id, false},
  };
  if (token_configured) environment.push_back({"GATEWAY_TOKEN", config_.GatewayToken, true});
  TRY(checkEnvironmentValues(environment));

  // The file holds the token: it gets root as owner and its final bits before
  // the first byte is written, and replaces any older file (which may have
  // wider bits, or be held open by a reader) instead of being written into it.
  const std::string env_file = JoinPath({config_.ConfigDir, "otel-collector.env"});
  // The file is written from this run's options alone; a token an earlier run
  // stored does not carry over, and an administrator re-running without one
  // should hear that before the collector loses it.
  if (!token_configured && environmentFileHoldsToken(env_file)) {
    console::Out(
        "Warning: the gateway token in the environment file is removed because this run has none "
        "(pass --token, or --api-key-id and --api-key-secret, on every run)");
  }
  TRY(support::WriteFileAtomically(env_file, environmentFileText(environment), kEnvFileMode, 0, 0),
      "failed to write env file");
  TRY(chownRoot(env_file), "failed to chown env file");

  const std::string config_file = JoinPath({config_.ConfigDir, "config.yaml"});
  TRY(WriteFile(config_file, config::GenerateOtelConfig(token_configured), 0644), "failed to write config file");
  TRY(chownRoot(config_file), "failed to chown config file");
  TRY(chownRoot(config_.ConfigDir), "failed to chown config dir");

  TRY(WriteFile(JoinPath({config_.InstallDir, "custom-metrics-server.sh"}), embedded::kCustomMetricsServerScript, 0755),
      "failed to write metrics script");
  TRY(WriteFile(JoinPath({config_.InstallDir, "process-metrics-logger.sh"}), embedded::kProcessMetricsLoggerScript,
                0755),
      "failed to write process metrics script");

  TRY(MakeDirectories(kProcessLogDir, 0755), "failed to create process log dir");
  // Not through a link: where /var/log lets a log group write, one of its
  // members could put a link at this name meanwhile.
  TRY(RunCommandWithOutput("chown", {"-h", "root:root", kProcessLogDir}), "failed to chown process log dir");

  console::Out("Configuration created");
  return {};
}

}  // namespace orvane::installer
