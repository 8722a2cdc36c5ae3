// The daemon over its pipe: slots from the keyring list, the operations as the
// module sends them, the version shutdown, the idle watcher, the caller taken
// from the peer, and a shutdown that drains requests and closes the providers.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/ossl.h"
#include "drivers/pkcs11/daemon_test_util.h"
#include "platform/proc.h"
#include "support/status_matchers.h"

using tolvane::testing::StatusIs;

namespace tolvane::drivers::pkcs11 {
namespace {

using std::chrono::milliseconds;

base::Json parse(const std::string& line) {
  auto j = base::ParseJSON(line);
  return j ? *j : base::Json();
}

uint64_t openSession(const TestDaemon& d, uint64_t slot) {
  auto j = parse(d.Raw("{\"op\":\"openSession\",\"slotID\":" + std::to_string(slot) + "}\n"));
  return j.value("sessionID", uint64_t{0});
}

TEST(Daemon, SlotsKeepTheKeyringPositions) {
  TestDaemon d;
  d.failing = {"b"};
  d.Start({"a", "b", "c"});
  std::string reply = d.Raw("{\"op\":\"init\"}\n");
  auto j = parse(reply);
  EXPECT_EQ(j["slots"], base::Json::parse("[0,2]")) << reply;
  EXPECT_EQ(j["version"], DaemonVersion);
  EXPECT_FALSE(j.contains("shutdown"));
  auto gone = parse(d.Raw("{\"op\":\"openSession\",\"slotID\":1}\n"));
  EXPECT_EQ(gone["error"], "slot 1: no such slot");
  EXPECT_EQ(gone["code"], CKR_SLOT_ID_INVALID);
}

// Every op the module sends has a handler, whatever state it finds: none is
// answered as unknown, and each but the session lookup is traced as the
// PKCS#11 function it answers.
TEST(Daemon, EveryOperationOfThePipeHasAHandler) {
  TestDaemon d;
  d.Start({"a"});
  for (std::string op : {"init", "tokenInfo", "mechList", "mechInfo", "openSession", "sessionInfo", "closeSession",
                         "closeAllSessions", "findInit", "find", "findFinal", "getAttr", "signInit", "sign",
                         "signDigest", "signUpdate", "signFinal", "decryptInit", "decrypt", "verifyInit", "verify",
                         "verifyUpdate", "verifyFinal"}) {
    auto j = parse(d.Raw("{\"op\":\"" + op + "\"}\n"));
    EXPECT_NE(j.value("error", std::string()), "unknown op: " + op) << op;
    if (op != "sessionInfo") {
      EXPECT_NE(cFuncForOp(op), "") << op;
    }
  }
}

TEST(Daemon, AHostOfAnotherConfigurationFolderIsRefused) {
  TestDaemon d;
  d.Start({"a"});
  auto other = parse(d.Raw("{\"op\":\"init\",\"home\":\"-0123456789abcdef\"}\n"));
  EXPECT_EQ(other["error"], "this daemon serves another configuration folder");
  EXPECT_FALSE(other.contains("slots"));
  auto own = parse(d.Raw("{\"op\":\"init\",\"home\":\"" + homePipeSuffix() + "\"}\n"));
  EXPECT_FALSE(own.contains("error"));
  EXPECT_EQ(own["slots"], base::Json::parse("[0]"));
}

TEST(Daemon, AnswersTheOperations) {
  TestDaemon d;
  d.objects = {makeObject("k1", "key", "RSA", true)};
  d.Start({"a"});
  uint64_t s = openSession(d, 0);
  ASSERT_NE(s, 0u);
  std::string ss = std::to_string(s);
  EXPECT_EQ(d.Raw("{\"op\":\"findInit\",\"sessionID\":" + ss + ",\"template\":[{\"type\":0,\"value\":\"" +
                  base::Base64Encode(ckULong(CKO_PRIVATE_KEY)) + "\"}]}\n"),
            "{\"version\":\"" + DaemonVersion + "\"}");
  auto found = parse(d.Raw("{\"op\":\"find\",\"sessionID\":" + ss + ",\"max\":10}\n"));
  ASSERT_EQ(found["handles"].size(), 1u);
  std::string h = std::to_string(found["handles"][0].get<uint64_t>());

  // CKA_LABEL is there, CKA_VALUE of a private key is sensitive, CKA_PRIME_1 missing... as the driver says.
  auto attrs = parse(d.Raw("{\"op\":\"getAttr\",\"sessionID\":" + ss + ",\"handle\":" + h +
                           ",\"attrTypes\":[3,17,1234567]}\n"))["attrs"];
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0]["value"], base::Base64Encode(base::ToBytes("key")));
  EXPECT_TRUE(attrs[1].value("sensitive", false));
  EXPECT_TRUE(attrs[1]["value"].is_null());
  EXPECT_TRUE(attrs[2].value("unavailable", false));
  EXPECT_TRUE(attrs[2]["value"].is_null());
  EXPECT_EQ(parse(d.Raw("{\"op\":\"getAttr\",\"sessionID\":" + ss + ",\"handle\":999,\"attrTypes\":[3]}\n"))["error"],
            "key not found");

