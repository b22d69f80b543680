// Compiled once per build variant with its own COLLECTOR_RELEASE_HOST and
// digest table: the production binary, and the test binary that downloads
// from the tests' local release host.
#include "embedded_collector_digests.hpp"
#include "installer/release.hpp"

namespace orvane::installer {

const std::string_view CollectorReleaseHost = COLLECTOR_RELEASE_HOST;
const std::string_view CollectorArchiveDigests = embedded::kCollectorDigestsText;

}  // namespace orvane::installer
