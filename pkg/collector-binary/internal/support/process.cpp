#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "support/child_environment.hpp"
#include "support/console.hpp"
#include "support/file_descriptor.hpp"
#include "support/interrupt.hpp"
#include "support/quote.hpp"
#include "support/safe_path.hpp"
#include "support/step_points.hpp"

namespace orvane::support {
namespace {

// Each program passed over is said once in a run, not at every lookup.
void warnOnce(const std::string& text) {
  static std::set<std::string> said;
  if (said.insert(text).second) console::Out("Warning: " + text);
}

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) && (status.st_mode & 0111) != 0;
}

}  // namespace

namespace {

// The search FindProgram makes: the first candidate that passes the rule,
// or a match through a relative entry; when there is neither, the first
// candidate passed over (a file that fails the rule, or one in a directory
// of PATH left out for it) and the rule's error.
struct Search {
  std::optional<std::string> found;
  std::optional<PassedOverProgram> passed_over;
  bool relative = false;
};

Search searchPath(const std::string& name) {
  Search search;
  const ChildEnvironment environment = CurrentChildEnvironment();
  for (const std::string& directory : environment.search_path) {
    std::string candidate = directory + "/" + name;
    if (!isExecutableFile(candidate)) continue;
    if (candidate.front() != '/') {
      search.relative = true;
      return search;
    }
    if (Result<TrustedPath> trusted = CheckTrustedPath(candidate, PathRule{.kind = PathKind::kFile}); !trusted) {
      warnOnce(candidate + " is left out of the program search: " + trusted.error().Message());
      if (!search.passed_over) search.passed_over = PassedOverProgram{candidate, std::move(trusted.error())};
      continue;
    }
    search.found = std::move(candidate);
    return search;
  }
  // A directory of PATH left out for the rule holds it: the same as a file
  // passed over.
  for (const std::string& left_out : environment.left_out) {
    const std::string directory = left_out.substr(0, left_out.find(": "));
    std::string candidate = directory + "/" + name;
    if (search.passed_over || directory.empty() || directory.front() != '/' || !isExecutableFile(candidate)) continue;
    if (Result<TrustedPath> trusted = CheckTrustedPath(directory, PathRule{}); !trusted) {
      search.passed_over = PassedOverProgram{std::move(candidate), std::move(trusted.error())};
    }
  }
  return search;
}

}  // namespace

// Finds the program the way a shell-less exec must: names with a slash are
// used as given; other names are searched in the directories of PATH that
// pass the path rule (see child_environment.hpp). A match found through a
// relative PATH entry (an empty entry means ".") is refused, so a writable
// working directory can never supply the program we run as root; a program
// file that another account can change is passed over, with one line.
Result<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  Search search = searchPath(name);
  if (search.relative) {
    return Fail("exec: " + QuoteText(name) + ": cannot run executable found relative to current directory");
  }
  if (search.found) return std::move(*search.found);
  return Fail("exec: " + QuoteText(name) + ": executable file not found in $PATH");
}

std::optional<PassedOverProgram> ProgramOnlyPassedOver(const std::string& name) {
  if (name.find('/') != std::string::npos) return std::nullopt;
  Search search = searchPath(name);
  if (search.found || search.relative) return std::nullopt;
  return std::move(search.passed_over);
}

