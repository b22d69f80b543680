#include "installer/common/failure_hints.hpp"

#include <sys/statvfs.h>

#include <cstdint>

namespace orvane::installer {
namespace {

// curl's exit status for "Failure writing output to destination".
constexpr const char* kCurlWriteFailure = "exit status 23";
// A file system that refused the archive's next block holds next to nothing
// after it; one that still has this much free failed for another reason.
constexpr std::uint64_t kNoRoomBytes = std::uint64_t{1} << 20;

Status withHint(Status outcome, std::string hint) {
  return std::unexpected(std::move(outcome.error()).WithHint(std::move(hint)));
}

}  // namespace

Status ExplainUseraddFailure(Status outcome) {
  struct statvfs etc {};
  if (outcome || ::statvfs("/etc", &etc) != 0 || (etc.f_flag & ST_RDONLY) == 0) return outcome;
  return withHint(std::move(outcome),
                  "/etc is on a read-only file system, so useradd cannot add the otel account: make /etc writable, "
                  "or put the otel system account into the host's image, and run the deployer again");
}

Status ExplainDownloadFailure(Status outcome, const std::string& directory) {
  if (outcome || outcome.error().Message() != kCurlWriteFailure) return outcome;
  struct statvfs room {};
  // Root may use the blocks kept back for it, so the free count is f_bfree.
  if (::statvfs(directory.c_str(), &room) != 0 ||
      static_cast<std::uint64_t>(room.f_bfree) * room.f_frsize >= kNoRoomBytes) {
    return outcome;
  }
  return withHint(std::move(outcome), "the file system of TMPDIR (" + directory +
                                          ") has no room for the collector archive: free space there, or set "
                                          "TMPDIR to a directory with room, and run the deployer again");
}

}  // namespace orvane::installer
