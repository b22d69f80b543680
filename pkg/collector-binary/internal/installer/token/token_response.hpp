#pragma once
// What the deployer makes of the gateway's answer: the token of a 200 answer,
// and the text it shows of any other.
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orvane::installer {

// The "token" member of a token response body: matched without regard to
// case, only the last occurrence counts (null: ""; not a string: an error),
// other members are ignored. The body must be one JSON value with nothing
// but JSON white space around it; a JSON null gives "", any value other than
// an object or null is an error. A missing token gives "".
Result<std::string> DecodeTokenResponse(std::string_view body);

// The most of an answer's body a message shows.
inline constexpr size_t kShownBodyBytes = 512;

// `text` with the value of every member that can hold a credential replaced
// by ********, the rest byte for byte. A member can hold one when its name,
// read without regard to case and without separators ("Access-Token",
// "client_secret", "apiKey"), holds a word such as token, secret, password,
// credential, apikey or authorization; its value is masked whatever its
// depth, and when it is an object or an array every string and number inside
// it is. The text is read leniently, as JSON or as anything that holds JSON
// members (an HTML page quoting one, a body cut short), since the answer of a
// failed exchange is whatever the gateway or a proxy on the way sent.
std::string WithoutCredentialValues(std::string_view text);

// Outside text as a message shows it, safe for a terminal and a log: the
// values of credential members are masked (WithoutCredentialValues), every
// occurrence of the secret (as given, and as the request body encodes it) is
// replaced by "********"; the first kShownBodyBytes bytes of the result, cut
// at a character boundary, are shown double-quoted with escapes (%q:
// control characters, non-printing characters and invalid UTF-8 escaped);
// when that is not all, `... (N bytes in all)` follows, N counting the text
// as it arrived.
std::string ShowOutsideText(std::string_view text, std::string_view secret);

}  // namespace orvane::installer
