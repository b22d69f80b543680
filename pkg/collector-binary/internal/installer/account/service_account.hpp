#pragma once
// The service account the collector's services run as: the deployer creates
// it when it is missing and records that it did (state_directory.hpp); the
// removal's --purge removes it only on that record.
namespace orvane::installer {

inline constexpr const char* kServiceUser = "otel";

}  // namespace orvane::installer
