#pragma once
// The program's entry. Decide holds every decision the entry makes (options,
// version request, incomplete command line, root check) as a pure function of
// the command line and the effective user ID, so tests and fuzzers can drive
// it without touching the host. Main carries the decision out: it reads the
// secrets the command line names, then checks or deploys.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/common/run_config.hpp"

#ifndef ORVANE_VERSION
// Builds outside our CMake project (an IDE's quick compile, a fuzzer harness)
// still get a version line that cannot be taken for a release.
#define ORVANE_VERSION "0.0.0-dev"
#endif

namespace orvane::entry {

inline constexpr std::string_view kVersion = ORVANE_VERSION;

// Where a secret option value starts on the command line: argv[argument],
// from byte `offset` to the end of that argument.
struct SecretValue {
  size_t argument;
  size_t offset;
  bool operator==(const SecretValue&) const = default;
};

// A secret the command line names instead of giving it: read by Main before
// any value is checked and before the host changes.
struct SecretFile {
  enum class Field { kGatewayToken, kAPIKeySecret };
  std::string option;  // "--token-file" or "--api-key-secret-file", for messages
  std::string path;    // "-" for standard input
  Field field;
  bool operator==(const SecretFile&) const = default;
};

struct Decision {
  std::vector<std::string> out_lines;  // for standard output, in order
  std::vector<std::string> err_lines;  // for standard error, in order
  int status = 0;                      // exit status, unless deploying
  // Set when the run goes on: deploy with this record, which already holds
  // the option values and the fixed values.
  std::optional<installer::Config> deploy;
  // With `deploy`: make only the checks a deployment makes before its first
  // change to the host, and report whether it could go ahead.
  bool check_only = false;
  // With `deploy`: the secrets to read into the record first, in order.
  std::vector<SecretFile> secret_files;
  // The token and API key secret values as they stand in argv, to be wiped
  // from the process's command line.
  std::vector<SecretValue> secret_values;
};

// argv is the whole command line as invoked, argument zero included (it names
// the program in the generated usage).
Decision Decide(const std::vector<std::string>& argv, uid_t effective_uid);

// The whole program: decide, print, and deploy when the decision says so.
// Returns the exit status.
int Main(int argc, char** argv);

}  // namespace orvane::entry
