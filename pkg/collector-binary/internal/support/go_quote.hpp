#pragma once
// Double-quoted text with backslash escapes, as our messages show outside
// input (%q): printable characters stay as they are, quotes and backslashes
// are escaped, control and non-printing characters become \a-style, \xNN,
// \uNNNN or \UNNNNNNNN escapes, and each byte that is not valid UTF-8 becomes
// \xNN.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::support {

std::string GoQuote(std::string_view text);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t code_point);

// Decodes one UTF-8 sequence at the start of text. Returns the code point and
// its length; an invalid or truncated sequence gives U+FFFD with length 1.
struct DecodedRune {
  char32_t code_point;
  size_t length;
};
DecodedRune DecodeUtf8(std::string_view text);

}  // namespace orvane::support
