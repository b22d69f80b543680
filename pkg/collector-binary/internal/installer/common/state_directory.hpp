#pragma once
// The deployer's own state directory, root's alone (root:root, 0700): what it
// holds decides what the deployer and the removal command may change, so no
// other account may write there. Not the data directory of the entity ID,
// which the service account owns.
#include <sys/types.h>

#include <optional>
#include <string>

#include "support/error.hpp"

namespace orvane::installer {

inline constexpr const char* kStateDir = "/var/lib/orvane-logging-agent";
// Present when the deployer created the service account; the removal's
// --purge removes only such an account, and a run that finds it completes an
// account an interrupted run left half made.
inline constexpr const char* kAccountRecord = "/var/lib/orvane-logging-agent/created-account";
// Its name in the state directory: the one entry a removal without --purge
// keeps there, as long as the account stays.
inline constexpr const char* kAccountRecordName = "created-account";

// Makes the directory when it is missing and makes whatever directory stands
// there root's alone; a link is refused rather than followed.
Status EnsureStateDirectory();

// What the record says: the account the deployer created and, once useradd
// had made it, its uid. The name alone does not say which account it is: an
// account removed by hand and another one made under the same name is
// someone else's.
struct AccountRecord {
  std::string name;
  // Unknown in a record written just before useradd (a run stopped right
  // after it) or by a release that kept no uid.
  std::optional<uid_t> uid;
};

// The record, when it is one this deployer wrote: a regular file owned by
// root inside a directory only root can write, in the form RecordAccount
// writes.
std::optional<AccountRecord> ReadAccountRecord();

// Whether the record says the deployer created `account` as the account
// that has `uid` now (a record without a uid counts for the account of that
// name as it is).
bool AccountRecorded(const std::string& account, uid_t uid);

Status RecordAccount(const std::string& account, std::optional<uid_t> uid);
// Best effort: a record left behind only keeps the account completed.
void ForgetAccount();

}  // namespace orvane::installer
