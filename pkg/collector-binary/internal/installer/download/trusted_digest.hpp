#pragma once
// Whether this build can install the collector at all: the digest table is
// compiled in, so a missing row is known before anything is fetched.
#include <string>

#include "support/error.hpp"

namespace orvane::installer {

// Nothing when this build's table trusts the archive of `version` for the
// build's own architecture (or that architecture has no release, which its
// own stage reports); otherwise the error the download stage would give once
// it had fetched the whole archive.
Status CheckTrustedDigest(const std::string& version);

}  // namespace orvane::installer
