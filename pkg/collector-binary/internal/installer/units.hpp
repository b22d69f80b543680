#pragma once
// The texts of the three systemd unit files.
#include <string>

namespace orvane::installer {

inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

std::string CollectorUnit(const std::string& install_dir, const std::string& config_dir);
std::string CustomMetricsUnit(const std::string& install_dir);
std::string ProcessMetricsUnit(const std::string& install_dir);

}  // namespace orvane::installer
