// The command runner, the kubeconfig search and the file helpers, with real
// children and real files.
#include "installer/common/common.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "installer/common/failure_hints.hpp"
#include "installer/common/kubeconfig.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using orvane::installer::CommandResult;
using orvane::installer::FileExists;
using orvane::installer::findKubeconfig;
using orvane::installer::JoinPath;
using orvane::installer::MakeDirectories;
using orvane::installer::RunCommand;
using orvane::installer::RunCommandStdout;
using orvane::installer::RunCommandWithOutput;
using orvane::installer::StatusFromWait;
using orvane::installer::WriteFile;

namespace {

using orvane::testing_support::ScratchDir;

using orvane::testing_support::ScopedEnvironment;

// The temporary stream closes at the end of its statement, so the content is in the file before
// the mode is set. The mode replaces whatever the umask left, and the default includes the execute
// bit, so a script written this way can be run at once. A test that needs a file it cannot execute
// passes its own mode.
void writeText(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_all) {
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// Success gives the empty string, so one comparison covers both the outcome and the text:
// comparing with "" asserts that the call succeeded.
std::string errorText(const orvane::Status& status) { return status ? "" : status.error().Message(); }

}  // namespace

// The middle line goes to standard error, so it can only land between the other two if both
// streams lead to the same place; two pipes read separately would lose the order. The exit status
// of 1 also shows that a failing command keeps its output.
TEST(RunCommand, CapturesBothStreamsInWriteOrderAndReportsTheExitStatus) {
  CommandResult result = RunCommand("/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 1"});
  EXPECT_EQ(result.output, "one\ntwo\nthree\n");
  EXPECT_EQ(errorText(result.status), "exit status 1");
}

// The final line feed stays in the output. A caller that compares the text with a bare word has to
// trim it first.
TEST(RunCommand, ReturnsOutputExactlyAsWritten) {
  CommandResult result = RunCommand("printf", {"active\n"});
  EXPECT_TRUE(result.status);
  EXPECT_EQ(result.output, "active\n");
}

