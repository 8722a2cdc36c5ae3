/*
 * Exercises the provider's client calls against three kinds of counterpart: nobody, a listener
 * that answers one connection with a canned line, and a real Daemon on a second thread with a fake
 * provider behind it. The fixture points the runtime folder and the machine registry at temporary
 * folders, so client and daemon meet on a private pipe. A listener or daemon must be up before the
 * client call, because a client that cannot connect looks for a program to start.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "base/file.h"
#include "drivers/ksp/ksp.h"
#include "drivers/ksp/test_provider.h"
#include "platform/pipe.h"
#include "platform/proc.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::drivers::ksp {
namespace {

using namespace std::chrono_literals;

// A private pipe folder and machine registry, so no real daemon is reached.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    ::chmod(runtime_.path().c_str(), 0700);
    env_.Set("XDG_RUNTIME_DIR", runtime_.path());
    platform::SetMachineDirsForTest(registry_.File("etc"), registry_.File("lib"));
  }
  // The machine folders are set through a free function, not a member, so they have to be replaced
  // here, while registry_ still exists.
  ~ClientTest() override { platform::SetMachineDirsForTest("", ""); }

  // Answers one connection with `reply` ("" closes without one) and hands back
  // the request line it read.
  std::future<std::string> serveOnce(std::string reply) {
    // Listening happens before the function returns and only the accept moves to the thread, so a
    // client called right afterwards finds the pipe.
    auto ln = platform::PipeListener::Listen(pipeName());
    EXPECT_THAT(ln, IsOk());
    listener_ = std::make_shared<platform::PipeListener>(std::move(*ln));
    // The thread keeps its own reference to the listener. If no client comes, the accept ends
    // after five seconds with an "accept: " text.
    return std::async(std::launch::async, [l = listener_, reply] {
      auto c = l->Accept(5000ms);
      if (!c) return std::string("accept: ") + c.error().Message();
      auto line = c->ReadLine(1 << 20);
      if (!reply.empty()) (void)c->Write(reply + "\n");
      return line ? *line : std::string();
    });
  }

  testing::TempDir runtime_, registry_;
  testing::ScopedEnv env_;
  std::shared_ptr<platform::PipeListener> listener_;
};

TEST_F(ClientTest, NoDaemonAndNoRegisteredPath) {
  EXPECT_FALSE(DaemonReachable());
  auto keys = ClientListKeys("");
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().Message(), "ksp: connect to daemon: daemon executable path not registered");
  EXPECT_EQ(ClientSign("x", 0, base::Bytes(32)).error().Message(),
            "ksp: connect to daemon: daemon executable path not registered");
}

TEST_F(ClientTest, RefusesToStartAProgramOthersCouldReplace) {
  std::string marker = registry_.File("started");
  std::string prog = registry_.File("daemon.sh");
  // The script is executable and would create the marker, so a missing marker shows that it was
  // not run.
  testing::WriteText(prog, "#!/bin/sh\ntouch " + marker + "\n", 0755);
  ASSERT_TRUE(platform::RegistryKey::SetString(platform::Hive::LocalMachine, kProviderRegistryKey, "TlDaemonExe", prog)
                  .has_value());
  EXPECT_EQ(daemonExePath(), prog);
  auto keys = ClientListKeys("");
  ASSERT_FALSE(keys.has_value());
  EXPECT_THAT(keys, StatusIs(::testing::_,
      ::testing::StartsWith("ksp: connect to daemon: start daemon: daemon program ")));
  EXPECT_FALSE(base::PathExists(marker));
}

TEST(CheckRootOwnedPath, Rules) {
  EXPECT_FALSE(checkRootOwnedPath("tolvane").has_value());
  EXPECT_FALSE(checkRootOwnedPath("").has_value());
  EXPECT_FALSE(checkRootOwnedPath("/nonexistent/tolvane").has_value());
  EXPECT_FALSE(checkRootOwnedPath("/usr/bin").has_value());  // not a file
  auto sh = checkRootOwnedPath("/bin/sh");  // through the /bin link on merged systems
  EXPECT_THAT(sh, IsOk());
  testing::TempDir dir;
  std::string f = dir.File("prog");
  testing::WriteText(f, "#!/bin/sh\n", 0755);
  auto st = checkRootOwnedPath(f);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st, StatusIs(::testing::_, ::testing::StartsWith("daemon program ")));
}

TEST_F(ClientTest, SendsVersionAndCallerAndReturnsTheAnswer) {
  KeyObject k;
  k.ID = EncodeKeyName("abc", "k1");
  Response canned;
  canned.Version = "0.0.1";
  canned.Shutdown = true;
  canned.Keys = {k};
  // serveOnce adds a line feed of its own, so the last character of the encoded response is cut
  // off first.
  auto request = serveOnce(EncodeResponse(canned).substr(0, EncodeResponse(canned).size() - 1));
  auto keys = ClientListKeys("abc");
  ASSERT_THAT(keys, IsOk());
  // A reply marked "shutdown" is still the answer.
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].ID, "YWJjH2sx");

  auto req = DecodeRequest(request.get());
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Op, "list");
  EXPECT_EQ(req->Keyring, "abc");
  EXPECT_EQ(req->Version, DaemonVersion);
  EXPECT_EQ(req->CallerExe, *platform::ProcessImagePath(getpid()));
  EXPECT_FALSE(req->CallerCmdLine.empty());
}

TEST_F(ClientTest, AnswersAndFailuresOfTheDaemon) {
  struct Case {
    std::string reply;
    std::string wantErr;  // "" for success with no keys
  };
  // An "error" text comes back behind "ksp: daemon: ", so the second row carries "ksp: " twice. A
  // reply that does not decode and a connection closed without a reply have their own prefixes.
  for (const Case& c : std::initializer_list<Case>{
           {"{\"version\":\"1\"}", ""},
           {"{\"version\":\"1\",\"error\":\"ksp: unsupported sign algorithm 7\"}",
            "ksp: daemon: ksp: unsupported sign algorithm 7"},
           {"{\"keys\":5}", "ksp: decode response: "},
           {"", "ksp: read response: EOF"},
       }) {
    auto request = serveOnce(c.reply);
    auto keys = ClientListKeys("");
    if (c.wantErr.empty()) {
      ASSERT_THAT(keys, IsOk());
      EXPECT_TRUE(keys->empty());
    } else {
      ASSERT_FALSE(keys.has_value()) << c.reply;
      EXPECT_THAT(keys, StatusIs(::testing::_, ::testing::StartsWith(c.wantErr)));
    }
    (void)request.get();
    // serveOnce listens before it replaces listener_, so the old one must be released first or the
    // next round would find the pipe in use.
    listener_.reset();
  }
}

TEST_F(ClientTest, TalksToTheDaemonOnTheUsersPipe) {
  auto fake = std::make_shared<testprovider::FakeProvider>();
  fake->objects.push_back(testprovider::ObjectWith("k1", "RSA", true, true));
  auto d = NewDaemon({"abc"}, 0ns);
  d->setBackendOpener([&](const std::string& n) -> base::Result<Backend> { return Backend(n, fake); });
  // The daemon compares this file's stamp on each request; a regular file that stays the same
  // while the process runs keeps the backend cached.
  d->setKeyringFile([&](const std::string&) { return std::string("/proc/self/exe"); });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return d->Run(ctx); });
  // Run binds the pipe on its own thread, so wait for it: at most 1500 times 20 ms, about 30
  // seconds.
  for (int i = 0; i < 1500 && !DaemonReachable(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(DaemonReachable());

  auto keys = ClientListKeys("");
  ASSERT_THAT(keys, IsOk());
  ASSERT_EQ(keys->size(), 1u);
  // 48 bytes are 384 bits, so the fake must see SHA384. The listed ID also names the keyring,
  // which is how the daemon finds the backend.
  auto sig = ClientSign((*keys)[0].ID, 1, base::Bytes(48, 2));
  ASSERT_THAT(sig, IsOk());
  EXPECT_EQ(fake->lastSign.HashFunc, crypto::Hash::SHA384);
  EXPECT_EQ(ClientSign((*keys)[0].ID, 9, base::Bytes(32)).error().Message(),
            "ksp: daemon: ksp: unsupported sign algorithm 9");
  auto plain = ClientDecrypt((*keys)[0].ID, base::Bytes(256, 1), "oaep", "SHA512");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(fake->lastDecrypt.HashFunc, crypto::Hash::SHA512);

  // A second daemon of the same user leaves the pipe to the first.
  EXPECT_TRUE(NewDaemon({}, 0ns)->Run(base::Context::Background()).has_value());
  EXPECT_TRUE(DaemonReachable());

  // Run notices the cancelled context between accepts of at most 200 ms and shuts the listener
  // down before it returns.
  cancel();
  EXPECT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
  d->Close();
  EXPECT_FALSE(DaemonReachable());
}

TEST_F(ClientTest, RunFailsWhenThePipeCannotBeMade) {
  // A pipe folder another account could reach is refused: an error, not silence.
  ASSERT_EQ(::chmod(runtime_.path().c_str(), 0700), 0);
  std::string pipeDir = runtime_.File("tolvane");
  ASSERT_EQ(::mkdir(pipeDir.c_str(), 0777), 0);
  // mkdir applies the umask to its mode, so this chmod is what surely opens the folder to others.
  ASSERT_EQ(::chmod(pipeDir.c_str(), 0777), 0);
  auto st = NewDaemon({}, 0ns)->Run(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st, StatusIs(platform::ErrUnsafePipeDir));
}

}  // namespace
}  // namespace tolvane::drivers::ksp
