#include "support/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvane::console {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console is nothing we can report anywhere
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteLine(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  WriteAll(fd, buffer);
}

}  // namespace

void Out(std::string_view line) { WriteLine(STDOUT_FILENO, line); }
void Err(std::string_view line) { WriteLine(STDERR_FILENO, line); }
void OutRaw(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

}  // namespace orvane::console
