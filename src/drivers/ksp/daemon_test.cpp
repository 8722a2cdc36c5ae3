/*
 * Drives a Daemon over a real socket in a temporary folder: a request goes out as one line, a
 * connection thread of the daemon opens or reuses the keyring's backend, and a FakeProvider
 * records what reached it. The fixture supplies its own opener and keyring file lookup, so a test
 * can count openings and replace or remove a keyring's file. Shutdown follows one order: end Run,
 * Close, then release the daemon. Tests that go through it themselves clear daemon_, which makes
 * TearDown skip it.
 */
#include <poll.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <fstream>

#include "base/encoding.h"
#include "base/file.h"
#include "drivers/ksp/ksp.h"
#include "drivers/ksp/test_provider.h"
#include "platform/pipe.h"
#include "platform/proc.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::StatusIs;

namespace tolvane::drivers::ksp {
namespace {

using namespace std::chrono_literals;
using testprovider::FakeProvider;

// A daemon serving a socket of a temporary folder from fake keyrings, each with
// a keyring file whose changes the cache follows.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = dir_.File("ksp.sock");
    provider("abc");
  }
  void TearDown() override { stop(); }

  // The fake behind keyring `name` from now on (its file written anew).
  std::shared_ptr<FakeProvider> provider(const std::string& name) {
    auto p = std::make_shared<FakeProvider>();
    p->objects.push_back(testprovider::ObjectWith("k1", "P-256", true, true));
    // The opener takes the same lock on a connection thread, so it sees the new fake and its file
    // together. The counter makes the content differ on each save: "n":1, then "n":2.
    std::lock_guard l(mu_);
    fakes_[name] = p;
    (void)base::WriteFileAtomic(keyringFile(name), "{\"name\":\"" + name + "\",\"n\":" + std::to_string(++saves_) + "}");
    return p;
  }
  std::string keyringFile(const std::string& name) { return dir_.File(name + ".json"); }

  void start(std::vector<std::string> keyrings = {}, std::chrono::nanoseconds idle = 0ns) {
    daemon_ = NewDaemon(std::move(keyrings), idle);
    daemon_->setKeyringFile([this](const std::string& n) { return keyringFile(n); });
    daemon_->setBackendOpener([this](const std::string& n) -> base::Result<Backend> {
      std::lock_guard l(mu_);
      ++opens_[n];
      if (!base::PathExists(keyringFile(n))) return base::Errorf("ksp: load keyring %q: not found", n);
      return Backend(n, fakes_[n]);
    });
    // Callbacks and deadline are set before RunAt starts, because the connection threads read them
    // without a lock.
    if (deadline_) daemon_->setConnDeadline(*deadline_);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::async(std::launch::async, [this, ctx = ctx] { return daemon_->RunAt(ctx, sock_); });
    // The socket is bound on the other thread, so wait until a connection succeeds. That
    // connection closes at once without a request, but it counts as the latest accept for the idle
    // time.
    ASSERT_TRUE(platform::DialPath(sock_, 5000ms).has_value());
  }
  void stop() {
    // A test that has already taken the result of run_ must clear daemon_, since the wait below
    // needs a future that is still valid.
    if (!daemon_) return;
    cancel_();
    EXPECT_EQ(run_.wait_for(5s), std::future_status::ready);
    daemon_->Close();
    daemon_.reset();
  }

  // One exchange; "" when the daemon closed without a reply.
  std::string exchange(std::string_view line) {
    auto c = platform::DialPath(sock_, 2000ms);
    if (!c) return "dial: " + c.error().Message();
    EXPECT_TRUE(c->Write(line).has_value());
    // Closing the write side ends the line even when it has no line feed, so the daemon answers
    // rather than waiting for its deadline.
    EXPECT_TRUE(c->CloseWrite().has_value());
    auto got = c->ReadLine(1 << 20);
    return got ? *got : "";
  }
  Response call(Request r) {
    auto resp = DecodeResponse(exchange(EncodeRequest(r)));
    EXPECT_TRUE(resp.has_value());
    return resp ? *resp : Response{};
  }
  int opens(const std::string& n) {
    std::lock_guard l(mu_);
    return opens_[n];
  }

