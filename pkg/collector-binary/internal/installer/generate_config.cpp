// The configuration stage: the collector's environment file and configuration
// document, the two companion scripts, and the process log directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/generator.hpp"
#include "embedded_custom_metrics_server.hpp"
#include "embedded_process_metrics_logger.hpp"
#include "installer/common.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"
#include "support/go_quote.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace orvane::installer {
namespace {

constexpr const char* kAdminKubeconfig = "/etc/kubernetes/admin.conf";
constexpr const char* kDefaultClusterName = "default-cluster";
constexpr const char* kProcessLogDir = "/var/log/otel-collector";
constexpr mode_t kEnvFileMode = 0640;

// An explicit --cluster-name wins verbatim. Otherwise the cluster
// administrator's current context names the cluster when this host is a
// control-plane node; any trouble there just leaves the default, since a
// host outside a cluster is an ordinary case, not an error.
std::string chooseClusterName(const std::string& configured) {
  if (!configured.empty()) return configured;
  std::string name = kDefaultClusterName;
  if (FileExists(kAdminKubeconfig)) {
    CommandResult context =
        RunCommand("kubectl", {std::string("--kubeconfig=") + kAdminKubeconfig, "config", "current-context"});
    // Emptiness is judged before trimming: output made only of white space
    // gives an empty name rather than the default.
    if (context.status && !context.output.empty()) name = std::string(support::TrimSpace(context.output));
  }
  return name;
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

// The environment file has no quoting or escaping: a value runs to the end of
// its line. systemd's reader (measured the same on 247 and 262) hands a value
// over byte for byte except when it holds a line break or NUL (the variable
// ends early), a backslash anywhere (an escape, or at the end a line joined
// with the next), a quote as the first byte (a quoted value, possibly over
// several lines), a blank or tab at either end (trimmed), or bytes that are
// not UTF-8 or encode a Unicode noncharacter (the service then fails to start). Such a value is refused before
// anything is written. A secret value is never echoed back in the message.
const char* unreadableValueReason(std::string_view value) {
  if (const size_t at = value.find_first_of(std::string_view("\n\r\0\\", 4)); at != std::string_view::npos) {
    switch (value[at]) {
      case '\n': return "contains a line feed";
      case '\r': return "contains a carriage return";
      case '\0': return "contains a NUL byte";
      default: return "contains a backslash";
    }
  }
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) return "starts with a quote";
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t')) return "starts with a blank";
  if (!value.empty() && (value.back() == ' ' || value.back() == '\t')) return "ends with a blank";
  for (size_t at = 0; at < value.size();) {
    const size_t length = support::ValidUtf8Length(value.substr(at));
    if (length == 0) return "is not valid UTF-8";
    // systemd also refuses the noncharacters U+FDD0..U+FDEF and U+xFFFE/U+xFFFF.
    const char32_t code_point = support::DecodeUtf8(value.substr(at)).code_point;
    if ((code_point >= 0xFDD0 && code_point <= 0xFDEF) || (code_point & 0xFFFE) == 0xFFFE) {
      return "holds a Unicode noncharacter";
    }
    at += length;
  }
  return nullptr;
}

Status checkEnvironmentValues(const std::vector<EnvironmentLine>& lines) {
  for (const EnvironmentLine& line : lines) {
    const char* what = unreadableValueReason(line.value);
    if (what == nullptr) continue;
    std::string message = "failed to build env file: " + std::string(line.key) + " value ";
    if (!line.secret) message += support::GoQuote(line.value) + " ";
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

// Writes a file that holds a secret. The text goes into a fresh file in the
// same directory, made root-owned and given its final bits before the first
// byte is written, and is then renamed over the path. An older file at the
// path may have wider bits or another owner, and a reader may still hold it
// open; neither ever sees the new text.
Status writeSecretFile(const std::string& path, std::string_view content, mode_t mode) {
  // A hidden name beside the target, so the rename stays within one file system.
  const size_t nameStart = path.rfind('/') + 1;  // 0 when there is no slash
  std::string temporary = path.substr(0, nameStart) + "." + path.substr(nameStart) + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return std::unexpected(PathError("open", path, errno));

  auto abandon = [&](Error error) -> Status {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (::fchown(fd, 0, 0) != 0) return abandon(PathError("chown", path, errno));
  // Exact bits, whatever the umask: the file must be readable by root's
  // group (systemd reads it as root) and by nobody else.
  if (::fchmod(fd, mode) != 0) return abandon(PathError("chmod", path, errno));
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(PathError("write", path, errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(PathError("close", path, saved));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(Error("rename " + temporary + " " + path + ": " + ErrnoText(saved)));
  }
  return {};
}

Status chownRoot(const std::string& path) { return RunCommandWithOutput("chown", {"root:root", path}); }

}  // namespace

Status SystemdInstaller::generateConfig(const std::string& entityID) {
  console::Out("Generating configuration...");

  if (Status made = MakeDirectories(config_.ConfigDir, 0750); !made) {
    return Fail("failed to create config dir", made.error());
  }

  const std::string clusterName = chooseClusterName(config_.ClusterName);
  const bool tokenConfigured = !config_.GatewayToken.empty();
  std::vector<EnvironmentLine> environment = {
      {"GATEWAY_OTLP_ENDPOINT", "https://" + config_.Gateway, false},
      {"HOSTNAME", hostName(), false},
      {"K8S_CLUSTER_NAME", clusterName, false},
      {"OU", config_.OU, false},
      {"ENTITY_ID", entityID, false},
  };
  if (tokenConfigured) environment.push_back({"GATEWAY_TOKEN", config_.GatewayToken, true});
  if (Status valid = checkEnvironmentValues(environment); !valid) return valid;

  const std::string envFile = JoinPath({config_.ConfigDir, "otel-collector.env"});
  if (Status written = writeSecretFile(envFile, environmentFileText(environment), kEnvFileMode); !written) {
    return Fail("failed to write env file", written.error());
  }
  if (Status owned = chownRoot(envFile); !owned) return Fail("failed to chown env file", owned.error());

  const std::string configFile = JoinPath({config_.ConfigDir, "config.yaml"});
  if (Status written = WriteFile(configFile, config::GenerateOtelConfig(tokenConfigured), 0644); !written) {
    return Fail("failed to write config file", written.error());
  }
  if (Status owned = chownRoot(configFile); !owned) return Fail("failed to chown config file", owned.error());
  if (Status owned = chownRoot(config_.ConfigDir); !owned) return Fail("failed to chown config dir", owned.error());

  const std::string metricsScript = JoinPath({config_.InstallDir, "custom-metrics-server.sh"});
  if (Status written = WriteFile(metricsScript, embedded::kCustomMetricsServerScript, 0755); !written) {
    return Fail("failed to write metrics script", written.error());
  }
  const std::string loggerScript = JoinPath({config_.InstallDir, "process-metrics-logger.sh"});
  if (Status written = WriteFile(loggerScript, embedded::kProcessMetricsLoggerScript, 0755); !written) {
    return Fail("failed to write process metrics script", written.error());
  }

  if (Status made = MakeDirectories(kProcessLogDir, 0755); !made) {
    return Fail("failed to create process log dir", made.error());
  }
  if (Status owned = chownRoot(kProcessLogDir); !owned) return Fail("failed to chown process log dir", owned.error());

  console::Out("Configuration created");
  return {};
}

}  // namespace orvane::installer
