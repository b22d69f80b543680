#pragma once
// Every path the deployer writes, extracts into, runs or reads as trusted
// input, checked against the path rule (support/safe_path.hpp) before the
// first change to the host. A link where one of the deployer's directories
// belongs is followed when the rule holds for all of it (an administrator
// moved /etc/otel-collector to a larger disk and linked it back); any other
// link, and any directory or file on the way that another account owns or
// can write, is refused with the path and its owner. Another account could
// otherwise swap the program root runs, the scripts its services run, or the
// token file, at the next start or at once.
#include "installer/common/run_config.hpp"
#include "support/error.hpp"

namespace orvane::installer {

// The host programs get an environment the deployer builds (see
// support/child_environment.hpp); the directories of PATH that fail the
// rule are left out, each with one warning line.
void UseTrustedChildEnvironment();

// The paths of this run (the config's directories and what they hold, the
// data, state, unit and runtime directories, TMPDIR, SSL_CERT_FILE and
// SSL_CERT_DIR when set, the cluster administrator's kubeconfig when the
// cluster name comes from it, the process log directory).
Status CheckTrustedPaths(const Config& config);

// The same rule for what the removal acts in where it has no way of keeping
// a part and going on: the unit directory, the command link's directory,
// what holds its own directories (/var/lib, /run, /var and /var/log), the
// bin directory, the programs it runs. Its own directories themselves, and
// the install and configuration directories, it keeps with a line when
// they fail the rule.
Status CheckRemovalPaths();

}  // namespace orvane::installer
