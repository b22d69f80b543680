/*
 * Keeps a one-line record of an account name in a directory held to root. Writing goes through
 * EnsureStateDirectory first; reading repairs nothing and answers false on any failed check, so an
 * error looks the same as no record.
 */
#include "installer/common/state_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
  // Owner and mode are set through this descriptor, so both reach the directory opened here even
  // if the name changes meanwhile.
  TRY_ASSIGN(const support::FileDescriptor directory, support::OpenFile(kStateDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (::fchown(directory.Get(), 0, 0) != 0) return std::unexpected(PathError("chown", kStateDir, errno));
  if (::fchmod(directory.Get(), 0700) != 0) return std::unexpected(PathError("chmod", kStateDir, errno));
  return {};
}

bool AccountRecorded(const std::string& account) {
  if (!trustedDirectory()) return false;
  // O_NONBLOCK keeps a FIFO at this name from blocking the open; the S_ISREG test then rejects it.
  Result<support::FileDescriptor> file =
      support::OpenFile(kAccountRecord, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) return false;
  struct stat status {};
  if (::fstat(file->Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0) return false;
  Result<std::string> text = support::ReadUpTo(file->Get(), kAccountRecordLimit, kAccountRecord);
  return text && *text == account + "\n";
}

Status RecordAccount(const std::string& account) {
  TRY(EnsureStateDirectory());
  return support::WriteFileAtomically(kAccountRecord, account + "\n", 0600, 0, 0);
}

void ForgetAccount() {
  ORVANE_STEP("remove", kAccountRecord);
  (void)::unlink(kAccountRecord);
}

}  // namespace orvane::installer
