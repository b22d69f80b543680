#pragma once
// Removing a whole directory tree as root, where another account may own part
// of it (the service account owns the data directory) and may change it while
// it goes.
#include <string>

#include "support/error.hpp"

namespace orvane::support {

// Removes what stands at `path`: a file or a link itself (never what it
// points at), or a directory with everything under it, as
// `rm -rf --one-file-system` does. Nothing below is reached through a link,
// each directory is opened from the one above it, and a directory on another
// file system (a mount point) is not entered: it stays, and is an error. Every
// entry that can be removed is removed, whatever fails on the way; the error
// names the first failure. Nothing at `path` is success.
//
// Only the directory being emptied is open at any time (the way back up is
// "..", checked to be the directory that was left), so neither the depth of
// the tree nor the number of open files limits it.
Status RemoveTree(const std::string& path);

}  // namespace orvane::support
