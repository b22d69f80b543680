#include "support/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "support/file_descriptor.hpp"
#include "support/interrupt.hpp"
#include "support/quote.hpp"
#include "support/safe_path.hpp"

namespace orvane::support {
namespace {

constexpr std::string_view kStandardInput = "standard input";

std::string octalMode(mode_t mode) {
  std::string text;
  for (int shift = 9; shift >= 0; shift -= 3) text += static_cast<char>('0' + ((mode >> shift) & 07));
  return text;
}

Error notRootsAlone(const std::string& quoted_path, const std::string& what) {
  return Error(quoted_path + " " + what +
               ": a secret file must be root's alone (a regular file owned by root, with no permission for group "
               "or others, not a symbolic link)");
}

// Up to one byte past the bound, so that "too large" is known without
// reading the rest. A read cut by Ctrl-C or SIGTERM ends here; any other
// EINTR is retried.
Result<std::string> readBounded(int fd, std::string_view name) {
  std::string content;
  char buffer[8192];
  while (content.size() <= kMaxSecretBytes) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, kMaxSecretBytes + 1 - content.size()));
    if (got == 0) break;
    if (got > 0) {
      content.append(buffer, static_cast<size_t>(got));
    } else if (errno != EINTR) {
      return std::unexpected(PathError("read", name, errno));
    } else if (const int signal_number = Interrupted()) {
      return std::unexpected(InterruptedError(signal_number));
    }
  }
  return content;
}

// The directory that holds the file named by `path`, as an absolute path.
Result<std::string> directoryOf(const std::string& path) {
  std::string absolute = path;
  if (absolute.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(PathError("getcwd", ".", errno));
    absolute = std::string(cwd) + "/" + path;
  }
  const size_t slash = absolute.rfind('/');
  return slash == 0 ? std::string("/") : absolute.substr(0, slash);
}

Result<std::string> readFile(const std::string& path) {
  const std::string quoted = QuoteText(path);
  // Every directory on the way is root's and writable by no other account,
  // so no one else can put another file at the path between this check and
  // the open below, or make a link on the way lead elsewhere.
  TRY_ASSIGN(const std::string directory, directoryOf(path), quoted);
  TRY(CheckTrustedPath(directory, PathRule{PathKind::kDirectory, true}), quoted);
  // No link is followed, and a FIFO or device without a writer does not
  // hold the run: O_NONBLOCK makes opening one return at once, and the
  // status check below refuses it.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.IsOpen()) {
    const int open_error = errno;
    struct stat link {};
    if (open_error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return std::unexpected(notRootsAlone(quoted, "is a symbolic link (owner " + DescribeOwner(link.st_uid) + ")"));
    }
    return std::unexpected(PathError("open", quoted, open_error));
  }
  // The object just opened is the one judged and read: nothing can be put
  // in its place between the check and the read.
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return std::unexpected(PathError("stat", quoted, errno));
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(notRootsAlone(quoted, "is not a regular file (owner " + DescribeOwner(status.st_uid) + ")"));
  }
  if (status.st_uid != 0) {
    return std::unexpected(notRootsAlone(quoted, "is owned by " + DescribeOwner(status.st_uid) + ", not root"));
  }
  // An access control list that grants anyone else access shows in the
  // group bits (they hold its mask), so it is refused here as well.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::unexpected(notRootsAlone(
        quoted, "gives group or others access (mode " + octalMode(status.st_mode & 07777) + ", owner root)"));
  }
  TRY_ASSIGN(const std::string content, readBounded(file.Get(), quoted));
  return SecretFromContent(content, quoted);
}

}  // namespace

Result<std::string> SecretFromContent(std::string_view content, std::string_view name) {
  const std::string where(name);
  if (content.size() > kMaxSecretBytes) {
    return Fail(where + " holds more than " + std::to_string(kMaxSecretBytes) + " bytes, more than any credential");
  }
  if (content.ends_with('\n')) content.remove_suffix(1);
  if (content.find('\n') != std::string_view::npos) return Fail(where + " holds more than one line");
  // A line ending of another system ("\r\n") would otherwise stay in the value.
  if (content.find('\r') != std::string_view::npos) return Fail(where + " holds a carriage return");
  if (content.find('\0') != std::string_view::npos) return Fail(where + " holds a NUL byte");
  if (content.empty()) return Fail(where + " is empty");
  return std::string(content);
}

Result<std::string> ReadSecret(const std::string& path) {
  if (path == "-") {
    TRY_ASSIGN(const std::string content, readBounded(STDIN_FILENO, kStandardInput));
    return SecretFromContent(content, kStandardInput);
  }
  return readFile(path);
}

}  // namespace orvane::support
