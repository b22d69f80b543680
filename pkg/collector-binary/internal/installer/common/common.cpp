#include "installer/common/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "installer/common/kubeconfig.hpp"
#include "support/file_descriptor.hpp"
#include "support/step_points.hpp"

namespace orvane::installer {
namespace {

using support::OutputMode;

// kubectl gets the kubeconfig the search finds, in place of any inherited
// KUBECONFIG; it is searched once the program itself is found.
CommandResult run(const std::string& name, const std::vector<std::string>& arguments, OutputMode mode, int input = -1) {
  Result<std::string> path = support::FindProgram(name);
  if (!path) return {"", std::unexpected(path.error())};
  const std::string kubeconfig = name == "kubectl" ? findKubeconfig() : "";
  return support::RunProgram(*path, name, arguments, mode, kubeconfig.empty() ? "" : "KUBECONFIG=" + kubeconfig, input);
}

}  // namespace

CommandResult RunCommand(const std::string& name, const std::vector<std::string>& arguments) {
  return run(name, arguments, OutputMode::kMerged);
}

CommandResult RunCommandStdout(const std::string& name, const std::vector<std::string>& arguments) {
  return run(name, arguments, OutputMode::kStdoutOnly);
}

Status RunCommandWithOutput(const std::string& name, const std::vector<std::string>& arguments) {
  return run(name, arguments, OutputMode::kPassThrough).status;
}

Status RunCommandWithInput(const std::string& name, const std::vector<std::string>& arguments, int input) {
  return run(name, arguments, OutputMode::kPassThrough, input).status;
}

Status RunCommandDiscardingStderr(const std::string& name, const std::vector<std::string>& arguments) {
  return run(name, arguments, OutputMode::kDiscardStderr).status;
}

bool FileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  // Written to a temporary and renamed over the path: a run killed half-way
  // leaves the old file or the new one, never a part, and a reader holding
  // the old file (bash reads a running script as it goes) keeps reading it.
  // An existing regular file keeps its mode and owner; a new one gets the
  // bits reduced by the umask and belongs to us.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    return support::WriteFileAtomically(path, content, existing.st_mode & 07777, existing.st_uid, existing.st_gid);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return support::WriteFileAtomically(path, content, mode & ~mask & 07777, ::geteuid(), ::getegid());
}

Status MakeDirectories(const std::string& path, mode_t mode) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first; trailing slashes do not name a parent.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    TRY(MakeDirectories(parent, mode));
  }
  ORVANE_STEP("mkdir", path);
  if (::mkdir(path.c_str(), mode) != 0) {
    int saved = errno;
    // Someone else may have made it in the meantime; that is fine.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, saved));
  }
  return {};
}

namespace {

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) cleaned += "/";
    cleaned += parts[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += element;
  }
  if (joined.empty()) return "";
  return cleanPath(joined);
}

Result<std::string> DetectArchitecture() {
#if defined(__x86_64__)
  return std::string("amd64");
#elif defined(__aarch64__)
  return std::string("arm64");
#else
#if defined(__i386__)
  constexpr const char* build_architecture = "386";
#elif defined(__arm__)
  constexpr const char* build_architecture = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr const char* build_architecture = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  constexpr const char* build_architecture = "ppc64le";
#elif defined(__s390x__)
  constexpr const char* build_architecture = "s390x";
#else
  constexpr const char* build_architecture = "unknown";
#endif
  return Fail(std::string("unsupported architecture: ") + build_architecture);
#endif
}

}  // namespace orvane::installer