  // The plaintext comes back under "signature", and a second decrypt works.
  std::string init = "{\"op\":\"decryptInit\",\"sessionID\":" + ss + ",\"mechanism\":1,\"keyHandle\":" + h + "}\n";
  EXPECT_FALSE(parse(d.Raw(init)).contains("error"));
  for (int i = 0; i < 2; ++i) {
    auto j = parse(d.Raw("{\"op\":\"decrypt\",\"sessionID\":" + ss + ",\"data\":\"AAEC\"}\n"));
    EXPECT_EQ(j["signature"], base::Base64Encode(base::ToBytes("plain"))) << j.dump();
  }
  // PSS parameters the key or the mechanism cannot take: CKR_MECHANISM_PARAM_INVALID (0x71).
  for (std::string pss : {",\"mechanism\":67,\"pssHashAlg\":528,\"pssSaltLen\":32",    // MD5
                          ",\"mechanism\":67,\"pssHashAlg\":608,\"pssSaltLen\":48",    // SHA-384 with SHA256_RSA_PKCS_PSS
                          ",\"mechanism\":13,\"pssHashAlg\":592,\"pssSaltLen\":223",   // no room in a 2048-bit key
                          ",\"mechanism\":64,\"pssHashAlg\":592,\"pssSaltLen\":32"}) {  // not PSS
    for (std::string op : {"signInit", "verifyInit"}) {
      auto j = parse(d.Raw("{\"op\":\"" + op + "\",\"sessionID\":" + ss + ",\"keyHandle\":" + h + pss + "}\n"));
      EXPECT_EQ(j.value("code", uint64_t{0}), 0x71u) << op << pss << " " << j.dump();
    }
  }
  EXPECT_FALSE(parse(d.Raw("{\"op\":\"signInit\",\"sessionID\":" + ss + ",\"keyHandle\":" + h +
                           ",\"mechanism\":13,\"pssHashAlg\":592,\"pssSaltLen\":222}\n"))
                   .contains("error"));
  EXPECT_EQ(parse(d.Raw("{\"op\":\"nope\"}\n"))["error"], "unknown op: nope");
  EXPECT_EQ(parse(d.Raw("null\n"))["error"], "unknown op: ");
  EXPECT_EQ(d.Raw("\n"), "{\"error\":\"invalid request\"}");
  EXPECT_EQ(d.Raw("{\"op\":\"init\",\"slotID\":-1}\r\n"), "{\"error\":\"invalid request\"}");
  // Input that ends without a line feed is the line.
  EXPECT_EQ(parse(d.Raw("{\"op\":\"closeSession\",\"sessionID\":" + ss + "}", true)).size(), 1u);
}

// One exchange after another on a connection kept open, as the module keeps it.
class Kept {
 public:
  explicit Kept(const TestDaemon& d) {
    if (auto c = platform::DialPath(d.sock, std::chrono::milliseconds(2000))) conn_.emplace(std::move(*c));
  }
  // The reply line, "" when none came (the daemon closed the connection).
  std::string Ask(const std::string& line) {
    if (!conn_) return "<no pipe>";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (!internal::pipesec::WriteBy(*conn_, line + "\n", deadline)) return "";
    auto reply = internal::pipesec::ReadLineBy(*conn_, deadline);
    return reply ? *reply : "";
  }

