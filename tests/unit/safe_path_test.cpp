// The path rule against real directories, links and owners. The cases need
// root (to give files to another account), as every tier here runs.
#include "support/safe_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace fs = std::filesystem;
using orvane::support::CheckTrustedPath;
using orvane::support::PathKind;
using orvane::support::PathRule;
using orvane::testing_support::CaseName;
using orvane::testing_support::ScratchDir;

namespace {

// An account no host of ours has: its files are "another account's".
constexpr uid_t kTenant = 64999;

// Ends the errors about owners and write permission only; wrong kinds, missing paths, loops and
// relative paths are reported without it.
constexpr const char* kRule = " (every directory and link on the way must be root's and writable by no other account)";

// The mode is set by chmod because the umask cuts the one given to mkdir: under umask 022, 0777
// would come out as 0755 and the refusals for writable directories would test nothing. The group
// is always 0, which is why the expected errors name gid 0.
void makeDirectory(const std::string& path, mode_t mode = 0755, uid_t owner = 0) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The stream is a temporary that closes at the end of its statement, so the content is written
// before the owner and mode change.
void makeFile(const std::string& path, mode_t mode = 0644, uid_t owner = 0) {
  std::ofstream(path) << "content\n";
  ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The target is stored as given and need not exist, which lets a row build a loop. The owner is
// set with lchown, as chown would follow the link and change its target instead.
void makeLink(const std::string& target, const std::string& path, uid_t owner = 0) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, 0), 0);
}

// One row of the table. A row with an error expects a refusal with exactly that message; a row
// without one expects success, and then `resolved` and `exists` are compared.
struct Case {
  const char* label;
  // Builds the layout under the scratch directory `d` and gives the path to check.
  std::function<std::string(const std::string& d)> layout;
  PathRule rule;
  // The outcome: the resolved path (relative to d) or the error, with %d for d.
  std::string resolved;
  // Looked at only when the check succeeds; refusal rows spell it out just to reach `error`, the
  // next member in order.
  bool exists = true;
  std::string error = {};
};

// With d as /x, "%d/a and %d" becomes "/x/a and /x". The search goes on after the inserted text,
// so a "%d" inside d itself is not expanded again.
std::string expand(std::string text, const std::string& d) {
  for (size_t at = text.find("%d"); at != std::string::npos; at = text.find("%d", at + d.size())) {
    text.replace(at, 2, d);
  }
  return text;
}

// The default rule: the rows using it expect a directory, accept a path still to be made, and
// refuse a sticky directory as the path itself.
const PathRule kDirectory{};
const PathRule kFile{.kind = PathKind::kFile, .must_exist = true};

