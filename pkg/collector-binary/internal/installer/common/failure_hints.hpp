#pragma once
// What to do when a host program fails for a cause that is common and that
// the host itself shows. Each takes the outcome of the program's run and
// gives it back with a hint (see error.hpp) when the host shows that cause;
// the error's text is left as it is, and any other outcome passes unchanged.
#include <string>

#include "support/error.hpp"

namespace orvane::installer {

// useradd failed while /etc is on a read-only file system.
Status ExplainUseraddFailure(Status outcome);

// curl could not write the archive (its exit status 23) into `directory`
// (the download's TMPDIR), whose file system has no room left.
Status ExplainDownloadFailure(Status outcome, const std::string& directory);

}  // namespace orvane::installer