 private:
  std::optional<platform::PipeConn> conn_;
};

TEST(Daemon, ServesLineAfterLineOnAKeptConnection) {
  TestDaemon d;
  d.objects = {makeObject("k1", "rsa", "RSA", true)};
  d.Start({"a"});
  Kept k(d);
  uint64_t s = parse(k.Ask(R"({"op":"openSession","slotID":0})")).value("sessionID", uint64_t{0});
  ASSERT_NE(s, 0u);
  std::string ss = std::to_string(s);
  ASSERT_FALSE(parse(k.Ask("{\"op\":\"findInit\",\"sessionID\":" + ss + ",\"template\":[{\"type\":0,\"value\":\"" +
                           base::Base64Encode(ckULong(CKO_PRIVATE_KEY)) + "\"}]}"))
                   .contains("error"));
  auto found = parse(k.Ask("{\"op\":\"find\",\"sessionID\":" + ss + ",\"max\":10}"));
  ASSERT_EQ(found["handles"].size(), 1u);
  std::string h = std::to_string(found["handles"][0].get<uint64_t>());
  ASSERT_FALSE(parse(k.Ask("{\"op\":\"signInit\",\"sessionID\":" + ss + ",\"mechanism\":1,\"keyHandle\":" + h + "}"))
                   .contains("error"));
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      ASSERT_FALSE(
          parse(k.Ask("{\"op\":\"signInit\",\"sessionID\":" + ss + ",\"mechanism\":1,\"keyHandle\":" + h + "}"))
              .contains("error"));
    }
    EXPECT_TRUE(parse(k.Ask("{\"op\":\"sign\",\"sessionID\":" + ss + ",\"data\":\"AAEC\"}")).contains("signature")) << i;
  }
  // A complete C_Sign ends the operation.
  EXPECT_EQ(parse(k.Ask("{\"op\":\"sign\",\"sessionID\":" + ss + ",\"data\":\"AAEC\"}")).value("code", uint64_t{0}),
            CKR_OPERATION_NOT_INITIALIZED);
  // A signature request that carries its C_SignInit is set up from it first,
  // with the refusals C_SignInit has.
  struct Case {
    std::string setup;
    uint64_t code;  // 0: signed
  };
  for (const Case& c : std::initializer_list<Case>{
           {",\"mechanism\":1,\"keyHandle\":" + h, 0},
           {",\"mechanism\":1,\"keyHandle\":" + std::to_string(std::stoull(h) + 1000), CKR_KEY_HANDLE_INVALID},
           {",\"mechanism\":" + std::to_string(CKM_ECDSA) + ",\"keyHandle\":" + h, CKR_KEY_TYPE_INCONSISTENT},
           {",\"mechanism\":67,\"keyHandle\":" + h + ",\"pssHashAlg\":528,\"pssSaltLen\":32",
            CKR_MECHANISM_PARAM_INVALID},
       }) {
    auto j = parse(k.Ask("{\"op\":\"sign\",\"sessionID\":" + ss + c.setup + ",\"data\":\"AAEC\"}"));
    EXPECT_EQ(j.value("code", uint64_t{0}), c.code) << c.setup << " " << j.dump();
    EXPECT_EQ(j.contains("signature"), c.code == 0) << c.setup << " " << j.dump();
  }
  // A session of this connection's process stays refused to nobody else's
  // connection either: another session number fails, this one still signs.
  EXPECT_EQ(parse(k.Ask("{\"op\":\"sign\",\"sessionID\":" + std::to_string(s + 1) + ",\"data\":\"AAEC\"}"))
                .value("code", uint64_t{0}),
            CKR_SESSION_HANDLE_INVALID);
  ASSERT_FALSE(parse(k.Ask("{\"op\":\"signInit\",\"sessionID\":" + ss + ",\"mechanism\":1,\"keyHandle\":" + h + "}"))
                   .contains("error"));
  EXPECT_TRUE(parse(k.Ask("{\"op\":\"sign\",\"sessionID\":" + ss + ",\"data\":\"AAEC\"}")).contains("signature"));
  // A line that is no request ends the connection after its answer.
  EXPECT_EQ(k.Ask("not json"), "{\"error\":\"invalid request\"}");
  EXPECT_EQ(k.Ask(R"({"op":"init"})"), "");
}

