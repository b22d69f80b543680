/*
 * Turns arbitrary bytes into double-quoted, escaped text. QuoteText consumes its view from the
 * front, one valid sequence or one bad byte per pass. Once quotes and backslashes are dealt with,
 * IsPrintable decides by range lookup whether a character is copied or escaped.
 */
#include "support/quote.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace orvane::support {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Must stay sorted by first and free of overlaps, since IsPrintable does a binary search on it.
constexpr Range kPrintable[] = {
#include "support/unicode_printable.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

bool IsPrintable(char32_t cp) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                             [](char32_t value, const Range& range) { return value < range.first; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return cp <= it->last;
}

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    // Tested before decoding, because DecodeUtf8 gives U+FFFD both for a bad byte and for a real
    // U+FFFD; only the length tells them apart.
    if (ValidUtf8Length(text) == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune rune = DecodeUtf8(text);
    const char32_t cp = rune.code_point;
    text.remove_prefix(rune.length);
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
      case '\a':
        out += "\\a";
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
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (cp < ' ' || cp == 0x7F) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orvane::support
