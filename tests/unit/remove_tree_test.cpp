// Removing a whole tree as root: nothing reached through a link, and neither
// the depth of the tree nor the number of open files in the way.
#include "support/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"

namespace fs = std::filesystem;
using orvane::support::RemoveTree;
using orvane::testing_support::ScratchDir;

namespace {

bool present(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// A chain of `depth` directories under `top`, made relative to each other:
// deeper than any path the kernel would take whole (PATH_MAX).
void makeChain(const std::string& top, int depth) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "level-of-a-deep-tree", 0700), 0);
    const int next = ::openat(fd, "level-of-a-deep-tree", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ASSERT_EQ(::close(::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
  ::close(fd);
}

}  // namespace

TEST(RemoveTree, RemovesEveryEntryAndFollowsNoLink) {
  ScratchDir dir;
  const std::string outside = dir / "outside";
  fs::create_directories(outside + "/inner");
  std::ofstream(outside + "/inner/file") << "kept";
  const std::string tree = dir / "tree";
  fs::create_directories(tree + "/a/b/c");
  fs::create_directories(tree + "/.hidden");
  std::ofstream(tree + "/a/b/c/file") << "x";
  std::ofstream(tree + "/a/file") << "x";
  std::ofstream(tree + "/.hidden/file") << "x";
  fs::create_directory_symlink(outside, tree + "/a/b/to-outside");
  fs::create_symlink(outside + "/inner/file", tree + "/to-file");
  fs::create_symlink(dir / "nowhere", tree + "/dangling");
  ASSERT_EQ(::mkfifo((tree + "/a/fifo").c_str(), 0600), 0);

  ASSERT_TRUE(RemoveTree(tree));
  EXPECT_FALSE(present(tree));
  // What the links led to is untouched.
  std::ifstream kept(outside + "/inner/file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

TEST(RemoveTree, ALinkOrAFileAtThePathGoesItselfAndNothingThereIsSuccess) {
  ScratchDir dir;
  fs::create_directory(dir / "directory");
  std::ofstream(dir / "directory/file") << "kept";
  fs::create_directory_symlink(dir / "directory", dir / "link");
  ASSERT_TRUE(RemoveTree(dir / "link"));
  EXPECT_FALSE(present(dir / "link"));
  EXPECT_TRUE(present(dir / "directory/file"));

  std::ofstream(dir / "file") << "x";
  ASSERT_TRUE(RemoveTree(dir / "file"));
  EXPECT_FALSE(present(dir / "file"));

  EXPECT_TRUE(RemoveTree(dir / "missing"));
}

// One directory open at a time: a tree far deeper than the open-file limit
// and than PATH_MAX goes whole.
TEST(RemoveTree, ATreeDeeperThanTheOpenFileLimitAndPathMax) {
  ScratchDir dir;
  const std::string tree = dir / "tree";
  fs::create_directory(tree);
  constexpr int kDepth = 600;  // 600 levels of 20 bytes: three times PATH_MAX
  makeChain(tree, kDepth);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const orvane::Status removed = RemoveTree(tree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(present(tree));
}

namespace {

// The removal of a tree whose one entry cannot go, as an account that may not
// write one of its directories; root may write any, so it runs as nobody.
std::string removeAsNobody(const std::string& tree) {
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(2);
    }
    const orvane::Status removed = RemoveTree(tree);
    const std::string message = removed ? "removed" : removed.error().Message();
    (void)!::write(ends[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string message;
  char buffer[512];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
    message.append(buffer, static_cast<size_t>(got));
  ::close(ends[0]);
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  return message;
}

}  // namespace

TEST(RemoveTree, AnEntryThatCannotGoIsNamedAndTheRestStillGoes) {
  ScratchDir dir;
  const std::string tree = dir / "tree";
  fs::create_directories(tree + "/locked");
  fs::create_directories(tree + "/open/deeper");
  std::ofstream(tree + "/locked/file") << "x";
  std::ofstream(tree + "/open/deeper/file") << "x";
  std::ofstream(tree + "/zfile") << "x";
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  }
  fs::permissions(tree + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(removeAsNobody(tree), "unlink " + tree + "/locked/file: permission denied");
  fs::permissions(tree + "/locked", fs::perms::owner_all);
  EXPECT_TRUE(present(tree + "/locked/file"));
  EXPECT_FALSE(present(tree + "/open"));
  EXPECT_FALSE(present(tree + "/zfile"));
}
