#pragma once
// Running a host program: found in PATH without a shell, standard input the
// null device, its output captured or passed through, waited for, and its
// outcome as an error value.
#include <string>
#include <vector>

#include "support/error.hpp"

namespace orvane::support {

// What a captured run gives back: the child's output in the order written,
// and the outcome. The text is kept on failure too.
struct CommandResult {
  std::string output;
  Status status;
};

enum class OutputMode {
  kMerged,         // both streams captured into one text
  kStdoutOnly,     // standard output captured, standard error discarded
  kPassThrough,    // both streams are ours
  kDiscardStderr,  // standard output is ours, standard error discarded
};

// The program's path: a name with a slash as given, any other searched in
// PATH. The errors read "exec: "NAME": executable file not found in $PATH"
// and, for a match through a relative PATH entry, "...: cannot run executable
// found relative to current directory".
Result<std::string> FindProgram(const std::string& name);

// Runs the program at `path` with `name` as its argument zero, in the
// environment built for children (child_environment.hpp). An
// `environment_entry` "NAME=value" is added to it, in the place of any entry
// of that name. Standard input is the null device, or `input` when it is an
// open descriptor (read from where it stands).
CommandResult RunProgram(const std::string& path, const std::string& name, const std::vector<std::string>& arguments,
                         OutputMode mode, const std::string& environment_entry, int input = -1);

// The outcome of a wait status: success for exit status 0, else "exit status
// N" or "signal: <description>" with " (core dumped)" when it dumped core.
Status StatusFromWait(int wait_status);

}  // namespace orvane::support
