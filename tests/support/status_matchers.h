// gmock matchers for base::Status and base::Result<T>:
//
//   ASSERT_THAT(st, IsOk());
//   EXPECT_THAT(r, StatusIs(base::ErrNotExist));
//   EXPECT_THAT(r, StatusIs(base::ErrNotExist, HasSubstr("keyring")));
//   EXPECT_THAT(r, StatusIs(_, StartsWith("open: ")));
//
// A failure shows the error's message, so a bare matcher says as much as the old
// `<< r.error().Message()` tail did.
#pragma once

#include <gmock/gmock.h>

#include <concepts>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace tolvane::base {

// How gtest shows a result in a failure: the error's message, or the value when it
// can be streamed. Found by argument-dependent lookup.
template <typename T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.has_value()) {
    *os << "error: ";
    ::testing::internal::UniversalPrint(r.error().Message(), os);
    return;
  }
  *os << "OK";
  if constexpr (!std::is_void_v<T>) {
    if constexpr (requires(std::ostream& o, const T& v) { o << v; }) {
      *os << " (" << ::testing::PrintToString(*r) << ")";
    }
  }
}

}  // namespace tolvane::base

namespace tolvane::testing {

namespace status_matchers_internal {

// What the matchers accept: a base::Result<T> (Status included) or any other
// std::expected-like value whose error is a base::Error.
template <typename R>
concept ResultLike = requires(const R& r) {
  { r.has_value() } -> std::convertible_to<bool>;
  { r.error() } -> std::convertible_to<const base::Error&>;
};

class IsOkMatcher {
 public:
  template <ResultLike R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* /*listener*/) const {
    // The printed value already carries the message; nothing to add.
    return r.has_value();
  }
  void DescribeTo(std::ostream* os) const { *os << "is OK"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

// An error that is `sentinel` or wraps it (base::Error::Is).
class IsSentinel : public ::testing::MatcherInterface<const base::Error&> {
 public:
  explicit IsSentinel(base::Error sentinel) : sentinel_(std::move(sentinel)) {}
  bool MatchAndExplain(const base::Error& e, ::testing::MatchResultListener* /*listener*/) const override {
    return e.Is(sentinel_);
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is or wraps ";
    ::testing::internal::UniversalPrint(sentinel_.Message(), os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "neither is nor wraps ";
    ::testing::internal::UniversalPrint(sentinel_.Message(), os);
  }

 private:
  base::Error sentinel_;
};

inline ::testing::Matcher<const base::Error&> errorMatcher(const base::Error& sentinel) {
  return ::testing::MakeMatcher(new IsSentinel(sentinel));
}
inline ::testing::Matcher<const base::Error&> errorMatcher(const base::Failure& sentinel) {
  return errorMatcher(sentinel.error());
}
// Anything else is a matcher of the error itself (`_` most often).
template <typename M>
  requires(!std::convertible_to<const M&, const base::Error&>)
::testing::Matcher<const base::Error&> errorMatcher(const M& m) {
  return ::testing::SafeMatcherCast<const base::Error&>(m);
}

class StatusIsMatcher {
 public:
  StatusIsMatcher(::testing::Matcher<const base::Error&> error,
                  std::optional<::testing::Matcher<const std::string&>> message)
      : error_(std::move(error)), message_(std::move(message)) {}

  template <ResultLike R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    if (r.has_value()) return false;
    const base::Error& e = r.error();
    if (!error_.Matches(e)) return false;
    if (!message_) return true;
    ::testing::StringMatchResultListener inner;
    if (message_->MatchAndExplain(e.Message(), &inner)) return true;
    if (!inner.str().empty()) *listener << "whose message " << inner.str();
    return false;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error that ";
    error_.DescribeTo(os);
    if (!message_) return;
    *os << ", with a message that ";
    message_->DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is OK, or an error that ";
    error_.DescribeNegationTo(os);
    if (!message_) return;
    *os << ", or one with a message that ";
    message_->DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const base::Error&> error_;
  std::optional<::testing::Matcher<const std::string&>> message_;
};

}  // namespace status_matchers_internal

// Matches a result that holds a value (a Status that succeeded).
inline ::testing::PolymorphicMatcher<status_matchers_internal::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(status_matchers_internal::IsOkMatcher());
}

// Matches a failed result whose error is (or wraps) the sentinel `error`, or, when
// `error` is a matcher (`_`), whose error that matcher accepts; and whose message
// `message` accepts (a matcher or a string that must be equal).
template <typename E>
::testing::PolymorphicMatcher<status_matchers_internal::StatusIsMatcher> StatusIs(const E& error) {
  return ::testing::MakePolymorphicMatcher(
      status_matchers_internal::StatusIsMatcher(status_matchers_internal::errorMatcher(error), std::nullopt));
}
template <typename E>
::testing::PolymorphicMatcher<status_matchers_internal::StatusIsMatcher> StatusIs(
    const E& error, ::testing::Matcher<const std::string&> message) {
  return ::testing::MakePolymorphicMatcher(
      status_matchers_internal::StatusIsMatcher(status_matchers_internal::errorMatcher(error), std::move(message)));
}

}  // namespace tolvane::testing