// A row holds only a function that builds its layout. Nothing is created until the test body calls
// it with that test's own scratch directory.
std::vector<Case> cases() {
  return {
      {"a root directory",
       [](const std::string& d) {
         makeDirectory(d + "/conf");
         return d + "/conf";
       },
       kDirectory, "%d/conf"},
      {"root's link to root's directory, relative",
       [](const std::string& d) {
         makeDirectory(d + "/srv");
         makeDirectory(d + "/srv/conf");
         // A relative target counts from the directory holding the link, so this leads to
         // d/srv/conf.
         makeLink("srv/conf", d + "/etc-conf");
         return d + "/etc-conf";
       },
       kDirectory, "%d/srv/conf"},
      {"a chain of root's links, one absolute",
       [](const std::string& d) {
         makeDirectory(d + "/srv");
         makeDirectory(d + "/srv/conf");
         makeLink(d + "/srv/conf", d + "/middle");
         makeLink("middle", d + "/first");
         return d + "/first";
       },
       kDirectory, "%d/srv/conf"},
      {"a directory another account owns",
       [](const std::string& d) {
         makeDirectory(d + "/conf", 0755, kTenant);
         return d + "/conf";
       },
       kDirectory, "", true, std::string("the directory %d/conf is owned by uid 64999, not root") + kRule},
      {"a directory inside one another account owns",
       [](const std::string& d) {
         makeDirectory(d + "/home", 0755, kTenant);
         // This directory is root's own, so the refusal must come from its parent, and the error
         // names the parent.
         makeDirectory(d + "/home/conf");
         return d + "/home/conf";
       },
       kDirectory, "", true, std::string("the directory %d/home is owned by uid 64999, not root") + kRule},
      {"another account's link in the middle of root's chain",
       [](const std::string& d) {
         makeDirectory(d + "/srv");
         makeDirectory(d + "/srv/conf");
         // What the link leads to is root's, and so is the link before it; this link's owner alone
         // causes the refusal.
         makeLink(d + "/srv/conf", d + "/tenants", kTenant);
         makeLink(d + "/tenants", d + "/etc-conf");
         return d + "/etc-conf";
       },
       kDirectory, "", true, std::string("the link %d/tenants is owned by uid 64999, not root") + kRule},
      {"root's link in a directory a group can write",
       [](const std::string& d) {
         makeDirectory(d + "/srv");
         makeDirectory(d + "/srv/conf");
         // Group write is refused even for root's group, and even though the link inside is
         // root's.
         makeDirectory(d + "/shared", 0775);
         makeLink(d + "/srv/conf", d + "/shared/conf");
         makeLink(d + "/shared/conf", d + "/etc-conf");
         return d + "/etc-conf";
       },
       kDirectory, "", true, std::string("the directory %d/shared is writable by group root (gid 0)") + kRule},
      {"a directory every account can write",
       [](const std::string& d) {
         makeDirectory(d + "/conf", 0777);
         return d + "/conf";
       },
       kDirectory, "", true, std::string("the directory %d/conf is writable by every account") + kRule},
      {"root's entry of a sticky directory",
       [](const std::string& d) {
         // In a sticky directory only an entry's owner, the directory's owner or root can rename
         // or remove the entry, so one owned by root stays in place although everyone can write
         // the directory.
         makeDirectory(d + "/tmp", 01777);
         makeDirectory(d + "/tmp/ours", 0700);
         return d + "/tmp/ours";
       },
       kDirectory, "%d/tmp/ours"},
      {"another account's entry of a sticky directory",
       [](const std::string& d) {
         makeDirectory(d + "/tmp", 01777);
         makeDirectory(d + "/tmp/theirs", 0700, kTenant);
         return d + "/tmp/theirs";
       },
       kDirectory, "", true, std::string("the directory %d/tmp/theirs is owned by uid 64999, not root") + kRule},
      {"a sticky directory as the place for a temporary",
       [](const std::string& d) {
         // The next row has the same layout without sticky_ok and is refused, so the flag alone
         // decides.
         makeDirectory(d + "/tmp", 01777);
         return d + "/tmp";
       },
       PathRule{.sticky_ok = true}, "%d/tmp"},
      {"a sticky directory where a directory of ours must be",
       [](const std::string& d) {
         makeDirectory(d + "/tmp", 01777);
         return d + "/tmp";
       },
       kDirectory, "", true, std::string("the directory %d/tmp is writable by every account") + kRule},
      {"a path still to be made inside root's directory",
       [](const std::string& d) {
         makeDirectory(d + "/opt");
         // Neither collector nor bin exists. Both are kept on the end of the resolved path, and
         // `exists` is false.
         return d + "/opt/collector/bin";
       },
       kDirectory, "%d/opt/collector/bin", false},
      {"a path still to be made inside a sticky directory",
       [](const std::string& d) {
         makeDirectory(d + "/tmp", 01777);
         // Unlike the existing entry above, a missing one has no owner yet, and any account could
         // create it first. The error names both the path and the directory holding it.
         return d + "/tmp/collector";
       },
       kDirectory, "", true,
       std::string("%d/tmp/collector does not exist, and %d/tmp, which holds it, is writable by every account") +
           kRule},
      {"a path that must exist and does not", [](const std::string& d) { return d + "/missing"; },
       PathRule{.must_exist = true}, "", true, "stat %d/missing: no such file or directory"},
      {"the service account's own data directory",
       [](const std::string& d) {
         makeDirectory(d + "/data", 0750, kTenant);
         return d + "/data";
       },
       PathRule{.also_owned_by = kTenant}, "%d/data"},
      {"a link the service account owns where its directory should be",
       [](const std::string& d) {
         makeDirectory(d + "/elsewhere");
         // also_owned_by covers the directory in the row above but not a link, so the same account
         // is refused here.
         makeLink(d + "/elsewhere", d + "/data", kTenant);
         return d + "/data";
       },
       PathRule{.also_owned_by = kTenant}, "", true,
       std::string("the link %d/data is owned by uid 64999, not root") + kRule},
      {"root's file",
       [](const std::string& d) {
         makeFile(d + "/program", 0755);
         return d + "/program";
       },
       kFile, "%d/program"},
      {"a file a group can write",
       [](const std::string& d) {
         makeFile(d + "/program", 0775);
         return d + "/program";
       },
       kFile, "", true, std::string("the file %d/program is writable by group root (gid 0)") + kRule},
      {"another account's file",
       [](const std::string& d) {
         makeFile(d + "/program", 0755, kTenant);
         return d + "/program";
       },
       kFile, "", true, std::string("the file %d/program is owned by uid 64999, not root") + kRule},
      {"a file where a directory must be",
       [](const std::string& d) {
         makeFile(d + "/conf");
         return d + "/conf";
       },
       kDirectory, "", true, "%d/conf is not a directory"},
      {"a file in the middle of a path",
       [](const std::string& d) {
         makeFile(d + "/conf");
         // The error names the component that is a file, not the whole path asked for.
         return d + "/conf/inner";
       },
       kDirectory, "", true, "%d/conf is not a directory"},
      {"a directory where a file must be",
       [](const std::string& d) {
         makeDirectory(d + "/program");
         return d + "/program";
       },
       kFile, "", true, "%d/program is not a regular file"},
      {"a loop of links",
       [](const std::string& d) {
         // a leads to b and b back to a; the error names the path the check was given.
         makeLink("b", d + "/a");
         makeLink("a", d + "/b");
         return d + "/a";
       },
       kDirectory, "", true, "%d/a: too many levels of links"},
      {"dot-dot through a link goes up from where the link led",
       [](const std::string& d) {
         makeDirectory(d + "/srv");
         makeDirectory(d + "/srv/conf");
         makeDirectory(d + "/srv/other");
         makeLink(d + "/srv/conf", d + "/conf");
         // The link leads to d/srv/conf, whose parent is d/srv, hence d/srv/other. Dropping
         // "conf/.." as text would give d/other, which the layout never makes.
         return d + "/conf/../other";
       },
       kDirectory, "%d/srv/other"},
      {"a relative path", [](const std::string&) { return std::string("etc/conf"); }, kDirectory, "", true,
       "\"etc/conf\" is not an absolute path"},
  };
}

