#include "installer/common.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/console.hpp"
#include "support/file_descriptor.hpp"
#include "support/go_quote.hpp"

extern char** environ;

namespace orvane::installer {
namespace {

using support::FileDescriptor;

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) && (status.st_mode & 0111) != 0;
}

// Finds the program the way a shell-less exec must: names with a slash are
// used as given; other names are searched in PATH. A match found through a
// relative PATH entry (an empty entry means ".") is refused, so a writable
// working directory can never supply the program we run as root.
Result<std::string> lookPath(const std::string& name) {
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
        return Fail("exec: " + support::GoQuote(name) + ": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    start = end + 1;
  }
  return Fail("exec: " + support::GoQuote(name) + ": executable file not found in $PATH");
}

std::string signalText(int signal_number) {
  const char* description = ::strsignal(signal_number);
  std::string text = description != nullptr ? description : ("signal " + std::to_string(signal_number));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

enum class OutputMode {
  kMerged,         // both streams captured into one text
  kStdoutOnly,     // standard output captured, standard error discarded
  kPassThrough,    // both streams are ours
  kDiscardStderr,  // standard output is ours, standard error discarded
};

bool captures(OutputMode mode) { return mode == OutputMode::kMerged || mode == OutputMode::kStdoutOnly; }

// The argument vector and environment of one child, owned here because
// posix_spawn takes plain char pointers. kubectl gets the found kubeconfig in
// place of any inherited KUBECONFIG.
struct ChildCommand {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> environment;

  ChildCommand(const std::string& name, const std::vector<std::string>& arguments) : storage{name} {
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    const std::string kubeconfig = name == "kubectl" ? findKubeconfig() : "";
    if (!kubeconfig.empty()) storage.push_back("KUBECONFIG=" + kubeconfig);
    for (size_t i = 0; i <= arguments.size(); ++i) argv.push_back(storage[i].data());
    argv.push_back(nullptr);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (kubeconfig.empty() || std::strncmp(*entry, "KUBECONFIG=", 11) != 0) environment.push_back(*entry);
    }
    if (!kubeconfig.empty()) environment.push_back(storage.back().data());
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

CommandResult run(const std::string& name, const std::vector<std::string>& arguments, OutputMode mode) {
  Result<std::string> path = lookPath(name);
  if (!path) return {"", std::unexpected(path.error())};
  ChildCommand command(name, arguments);

  FileDescriptor read_end, write_end;
  if (captures(mode)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {"", Fail("pipe: " + ErrnoText(errno))};
    read_end = FileDescriptor(ends[0]);
    write_end = FileDescriptor(ends[1]);
  }
  const SpawnSettings settings(mode, write_end.Get());
  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, path->c_str(), settings.Actions(), settings.Attributes(),
                                        command.argv.data(), command.environment.data());
  write_end.Reset();  // so the read below ends when the child's copies close
  if (spawn_error != 0) return {"", Fail("fork/exec " + *path + ": " + ErrnoText(spawn_error))};

  Result<std::string> output = captures(mode) ? support::ReadAll(read_end.Get(), "command output") : std::string();
  Result<int> wait_status = waitFor(pid);
  if (!output) return {"", std::unexpected(output.error())};
  if (!wait_status) return {std::move(*output), std::unexpected(wait_status.error())};
  return {std::move(*output), StatusFromWait(*wait_status)};
}

}  // namespace

CommandResult RunCommand(const std::string& name, const std::vector<std::string>& arguments) {
  return run(name, arguments, OutputMode::kMerged);
}

CommandResult RunCommandStdout(const std::string& name, const std::vector<std::string>& arguments) {
  return run(name, arguments, OutputMode::kStdoutOnly);
}

Status RunCommandWithOutput(const std::string& name, const std::vector<std::string>& arguments) {
  return run(name, arguments, OutputMode::kPassThrough).status;
}

Status RunCommandDiscardingStderr(const std::string& name, const std::vector<std::string>& arguments) {
  return run(name, arguments, OutputMode::kDiscardStderr).status;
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

std::string findKubeconfig() {
  std::string kubeconfig = environmentValue("KUBECONFIG");
  if (!kubeconfig.empty() && FileExists(kubeconfig)) return kubeconfig;

  const std::string sudo_user = environmentValue("SUDO_USER");
  if (!sudo_user.empty()) {
    const std::string sudo_home = environmentValue("SUDO_HOME");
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

  const std::string home = environmentValue("HOME");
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
  TRY_ASSIGN(FileDescriptor file, support::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY(support::WriteAll(file.Get(), content, path));
  return file.Close(path);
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
    TRY(MakeDirectories(parent, mode));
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

std::string cleanPath(const std::string& path) {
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
  return cleanPath(joined);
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
  TRY_ASSIGN(GatewayToken, FetchGatewayToken(Gateway, APIKeyID, APIKeySecret), "failed to exchange API key for token");
  console::Out("Gateway token obtained successfully");
  return {};
}

}  // namespace orvane::installer
