#pragma once
// The texts of the three systemd unit files. Each runs the start recorder
// first at every start, which records what the service started from (see
// service_record.hpp).
#include <string>
#include <vector>

namespace orvane::installer {

inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

std::string CollectorUnit(const std::string& install_dir, const std::string& config_dir);
std::string CustomMetricsUnit(const std::string& install_dir);
std::string ProcessMetricsUnit(const std::string& install_dir);

// The files `service` reads when it starts, in the order its start record
// lists them; nothing for a name that is not one of the three services.
std::vector<std::string> ServiceStartInputs(const std::string& service, const std::string& install_dir,
                                            const std::string& config_dir);

}  // namespace orvane::installer
