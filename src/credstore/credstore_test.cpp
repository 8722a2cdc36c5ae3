/*
 * Checks the fake store, the probe and the process-wide source without needing a session bus.
 * Probe writes a trace event, so a global environment points the trace home at a temporary
 * directory before the first test runs.
 */
#include <gtest/gtest.h>

#include "credstore/credstore.h"
#include "support/support.h"

namespace tolvane::credstore {
namespace {

// Trace events of these tests go to a throw-away home.
class TraceHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace();
    env_.emplace("TOLVANE_HOME", dir_->path());
  }
  void TearDown() override {
    // The variable is restored first, while the directory it names still exists.
    env_.reset();
    dir_.reset();
  }

 private:
  std::optional<tolvane::testing::TempDir> dir_;
  std::optional<tolvane::testing::ScopedEnv> env_;
};
// The variable is there to make the registration run during static initialisation; googletest owns
// the object and deletes it.
[[maybe_unused]] auto* const traceHome = ::testing::AddGlobalTestEnvironment(new TraceHome);

TEST(FakeStore, MissingIsNotAnError) {
  FakeStore s;
  auto got = s.Get("a");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Found);
  EXPECT_TRUE(s.Delete("a"));
  ASSERT_TRUE(s.Set("a", "v1"));
  ASSERT_TRUE(s.Set("a", "v2"));
  EXPECT_EQ(s.Get("a")->Secret, "v2");
  EXPECT_TRUE(s.Get("a")->Found);
  ASSERT_TRUE(s.Delete("a"));
  EXPECT_FALSE(s.Get("a")->Found);
}

TEST(FakeStore, SizeLimitAndInjectedFailures) {
  FakeStore s;
  // The limit is inclusive: 2560 bytes pass and 2561 are refused.
  EXPECT_TRUE(s.Set("max", std::string(2560, 'x')));
  auto tooBig = s.Set("over", std::string(2561, 'x'));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "data passed to Set was too big");

  s.RefuseSet([](std::string_view acct) -> std::optional<base::Error> {
    if (acct == "no") return base::Error("refused");
    return std::nullopt;
  });
  EXPECT_EQ(s.Set("no", "v").error().Message(), "refused");
  EXPECT_TRUE(s.Set("yes", "v"));

  s.FailGet(base::Error("locked"));
  EXPECT_EQ(s.Get("yes").error().Message(), "locked");
  s.FailGet(std::nullopt);
  // Clearing the failure brings the stored entry back into view; the injected error had not
  // touched it.
  EXPECT_TRUE(s.Get("yes")->Found);
  s.FailDelete(base::Error("nope"));
  EXPECT_FALSE(s.Delete("yes"));
}

TEST(Probe, MissingEntryMeansUsableAndLeavesNothing) {
  auto fake = std::make_shared<FakeStore>();
  auto got = Probe(fake);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), fake.get());
  EXPECT_TRUE(fake->Entries().empty());
  // One read and no write: the probe must not create an entry in the user's store.
  EXPECT_EQ(fake->Calls(), std::vector<std::string>{"get tolvane-availability-probe"});
}

TEST(Probe, ReadFailureMeansUnusableWithReason) {
  auto fake = std::make_shared<FakeStore>("Secret Service");
  fake->FailGet(base::Error("Cannot autolaunch D-Bus without X11 $DISPLAY"));
  auto got = Probe(fake);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrUnavailable));
  EXPECT_EQ(got.error().Message(),
            "credstore: no secure credential store available: Secret Service is present but unusable in this "
            "session: Cannot autolaunch D-Bus without X11 $DISPLAY");
}

TEST(Default, ComesFromTheProcessSource) {
  auto fake = std::make_shared<FakeStore>();
  // The source is shared by the whole process, so the previous one is kept and put back at the
  // end; otherwise later tests would find no store.
  Source prev = SetPlatform([fake]() -> base::Result<StoreRef> { return StoreRef(fake); });
  EXPECT_EQ(Default()->get(), fake.get());
  SetPlatform(nullptr);
  auto none = Default();
  ASSERT_FALSE(none);
  // With an empty source the error comes back as it is, not wrapped as after a failed probe.
  EXPECT_TRUE(none.error().SameAs(ErrUnavailable));
  SetPlatform(prev);
}

TEST(SecretService, OverLongSecretRefusedBeforeTheService) {
  // No session bus is needed: the size is checked first.
  auto s = NewSecretService();
  EXPECT_EQ(s->Name(), "Secret Service");
  auto st = s->Set("acct", std::string(2561, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "data passed to Set was too big");
}

}  // namespace
}  // namespace tolvane::credstore
