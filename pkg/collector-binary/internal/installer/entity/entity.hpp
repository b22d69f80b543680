#pragma once
// The entity ID store: a random UUID created on the first deployment and kept
// in a state file, so every later run on the host reuses it.
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orvane::installer {

inline constexpr const char* kDataDir = "/var/lib/ovn-collector-agent";
inline constexpr const char* kEntityIDFile = "/var/lib/ovn-collector-agent/entity_id";

// The host's entity ID: the stored one when it is valid, else a new one,
// saved before it is returned.
Result<std::string> GetOrCreateEntityID();

// The pieces below are private to the store; they are declared here so the
// unit tests can reach them.
Result<std::string> readEntityID();
bool isValidUUID(std::string_view text);
Result<std::string> generateEntityID();
Status saveEntityID(const std::string& id);

}  // namespace orvane::installer
