#include "support/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/file_descriptor.hpp"
#include "support/quote.hpp"
#include "support/step_points.hpp"

extern char** environ;

namespace orvane::support {
namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) && (status.st_mode & 0111) != 0;
}

}  // namespace

// Finds the program the way a shell-less exec must: names with a slash are
// used as given; other names are searched in PATH. A match found through a
// relative PATH entry (an empty entry means ".") is refused, so a writable
// working directory can never supply the program we run as root.
Result<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string search_path = environmentValue("PATH");
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    const std::string directory = end > start ? search_path.substr(start, end - start) : std::string(".");
    std::string candidate = directory + "/" + name;
    if (isExecutableFile(candidate)) {
      if (candidate.front() != '/') {
        return Fail("exec: " + QuoteText(name) + ": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    start = end + 1;
  }
  return Fail("exec: " + QuoteText(name) + ": executable file not found in $PATH");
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
// posix_spawn takes plain char pointers. The extra entry, when given, takes
// the place of any inherited entry of the same name.
struct ChildCommand {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> environment;

  ChildCommand(const std::string& name, const std::vector<std::string>& arguments,
               const std::string& environment_entry)
      : storage{name} {
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    if (!environment_entry.empty()) storage.push_back(environment_entry);
    for (size_t i = 0; i <= arguments.size(); ++i) argv.push_back(storage[i].data());
    argv.push_back(nullptr);
    const size_t name_length = environment_entry.find('=') + 1;  // the name and its "="
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (environment_entry.empty() || std::strncmp(*entry, environment_entry.c_str(), name_length) != 0) {
        environment.push_back(*entry);
      }
    }
    if (!environment_entry.empty()) environment.push_back(storage.back().data());
    environment.push_back(nullptr);
  }
};

// What posix_spawn does in the child before exec: the null device on standard
// input whatever ours is (even closed), the output streams as the mode says,
// and no blocked or ignored signals of ours inherited.
class SpawnSettings {
 public:
  SpawnSettings(OutputMode mode, int pipe_write_end) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (captures(mode)) ::posix_spawn_file_actions_adddup2(&actions_, pipe_write_end, STDOUT_FILENO);
    if (mode == OutputMode::kMerged) {
      ::posix_spawn_file_actions_adddup2(&actions_, pipe_write_end, STDERR_FILENO);
    } else if (mode == OutputMode::kStdoutOnly || mode == OutputMode::kDiscardStderr) {
      ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    ::posix_spawnattr_init(&attributes_);
    sigset_t signals;
    sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(&attributes_, &signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGCHLD);
    ::posix_spawnattr_setsigdefault(&attributes_, &signals);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The child's wait status; a failed wait is an error of its own, since the
// command's outcome is then unknown (for example when SIGCHLD is ignored and
// the kernel has already reaped the child).
Result<int> waitFor(pid_t pid) {
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + ErrnoText(errno));
  }
  return wait_status;
}

}  // namespace

CommandResult RunProgram(const std::string& path, const std::string& name, const std::vector<std::string>& arguments,
                         OutputMode mode, const std::string& environment_entry) {
  // A child whose output we capture answers a question (id, getent, systemctl
  // show); the others act on the host.
  ORVANE_STEP(captures(mode) ? "query" : "run", StepCommandText(name, arguments));
  ChildCommand command(name, arguments, environment_entry);

  FileDescriptor read_end, write_end;
  if (captures(mode)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {"", Fail("pipe: " + ErrnoText(errno))};
    read_end = FileDescriptor(ends[0]);
    write_end = FileDescriptor(ends[1]);
  }
  const SpawnSettings settings(mode, write_end.Get());
  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, path.c_str(), settings.Actions(), settings.Attributes(),
                                        command.argv.data(), command.environment.data());
  write_end.Reset();  // so the read below ends when the child's copies close
  if (spawn_error != 0) return {"", Fail("fork/exec " + path + ": " + ErrnoText(spawn_error))};

  Result<std::string> output = captures(mode) ? support::ReadAll(read_end.Get(), "command output") : std::string();
  Result<int> wait_status = waitFor(pid);
  if (!output) return {"", std::unexpected(output.error())};
  if (!wait_status) return {std::move(*output), std::unexpected(wait_status.error())};
  return {std::move(*output), StatusFromWait(*wait_status)};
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