class CheckTrustedPathTest : public testing::TestWithParam<Case> {};

TEST_P(CheckTrustedPathTest, Decides) {
  // Only root may give files away, so without it the layouts with kTenant would fail while being
  // built.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  ScratchDir scratch;
  // Expected paths are built from this text as it stands, so they match only while the scratch
  // directory's own path holds no links.
  const std::string d = scratch.path().string();
  // The scratch directory lies on the way to the paths built under it, so its mode must pass the
  // rule for the layout alone to decide.
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  const Case& c = GetParam();
  const std::string path = c.layout(d);
  // A failed ASSERT in a helper returns from that helper only, and the layout still gives back a
  // path; this stops the test before it checks a half-built tree.
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const auto checked = CheckTrustedPath(path, c.rule);
  if (!c.error.empty()) {
    // The streamed text is evaluated only when the assertion fails, so `resolved` is read only if
    // there is a value, and the error below only if there is none.
    ASSERT_FALSE(checked) << checked->resolved;
    EXPECT_EQ(checked.error().Message(), expand(c.error, d));
    return;
  }
  ASSERT_TRUE(checked) << checked.error().Message();
  EXPECT_EQ(checked->resolved, expand(c.resolved, d));
  EXPECT_EQ(checked->exists, c.exists);
}

// Test names may hold only letters, digits and underscores, while the labels have blanks and
// apostrophes, so they go through CaseName.
INSTANTIATE_TEST_SUITE_P(Layouts, CheckTrustedPathTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return CaseName(info.param.label); });

}  // namespace
