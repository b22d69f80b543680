#include "installer/service_record.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <ctime>
#include <fstream>
#include <vector>

#include "test_support.hpp"

namespace orvane::installer {
namespace {

using testing_support::ScratchDir;

double now() {
  timespec time {};
  ::clock_gettime(CLOCK_REALTIME, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

TEST(ServiceRecord, TextRoundTripsAndDamagedTextIsNoRecord) {
  const ServiceRecord record{"0f9e8d7c6b5a49382716a5b4c3d2e1f0",
                             {"/etc/otel-collector/otel-collector.env " + std::string(64, 'a'), "/opt/x -"}};
  const std::string text = FormatServiceRecord(record);
  EXPECT_EQ(text, "invocation 0f9e8d7c6b5a49382716a5b4c3d2e1f0\ninput /etc/otel-collector/otel-collector.env " +
                      std::string(64, 'a') + "\ninput /opt/x -\n");
  EXPECT_EQ(ParseServiceRecord(text), record);
  for (const std::string& damaged : std::vector<std::string>{"", text.substr(0, text.size() - 1), "invocation \n",
                                    "input /x y\ninvocation a\n", "invocation a\nother /x y\n"}) {
    EXPECT_EQ(ParseServiceRecord(damaged), std::nullopt) << damaged;
  }
}

TEST(ServiceRecord, DigestsNameEachFileAndMarkAnAbsentOne) {
  ScratchDir dir;
  std::ofstream(dir / "a") << "abc";
  EXPECT_EQ(DigestInputs({dir / "a", dir / "missing"}),
            (InputDigests{dir / "a" + " ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                          dir / "missing" + " -"}));
}

// A start the deployer did not record is trusted to have read the files only
// when each changed clearly before it.
TEST(ServiceRecord, InputsCountAsReadOnlyWhenChangedWellBeforeTheStart) {
  ScratchDir dir;
  std::ofstream(dir / "a") << "x";
  std::ofstream(dir / "b") << "y";
  const double written = now();
  EXPECT_TRUE(InputsUnchangedSince({dir / "a", dir / "b"}, written + 2));
  EXPECT_FALSE(InputsUnchangedSince({dir / "a", dir / "b"}, written + 0.5));  // within the margin
  EXPECT_FALSE(InputsUnchangedSince({dir / "a", dir / "b"}, written - 60));   // changed after the start
  EXPECT_FALSE(InputsUnchangedSince({dir / "a", dir / "missing"}, written + 2));
}

TEST(ServiceRecord, ProcessStartTimeIsWallClockTime) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const std::optional<double> started = ProcessStartTime(child);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(started.has_value());
  // Clock ticks are 10 ms; the fork was a moment ago.
  EXPECT_NEAR(*started, now(), 1.0);
  EXPECT_EQ(ProcessStartTime(0), std::nullopt);
  EXPECT_EQ(ProcessStartTime(-1), std::nullopt);
}

}  // namespace
}  // namespace orvane::installer
