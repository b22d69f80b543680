// The gateway's answer is outside input: decoding and showing it must never
// crash, what is shown must stay short and free of control bytes, and any
// text the request encoder produces must come back unchanged when wrapped as
// a token, and be masked whole when a refused answer carries it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "installer/token/token_request.hpp"
#include "installer/token/token_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)orvane::installer::DecodeTokenResponse(input);

  // Shown text: quoted, at most 512 bytes before escaping (4 bytes an escape
  // at most) plus the length note, and no control byte.
  const std::string shown = orvane::installer::ShowOutsideText(input, input.substr(0, size % 7));
  if (shown.size() > 2 + 4 * orvane::installer::kShownBodyBytes + 40) __builtin_trap();
  for (const char c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  }

  // Round trip: the request encoder's string escaping read back by the
  // response decoder. Invalid UTF-8 turns into U+FFFD on the way, so only
  // valid input must come back byte for byte.
  const std::string encoded = orvane::installer::EncodeJSONString(input);
  orvane::Result<std::string> token = orvane::installer::DecodeTokenResponse("{\"token\":" + encoded + "}");
  if (!token) __builtin_trap();
  if (encoded.find("\\ufffd") == std::string::npos && *token != input) __builtin_trap();

  // Whatever the token is, a refused answer that carries it shows none of it.
  if (orvane::installer::WithoutCredentialValues("{\"token\":" + encoded + "}") != "{\"token\":\"********\"}") {
    __builtin_trap();
  }
  return 0;
}
