// The descriptor layer: whole reads and writes, and the atomic replacement of
// a file that every state or secret file goes through.
#include "support/file_descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace fs = std::filesystem;
using orvane::support::OpenFile;
using orvane::support::ReadAll;
using orvane::support::WriteAll;
using orvane::support::WriteFileAtomically;

namespace {

using orvane::testing_support::ScratchDir;

// Gives an empty string for a file that cannot be opened, so a missing file looks like an empty
// one here.
std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// 300 KiB is well above the usual 64 KiB of a Linux pipe, so the content need not pass in a single
// read.
TEST(ReadAllWriteAll, RoundTripLargerThanOnePipeBuffer) {
  ScratchDir dir;
  const std::string path = dir / "data";
  std::string content(size_t{300} * 1024, 'x');
  // Puts a varying letter at every 97th byte, such as a at 0, t at 97 and m at 194, so a lost,
  // repeated or swapped block would show among the x characters.
  for (size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + i % 26);
  {
    auto written = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(written);
    ASSERT_TRUE(WriteAll(written->Get(), content, path));
    // Closing is checked as well, since a write error may only be reported at that point.
    ASSERT_TRUE(written->Close(path));
  }
  auto reading = OpenFile(path, O_RDONLY);
  ASSERT_TRUE(reading);
  auto read = ReadAll(reading->Get(), path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, content);

  auto missing = OpenFile(dir / "missing", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing") + ": no such file or directory");
  // Linux lets a directory be opened for reading and fails only at the read, which gives a way to
  // reach the error path of ReadAll. The "d" is just the name used in the message.
  auto directory = OpenFile(dir.path().string(), O_RDONLY);
  ASSERT_TRUE(directory);
  EXPECT_EQ(ReadAll(directory->Get(), "d").error().Message(), "read d: is a directory");
}

TEST(WriteFileAtomically, ReplacesWhatStandsThereWithExactBitsAndOwner) {
  ScratchDir dir;
  const std::string victim = dir / "victim";
  std::ofstream(victim) << "victim";
  const std::string path = dir / "target";
  // This umask would turn 0640 into 0600 if the mode were only given at creation. It holds for the
  // whole process, so the old one is put back after the loop.
  const mode_t old_mask = ::umask(077);
  for (const char* earlier : {"none", "longer file", "link"}) {
    // Clears the result of the previous round. On the first round there is nothing to remove,
    // which is no error.
    fs::remove(path);
    if (std::string(earlier) == "longer file") {
      std::ofstream(path) << "an earlier, much longer content\n";
      // Sets 0777, so that permissions carried over from the earlier file would be noticed.
      fs::permissions(path, fs::perms::all);
    } else if (std::string(earlier) == "link") {
      fs::create_symlink(victim, path);
    }
    ASSERT_TRUE(WriteFileAtomically(path, "new\n", 0640, ::geteuid(), ::getegid())) << earlier;
    struct stat status {};
    // lstat looks at the name itself: with stat, a link left in place would pass for the regular
    // file it points to.
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << earlier;
    EXPECT_EQ(status.st_mode & 07777, 0640u) << earlier;  // the umask does not apply
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(contentOf(path), "new\n") << earlier;
  }
  ::umask(old_mask);
  // The link was replaced, not followed, so the file it pointed to keeps its content.
  EXPECT_EQ(contentOf(victim), "victim");
  // Nothing but the two files: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The missing parent directory is not created, and the error names the target path.
TEST(WriteFileAtomically, FailsInAMissingDirectoryAndLeavesNothing) {
  ScratchDir dir;
  const std::string path = dir / "missing/target";
  orvane::Status written = WriteFileAtomically(path, "x", 0640, ::geteuid(), ::getegid());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// What a run killed between creating its temporary and the rename leaves
// behind goes with the next write of that file, and nothing else does: the
// temporaries carry a name only the deployer makes, so an administrator's
// backup beside the file (".otel-collector.env.backup", ".old123") stays.
TEST(WriteFileAtomically, RemovesTheStaleTemporariesOfThatFileOnly) {
  ScratchDir dir;
  const std::string kept_target = dir / "elsewhere";
  std::ofstream(kept_target) << "old token";
  // This name and the next have the full form: a dot, the target's name, the program's marker and
  // six letters or digits.
  std::ofstream(dir / ".otel-collector.env.orvane-logging-agent.j9InUK") << "old token";
  fs::create_symlink(kept_target, dir / ".otel-collector.env.orvane-logging-agent.Ab12Cd");
  // Each name misses that form in one way: no marker, five or seven characters instead of six, a
  // hyphen among them, another target's name, or no leading dot.
  const std::vector<std::string> others = {".otel-collector.env.backup",
                                           ".otel-collector.env.old123",
                                           ".otel-collector.env.j9InUK",
                                           ".otel-collector.env.orvane-logging-agent.j9InU",
                                           ".otel-collector.env.orvane-logging-agent.j9InUK7",
                                           ".otel-collector.env.orvane-logging-agent.j9-nUK",
                                           ".config.yaml.orvane-logging-agent.j9InUK",
                                           "otel-collector.env.bak"};
  for (const std::string& other : others) std::ofstream(dir / other) << "x";
  ASSERT_TRUE(WriteFileAtomically(dir / "otel-collector.env", "new\n", 0640, ::geteuid(), ::getegid()));
  // symlink_status checks the name itself, so a remaining link would be found whatever it points
  // to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".otel-collector.env.orvane-logging-agent.j9InUK")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".otel-collector.env.orvane-logging-agent.Ab12Cd")));
  EXPECT_EQ(contentOf(kept_target), "old token");  // a link goes, not what it names
  for (const std::string& other : others) EXPECT_TRUE(fs::exists(dir / other)) << other;
  EXPECT_EQ(contentOf(dir / "otel-collector.env"), "new\n");
}

// The temporary can be written, but a regular file cannot be renamed onto a directory, so the
// failure comes at the last step.
TEST(WriteFileAtomically, AFailedRenameNamesTheFileNotItsTemporary) {
  ScratchDir dir;
  const std::string path = dir / "target";
  fs::create_directory(path);
  std::ofstream(dir / "target/inside") << "x";  // a non-empty directory cannot be replaced
  orvane::Status written = WriteFileAtomically(path, "x", 0640, ::geteuid(), ::getegid());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "rename " + path + ": is a directory");
  // Only the target directory is left, so the temporary was removed after the failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
