#include "installer/services/service_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/file_descriptor.hpp"
#include "support/sha256.hpp"
#include "support/step_points.hpp"

namespace orvane::installer {
namespace {

// A record names a handful of files; anything larger is not one.
constexpr size_t kRecordLimit = size_t{16} * 1024;

std::string recordPath(const std::string& service) { return std::string(kStartRecordDir) + "/" + service; }

// Records are trusted only inside a directory that root owns and no one else
// can write; anything else stands there through no doing of ours.
bool trustedDirectory() {
  struct stat status {};
  return ::lstat(kStartRecordDir, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
         (status.st_mode & 022) == 0;
}

}  // namespace

std::string StartRecorderLine(const std::string& install_dir, const std::string& service) {
  return "ExecStartPre=-/bin/sh " + install_dir + "/" + kStartRecorderName + " " + service;
}

Status EnsureStartRecordDirectory() {
  {
    ORVANE_STEP("mkdir", kStartRecordDir);
    if (::mkdir(kStartRecordDir, 0700) != 0 && errno != EEXIST) {
      return std::unexpected(PathError("mkdir", kStartRecordDir, errno));
    }
  }
  TRY_ASSIGN(const support::FileDescriptor directory,
             support::OpenFile(kStartRecordDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  struct stat status {};
  if (::fstat(directory.Get(), &status) != 0) return std::unexpected(PathError("stat", kStartRecordDir, errno));
  if (status.st_uid == 0 && status.st_gid == 0 && (status.st_mode & 07777) == 0700) return {};
  ORVANE_STEP("chmod", kStartRecordDir);
  if (::fchown(directory.Get(), 0, 0) != 0) return std::unexpected(PathError("chown", kStartRecordDir, errno));
  if (::fchmod(directory.Get(), 0700) != 0) return std::unexpected(PathError("chmod", kStartRecordDir, errno));
  return {};
}

std::optional<std::vector<std::string>> DropInPathsOf(std::string_view value) {
  std::vector<std::string> paths;
  size_t at = 0;
  while (at < value.size()) {
    if (value[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = 0;
    std::string_view path;
    if (value[at] == '"') {
      end = value.find('"', at + 1);
      if (end == std::string_view::npos) return std::nullopt;
      path = value.substr(at + 1, end - at - 1);
      ++end;
      // systemctl escapes a quote, a backslash, "$" and "`" inside quotes;
      // the recorder does not undo escapes, so such a path is not read here.
      if (path.find('\\') != std::string_view::npos) return std::nullopt;
    } else {
      end = std::min(value.find(' ', at), value.size());
      path = value.substr(at, end - at);
      // Any other quoting ($'...' for control characters) is not read either.
      if (path.find_first_of("\"'\\$`") != std::string_view::npos) return std::nullopt;
    }
    paths.emplace_back(path);
    at = end;
  }
  return paths;
}

std::optional<std::string> ExpectedStartRecord(const std::string& invocation, const LoadedUnit& unit,
                                               const std::vector<std::string>& files) {
  if (invocation.empty() || unit.need_daemon_reload != "no" || unit.fragment_path.empty()) return std::nullopt;
  const std::optional<std::vector<std::string>> drop_ins = DropInPathsOf(unit.drop_in_paths);
  if (!drop_ins) return std::nullopt;
  std::string text = "invocation " + invocation + "\n";
  // What systemd loaded is read here right after it loaded it: a unit file
  // that cannot be read now leaves nothing to be sure of.
  const Result<std::string> fragment = support::FileSha256Hex(unit.fragment_path);
  if (!fragment) return std::nullopt;
  text += "unit " + *fragment + " " + unit.fragment_path + "\n";
  for (const std::string& path : *drop_ins) {
    const Result<std::string> digest = support::FileSha256Hex(path);
    if (!digest) return std::nullopt;
    text += "drop-in " + *digest + " " + path + "\n";
  }
  for (const std::string& file : files) {
    const Result<std::string> digest = support::FileSha256Hex(file);
    text += "reads " + (digest ? *digest : std::string("-")) + " " + file + "\n";
  }
  return text;
}

std::optional<std::string> ReadStartRecord(const std::string& service) {
  if (!trustedDirectory()) return std::nullopt;
  const std::string path = recordPath(service);
  Result<support::FileDescriptor> file = support::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file->Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0) return std::nullopt;
  Result<std::string> text = support::ReadUpTo(file->Get(), kRecordLimit + 1, path);
  if (!text || text->size() > kRecordLimit) return std::nullopt;
  return *text;
}

}  // namespace orvane::installer
