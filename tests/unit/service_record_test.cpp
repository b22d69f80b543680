#include "installer/services/service_record.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "installer/download/collector_digests.hpp"
#include "test_support.hpp"

namespace orvane::installer {
namespace {

using testing_support::ScratchDir;

std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kUnitWithPlaceholder = "[Service]\nType=simple\n@DIGEST@\nExecStart=/bin/true\n";

// The shell command systemd runs for the recorder line: what stands between
// the single quotes, with "$$" passed on as "$" (systemd's own rule).
std::string recorderScript(const std::string& line) {
  const size_t open = line.find("-c '");
  const size_t close = line.rfind('\'');
  std::string script = line.substr(open + 4, close - open - 4);
  for (size_t at = script.find("$$"); at != std::string::npos; at = script.find("$$", at + 1)) script.erase(at, 1);
  return script;
}

// Runs `script` under `shell` with the variables systemd sets for a start.
int runRecorder(const std::string& shell, const std::string& script, const std::string& invocation,
                const std::string& unit_digest, const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("INVOCATION_ID", invocation.c_str(), 1);
    ::setenv("ORVANE_UNIT_SHA256", unit_digest.c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
    ::execl(shell.c_str(), shell.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(StartRecord, TheUnitDigestCoversEveryOtherLineOfTheUnit) {
  const std::string unit = WithUnitDigest(kUnitWithPlaceholder, "@DIGEST@");
  const std::string without = "[Service]\nType=simple\nExecStart=/bin/true\n";
  EXPECT_EQ(unit, "[Service]\nType=simple\nEnvironment=ORVANE_UNIT_SHA256=" + *TextSha256Hex(without) +
                      "\nExecStart=/bin/true\n");
  const std::string other = WithUnitDigest("[Service]\nType=simple\n@DIGEST@\nExecStart=/bin/false\n", "@DIGEST@");
  EXPECT_NE(other.substr(0, other.find("ExecStart")), unit.substr(0, unit.find("ExecStart")));
}

// The record the shell writes at a start must be, byte for byte, the record
// the deployer expects for the same invocation, unit and file contents; with
// the shells and sha256sum programs hosts have (dash or bash with coreutils,
// BusyBox for both).
TEST(StartRecord, TheRecorderWritesExactlyWhatTheDeployerExpects) {
  ScratchDir dir;
  std::ofstream(dir / "env") << "GATEWAY_TOKEN=tok\n";
  std::ofstream(dir / "config.yaml") << "receivers: {}\n";
  const std::vector<std::string> files = {dir / "env", dir / "config.yaml", dir / "missing"};
  const std::string unit = WithUnitDigest(kUnitWithPlaceholder, "@DIGEST@");
  const std::string digest = unit.substr(unit.find("SHA256=") + 7, 64);

  std::string script = recorderScript(StartRecorderLine("otel-collector", files));
  const std::string fixed_dir = kStartRecordDir;
  for (size_t at = script.find(fixed_dir); at != std::string::npos; at = script.find(fixed_dir, at)) {
    script.replace(at, fixed_dir.size(), dir / "run");
  }
  const std::string record = dir / "run/otel-collector";
  const std::string expected = ExpectedStartRecord("4f1c0de", unit, files);
  EXPECT_EQ(expected.substr(0, expected.find('\n', expected.find("unit ")) + 1),
            "invocation 4f1c0de\nunit " + digest + "\n");

  struct Variant {
    std::string shell, path;
  };
  std::vector<Variant> variants = {{"/bin/sh", "/usr/bin:/bin"}, {"/bin/bash", "/usr/bin:/bin"}};
  if (::access("/bin/busybox", X_OK) == 0) {
    std::filesystem::create_directory(dir / "busybox");
    std::filesystem::create_symlink("/bin/busybox", dir / "busybox/sha256sum");
    std::filesystem::create_symlink("/bin/busybox", dir / "busybox/mkdir");
    std::filesystem::create_symlink("/bin/busybox", dir / "busybox/mv");
    variants.push_back({"/bin/busybox", dir / "busybox"});
  }
  for (const Variant& variant : variants) {
    std::filesystem::remove_all(dir / "run");
    const std::string shell = variant.shell;
    // BusyBox runs its own sh when called as "busybox sh".
    const int status = shell == "/bin/busybox"
                           ? [&] {
                               std::filesystem::create_symlink("/bin/busybox", dir / "busybox/sh");
                               return runRecorder(dir / "busybox/sh", script, "4f1c0de", digest, variant.path);
                             }()
                           : runRecorder(shell, script, "4f1c0de", digest, variant.path);
    EXPECT_TRUE(WIFEXITED(status)) << shell;  // sha256sum's complaint about the missing file is its own
    EXPECT_EQ(contentOf(record), expected) << shell;
    EXPECT_EQ(std::filesystem::status(dir / "run").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << shell;
  }

  // Any change of what was read, or another instance, is another record.
  EXPECT_NE(ExpectedStartRecord("other", unit, files), expected);
  std::ofstream(dir / "config.yaml") << "receivers: {otlp: {}}\n";
  EXPECT_NE(ExpectedStartRecord("4f1c0de", unit, files), expected);
  EXPECT_NE(ExpectedStartRecord("4f1c0de", WithUnitDigest(kUnitWithPlaceholder + "#\n", "@DIGEST@"), files),
            expected);
}

}  // namespace
}  // namespace orvane::installer
