#pragma once
// The deployer's own state directory, root's alone (root:root, 0700): what it
// holds decides what the deployer and the removal command may change, so no
// other account may write there. Not the data directory of the entity ID,
// which the service account owns.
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

// Whether the record says the deployer created `account`. Only a regular
// file owned by root inside a directory only root can write counts.
bool AccountRecorded(const std::string& account);

Status RecordAccount(const std::string& account);
// Best effort: a record left behind only keeps the account completed.
void ForgetAccount();

}  // namespace orvane::installer
