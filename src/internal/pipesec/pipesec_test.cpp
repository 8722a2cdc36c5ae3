#include "internal/pipesec/pipesec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "platform/pipe.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::internal::pipesec {
namespace {

using namespace std::chrono_literals;

TEST(UserOnlySDDL, OwnerAndProtectedSingleEntry) {
  EXPECT_EQ(UserOnlySDDL("S-1-5-21-1-2-3-1001"), "O:S-1-5-21-1-2-3-1001D:P(A;;GA;;;S-1-5-21-1-2-3-1001)");
  EXPECT_EQ(UserOnlySDDL("S-1-22-1-0"), "O:S-1-22-1-0D:P(A;;GA;;;S-1-22-1-0)");
}

TEST(CurrentUserSID, IsTheUnixUserSID) {
  auto sid = CurrentUserSID();
  ASSERT_TRUE(sid.has_value());
  EXPECT_EQ(*sid, "S-1-22-1-" + std::to_string(geteuid()));
  auto cfg = UserOnlyConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->SecurityDescriptor, UserOnlySDDL(*sid));
  EXPECT_FALSE(cfg->MessageMode);
}

// Has no Fd(), so it does not satisfy pipeHandler and ConnServerSID compiles to its error branch.
// The type's full name is part of the message expected below, so renaming it or its namespace
// breaks that test.
struct NoHandleConn {
  int Read() const { return 0; }
};
struct FixedHandle {
  int64_t h;
  int64_t Fd() const { return h; }
};

TEST(ConnServerSID, RefusesConnectionsWithoutAUsableHandle) {
  auto none = ConnServerSID(NoHandleConn{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "pipesec: connection type tolvane::internal::pipesec::(anonymous namespace)::NoHandleConn offers no OS handle");
  EXPECT_EQ(VerifyServer(NoHandleConn{}).error().Message(), none.error().Message());

  for (int64_t h : {int64_t{0}, int64_t{-1}}) {
    auto r = ConnServerSID(FixedHandle{h});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "pipesec: pipe handle is not valid") << h;
  }
  int p[2];
  // The descriptor passes the range check, and the failure comes from the credential lookup, which
  // works only on sockets.
  ASSERT_EQ(::pipe(p), 0);  // a handle that is no socket
  auto r = ConnServerSID(FixedHandle{p[0]});
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, StatusIs(::testing::_, ::testing::StartsWith("pipesec: GetNamedPipeServerProcessId: ")));
}

TEST(VerifyServer, AcceptsOwnServerAndNamesBothSIDsOtherwise) {
  tolvane::testing::TempDir tmp;
  tolvane::testing::ScopedEnv env("XDG_RUNTIME_DIR", tmp.path());
  auto l = platform::PipeListener::Listen("tolvane-ksp-" + *CurrentUserSID());
  ASSERT_THAT(l, IsOk());
  // Accept blocks, so it runs on its own thread while this one dials; server.get() below waits for
  // it and collects its result.
  auto server = std::async(std::launch::async, [&] { return l->Accept(5000ms); });
  auto conn = platform::DialPipe("\\\\.\\pipe\\tolvane-ksp-" + *CurrentUserSID(), 2000ms);
  ASSERT_THAT(conn, IsOk());
  EXPECT_EQ(*ConnServerSID(*conn), *CurrentUserSID());
  EXPECT_TRUE(VerifyServer(*conn).has_value());
  ASSERT_TRUE(server.get().has_value());

  // A server under another account would need a second user, so the foreign SID is handed straight
  // to the comparison. The test relies on not running as uid 99999 itself.
  auto other = detail::verifyServerSID(std::string("S-1-22-1-99999"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(),
            "pipesec: server SID S-1-22-1-99999 is not the current user " + *CurrentUserSID());
}

}  // namespace
}  // namespace tolvane::internal::pipesec
