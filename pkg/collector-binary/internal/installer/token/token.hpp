#pragma once
// The gateway token exchange: one HTTPS POST that trades an API key (client ID
// and secret) for the bearer token the collector presents to the gateway.
// The request body (token_request), the reading of the answer
// (token_response) and the proxy choice (token_proxy) have files of their
// own; this one is the HTTPS exchange.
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
inline constexpr size_t kMaxTokenResponseBytes = size_t{1} << 20;

// How long each phase of setting up a connection may take. Waiting for the
// gateway's answer, once the request is out, has no limit.
struct ExchangeLimits {
  // Name resolution and TCP connect, through a proxy up to the standing tunnel.
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // TLS handshake with the gateway.
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
};

// Exchanges the API key for a token at https://<gateway>/api/quillmesh/v1/api-keys/token.
// Prints nothing and changes no state. The limits are a parameter only so
// tests need not wait half a minute.
Result<std::string> FetchGatewayToken(const std::string& gateway, const std::string& client_id,
                                      const std::string& client_secret, const ExchangeLimits& limits = {});

}  // namespace orvane::installer
