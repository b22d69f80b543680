#include "support/console.hpp"

#include <unistd.h>

#include <string>

#include "support/file_descriptor.hpp"

namespace orvane::console {
namespace {

void writeLine(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  // A closed console is nothing we could report anywhere.
  (void)support::WriteAll(fd, buffer, "console");
}

}  // namespace

void Out(std::string_view line) { writeLine(STDOUT_FILENO, line); }
void Err(std::string_view line) { writeLine(STDERR_FILENO, line); }

}  // namespace orvane::console
