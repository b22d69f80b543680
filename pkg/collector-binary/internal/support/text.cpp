/*
 * Trims a view from both ends, one decoded character at a time; the result points into the
 * caller's buffer, which must outlive it.
 */
#include "support/text.hpp"

#include "support/utf8.hpp"

namespace orvane::support {
namespace {

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The last UTF-8 sequence of text; an invalid one counts as U+FFFD, which is
// not white space.
DecodedRune decodeLastRune(std::string_view text) {
  // Needs non-empty text, or the subtraction wraps; the loop condition in TrimSpace ensures that.
  size_t start = text.size() - 1;
  const size_t limit = text.size() >= 4 ? text.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  DecodedRune rune = DecodeUtf8(text.substr(start));
  // For a blank followed by a stray 0x80, the scan backs up to the blank, whose length 1 falls
  // short of 2, so the blank is not trimmed.
  if (start + rune.length != text.size()) return {0xFFFD, 1};
  return rune;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune rune = DecodeUtf8(text);
    if (!isUnicodeSpace(rune.code_point)) break;
    text.remove_prefix(rune.length);
  }
  while (!text.empty()) {
    DecodedRune rune = decodeLastRune(text);
    if (!isUnicodeSpace(rune.code_point)) break;
    text.remove_suffix(rune.length);
  }
  return text;
}

}  // namespace orvane::support
