/*
 * Passes a configured directory that is not a link, and resolves one that is, so that the owner
 * and mode checks climb the real path up to the root instead of the link's own path.
 */
#include "installer/linked_directories.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "support/quote.hpp"

namespace orvane::installer {
namespace {

// Whether every directory from / down to `directory` (a resolved path) is
// root's and writable by no one else.
bool rootAlone(const std::string& directory) {
  std::string path = directory;
  for (;;) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
    if (path == "/") return true;
    const size_t slash = path.rfind('/');
    // With /srv the slash is at index 0 and substr would give an empty string, so / is set
    // outright; /srv/data becomes /srv.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace

Status CheckLinkedDirectory(const std::string& path) {
  struct stat status {};
  // lstat describes the link itself; stat would follow it, so S_ISLNK would never hold and every
  // link would pass unchecked.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return {};
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return Fail(path + " is a link that leads nowhere: " + ErrnoText(errno));
  }
  if (status.st_uid != 0) return Fail(path + " is a link that root did not make");
  if (!rootAlone(resolved)) {
    return Fail(path + " is a link to " + support::QuoteText(resolved) +
                ", a directory another account can change (it and every directory above it must be root's "
                "and writable by no one else)");
  }
  return {};
}

Status CheckLinkedDirectories(const Config& config) {
  TRY(CheckLinkedDirectory(config.InstallDir));
  TRY(CheckLinkedDirectory(config.ConfigDir));
  return {};
}

}  // namespace orvane::installer
