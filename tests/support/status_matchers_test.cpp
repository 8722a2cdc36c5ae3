/*
 * Checks the IsOk and StatusIs matchers on results that hold a value and on failed ones. The first
 * test uses assertions that pass, negated ones included; the second provokes failures, catches
 * them with the gtest-spi macros and looks for the expected text in them.
 */
#include "support/status_matchers.h"

#include <gtest/gtest-spi.h>

#include <string>

#include "base/error.h"
#include "base/format.h"

namespace tolvane::testing {
namespace {

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const base::Error ErrSentinel("sentinel");
const base::Error ErrOther("other");

// The wrapped error reads "open keyring: sentinel". It is a function because EXPECT_FATAL_FAILURE
// cannot refer to local variables of the test.
base::Status failWrapped() { return base::Errorf("open keyring: %w", ErrSentinel); }

TEST(StatusMatchers, MatchWhatTheySay) {
  const base::Status ok;
  const base::Status failed = failWrapped();
  const base::Result<int> value = 7;
  const base::Result<int> noValue = base::Fail("plain");

  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(value, IsOk());
  EXPECT_THAT(failed, Not(IsOk()));
  EXPECT_THAT(noValue, Not(IsOk()));

  // Sentinels are found through the wrapping, by identity only.
  EXPECT_THAT(failed, StatusIs(ErrSentinel));
  EXPECT_THAT(failed, Not(StatusIs(ErrOther)));
  EXPECT_THAT(failed, Not(StatusIs(base::Error("sentinel"))));
  EXPECT_THAT(ok, Not(StatusIs(ErrSentinel)));
  // Even `_` needs an error to look at: a result with a value is rejected before the error matcher
  // runs.
  EXPECT_THAT(value, Not(StatusIs(_)));
  EXPECT_THAT(noValue, StatusIs(_));

  // Messages: an exact text, or any string matcher.
  EXPECT_THAT(failed, StatusIs(ErrSentinel, "open keyring: sentinel"));
  EXPECT_THAT(failed, Not(StatusIs(ErrSentinel, "sentinel")));
  EXPECT_THAT(failed, StatusIs(_, StartsWith("open keyring: ")));
  // The message alone would match here; both the error and the message have to.
  EXPECT_THAT(failed, Not(StatusIs(ErrOther, HasSubstr("keyring"))));
  EXPECT_THAT(noValue, StatusIs(_, HasSubstr("plain")));
}

TEST(StatusMatchers, FailureShowsTheErrorMessage) {
  // What the old `<< st.error().Message()` tails printed must still show.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(failWrapped(), IsOk()), "open keyring: sentinel");
  EXPECT_FATAL_FAILURE(ASSERT_THAT(failWrapped(), IsOk()), "open keyring: sentinel");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(failWrapped(), StatusIs(ErrOther)), "open keyring: sentinel");
  // The quotes come from UniversalPrint, which prints the sentinel's message as a string literal.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(failWrapped(), StatusIs(ErrOther)), "is or wraps \"other\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(base::Result<int>(3), StatusIs(ErrSentinel)), "OK (3)");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(failWrapped(), IsOk()) << "while loading", "while loading");

  EXPECT_EQ(::testing::PrintToString(failWrapped()), "error: \"open keyring: sentinel\"");
  // A Status has no value to show, so PrintTo stops after "OK".
  EXPECT_EQ(::testing::PrintToString(base::Status()), "OK");
  EXPECT_EQ(::testing::PrintToString(base::Result<std::string>("x")), "OK (\"x\")");
}

}  // namespace
}  // namespace tolvane::testing
