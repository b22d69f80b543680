#include "support/child_environment.hpp"

#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "support/safe_path.hpp"

extern char** environ;

namespace orvane::support {
namespace {

std::optional<ChildEnvironment>& chosen() {
  static std::optional<ChildEnvironment> environment;
  return environment;
}

// The proxies curl reads (it ignores HTTP_PROXY in upper case, but passing
// it changes nothing).
bool isProxyVariable(std::string_view name) {
  for (const char* proxy :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    if (name == proxy) return true;
  }
  return false;
}

bool isLocaleVariable(std::string_view name) {
  return name == "LANG" || name == "LANGUAGE" || (name.starts_with("LC_") && name.size() > 3);
}

// A locale or time zone named by a path makes the C library read whatever
// file is there; a name resolves only inside the system's own directories.
bool namesNoFile(std::string_view value) {
  return value.find('/') == std::string_view::npos && value.find("..") == std::string_view::npos;
}

bool isTimeZoneName(std::string_view value) {
  if (value.starts_with(':')) value.remove_prefix(1);
  return !value.starts_with('/') && value.find("..") == std::string_view::npos;
}

bool isTerminalName(std::string_view value) {
  for (const char c : value) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '+')) {
      return false;
    }
  }
  return true;
}

bool trustedTrustStore(std::string_view name, std::string_view value) {
  const PathRule rule{.kind = name == "SSL_CERT_DIR" ? PathKind::kDirectory : PathKind::kFile};
  return CheckTrustedPath(value, rule).has_value();
}

bool passes(std::string_view name, std::string_view value) {
  if (isProxyVariable(name)) return true;
  if (isLocaleVariable(name)) return namesNoFile(value);
  if (name == "TZ") return isTimeZoneName(value);
  if (name == "TERM") return isTerminalName(value);
  // The host's curl takes its trust store from these (CURL_CA_BUNDLE first).
  if (name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR" || name == "CURL_CA_BUNDLE") {
    return trustedTrustStore(name, value);
  }
  return false;
}

}  // namespace

ChildEnvironment BuildChildEnvironment(char* const* environment) {
  ChildEnvironment built;
  std::set<std::string, std::less<>> seen;
  std::string search_path;
  bool has_path = false;
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    // The first of two entries of one name is the one getenv sees.
    if (!seen.emplace(name).second) continue;
    if (name == "PATH") {
      search_path = value;
      has_path = true;
      continue;
    }
    if (passes(name, value)) built.entries.emplace_back(text);
  }

  std::string child_path;
  size_t start = 0;
  while (has_path && start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    // An empty entry means the working directory, as in a shell.
    const std::string directory = end > start ? search_path.substr(start, end - start) : std::string(".");
    start = end + 1;
    if (directory.front() != '/') {
      built.search_path.push_back(directory);
      continue;
    }
    const Result<TrustedPath> checked = CheckTrustedPath(directory, PathRule{});
    if (!checked) {
      built.left_out.push_back(directory + ": " + checked.error().Message());
      continue;
    }
    if (!checked->exists) continue;
    built.search_path.push_back(directory);
    if (!child_path.empty()) child_path += ':';
    child_path += directory;
  }
  // Without a directory left, a child's own lookups fall back to the C
  // library's default path; an empty PATH would mean its working directory.
  if (!child_path.empty()) built.entries.push_back("PATH=" + child_path);
  built.entries.push_back("HOME=" + RootHome());
  return built;
}

void UseChildEnvironment(ChildEnvironment environment) { chosen() = std::move(environment); }

ChildEnvironment CurrentChildEnvironment() {
  if (const std::optional<ChildEnvironment>& environment = chosen()) return *environment;
  return BuildChildEnvironment(environ);
}

}  // namespace orvane::support
