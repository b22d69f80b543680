// The gateway's answer is outside input: decoding must never crash, and any
// text the encoder produces must come back unchanged when wrapped as a token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "installer/token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)orvane::installer::DecodeTokenResponse(input);

  // Round trip: the request encoder's string escaping read back by the
  // response decoder. Invalid UTF-8 turns into U+FFFD on the way, so only
  // valid input must come back byte for byte.
  const std::string request = orvane::installer::EncodeTokenRequest(input, "");
  const std::string prefix = "{\"client_id\":";
  const size_t end = request.rfind(",\"client_secret\":");
  if (request.compare(0, prefix.size(), prefix) != 0 || end == std::string::npos) __builtin_trap();
  const std::string encoded = request.substr(prefix.size(), end - prefix.size());
  orvane::Result<std::string> token = orvane::installer::DecodeTokenResponse("{\"token\":" + encoded + "}");
  if (!token) __builtin_trap();
  if (request.find("\\ufffd") == std::string::npos && input.find("\xef\xbf\xbd") == std::string_view::npos &&
      *token != input) {
    __builtin_trap();
  }
  return 0;
}
