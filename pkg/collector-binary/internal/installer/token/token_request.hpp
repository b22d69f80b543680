#pragma once
// The token request body the deployer sends to the gateway.
#include <string>
#include <string_view>

namespace orvane::installer {

// A JSON string literal (quotes included) with HTML-safe escapes: <, > and &
// as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, and each byte that
// is not part of valid UTF-8 written as \ufffd. Every input has an encoding.
std::string EncodeJSONString(std::string_view text);

// {"client_id":...,"client_secret":...}, compact, both strings as above.
std::string EncodeTokenRequest(std::string_view client_id, std::string_view client_secret);

}  // namespace orvane::installer
