#pragma once
// How a run ends when the administrator (or an orchestrator) asks it to.
// SIGINT (Ctrl-C) and SIGTERM end the run promptly: the running child is
// stopped, nothing further is started, and the entry reports "interrupted by
// signal N" with status 1; the next run repairs whatever step was cut. A
// console nobody reads does not keep it from ending (see console.hpp).
// SIGHUP (a closed terminal or SSH session) does not end it: the console is
// gone, not the administrator's wish, so the deployment goes on to the end,
// as for a console closed under a pipe.
#include <string>

#include "support/error.hpp"

namespace orvane::support {

// Called once at start, before anything is run.
void HandleInterrupts();

// The signal that asked the run to end, or 0.
int Interrupted();

// "interrupted by signal N"
Error InterruptedError(int signal_number);

// Waits `seconds`, less when the run is interrupted meanwhile.
void InterruptiblePause(unsigned seconds);

}  // namespace orvane::support
