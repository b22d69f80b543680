#pragma once
// Console output. Each line is written with one write(2) straight to the file
// descriptor, so it is never held back in a buffer and keeps its place among
// the output of host programs that share the same terminal.
#include <string_view>

namespace orvane::console {

void Out(std::string_view line);  // the line and a line feed, on standard output
void Err(std::string_view line);  // the line and a line feed, on standard error

}  // namespace orvane::console
