#include "support/safe_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "support/file_descriptor.hpp"
#include "support/quote.hpp"

namespace orvane::support {
namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int kLinkLimit = 40;
// Far above any account database; a larger one is not read to its end.
constexpr size_t kAccountDatabaseLimit = size_t{16} << 20;

constexpr const char* kRuleText = "every directory and link on the way must be root's and writable by no other account";

std::string joinComponent(const std::string& directory, std::string_view name) {
  std::string joined = directory;
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

bool writableByOthers(const struct stat& status) { return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
bool sticky(const struct stat& status) { return (status.st_mode & S_ISVTX) != 0; }

std::unexpected<Error> refuse(const std::string& text) { return Fail(text + " (" + kRuleText + ")"); }

std::string writerText(const struct stat& status) {
  if ((status.st_mode & S_IWOTH) != 0) return "every account";
  return DescribeGroup(status.st_gid);
}

std::string kindText(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return "the link ";
  if (S_ISDIR(status.st_mode)) return "the directory ";
  if (S_ISREG(status.st_mode)) return "the file ";
  return "";
}

// One line of passwd or group: "name:x:id:...", the field after the second
// colon as a number.
std::optional<unsigned long> idField(std::string_view line) {
  const size_t first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const size_t third = line.find(':', second + 1);
  const std::string_view id = line.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
  if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::strtoul(std::string(id).c_str(), nullptr, 10);
}

// Calls `visit` with each line of an account database until it returns true.
template <typename Visit>
void eachLine(const char* database, Visit visit) {
  Result<FileDescriptor> file = OpenFile(database, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return;
  Result<std::string> text = ReadUpTo(file->Get(), kAccountDatabaseLimit, database);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (visit(rest.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    rest.remove_prefix(end + 1);
  }
}

std::string nameOf(const char* database, unsigned long id) {
  std::string name;
  eachLine(database, [&](std::string_view line) {
    if (idField(line) != id) return false;
    name = std::string(line.substr(0, line.find(':')));
    return true;
  });
  return name;
}

// The components of `path` in reverse, so the next one is at the back.
void pushComponents(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) components.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  pending.insert(pending.end(), components.rbegin(), components.rend());
}

std::string remainder(const std::string& from, const std::vector<std::string>& pending) {
  std::string path = from;
  for (auto component = pending.rbegin(); component != pending.rend(); ++component) {
    path = joinComponent(path, *component);
  }
  return path;
}

}  // namespace

std::string DescribeOwner(uid_t uid) {
  const std::string name = nameOf("/etc/passwd", uid);
  return name.empty() ? "uid " + std::to_string(uid) : name + " (uid " + std::to_string(uid) + ")";
}

std::string DescribeGroup(gid_t gid) {
  const std::string name = nameOf("/etc/group", gid);
  return name.empty() ? "gid " + std::to_string(gid) : "group " + name + " (gid " + std::to_string(gid) + ")";
}

std::optional<uid_t> AccountUid(std::string_view name) {
  std::optional<uid_t> uid;
  eachLine("/etc/passwd", [&](std::string_view line) {
    if (line.substr(0, line.find(':')) != name) return false;
    if (const std::optional<unsigned long> id = idField(line)) uid = static_cast<uid_t>(*id);
    return true;
  });
  return uid;
}

bool UidHasAccount(uid_t uid) { return !nameOf("/etc/passwd", uid).empty(); }

std::string RootHome() {
  std::string home;
  eachLine("/etc/passwd", [&](std::string_view line) {
    if (idField(line) != 0UL) return false;
    // name:password:uid:gid:gecos:home:shell
    size_t at = 0;
    for (int field = 0; field < 5 && at != std::string_view::npos; ++field) {
      at = line.find(':', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos) return true;
    home = std::string(line.substr(at, line.find(':', at) - at));
    return true;
  });
  return home.empty() || home.front() != '/' ? "/" : home;
}

Result<TrustedPath> CheckTrustedPath(std::string_view path, const PathRule& rule) {
  if (path.empty() || path.front() != '/') return Fail(QuoteText(std::string(path)) + " is not an absolute path");

  // The directories resolved so far, from / down: each one already passed.
  struct Directory {
    std::string path;
    struct stat status;
  };
  std::vector<Directory> trail;
  struct stat root {};
  if (::lstat("/", &root) != 0) return std::unexpected(PathError("stat", "/", errno));
  if (root.st_uid != 0) return refuse("/ is owned by " + DescribeOwner(root.st_uid) + ", not root");
  if (writableByOthers(root) && !(sticky(root) && rule.sticky_ok)) {
    return refuse("/ is writable by " + writerText(root));
  }
  trail.push_back({"/", root});

  std::vector<std::string> pending;
  pushComponents(path, pending);
  int links = 0;
  while (!pending.empty()) {
    const std::string component = std::move(pending.back());
    pending.pop_back();
    if (component == ".") continue;
    if (component == "..") {
      if (trail.size() > 1) trail.pop_back();
      continue;
    }
    const Directory& parent = trail.back();
    const std::string entry = joinComponent(parent.path, component);
    const bool last = pending.empty();
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) {
      const int error = errno;
      if (error != ENOENT) return std::unexpected(PathError("stat", entry, error));
      if (rule.must_exist) return std::unexpected(PathError("stat", entry, error));
      // Root makes the rest later: only a directory no one else can write
      // guarantees that no one makes it first.
      if (writableByOthers(parent.status)) {
        return refuse(entry + " does not exist, and " + parent.path + ", which holds it, is writable by " +
                      writerText(parent.status));
      }
      return TrustedPath{remainder(entry, pending), false};
    }

    const bool other_owner_allowed = last && !S_ISLNK(status.st_mode) && rule.also_owned_by &&
                                     status.st_uid == *rule.also_owned_by && !writableByOthers(parent.status);
    if (status.st_uid != 0 && !other_owner_allowed) {
      return refuse(kindText(status) + entry + " is owned by " + DescribeOwner(status.st_uid) + ", not root");
    }

    if (S_ISLNK(status.st_mode)) {
      if (++links > kLinkLimit) return Fail(std::string(path) + ": too many levels of links");
      char target[PATH_MAX];
      const ssize_t length = ::readlink(entry.c_str(), target, sizeof target);
      if (length < 0) return std::unexpected(PathError("readlink", entry, errno));
      if (static_cast<size_t>(length) >= sizeof target) return Fail(entry + ": the link's target is too long");
      const std::string_view target_text(target, static_cast<size_t>(length));
      if (target_text.empty()) return Fail("the link " + entry + " is empty");
      if (target_text.front() == '/') trail.resize(1);
      pushComponents(target_text, pending);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      if (writableByOthers(status) && !(sticky(status) && (!last || rule.sticky_ok))) {
        return refuse(kindText(status) + entry + " is writable by " + writerText(status));
      }
      trail.push_back({entry, status});
      continue;
    }
    if (!last) return Fail(entry + " is not a directory");
    if (!S_ISREG(status.st_mode)) return Fail(entry + " is neither a directory nor a regular file");
    if (writableByOthers(status)) return refuse(kindText(status) + entry + " is writable by " + writerText(status));
    if (rule.kind == PathKind::kDirectory) return Fail(entry + " is not a directory");
    return TrustedPath{entry, true};
  }
  if (rule.kind == PathKind::kFile) return Fail(trail.back().path + " is not a regular file");
  return TrustedPath{trail.back().path, true};
}

}  // namespace orvane::support