namespace {

std::string signalText(int signal_number) {
  const char* description = ::strsignal(signal_number);
  std::string text = description != nullptr ? description : ("signal " + std::to_string(signal_number));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool captures(OutputMode mode) { return mode == OutputMode::kMerged || mode == OutputMode::kStdoutOnly; }

// The argument vector and environment of one child, owned here because
// posix_spawn takes plain char pointers. The environment is the one built
// for children (never ours), with the extra entry, when given, in the place
// of any entry of the same name.
struct ChildCommand {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> environment;

  ChildCommand(const std::string& name, const std::vector<std::string>& arguments, const std::string& environment_entry)
      : storage{name} {
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    const size_t argument_count = storage.size();
    const size_t name_length = environment_entry.find('=') + 1;  // the name and its "="
    ChildEnvironment built = CurrentChildEnvironment();
    for (std::string& entry : built.entries) {
      if (environment_entry.empty() || entry.compare(0, name_length, environment_entry, 0, name_length) != 0) {
        storage.push_back(std::move(entry));
      }
    }
    if (!environment_entry.empty()) storage.push_back(environment_entry);
    for (size_t i = 0; i < argument_count; ++i) argv.push_back(storage[i].data());
    argv.push_back(nullptr);
    for (size_t i = argument_count; i < storage.size(); ++i) environment.push_back(storage[i].data());
    environment.push_back(nullptr);
  }
};

// What posix_spawn does in the child before exec: the null device on standard
// input whatever ours is (even closed), or the descriptor we give it, the output streams as the mode says,
// and no blocked or ignored signals of ours inherited but SIGHUP's: a hang-up
// of our terminal must not end a child half-way. Each setting that the C
// library refuses (a descriptor it finds invalid, no memory) ends the
// command: a child started without it would run with the wrong descriptors
// or signals.
class SpawnSettings {
 public:
  SpawnSettings() = default;
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) ::posix_spawnattr_destroy(&attributes_);
  }

  // The error names the setting that failed, with the C library's reason.
  Status Prepare(OutputMode mode, int stdout_pipe, int stderr_pipe, int input) {
    TRY(setting(::posix_spawn_file_actions_init(&actions_), "file actions"));
    actions_ready_ = true;
    if (input >= 0) {
      TRY(setting(::posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO),
                  "standard input from descriptor " + std::to_string(input)));
    } else {
      TRY(setting(::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                  "standard input from /dev/null"));
    }
    TRY(setting(::posix_spawn_file_actions_adddup2(&actions_, stdout_pipe, STDOUT_FILENO),
                "standard output into its pipe"));
    if (mode == OutputMode::kMerged) {
      TRY(setting(::posix_spawn_file_actions_adddup2(&actions_, stdout_pipe, STDERR_FILENO),
                  "standard error into the output pipe"));
    } else if (mode == OutputMode::kPassThrough) {
      TRY(setting(::posix_spawn_file_actions_adddup2(&actions_, stderr_pipe, STDERR_FILENO),
                  "standard error into its pipe"));
    } else {
      TRY(setting(::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0),
                  "standard error to /dev/null"));
    }
    TRY(setting(::posix_spawnattr_init(&attributes_), "spawn attributes"));
    attributes_ready_ = true;
    sigset_t signals;
    sigemptyset(&signals);
    TRY(setting(::posix_spawnattr_setsigmask(&attributes_, &signals), "empty signal mask"));
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGCHLD);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    TRY(setting(::posix_spawnattr_setsigdefault(&attributes_, &signals), "default signal actions"));
    TRY(setting(::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
                "spawn flags"));
    return {};
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attributes() const { return &attributes_; }

 private:
  // The posix_spawn calls return their error number rather than set errno.
  static Status setting(int error_number, const std::string& name) {
    if (error_number == 0) return {};
    return Fail(name + ": " + ErrnoText(error_number));
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

// A child asked to end because the run was interrupted gets SIGTERM, and
// SIGKILL if it is still there this long after.
constexpr std::chrono::seconds kStopGrace{5};
constexpr long kPollNanoseconds = 100L * 1000 * 1000;

// One running child.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}

  // Once the run is interrupted: asks the child to end, and makes it end
  // when it is still there after the grace time.
  void StopIfInterrupted() {
    if (Interrupted() == 0 || forced_ || wait_status_) return;
    if (!asked_) {
      (void)::kill(pid_, SIGTERM);
      asked_ = true;
      asked_at_ = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - asked_at_ >= kStopGrace) {
      (void)::kill(pid_, SIGKILL);
      forced_ = true;
    }
  }

  // Whether the child has ended, reaping it if so.
  bool Ended() {
    if (!wait_status_) {
      int wait_status = 0;
      if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) wait_status_ = wait_status;
    }
    return wait_status_.has_value();
  }

  // The wait status; a failed wait is an error of its own, since the
  // command's outcome is then unknown (for example when SIGCHLD is ignored
  // and the kernel has already reaped the child).
  Result<int> Wait() {
    while (!wait_status_) {
      StopIfInterrupted();
      int wait_status = 0;
      const pid_t waited = ::waitpid(pid_, &wait_status, Interrupted() != 0 ? WNOHANG : 0);
      if (waited == pid_) {
        wait_status_ = wait_status;
      } else if (waited < 0 && errno != EINTR) {
        return Fail("wait: " + ErrnoText(errno));
      } else if (waited == 0) {
        const timespec tick{0, kPollNanoseconds};
        ::nanosleep(&tick, nullptr);
      }
    }
    return *wait_status_;
  }

 private:
  pid_t pid_;
  bool asked_ = false;
  bool forced_ = false;
  std::chrono::steady_clock::time_point asked_at_;
  std::optional<int> wait_status_;
};

