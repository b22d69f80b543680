#include "installer/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "support/console.hpp"
#include "support/go_quote.hpp"

extern char** environ;

namespace orvane::installer {
namespace {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool IsExecutableFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  if (S_ISDIR(status.st_mode)) return false;
  return (status.st_mode & 0111) != 0;
}

// Finds the program the way a shell-less exec must: names with a slash are
// used as given; other names are searched in PATH. A match found through a
// relative PATH entry (an empty entry means ".") is refused, so a writable
// working directory can never supply the program we run as root.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string search_path = EnvironmentValue("PATH");
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string directory = search_path.substr(start, end - start);
    if (directory.empty()) directory = ".";
    std::string candidate = directory + "/" + name;
    if (IsExecutableFile(candidate)) {
      if (candidate.front() != '/') {
        return Fail("exec: " + support::GoQuote(name) +
                    ": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    start = end + 1;
  }
  return Fail("exec: " + support::GoQuote(name) + ": executable file not found in $PATH");
}

std::string SignalText(int signal_number) {
  const char* description = ::strsignal(signal_number);
  std::string text = description != nullptr ? description : ("signal " + std::to_string(signal_number));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Status StatusFromWait(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code == 0) return {};
    return Fail("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(wait_status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(wait_status));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return Fail(text);
  }
  return Fail("exit status -1");
}

enum class OutputMode { Capture, PassThrough, DiscardStderr };

struct ChildOutcome {
  std::string output;
  Status status;
};

void WriteErrnoAndExit(int error_pipe, int error_number) {
  // Only async-signal-safe calls between fork and exec.
  ssize_t ignored = ::write(error_pipe, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

ChildOutcome Run(const std::string& name, const std::vector<std::string>& arguments, OutputMode mode) {
  Result<std::string> path = LookPath(name);
  if (!path) return {"", std::unexpected(path.error())};

  // Everything the child needs is prepared before fork.
  std::vector<std::string> environment_storage;
  std::vector<char*> environment;
  char** child_environment = environ;
  if (name == "kubectl") {
    std::string kubeconfig = findKubeconfig();
    if (!kubeconfig.empty()) {
      for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "KUBECONFIG=", 11) == 0) continue;
        environment.push_back(*entry);
      }
      environment_storage.push_back("KUBECONFIG=" + kubeconfig);
      environment.push_back(environment_storage.back().data());
      environment.push_back(nullptr);
      child_environment = environment.data();
    }
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  std::string argv0 = name;
  argv.push_back(argv0.data());
  std::vector<std::string> argument_storage(arguments);
  for (std::string& argument : argument_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input < 0) return {"", std::unexpected(PathError("open", "/dev/null", errno))};
  int null_output = -1;
  if (mode == OutputMode::DiscardStderr) {
    null_output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_output < 0) {
      int saved = errno;
      ::close(null_input);
      return {"", std::unexpected(PathError("open", "/dev/null", saved))};
    }
  }
  int output_pipe[2] = {-1, -1};
  if (mode == OutputMode::Capture && ::pipe2(output_pipe, O_CLOEXEC) != 0) {
    int saved = errno;
    ::close(null_input);
    return {"", std::unexpected(Error("pipe: " + ErrnoText(saved)))};
  }
  int error_pipe[2] = {-1, -1};
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    int saved = errno;
    ::close(null_input);
    if (output_pipe[0] >= 0) { ::close(output_pipe[0]); ::close(output_pipe[1]); }
    if (null_output >= 0) ::close(null_output);
    return {"", std::unexpected(Error("pipe: " + ErrnoText(saved)))};
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(null_input, STDIN_FILENO) < 0) WriteErrnoAndExit(error_pipe[1], errno);
    if (mode == OutputMode::Capture) {
      if (::dup2(output_pipe[1], STDOUT_FILENO) < 0) WriteErrnoAndExit(error_pipe[1], errno);
      if (::dup2(output_pipe[1], STDERR_FILENO) < 0) WriteErrnoAndExit(error_pipe[1], errno);
    } else if (mode == OutputMode::DiscardStderr) {
      if (::dup2(null_output, STDERR_FILENO) < 0) WriteErrnoAndExit(error_pipe[1], errno);
    }
    // Children must not inherit our ignored or blocked signals.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(path->c_str(), argv.data(), child_environment);
    WriteErrnoAndExit(error_pipe[1], errno);
  }
  int fork_errno = errno;
  ::close(null_input);
  if (null_output >= 0) ::close(null_output);
  if (output_pipe[1] >= 0) ::close(output_pipe[1]);
  ::close(error_pipe[1]);
  if (pid < 0) {
    if (output_pipe[0] >= 0) ::close(output_pipe[0]);
    ::close(error_pipe[0]);
    return {"", std::unexpected(Error("fork/exec " + *path + ": " + ErrnoText(fork_errno)))};
  }

  // The error pipe closes on a successful exec; otherwise it carries errno.
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(error_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(error_pipe[0]);

  std::string output;
  if (output_pipe[0] >= 0) {
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(output_pipe[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buffer, static_cast<size_t>(n));
    }
    ::close(output_pipe[0]);
  }

  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) break;
  }
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    return {"", std::unexpected(Error("fork/exec " + *path + ": " + ErrnoText(exec_errno)))};
  }
  return {std::move(output), StatusFromWait(wait_status)};
}

}  // namespace

