#pragma once
// The gateway token exchange: one HTTPS POST that trades an API key (client ID
// and secret) for the bearer token the collector presents to the gateway.
//
// The request body encoder, the response decoder and the proxy choice are
// pure functions of their own so they can be tested (and fuzzed) without a
// network.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orvane::installer {

inline constexpr std::string_view kTokenPath = "/api/quillmesh/v1/api-keys/token";

// A token response is a tiny JSON object; anything past this is not one, and
// reading it without bound would let a broken or hostile gateway exhaust the
// host's memory.
inline constexpr std::size_t kMaxTokenResponseBytes = std::size_t{1} << 20;

// How long each phase of setting up a connection may take. Waiting for the
// gateway's answer, once the request is out, has no limit.
struct ExchangeLimits {
  // Name resolution and TCP connect (through a proxy: up to the established tunnel).
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // TLS handshake with the gateway.
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
};

// Exchanges the API key for a token at https://<gateway>/api/quillmesh/v1/api-keys/token.
// Prints nothing and changes no state. The limits are a parameter only so
// tests need not wait half a minute.
Result<std::string> FetchGatewayToken(const std::string& gateway, const std::string& clientID,
                                      const std::string& clientSecret, const ExchangeLimits& limits = {});

// The request body: {"client_id":...,"client_secret":...}, compact, with
// HTML-safe escapes (<, >, & as \u003c, \u003e, \u0026), U+2028 and U+2029
// escaped, and each byte that is not part of valid UTF-8 written as \ufffd.
// Every input has an encoding, so this cannot fail.
std::string EncodeTokenRequest(std::string_view clientID, std::string_view clientSecret);

// The "token" member of a token response body (matched without regard to
// case, last occurrence wins, null counts as absent). The whole body must be
// one JSON value surrounded by nothing but blanks, tabs, line feeds and
// carriage returns. A missing token gives "".
Result<std::string> DecodeTokenResponse(std::string_view body);

// The proxy settings of the environment, as the exchange reads them: the
// upper-case name first, the lower-case one when that is empty.
struct ProxyEnvironment {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};
ProxyEnvironment ProxyEnvironmentFromProcess();

// The proxy to use for a request to host:port (host without brackets), or ""
// for a direct connection: none is configured, the host is localhost or a
// loopback address, or NO_PROXY exempts it. NO_PROXY is a comma-separated list
// of "*", IP addresses, CIDR ranges and domain names, each optionally with a
// port; "example.com" covers the domain and its subdomains, ".example.com"
// and "*.example.com" only the subdomains.
std::string ProxyFor(const ProxyEnvironment& environment, std::string_view host, std::string_view port);

}  // namespace orvane::installer