  testing::TempDir dir_;
  std::string sock_;
  std::unique_ptr<Daemon> daemon_;
  std::function<void()> cancel_;
  std::future<base::Status> run_;
  // Read only by start, so a test sets it before that call; left empty, the daemon keeps its own
  // deadline.
  std::optional<std::chrono::milliseconds> deadline_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeProvider>> fakes_;
  std::map<std::string, int> opens_;
  int saves_ = 0;
};

// Version and Home stay empty unless a test sets them; such a request counts neither as another
// version nor as another folder's.
Request op(std::string o, std::string objID = "") {
  Request r;
  r.Op = std::move(o);
  r.ObjID = std::move(objID);
  return r;
}

TEST_F(DaemonTest, ListsKeyNamesAndServesRequests) {
  start({"abc", "abc"});
  Request l = op("list");
  l.Keyring = "abc";
  Response r = call(l);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Version, DaemonVersion);
  ASSERT_EQ(r.Keys.size(), 1u);
  EXPECT_EQ(r.Keys[0].ID, "YWJjH2sx");
  EXPECT_EQ(r.Keys[0].KeyType, "ECDSA");
  // A keyring named twice lists its keys twice.
  EXPECT_EQ(call(op("list")).Keys.size(), 2u);

  Request s = op("sign", "YWJjH2sx");
  s.Digest = base::Bytes(32, 1);
  EXPECT_EQ(call(s).Sig, (base::Bytes{1, 2, 3}));
  EXPECT_EQ(fakes_["abc"]->lastSign.Mechanism, keyring::CKM_ECDSA);  // no "algo": ECDSA
  // The provider gets the bare object ID; the daemon has split off the keyring part of the key
  // name.
  EXPECT_EQ(fakes_["abc"]->lastRef.ID, "k1");
  s.Algo = 5;
  EXPECT_EQ(call(s).Error, "ksp: unsupported sign algorithm 5");

  Request d = op("decrypt", "YWJjH2sx");
  d.OAEPHash = "SHA-1";
  Response dr = call(d);
  EXPECT_EQ(dr.Error, "ksp: unsupported OAEP hash \"SHA-1\"");
  EXPECT_TRUE(dr.Plaintext.empty());

  // Base64 text whose content is not a key name is "malformed"; text that fails to decode is
  // "invalid", and only the prefix of that error is compared.
  EXPECT_EQ(call(op("derive", base::Base64URLEncode(base::AsBytes("abc")))).Error, "ksp: malformed key name");
  EXPECT_EQ(call(op("sign", "YnVpbGQf=")).Error.rfind("ksp: invalid key name: ", 0), 0u);
  EXPECT_EQ(call(op("List")).Error, "unknown op: List");
  EXPECT_TRUE(exchange("\n").starts_with("{\"version\":\"" + DaemonVersion + "\",\"error\":\"bad request: "));
  EXPECT_EQ(exchange("null\n"), "{\"version\":\"" + DaemonVersion + "\",\"error\":\"unknown op: \"}");
  // Input that ends without a line feed is a line too.
  EXPECT_EQ(exchange("{\"op\":\"x\"}"), "{\"version\":\"" + DaemonVersion + "\",\"error\":\"unknown op: x\"}");
}

TEST_F(DaemonTest, NoKeyringsListsNothing) {
  start();
  EXPECT_EQ(exchange("{\"op\":\"list\"}\n"), "{\"version\":\"" + DaemonVersion + "\"}");
}

TEST_F(DaemonTest, SignServesAKeyringOutsideTheList) {
  provider("other");
  // The configured list only decides what a list request without a keyring returns; a sign request
  // opens the keyring named in its key name.
  start({"abc"});
  Request s = op("sign", EncodeKeyName("other", "k1"));
  s.Digest = base::Bytes(32, 1);
  EXPECT_EQ(call(s).Error, "");
  EXPECT_EQ(opens("other"), 1);
}

