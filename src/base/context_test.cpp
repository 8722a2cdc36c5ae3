/*
 * Checks that cancellation, deadlines and values pass from a context to its descendants and not
 * the other way.
 */
#include "base/context.h"

#include <gtest/gtest.h>

namespace tolvane::base {
namespace {

struct Caller {
  std::string exe;
};

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  EXPECT_FALSE(child.Done());
  cancelChild();
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
  EXPECT_FALSE(parent.Done());
  // This sibling is made after the first child was cancelled, and is done only through the parent.
  auto [other, cancelOther] = Context::WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(other.Done());
  (void)cancelOther;
}

TEST(Context, DeadlineAndValues) {
  Time t0 = FromUnix(100);
  // The clock reads t0 by reference, so assigning t0 later moves time without waiting.
  ScopedClock clock([&] { return t0; });
  auto [c, cancel] = Context::WithDeadline(Context::Background(), FromUnix(150));
  Context v = Context::WithValue(c, Caller{"/bin/git"});
  EXPECT_FALSE(v.Done());
  ASSERT_NE(v.Value<Caller>(), nullptr);
  EXPECT_EQ(v.Value<Caller>()->exe, "/bin/git");
  EXPECT_EQ(c.Value<Caller>(), nullptr);
  t0 = FromUnix(151);
  // v has no deadline of its own; it finds the one at 150 in its parent c.
  EXPECT_TRUE(v.Err()->Is(ErrDeadlineExceeded));
  (void)cancel;
}

}  // namespace
}  // namespace tolvane::base
