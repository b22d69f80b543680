/*
 * Makes the same table lookup as verifyArchive for the detected architecture, discarding the
 * digest and passing on only a failure.
 */
#include "installer/download/trusted_digest.hpp"

#include "installer/common/common.hpp"
#include "installer/download/collector_digests.hpp"
#include "installer/download/release.hpp"

namespace orvane::installer {

Status CheckTrustedDigest(const std::string& version) {
  const Result<std::string> architecture = DetectArchitecture();
  // A failed detection also returns success, so success alone does not prove a digest exists.
  if (!architecture) return {};
  TRY(ExpectedCollectorDigest(CollectorArchiveDigests, version, *architecture));
  return {};
}

}  // namespace orvane::installer
