#include "installer/units.hpp"

#include <optional>
#include <string>
#include <vector>

#include "installer/collector_digests.hpp"
#include "installer/common.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"

namespace orvane::installer {
namespace {

// The two companion units differ only in what they describe, run and log as.
std::string companionUnit(const std::string& description, const std::string& script,
                          const std::string& identifier) {
  return "[Unit]\n"
         "Description=" + description + "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "Before=otel-collector.service\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "User=root\n"
         "Group=root\n"
         "ExecStart=/bin/bash " + script + "\n"
         "Restart=always\n"
         "RestartSec=5s\n"
         "StandardOutput=journal\n"
         "StandardError=journal\n"
         "SyslogIdentifier=" + identifier + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace

std::string CollectorUnit(const std::string& install_dir, const std::string& config_dir) {
  return "[Unit]\n"
         "Description=OpenTelemetry Collector\n"
         "Documentation=https://opentelemetry.io/docs/collector/\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "User=root\n"
         "Group=root\n"
         "EnvironmentFile=" + config_dir + "/otel-collector.env\n"
         "ExecStart=" + install_dir + "/bin/otelcol-contrib --config=" + config_dir + "/config.yaml\n"
         "Restart=on-failure\n"
         "RestartSec=10s\n"
         "StandardOutput=journal\n"
         "StandardError=journal\n"
         "SyslogIdentifier=otel-collector\n"
         "\n"
         "# Resource limits (matching K8s config: 500m CPU / 800Mi memory)\n"
         "Environment=KUBECONFIG=/etc/kubernetes/admin.conf\n"
         "LimitNOFILE=1048576\n"
         "CPUQuota=50%\n"
         "MemoryMax=800M\n"
         "MemoryHigh=600M\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string CustomMetricsUnit(const std::string& install_dir) {
  return companionUnit("OpenTelemetry Custom Metrics Server", install_dir + "/custom-metrics-server.sh",
                       "otel-custom-metrics");
}

std::string ProcessMetricsUnit(const std::string& install_dir) {
  return companionUnit("OpenTelemetry Process Metrics Logger", install_dir + "/process-metrics-logger.sh",
                       "otel-process-metrics");
}

namespace {

// One service and everything it reads when it starts. A running service keeps
// what it read then, so a change to any of these files needs a restart.
struct ServiceInputs {
  std::string service;
  std::string unit_file;
  std::vector<std::string> files;  // the unit file included
  const char* enable_failure;
  const char* start_failure;
  const char* restart_failure;
};

// In activation order: the companions ahead of the collector.
std::vector<ServiceInputs> serviceInputs(const Config& config) {
  const std::string unit_dir = kSystemdUnitDir;
  const std::string env_file = JoinPath({config.ConfigDir, "otel-collector.env"});
  auto unit = [&](const char* service) { return unit_dir + "/" + service + ".service"; };
  return {
      {"otel-custom-metrics", unit("otel-custom-metrics"),
       // The metrics server reads the environment file itself at start.
       {unit("otel-custom-metrics"), JoinPath({config.InstallDir, "custom-metrics-server.sh"}), env_file},
       "failed to enable metrics service", "failed to start metrics service", "failed to restart metrics service"},
      {"otel-process-metrics", unit("otel-process-metrics"),
       {unit("otel-process-metrics"), JoinPath({config.InstallDir, "process-metrics-logger.sh"})},
       "failed to enable process metrics service", "failed to start process metrics service",
       "failed to restart process metrics service"},
      {"otel-collector", unit("otel-collector"),
       {unit("otel-collector"), env_file, JoinPath({config.ConfigDir, "config.yaml"}),
        JoinPath({config.InstallDir, "bin", "otelcol-contrib"})},
       "failed to enable collector service", "failed to start collector service",
       "failed to restart collector service"},
  };
}

// Content, not timestamps: a rewrite with the same bytes is no change.
std::optional<std::string> fingerprint(const std::string& path) {
  Result<std::string> digest = FileSha256Hex(path);
  if (!digest) return std::nullopt;
  return *digest;
}

}  // namespace

void SystemdInstaller::snapshotServiceInputs() {
  inputs_before_.clear();
  for (const ServiceInputs& inputs : serviceInputs(config_)) {
    for (const std::string& file : inputs.files) inputs_before_[file] = fingerprint(file);
  }
}

Status SystemdInstaller::setupSystemdService() {
  console::Out("Setting up systemd service...");

  const std::string unit_dir = kSystemdUnitDir;
  TRY(WriteFile(unit_dir + "/otel-collector.service", CollectorUnit(config_.InstallDir, config_.ConfigDir), 0644),
      "failed to write main service file");
  TRY(WriteFile(unit_dir + "/otel-custom-metrics.service", CustomMetricsUnit(config_.InstallDir), 0644),
      "failed to write metrics service file");
  TRY(WriteFile(unit_dir + "/otel-process-metrics.service", ProcessMetricsUnit(config_.InstallDir), 0644),
      "failed to write process metrics service file");

  TRY(RunCommandWithOutput("systemctl", {"daemon-reload"}), "failed to reload systemd");
  // Each service is enabled, then started; "start" leaves a running service
  // as it is. A service whose inputs changed in this run and that already ran
  // before it (its unit file was ours before the run) is asked for its state,
  // and restarted when active, so it does not keep the old settings. A
  // service of a first deployment, or one whose inputs are unchanged, is
  // only started.
  for (const ServiceInputs& inputs : serviceInputs(config_)) {
    TRY(RunCommandWithOutput("systemctl", {"enable", inputs.service}), inputs.enable_failure);
    bool changed = false;
    for (const std::string& file : inputs.files) {
      const auto before = inputs_before_.find(file);
      if (before == inputs_before_.end() || before->second != fingerprint(file)) changed = true;
    }
    const auto unit_before = inputs_before_.find(inputs.unit_file);
    const bool deployed_before = unit_before != inputs_before_.end() && unit_before->second.has_value();
    if (changed && deployed_before) {
      CommandResult state = RunCommand("systemctl", {"is-active", inputs.service});
      if (state.status && state.output == "active\n") {
        TRY(RunCommandWithOutput("systemctl", {"restart", inputs.service}), inputs.restart_failure);
        console::Out("Restarted " + inputs.service + " to apply the new configuration");
        continue;
      }
    }
    TRY(RunCommandWithOutput("systemctl", {"start", inputs.service}), inputs.start_failure);
  }

  console::Out("Systemd services created and started");
  return {};
}

}  // namespace orvane::installer
