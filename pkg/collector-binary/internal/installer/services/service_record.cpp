#include "installer/services/service_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "installer/download/collector_digests.hpp"
#include "support/file_descriptor.hpp"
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

std::string StartRecorderLine(const std::string& service, const std::vector<std::string>& files) {
  // systemd passes "$$" on as "$", so the shell reads the variables systemd
  // set for this start: its invocation ID and the unit's own digest. The
  // paths are fixed by this program; none holds a quote or a blank.
  std::string digests = "sha256sum";
  for (const std::string& file : files) digests += " " + file;
  // Written beside and renamed: a start cut short leaves the old record
  // (another invocation's, so not trusted) or the whole new one.
  const std::string record = recordPath(service);
  return std::string("ExecStartPre=-/bin/sh -c 'umask 077 && mkdir -p ") + kStartRecordDir +
         " && { echo \"invocation $$INVOCATION_ID\"; echo \"unit $$" + kUnitDigestVariable + "\"; " + digests +
         "; } >" + record + ".new; mv -f " + record + ".new " + record + "'";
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

std::string WithUnitDigest(const std::string& text, std::string_view placeholder) {
  const std::string line = std::string(placeholder) + "\n";
  const size_t at = text.find(line);
  if (at == std::string::npos) return text;
  std::string without = text;
  without.erase(at, line.size());
  // Only a failing OpenSSL would leave the digest out; every record then
  // differs from it and the services restart, which is the safe side.
  const Result<std::string> digest = TextSha256Hex(without);
  std::string completed = text;
  completed.replace(at, line.size(),
                    std::string("Environment=") + kUnitDigestVariable + "=" + (digest ? *digest : "-") + "\n");
  return completed;
}

std::string ExpectedStartRecord(const std::string& invocation, const std::string& unit,
                                const std::vector<std::string>& files) {
  const std::string variable = std::string("Environment=") + kUnitDigestVariable + "=";
  const size_t at = unit.find(variable);
  const std::string unit_digest =
      at == std::string::npos ? std::string() : unit.substr(at + variable.size(), unit.find('\n', at) - at - variable.size());
  // sha256sum's own lines: the digest, two blanks, the name as given; a file
  // it cannot read has no line.
  std::string text = "invocation " + invocation + "\nunit " + unit_digest + "\n";
  for (const std::string& file : files) {
    if (Result<std::string> digest = FileSha256Hex(file)) text += *digest + "  " + file + "\n";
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
