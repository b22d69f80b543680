#pragma once
// What each running service was started from. A service keeps what it read
// when it started, so the deployer restarts it when that differs from what
// a start now would read, whichever run, hand or reboot started it; and
// leaves it alone when they are the same.
//
// The service itself says what it started from: every start of each unit (by
// the deployer, a boot, systemd after a crash, an administrator) first runs
// the start recorder of the install directory (start-recorder.sh), which
// writes a start record: the instance's invocation ID; the unit file and each
// drop-in that systemd reports as loaded for the unit (FragmentPath,
// DropInPaths), with the SHA-256 of each; and the SHA-256 of each file the
// service reads. The unit files count as what systemd loaded only while
// systemd says none is newer than what it loaded (NeedDaemonReload=no); a
// start that cannot say records "unknown", which never matches. The deployer
// builds the record a start would write now the same way, from what systemd
// reports after its own daemon-reload, so a hand edit of any line of a unit
// and a drop-in added or removed all make the two differ.
//
// Nothing here compares clocks: a record belongs to the running instance
// when its invocation ID is the one systemd reports, and is compared byte for
// byte.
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
// The start recorder's name in the install directory.
inline constexpr const char* kStartRecorderName = "start-recorder.sh";

// Makes the directory of the start records, or makes whatever directory
// stands there root's alone again (a link is refused, not followed), so the
// starts that follow write records the deployer can trust.
Status EnsureStartRecordDirectory();

// The unit line that runs the start recorder of `install_dir` for `service`
// at every start. The leading "-": a record that cannot be written never
// keeps the service from starting (the deployer then restarts it next time,
// to be sure).
std::string StartRecorderLine(const std::string& install_dir, const std::string& service);

// What systemd reports of a unit as loaded ("systemctl show" values).
struct LoadedUnit {
  std::string fragment_path;       // FragmentPath
  std::string drop_in_paths;       // DropInPaths, as systemctl prints it
  std::string need_daemon_reload;  // NeedDaemonReload: "no" when no file is newer
};

// The paths of a DropInPaths value: separated by blanks, a path that holds a
// blank in double quotes. Nothing for a value this reading cannot be sure of
// (an escape inside quotes, a quote left open, any other quoting).
std::optional<std::vector<std::string>> DropInPathsOf(std::string_view value);

// The record a start now, as invocation `invocation`, of the unit systemd
// has loaded as `unit`, would write for `files` (what the service reads, in
// the recorder's order). Nothing when no start could be sure what it runs
// on: no invocation, a loaded unit older than its files, a unit file that
// cannot be read, drop-in paths that cannot be read for certain.
std::optional<std::string> ExpectedStartRecord(const std::string& invocation, const LoadedUnit& unit,
                                               const std::vector<std::string>& files);

// The record of `service`, or nothing when there is none or it cannot be
// trusted (a link, not a regular file, too large, a directory others can
// write): the running instance then counts as started with unknown inputs.
std::optional<std::string> ReadStartRecord(const std::string& service);

}  // namespace orvane::installer
