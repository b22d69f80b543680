// The trusted digest table (parser, lookup) and the file hashing it is
// compared with.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "installer/common/common.hpp"
#include "installer/common/run_config.hpp"
#include "installer/download/collector_digests.hpp"
#include "installer/download/release.hpp"
#include "support/sha256.hpp"

namespace orvane::installer {
namespace {

using support::FileSha256Hex;

// This is also the digest the shipped table must give for collector 0.113.0 on amd64, as the
// production table test compares the two. The compile-time checks below repeat it as a literal, so
// a change here does not reach them.
constexpr std::string_view kA = "6b0560bb51e12c8143215b4d565bab2cae646533451bf3b7069ee480490822fb";
// The SHA-256 of empty input, used as the second digest in the tables and as the expected hash of
// the empty file.
constexpr std::string_view kB = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Two blanks between digest and name, the layout sha256sum prints for text mode. The rejected rows
// depart from it in one place each.
std::string digestLine(std::string_view digest, std::string_view name) {
  return std::string(digest) + "  " + std::string(name);
}

// The parser runs at compile time in release_settings.cpp; make sure it also
// does here, for a good and a bad table.
static_assert(
    CheckDigestTable("# c\n\n6b0560bb51e12c8143215b4d565bab2cae646533451bf3b7069ee480490822fb  a.tar.gz\n").ok);
// A single blank is enough to reject the entry, and lines are counted from 1. A parser that
// stopped working in constant expressions would break the build here instead of failing a test.
static_assert(CheckDigestTable("6b0560bb51e12c8143215b4d565bab2cae646533451bf3b7069ee480490822fb a.tar.gz").line == 1);

// Configuring a build warns when its table has no row for the archive it
// installs; that check spells the name in CMake, and must spell the same one.
TEST(CollectorArchiveName, IsTheNameConfiguringLooksForInTheTable) {
  EXPECT_EQ(CollectorArchiveName(kCollectorVersion, DetectArchitecture().value()), ORVANE_CONFIGURED_COLLECTOR_ARCHIVE);
}

TEST(CheckDigestTable, AcceptsAndRejectsByLine) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::size_t line;  // first bad line when not ok
  };
  const Case cases[] = {
      {"empty table", "", true, 0},
      {"comments and blank lines only", "# one\n\n#two\n", true, 0},
      {"entries with comments, no final line feed",
       "# x\n" + digestLine(kA, "a.tar.gz") + "\n\n" + digestLine(kB, "b.tar.gz"), true, 0},
      {"one blank between digest and name", "# x\n" + std::string(kA) + " a.tar.gz\n", false, 2},
      {"three blanks", std::string(kA) + "   a.tar.gz\n", false, 1},
      {"binary-mode star marker", std::string(kA) + " *a.tar.gz\n", false, 1},
      {"upper-case digest", digestLine("6B0560BB51E12C8143215B4D565BAB2CAE646533451BF3B7069EE480490822FB", "a"), false,
       1},
      {"63 digits", digestLine(kA.substr(1), "a.tar.gz"), false, 1},
      {"65 digits", digestLine(std::string(kA) + "0", "a.tar.gz"), false, 1},
      {"non-hex digit", digestLine("g" + std::string(kA.substr(1)), "a.tar.gz"), false, 1},
      {"no file name", std::string(kA) + "  \n", false, 1},
      {"blank inside the name", digestLine(kA, "a b.tar.gz"), false, 1},
      {"carriage return line end", digestLine(kA, "a.tar.gz") + "\r\n", false, 1},
      {"indented comment", "  # x\n", false, 1},
      {"line of blanks", "\n \n", false, 2},
      {"stray text after good lines", digestLine(kA, "a") + "\n" + digestLine(kB, "b") + "\nhello\n", false, 3},
      {"same name twice", digestLine(kA, "a.tar.gz") + "\n# x\n" + digestLine(kB, "a.tar.gz") + "\n", false, 3},
      {"same digest for two names", digestLine(kA, "a.tar.gz") + "\n" + digestLine(kA, "b.tar.gz") + "\n", true, 0},
  };
  for (const Case& c : cases) {
    const DigestTableCheck check = CheckDigestTable(c.text);
    EXPECT_EQ(check.ok, c.ok) << c.name;
    // The line and reason mean something only for a rejected table. The reason must be there, but
    // its wording is left free.
    if (!c.ok) {
      EXPECT_EQ(check.line, c.line) << c.name;
      EXPECT_FALSE(check.reason.empty()) << c.name;
    }
  }
}

