// The main program's client against the test daemon: what a request carries,
// errors of the daemon, the start of a daemon when none answers, and the
// refusal of a server that fails the identity check.
#include <unistd.h>

#include <gtest/gtest.h>

#include "drivers/pkcs11/daemon_test_util.h"
#include "platform/proc.h"
#include "support/status_matchers.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::drivers::pkcs11 {
namespace {

using std::chrono::milliseconds;

struct ClientHooks {
  explicit ClientHooks(const std::string& sock) {
    clientSocketPathForTest = sock;
    startDaemonForTest = nullptr;
    verifyServer = nullptr;
  }
  ~ClientHooks() {
    clientSocketPathForTest.clear();
    startDaemonForTest = nullptr;
    verifyServer = nullptr;
  }
};

TEST(Client, CallsAndReportsDaemonErrors) {
  TestDaemon d;
  d.Start({"a"});
  ClientHooks hooks(d.sock);
  Request init;
  init.Op = "init";
  auto r = Client{}.Call(init);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Slots, std::vector<uint64_t>{0});
  EXPECT_FALSE(r->Shutdown);

  Request open;
  open.Op = "openSession";
  open.SlotID = 9;
  auto e = Client{}.Call(open);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "pkcs11 daemon: slot 9: no such slot");
}

TEST(Client, StartsTheDaemonWhenNoneAnswers) {
  TestDaemon d;
  ClientHooks hooks(d.sock);
  std::atomic<int> starts{0};
  std::thread starter;
  startDaemonForTest = [&]() -> base::Status {
    starts++;
    starter = std::thread([&d] { d.Start({"a"}); });
    return {};
  };
  Request init;
  init.Op = "init";
  auto r = Client{}.Call(init);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(r->Slots, std::vector<uint64_t>{0});
  starter.join();
}

TEST(Client, FailsWhenNoDaemonCanBeStarted) {
  testing::TempDir dir;
  ClientHooks hooks(dir.File("none.sock"));
  // The real start: the test binary has no "tolvane" beside it.
  Request init;
  init.Op = "init";
  auto r = Client{}.Call(init);
  ASSERT_FALSE(r);
  // The test binary has no "tolvane" beside it, and PATH is never searched.
  EXPECT_THAT(r, StatusIs(::testing::_, ::testing::StartsWith("pkcs11 client: ")));
  EXPECT_THAT(r, StatusIs(::testing::_, ::testing::EndsWith("(daemon start: tolvane not found)")));
}

TEST(Client, RefusesAServerThatFailsTheIdentityCheck) {
  TestDaemon d;
  d.Start({"a"});
  ClientHooks hooks(d.sock);
  verifyServer = [](const platform::PipeConn&) -> base::Status {
    return base::Fail("pipesec: server SID S-1-22-1-65534 is not the current user S-1-22-1-0");
  };
  startDaemonForTest = [] { return base::Status{}; };
  Request init;
  init.Op = "init";
  auto r = Client{}.Call(init);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, StatusIs(::testing::_,
      ::testing::StartsWith("pkcs11 client: daemon not reachable: pkcs11: daemon identity: ")));
}

}  // namespace
}  // namespace tolvane::drivers::pkcs11
