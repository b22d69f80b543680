#include "entry.hpp"

#include "support/console.hpp"

namespace orvane::entry {
int Main(int, char**) {
  console::Out("Orvane Logging Agent v" ORVANE_VERSION);
  return 0;
}
}  // namespace orvane::entry
