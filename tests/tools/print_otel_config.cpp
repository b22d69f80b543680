// print-otel-config token|no-token
// Writes the collector configuration document to standard output, so the
// command-level checks can load it with a real YAML parser.
#include <cstdio>
#include <cstring>
#include <string>

#include "config/generator.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "token") != 0 && std::strcmp(argv[1], "no-token") != 0)) {
    std::fputs("usage: print-otel-config token|no-token\n", stderr);
    return 2;
  }
  const std::string document = orvane::config::GenerateOtelConfig(std::strcmp(argv[1], "token") == 0);
  return std::fwrite(document.data(), 1, document.size(), stdout) == document.size() ? 0 : 1;
}
