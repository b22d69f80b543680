#pragma once
// The one layer between the deployer and raw file descriptors: an owning
// descriptor, whole reads and writes that survive short transfers and EINTR,
// and the write-to-a-temporary-then-rename that every file holding state or
// secrets goes through.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orvane::support {

// Owns one descriptor and closes it when it goes out of scope. Close() is for
// the writer that must know whether the last bytes reached the file.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Reset(); }

  int Get() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }
  void Reset() noexcept;
  // Closes now; the error names `path` ("close PATH: ...").
  Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the error is "open PATH: <reason>".
Result<FileDescriptor> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Everything up to end of file; the error is "read NAME: <reason>".
Result<std::string> ReadAll(int fd, std::string_view name);
// At most `limit` bytes, stopping early at end of file: for files another
// account can write, which could otherwise be made as large as the disk.
Result<std::string> ReadUpTo(int fd, size_t limit, std::string_view name);
// All of `content`; the error is "write NAME: <reason>".
Status WriteAll(int fd, std::string_view content, std::string_view name);

// Replaces `path` with a new file holding `content`, owned by owner:group with
// exactly `mode` (whatever the umask). The text goes into a hidden temporary
// file beside the path, gets its owner and bits through the descriptor before
// the first byte, and is renamed over the path. So whatever stood at the path
// (a link, a file with wider bits, a file a reader holds open) is replaced and
// never followed, and no reader ever sees a partial or too-open file.
Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode, uid_t owner, gid_t group);

// Whether the directory entry `entry` is one of the temporaries that
// WriteFileAtomically makes for a file named `name`: "." + name +
// ".orvane-logging-agent." + six letters or digits (mkostemp's), a name only
// this program makes. A pattern looser than that would match an
// administrator's ".otel-collector.env.backup" beside the file, and the sweeps
// of stale temporaries (after each write, and in the removal command) would
// delete it.
bool IsTemporaryOf(std::string_view entry, std::string_view name);

}  // namespace orvane::support
