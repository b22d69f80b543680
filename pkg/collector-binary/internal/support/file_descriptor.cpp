#include "support/file_descriptor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "support/step_points.hpp"

namespace orvane::support {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileDescriptor::Reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status FileDescriptor::Close(std::string_view path) {
  const int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(PathError("close", path, errno));
  return {};
}

Result<FileDescriptor> OpenFile(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  return FileDescriptor(fd);
}

Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return content;
    if (got > 0) {
      content.append(buffer, static_cast<size_t>(got));
    } else if (errno != EINTR) {
      return std::unexpected(PathError("read", name, errno));
    }
  }
}

Result<std::string> ReadUpTo(int fd, size_t limit, std::string_view name) {
  std::string content;
  char buffer[8192];
  while (content.size() < limit) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - content.size()));
    if (got == 0) break;
    if (got > 0) {
      content.append(buffer, static_cast<size_t>(got));
    } else if (errno != EINTR) {
      return std::unexpected(PathError("read", name, errno));
    }
  }
  return content;
}

Status WriteAll(int fd, std::string_view content, std::string_view name) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written >= 0) {
      content.remove_prefix(static_cast<size_t>(written));
    } else if (errno != EINTR) {
      return std::unexpected(PathError("write", name, errno));
    }
  }
  return {};
}

namespace {

Status fillFile(FileDescriptor fd, const std::string& path, std::string_view content, mode_t mode, uid_t owner,
                gid_t group) {
  if (::fchown(fd.Get(), owner, group) != 0) return std::unexpected(PathError("chown", path, errno));
  if (::fchmod(fd.Get(), mode) != 0) return std::unexpected(PathError("chmod", path, errno));
  TRY(WriteAll(fd.Get(), content, path));
  // On disk before the rename makes it the file: after a crash the path then
  // holds the old content or the new, never an empty file.
  if (::fsync(fd.Get()) != 0) return std::unexpected(PathError("sync", path, errno));
  return fd.Close(path);
}

constexpr std::string_view kTemporaryInfix = ".orvane-logging-agent.";

// A run killed between creating its temporary and the rename leaves the
// temporary behind, holding the old text (for the environment file, an old
// token). Once the file is in place, whatever such run left is removed. The
// one run at a time that the deployer's lock ensures means no temporary here
// is in use. Removal names the entry itself: a link goes, its target stays.
void removeStaleTemporaries(int directory, std::string_view name) {
  const int listing_fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (!IsTemporaryOf(entry->d_name, name)) continue;
    ORVANE_STEP("remove", "stale temporary " + std::string(entry->d_name) + " of " + std::string(name));
    (void)::unlinkat(directory, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  const size_t prefix = 1 + name.size() + kTemporaryInfix.size();
  if (entry.size() != prefix + 6 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
      entry.substr(1 + name.size(), kTemporaryInfix.size()) != kTemporaryInfix) {
    return false;
  }
  for (const char c : entry.substr(prefix)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode, uid_t owner, gid_t group) {
  // A hidden name in the same directory, so the rename stays on one file system.
  const size_t name_start = path.rfind('/') + 1;  // 0 when there is no slash
  const std::string directory_path = name_start == 0 ? std::string(".") : path.substr(0, name_start);
  const std::string name = path.substr(name_start);
  std::string temporary = path.substr(0, name_start) + "." + name + std::string(kTemporaryInfix) + "XXXXXX";
  Status done;
  {
    ORVANE_STEP("write", "temporary of " + path);
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // a new file, 0600, never a link
    if (!fd.IsOpen()) return std::unexpected(PathError("open", path, errno));
    done = fillFile(std::move(fd), path, content, mode, owner, group);
  }
  // The temporary's name is random; the message names the file being written.
  if (done) {
    ORVANE_STEP("rename", "temporary to " + path);
    if (::rename(temporary.c_str(), path.c_str()) != 0) done = std::unexpected(PathError("rename", path, errno));
  }
  if (!done) {
    ::unlink(temporary.c_str());
    return done;
  }
  // The rename is an entry in the directory: until the directory reaches the
  // disk, a power loss can undo it (on a first run, the host would get a new
  // identity next time).
  TRY_ASSIGN(const FileDescriptor directory, OpenFile(directory_path, O_RDONLY | O_DIRECTORY));
  if (::fsync(directory.Get()) != 0) return std::unexpected(PathError("sync", directory_path, errno));
  removeStaleTemporaries(directory.Get(), name);
  return {};
}

}  // namespace orvane::support
