// Error propagation: TRY and TRY_ASSIGN hand an error up unchanged or wrapped
// in the caller's context, keeping the cause.
#include "support/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::Error;
using orvane::Result;
using orvane::Status;

// Counts the calls of number() and step(), to show that the macros evaluate their expression once.
// It is shared by the tests in this process, so a test that reads it must reset it first.
int evaluations = 0;

// Counts before it can fail, so a failed call is counted as well.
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

// Without a context the error is returned as it came, with no new layer around it.
Status unchanged(bool ok) {
  TRY(step(ok));
  return {};
}

// With a context the error becomes the cause of a new one, whose message is "failed to step: exit
// status 3".
Status wrapped(bool ok) {
  TRY(step(ok), "failed to step");
  return {};
}

Result<int> assigned(bool ok) {
  // The variable is declared in the function's own scope, so the next line can use it.
  TRY_ASSIGN(const int value, number(ok), "failed to count");
  return value * 2;
}

}  // namespace

TEST(Try, PassesSuccessOnAndEvaluatesOnce) {
  evaluations = 0;
  EXPECT_TRUE(unchanged(true));
  EXPECT_TRUE(wrapped(true));
  EXPECT_EQ(assigned(true).value(), 14);
  // One call each from unchanged, wrapped and assigned. A macro that expanded its expression twice
  // would push this above 3.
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
  // Exactly one layer was added: the cause is the original error, which has no cause itself.
  EXPECT_EQ(counted.Cause()->Cause(), nullptr);
}

TEST(Hint, RidesWithItsErrorWithoutChangingAnyMessage) {
  const Error bare("exit status 23");
  EXPECT_EQ(bare.Hint(), "");

  // The hint sits on the innermost error, two layers below the one that is asked for it.
  Error hinted = Error("exit status 23").WithHint("free space in TMPDIR");
  const Error chain("failed to download binary", Error("failed to download", std::move(hinted)));
  EXPECT_EQ(chain.Message(), "failed to download binary: failed to download: exit status 23");
  EXPECT_EQ(chain.Hint(), "free space in TMPDIR");

  // The outermost hint is the one given: the context that knows more.
  const Error outer = Error("failed to create service user", chain).WithHint("the account stage's hint");
  EXPECT_EQ(outer.Message(), "failed to create service user: " + chain.Message());
  EXPECT_EQ(outer.Hint(), "the account stage's hint");
}
