#pragma once
// What the host programs we run as root get from us. Our caller's
// environment is input like any other: sudo -E, su without "-" or an
// orchestrator can hand us another account's HOME (and with it its .curlrc),
// CURL_HOME, TAR_OPTIONS, BASH_ENV, LD_PRELOAD or a PATH whose first
// directory is theirs. So no child inherits ours: each gets an environment
// built here from a short list (the proxies, the locale, the time zone, the
// terminal type, a trust store that passed the path rule), root's own HOME,
// and a PATH of the directories that pass the path rule, as sudo's env_reset
// does. Programs are looked up in that same PATH, and a program file that
// another account can change is passed over too.
#include <string>
#include <vector>

#include "support/error.hpp"

namespace orvane::support {

struct ChildEnvironment {
  // "NAME=value", what every child gets (the runner may add KUBECONFIG).
  std::vector<std::string> entries;
  // Where programs are looked up, in order: the entries of our PATH that
  // pass the path rule; a relative entry is kept (and refused when a
  // program is found through it, as before), but never reaches a child.
  std::vector<std::string> search_path;
  // One text for each directory of our PATH left out, saying why.
  std::vector<std::string> left_out;
};

// Built from `environment` (a NULL-ended list of "NAME=value", ours).
ChildEnvironment BuildChildEnvironment(char* const* environment);

// From now on every child gets `environment`, and programs come from its
// search path. Until this is called, each lookup and each child builds the
// environment anew from ours (so tests may change PATH between commands).
void UseChildEnvironment(ChildEnvironment environment);

// The environment in force: the one given to UseChildEnvironment, else one
// built from ours now.
ChildEnvironment CurrentChildEnvironment();

}  // namespace orvane::support