TEST(RunCommand, PassesArgumentsUnchangedWithoutAShell) {
  // Values that a shell would split, expand, run or drop. The empty string must arrive as an
  // argument of its own, shown as [], and the last one is a backslash followed by the letter n,
  // not a line feed.
  const std::vector<std::string> arguments = {"a b", "$(touch /tmp/orvane-never)", "'q'", "\"d\"", ";|&*", "", "\\n"};
  // With -c, the word after the script becomes $0. The filler "sh" takes that place, so the
  // appended arguments start at $1 and "$@" holds all of them; without it the first one would be
  // missing from the output.
  std::vector<std::string> argv = {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CommandResult result = RunCommand("/bin/sh", argv);
  EXPECT_TRUE(result.status);
  EXPECT_EQ(result.output, "[a b][$(touch /tmp/orvane-never)]['q'][\"d\"][;|&*][][\\n]");
  // This file would appear only if some shell had carried out the command substitution on the way.
  EXPECT_FALSE(FileExists("/tmp/orvane-never"));
}

TEST(RunCommand, GivesTheChildTheNullDeviceAsStandardInputWhateverOursIs) {
  // Once with our own standard input open, once with it closed.
  const std::string read_link = "readlink /proc/self/fd/0 || echo closed";
  // The link of descriptor 0 names what the child reads from. The word "closed" is printed only
  // when readlink fails because the child has no descriptor 0.
  EXPECT_EQ(RunCommand("/bin/sh", {"-c", read_link}).output, "/dev/null\n");
  // The copy keeps our standard input alive so that it can be put back. While descriptor 0 is
  // closed, the next file or pipe this process opens gets number 0, so the runner has to cope with
  // one of its own descriptors landing there.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDIN_FILENO);
  // Only the run itself happens with descriptor 0 closed; the result is kept and checked once
  // standard input is back.
  CommandResult with_closed_input = RunCommand("/bin/sh", {"-c", read_link});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(with_closed_input.output, "/dev/null\n");
}

// A descriptor number above any open-file limit makes the C library refuse to
// set it up as the child's standard input: the command ends with that
// setting named, and the child never runs (it would have read our own
// standard input instead).
TEST(RunCommand, ASpawnSettingThatFailsEndsTheCommandBeforeTheChildRuns) {
  ScratchDir dir;
  const fs::path ran = dir.path() / "ran";
  const int impossible = std::numeric_limits<int>::max();
  const orvane::Status status =
      orvane::installer::RunCommandWithInput("/bin/sh", {"-c", "touch \"$0\"", ran.string()}, impossible);
  EXPECT_EQ(errorText(status), "spawn settings for /bin/sh: standard input from descriptor " +
                                   std::to_string(impossible) + ": bad file descriptor");
  EXPECT_FALSE(fs::exists(ran));
}

TEST(RunCommand, TheOutcomeIsKnownEvenWithSIGCHLDIgnored) {
  // With SIGCHLD ignored the kernel would reap the child itself and no wait
  // could tell how it ended; the runner takes SIGCHLD for the life of each
  // child, and gives the caller's disposition back afterwards.
  struct sigaction ignore {
  }, old{}, after{};
  // The disposition has to be in place before the children start, because the kernel looks at it
  // when a child ends.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  CommandResult result = RunCommand("/bin/sh", {"-c", "echo ran; exit 3"});
  // Both ways of running a command are tried under the same ignored signal, one with a failing
  // child and one with a successful one.
  orvane::Status passed_through = RunCommandWithOutput("/bin/sh", {"-c", "exit 0"});
  ::sigaction(SIGCHLD, &old, &after);
  EXPECT_EQ(errorText(result.status), "exit status 3");
  EXPECT_EQ(result.output, "ran\n");
  EXPECT_TRUE(passed_through.has_value());
  // The second sigaction call restores the test's original disposition and at the same time
  // reports the one it replaced. Finding SIG_IGN there shows that the runner had put the caller's
  // setting back after its last child.
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

// A program that leaves a descendant holding its output open (a daemon it
// started, a child it could not stop) ends the command when it ends itself.
TEST(RunCommand, ADescendantHoldingTheOutputOpenDoesNotHoldTheRun) {
  // The background sleep inherits the write end of the output, so a reader waiting for end of file
  // would sit there for 617 seconds. The runner has to take the exit of the shell as the end of
  // the command and still deliver what was written before it. The unusual duration lets the pkill
  // pattern pick out this one process by its full command line.
  CommandResult result = RunCommand("/bin/sh", {"-c", "echo before; (exec sleep 617 &); exit 4"});
  EXPECT_EQ(errorText(result.status), "exit status 4");
  EXPECT_EQ(result.output, "before\n");
  ::system("pkill -f '^sleep 617$'");
}

// The warning is written between two lines of standard output, so it would show up in the middle
// if the streams were joined. Dropping standard error does not touch the exit status.
TEST(RunCommandStdout, CapturesStandardOutputOnlyAndDiscardsStandardError) {
  CommandResult result = RunCommandStdout("/bin/sh", {"-c", "echo one; echo warning >&2; echo two; exit 4"});
  EXPECT_EQ(result.output, "one\ntwo\n");
  EXPECT_EQ(errorText(result.status), "exit status 4");
}

TEST(RunCommand, ErrorTexts) {
  ScratchDir dir;
  const fs::path not_executable = dir.path() / "not-executable";
  // No execute bit is set for anyone. Even root needs at least one to execute a file, so the
  // expected error does not depend on who runs the test.
  writeText(not_executable, "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path bad_format = dir.path() / "bad-format";
  // This file may be executed but has no "#!" line, so the kernel rejects its format. A shell
  // would fall back to reading it as a script; the expected error shows that the runner does not.
  writeText(bad_format, "no interpreter line\n", fs::perms::owner_all);

  // glibc's posix_spawn learns why exec failed from the child, which shares
  // its memory until then (CLONE_VFORK). qemu's user-mode emulation runs
  // that child as a plain fork, so there the child only exits with 127: the
  // arm64 build's run under emulation leaves those rows out.
  const char* emulated = std::getenv("ORVANE_TEST_EMULATED");
  // An empty variable counts the same as an unset one: the exec failure rows are run.
  const bool exec_failures_reported = emulated == nullptr || *emulated == '\0';
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string error;
    // Marks the rows whose error comes from the exec itself. The program missing from PATH is not
    // marked, since its error comes from the lookup and is expected under emulation too.
    bool exec_failure = false;
  };
  // In the last two rows the shell sends the signal to itself through $$, so the wait status
  // carries a signal instead of an exit code.
  const Case cases[] = {
      {"orvane-no-such-program", {}, "exec: \"orvane-no-such-program\": executable file not found in $PATH"},
      {not_executable.string(), {}, "fork/exec " + not_executable.string() + ": permission denied", true},
      {bad_format.string(), {}, "fork/exec " + bad_format.string() + ": exec format error", true},
      {(dir.path() / "missing").string(),
       {},
       "fork/exec " + (dir.path() / "missing").string() + ": no such file or directory",
       true},
      {"/bin/sh", {"-c", "exit 3"}, "exit status 3"},
      {"/bin/sh", {"-c", "kill -KILL $$"}, "signal: killed"},
      {"/bin/sh", {"-c", "kill -TERM $$"}, "signal: terminated"},
  };
  for (const Case& c : cases) {
    // A row that is left out is named in the log, so a passing run under emulation does not hide
    // what it skipped.
    if (c.exec_failure && !exec_failures_reported) {
      std::cout << "[ left out ] " << c.name << ": exec failures are not reported under " << emulated << "\n";
      continue;
    }
    CommandResult result = RunCommand(c.name, c.arguments);
    EXPECT_EQ(errorText(result.status), c.error) << c.name;
    // The same command is run a second time with its output passed through, because both functions
    // must report the same text for the same failure.
    EXPECT_EQ(errorText(RunCommandWithOutput(c.name, c.arguments)), c.error) << c.name;
  }
}

TEST(StatusFromWait, TextOfEachOutcome) {
  // Synthesized statuses, so that no test has to crash a process.
  struct Case {
    int wait_status;
    std::string error;
  };
  // On Linux a wait status holds the exit code in its second byte, the signal in its low seven
  // bits and the core flag in the bit above them. So 3 << 8 is 768 and reads as exit status 3,
  // while SIGSEGV with the flag is 11 + 128 = 139 and reads as a segmentation fault with a core
  // dump.
  const Case cases[] = {
      {0, ""},
      {3 << 8, "exit status 3"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGSEGV, "signal: segmentation fault"},
      {SIGSEGV | WCOREFLAG, "signal: segmentation fault (core dumped)"},
      {SIGABRT | WCOREFLAG, "signal: aborted (core dumped)"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(StatusFromWait(c.wait_status)), c.error) << c.wait_status;
}

TEST(RunCommand, RefusesAProgramFoundThroughARelativePathEntry) {
  ScratchDir dir;
  writeText(dir.path() / "orvane-relative-tool", "#!/bin/sh\necho ran\n");
  ScopedEnvironment env;
  // The relative entry comes first, so the search meets the tool there before it reaches the
  // system directories.
  env.Set("PATH", "relative-dir:/usr/bin:/bin");
  // The working directory belongs to the whole process. It has to change for the relative entry to
  // resolve, and it is put back before the checks so that later tests start where they expect to.
  const fs::path cwd = fs::current_path();
  fs::create_directory(dir.path() / "relative-dir");
  fs::rename(dir.path() / "orvane-relative-tool", dir.path() / "relative-dir" / "orvane-relative-tool");
  fs::current_path(dir.path());
  CommandResult result = RunCommand("orvane-relative-tool", {});
  fs::current_path(cwd);
  EXPECT_EQ(errorText(result.status),
            "exec: \"orvane-relative-tool\": cannot run executable found relative to current directory");
  // The tool is executable and would print "ran", so empty output shows that it was found and
  // refused, not started.
  EXPECT_EQ(result.output, "");
}

TEST(RunCommand, KubectlGetsTheFoundKubeconfigReplacingAnInheritedOne) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "sudo-home" / ".kube");
  writeText(dir.path() / "sudo-home" / ".kube" / "config", "");
  // The fake kubectl prints every KUBECONFIG entry it sees.
  writeText(dir.path() / "bin" / "kubectl", "#!/bin/sh\nenv | grep '^KUBECONFIG=' || echo none\n");
  ScopedEnvironment env;
  env.Set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  env.Set("KUBECONFIG", (dir.path() / "missing").string());
  env.Set("SUDO_USER", "someone");
  env.Set("SUDO_HOME", (dir.path() / "sudo-home").string());
  const std::string found = (dir.path() / "sudo-home" / ".kube" / "config").string();

  CommandResult result = RunCommand("kubectl", {});
  EXPECT_EQ(result.output, "KUBECONFIG=" + found + "\n");

  // Only the exact name counts: a path to kubectl gets no search, and no
  // child ever inherits our KUBECONFIG.
  result = RunCommand((dir.path() / "bin" / "kubectl").string(), {});
  EXPECT_EQ(result.output, "none\n");
}

TEST(RunCommand, KubectlRunsWithTheUnchangedEnvironmentWhenNoKubeconfigExists) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "bin");
  writeText(dir.path() / "bin" / "kubectl", "#!/bin/sh\nenv | grep '^KUBECONFIG=' || echo none\n");
  ScopedEnvironment env;
  env.Set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  env.Set("KUBECONFIG", std::nullopt);
  env.Set("SUDO_USER", std::nullopt);
  env.Set("HOME", (dir.path() / "no-home").string());
  // These two paths are fixed and cannot be redirected through the environment. On a host that has
  // either, the search would find it and "none" would be the wrong expectation.
  if (FileExists("/etc/kubernetes/admin.conf") || FileExists("/root/.kube/config")) {
    GTEST_SKIP() << "this host has a kubeconfig at a fixed path";
  }
  EXPECT_EQ(RunCommand("kubectl", {}).output, "none\n");
}

