#pragma once
// The gateway's address as the command line gives it: host[:port]. It ends up
// inside URLs (the token exchange, the probe, the collector's exporters), so
// anything else (a blank, a "#", a path, a port no socket can have) would
// send the run, or the collector long after it, somewhere the administrator
// did not mean.
#include <string_view>

namespace orvane::installer {

// Why `gateway` is not host[:port], or nullptr when it is. The host is a
// name (letters, digits, hyphens, underscores, dots; no empty label), an IPv4
// address, or an IPv6 address in brackets; the port, when given, is a number
// from 1 to 65535. A URL, or host[:port] followed by a path, is said to be one.
const char* GatewayAddressProblem(std::string_view gateway);

}  // namespace orvane::installer