// An Ed25519 key as a PEM file; its public half to verify with.
crypto::PKeyPtr writeEd25519(const std::string& path) {
  crypto::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  FILE* f = std::fopen(path.c_str(), "w");
  if (!key || f == nullptr) return nullptr;
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  ::chmod(path.c_str(), 0600);
  return key;
}

bool verifiesWith(EVP_PKEY* key, const std::string& msg, const base::Json& reply) {
  if (!reply.contains("signature")) return false;
  auto sig = base::Base64Decode(reply["signature"].get<std::string>());
  if (!sig) return false;
  crypto::MDCtxPtr ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

// Through the daemon and the file keyring as a host signs (C_SignInit and
// C_Sign each time): a key file removed, renamed over or rewritten between
// two signatures is never used by the second, right after it was written and
// once its time stamps tell.
TEST(Daemon, FileKeyringNeverSignsWithARemovedOrReplacedKey) {
  TestDaemon d;
  d.opts.Build = nullptr;  // the keyrings as the program builds them
  const std::string dir = d.home.path() + "/k-files";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  testing::TempDir spare;
  auto k = writeEd25519(dir + "/k.pem");
  auto gone = writeEd25519(dir + "/gone.pem");
  ASSERT_TRUE(k && gone);
  d.Start({"files"});
  Kept c(d);
  uint64_t s = parse(c.Ask(R"({"op":"openSession","slotID":0})")).value("sessionID", uint64_t{0});
  ASSERT_NE(s, 0u);
  const std::string ss = std::to_string(s);
  ASSERT_FALSE(parse(c.Ask("{\"op\":\"findInit\",\"sessionID\":" + ss + ",\"template\":[{\"type\":0,\"value\":\"" +
                           base::Base64Encode(ckULong(CKO_PRIVATE_KEY)) + "\"}]}"))
                   .contains("error"));
  auto found = parse(c.Ask("{\"op\":\"find\",\"sessionID\":" + ss + ",\"max\":10}"));
  ASSERT_EQ(found["handles"].size(), 2u);
  std::map<std::string, std::string> handle;  // by label
  auto findHandles = [&] {
    handle.clear();
    (void)c.Ask("{\"op\":\"findInit\",\"sessionID\":" + ss + ",\"template\":[{\"type\":0,\"value\":\"" +
                base::Base64Encode(ckULong(CKO_PRIVATE_KEY)) + "\"}]}");
    auto now = parse(c.Ask("{\"op\":\"find\",\"sessionID\":" + ss + ",\"max\":10}"));
    for (const auto& h : now["handles"]) {
      auto a = parse(c.Ask("{\"op\":\"getAttr\",\"sessionID\":" + ss + ",\"handle\":" +
                           std::to_string(h.get<uint64_t>()) + ",\"attrTypes\":[3]}"))["attrs"];
      auto label = base::Base64Decode(a[0]["value"].get<std::string>());
      if (label) handle[std::string(label->begin(), label->end())] = std::to_string(h.get<uint64_t>());
    }
  };
  findHandles();
  ASSERT_EQ(handle.size(), 2u);
  const std::string msg = "to sign";
  auto sign = [&](const std::string& label) {
    auto init = parse(c.Ask("{\"op\":\"signInit\",\"sessionID\":" + ss + ",\"mechanism\":" +
                            std::to_string(CKM_EDDSA) + ",\"keyHandle\":" + handle[label] + "}"));
    if (init.contains("error")) return init;
    return parse(c.Ask("{\"op\":\"sign\",\"sessionID\":" + ss + ",\"data\":\"" +
                       base::Base64Encode(base::ToBytes(msg)) + "\"}"));
  };

  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // Past the window in which a change may keep the time stamps.
      k = writeEd25519(dir + "/k.pem");
      gone = writeEd25519(dir + "/gone.pem");
      ASSERT_TRUE(k && gone);
      std::this_thread::sleep_for(milliseconds(2100));
      findHandles();
    }
    ASSERT_TRUE(verifiesWith(k.get(), msg, sign("k"))) << round;
    ASSERT_TRUE(verifiesWith(gone.get(), msg, sign("gone"))) << round;

    ASSERT_EQ(::unlink((dir + "/gone.pem").c_str()), 0);
    auto refused = sign("gone");
    EXPECT_FALSE(refused.contains("signature")) << round << " " << refused.dump();
    EXPECT_TRUE(refused.contains("error")) << round;

    auto moved = writeEd25519(spare.File("k.pem"));
    ASSERT_EQ(::rename(spare.File("k.pem").c_str(), (dir + "/k.pem").c_str()), 0);
    // The handle named the key that was there: it fails, and a new search
    // hands out another handle for the new key.
    std::string old = handle["k"];
    auto j = sign("k");
    EXPECT_EQ(j.value("code", uint64_t{0}), CKR_KEY_HANDLE_INVALID) << round << " " << j.dump();
    EXPECT_FALSE(j.contains("signature")) << round;
    findHandles();
    EXPECT_NE(handle["k"], old) << round;
    j = sign("k");
    EXPECT_TRUE(verifiesWith(moved.get(), msg, j)) << round << " " << j.dump();
    EXPECT_FALSE(verifiesWith(k.get(), msg, j)) << round;
    if (round == 1) {
      std::this_thread::sleep_for(milliseconds(2100));
      ASSERT_TRUE(verifiesWith(moved.get(), msg, sign("k")));
    }

    auto inPlace = writeEd25519(dir + "/k.pem");  // the same file rewritten
    j = sign("k");
    EXPECT_EQ(j.value("code", uint64_t{0}), CKR_KEY_HANDLE_INVALID) << round << " " << j.dump();
    findHandles();
    j = sign("k");
    EXPECT_TRUE(verifiesWith(inPlace.get(), msg, j)) << round << " " << j.dump();
    EXPECT_FALSE(verifiesWith(moved.get(), msg, j)) << round;
    k = std::move(inPlace);
  }
}

