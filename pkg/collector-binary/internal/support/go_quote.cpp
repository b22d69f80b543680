/*
 * Turns arbitrary bytes into a double-quoted, escaped text. GoQuote consumes its input from the
 * front: DecodeUtf8 takes one sequence, IsPrintable looks its code point up in a range table, and
 * the result is copied or escaped. Each pass removes at least one byte, so malformed input cannot
 * stall the loop.
 */
#include "support/go_quote.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace orvane::support {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// The binary search in IsPrintable needs these ranges ascending and without overlap; both ends are
// inclusive.
constexpr Range kPrintable[] = {
#include "support/unicode_printable.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Pads with zeros to exactly `digits` digits: value 0xA with 2 digits gives 0a.
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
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

}  // namespace

bool IsPrintable(char32_t cp) {
  // Finds the first range that starts after cp, so only the range before it can contain cp.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                             [](char32_t value, const Range& range) { return value < range.first; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return cp <= it->last;
}

DecodedRune DecodeUtf8(std::string_view text) {
  constexpr DecodedRune kInvalid{0xFFFD, 1};
  if (text.empty()) return kInvalid;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t length;
  char32_t cp;
  char32_t minimum;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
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
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Rejects what the lead byte alone cannot show: E0 80 80 decodes to 0, below the minimum 0x800,
  // and ED A0 80 gives the surrogate U+D800.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {cp, length};
}

std::string GoQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    DecodedRune rune = DecodeUtf8(text);
    // Length 1 with a high byte means invalid input. A real U+FFFD in the text has length 3 and is
    // handled as a character.
    if (rune.length == 1 && static_cast<unsigned char>(text[0]) >= 0x80) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = rune.code_point;
    text.remove_prefix(rune.length);
    // Must come before the IsPrintable test, since both characters are printable and would be
    // copied unescaped.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
      continue;
    }
    if (IsPrintable(cp)) {
      AppendUtf8(out, cp);
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (cp < ' ' || cp == 0x7F) {
      out += "\\x";
      AppendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      AppendHex(out, cp, 4);
    } else {
      out += "\\U";
      AppendHex(out, cp, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orvane::support
