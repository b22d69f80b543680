#pragma once
// What each running service was started with. A service keeps what it read
// when it started, so the deployer restarts it when its inputs now differ
// from those, whichever run (or hand) changed them; and leaves it alone when
// they are the same. After every start or restart it makes, the deployer
// records the service's systemd invocation and the digests of its inputs.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace orvane::installer {

// Root's alone (root:root, 0700): the records decide whether a service keeps
// running, so no other account may write them. Not the data directory of the
// entity ID, which the service account owns.
inline constexpr const char* kServiceRecordDir = "/var/lib/orvane-logging-agent";

// One "path digest" entry per input file, in a fixed order; an absent or
// unreadable file has "-" as its digest, so it differs from any content.
using InputDigests = std::vector<std::string>;

InputDigests DigestInputs(const std::vector<std::string>& files);

struct ServiceRecord {
  std::string invocation;  // systemd's InvocationID of the instance started
  InputDigests inputs;     // what that instance read
  bool operator==(const ServiceRecord&) const = default;
};

// A service found active before this run changed anything: its invocation,
// and what it read when it started, when that is known.
struct RunningService {
  std::string invocation;
  std::optional<InputDigests> inputs;
};

// The record of a service, or nothing when there is none or it cannot be
// trusted (a link, not a regular file, too large, malformed): the caller then
// treats the running instance as started with unknown inputs.
std::optional<ServiceRecord> ReadServiceRecord(const std::string& service);
Status WriteServiceRecord(const std::string& service, const ServiceRecord& record);

// The record file's text, and back; exposed for the unit tests.
std::string FormatServiceRecord(const ServiceRecord& record);
std::optional<ServiceRecord> ParseServiceRecord(std::string_view text);

// Whether a service started at `started` (seconds since the epoch) must have
// read every file as it is now: each exists and last changed well before the
// start. The margin covers the coarse clock of file change times and the
// moments between the start and the reads. Used for a start the deployer did
// not record (a boot, a restart by hand, systemd's own restart after a crash).
bool InputsUnchangedSince(const std::vector<std::string>& files, double started);

// When a process started, in seconds since the epoch, from its /proc entry;
// nothing when that cannot be read.
std::optional<double> ProcessStartTime(pid_t pid);

}  // namespace orvane::installer
