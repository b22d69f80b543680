#pragma once
// Step points: every change the deployer makes to the host (a program it
// runs, a file it writes, renames, links or removes, a directory it makes)
// passes through one of these. They exist for the system tier's interruption
// suite, which lists the steps of a real run and then stops runs with SIGKILL
// just before or just after each one, to prove that the next run repairs the
// host whatever step was cut.
//
// Only a build configured with ORVANE_TEST_HOOKS (the system tier's own
// build of the deployer) reads the controlling variables:
//   ORVANE_TEST_STEP_LOG  a file; each step point appends "N<TAB>KIND<TAB>WHAT"
//   ORVANE_TEST_STOP      "N:before" or "N:after": SIGKILL at step N
//   ORVANE_TEST_NO_PAUSES "1": the verification pauses are skipped
// In every other build ORVANE_STEP expands to nothing and PausesSkipped() is
// a constant false, so the shipped program carries no trace of them.
#include <string>
#include <string_view>
#include <vector>

namespace orvane::support {

#ifdef ORVANE_TEST_HOOKS

// Marks one step for the life of the object: "before" at construction,
// "after" at destruction, whatever the step's outcome.
class StepPoint {
 public:
  StepPoint(std::string_view kind, const std::string& what);
  ~StepPoint();
  StepPoint(const StepPoint&) = delete;
  StepPoint& operator=(const StepPoint&) = delete;

 private:
  long index_;
};

bool PausesSkipped();

// "PROGRAM ARG..." for the step log (PROGRAM: the file run, as found in PATH).
std::string StepCommandText(const std::string& program, const std::vector<std::string>& arguments);

#define ORVANE_STEP_CONCAT_INNER(a, b) a##b
#define ORVANE_STEP_CONCAT(a, b) ORVANE_STEP_CONCAT_INNER(a, b)
// ORVANE_STEP(kind, what): a step point from here to the end of the scope.
#define ORVANE_STEP(kind, what) \
  const ::orvane::support::StepPoint ORVANE_STEP_CONCAT(step_point_, __LINE__)((kind), (what))

#else

constexpr bool PausesSkipped() { return false; }

#define ORVANE_STEP(kind, what) static_cast<void>(0)

#endif

}  // namespace orvane::support
