#pragma once
// What each running service was started with. A service keeps what it read
// when it started, so the deployer restarts it when that differs from what
// its inputs hold now, whichever run, hand or reboot started it; and leaves
// it alone when they are the same.
//
// The service itself says what it read: every start of each unit (by the
// deployer, a boot, systemd after a crash, an administrator) first runs an
// ExecStartPre line that writes a start record: the instance's invocation
// ID, the digest of the unit text systemd loaded (the unit carries it as a
// variable, so it is what that very start saw, not what the file holds now),
// and the SHA-256 of each file the service reads. Nothing here compares
// clocks: a record belongs to the running instance when its invocation ID is
// the one systemd reports, and its digests are compared byte for byte.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace orvane::installer {

// Root's alone (root:root, 0700), on /run: the records decide whether a
// service keeps running, and they describe processes, so a boot clears them
// and the boot's own starts write them anew.
inline constexpr const char* kStartRecordDir = "/run/orvane-logging-agent";
// The unit's variable that carries the digest of the unit's own text.
inline constexpr const char* kUnitDigestVariable = "ORVANE_UNIT_SHA256";

// Makes the directory of the start records, or makes whatever directory
// stands there root's alone again (a link is refused, not followed), so the
// starts that follow write records the deployer can trust.
Status EnsureStartRecordDirectory();

// The unit line that writes the record of `service` at every start, with the
// digests of `files` in this order. The leading "-": a record that cannot
// be written never keeps the service from starting (the deployer then
// restarts it next time, to be sure).
std::string StartRecorderLine(const std::string& service, const std::vector<std::string>& files);

// Completes a unit text: the line "Environment=ORVANE_UNIT_SHA256=<digest>"
// takes the place of the line that is exactly `placeholder`, with the
// SHA-256 of the text without that line.
std::string WithUnitDigest(const std::string& text, std::string_view placeholder);

// The record a service started now, as invocation `invocation`, from the unit
// text `unit` (as WithUnitDigest completed it), would write for `files`.
std::string ExpectedStartRecord(const std::string& invocation, const std::string& unit,
                                const std::vector<std::string>& files);

// The record of `service`, or nothing when there is none or it cannot be
// trusted (a link, not a regular file, too large, a directory others can
// write): the running instance then counts as started with unknown inputs.
std::optional<std::string> ReadStartRecord(const std::string& service);

}  // namespace orvane::installer
