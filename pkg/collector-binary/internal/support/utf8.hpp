#pragma once
// UTF-8 decoding and encoding shared by the quoting, trimming and JSON code.
// Valid means what Go and the JSON rules mean: no overlong forms, no
// surrogates, nothing past U+10FFFF, no truncated sequence.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::support {

// One UTF-8 sequence at the start of text: its code point and length. An
// invalid or truncated sequence gives U+FFFD with length 1 (so does a lone
// byte of 0x80 or above), and each invalid byte is then handled on its own.
struct DecodedRune {
  char32_t code_point;
  size_t length;
};
DecodedRune DecodeUtf8(std::string_view text);

// Length of the valid sequence at the start of text, or 0 when it does not
// start with one.
size_t ValidUtf8Length(std::string_view text);

void AppendUtf8(std::string& out, char32_t code_point);

}  // namespace orvane::support
