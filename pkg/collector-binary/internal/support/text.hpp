#pragma once
#include <string>
#include <string_view>

namespace orvane::support {

// Removes leading and trailing white space as Unicode defines it (blank, tab,
// line feed, carriage return, vertical tab, form feed, U+0085, U+00A0 and the
// other space separators). Invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace orvane::support
