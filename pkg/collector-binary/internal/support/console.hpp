#pragma once
// Console output. Each line is written straight to the file descriptor, so it
// is never held back in a buffer and keeps its place among the output of host
// programs that share the same terminal.
//
// A console that cannot take what is written is never waited on for ever: a
// closed one (a terminal gone, a pipe whose reader left) drops it, and once
// Ctrl-C or SIGTERM asked the run to end, so does one that is full (a pipe
// nobody reads). The run then ends as asked instead of holding the host's
// deployment lock until someone kills it.
#include <string_view>

namespace orvane::console {

void Out(std::string_view line);  // the line and a line feed, on standard output
void Err(std::string_view line);  // the line and a line feed, on standard error

// Bytes of a host program's output onto our descriptor `fd` (standard output
// or standard error), on the same terms as the lines above.
void Pass(int fd, std::string_view bytes);

}  // namespace orvane::console
