#include "support/console.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <string>

#include "support/interrupt.hpp"

namespace orvane::console {
namespace {

// Waits until `fd` can take bytes, or the run is asked to end meanwhile; once
// it has been, only looks. True when a write may go ahead.
//
// The wait must not miss a signal that comes just before it: with SIGINT and
// SIGTERM blocked, the look at the flag and the start of the wait are one
// step, since ppoll lets them through only while it waits. ppoll returns on a
// signal whether or not its handler asked for restarts, so nothing here
// depends on how the handlers were installed.
bool writable(int fd) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigset_t before;
  if (::pthread_sigmask(SIG_BLOCK, &ending, &before) != 0) return false;
  sigset_t during = before;
  sigdelset(&during, SIGINT);
  sigdelset(&during, SIGTERM);
  for (;;) {
    pollfd console{fd, POLLOUT, 0};
    const timespec no_wait{0, 0};
    const int ready = ::ppoll(&console, 1, support::Interrupted() != 0 ? &no_wait : nullptr, &during);
    if (ready < 0 && errno == EINTR) continue;  // looks again, now at a run asked to end
    (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // A closed descriptor or a pipe without its reader: the write fails at
    // once, as before, and drops the rest.
    return ready > 0 && (console.revents & POLLNVAL) == 0;
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!writable(fd)) return;
    // A pipe that polls writable has room for PIPE_BUF bytes at least, so a
    // write of no more than that returns without waiting for a reader.
    const ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), static_cast<size_t>(PIPE_BUF)));
    if (written < 0 && errno != EINTR) return;  // a closed console is nothing we could report anywhere
    if (written > 0) bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void writeLine(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  writeAll(fd, buffer);
}

}  // namespace

void Out(std::string_view line) { writeLine(STDOUT_FILENO, line); }
void Err(std::string_view line) { writeLine(STDERR_FILENO, line); }
void Pass(int fd, std::string_view bytes) { writeAll(fd, bytes); }

}  // namespace orvane::console