// What a child's end interrupts: with SIGCHLD blocked except inside ppoll
// and a handler that does nothing, its end wakes the pump below without a
// race, and a pipe that a descendant of the child keeps open (a daemon it
// left behind, a process it could not stop) never holds the run.
void noteChildEnd(int /*unused*/) {}

class ChildEndWakesPoll {
 public:
  ChildEndWakesPoll() {
    struct sigaction action {};
    action.sa_handler = noteChildEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    (void)::sigaction(SIGCHLD, &action, &previous_action_);
    sigset_t child_end;
    sigemptyset(&child_end);
    sigaddset(&child_end, SIGCHLD);
    (void)::sigprocmask(SIG_BLOCK, &child_end, &previous_mask_);
    during_poll_ = previous_mask_;
    sigdelset(&during_poll_, SIGCHLD);
  }
  ChildEndWakesPoll(const ChildEndWakesPoll&) = delete;
  ChildEndWakesPoll& operator=(const ChildEndWakesPoll&) = delete;
  ~ChildEndWakesPoll() {
    (void)::sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
    (void)::sigaction(SIGCHLD, &previous_action_, nullptr);
  }
  const sigset_t* DuringPoll() const { return &during_poll_; }

 private:
  struct sigaction previous_action_ {};
  sigset_t previous_mask_{};
  sigset_t during_poll_{};
};

// Takes what a stream holds: into `captured`, or onto our own descriptor.
// What our console cannot take (closed, a pipe whose reader left, or full
// once the run is asked to end) is dropped, and the child goes on writing
// into our pipe as if nothing happened: our console never decides how a
// child ends, nor keeps an interrupted run from stopping it.
void deliver(int stream, std::string_view chunk, bool capture, std::string& captured) {
  if (capture) {
    captured.append(chunk);
  } else {
    console::Pass(stream == 0 ? STDOUT_FILENO : STDERR_FILENO, chunk);
  }
}

