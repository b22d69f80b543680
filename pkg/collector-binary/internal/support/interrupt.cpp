#include "support/interrupt.hpp"

#include <csignal>
#include <ctime>

namespace orvane::support {
namespace {

volatile std::sig_atomic_t interrupt_signal = 0;

void noteInterrupt(int signal_number) {
  if (interrupt_signal == 0) interrupt_signal = signal_number;
}

}  // namespace

void HandleInterrupts() {
  struct sigaction action {};
  action.sa_handler = noteInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait for a child, a pause or a read returns at once
  // with EINTR, so the run notices the request without delay.
  action.sa_flags = 0;
  (void)::sigaction(SIGINT, &action, nullptr);
  (void)::sigaction(SIGTERM, &action, nullptr);
  // Ignored, and so ignored by every child too (an ignored signal stays
  // ignored across exec): a hang-up of the terminal changes nothing any of
  // them does.
  (void)::signal(SIGHUP, SIG_IGN);
}

int Interrupted() { return interrupt_signal; }

Error InterruptedError(int signal_number) { return Error("interrupted by signal " + std::to_string(signal_number)); }

void InterruptiblePause(unsigned seconds) {
  timespec remaining{static_cast<time_t>(seconds), 0};
  while (Interrupted() == 0 && ::nanosleep(&remaining, &remaining) != 0) {
  }
}

}  // namespace orvane::support
