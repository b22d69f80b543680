#include "support/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "support/file_descriptor.hpp"

namespace orvane::support {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One directory on the way down: which it is, so that the way back up can
// be checked, and the subdirectories of it still to be emptied.
struct Level {
  dev_t device;
  ino_t inode;
  std::string path;
  std::string name;  // in the directory above
  std::vector<std::string> subdirectories;
};

class TreeRemoval {
 public:
  explicit TreeRemoval(dev_t device) : device_(device) {}

  // Removes every entry of the directory `fd` (`level`) that is not a
  // directory, and notes its subdirectories in `level`.
  void Clear(int fd, Level& level) {
    for (const std::string& name : names(fd, level.path)) {
      const std::string path = level.path + "/" + name;
      struct stat status {};
      if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) Note(PathError("stat", path, errno));
      } else if (!S_ISDIR(status.st_mode)) {
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) Note(PathError("unlink", path, errno));
      } else if (status.st_dev != device_) {
        Note(Error(path + " is on another file system"));
      } else {
        level.subdirectories.push_back(name);
      }
    }
  }

  void Note(Error error) {
    if (!first_) first_ = std::move(error);
  }

  dev_t Device() const { return device_; }
  Status Outcome() && {
    if (first_) return std::unexpected(std::move(*first_));
    return {};
  }

 private:
  // The entries of the directory, read whole before any is removed.
  std::vector<std::string> names(int fd, const std::string& path) {
    std::vector<std::string> found;
    const int listing_fd = ::dup(fd);
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (listing == nullptr) {
      Note(PathError("open", path, errno));
      if (listing_fd >= 0) ::close(listing_fd);
      return found;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") found.push_back(name);
      errno = 0;
    }
    if (errno != 0) Note(PathError("read", path, errno));
    ::closedir(listing);
    return found;
  }

  dev_t device_;
  std::optional<Error> first_;
};

}  // namespace

Status RemoveTree(const std::string& path) {
  struct stat top {};
  if (::lstat(path.c_str(), &top) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(PathError("stat", path, errno));
  }
  if (!S_ISDIR(top.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(PathError("unlink", path, errno));
    return {};
  }
  FileDescriptor fd(::open(path.c_str(), kDirectoryFlags));
  struct stat opened {};
  if (!fd.IsOpen()) return std::unexpected(PathError("open", path, errno));
  if (::fstat(fd.Get(), &opened) != 0) return std::unexpected(PathError("stat", path, errno));
  if (opened.st_dev != top.st_dev || opened.st_ino != top.st_ino) {
    return Fail(path + " was replaced while it was being removed");
  }

  TreeRemoval removal(top.st_dev);
  std::vector<Level> levels;
  levels.push_back(Level{top.st_dev, top.st_ino, path, "", {}});
  removal.Clear(fd.Get(), levels.back());
  for (;;) {
    if (!levels.back().subdirectories.empty()) {
      const std::string name = std::move(levels.back().subdirectories.back());
      levels.back().subdirectories.pop_back();
      const std::string child_path = levels.back().path + "/" + name;
      FileDescriptor child(::openat(fd.Get(), name.c_str(), kDirectoryFlags));
      struct stat status {};
      if (!child.IsOpen()) {
        // Gone meanwhile is as good as removed; a link put in its place is
        // not followed (O_NOFOLLOW) and goes as an entry of its own.
        if (errno == ELOOP || errno == ENOTDIR) {
          if (::unlinkat(fd.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            removal.Note(PathError("unlink", child_path, errno));
          }
        } else if (errno != ENOENT) {
          removal.Note(PathError("open", child_path, errno));
        }
        continue;
      }
      if (::fstat(child.Get(), &status) != 0) {
        removal.Note(PathError("stat", child_path, errno));
        continue;
      }
      if (status.st_dev != removal.Device()) {
        removal.Note(Error(child_path + " is on another file system"));
        continue;
      }
      levels.push_back(Level{status.st_dev, status.st_ino, child_path, name, {}});
      fd = std::move(child);
      removal.Clear(fd.Get(), levels.back());
      continue;
    }
    if (levels.size() == 1) break;
    // Emptied: back up to the directory above through "..", which must be
    // the very directory this one was opened from. One that moved meanwhile
    // leads elsewhere, where nothing may be removed.
    const Level done = std::move(levels.back());
    levels.pop_back();
    FileDescriptor above(::openat(fd.Get(), "..", kDirectoryFlags));
    struct stat status {};
    if (!above.IsOpen() || ::fstat(above.Get(), &status) != 0 || status.st_dev != levels.back().device ||
        status.st_ino != levels.back().inode) {
      removal.Note(Error(done.path + " was moved while it was being removed"));
      return std::move(removal).Outcome();
    }
    fd = std::move(above);
    if (::unlinkat(fd.Get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      removal.Note(PathError("rmdir", done.path, errno));
    }
  }
  fd.Reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) removal.Note(PathError("rmdir", path, errno));
  return std::move(removal).Outcome();
}

}  // namespace orvane::support
