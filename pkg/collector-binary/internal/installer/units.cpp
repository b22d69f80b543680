#include "installer/units.hpp"

#include <string>
#include <vector>

#include "installer/common.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"

namespace orvane::installer {
namespace {

// The two companion units differ only in what they describe, run and log as.
std::string CompanionUnit(const std::string& description, const std::string& script,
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

std::string CollectorUnit(const std::string& installDir, const std::string& configDir) {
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
         "EnvironmentFile=" + configDir + "/otel-collector.env\n"
         "ExecStart=" + installDir + "/bin/otelcol-contrib --config=" + configDir + "/config.yaml\n"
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
         "MemoryLimit=800M\n"
         "MemoryHigh=600M\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string CustomMetricsUnit(const std::string& installDir) {
  return CompanionUnit("OpenTelemetry Custom Metrics Server", installDir + "/custom-metrics-server.sh",
                       "otel-custom-metrics");
}

std::string ProcessMetricsUnit(const std::string& installDir) {
  return CompanionUnit("OpenTelemetry Process Metrics Logger", installDir + "/process-metrics-logger.sh",
                       "otel-process-metrics");
}

Status SystemdInstaller::setupSystemdService() {
  console::Out("Setting up systemd service...");

  const std::string unitDir = kSystemdUnitDir;
  if (Status written = WriteFile(unitDir + "/otel-collector.service",
                                 CollectorUnit(config_.InstallDir, config_.ConfigDir), 0644);
      !written) {
    return Fail("failed to write main service file", written.error());
  }
  if (Status written = WriteFile(unitDir + "/otel-custom-metrics.service", CustomMetricsUnit(config_.InstallDir), 0644);
      !written) {
    return Fail("failed to write metrics service file", written.error());
  }
  if (Status written = WriteFile(unitDir + "/otel-process-metrics.service", ProcessMetricsUnit(config_.InstallDir), 0644);
      !written) {
    return Fail("failed to write process metrics service file", written.error());
  }

  // The companions start ahead of the collector, each enabled then started.
  struct Activation {
    std::vector<std::string> arguments;
    const char* failure;
  };
  const Activation activation[] = {
      {{"daemon-reload"}, "failed to reload systemd"},
      {{"enable", "otel-custom-metrics"}, "failed to enable metrics service"},
      {{"start", "otel-custom-metrics"}, "failed to start metrics service"},
      {{"enable", "otel-process-metrics"}, "failed to enable process metrics service"},
      {{"start", "otel-process-metrics"}, "failed to start process metrics service"},
      {{"enable", "otel-collector"}, "failed to enable collector service"},
      {{"start", "otel-collector"}, "failed to start collector service"},
  };
  for (const Activation& step : activation) {
    if (Status ran = RunCommandWithOutput("systemctl", step.arguments); !ran) return Fail(step.failure, ran.error());
  }

  console::Out("Systemd services created and started");
  return {};
}

}  // namespace orvane::installer
