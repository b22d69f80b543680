#pragma once
// Where the collector release comes from and which archives we trust. Both
// are fixed when the program is built (see release_settings.cpp); nothing at
// run time can change them.
#include <string_view>

namespace orvane::installer {

// Host name (optionally with ":port") of the HTTPS server with the releases.
extern const std::string_view CollectorReleaseHost;
// The trusted digests, in the format of a release checksums file.
extern const std::string_view CollectorArchiveDigests;

}  // namespace orvane::installer
