#include "installer/units.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "installer/collector_digests.hpp"
#include "installer/common.hpp"
#include "installer/service_record.hpp"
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

// systemd's view of a service: "systemctl show" lines of the form key=value.
// A host without systemctl, or a unit systemd does not know, gives nothing.
std::map<std::string, std::string> showService(const std::string& service, const char* properties) {
  std::map<std::string, std::string> values;
  CommandResult shown = RunCommandStdout("systemctl", {"show", std::string("--property=") + properties, service});
  if (!shown.status) return values;
  size_t start = 0;
  while (start < shown.output.size()) {
    size_t end = shown.output.find('\n', start);
    if (end == std::string::npos) end = shown.output.size();
    const std::string line = shown.output.substr(start, end - start);
    if (const size_t equals = line.find('='); equals != std::string::npos) {
      values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    start = end + 1;
  }
  return values;
}

std::string valueOf(const std::map<std::string, std::string>& values, const char* key) {
  const auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

// What the running instance read when it started: the record the deployer
// left at its last start of this very instance; or, for an instance someone
// else started (a boot, a restart by hand, systemd after a crash), the files
// as they are now when none changed after that start and systemd has loaded
// the unit file as it is. Anything else is unknown.
std::optional<InputDigests> inputsOfRunningInstance(const ServiceInputs& inputs,
                                                    const std::map<std::string, std::string>& shown) {
  const std::string invocation = valueOf(shown, "InvocationID");
  if (std::optional<ServiceRecord> record = ReadServiceRecord(inputs.service);
      record && !invocation.empty() && record->invocation == invocation) {
    return record->inputs;
  }
  if (valueOf(shown, "NeedDaemonReload") != "no") return std::nullopt;
  const std::string main_pid = valueOf(shown, "MainPID");
  char* stop = nullptr;
  const long pid = std::strtol(main_pid.c_str(), &stop, 10);
  if (main_pid.empty() || *stop != '\0') return std::nullopt;
  const std::optional<double> started = ProcessStartTime(static_cast<pid_t>(pid));
  if (!started || !InputsUnchangedSince(inputs.files, *started)) return std::nullopt;
  return DigestInputs(inputs.files);
}

// Remembers what the instance now running was started with. Without a
// record the next run cannot tell, and restarts the service to be sure; so
// a failure here is worth a warning, not the deployment.
void recordStart(const ServiceInputs& inputs, const InputDigests& digests) {
  const std::string invocation = valueOf(showService(inputs.service, "InvocationID"), "InvocationID");
  if (invocation.empty()) return;  // a systemd that does not say; nothing to tie the record to
  if (Status written = WriteServiceRecord(inputs.service, {invocation, digests}); !written) {
    console::Out("Warning: failed to record what " + inputs.service + " was started with: " +
                 written.error().Message());
  }
}

}  // namespace

void SystemdInstaller::findRunningServices() {
  running_before_.clear();
  for (const ServiceInputs& inputs : serviceInputs(config_)) {
    const auto shown = showService(inputs.service, "ActiveState,InvocationID,MainPID,NeedDaemonReload");
    if (valueOf(shown, "ActiveState") != "active") continue;
    running_before_[inputs.service] = {valueOf(shown, "InvocationID"), inputsOfRunningInstance(inputs, shown)};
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
  // Each service is enabled, then started: "start" leaves a running service
  // as it is. A running service is restarted instead unless it is the same
  // instance found before this run changed anything and it read exactly
  // what its files hold now; so a change that an earlier, interrupted run
  // wrote is applied too, and an identical re-run restarts nothing.
  for (const ServiceInputs& inputs : serviceInputs(config_)) {
    TRY(RunCommandWithOutput("systemctl", {"enable", inputs.service}), inputs.enable_failure);
    const InputDigests digests = DigestInputs(inputs.files);
    const auto shown = showService(inputs.service, "ActiveState,InvocationID");
    if (valueOf(shown, "ActiveState") != "active") {
      TRY(RunCommandWithOutput("systemctl", {"start", inputs.service}), inputs.start_failure);
      recordStart(inputs, digests);
      continue;
    }
    const auto before = running_before_.find(inputs.service);
    const bool unchanged = before != running_before_.end() && !before->second.invocation.empty() &&
                           before->second.invocation == valueOf(shown, "InvocationID") &&
                           before->second.inputs == digests;
    if (unchanged) {
      TRY(RunCommandWithOutput("systemctl", {"start", inputs.service}), inputs.start_failure);
      // An instance known from its start time gets its record now, so the
      // next run need not rely on the clock.
      if (ReadServiceRecord(inputs.service) != ServiceRecord{before->second.invocation, digests}) {
        recordStart(inputs, digests);
      }
      continue;
    }
    TRY(RunCommandWithOutput("systemctl", {"restart", inputs.service}), inputs.restart_failure);
    console::Out("Restarted " + inputs.service + " to apply the new configuration");
    recordStart(inputs, digests);
  }

  console::Out("Systemd services created and started");
  return {};
}

}  // namespace orvane::installer
