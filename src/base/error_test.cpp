/*
 * Checks the error model through the ways callers use it: wrapping with Errorf, typed details,
 * joins, and results returned from functions. The sentinels are shared by the tests because Is
 * compares identity, so each expected match must descend from the same object.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace tolvane::base {
namespace {

const Error ErrSentinel("sentinel");
const Error ErrOther("other");

struct CodeError : ErrorDetail {
  int Code = 0;
  // Error has no default constructor, so the member needs a starting value; its text appears in
  // the join test.
  Error Cause = Error("none");
  std::string Message() const override { return Sprintf("code %d: %w", Code, Cause); }
  // Returning the cause here is what lets Is and As continue past this detail; putting it in the
  // message alone would not.
  std::vector<Error> Unwrap() const override { return {Cause}; }
};

TEST(Error, WrapIsAndAs) {
  Error base = Errorf("load: %w", ErrSentinel);
  EXPECT_EQ(base.Message(), "load: sentinel");
  EXPECT_TRUE(base.Is(ErrSentinel));
  EXPECT_FALSE(base.Is(ErrOther));
  EXPECT_FALSE(Error("sentinel").Is(ErrSentinel)) << "same text is not the same error";

  CodeError ce;
  ce.Code = 7;
  ce.Cause = base;
  // Three levels are stacked: outer text, the typed detail, then "load" around the sentinel. Is
  // has to cross all of them.
  Error typed = Errorf("outer: %w", Error::From(ce));
  EXPECT_EQ(typed.Message(), "outer: code 7: load: sentinel");
  ASSERT_NE(typed.As<CodeError>(), nullptr);
  EXPECT_EQ(typed.As<CodeError>()->Code, 7);
  EXPECT_TRUE(typed.Is(ErrSentinel));

  // %v shows the text but does not wrap.
  Error plain = Errorf("flat: %v", ErrSentinel);
  EXPECT_EQ(plain.Message(), "flat: sentinel");
  EXPECT_FALSE(plain.Is(ErrSentinel));
}

TEST(Error, JoinSeesEveryBranch) {
  CodeError ce;
  ce.Code = 3;
  // The typed error sits between two wrapped sentinels, so the searches must go on past a branch
  // that does not match.
  Error j = Join({Errorf("a: %w", ErrOther), Error::From(ce), Errorf("b: %w", ErrSentinel)});
  EXPECT_EQ(j.Message(), "a: other\ncode 3: none\nb: sentinel");
  EXPECT_TRUE(j.Is(ErrSentinel));
  EXPECT_TRUE(j.Is(ErrOther));
  ASSERT_NE(j.As<CodeError>(), nullptr);
  EXPECT_TRUE(Errorf("w: %w", j).Is(ErrSentinel));
}

Result<int> half(int v) {
  // A negative odd value also fails, since -3 % 2 is -1 and so not zero.
  if (v % 2) return Errorf("odd value %d", v);
  return v / 2;
}

Status check(bool ok) {
  if (!ok) return Fail(ErrSentinel);
  // An empty Status means success.
  return {};
}

TEST(Error, ResultAndStatus) {
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Message(), "odd value 3");
  EXPECT_TRUE(check(true));
  // IsErr is true only for a failed result whose error chain holds the sentinel.
  EXPECT_TRUE(IsErr(check(false), ErrSentinel));
}

// A value that could itself be built from a Failure (an aggregate whose first
// member is a Result) still takes a returned Failure as the error.
TEST(Error, FailureIsAlwaysTheError) {
  struct Holder {
    Result<std::string> First;
    int Second = 0;
  };
  auto f = []() -> Result<Holder> { return Fail("boom"); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "boom");
  // Here the value type is itself Error, and a Failure converts to Error, so the result could be
  // mistaken for a success holding that value.
  Result<Error> e = Errorf("wrapped %w", ErrSentinel);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrSentinel));
}

}  // namespace
}  // namespace tolvane::base
