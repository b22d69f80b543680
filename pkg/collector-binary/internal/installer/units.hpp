#pragma once
// The texts of the three systemd unit files.
#include <string>

namespace orvane::installer {

inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

std::string CollectorUnit(const std::string& installDir, const std::string& configDir);
std::string CustomMetricsUnit(const std::string& installDir);
std::string ProcessMetricsUnit(const std::string& installDir);

}  // namespace orvane::installer
