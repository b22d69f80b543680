#include "installer/services/units.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "embedded_start_recorder.hpp"
#include "installer/common/common.hpp"
#include "installer/common/state_directory.hpp"
#include "installer/services/service_record.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"
#include "support/step_points.hpp"

namespace orvane::installer {
namespace {

std::string environmentFile(const std::string& config_dir) { return config_dir + "/otel-collector.env"; }
std::string customMetricsScript(const std::string& install_dir) { return install_dir + "/custom-metrics-server.sh"; }
std::string processMetricsScript(const std::string& install_dir) { return install_dir + "/process-metrics-logger.sh"; }
std::string collectorProgram(const std::string& install_dir) { return install_dir + "/bin/otelcol-contrib"; }

// What each service reads when it starts, in the order its start record
// lists them (the start recorder holds the same lists). The metrics server
// reads the environment file itself.
std::vector<std::string> collectorInputs(const std::string& install_dir, const std::string& config_dir) {
  return {environmentFile(config_dir), config_dir + "/config.yaml", collectorProgram(install_dir)};
}
std::vector<std::string> customMetricsInputs(const std::string& install_dir, const std::string& config_dir) {
  return {customMetricsScript(install_dir), environmentFile(config_dir)};
}
std::vector<std::string> processMetricsInputs(const std::string& install_dir) {
  return {processMetricsScript(install_dir)};
}

// The two companion units differ only in what they describe, run and log as.
// A unit's text is laid out one line of the unit to a line here, so it stays
// out of clang-format, which would break it at every concatenation.
std::string companionUnit(const std::string& description, const std::string& install_dir, const std::string& script,
                          const std::string& identifier) {
  // clang-format off
  return "[Unit]\n"
         "Description=" + description + "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "Before=otel-collector.service\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "User=root\n"
         "Group=root\n" +
         StartRecorderLine(install_dir, identifier) + "\n"
         "ExecStart=/bin/bash " + script + "\n"
         "Restart=always\n"
         "RestartSec=5s\n"
         "StandardOutput=journal\n"
         "StandardError=journal\n"
         "SyslogIdentifier=" + identifier + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
  // clang-format on
}

}  // namespace

std::string CollectorUnit(const std::string& install_dir, const std::string& config_dir) {
  // clang-format off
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
         "EnvironmentFile=" + environmentFile(config_dir) + "\n" +
         StartRecorderLine(install_dir, "otel-collector") + "\n"
         "ExecStart=" + collectorProgram(install_dir) + " --config=" + config_dir + "/config.yaml\n"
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
  // clang-format on
}

std::string CustomMetricsUnit(const std::string& install_dir) {
  return companionUnit("OpenTelemetry Custom Metrics Server", install_dir, customMetricsScript(install_dir),
                       "otel-custom-metrics");
}

std::string ProcessMetricsUnit(const std::string& install_dir) {
  return companionUnit("OpenTelemetry Process Metrics Logger", install_dir, processMetricsScript(install_dir),
                       "otel-process-metrics");
}

std::vector<std::string> ServiceStartInputs(const std::string& service, const std::string& install_dir,
                                            const std::string& config_dir) {
  if (service == "otel-collector") return collectorInputs(install_dir, config_dir);
  if (service == "otel-custom-metrics") return customMetricsInputs(install_dir, config_dir);
  if (service == "otel-process-metrics") return processMetricsInputs(install_dir);
  return {};
}

namespace {

// One service: its unit and what it reads when it starts.
struct ServiceInputs {
  std::string service;
  std::string unit;
  std::vector<std::string> files;
  const char* enable_failure;
  const char* start_failure;
  const char* restart_failure;
};

// In activation order: the companions ahead of the collector.
std::vector<ServiceInputs> serviceInputs(const Config& config) {
  return {
      {"otel-custom-metrics", CustomMetricsUnit(config.InstallDir),
       customMetricsInputs(config.InstallDir, config.ConfigDir), "failed to enable metrics service",
       "failed to start metrics service", "failed to restart metrics service"},
      {"otel-process-metrics", ProcessMetricsUnit(config.InstallDir), processMetricsInputs(config.InstallDir),
       "failed to enable process metrics service", "failed to start process metrics service",
       "failed to restart process metrics service"},
      {"otel-collector", CollectorUnit(config.InstallDir, config.ConfigDir),
       collectorInputs(config.InstallDir, config.ConfigDir), "failed to enable collector service",
       "failed to start collector service", "failed to restart collector service"},
  };
}

// systemd's answer about one service ("systemctl show": lines KEY=VALUE), or
// an error when there is none: systemctl failed (a bus time-out), or its
// answer lacks the state that every answer of a real systemd holds.
Result<std::map<std::string, std::string>> showService(const std::string& service) {
  CommandResult shown = RunCommandStdout(
      "systemctl", {"show", "--property=ActiveState,InvocationID,FragmentPath,DropInPaths,NeedDaemonReload", service});
  if (!shown.status) return Fail("systemctl show", std::move(shown.status).error());
  std::map<std::string, std::string> values;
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
  if (!values.contains("ActiveState")) return Fail("systemctl show: its answer holds no ActiveState");
  return values;
}

std::string valueOf(const std::map<std::string, std::string>& values, const char* key) {
  const auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

// Whether the running instance was started from exactly what systemd has
// loaded now and what its files hold now: its own start record, tied to it
// by the invocation ID, against the record a start now would write.
bool runsCurrentInputs(const ServiceInputs& inputs, const std::map<std::string, std::string>& shown) {
  const LoadedUnit unit{valueOf(shown, "FragmentPath"), valueOf(shown, "DropInPaths"),
                        valueOf(shown, "NeedDaemonReload")};
  const std::optional<std::string> expected = ExpectedStartRecord(valueOf(shown, "InvocationID"), unit, inputs.files);
  if (!expected) return false;  // nothing a start could be sure of: unknown
  const std::optional<std::string> record = ReadStartRecord(inputs.service);
  return record && *record == *expected;
}

// Earlier releases kept their own record of each start in the state
// directory; the services' start records replace them.
void removeEarlierRecords(const std::vector<ServiceInputs>& services) {
  for (const ServiceInputs& inputs : services) {
    const std::string earlier = std::string(kStateDir) + "/" + inputs.service;
    struct stat status {};
    if (::lstat(earlier.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    ORVANE_STEP("remove", earlier);
    (void)::unlink(earlier.c_str());
  }
}

}  // namespace

Status SystemdInstaller::setupSystemdService() {
  console::Out("Setting up systemd service...");

  const std::vector<ServiceInputs> services = serviceInputs(config_);
  // Every start of the units runs it: in place before they are.
  TRY(WriteFile(JoinPath({config_.InstallDir, kStartRecorderName}), embedded::kStartRecorderScript, 0755),
      "failed to write start recorder");
  const std::string unit_dir = kSystemdUnitDir;
  TRY(WriteFile(unit_dir + "/otel-collector.service", services[2].unit, 0644), "failed to write main service file");
  TRY(WriteFile(unit_dir + "/otel-custom-metrics.service", services[0].unit, 0644),
      "failed to write metrics service file");
  TRY(WriteFile(unit_dir + "/otel-process-metrics.service", services[1].unit, 0644),
      "failed to write process metrics service file");

  TRY(RunCommandWithOutput("systemctl", {"daemon-reload"}), "failed to reload systemd");
  // Each service is enabled, then started: "start" leaves a running service
  // as it is. A running service is restarted instead unless its own start
  // record says it runs exactly what systemd has loaded now (the unit and its
  // drop-ins, after the reload above) and what its files hold now; so a
  // change that an earlier, interrupted run wrote is applied too, as is an
  // edit by hand or a drop-in added or removed since the start, and an
  // identical re-run (after a reboot or a restart by hand too) restarts
  // nothing. A service systemd gives no answer about is restarted: "start"
  // would leave whatever runs as it is.
  for (const ServiceInputs& inputs : services) {
    TRY(RunCommandWithOutput("systemctl", {"enable", inputs.service}), inputs.enable_failure);
    const auto shown = showService(inputs.service);
    if (!shown) {
      TRY(RunCommandWithOutput("systemctl", {"restart", inputs.service}), inputs.restart_failure);
      console::Out("Restarted " + inputs.service + ", as systemd did not say what it runs (" + shown.error().Message() +
                   ")");
      continue;
    }
    // Stopped or failed: nothing runs, and a start runs what is loaded now.
    const std::string state = valueOf(*shown, "ActiveState");
    if (state == "inactive" || state == "failed" || runsCurrentInputs(inputs, *shown)) {
      TRY(RunCommandWithOutput("systemctl", {"start", inputs.service}), inputs.start_failure);
      continue;
    }
    TRY(RunCommandWithOutput("systemctl", {"restart", inputs.service}), inputs.restart_failure);
    console::Out("Restarted " + inputs.service + " to apply the new configuration");
  }
  // After the decisions: a directory others could write discredited every
  // record in it, and those services have just been restarted.
  TRY(EnsureStartRecordDirectory(), "failed to secure the services' start records");
  removeEarlierRecords(services);

  console::Out("Systemd services created and started");
  return {};
}

}  // namespace orvane::installer
