#include <chrono>
#include <string>

#include "installer/common/common.hpp"
#include "installer/systemd.hpp"
#include "support/console.hpp"
#include "support/interrupt.hpp"
#include "support/process.hpp"
#include "support/step_points.hpp"

namespace orvane::installer {
namespace {

// Fixed pauses, not polls: the collector gets a moment to start, then a
// moment more before its health check is asked.
constexpr std::chrono::seconds kActivePause{3};
constexpr std::chrono::seconds kHealthPause{5};

// The system tier's interruption suite runs a hundred deployments; its build
// may skip the pauses (the shipped build never does).
void pause(std::chrono::seconds length) {
  if (!support::PausesSkipped()) support::InterruptiblePause(static_cast<unsigned>(length.count()));
}

// Ctrl-C or SIGTERM cuts a pause short and stops the query that follows it:
// what the query then "found" says nothing about the services, and the run
// reports the interruption instead.
Status notInterrupted() {
  if (const int signal_number = support::Interrupted())
    return std::unexpected(support::InterruptedError(signal_number));
  return {};
}

// Only the exact answer "active" and its line feed counts: "activating",
// "inactive" or any extra line is a service that is not up.
bool isActive(const CommandResult& state) { return state.status && state.output == "active\n"; }

// The companions do not decide the run's outcome, but one that is not up
// (a metrics server restarting because netcat is missing) leaves the
// collector without what it scrapes or tails: one line each says which, and
// where to see why. The state is shown when systemctl named one.
void warnAboutCompanions() {
  for (const char* service : {"otel-custom-metrics", "otel-process-metrics"}) {
    const CommandResult state = RunCommand("systemctl", {"is-active", service});
    if (support::Interrupted() != 0) return;
    if (isActive(state)) continue;
    const std::string word = state.output.substr(0, state.output.find('\n'));
    const bool named = !word.empty() && word.size() <= 32 &&
                       word.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos;
    console::Out("Warning: " + std::string(service) + " is not active" + (named ? " (" + word + ")" : "") +
                 "; see why with: journalctl -u " + service);
  }
}

}  // namespace

Status SystemdInstaller::verifyInstallation() {
  console::Out("Verifying systemd installation...");
  pause(kActivePause);
  TRY(notInterrupted());

  const CommandResult state = RunCommand("systemctl", {"is-active", "otel-collector"});
  TRY(notInterrupted());
  const bool active = isActive(state);
  if (!active) {
    console::Out("Service failed to start");
    (void)RunCommandWithOutput("systemctl", {"status", "otel-collector", "--no-pager"});
  } else {
    console::Out("Service is running");
  }
  warnAboutCompanions();
  TRY(notInterrupted());
  if (!active) return Fail("service is not active");

  pause(kHealthPause);
  TRY(notInterrupted());
  // The collector's own port on this host: never through a proxy the
  // environment names (it would answer in the collector's place, or hang),
  // and never for longer than the pause before it.
  const Status healthy =
      RunCommandWithOutput("curl", {"-sf", "--noproxy", "*", "--max-time", "5", "http://localhost:13133/"});
  TRY(notInterrupted());
  if (!healthy) {
    console::Out("Warning: Health check endpoint not responding yet (may need more time)");
  } else {
    console::Out("Health check endpoint is responding");
  }
  return {};
}

void SystemdInstaller::checkConnectivity() {
  console::Out("Testing connectivity to gateway collector...");
  // The gateway value travels as part of one URL argument; no shell ever sees
  // it. Only the status code that curl writes reaches the console.
  const std::string url = "https://" + config_.Gateway + "/v1/metrics";
  // timeout runs the curl we looked up ourselves: its own lookup would take
  // a program file that the search passes over (another account's).
  const Result<std::string> curl = support::FindProgram("curl");
  Status reached = curl ? RunCommandDiscardingStderr(
                              "timeout", {"5", *curl, "-s", "-f", "-o", "/dev/null", "-w", "%{http_code}", url})
                        : Status(std::unexpected(curl.error()));
  // A probe cut short reached nothing or something: the run says neither,
  // and Deploy reports the interruption.
  if (support::Interrupted() != 0) return;
  if (reached) {
    console::Out("Gateway OTLP endpoint is reachable at https://" + config_.Gateway);
  } else {
    console::Out("Warning: Cannot reach gateway OTLP endpoint at https://" + config_.Gateway);
    console::Out("Warning: Ensure the gateway DNS and TLS are configured correctly");
  }
}

void SystemdInstaller::showStatus() {
  const std::string rule(50, '=');
  console::Out("");
  console::Out(rule);
  console::Out("Systemd Service Status");
  console::Out(rule);
  console::Out("");
  (void)RunCommandWithOutput("systemctl", {"status", "otel-collector", "--no-pager"});
  console::Out("");
  console::Out("Useful Commands:");
  // Two blanks and a label padded to 18 columns: the commands line up.
  console::Out("  Service status: systemctl status otel-collector");
  console::Out("  Service logs:   journalctl -u otel-collector -f");
  console::Out("  Health check:   curl http://localhost:13133/");
  console::Out("  Metrics:        curl http://localhost:8888/metrics");
  console::Out("");
}

}  // namespace orvane::installer
