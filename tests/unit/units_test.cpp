#include <gtest/gtest.h>

#include <string>

#include "installer/units.hpp"

using namespace orvane::installer;

TEST(Units, CompanionUnitsWithTheFixedDirectories) {
  const std::string custom = CustomMetricsUnit("/opt/otel-collector");
  const std::string process = ProcessMetricsUnit("/opt/otel-collector");
  EXPECT_EQ(custom.size(), 399u);
  EXPECT_EQ(process.size(), 402u);
  EXPECT_EQ(custom,
            "[Unit]\n"
            "Description=OpenTelemetry Custom Metrics Server\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "Before=otel-collector.service\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=root\n"
            "Group=root\n"
            "ExecStart=/bin/bash /opt/otel-collector/custom-metrics-server.sh\n"
            "Restart=always\n"
            "RestartSec=5s\n"
            "StandardOutput=journal\n"
            "StandardError=journal\n"
            "SyslogIdentifier=otel-custom-metrics\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_NE(process.find("Description=OpenTelemetry Process Metrics Logger\n"), std::string::npos);
  EXPECT_NE(process.find("ExecStart=/bin/bash /opt/otel-collector/process-metrics-logger.sh\n"), std::string::npos);
  EXPECT_NE(process.find("SyslogIdentifier=otel-process-metrics\n"), std::string::npos);
}

TEST(Units, CollectorUnit) {
  // MemoryMax, not MemoryLimit: with MemoryHigh also set, systemd on cgroup v2
  // ignores MemoryLimit, and newer releases drop it altogether.
  const std::string unit = CollectorUnit("/opt/otel-collector", "/etc/otel-collector");
  EXPECT_EQ(unit.size(), 673u);  // two bytes less than with "MemoryLimit"
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=OpenTelemetry Collector\n"
            "Documentation=https://opentelemetry.io/docs/collector/\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=root\n"
            "Group=root\n"
            "EnvironmentFile=/etc/otel-collector/otel-collector.env\n"
            "ExecStart=/opt/otel-collector/bin/otelcol-contrib --config=/etc/otel-collector/config.yaml\n"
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
            "WantedBy=multi-user.target\n");
}
