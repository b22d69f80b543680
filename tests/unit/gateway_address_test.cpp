/*
 * Checks the rule for gateway addresses against a table of accepted and refused texts. Each text
 * goes to a function that returns a null pointer for a good address or a message saying what is
 * wrong, and the message is compared word for word. The table therefore also fixes which complaint
 * wins when several would fit.
 */
#include "installer/configuration/gateway_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::installer::GatewayAddressProblem;

// Shared by the cases with a scheme or a path, so that they expect one and the same wording.
constexpr const char* kNotAURL = "give it without a scheme or path (https:// is always used)";

struct AddressCase {
  std::string gateway;
  std::string problem;  // empty: accepted
};

// Ports 1 and 65535 are accepted, 0 and 99999 are not. "gw/path" is refused for its path, but
// "2001:db8::7/64" gets the hint about brackets despite its slash.
TEST(GatewayAddress, HostAndOptionalPortOnly) {
  const AddressCase cases[] = {
      {"gateway.test", ""},
      {"gateway.test:19443", ""},
      {"gateway.test.:443", ""},
      {"GW-1.example_corp.internal:1", ""},
      {"10.0.0.7:65535", ""},
      {"[::1]:4318", ""},
      {"[2001:db8::7]", ""},
      {"gateway.test:19443 x", "the port must be a number from 1 to 65535"},
      {"gateway.test:99999", "the port must be a number from 1 to 65535"},
      {"gateway.test:0", "the port must be a number from 1 to 65535"},
      {"gateway.test:", "the port must be a number from 1 to 65535"},
      {"gateway.test:+443", "the port must be a number from 1 to 65535"},
      {"gateway.test:19443#frag", "the port must be a number from 1 to 65535"},
      {"gateway.test#frag", "a host name holds only letters, digits, hyphens, underscores and dots"},
      // A URL, or an address with a path: said as such, not as a bad port or host name.
      {"https://gw:4318", kNotAURL},
      {"http://gw", kNotAURL},
      {"https://[::1]:4318/", kNotAURL},
      {"HTTPS://gw", kNotAURL},
      {"gw/path", kNotAURL},
      {"gateway.test/v1", kNotAURL},
      {"gateway.test:4318/", kNotAURL},
      {"[::1]:4318/v1/logs", kNotAURL},
      {"2001:db8::7/64", "an IPv6 address goes in brackets"},
      {"ftp://[fe80::1%eth0]", kNotAURL},
      {"gw.example\"; touch /tmp/x", "a host name holds only letters, digits, hyphens, underscores and dots"},
      {"user@gateway.test", "a host name holds only letters, digits, hyphens, underscores and dots"},
      {":4318", "the host is missing"},
      {"", "the host is missing"},
      {"a..b", "a host name has no empty label"},
      {".a", "a host name has no empty label"},
      {"::1", "an IPv6 address goes in brackets"},
      {"2001:db8::7:443", "an IPv6 address goes in brackets"},
      {"[::1", "an IPv6 address in brackets lacks its \"]\""},
      {"[gateway.test]:443", "the text in brackets is not an IPv6 address"},
      {"[fe80::1%eth0]:443", "the text in brackets is not an IPv6 address"},
      {"[::1]x", "only a port may follow the brackets"},
      {"[::1]:70000", "the port must be a number from 1 to 65535"},
  };
  for (const AddressCase& c : cases) {
    // Null means accepted. It is turned into empty text before comparing, because a std::string
    // must not be built from a null pointer.
    const char* problem = GatewayAddressProblem(c.gateway);
    EXPECT_EQ(problem == nullptr ? std::string() : std::string(problem), c.problem) << c.gateway;
  }
}

}  // namespace
