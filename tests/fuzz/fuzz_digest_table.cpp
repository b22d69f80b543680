// The digest table parser and lookup over any text: no crash, and a lookup
// in a table the checker accepts finds only well-formed entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "installer/download/collector_digests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  const orvane::installer::DigestTableCheck check = orvane::installer::CheckDigestTable(table);
  const auto found = orvane::installer::FindDigest(table, "otelcol-contrib_0.113.0_linux_amd64.tar.gz");
  if (check.ok && found) {
    if (found->digest.size() != orvane::installer::kSha256HexLength) __builtin_trap();
    for (char c : found->digest) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
    }
  }
  (void)orvane::installer::ExpectedCollectorDigest(table, "0.113.0", "arm64");
  return 0;
}