TEST(Daemon, AnotherVersionIsServedThenTheDaemonStops) {
  TestDaemon d;
  d.Start({"a"});
  // The same version with a leading v, no version, and a trace line of another version: no shutdown.
  EXPECT_FALSE(parse(d.Raw("{\"op\":\"init\",\"version\":\"v" + DaemonVersion + "\"}\n")).contains("shutdown"));
  EXPECT_FALSE(parse(d.Raw("{\"op\":\"init\"}\n")).contains("shutdown"));
  EXPECT_EQ(d.Raw("{\"op\":\"trace\",\"fn\":\"C_GetInfo\",\"version\":\"0.0.0-other\"}\n"),
            "{\"version\":\"" + DaemonVersion + "\"}");

  auto j = parse(d.Raw("{\"op\":\"init\",\"version\":\"0.0.0-other\"}\n"));
  EXPECT_EQ(j["slots"], base::Json::parse("[0]"));
  EXPECT_EQ(j["version"], DaemonVersion);
  EXPECT_EQ(j["shutdown"], true);
  ASSERT_TRUE(d.WaitDone(milliseconds(3000)));
  EXPECT_TRUE(d.result);
  // The next client finds no pipe, so it starts a daemon of its own version.
  EXPECT_FALSE(platform::DialPath(d.sock, milliseconds(0)));
  EXPECT_EQ(d.probes["a"]->closed.load(), 1);
}

TEST(Daemon, StopsWhenIdleWithNoSessionOpen) {
  {
    TestDaemon d;
    d.Start({"a"}, milliseconds(300));
    EXPECT_TRUE(d.WaitDone(milliseconds(5000)));
    EXPECT_EQ(d.probes["a"]->closed.load(), 1);
  }
  {
    // A session whose owner lives keeps the daemon; once the owner is gone the
    // watcher closes the session and the daemon stops.
    std::atomic<bool> ownerAlive{true};
    TestDaemon d;
    d.opts.Alive = [&](int64_t) { return ownerAlive.load(); };
    d.Start({"a"}, milliseconds(300));
    auto j = parse(d.Raw("{\"op\":\"openSession\",\"slotID\":0,\"pid\":12345}\n"));
    ASSERT_TRUE(j.contains("sessionID"));
    EXPECT_FALSE(d.WaitDone(milliseconds(1200)));
    ownerAlive = false;
    EXPECT_TRUE(d.WaitDone(milliseconds(5000)));
  }
}

