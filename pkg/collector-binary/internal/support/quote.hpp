#pragma once
// Double-quoted text with backslash escapes, as our messages show outside
// input (%q): printable characters stay as they are, quotes and backslashes
// are escaped, control and non-printing characters become \a-style, \xNN,
// \uNNNN or \UNNNNNNNN escapes, and each byte that is not valid UTF-8 becomes
// \xNN.
#include <string>
#include <string_view>

#include "support/utf8.hpp"

namespace orvane::support {

std::string QuoteText(std::string_view text);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t code_point);

}  // namespace orvane::support
