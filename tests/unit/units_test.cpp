/*
 * Pins the systemd unit text that the generators return for given directories, byte for byte where
 * the whole text is compared. Each unit is first divided by a helper into its fixed text and its
 * start recorder line. The fixed text is then checked by size and content, the recorder line by
 * its own value, and the undivided unit is searched for where that line sits.
 */
#include "installer/services/units.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace orvane::installer;

namespace {

// A unit carries one line beyond the fixed text: the one that runs the start
// recorder at every start. This takes it out (checked apart below), leaving
// the fixed text.
struct SplitUnit {
  std::string fixed, recorder_line;
};

// Walks the text line by line and keeps the order within each part: "A\nExecStartPre=x\nB\n" gives
// fixed "A\nB\n" and recorder_line "ExecStartPre=x\n". The text must end in a newline, since the
// walk advances from one newline to the next.
SplitUnit split(const std::string& unit) {
  SplitUnit parts;
  size_t start = 0;
  while (start < unit.size()) {
    // One past the newline, so each piece keeps its own and the sizes below count it.
    const size_t end = unit.find('\n', start) + 1;
    const std::string line = unit.substr(start, end - start);
    if (line.starts_with("ExecStartPre=")) {
      // Appended, not assigned, so a second such line would show up in the exact comparisons.
      parts.recorder_line += line;
    } else {
      parts.fixed += line;
    }
    start = end;
  }
  return parts;
}

}  // namespace

TEST(Units, CompanionUnitsWithTheFixedDirectories) {
  const std::string custom_unit = CustomMetricsUnit("/opt/otel-collector");
  const std::string process_unit = ProcessMetricsUnit("/opt/otel-collector");
  const SplitUnit custom_parts = split(custom_unit), process_parts = split(process_unit);
  const std::string& custom = custom_parts.fixed;
  const std::string& process = process_parts.fixed;
  EXPECT_EQ(custom.size(), 399u);
  // Three more than the custom unit: "process" is one letter longer than "custom" in the
  // description, the script name and the identifier.
  EXPECT_EQ(process.size(), 402u);
  // The recorder runs right ahead of ExecStart, with the service's name: a
  // line short enough for "systemctl status" to show whole.
  EXPECT_NE(custom_unit.find("Group=root\n" + custom_parts.recorder_line + "ExecStart=/bin/bash"), std::string::npos);
  // The search above would also match if the recorder line were missing and this string empty;
  // this comparison rules that out. The "-" after "=" tells systemd to start the service even when
  // the recorder fails.
  EXPECT_EQ(custom_parts.recorder_line,
            "ExecStartPre=-/bin/sh /opt/otel-collector/start-recorder.sh otel-custom-metrics\n");
  EXPECT_EQ(process_parts.recorder_line,
            "ExecStartPre=-/bin/sh /opt/otel-collector/start-recorder.sh otel-process-metrics\n");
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

// The first directory supplies the binary and the recorder script, the second the environment file
// and config.yaml.
TEST(Units, CollectorUnit) {
  // MemoryMax, not MemoryLimit: with MemoryHigh also set, systemd on cgroup v2
  // ignores MemoryLimit, and newer releases drop it altogether.
  const std::string whole = CollectorUnit("/opt/otel-collector", "/etc/otel-collector");
  const SplitUnit parts = split(whole);
  const std::string& unit = parts.fixed;
  EXPECT_EQ(unit.size(), 673u);  // two bytes less than with "MemoryLimit"
  EXPECT_NE(whole.find("EnvironmentFile=/etc/otel-collector/otel-collector.env\n" + parts.recorder_line + "ExecStart="),
            std::string::npos);
  EXPECT_EQ(parts.recorder_line, "ExecStartPre=-/bin/sh /opt/otel-collector/start-recorder.sh otel-collector\n");
  // Unlike the custom metrics unit's Restart=always, on-failure leaves the collector stopped after
  // a clean exit. CPUQuota=50% is half of one CPU, the same as 500m. MemoryHigh throttles at 600M,
  // before the hard limit of 800M.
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
