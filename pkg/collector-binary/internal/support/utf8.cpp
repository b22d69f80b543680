/*
 * Converts between UTF-8 bytes and code points. DecodeUtf8 does all the validation, and
 * ValidUtf8Length reuses it to tell a bad byte from a real character. AppendUtf8 is the reverse
 * and checks nothing, so callers must pass a valid code point.
 */
#include "support/utf8.hpp"

namespace orvane::support {

DecodedRune DecodeUtf8(std::string_view text) {
  constexpr DecodedRune kInvalid{0xFFFD, 1};
  if (text.empty()) return kInvalid;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t length;
  char32_t cp;
  char32_t minimum;
  // 0xC0 and 0xC1 could only start overlong forms, so they end up in the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    return kInvalid;
  }
  if (text.size() < length) return kInvalid;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Catches what the lead byte lets through: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80
  // to 0x110000.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {cp, length};
}

size_t ValidUtf8Length(std::string_view text) {
  if (text.empty()) return 0;
  const DecodedRune rune = DecodeUtf8(text);
  // A one-byte result for a byte of 0x80 or above is the invalid marker.
  if (rune.length == 1 && static_cast<unsigned char>(text[0]) >= 0x80) return 0;
  return rune.length;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace orvane::support