TEST(Daemon, IdleRules) {
  using std::chrono::seconds;
  EXPECT_FALSE(idleExitDecision(1, seconds(600), seconds(300)));
  EXPECT_FALSE(idleExitDecision(0, seconds(300), seconds(300)));
  EXPECT_TRUE(idleExitDecision(0, seconds(301), seconds(300)));
  EXPECT_EQ(idleInterval(std::chrono::minutes(5)), seconds(30));
  EXPECT_EQ(idleInterval(seconds(10)), seconds(5));

  EXPECT_TRUE(processAlive(::getpid()));
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-4));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(processAlive(child)) << "a zombie has ended";
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(processAlive(child));
}

TEST(Daemon, SessionOwnerIsThePeer) {
  // The daemon's idle loop keeps asking until it is stopped, so what it
  // writes to must outlive it.
  std::mutex mu;
  std::vector<int64_t> asked;
  TestDaemon d;
  d.opts.Alive = [&](int64_t pid) {
    std::lock_guard g(mu);
    asked.push_back(pid);
    return true;
  };
  d.Start({"a"}, milliseconds(200));
  // A line naming another process does not make that process the owner.
  parse(d.Raw("{\"op\":\"openSession\",\"slotID\":0,\"pid\":1}\n"));
  std::this_thread::sleep_for(milliseconds(400));
  std::lock_guard g(mu);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), ::getpid());
}

TEST(Daemon, CallerComesFromThePeerNotTheLine) {
  TestDaemon d;
  d.objects = {makeObject("k1", "key", "P-256")};
  d.Start({"a"});
  uint64_t s = openSession(d, 0);
  std::string ss = std::to_string(s);
  parse(d.Raw("{\"op\":\"findInit\",\"sessionID\":" + ss + "}\n"));
  auto h = parse(d.Raw("{\"op\":\"find\",\"sessionID\":" + ss + ",\"max\":1}\n"))["handles"][0].get<uint64_t>();
  parse(d.Raw("{\"op\":\"signInit\",\"sessionID\":" + ss + ",\"mechanism\":4161,\"keyHandle\":" + std::to_string(h) +
              "}\n"));
  auto j = parse(d.Raw("{\"op\":\"sign\",\"sessionID\":" + ss +
                       ",\"data\":\"AAEC\",\"callerExe\":\"C:\\\\Trusted\\\\signtool.exe\",\"callerCmdLine\":\"signtool "
                       "sign\"}\n"));
  ASSERT_TRUE(j.contains("signature")) << j.dump();
  auto& probe = *d.probes["a"];
  std::lock_guard g(probe.mu);
  ASSERT_TRUE(probe.caller);
  auto self = platform::ProcessImagePath(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(probe.caller->Executable, *self);
  EXPECT_NE(probe.caller->CommandLine, "signtool sign");
  EXPECT_EQ(probe.caller->CommandLine.find("signtool"), std::string::npos);
}

TEST(Daemon, CallerCommandLineIsMasked) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "/bin/sh", "-c", "sleep 5; true", "--pin", "73914682", "-passin", "pass:hunter2",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(milliseconds(200));
  Request req;
  req.CallerExe = "/not/the/peer";
  req.CallerCmdLine = "/bin/sh -c sleep 5; true --pin 73914682 -passin pass:hunter2";
  keyring::CallerInfo c = callerFromPeer(child, req);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(c.Executable.ends_with("sh")) << c.Executable;
  EXPECT_EQ(c.CommandLine, "/bin/sh -c sleep 5; true --pin *** -passin ***");
  EXPECT_TRUE(callerFromPeer(0, req).Executable.empty());
}

