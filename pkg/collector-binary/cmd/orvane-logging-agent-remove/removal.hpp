#pragma once
// orvane-logging-agent-remove: undoes what orvane-logging-agent set up on this
// host. It stops and disables the three services, then removes their units,
// the collector program and its command link, the companion scripts, the
// collector's configuration and environment file (which hold the token), the
// process log, the services' runtime records and the deployer's state
// directory. The entity ID and the otel account stay unless --purge is given,
// so that a later deployment keeps the host's identity; --purge removes the
// account only when the deployer recorded that it created it.
//
// Installed as /usr/sbin/orvane-logging-agent-remove; see its manual page.
// Every path it touches is one the deployer writes, and it decides what is
// the deployer's with the deployer's own code: the names of the temporaries
// of whole-file writes, the account record, which linked directories may be
// followed, the lock, and the runner for host programs.

namespace orvane::removal {

// The whole program. Returns the exit status: 0 when everything listed was
// removed or nothing was there, 1 when something is left or the removal may
// not run, 2 for an unknown argument.
int Main(int argc, char** argv);

}  // namespace orvane::removal
