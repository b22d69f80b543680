// The system tier's step points (compiled only with ORVANE_TEST_HOOKS).
#include "support/step_points.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace orvane::support {
namespace {

struct StopAt {
  long index = 0;  // 0: never
  bool after = false;
};

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

StopAt stopAt() {
  StopAt stop;
  const char* value = variable("ORVANE_TEST_STOP");
  if (value == nullptr) return stop;
  char* rest = nullptr;
  stop.index = std::strtol(value, &rest, 10);
  if (std::strcmp(rest, ":after") == 0) {
    stop.after = true;
  } else if (std::strcmp(rest, ":before") != 0) {
    stop.index = 0;  // a malformed request stops nothing; the suite then sees a clean run
  }
  return stop;
}

long step_count = 0;

void logStep(long index, std::string_view kind, const std::string& what) {
  const char* log = variable("ORVANE_TEST_STEP_LOG");
  if (log == nullptr) return;
  std::string line = std::to_string(index) + "\t" + std::string(kind) + "\t";
  for (const char c : what) line += (c == '\n' || c == '\t') ? ' ' : c;
  line += "\n";
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Killed, not exited: nothing of ours runs after this, as when the
// administrator's session, the orchestrator or the OOM killer ends a run.
void stopHere() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace

StepPoint::StepPoint(std::string_view kind, const std::string& what) : index_(++step_count) {
  logStep(index_, kind, what);
  const StopAt stop = stopAt();
  if (stop.index == index_ && !stop.after) stopHere();
}

StepPoint::~StepPoint() {
  const StopAt stop = stopAt();
  if (stop.index == index_ && stop.after) stopHere();
}

std::string StepCommandText(const std::string& program, const std::vector<std::string>& arguments) {
  std::string text = program;
  for (const std::string& argument : arguments) text += " " + argument;
  return text;
}

bool PausesSkipped() {
  const char* value = variable("ORVANE_TEST_NO_PAUSES");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace orvane::support
