#pragma once
// What the collector's environment file can carry. It has no quoting or
// escaping, so a value systemd's reader would change or refuse is refused
// by the deployer instead, before it reaches the file.
#include <string_view>

#include "installer/common/run_config.hpp"
#include "support/error.hpp"

namespace orvane::installer {

// Why systemd would not hand the value to the service byte for byte, or
// nullptr when it would.
const char* UnreadableEnvironmentValueReason(std::string_view value);

// The values that come from the command line (--gateway, --ou, --cluster-name,
// --token), checked before the first change to the host. The host name, the
// cluster context and an exchanged token become known later; the
// configuration stage checks those.
Status CheckCommandLineValues(const Config& config);

}  // namespace orvane::installer
