#include "installer/token/token_request.hpp"

#include "support/utf8.hpp"

namespace orvane::installer {

// Hand-written rather than nlohmann-json's dump(): dump() has no HTML-safe
// escapes, and it writes U+FFFD for invalid bytes as raw UTF-8, which could
// no longer be told from a U+FFFD the API key really holds.
std::string EncodeJSONString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte >= 0x80) {
      const size_t length = support::ValidUtf8Length(text);
      const std::string_view sequence = text.substr(0, length == 0 ? 1 : length);
      // U+2028 and U+2029 end a line in JavaScript source.
      if (length == 0) {
        out += "\\ufffd";
      } else if (sequence == "\xE2\x80\xA8") {
        out += "\\u2028";
      } else if (sequence == "\xE2\x80\xA9") {
        out += "\\u2029";
      } else {
        out += sequence;
      }
      text.remove_prefix(sequence.size());
      continue;
    }
    text.remove_prefix(1);
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // Control characters, and the three characters that could end a script
    // or start markup if the body ever lands inside an HTML page.
    if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out + '"';
}

std::string EncodeTokenRequest(std::string_view client_id, std::string_view client_secret) {
  return "{\"client_id\":" + EncodeJSONString(client_id) + ",\"client_secret\":" + EncodeJSONString(client_secret) +
         "}";
}

}  // namespace orvane::installer
