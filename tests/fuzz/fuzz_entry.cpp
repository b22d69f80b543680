// The entry's decisions for any command line: the input is split at NUL bytes
// into arguments (the first byte picks root or an ordinary user). Decide is
// pure, so nothing here can touch the host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/orvane-logging-agent/entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uid_t uid = (data[0] & 1) ? 0 : 1000;
  std::vector<std::string> argv = {"orvane-logging-agent"};
  std::string current;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  argv.push_back(current);
  orvane::entry::Decision decision = orvane::entry::Decide(argv, uid);
  // Every secret position lies inside the command line (the entry writes there).
  for (const orvane::entry::SecretValue& secret : decision.secret_values) {
    if (secret.argument == 0 || secret.argument >= argv.size() || secret.offset > argv[secret.argument].size()) {
      __builtin_trap();
    }
  }
  // A secret file always names a file (or "-"), and at most one reads standard input.
  size_t from_standard_input = 0;
  for (const orvane::entry::SecretFile& secret : decision.secret_files) {
    if (secret.path.empty() || !decision.deploy) __builtin_trap();
    if (secret.path == "-") ++from_standard_input;
  }
  if (from_standard_input > 1 || (decision.check_only && !decision.deploy)) __builtin_trap();
  // Every outcome is one of the documented ones.
  if (decision.deploy) {
    if (decision.deploy->Gateway.empty() || decision.deploy->OU.empty() || uid != 0) __builtin_trap();
  } else if (decision.status != 0 && decision.status != 1 && decision.status != 2) {
    __builtin_trap();
  }
  return 0;
}