TEST(ExpectedCollectorDigest, FindsTheArchiveOfVersionAndArchitecture) {
  // The signature entry starts with the whole amd64 archive name and carries the other digest, so
  // a lookup that matched by prefix could be caught by it.
  const std::string table = "# 0.113.0\n" + digestLine(kA, "otelcol-contrib_0.113.0_linux_amd64.tar.gz") + "\n" +
                            digestLine(kB, "otelcol-contrib_0.113.0_linux_arm64.tar.gz") + "\n" +
                            digestLine(kB, "otelcol-contrib_0.113.0_linux_amd64.tar.gz.sig") + "\n";
  EXPECT_EQ(ExpectedCollectorDigest(table, "0.113.0", "amd64").value(), kA);
  EXPECT_EQ(ExpectedCollectorDigest(table, "0.113.0", "arm64").value(), kB);

  // A missing entry is told apart from a mismatch and says how to add it.
  Result<std::string> missing = ExpectedCollectorDigest(table, "0.114.0", "amd64");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "no trusted digest for otelcol-contrib_0.114.0_linux_amd64.tar.gz in this build's digest table"
            " (a maintainer adds it with dev/update-digests 0.114.0 and rebuilds)");
  // A version trusted for other architectures only: the error says that the
  // digest for this architecture is what the build lacks, and which it has.
  const std::string amd64_only = digestLine(kA, "otelcol-contrib_0.114.0_linux_amd64.tar.gz") + "\n" +
                                 digestLine(kB, "otelcol-contrib_0.114.0_linux_arm64.tar.gz.sig") + "\n" +
                                 digestLine(kB, "otelcol-contrib_0.114.0_linux_s390x.tar.gz") + "\n" +
                                 digestLine(kB, "otelcol-contrib_0.113.0_linux_arm64.tar.gz") + "\n";
  Result<std::string> other_architecture = ExpectedCollectorDigest(amd64_only, "0.114.0", "arm64");
  ASSERT_FALSE(other_architecture);
  EXPECT_EQ(other_architecture.error().Message(),
            "no trusted digest for otelcol-contrib_0.114.0_linux_arm64.tar.gz: this build trusts collector 0.114.0"
            " for amd64, s390x only; the digest for arm64 is missing from this build"
            " (a maintainer adds it with dev/update-digests 0.114.0 and rebuilds)");
  // Only whole names match, never a prefix of a longer one.
  EXPECT_FALSE(
      ExpectedCollectorDigest(digestLine(kA, "otelcol-contrib_0.113.0_linux_amd64.tar.gz.sig"), "0.113.0", "amd64"));
  // An entry behind a comment sign is text and gives no digest, even though the full name is in
  // it.
  EXPECT_FALSE(
      ExpectedCollectorDigest("# " + digestLine(kA, "otelcol-contrib_0.113.0_linux_amd64.tar.gz"), "0.113.0", "amd64"));
}

TEST(ProductionDigestTable, TrustsTheDeployedCollectorOnAmd64) {
  // The shipped table, read from the tree rather than from the test build.
  std::ifstream file(std::string(ORVANE_SOURCE_DIR) +
                     "/pkg/collector-binary/internal/installer/download/collector-digests.txt");
  ASSERT_TRUE(file);
  const std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(CheckDigestTable(table).ok);
  EXPECT_EQ(ExpectedCollectorDigest(table, "0.113.0", "amd64").value(), kA);
}

// Gives each test its own directory with at most one file in it. TearDown removes that file and
// then the directory, and rmdir works only on an empty one, so a test that creates further files
// has to delete them itself. When nothing was written the path is empty and unlink simply fails.
class FileSha256 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; the real name is
    // copied only after the call.
    char pattern[] = "/tmp/orvane-sha256-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // Every call reuses the same path and truncates the file, so the previous content is gone. The
  // returned reference points at the fixture's own member and changes with it.
  const std::string& Write(const std::string& content) {
    path_ = dir_ + "/data";
    std::ofstream(path_, std::ios::binary) << content;
    return path_;
  }
  std::string dir_;
  std::string path_;
};

TEST_F(FileSha256, KnownVectors) {
  struct Case {
    std::string name;
    std::string content;
    std::string_view digest;
  };
  // 1 000 000 times "a" spans several read chunks and ends in a partial one.
  const Case cases[] = {
      {"empty", "", kB},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The 56-byte text is there for the padding: one marker byte and eight length bytes bring it to
  // 65, just over a 64-byte block, so a second block is needed.
  for (const Case& c : cases) {
    Result<std::string> digest = FileSha256Hex(Write(c.content));
    ASSERT_TRUE(digest) << c.name << ": " << digest.error().Message();
    EXPECT_EQ(*digest, c.digest) << c.name;
  }
}

TEST_F(FileSha256, MissingFileIsAnError) {
  Result<std::string> digest = FileSha256Hex(dir_ + "/absent");
  ASSERT_FALSE(digest);
  // A file that cannot be opened must not look like an empty one, which has a perfectly valid
  // digest.
  EXPECT_EQ(digest.error().Message(), "open " + dir_ + "/absent: no such file or directory");
}

}  // namespace
}  // namespace orvane::installer