CommandResult RunCommand(const std::string& name, const std::vector<std::string>& arguments) {
  ChildOutcome outcome = Run(name, arguments, OutputMode::Capture);
  return {std::move(outcome.output), std::move(outcome.status)};
}

Status RunCommandWithOutput(const std::string& name, const std::vector<std::string>& arguments) {
  return Run(name, arguments, OutputMode::PassThrough).status;
}

Status RunCommandDiscardingStderr(const std::string& name, const std::vector<std::string>& arguments) {
  return Run(name, arguments, OutputMode::DiscardStderr).status;
}

std::string findKubeconfig() {
  std::string kubeconfig = EnvironmentValue("KUBECONFIG");
  if (!kubeconfig.empty() && FileExists(kubeconfig)) return kubeconfig;

  const std::string sudo_user = EnvironmentValue("SUDO_USER");
  if (!sudo_user.empty()) {
    const std::string sudo_home = EnvironmentValue("SUDO_HOME");
    if (!sudo_home.empty()) {
      std::string candidate = sudo_home + "/.kube/config";
      if (FileExists(candidate)) {
        console::Err("[INFO] Using kubeconfig from sudo user: " + candidate);
        return candidate;
      }
    }
    std::string candidate = "/home/" + sudo_user + "/.kube/config";
    if (FileExists(candidate)) {
      console::Err("[INFO] Using kubeconfig from sudo user: " + candidate);
      return candidate;
    }
  }

  const std::string home = EnvironmentValue("HOME");
  if (!home.empty() && FileExists(home + "/.kube/config")) return home + "/.kube/config";
  for (const char* fixed : {"/etc/kubernetes/admin.conf", "/root/.kube/config"}) {
    if (FileExists(fixed)) return fixed;
  }
  return "";
}

bool FileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return std::unexpected(PathError("write", path, saved));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(PathError("close", path, errno));
  return {};
}

Status MakeDirectories(const std::string& path, mode_t mode) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first; trailing slashes do not name a parent.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    Status made = MakeDirectories(parent, mode);
    if (!made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int saved = errno;
    // Someone else may have made it in the meantime; that is fine.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, saved));
  }
  return {};
}

namespace {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) cleaned += "/";
    cleaned += parts[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += element;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

Result<std::string> DetectArchitecture() {
#if defined(__x86_64__)
  return std::string("amd64");
#elif defined(__aarch64__)
  return std::string("arm64");
#else
#if defined(__i386__)
  constexpr const char* build_architecture = "386";
#elif defined(__arm__)
  constexpr const char* build_architecture = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr const char* build_architecture = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  constexpr const char* build_architecture = "ppc64le";
#elif defined(__s390x__)
  constexpr const char* build_architecture = "s390x";
#else
  constexpr const char* build_architecture = "unknown";
#endif
  return Fail(std::string("unsupported architecture: ") + build_architecture);
#endif
}

}  // namespace orvane::installer

// The token resolution lives with the host support by design; it depends on
// the exchange, which nothing above needs.
#include "installer/run_config.hpp"
#include "installer/token.hpp"

namespace orvane::installer {

Status Config::ResolveGatewayToken() {
  // A token given on the command line wins; an API key alone is exchanged.
  if (APIKeyID.empty() || !GatewayToken.empty()) return {};
  console::Out("Exchanging API key for gateway token...");
  Result<std::string> token = FetchGatewayToken(Gateway, APIKeyID, APIKeySecret);
  if (!token) return Fail("failed to exchange API key for token", token.error());
  GatewayToken = std::move(*token);
  console::Out("Gateway token obtained successfully");
  return {};
}

}  // namespace orvane::installer
