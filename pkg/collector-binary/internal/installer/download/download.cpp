// The download stage: fetch the collector release archive, check it against
// the digest table compiled into this build, and install the one program it
// holds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "installer/common/common.hpp"
#include "installer/common/failure_hints.hpp"
#include "installer/download/collector_digests.hpp"
#include "installer/download/release.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"
#include "support/file_descriptor.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"
#include "support/step_points.hpp"

namespace orvane::installer {
namespace {

constexpr const char* kCommandLink = "/usr/local/bin/otelcol-contrib";
constexpr const char* kProgramName = "otelcol-contrib";
constexpr const char* kTempDirPrefix = "otel-download-";
constexpr const char* kArchiveName = "otelcol-contrib.tar.gz";

std::string systemTempDir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

std::uint32_t randomNumber() {
  std::uint32_t value = 0;
  // The name only has to be hard to guess ahead; exclusive creation is what
  // makes the directory ours. Should the random source fail, the clock still
  // varies the name and mkdir still refuses an existing one.
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<std::uint32_t>(::getpid()) * 2654435761u ^ static_cast<std::uint32_t>(::time(nullptr));
  }
  return value;
}

// The temporary directory of one download, removed with everything in it
// when the stage is left by any way. A failed removal is not reported: the
// stage's own outcome is what matters to the caller.
class TempDir {
 public:
  static Result<TempDir> Create() {
    const std::string parent = systemTempDir();
    int last_error = 0;
    // Retry on a name clash only; any other failure will not go away.
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string path = JoinPath({parent, kTempDirPrefix + std::to_string(randomNumber())});
      if (::mkdir(path.c_str(), 0700) == 0) return TempDir(std::move(path));
      last_error = errno;
      if (last_error != EEXIST) break;
    }
    return std::unexpected(PathError("mkdirtemp", JoinPath({parent, std::string(kTempDirPrefix) + "*"}), last_error));
  }

  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (path_.empty()) return;  // moved from
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& Path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A run killed during the download (SIGKILL, a power loss) leaves its
// temporary directory and the archive in it behind. Only one deployment runs
// at a time (the lock), so a directory of that name which root owns and
// which holds nothing but our archive is such a leftover; anything else that
// looks like one is someone else's and stays.
void removeStaleDownloads(const std::string& parent) {
  DIR* listing = ::opendir(parent.c_str());
  if (listing == nullptr) return;
  const std::string_view prefix = kTempDirPrefix;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        name.substr(prefix.size()).find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const std::string path = JoinPath({parent, name});
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0) continue;
    const std::string archive = JoinPath({path, kArchiveName});
    bool only_ours = true;
    if (DIR* inside = ::opendir(path.c_str())) {
      while (const dirent* item = ::readdir(inside)) {
        const std::string_view item_name = item->d_name;
        if (item_name != "." && item_name != ".." && item_name != kArchiveName) only_ours = false;
      }
      ::closedir(inside);
    } else {
      only_ours = false;
    }
    if (!only_ours) continue;
    ORVANE_STEP("remove", path);
    (void)::unlink(archive.c_str());
    (void)::rmdir(path.c_str());
  }
  ::closedir(listing);
}

// The archive curl wrote, opened once: the digest is taken of this open
// file and tar reads the same open file, so no rename or swap between the
// check and the extraction can change what is extracted.
Result<support::FileDescriptor> openArchive(const std::string& archive) {
  TRY_ASSIGN(support::FileDescriptor file, support::OpenFile(archive, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return std::unexpected(PathError("stat", archive, errno));
  if (!S_ISREG(status.st_mode) || status.st_uid != 0) return Fail(archive + " is not the file curl wrote");
  return file;
}

Status verifyArchive(int archive, const std::string& name, const std::string& version,
                     const std::string& architecture) {
  TRY_ASSIGN(const std::string actual, support::DescriptorSha256Hex(archive, name), "failed to compute archive digest");
  TRY_ASSIGN(const std::string expected, ExpectedCollectorDigest(CollectorArchiveDigests, version, architecture));
  if (actual != expected) {
    return Fail("digest mismatch for " + CollectorArchiveName(version, architecture) + ": expected sha256 " + expected +
                ", got " + actual);
  }
  if (::lseek(archive, 0, SEEK_SET) != 0) return std::unexpected(PathError("seek", name, errno));
  return {};
}

}  // namespace

Status SystemdInstaller::downloadBinary(const std::string& architecture) {
  console::Out("Downloading OpenTelemetry Collector...");

  const std::string& version = config_.CollectorVersion;
  const std::string url = "https://" + std::string(CollectorReleaseHost) +
                          "/open-telemetry/opentelemetry-collector-releases/releases/download/v" + version + "/" +
                          CollectorArchiveName(version, architecture);

  removeStaleDownloads(systemTempDir());
  TRY_ASSIGN(const TempDir temp_dir, TempDir::Create(), "failed to create temp dir");

  const std::string archive = JoinPath({temp_dir.Path(), kArchiveName});
  TRY(ExplainDownloadFailure(RunCommandWithOutput("curl", {"-fsSL", "-o", archive, url}), systemTempDir()),
      "failed to download");

  TRY_ASSIGN(const support::FileDescriptor archive_file, openArchive(archive), "failed to open the archive");
  // Nothing under the install directory is touched before this check passes.
  TRY(verifyArchive(archive_file.Get(), archive, version, architecture));

  console::Out("Installing binary...");
  const std::string bin_dir = JoinPath({config_.InstallDir, "bin"});
  TRY(MakeDirectories(bin_dir, 0755), "failed to create bin dir");
  // The archive's own owner is not root's business here: as root, tar would
  // give the program the uid the release was packed with, an account this
  // host may have. tar is given the gzip the deployer's own search found:
  // with -z it would look gzip up in PATH itself, taking a file there that
  // another account can change.
  TRY_ASSIGN(const std::string gzip, support::FindProgram("gzip"), "failed to extract");
  TRY(RunCommandWithInput(
          "tar", {"-xf", "-", "--use-compress-program=" + gzip, "--no-same-owner", "-C", bin_dir, kProgramName},
          archive_file.Get()),
      "failed to extract");

  const std::string program = JoinPath({bin_dir, kProgramName});
  {
    ORVANE_STEP("chmod", program);
    if (::chmod(program.c_str(), 0755) != 0) {
      return Fail("failed to chmod binary", PathError("chmod", program, errno));
    }
  }

  // Whatever stands at the link path goes: an old link, a file, an empty
  // directory. Nothing there is fine too, so the outcome is not checked.
  {
    ORVANE_STEP("remove", kCommandLink);
    if (::unlink(kCommandLink) != 0) (void)::rmdir(kCommandLink);
  }
  ORVANE_STEP("link", kCommandLink);
  if (::symlink(program.c_str(), kCommandLink) != 0) {
    return Fail("failed to create symlink", Error("symlink " + program + " " + kCommandLink + ": " + ErrnoText(errno)));
  }

  console::Out("Binary installed successfully");
  return {};
}

}  // namespace orvane::installer
