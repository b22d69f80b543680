// What the host programs get of our environment: the short list, root's
// HOME, and a PATH of the directories that pass the path rule.
#include "support/child_environment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/safe_path.hpp"
#include "test_support.hpp"

using orvane::support::BuildChildEnvironment;
using orvane::support::ChildEnvironment;
using orvane::testing_support::ScratchDir;

namespace {

ChildEnvironment build(std::vector<std::string> entries) {
  std::vector<char*> pointers;
  for (std::string& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return BuildChildEnvironment(pointers.data());
}

bool has(const ChildEnvironment& environment, const std::string& entry) {
  return std::find(environment.entries.begin(), environment.entries.end(), entry) != environment.entries.end();
}

TEST(ChildEnvironment, KeepsTheShortListAndNothingElse) {
  const ChildEnvironment environment = build({
      "https_proxy=http://proxy:3128",
      "NO_PROXY=localhost",
      "LANG=C.UTF-8",
      "LC_ALL=de_DE.UTF-8",
      "TZ=Europe/Berlin",
      "TERM=xterm-256color",
      // What would make a program read another account's files or run its code.
      "HOME=/home/tenant",
      "CURL_HOME=/home/tenant",
      "XDG_CONFIG_HOME=/home/tenant/.config",
      "TAR_OPTIONS=--checkpoint-action=exec=x",
      "GZIP=-S x",
      "BASH_ENV=/home/tenant/env",
      "ENV=/home/tenant/env",
      "LD_PRELOAD=/home/tenant/lib.so",
      "LD_LIBRARY_PATH=/home/tenant",
      "SYSTEMD_PAGER=/home/tenant/pager",
      "PAGER=/home/tenant/pager",
      "KUBECONFIG=/home/tenant/kube",
      "SUDO_USER=tenant",
      "GCONV_PATH=/home/tenant",
      "LOCPATH=/home/tenant",
      "TZDIR=/home/tenant",
      "TERMINFO=/home/tenant",
      // Named by a path: the C library would read that file.
      "LC_MESSAGES=/home/tenant/locale",
      "LANGUAGE=../../home/tenant",
      "TZ=:/home/tenant/zone",
  });
  EXPECT_EQ(environment.entries,
            (std::vector<std::string>{"https_proxy=http://proxy:3128", "NO_PROXY=localhost", "LANG=C.UTF-8",
                                      "LC_ALL=de_DE.UTF-8", "TZ=Europe/Berlin", "TERM=xterm-256color",
                                      "HOME=" + orvane::support::RootHome()}));
}

TEST(ChildEnvironment, TheFirstOfTwoEntriesOfOneNameIsTheOneThatCounts) {
  const ChildEnvironment environment = build({"TZ=/home/tenant/zone", "TZ=UTC"});
  EXPECT_FALSE(has(environment, "TZ=UTC"));
  EXPECT_FALSE(has(environment, "TZ=/home/tenant/zone"));
}

TEST(ChildEnvironment, PathHoldsTheDirectoriesThatPassTheRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another account";
  ScratchDir scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  const std::string theirs = scratch / "theirs";
  const std::string ours = scratch / "ours";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 64999, 64999), 0);
  ASSERT_EQ(::mkdir(ours.c_str(), 0755), 0);
  const std::string missing = scratch / "missing";

  const ChildEnvironment environment = build({"PATH=" + theirs + ":" + ours + "::relative:" + missing});
  // The relative entries stay in the search (a program found through one is
  // refused by name); the child's PATH has only what passed.
  EXPECT_EQ(environment.search_path, (std::vector<std::string>{ours, ".", "relative"}));
  EXPECT_TRUE(has(environment, "PATH=" + ours));
  ASSERT_EQ(environment.left_out.size(), 1U);
  EXPECT_EQ(environment.left_out[0].substr(0, theirs.size() + 2), theirs + ": ");
}

TEST(ChildEnvironment, NoDirectoryLeftMeansNoPathRatherThanAnEmptyOne) {
  const ChildEnvironment environment = build({"PATH=relative"});
  for (const std::string& entry : environment.entries) EXPECT_FALSE(entry.starts_with("PATH=")) << entry;
}

}  // namespace
