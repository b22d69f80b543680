#pragma once
// Host support shared by every deployment stage: running host programs (with
// the kubeconfig for kubectl), the file helpers, and the build architecture.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/process.hpp"

namespace orvane::installer {

// What RunCommand gives back: the child's standard output and standard error
// as one text in the order written, and the outcome. The text is kept on
// failure too.
using support::CommandResult;
using support::StatusFromWait;

// Runs a host program without a shell. The name is looked up in PATH unless
// it holds a slash; standard input is the null device. For "kubectl" the
// child's environment gets KUBECONFIG from findKubeconfig.
CommandResult RunCommand(const std::string& name, const std::vector<std::string>& arguments);
// Same, but only the child's standard output is captured; its standard error
// goes to the null device (for answers that a warning must not spoil).
CommandResult RunCommandStdout(const std::string& name, const std::vector<std::string>& arguments);
// Same, with the child's output streams connected to ours.
Status RunCommandWithOutput(const std::string& name, const std::vector<std::string>& arguments);
// Same as RunCommandWithOutput, with the child reading `input` (an open
// descriptor) as its standard input.
Status RunCommandWithInput(const std::string& name, const std::vector<std::string>& arguments, int input);
// Same, but the child's standard error goes to the null device.
Status RunCommandDiscardingStderr(const std::string& name, const std::vector<std::string>& arguments);

// True when a status query of the path (following links) succeeds.
bool FileExists(const std::string& path);

// One whole-file write, atomic: the content goes to a temporary beside the
// path that is renamed over it. A new file gets the given bits (reduced by
// the umask); an existing regular file keeps its mode and owner.
Status WriteFile(const std::string& path, std::string_view content, mode_t mode);

// Creates a directory with every missing parent, each with the given bits
// (reduced by the umask). An existing directory is accepted unchanged.
Status MakeDirectories(const std::string& path, mode_t mode);

// Joins path elements with single slashes and cleans the result (no doubled
// or trailing slashes, "." and ".." resolved lexically).
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The release architecture of this build ("amd64", "arm64"), fixed at compile time.
Result<std::string> DetectArchitecture();

}  // namespace orvane::installer
