#include "installer/configuration/gateway_address.hpp"

#include <arpa/inet.h>

#include <string>

namespace orvane::installer {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_' || c == '.';
}

// The length cap keeps value at 99999 or less, so the sum cannot overflow. Leading zeros count
// towards it: 00443 is accepted as 443, 000443 is refused.
const char* portProblem(std::string_view port) {
  if (port.empty() || port.size() > 5) return "the port must be a number from 1 to 65535";
  unsigned long value = 0;
  for (const char c : port) {
    if (!isDigit(c)) return "the port must be a number from 1 to 65535";
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value >= 1 && value <= 65535 ? nullptr : "the port must be a number from 1 to 65535";
}

const char* hostNameProblem(std::string_view host) {
  if (host.empty()) return "the host is missing";
  for (const char c : host) {
    if (!isNameCharacter(c)) return "a host name holds only letters, digits, hyphens, underscores and dots";
  }
  // One dot at the end names the root, as in DNS; an empty label elsewhere
  // is no name.
  std::string_view labels = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  // The empty test must come first, since front() needs a character: a host of "." is empty once
  // its dot is dropped.
  if (labels.empty() || labels.front() == '.' || labels.find("..") != std::string_view::npos) {
    return "a host name has no empty label";
  }
  return nullptr;
}

const char* hostAndPortProblem(std::string_view gateway) {
  std::string_view port;
  bool has_port = false;
  if (gateway.starts_with('[')) {
    const size_t close = gateway.find(']');
    if (close == std::string_view::npos) return "an IPv6 address in brackets lacks its \"]\"";
    const std::string address(gateway.substr(1, close - 1));
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return "the text in brackets is not an IPv6 address";
    const std::string_view rest = gateway.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "only a port may follow the brackets";
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = gateway.find(':');
    if (colon != std::string_view::npos && gateway.find(':', colon + 1) != std::string_view::npos) {
      return "an IPv6 address goes in brackets";
    }
    if (const char* problem = hostNameProblem(gateway.substr(0, colon))) return problem;
    if (colon != std::string_view::npos) {
      port = gateway.substr(colon + 1);
      has_port = true;
    }
  }
  return has_port ? portProblem(port) : nullptr;
}

}  // namespace

const char* GatewayAddressProblem(std::string_view gateway) {
  // A URL is the likeliest thing to be given instead ("https://gw:4318",
  // copied from a browser or another agent's settings); read as host[:port]
  // it would fail for a reason that does not say so (its two colons look
  // like an IPv6 address, "//gw:4318" like a port).
  if (const size_t slash = gateway.find('/');
      gateway.find("://") != std::string_view::npos ||
      (slash != std::string_view::npos && hostAndPortProblem(gateway.substr(0, slash)) == nullptr)) {
    return "give it without a scheme or path (https:// is always used)";
  }
  return hostAndPortProblem(gateway);
}

}  // namespace orvane::installer
