#include "installer/common/state_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/file_descriptor.hpp"
#include "support/step_points.hpp"

namespace orvane::installer {
namespace {

constexpr size_t kAccountRecordLimit = 256;

bool trustedDirectory() {
  // lstat reports a link as a link, so S_ISDIR fails for it. Mode 0755 passes the 022 mask, 0775
  // does not.
  struct stat status {};
  return ::lstat(kStateDir, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
         (status.st_mode & 022) == 0;
}

}  // namespace

Status EnsureStateDirectory() {
  {
    ORVANE_STEP("mkdir", kStateDir);
    if (::mkdir(kStateDir, 0700) != 0 && errno != EEXIST) return std::unexpected(PathError("mkdir", kStateDir, errno));
  }
  TRY_ASSIGN(const support::FileDescriptor directory,
             support::OpenFile(kStateDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (::fchown(directory.Get(), 0, 0) != 0) return std::unexpected(PathError("chown", kStateDir, errno));
  if (::fchmod(directory.Get(), 0700) != 0) return std::unexpected(PathError("chmod", kStateDir, errno));
  return {};
}

std::optional<AccountRecord> ReadAccountRecord() {
  if (!trustedDirectory()) return std::nullopt;
  Result<support::FileDescriptor> file =
      support::OpenFile(kAccountRecord, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file->Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0) return std::nullopt;
  Result<std::string> text = support::ReadUpTo(file->Get(), kAccountRecordLimit, kAccountRecord);
  if (!text || !text->ends_with('\n')) return std::nullopt;
  // "NAME\n", or "NAME UID\n" once the uid is known.
  const std::string_view line = std::string_view(*text).substr(0, text->size() - 1);
  const size_t blank = line.find(' ');
  AccountRecord record{std::string(line.substr(0, blank)), std::nullopt};
  if (record.name.empty() || record.name.find('\n') != std::string::npos) return std::nullopt;
  if (blank != std::string_view::npos) {
    const std::string_view uid = line.substr(blank + 1);
    if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    record.uid = static_cast<uid_t>(std::strtoul(std::string(uid).c_str(), nullptr, 10));
  }
  return record;
}

bool AccountRecorded(const std::string& account, uid_t uid) {
  const std::optional<AccountRecord> record = ReadAccountRecord();
  return record && record->name == account && (!record->uid || *record->uid == uid);
}

Status RecordAccount(const std::string& account, std::optional<uid_t> uid) {
  TRY(EnsureStateDirectory());
  const std::string text = uid ? account + " " + std::to_string(*uid) + "\n" : account + "\n";
  return support::WriteFileAtomically(kAccountRecord, text, 0600, 0, 0);
}

void ForgetAccount() {
  ORVANE_STEP("remove", kAccountRecord);
  (void)::unlink(kAccountRecord);
}

}  // namespace orvane::installer