TEST_F(DaemonTest, CacheFollowsTheKeyringFile) {
  start({"abc"});
  Request s = op("sign", "YWJjH2sx");
  s.Digest = base::Bytes(32, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(s).Error, "");
  EXPECT_EQ(opens("abc"), 1);
  auto first = fakes_["abc"];

  // A new save (keyring add --yes over it) is served from then on; the old
  // keyring is closed once nothing uses it.
  auto second = provider("abc");
  // The changed stamp retires the cached entry. No request holds it any more, so it closes as
  // backendFor returns, before the reply is written, and the count can be checked at once.
  EXPECT_EQ(call(s).Error, "");
  EXPECT_EQ(opens("abc"), 2);
  EXPECT_EQ(first->Closes(), 1);
  EXPECT_EQ(second->lastRef.ID, "k1");

  // A removed keyring stops being served, and is looked for again each time.
  ASSERT_TRUE(base::RemoveIfExists(keyringFile("abc")).has_value());
  EXPECT_EQ(call(s).Error, "ksp: load keyring \"abc\": not found");
  EXPECT_EQ(second->Closes(), 1);
  EXPECT_EQ(call(op("list")).Error, "ksp: load keyring \"abc\": not found");
  // Failed openings are not cached: the two openings so far, one try by sign and one by list make
  // four.
  EXPECT_EQ(opens("abc"), 4);
  provider("abc");
  EXPECT_EQ(call(op("list")).Keys.size(), 1u);
  EXPECT_EQ(opens("abc"), 5);
}

TEST_F(DaemonTest, OtherVersionGetsItsAnswerAndStopsTheDaemon) {
  start({"abc"});
  Request same = op("list");
  same.Version = "v" + DaemonVersion;
  EXPECT_FALSE(call(same).Shutdown);
  EXPECT_FALSE(call(op("list")).Shutdown);

  Request old = op("list");
  old.Version = "0.0.0-older";
  Response r = call(old);
  EXPECT_TRUE(r.Shutdown);
  EXPECT_EQ(r.Keys.size(), 1u);
  // The reply is written first and the listener shut down after it, so the old client has its keys
  // before Run ends.
  EXPECT_EQ(run_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run_.get().has_value());
  EXPECT_FALSE(platform::DialPath(sock_, 0ms).has_value());
  daemon_->Close();
  daemon_.reset();
}

