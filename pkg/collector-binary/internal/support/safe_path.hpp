#pragma once
// The rule for every path a root program writes, extracts into, runs, or
// reads as trusted input: each component on the way, from / to the end,
// every link of a chain included (and the directory each link sits in), is
// root's and writable by no other account. Only then can no other account
// change, between our check and our use or at any time after, what the path
// leads to. A sticky directory that others can write (/tmp) may still hold
// an entry root owns: the sticky bit keeps others from renaming or removing
// it. This is what systemd's chase() with CHASE_SAFE and OpenSSH's
// safe_path() check, one component at a time.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orvane::support {

enum class PathKind {
  kDirectory,
  kFile,  // a regular file
};

struct PathRule {
  PathKind kind = PathKind::kDirectory;
  // A path that does not exist passes when the directory that would hold
  // it is one no other account can write (root makes the rest later, and no
  // one can make it first); with this set, it fails instead.
  bool must_exist = false;
  // The last component may be a sticky directory others can write, such as
  // /tmp as the place for a temporary directory of root's own.
  bool sticky_ok = false;
  // An account besides root that may own the last component (the service
  // account owns its data directory by design). Links are root's regardless.
  std::optional<uid_t> also_owned_by = std::nullopt;
};

struct TrustedPath {
  // The path with every link resolved. For a path that does not exist:
  // the resolved part that exists, followed by the rest as given.
  std::string resolved;
  bool exists = false;
};

// Checks `path` (absolute) against the rule; the error names the first
// component that fails and its owner, e.g. "the link /home/tenant/conf is
// owned by tenant (uid 1001), not root".
Result<TrustedPath> CheckTrustedPath(std::string_view path, const PathRule& rule);

// "tenant (uid 1001)", "group staff (gid 50)": from /etc/passwd and
// /etc/group, read with a bound; "uid 1001" alone for a number neither names.
std::string DescribeOwner(uid_t uid);
std::string DescribeGroup(gid_t gid);

// The uid /etc/passwd gives the account `name`, if it has an entry.
std::optional<uid_t> AccountUid(std::string_view name);
// Whether /etc/passwd has an account with `uid`.
bool UidHasAccount(uid_t uid);
// The home directory /etc/passwd gives uid 0, or "/" when none is given.
std::string RootHome();

}  // namespace orvane::support
