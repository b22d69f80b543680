#pragma once
// Running a host program: found in PATH without a shell, standard input the
// null device, its output captured or passed through, waited for, and its
// outcome as an error value.
#include <optional>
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

// A program file FindProgram passes over for the path rule, and why.
struct PassedOverProgram {
  std::string path;
  Error error;
};

// When FindProgram finds no file of `name` but passes over one that another
// account can change, or there is one in a directory of PATH left out for the
// rule: the first such file and the rule's error. Nothing when it finds one,
// or when there is none at all.
std::optional<PassedOverProgram> ProgramOnlyPassedOver(const std::string& name);

// Runs the program at `path` with `name` as its argument zero, in the
// environment built for children (child_environment.hpp). An
// `environment_entry` "NAME=value" is added to it, in the place of any entry
// of that name. Standard input is the null device, or `input` when it is an
// open descriptor (read from where it stands). A descriptor setting or
// signal setting that the C library refuses ends the command before any
// child starts: "spawn settings for PATH: <setting>: <reason>".
CommandResult RunProgram(const std::string& path, const std::string& name, const std::vector<std::string>& arguments,
                         OutputMode mode, const std::string& environment_entry, int input = -1);

// Undoes what a parent may have handed down that would decide how this
// program and the commands it runs behave; called first thing in main. An
// ignored SIGCHLD makes the kernel reap every child on its own, so no wait
// could tell how a command ended: it gets its default back. SIGPIPE is
// ignored: a console that went away (a pipe into head, a closed terminal)
// must not end a run half-way through a step; a console line that cannot be
// written is dropped instead. Every command we run gets SIGPIPE's default
// back (RunProgram sees to it), and writes into a pipe of ours that we read
// to the end, so a console gone away never ends a child either. A closed
// descriptor 0, 1 or 2 would be reused by the first file we open (the lock
// file, a pipe), which would then receive our console lines or be handed to
// a child as its input; the null device fills the gap instead.
void SettleInheritedProcessState();

// The outcome of a wait status: success for exit status 0, else "exit status
// N" or "signal: <description>" with " (core dumped)" when it dumped core.
Status StatusFromWait(int wait_status);

}  // namespace orvane::support