// One daemon per configuration folder: a host whose folder (resolved) is
// another is refused whatever it asks, and does not stop the daemon.
TEST_F(DaemonTest, AHostOfAnotherConfigurationFolderIsRefused) {
  const std::string a = dir_.File("home-a"), b = dir_.File("home-b"), link = dir_.File("home-link");
  ASSERT_TRUE(base::MkdirAll(a, 0700).has_value());
  ASSERT_TRUE(base::MkdirAll(b, 0700).has_value());
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  // The daemon fixes its folder when it is built, so the variable must be set before start;
  // changing it for a moment further down does not move the daemon.
  testing::ScopedEnv env("TOLVANE_HOME", a);
  start({"abc"});
  const std::string ownHome = homePipeSuffix();
  {
    testing::ScopedEnv other("TOLVANE_HOME", b);
    EXPECT_NE(homePipeSuffix(), ownHome);
  }
  Request sign = op("sign", EncodeKeyName("abc", "k1"));
  sign.Digest = base::Bytes(32, 1);
  Request older = op("list");
  older.Version = "0.0.0-older";
  struct Row {
    std::string what, home;
    Request req;
    bool refused;
  };
  const Row rows[] = {
      {"list, folder B", platform::FolderPipeSuffix(b), op("list"), true},
      {"sign, folder B", platform::FolderPipeSuffix(b), sign, true},
      {"shutdown, folder B", platform::FolderPipeSuffix(b), op("shutdown"), true},
      {"other version, folder B", platform::FolderPipeSuffix(b), older, true},
      {"list, folder A", ownHome, op("list"), false},
      {"sign, folder A spelt with a slash", platform::FolderPipeSuffix(a + "/"), sign, false},
      {"sign, folder A through a symlink", platform::FolderPipeSuffix(link), sign, false},
      {"list, folder not said (older client)", "", op("list"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Request r = row.req;
    r.Home = row.home;
    Response got = call(r);
    EXPECT_FALSE(got.Shutdown);
    if (row.refused) {
      EXPECT_EQ(got.Error, kOtherFolderText);
      EXPECT_TRUE(got.Keys.empty());
      EXPECT_TRUE(got.Sig.empty());
    } else {
      EXPECT_EQ(got.Error, "");
      EXPECT_TRUE(!got.Keys.empty() || !got.Sig.empty());
    }
  }
  EXPECT_EQ(run_.wait_for(0s), std::future_status::timeout);  // still serving
}

TEST_F(DaemonTest, StopsWhenIdle) {
  start({}, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_.wait_for(5s), std::future_status::ready);
  // Idle time runs from the last accept, which may lie before t0, so the lower bound leaves 100 ms
  // of the 300 ms as slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  daemon_->Close();
  daemon_.reset();
}

TEST_F(DaemonTest, NeverIdleWithZero) {
  start({}, 0ns);
  EXPECT_EQ(run_.wait_for(500ms), std::future_status::timeout);
}

TEST_F(DaemonTest, SecondDaemonReturnsAtOnce) {
  start();
  auto second = NewDaemon({}, 0ns);
  auto t0 = std::chrono::steady_clock::now();
  // The socket is taken, which RunAt reports as success without serving.
  EXPECT_TRUE(second->RunAt(base::Context::Background(), sock_).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(call(op("list")).Error, "");
}

TEST_F(DaemonTest, SlowOrLongLinesAreDroppedWithoutAReply) {
  deadline_ = 400ms;
  start({"abc"});
  auto half = platform::DialPath(sock_, 1000ms);
  ASSERT_TRUE(half.has_value());
  ASSERT_TRUE(half->Write("{\"op\":\"li").has_value());
  // Trickling bytes does not keep a connection past its deadline.
  auto trickle = platform::DialPath(sock_, 1000ms);
  ASSERT_TRUE(trickle.has_value());
  auto t0 = std::chrono::steady_clock::now();
  std::thread feeder([&] {
    // Twelve bytes at 100 ms intervals take about 1.2 seconds, so ending below the 1100 ms bound
    // shows that new bytes do not extend the 400 ms deadline.
    for (int i = 0; i < 12; ++i) {
      if (!trickle->Write(" ").has_value()) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Others are served meanwhile.
  EXPECT_EQ(call(op("list")).Keys.size(), 1u);
  ASSERT_TRUE(half->SetTimeout(3000ms).has_value());
  auto got = half->ReadLine(1000);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, StatusIs(platform::ErrPipeEOF));
  ASSERT_TRUE(trickle->SetTimeout(3000ms).has_value());
  auto got2 = trickle->ReadLine(1000);
  EXPECT_FALSE(got2.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1100ms);
  feeder.join();

  deadline_.reset();
}

// Connections beyond the bound get no thread: with 80 half lines held open the
// daemon runs a bounded number of threads, and once the first ones' deadline
// has passed a new request is served again.
TEST_F(DaemonTest, ConnectionThreadsAreBounded) {
  deadline_ = 1500ms;
  start({"abc"});
  std::vector<platform::PipeConn> held;
  for (int i = 0; i < 80; ++i) {
    auto c = platform::DialPath(sock_, 1000ms);
    ASSERT_TRUE(c.has_value()) << i;
    ASSERT_TRUE(c->Write("{\"op\":\"li").has_value());
    held.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(300ms);
  auto threads = [] {
    std::ifstream st("/proc/self/status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
  };
  // Beyond the 64 connection threads there is room for 16 others, such as the test's own and the
  // one in Run.
  EXPECT_LE(threads(), 64 + 16);
  // With the 300 ms above, 1800 ms have passed since the last dial, more than the 1500 ms deadline
  // of the first connections.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(call(op("list")).Keys.size(), 1u);
  deadline_.reset();
}

TEST_F(DaemonTest, LinesOverTheLimitAreDropped) {
  start({"abc"});
  std::string big = "{\"op\":\"list\",\"pad\":\"" + std::string(10 << 20, 'a') + "\"}\n";
  auto c = platform::DialPath(sock_, 1000ms);
  ASSERT_TRUE(c.has_value());
  // The write can block once the socket's buffer is full, so it gets its own thread while this one
  // reads. It may fail when the daemon closes its end, hence the ignored result.
  std::thread writer([&] { (void)c->Write(big); });
  ASSERT_TRUE(c->SetTimeout(5000ms).has_value());
  EXPECT_FALSE(c->ReadLine(1000).has_value());
  c->Close();
  writer.join();
  EXPECT_EQ(call(op("list")).Keys.size(), 1u);
}

TEST_F(DaemonTest, CallerIsThePeerProcessNotTheClaim) {
  start({"abc"});
  Request s = op("sign", "YWJjH2sx");
  s.Digest = base::Bytes(32, 1);
  s.CallerExe = "/usr/bin/innocent";
  s.CallerCmdLine = "innocent --pin 1234";
  EXPECT_EQ(call(s).Error, "");
  auto caller = fakes_["abc"]->lastCaller;
  ASSERT_TRUE(caller.has_value());
  // Daemon and client share this process, so the kernel's peer record leads to the test's own
  // program.
  EXPECT_EQ(caller->Executable, *platform::ProcessImagePath(getpid()));
  EXPECT_EQ(caller->CommandLine.find("1234"), std::string::npos);
}

TEST_F(DaemonTest, CloseWaitsForRunningRequests) {
  auto p = fakes_["abc"];
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // The hook runs on the connection thread inside the sign call, so the request stays in progress
  // until the test releases it.
  p->signHook = [&] {
    entered.set_value();
    released.wait();
  };
  start({"abc"});
  Request s = op("sign", "YWJjH2sx");
  s.Digest = base::Bytes(32, 1);
  auto reply = std::async(std::launch::async, [&] { return call(s); });
  entered.get_future().wait();
  cancel_();
  ASSERT_EQ(run_.wait_for(5s), std::future_status::ready);
  auto closed = std::async(std::launch::async, [&] { daemon_->Close(); });
  // Run has ended, but the request still counts as running, so Close must wait and leave the
  // keyring open.
  EXPECT_EQ(closed.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(p->Closes(), 0);
  release.set_value();
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reply.get().Error, "");
  EXPECT_EQ(p->Closes(), 1);
  // The hook refers to locals of this test while the fake lives on in fakes_, so it is removed
  // before they go out of scope.
  p->signHook = nullptr;
  daemon_.reset();
}

// The process ends right after Close: no connection's thread may still run
// then, not even one still waiting for its line.
TEST_F(DaemonTest, CloseReturnsOnlyAfterEveryConnectionHasEnded) {
  deadline_ = 1500ms;
  start({"abc"});
  auto half = platform::DialPath(sock_, 1000ms);
  ASSERT_TRUE(half.has_value());
  ASSERT_TRUE(half->Write("{\"op\":\"li").has_value());
  EXPECT_EQ(call(op("list")).Keys.size(), 1u);  // accepted after the half line, so that one has its thread
  cancel_();
  ASSERT_EQ(run_.wait_for(60s), std::future_status::ready);
  daemon_->Close();
  // The poll does not wait: the hang-up must already be there when Close returns, so the
  // connection's thread has to have let go of it by then, not soon after.
  pollfd p{half->Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "the daemon's end of the connection is still open after Close";
  daemon_.reset();
  deadline_.reset();
}

}  // namespace
}  // namespace tolvane::drivers::ksp
