// Reading the state file: whatever bytes it holds, trimming and validation
// must neither crash nor accept a text outside the documented forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "installer/entity/entity.hpp"
#include "support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::string_view stored = orvane::support::TrimSpace(content);
  if (stored.size() > content.size()) __builtin_trap();
  if (orvane::installer::isValidUUID(stored)) {
    const size_t n = stored.size();
    if (n != 32 && n != 36 && n != 38 && n != 45) __builtin_trap();
  }
  return 0;
}
