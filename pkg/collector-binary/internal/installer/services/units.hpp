#pragma once
// The texts of the three systemd unit files. Each carries the digest of its
// own text and a line that records, at every start, what the service read
// (see service_record.hpp).
#include <string>

namespace orvane::installer {

inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

std::string CollectorUnit(const std::string& install_dir, const std::string& config_dir);
std::string CustomMetricsUnit(const std::string& install_dir, const std::string& config_dir);
std::string ProcessMetricsUnit(const std::string& install_dir);

}  // namespace orvane::installer