// The rows show the order: KUBECONFIG if its path exists, then the config under SUDO_HOME when
// SUDO_USER is set, then the one under HOME, and an empty string when nothing is found. A
// candidate that is missing is passed over without an error.
TEST(FindKubeconfig, SearchOrder) {
  ScratchDir dir;
  const fs::path& root = dir.path();
  auto make = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    writeText(p, "");
    return p.string();
  };
  const std::string explicit_config = make(root / "explicit");
  const std::string sudo_home_config = make(root / "sudo-home" / ".kube" / "config");
  const std::string home_config = make(root / "home" / ".kube" / "config");
  fs::create_directories(root / "dir-home" / ".kube" / "config");  // a directory counts too

  if (FileExists("/etc/kubernetes/admin.conf") || FileExists("/root/.kube/config")) {
    GTEST_SKIP() << "this host has a kubeconfig at a fixed path";
  }
  using Env = std::optional<std::string>;
  struct Case {
    // An absent value stands for an unset variable and "" for one that is set but empty. Both must
    // let the search go on.
    Env kubeconfig, sudo_user, sudo_home, home;
    std::string expected;
    bool from_sudo_user = false;  // announced on standard error
  };
  const Case cases[] = {
      {explicit_config, "someone", (root / "sudo-home").string(), (root / "home").string(), explicit_config},
      {(root / "missing").string(), "someone", (root / "sudo-home").string(), (root / "home").string(),
       sudo_home_config, true},
      {"", "someone", (root / "sudo-home").string(), (root / "home").string(), sudo_home_config, true},
      // SUDO_HOME without SUDO_USER is not consulted.
      {std::nullopt, std::nullopt, (root / "sudo-home").string(), (root / "home").string(), home_config},
      {std::nullopt, "someone", (root / "no-such-home").string(), (root / "home").string(), home_config},
      {std::nullopt, std::nullopt, std::nullopt, (root / "dir-home").string(),
       (root / "dir-home" / ".kube" / "config").string()},
      // Plain concatenation: a trailing slash gives a double slash.
      {std::nullopt, std::nullopt, std::nullopt, (root / "home").string() + "/",
       (root / "home").string() + "//.kube/config"},
      {std::nullopt, std::nullopt, std::nullopt, (root / "nothing").string(), ""},
      {std::nullopt, std::nullopt, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    ScopedEnvironment env;
    env.Set("KUBECONFIG", c.kubeconfig);
    env.Set("SUDO_USER", c.sudo_user);
    env.Set("SUDO_HOME", c.sudo_home);
    env.Set("HOME", c.home);
    // The capture surrounds the one call, so the comparison below also checks that nothing is
    // printed when the config did not come from the sudo user.
    testing::internal::CaptureStderr();
    EXPECT_EQ(findKubeconfig(), c.expected);
    const std::string announced = testing::internal::GetCapturedStderr();
    EXPECT_EQ(announced, c.from_sudo_user ? "[INFO] Using kubeconfig from sudo user: " + c.expected + "\n" : "");
  }
}

