// Prints the deployer's SHA-256 of each file named on the command line, the
// way sha256sum does, so bench/digest can compare it with the usual tools.
#include <cstdio>
#include <string>

#include "support/sha256.hpp"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    orvane::Result<std::string> digest = orvane::support::FileSha256Hex(argv[i]);
    if (!digest) {
      std::fprintf(stderr, "%s\n", digest.error().Message().c_str());
      status = 1;
      continue;
    }
    std::printf("%s  %s\n", digest->c_str(), argv[i]);
  }
  return status;
}
