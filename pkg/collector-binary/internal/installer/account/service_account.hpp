#pragma once
// The service account the collector's services run as: the deployer creates
// it when it is missing and records that it did (state_directory.hpp); the
// removal's --purge removes it only on that record, while the account is
// still the one recorded.
#include <optional>
#include <string_view>

namespace orvane::installer {

inline constexpr const char* kServiceUser = "otel";

// A decimal ID as a command printed it ("id -u otel", a field of getent),
// with its line feed; nothing for any other text.
std::optional<unsigned long> IdFromOutput(std::string_view text);

}  // namespace orvane::installer