TEST(WriteFile, CreatesWithTheGivenBitsAndKeepsAnExistingFilesMode) {
  ScratchDir dir;
  const std::string path = (dir.path() / "file").string();
  // The umask is fixed so that the expected bits are known on every host: 0666 without 022 gives
  // 0644. It applies to the whole process, hence the saved value that goes back at the end.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(WriteFile(path, "first", 0666));
  struct stat status {};
  ::stat(path.c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0644u);  // reduced by the umask

  ::chmod(path.c_str(), 0600);
  // The mode argument counts only when the file is created. Had it been applied here, the file
  // would show 0755 instead of 0600.
  ASSERT_TRUE(WriteFile(path, "second, longer", 0755));
  ::stat(path.c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second, longer");
  ::umask(old_mask);
}

TEST(WriteFile, OverALongerFileLeavesExactlyTheNewContent) {
  ScratchDir dir;
  const std::string path = (dir.path() / "file").string();
  writeText(path, "a much longer earlier content\nwith two lines\n");
  // Five bytes go over a longer text, so anything left of the old content would follow "short" in
  // the result.
  ASSERT_TRUE(WriteFile(path, "short", 0644));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "short");
}

// A script that bash is running is read from its file as bash goes along,
// and a killed run must never leave half a file: the new content replaces
// the file whole, and whoever holds the old one open keeps reading it.
TEST(WriteFile, ReplacesTheFileWholeAndAnOpenReaderKeepsTheOldContent) {
  ScratchDir dir;
  const std::string path = (dir.path() / "script.sh").string();
  writeText(path, "old content\n");
  ::chown(path.c_str(), 65534, 65534);
  ::chmod(path.c_str(), 0750);
  // Opened before the write and not yet read, so the old text checked below cannot come from the
  // stream's buffer. It has to come from the old file, which lives on while this descriptor is
  // open.
  std::ifstream reader(path);
  ASSERT_TRUE(WriteFile(path, "new content\n", 0755));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old content\n");
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new content\n");
  struct stat status {};
  ::stat(path.c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0750u);  // an existing file keeps its mode and owner
  // 65534 differs from the user running the test, so a replacement file that was not given the old
  // owner would be noticed. Handing the file over with chown takes root rights.
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  // One entry in the directory means that no temporary file is left beside the finished one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFile, FailsInAMissingDirectoryAndCreatesNothing) {
  ScratchDir dir;
  const std::string path = (dir.path() / "missing" / "file").string();
  orvane::Status written = WriteFile(path, "x", 0644);
  // The error names the path the caller gave. Parent directories are not created on the way, so a
  // caller has to make them first.
  EXPECT_EQ(errorText(written), "open " + path + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(MakeDirectories, CreatesParentsAcceptsExistingAndRefusesAFile) {
  ScratchDir dir;
  const std::string nested = (dir.path() / "a" / "b" / "c").string();
  ASSERT_TRUE(MakeDirectories(nested + "/", 0750));
  EXPECT_TRUE(fs::is_directory(nested));
  // An existing directory counts as success even when the requested mode differs from the one it
  // was made with.
  EXPECT_TRUE(MakeDirectories(nested, 0700));
  writeText(dir.path() / "file", "");
  EXPECT_EQ(errorText(MakeDirectories((dir.path() / "file").string(), 0750)),
            "mkdir " + (dir.path() / "file").string() + ": not a directory");
  // The message names the component that stands in the way, "file", and not the full path that was
  // asked for.
  EXPECT_EQ(errorText(MakeDirectories((dir.path() / "file" / "sub").string(), 0750)),
            "mkdir " + (dir.path() / "file").string() + ": not a directory");
}

TEST(FileExists, FollowsLinks) {
  ScratchDir dir;
  writeText(dir.path() / "target", "");
  fs::create_symlink(dir.path() / "target", dir.path() / "good-link");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling-link");
  EXPECT_TRUE(FileExists((dir.path() / "good-link").string()));
  EXPECT_TRUE(FileExists(dir.path().string()));
  EXPECT_FALSE(FileExists((dir.path() / "dangling-link").string()));
  // Looking below a regular file fails with a different system error than a missing name, and must
  // still come out as plain false.
  EXPECT_FALSE(FileExists((dir.path() / "target" / "under-a-file").string()));
}

TEST(JoinPath, JoinsAndCleans) {
  EXPECT_EQ(JoinPath({"/opt/otel-collector", "bin"}), "/opt/otel-collector/bin");
  EXPECT_EQ(JoinPath({"/etc/otel-collector/", "config.yaml"}), "/etc/otel-collector/config.yaml");
  // The double slash shrinks to one, "." is dropped and "c/.." cancels out, which leaves /a/b/d.
  EXPECT_EQ(JoinPath({"/a//b/", "./c/../d"}), "/a/b/d");
  // An empty element is skipped; joining it with a slash would turn a relative path into the
  // absolute "/x".
  EXPECT_EQ(JoinPath({"", "x"}), "x");
}

// The hints themselves, on a full TMPDIR and a read-only /etc, are the
// command tier's (they need a private mount namespace); here, the outcomes
// that must pass unchanged.
TEST(FailureHints, OnlyAKnownCauseGetsAHint) {
  using orvane::installer::ExplainDownloadFailure;
  using orvane::installer::ExplainUseraddFailure;
  EXPECT_TRUE(ExplainDownloadFailure({}, "/tmp"));
  EXPECT_TRUE(ExplainUseraddFailure({}));
  // Another curl failure, and a write failure where there is room.
  const std::string room = ::testing::TempDir();
  EXPECT_EQ(ExplainDownloadFailure(orvane::Fail("exit status 22"), room).error().Hint(), "");
  const orvane::Status written = ExplainDownloadFailure(orvane::Fail("exit status 23"), room);
  EXPECT_EQ(written.error().Message(), "exit status 23");
  EXPECT_EQ(written.error().Hint(), "");
}