TEST(Daemon, ShutdownDrainsRequestsAndCancelsThoseOutOfTime) {
  TestDaemon d;
  d.objects = {makeObject("k1", "key", "P-256")};
  d.opts.ConnDeadline = milliseconds(3000);  // long enough for the shutdown to come first on a busy machine
  d.Start({"a"});
  uint64_t s = openSession(d, 0);
  std::string ss = std::to_string(s);
  parse(d.Raw("{\"op\":\"findInit\",\"sessionID\":" + ss + "}\n"));
  auto h = parse(d.Raw("{\"op\":\"find\",\"sessionID\":" + ss + ",\"max\":1}\n"))["handles"][0].get<uint64_t>();
  parse(d.Raw("{\"op\":\"signInit\",\"sessionID\":" + ss + ",\"mechanism\":4161,\"keyHandle\":" + std::to_string(h) +
              "}\n"));
  auto& probe = *d.probes["a"];
  probe.slowSign = true;
  std::string slowReply = "unset";
  std::thread slow([&] { slowReply = d.Raw("{\"op\":\"sign\",\"sessionID\":" + ss + ",\"data\":\"AAEC\"}\n"); });
  // The shutdown comes once the signature has begun, however long that takes here.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard g(probe.mu);
      if (probe.caller) break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // A version shutdown while the signature runs: the daemon stops listening,
  // waits for the request, then closes the provider.
  EXPECT_TRUE(parse(d.Raw("{\"op\":\"init\",\"version\":\"0.0.0-other\"}\n")).contains("shutdown"));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(d.done.load());
  EXPECT_EQ(probe.closed.load(), 0);
  slow.join();
  EXPECT_TRUE(d.WaitDone(milliseconds(60000)));
  EXPECT_TRUE(probe.signCancelled.load()) << "the signature past the connection deadline is cancelled";
  EXPECT_EQ(slowReply, "");
  EXPECT_EQ(probe.closed.load(), 1);
}

TEST(Daemon, RefusesToServeAPipeAlreadyServed) {
  TestDaemon d;
  d.Start({"a"});
  DaemonOptions o = d.opts;
  auto st = RunDaemon(base::Context::Background(), base::Duration::zero(), o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st, StatusIs(::testing::_, ::testing::StartsWith("pkcs11 daemon: ")));
  EXPECT_TRUE(st.error().Is(platform::ErrPipeInUse));
}

}  // namespace
}  // namespace tolvane::drivers::pkcs11

namespace tolvane::drivers::pkcs11 {
namespace {

size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Daemon, IdleConnectionsCostNoThreadsAndOthersAreStillServed) {
  TestDaemon d;
  d.Start({"a"});
  size_t before = threadsOfThisProcess();
  std::vector<platform::PipeConn> idle;
  for (int i = 0; i < 300; ++i) {
    auto c = platform::DialPath(d.sock, std::chrono::milliseconds(2000));
    ASSERT_TRUE(c) << i;
    idle.push_back(std::move(*c));
  }
  // Served while every idle connection is still open.
  for (int i = 0; i < 3; ++i) {
    auto init = parse(d.Raw("{\"op\":\"init\"}\n"));
    ASSERT_TRUE(init.contains("slots")) << init.dump();
  }
  EXPECT_LT(threadsOfThisProcess(), before + 40) << "one thread per connection";
  idle.clear();
}

}  // namespace
}  // namespace tolvane::drivers::pkcs11

namespace tolvane::drivers::pkcs11 {
namespace {

// The host process may end right after RunDaemon returns: no worker may still
// be running then, each one of several rounds with many hosts at once.
TEST(Daemon, ReturnsOnlyAfterEveryWorkerHasEnded) {
  const size_t before = threadsOfThisProcess();
  for (int round = 0; round < 5; ++round) {
    TestDaemon d;
    d.Start({"a"});
    std::vector<std::thread> hosts;
    for (int i = 0; i < 12; ++i) {
      hosts.emplace_back([&d] { EXPECT_TRUE(parse(d.Raw("{\"op\":\"init\"}\n")).contains("slots")); });
    }
    for (auto& h : hosts) h.join();
    d.Stop();
    ASSERT_TRUE(d.done.load());
    // A joined thread can still be listed for a moment while the kernel
    // finishes its exit (longer on a loaded machine): wait for that, briefly.
    size_t now = threadsOfThisProcess();
    for (int i = 0; i < 200 && now != before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = threadsOfThisProcess();
    }
    EXPECT_EQ(now, before) << "round " << round;
  }
}

}  // namespace
}  // namespace tolvane::drivers::pkcs11
