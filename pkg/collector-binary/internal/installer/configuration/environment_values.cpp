#include "installer/configuration/environment_values.hpp"

#include <string>

#include "installer/configuration/gateway_address.hpp"
#include "support/quote.hpp"
#include "support/utf8.hpp"

namespace orvane::installer {

// The environment file has no quoting or escaping: a value runs to the end of
// its line. systemd's reader (measured the same on 247 and 262) hands a value
// over byte for byte except when it holds a line break or NUL (the variable
// ends early), a backslash anywhere (an escape, or at the end a line joined
// with the next), a quote as the first byte (a quoted value, possibly over
// several lines), a blank or tab at either end (trimmed), or bytes that are
// not UTF-8 or encode a Unicode noncharacter (the service then fails to
// start).
const char* UnreadableEnvironmentValueReason(std::string_view value) {
  if (const size_t at = value.find_first_of(std::string_view("\n\r\0\\", 4)); at != std::string_view::npos) {
    switch (value[at]) {
      case '\n':
        return "contains a line feed";
      case '\r':
        return "contains a carriage return";
      case '\0':
        return "contains a NUL byte";
      default:
        return "contains a backslash";
    }
  }
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) return "starts with a quote";
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t')) return "starts with a blank";
  if (!value.empty() && (value.back() == ' ' || value.back() == '\t')) return "ends with a blank";
  for (size_t at = 0; at < value.size();) {
    const size_t length = support::ValidUtf8Length(value.substr(at));
    if (length == 0) return "is not valid UTF-8";
    // systemd also refuses the noncharacters U+FDD0..U+FDEF and U+xFFFE/U+xFFFF.
    const char32_t code_point = support::DecodeUtf8(value.substr(at)).code_point;
    if ((code_point >= 0xFDD0 && code_point <= 0xFDEF) || (code_point & 0xFFFE) == 0xFFFE) {
      return "holds a Unicode noncharacter";
    }
    at += length;
  }
  return nullptr;
}

// The organizational unit is a label of the host identity metric, whose
// whole response the metrics server's OpenBSD netcat and Ncat can send only
// as one 8 KiB buffer to a client that closes its sending side first. At
// 2048 bytes, even a value of nothing but double quotes (escaped to two
// bytes each) leaves room for the longest host name and the entity ID.
constexpr size_t kMaxOrganizationalUnitBytes = 2048;

// A secret value is never echoed back in the message.
Status CheckCommandLineValues(const Config& config) {
  if (config.OU.size() > kMaxOrganizationalUnitBytes) {
    return Fail("--ou value is " + std::to_string(config.OU.size()) + " bytes long, more than the " +
                std::to_string(kMaxOrganizationalUnitBytes) + " the host identity metric carries");
  }
  struct Option {
    const char* name;
    const std::string& value;
    std::string written;  // the value as the environment file holds it
    bool secret;
  };
  const Option options[] = {
      {"--gateway", config.Gateway, "https://" + config.Gateway, false},
      {"--ou", config.OU, config.OU, false},
      {"--cluster-name", config.ClusterName, config.ClusterName, false},
      {"--token", config.GatewayToken, config.GatewayToken, true},
  };
  for (const Option& option : options) {
    const char* what = UnreadableEnvironmentValueReason(option.written);
    if (what == nullptr) continue;
    std::string message = std::string(option.name) + " value ";
    if (!option.secret) message += support::QuoteText(option.value) + " ";
    return Fail(message + what);
  }
  if (const char* problem = GatewayAddressProblem(config.Gateway)) {
    return Fail("--gateway value " + support::QuoteText(config.Gateway) + " is not host[:port]: " + problem);
  }
  return {};
}

}  // namespace orvane::installer
