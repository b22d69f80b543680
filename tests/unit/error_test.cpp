// Error propagation: TRY and TRY_ASSIGN hand an error up unchanged or wrapped
// in the caller's context, keeping the cause.
#include "support/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::Error;
using orvane::Result;
using orvane::Status;

// Counts the calls of number and step, so a test can see whether a macro ran its expression more
// than once. It is shared by the tests, so one that checks the count sets it to zero first.
int evaluations = 0;

Result<int> number(bool ok) {
  ++evaluations;
  if (!ok) return orvane::Fail("exit status 3");
  return 7;
}

Status step(bool ok) {
  ++evaluations;
  if (!ok) return orvane::Fail("exit status 3");
  return {};
}

Status unchanged(bool ok) {
  TRY(step(ok));
  return {};
}

Status wrapped(bool ok) {
  TRY(step(ok), "failed to step");
  return {};
}

Result<int> assigned(bool ok) {
  // The macro declares value in this scope, which is why the next line can use it; on an error the
  // function returns here and nothing is doubled.
  TRY_ASSIGN(const int value, number(ok), "failed to count");
  return value * 2;
}

}  // namespace

TEST(Try, PassesSuccessOnAndEvaluatesOnce) {
  evaluations = 0;
  EXPECT_TRUE(unchanged(true));
  EXPECT_TRUE(wrapped(true));
  EXPECT_EQ(assigned(true).value(), 14);
  // One call of step from each of the first two helpers and one of number from the third.
  EXPECT_EQ(evaluations, 3);
}

TEST(Try, ErrorGoesUpUnchangedOrWrappedWithItsCauseKept) {
  const Error plain = unchanged(false).error();
  EXPECT_EQ(plain.Message(), "exit status 3");
  EXPECT_EQ(plain.Cause(), nullptr);

  const Error outer = wrapped(false).error();
  EXPECT_EQ(outer.Message(), "failed to step: exit status 3");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "exit status 3");

  const Error counted = assigned(false).error();
  EXPECT_EQ(counted.Message(), "failed to count: exit status 3");
  ASSERT_NE(counted.Cause(), nullptr);
  EXPECT_EQ(counted.Cause()->Cause(), nullptr);
}