// Reads the child's output until both pipes reach their end, or the child
// has ended and what it left in the pipes is read.
Status pumpOutput(Child& child, const ChildEndWakesPoll& wake, int stdout_pipe, int stderr_pipe, bool capture,
                  std::string& captured) {
  struct pollfd watched[2] = {{stdout_pipe, POLLIN, 0}, {stderr_pipe, POLLIN, 0}};
  char buffer[8192];
  while (watched[0].fd >= 0 || watched[1].fd >= 0) {
    if (child.Ended()) {
      for (int stream = 0; stream < 2; ++stream) {
        if (watched[stream].fd < 0) continue;
        (void)::fcntl(watched[stream].fd, F_SETFL, ::fcntl(watched[stream].fd, F_GETFL) | O_NONBLOCK);
        ssize_t got = 0;
        while ((got = ::read(watched[stream].fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
          if (got > 0) deliver(stream, std::string_view(buffer, static_cast<size_t>(got)), capture, captured);
        }
      }
      return {};
    }
    const timespec tick{0, kPollNanoseconds};
    const int ready = ::ppoll(watched, 2, Interrupted() != 0 ? &tick : nullptr, wake.DuringPoll());
    child.StopIfInterrupted();
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail("poll: " + ErrnoText(errno));
    }
    for (int stream = 0; stream < 2; ++stream) {
      if (watched[stream].fd < 0 || watched[stream].revents == 0) continue;
      const ssize_t got = ::read(watched[stream].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail("read command output: " + ErrnoText(errno));
      if (got == 0) {
        watched[stream].fd = -1;  // negative: poll skips it
        continue;
      }
      deliver(stream, std::string_view(buffer, static_cast<size_t>(got)), capture, captured);
    }
  }
  return {};
}

}  // namespace

CommandResult RunProgram(const std::string& path, const std::string& name, const std::vector<std::string>& arguments,
                         OutputMode mode, const std::string& environment_entry, int input) {
  // A child whose output we capture answers a question (id, getent, systemctl
  // show); the others act on the host. The step names the program file the
  // search found, so that a test can tell which directories of PATH the run
  // took its programs from.
  ORVANE_STEP(captures(mode) ? "query" : "run", StepCommandText(path, arguments));
  if (const int signal_number = Interrupted()) return {"", std::unexpected(InterruptedError(signal_number))};
  ChildCommand command(name, arguments, environment_entry);

  // Every stream the child writes comes to us through a pipe, whether we keep
  // it or show it.
  FileDescriptor stdout_read, stdout_write, stderr_read, stderr_write;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {"", Fail("pipe: " + ErrnoText(errno))};
  stdout_read = FileDescriptor(ends[0]);
  stdout_write = FileDescriptor(ends[1]);
  if (mode == OutputMode::kPassThrough) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return {"", Fail("pipe: " + ErrnoText(errno))};
    stderr_read = FileDescriptor(ends[0]);
    stderr_write = FileDescriptor(ends[1]);
  }
  SpawnSettings settings;
  if (const Status prepared = settings.Prepare(mode, stdout_write.Get(), stderr_write.Get(), input); !prepared) {
    return {"", Fail("spawn settings for " + path, prepared.error())};
  }
  const ChildEndWakesPoll wake;
  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, path.c_str(), settings.Actions(), settings.Attributes(),
                                        command.argv.data(), command.environment.data());
  // So the reads below end when the child's copies close.
  stdout_write.Reset();
  stderr_write.Reset();
  if (spawn_error != 0) return {"", Fail("fork/exec " + path + ": " + ErrnoText(spawn_error))};

  Child child(pid);
  std::string output;
  const Status pumped = pumpOutput(child, wake, stdout_read.Get(), stderr_read.Get(), captures(mode), output);
  Result<int> wait_status = child.Wait();
  if (const int signal_number = Interrupted())
    return {std::move(output), std::unexpected(InterruptedError(signal_number))};
  if (!pumped) return {"", std::unexpected(pumped.error())};
  if (!wait_status) return {std::move(output), std::unexpected(wait_status.error())};
  return {std::move(output), StatusFromWait(*wait_status)};
}

void SettleInheritedProcessState() {
  (void)::signal(SIGCHLD, SIG_DFL);
  (void)::signal(SIGPIPE, SIG_IGN);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);  // the lowest free number: fd itself
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

Status StatusFromWait(int wait_status) {
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(wait_status)));
  }
  if (WIFSIGNALED(wait_status)) {
    return Fail("signal: " + signalText(WTERMSIG(wait_status)) + (WCOREDUMP(wait_status) ? " (core dumped)" : ""));
  }
  return Fail("exit status -1");
}

}  // namespace orvane::support
