// Compiled once per build variant with its own COLLECTOR_RELEASE_HOST and
// digest table: the production binary, and the test binary that downloads
// from the tests' local release host.
#include "embedded_collector_digests.hpp"
#include "installer/download/collector_digests.hpp"
#include "installer/download/release.hpp"

namespace orvane::installer {
namespace {

constexpr DigestTableCheck kDigestTableCheck = CheckDigestTable(embedded::kCollectorDigestsText);

// A malformed table stops the build. The instantiation below puts the number
// of the first bad line into the compiler's message ("MalformedDigestTableLine
// <false, 7>"); kDigestTableCheck.reason says what is wrong with it.
template <bool WellFormed, std::size_t Line>
struct MalformedDigestTableLine {
  static_assert(WellFormed,
                "the collector digest table is malformed: every line must be empty, a "
                "\"#\" comment, or 64 lower-case hex digits, two blanks and a file name");
};
[[maybe_unused]] constexpr MalformedDigestTableLine<kDigestTableCheck.ok, kDigestTableCheck.line> kTableChecked{};

}  // namespace

const std::string_view CollectorReleaseHost = COLLECTOR_RELEASE_HOST;
const std::string_view CollectorArchiveDigests = embedded::kCollectorDigestsText;

}  // namespace orvane::installer
