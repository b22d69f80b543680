#include "installer/service_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "installer/collector_digests.hpp"
#include "installer/common.hpp"
#include "support/file_descriptor.hpp"

namespace orvane::installer {
namespace {

// A record names at most a handful of files; anything larger is not ours.
constexpr size_t kRecordLimit = size_t{16} * 1024;
// File change times come from the kernel's coarse clock (a tick behind the
// real time), and a service reads its files a moment after it started.
constexpr double kStartMargin = 1.0;

std::string recordPath(const std::string& service) { return std::string(kServiceRecordDir) + "/" + service; }

double seconds(const timespec& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9; }

// Records are trusted only inside a directory that root owns and no one else
// can write; anything else stands there through no doing of ours.
bool trustedDirectory() {
  struct stat status {};
  return ::lstat(kServiceRecordDir, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
         (status.st_mode & 022) == 0;
}

}  // namespace

InputDigests DigestInputs(const std::vector<std::string>& files) {
  InputDigests digests;
  for (const std::string& file : files) {
    Result<std::string> digest = FileSha256Hex(file);
    digests.push_back(file + " " + (digest ? *digest : std::string("-")));
  }
  return digests;
}

std::string FormatServiceRecord(const ServiceRecord& record) {
  std::string text = "invocation " + record.invocation + "\n";
  for (const std::string& input : record.inputs) text += "input " + input + "\n";
  return text;
}

std::optional<ServiceRecord> ParseServiceRecord(std::string_view text) {
  ServiceRecord record;
  bool first = true;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      if (!line.starts_with("invocation ") || line.size() == 11) return std::nullopt;
      record.invocation = std::string(line.substr(11));
      first = false;
    } else if (line.starts_with("input ")) {
      record.inputs.emplace_back(line.substr(6));
    } else {
      return std::nullopt;
    }
  }
  if (first) return std::nullopt;
  return record;
}

std::optional<ServiceRecord> ReadServiceRecord(const std::string& service) {
  if (!trustedDirectory()) return std::nullopt;
  const std::string path = recordPath(service);
  Result<support::FileDescriptor> file = support::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file->Get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  Result<std::string> text = support::ReadUpTo(file->Get(), kRecordLimit + 1, path);
  if (!text || text->size() > kRecordLimit) return std::nullopt;
  return ParseServiceRecord(*text);
}

Status WriteServiceRecord(const std::string& service, const ServiceRecord& record) {
  if (::mkdir(kServiceRecordDir, 0700) != 0 && errno != EEXIST) {
    return std::unexpected(PathError("mkdir", kServiceRecordDir, errno));
  }
  // Whatever stood there first (a directory with other bits or owner) is
  // made root's alone; a link is refused rather than followed.
  TRY_ASSIGN(const support::FileDescriptor directory,
             support::OpenFile(kServiceRecordDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (::fchown(directory.Get(), 0, 0) != 0) return std::unexpected(PathError("chown", kServiceRecordDir, errno));
  if (::fchmod(directory.Get(), 0700) != 0) return std::unexpected(PathError("chmod", kServiceRecordDir, errno));
  return support::WriteFileAtomically(recordPath(service), FormatServiceRecord(record), 0600, 0, 0);
}

bool InputsUnchangedSince(const std::vector<std::string>& files, double started) {
  for (const std::string& file : files) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return false;
    if (seconds(status.st_ctim) + kStartMargin >= started) return false;
  }
  return true;
}

std::optional<double> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Result<support::FileDescriptor> file = support::OpenFile(path, O_RDONLY);
  if (!file) return std::nullopt;
  Result<std::string> stat = support::ReadUpTo(file->Get(), 4096, path);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses itself;
  // the fields after the last ")" start with the third, the state.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view fields = std::string_view(*stat).substr(close + 1);
  unsigned long long ticks = 0;
  for (int field = 3; field <= 22; ++field) {
    while (!fields.empty() && fields.front() == ' ') fields.remove_prefix(1);
    const size_t end = std::min(fields.find(' '), fields.size());
    if (field == 22) {
      const std::string text(fields.substr(0, end));
      char* stop = nullptr;
      errno = 0;
      ticks = std::strtoull(text.c_str(), &stop, 10);
      if (text.empty() || errno != 0 || *stop != '\0') return std::nullopt;
    }
    fields.remove_prefix(end);
  }
  // The start is counted in clock ticks since boot, on the clock that goes on
  // through a suspend, so the boot's wall-clock time comes from that one too.
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  timespec now {}, since_boot {};
  if (ticks_per_second <= 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return std::nullopt;
  }
  return seconds(now) - seconds(since_boot) + static_cast<double>(ticks) / static_cast<double>(ticks_per_second);
}

}  // namespace orvane::installer
