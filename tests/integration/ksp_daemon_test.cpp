// The key storage provider daemon as the provider library meets it: started on
// demand by the pipe client from the registered program, serving file keyrings
// whose keys openssl made, and judged by openssl: signatures verified by
// pkeyutl -verify, OAEP ciphertexts it made decrypted, ECDH secrets it derives.
// A removed keyring stops being served, a half-sent line holds nobody up, and a
// client of another uid is turned away.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "drivers/ksp/ksp.h"
#include "internal/pipesec/pipesec.h"
#include "platform/machine.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "openssl_keys.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace {

using namespace std::chrono_literals;
using tolvane::testing::makeKey;
using tolvane::testing::mustOpenssl;
using tolvane::testing::openssl;
using tolvane::testing::OpenSSLKey;
using tolvane::testing::readBytes;
using tolvane::testing::writeBytes;
namespace ksp = tolvane::drivers::ksp;
namespace base = tolvane::base;
namespace platform = tolvane::platform;
using tolvane::testing::Run;
using tolvane::testing::RunResult;

// Runs the built daemon on temporary home, runtime and machine folders and has openssl judge what
// the client calls return. The suite set-up makes the keys, writes two keyring configurations and
// registers a wrapper script; the first client call starts the daemon through that script, and
// later calls reuse the process until stopDaemon ends it. The fixture's tests share the state
// behind the static pointer s, so a keyring changed by one test stays changed for those after it.
// With this variable set, the same executable is a bare client instead and exits during static
// initialisation, before gtest starts.
constexpr const char* kClientModeVar = "TOLVANE_TEST_KSP_CLIENT_SOCKET";

// Client mode, for a run under another account: send a listing straight to the
// daemon's socket and say what came back.
[[maybe_unused]] const bool clientMode = [] {
  // The value is the socket's path, worked out by the parent test, because this process runs under
  // another uid. Unset, the initialiser returns and the normal test run follows.
  const char* path = std::getenv(kClientModeVar);
  if (!path) return false;
  auto c = platform::DialPath(path, 5000ms);
  if (!c) {
    std::printf("dial: %s\n", c.error().Message().c_str());
    std::_Exit(0);
  }
  // The verdict is printed but not acted on: the listing is sent even when the client would
  // distrust the server, so that the daemon's own refusal can be seen as well.
  auto verify = tolvane::internal::pipesec::VerifyServer(*c);
  std::printf("verify: %s\n", verify ? "ok" : verify.error().Message().c_str());
  (void)c->Write("{\"op\":\"list\"}\n");
  (void)c->SetTimeout(5000ms);
  auto line = c->ReadLine(1 << 20);
  if (line) {
    std::printf("reply: %s\n", line->c_str());
  } else {
    std::printf("no reply: %s\n", line.error().Message().c_str());
  }
  // _Exit runs no destructors and does not flush stdio on this platform, so the lines above would
  // stay in the buffer when stdout is a pipe.
  std::fflush(stdout);
  std::_Exit(0);
}();

// Name and folder go into the JSON unescaped, so neither may hold a quote or a backslash. The
// result of mkdir is ignored because a second call finds the folder already there. ASSERT leaves
// only this helper; the caller goes on.
void writeKeyringConfig(const std::string& home, const std::string& name, const std::string& dir) {
  std::string keyrings = home + "/keyrings";
  ::mkdir(keyrings.c_str(), 0700);
  ASSERT_TRUE(base::WriteFileAtomic(keyrings + "/" + name + ".json",
                                    "{\"name\":\"" + name + "\",\"type\":\"file\",\"path\":\"" + dir + "\"}", 0600)
                  .has_value());
}

// The processes whose parent is this test: the client must leave none behind.
std::vector<std::string> childrenOfThisProcess() {
  // An entry is the pid and the state letter, such as "4211 Z" for a zombie, so a failure message
  // tells an unreaped child from a running one.
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  std::string me = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    std::string pid = e->d_name;
    // Process folders have names made of digits alone; "self", "meminfo" and the like are passed
    // over.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = tolvane::testing::ReadText("/proc/" + pid + "/stat");
    // The line reads "pid (command) state ppid ...", and the command may itself hold spaces and
    // parentheses, so the search is for the last one. From "42 (a) b) S 7" the text after it is "S
    // 7", which gives state S and parent 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) out.push_back(pid + " " + state);
  }
  ::closedir(d);
  return out;
}

// The keys and the daemon are made once for the whole suite, since they are slow to make. The
// tests run in the order written, and the first one relies on finding no daemon.
class KspDaemon : public ::testing::Test {
 protected:
  // The order matters: the environment and the machine folders are redirected before the registry
  // is written and before any client call. s is assigned before the first ASSERT, so a set-up that
  // breaks off half way can still be torn down.
  static void SetUpTestSuite() {
    if (tolvane::testing::RequireProgram("openssl", "openssl").empty()) return;
    s = new Suite;
    s->env.Set("XDG_RUNTIME_DIR", s->runtime.path());
    // Without this the LocalMachine value written below would land in the real machine's registry
    // folder.
    platform::SetMachineDirsForTest(s->work.File("etc"), s->work.File("lib"));
    ::chmod(s->runtime.path().c_str(), 0700);

    std::string alpha = s->work.File("alpha"), beta = s->work.File("beta");
    ::mkdir(alpha.c_str(), 0700);
    ::mkdir(beta.c_str(), 0700);
    s->rsa = makeKey(s->work.path(), alpha, "rsa", {"-newkey", "rsa:2048"});
    s->p256 = makeKey(s->work.path(), alpha, "p256", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    s->p384 = makeKey(s->work.path(), alpha, "p384", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"});
    // This key and the next must not be listed: one is Ed25519, the other has no certificate. Six
    // keys are made in all, and the first test expects four.
    makeKey(s->work.path(), alpha, "ed", {"-newkey", "ed25519"});
    makeKey(s->work.path(), alpha, "bare", {}, /*withCert=*/false);
    s->beta = makeKey(s->work.path(), beta, "b1", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    writeKeyringConfig(s->home.path(), "alpha", alpha);
    writeKeyringConfig(s->home.path(), "beta", beta);

    // The registered program: until certificates can be bound, a wrapper that
    // names the keyrings, in a folder the client accepts (owned by root and
    // writable by no one else up to "/"): the build tree when it is one, else a
    // folder of root's own (a clone under /tmp is not).
    std::string buildDir = tolvane::testing::BuiltProgram("tests/integration");
    std::string tmpl = (ksp::checkRootOwnedPath(buildDir).has_value() ? buildDir : std::string("/var/lib")) +
                       "/ksp-daemon-XXXXXX";
    // mkdtemp overwrites the six X in place, so the template has to be a writable string and
    // afterwards holds the folder's real name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    s->wrapDir = tmpl;
    ::chmod(s->wrapDir.c_str(), 0755);
    s->wrapper = s->wrapDir + "/tolvane-wrapper";
    s->startLog = s->work.File("starts.log");
    // The script appends its arguments as one line before starting the program, so the number of
    // lines in the log is the number of starts. The keyring options are added after the logging
    // and do not show in it. exec replaces the shell, so the daemon keeps the pid the client
    // started. The paths stand in single quotes and must not contain one.
    tolvane::testing::WriteText(s->wrapper,
                                "#!/bin/sh\necho \"$@\" >> '" + s->startLog + "'\nexec '" +
                                    tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane") +
                                    "' \"$@\" --keyring alpha --keyring beta\n",
                                0755);
    ASSERT_TRUE(platform::RegistryKey::SetString(platform::Hive::LocalMachine, ksp::kProviderRegistryKey,
                                                 "TlDaemonExe", s->wrapper)
                    .has_value());
  }

  static void TearDownTestSuite() {
    if (!s) return;
    // This comes first because stopping takes a client call, which still needs the home, the
    // runtime folder and the registration.
    stopDaemon();
    (void)base::RemoveAll(s->wrapDir);
    platform::SetMachineDirsForTest("", "");
    delete s;
    s = nullptr;
  }

  void SetUp() override {
    if (!s) GTEST_SKIP() << "openssl missing";
    // Checked before each test so that an unacceptable folder is reported as such, not as a daemon
    // that fails to start.
    auto st = ksp::checkRootOwnedPath(s->wrapper);
    ASSERT_THAT(st, IsOk()) << "the wrapper's folder must be owned by root and writable by no one else";
  }

  // The daemon's process, from the pipe's peer credentials; 0 when none serves.
  static pid_t daemonPid() {
    // Dialling the pipe directly does not start a daemon, unlike the ksp::Client calls, so this
    // can be used to show that none is running.
    auto c = platform::DialPipe(ksp::pipeName(), 0ms);
    return c ? c->PeerPid() : 0;
  }

  // Asks the daemon to stop as a daemon of another version would be, then makes sure.
  static void stopDaemon() {
    // The pid has to be read before the stop, as afterwards there is no peer to ask. The test for
    // zero or less also keeps kill from being given 0, which would address this test's own process
    // group.
    pid_t pid = daemonPid();
    if (pid <= 0) return;
    // DaemonVersion is a global that the client sends or compares on its calls, so it is changed
    // for one call and put back at once. The listing itself still succeeds. It asks for alpha
    // because no test changes that keyring.
    std::string saved = ksp::DaemonVersion;
    ksp::DaemonVersion = "0.0.0-stop";
    auto r = ksp::ClientListKeys("alpha");
    ksp::DaemonVersion = saved;
    EXPECT_THAT(r, IsOk());
    // Waits at most 600 times 50 ms, which is 30 seconds. Signal 0 delivers nothing and only tells
    // whether the pid exists.
    for (int i = 0; i < 600 && ::kill(pid, 0) == 0; ++i) {
      std::string stat = tolvane::testing::ReadText("/proc/" + std::to_string(pid) + "/stat");
      // A zombie still answers signal 0, so without this a daemon that has ended but was not yet
      // reaped would use up the whole wait.
      if (stat.find(") Z") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    // The loop also ends when its tries run out, so the state is looked at once more. A daemon
    // still alive is a failure and is killed, so that it does not outlive the suite.
    if (::kill(pid, 0) == 0 && tolvane::testing::ReadText("/proc/" + std::to_string(pid) + "/stat").find(") Z") ==
                                    std::string::npos) {
      ADD_FAILURE() << "daemon " << pid << " did not stop";
      ::kill(pid, SIGKILL);
    }
  }

  // A missing label is recorded as a failure and gives an empty object, so the caller goes on with
  // an empty ID instead of crashing. The first match wins, which is enough while labels differ
  // between the two keyrings.
  static ksp::KeyObject keyLabelled(const std::vector<ksp::KeyObject>& keys, const std::string& label) {
    for (const auto& k : keys) {
      if (k.Label == label) return k;
    }
    ADD_FAILURE() << "no key labelled " << label;
    return {};
  }

  // Many tests call this also for its side effect: it leaves a daemon running. A failed listing is
  // recorded and returned as an empty list.
  static std::vector<ksp::KeyObject> keys() {
    auto k = ksp::ClientListKeys("");
    EXPECT_THAT(k, IsOk());
    return k ? *k : std::vector<ksp::KeyObject>{};
  }

  struct Suite {
    tolvane::testing::ScopedHome home;
    tolvane::testing::TempDir work, runtime;
    // Members are destroyed in reverse order, so the environment is restored before the folders it
    // points to are removed.
    tolvane::testing::ScopedEnv env;
    OpenSSLKey rsa, p256, p384, beta;
    // The wrapper's folder is not a TempDir because it lies in the build tree or under /var/lib;
    // TearDownTestSuite removes it by hand.
    std::string wrapDir, wrapper, startLog;
  };
  static Suite* s;
};

KspDaemon::Suite* KspDaemon::s = nullptr;

TEST_F(KspDaemon, StartsOnDemandAndListsSigningKeysWithCertificates) {
  EXPECT_FALSE(ksp::DaemonReachable());
  auto listed = keys();
  ASSERT_EQ(listed.size(), 4u);
  // Started once, with the arguments a client gives, and no zombie left here.
  EXPECT_EQ(tolvane::testing::ReadText(s->startLog), "ksp daemon --idle 5m\n");
  // The daemon is running at this point, so an empty list also shows that it is no child of this
  // process.
  EXPECT_TRUE(childrenOfThisProcess().empty()) << childrenOfThisProcess()[0];
  EXPECT_TRUE(ksp::DaemonReachable());

  std::vector<std::string> rings;
  for (const auto& k : listed) {
    auto n = ksp::DecodeKeyName(k.ID);
    ASSERT_TRUE(n.has_value()) << k.ID;
    // keyring, 0x1F, the keyring's object identifier
    auto raw = base::Base64URLDecode(k.ID);
    ASSERT_TRUE(raw.has_value());
    // The name is decoded a second time by hand, so that the byte layout is pinned and not just
    // the agreement between encoder and decoder.
    EXPECT_EQ(base::AsText(*raw), n->Keyring + "\x1f" + n->ObjID);
    EXPECT_TRUE(n->ObjID.starts_with("file:")) << n->ObjID;
    rings.push_back(n->Keyring + "/" + k.Label);
    EXPECT_FALSE(k.ChainDER.has_value());
  }
  // The list is not sorted before the comparison, so the order is part of the check: by keyring,
  // then by label.
  EXPECT_EQ(rings, (std::vector<std::string>{"alpha/p256", "alpha/p384", "alpha/rsa", "beta/b1"}));
  ksp::KeyObject rsa = keyLabelled(listed, "rsa");
  EXPECT_EQ(rsa.KeyType, "RSA");
  EXPECT_EQ(rsa.KeySizeBits, 2048);
  EXPECT_EQ(rsa.CertDER, readBytes(s->rsa.CertDER()));
  EXPECT_EQ(keyLabelled(listed, "p384").KeySizeBits, 384);
  EXPECT_EQ(keyLabelled(listed, "p256").KeyType, "ECDSA");

  // The next call uses the running daemon.
  EXPECT_EQ(ksp::ClientListKeys("beta")->size(), 1u);
  EXPECT_EQ(tolvane::testing::ReadText(s->startLog), "ksp daemon --idle 5m\n");
  EXPECT_NE(tolvane::testing::ReadText(s->home.path() + "/trace.jsonl").find("ksp-daemon:started"),
            std::string::npos);
}

TEST_F(KspDaemon, SignaturesVerifyWithOpenSSL) {
  auto listed = keys();
  struct Case {
    std::string label;
    OpenSSLKey key;
    // As used below, 0 goes with the EC keys, 1 is RSA PKCS#1 v1.5 over a digest, 2 is RSA PSS and
    // 3 is the raw block.
    ksp::SignAlgo algo;
    std::string hash;  // "" for a raw PKCS#1 v1.5 block
  };
  std::vector<Case> cases;
  // Three hashes times four combinations, and the raw block after them, make 13 cases. P-256 with
  // SHA-512 is among them, where ECDSA uses just the leftmost 256 bits of the digest and both
  // sides must cut it alike.
  for (std::string h : {"sha256", "sha384", "sha512"}) {
    cases.push_back({"rsa", s->rsa, 1, h});
    cases.push_back({"rsa", s->rsa, 2, h});
    cases.push_back({"p256", s->p256, 0, h});
    cases.push_back({"p384", s->p384, 0, h});
  }
  cases.push_back({"rsa", s->rsa, 3, ""});
  std::string digestFile = s->work.File("digest.bin"), sigFile = s->work.File("sig.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " algo " + std::to_string(c.algo) + " " + c.hash);
    std::string msg = "message for " + c.label + c.hash;
    base::Bytes digest;
    if (c.hash.empty()) {
      digest = base::ToBytes("36 bytes of a legacy MD5+SHA1 block!");
    } else {
      // The file holds the message first and the digest later: openssl hashes it into a second
      // file, and the digest then overwrites it as the input for pkeyutl, which expects a digest
      // and not a message.
      writeBytes(digestFile, base::AsBytes(msg));
      RunResult d = tolvane::testing::Run({"openssl", "dgst", "-" + c.hash, "-binary", "-out", digestFile + ".h", digestFile});
      ASSERT_EQ(d.ExitCode, 0) << d.Stderr;
      digest = readBytes(digestFile + ".h");
    }
    writeBytes(digestFile, digest);
    auto sig = ksp::ClientSign(keyLabelled(listed, c.label).ID, c.algo, digest);
    ASSERT_THAT(sig, IsOk());
    writeBytes(sigFile, *sig);
    std::vector<std::string> args = {"pkeyutl", "-verify", "-pubin", "-inkey", c.key.Pub(),
                                     "-in", digestFile, "-sigfile", sigFile};
    // For RSA the hash has to be named, because it is part of what the padding encodes. The raw
    // block carries no hash identifier, and an ECDSA signature covers the bare digest.
    if (!c.hash.empty() && c.algo != 0) args.insert(args.end(), {"-pkeyopt", "digest:" + c.hash});
    // With "auto" openssl recovers the salt length from the signature, so this test does not fix
    // the length the daemon chooses.
    if (c.algo == 2) args.insert(args.end(), {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:auto"});
    RunResult v = openssl(args);
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    EXPECT_NE(v.Stdout.find("Signature Verified Successfully"), std::string::npos) << v.Stdout;
  }

  // openssl is a judge that can say no: a changed digest does not verify.
  base::Bytes digest(32, 7);
  auto sig = ksp::ClientSign(keyLabelled(listed, "p256").ID, 0, digest);
  ASSERT_TRUE(sig.has_value());
  // One bit changes, 7 becoming 6 in the first byte, while the signature stays as it was.
  digest[0] ^= 1;
  writeBytes(digestFile, digest);
  writeBytes(sigFile, *sig);
  EXPECT_NE(openssl({"pkeyutl", "-verify", "-pubin", "-inkey", s->p256.Pub(), "-in", digestFile, "-sigfile", sigFile})
                .ExitCode,
            0);
  // 28 bytes is none of the digest lengths used above (32, 48 and 64). The daemon's message
  // reaches the caller behind the prefix "ksp: daemon: ".
  EXPECT_EQ(ksp::ClientSign(keyLabelled(listed, "rsa").ID, 1, base::Bytes(28)).error().Message(),
            "ksp: daemon: ksp: unexpected digest length 28");
}

TEST_F(KspDaemon, DecryptsCiphertextsOfOpenSSL) {
  std::string id = keyLabelled(keys(), "rsa").ID;
  std::string msg = s->work.File("secret.txt"), ct = s->work.File("secret.ct");
  tolvane::testing::WriteText(msg, "a session key of 32 bytes, say..", 0600);
  // The client passes a single hash name, so OAEP and MGF1 are both given SHA-384 here. The
  // message fits: a 2048-bit key leaves 256 - 2*48 - 2 = 158 bytes, and it has 32.
  mustOpenssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", s->rsa.Pub(), "-in", msg, "-out", ct, "-pkeyopt",
               "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha384", "-pkeyopt", "rsa_mgf1_md:sha384"});
  auto plain = ksp::ClientDecrypt(id, readBytes(ct), "oaep", "SHA384");
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(base::AsText(*plain), tolvane::testing::ReadText(msg));
  // A hash name it does not know is refused, never read as SHA-256.
  EXPECT_EQ(ksp::ClientDecrypt(id, readBytes(ct), "oaep", "SHA-1").error().Message(),
            "ksp: daemon: ksp: unsupported OAEP hash \"SHA-1\"");
  EXPECT_FALSE(ksp::ClientDecrypt(id, readBytes(ct), "oaep", "SHA256").has_value());

  mustOpenssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", s->rsa.Pub(), "-in", msg, "-out", ct, "-pkeyopt",
               "rsa_padding_mode:pkcs1"});
  auto v15 = ksp::ClientDecrypt(id, readBytes(ct), "PKCS1", "");
  ASSERT_THAT(v15, IsOk());
  EXPECT_EQ(base::AsText(*v15), tolvane::testing::ReadText(msg));
}

TEST_F(KspDaemon, DerivesTheSecretOpenSSLDerives) {
  auto listed = keys();
  // An uncompressed point is one marker byte and two coordinates: 1 + 2*32 = 65 bytes for P-256
  // and 1 + 2*48 = 97 for P-384.
  for (auto [label, key, curve, pointLen] : {std::tuple{"p256", s->p256, "P-256", size_t{65}},
                                              std::tuple{"p384", s->p384, "P-384", size_t{97}}}) {
    SCOPED_TRACE(label);
    std::string peer = s->work.File(std::string("peer-") + label + ".pem");
    std::string peerDER = peer + ".der", expect = peer + ".secret";
    mustOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt", std::string("ec_paramgen_curve:") + curve, "-out", peer});
    mustOpenssl({"pkey", "-in", peer, "-pubout", "-outform", "DER", "-out", peerDER});
    base::Bytes spki = readBytes(peerDER);
    ASSERT_GT(spki.size(), pointLen);
    // In the DER form of a public key the point comes last, so the final pointLen bytes are the
    // point. The marker 0x04 checked next confirms that the cut is in the right place.
    base::Bytes point(spki.end() - static_cast<long>(pointLen), spki.end());
    ASSERT_EQ(point[0], 0x04);
    // openssl combines the peer's private key with the keyring's public key, the daemon the other
    // way round. Both must arrive at the same raw secret, with no key derivation function applied.
    mustOpenssl({"pkeyutl", "-derive", "-inkey", peer, "-peerkey", key.Pub(), "-out", expect});
    auto secret = ksp::ClientDeriveKey(keyLabelled(listed, label).ID, point);
    ASSERT_THAT(secret, IsOk());
    EXPECT_EQ(*secret, readBytes(expect));
  }
  // The 65 bytes start with 4 and have the length of a P-256 point, so it is the key's type that
  // gets refused. The message names the object identifier, not the label.
  EXPECT_EQ(ksp::ClientDeriveKey(keyLabelled(listed, "rsa").ID, base::Bytes(65, 4)).error().Message(),
            "ksp: daemon: ksp: deriveKey: key \"" + ksp::DecodeKeyName(keyLabelled(listed, "rsa").ID)->ObjID +
                "\" is not ECDSA");
}

TEST_F(KspDaemon, RemovedKeyringStopsBeingServed) {
  std::string id = keyLabelled(keys(), "b1").ID;
  base::Bytes digest(32, 3);
  // This signature makes sure the daemon has the key loaded, so the refusal below shows that a
  // loaded key is dropped with its configuration.
  ASSERT_TRUE(ksp::ClientSign(id, 0, digest).has_value());

  std::string file = s->home.path() + "/keyrings/beta.json";
  ASSERT_EQ(::unlink(file.c_str()), 0);
  auto refused = ksp::ClientSign(id, 0, digest);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "ksp: daemon: ksp: load keyring \"beta\": keyring \"beta\" not found");
  // One missing keyring fails the whole listing; it does not shorten it.
  EXPECT_FALSE(ksp::ClientListKeys("").has_value());

  // Added again over another folder: the new keys are served, not the old ones.
  std::string other = s->work.File("beta2");
  ::mkdir(other.c_str(), 0700);
  OpenSSLKey fresh = makeKey(s->work.path(), other, "b2", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  // The suite keeps this configuration: from here on beta holds b2, and a later test that looks
  // for b1 would not find it.
  writeKeyringConfig(s->home.path(), "beta", other);
  auto betaKeys = ksp::ClientListKeys("beta");
  ASSERT_THAT(betaKeys, IsOk());
  ASSERT_EQ(betaKeys->size(), 1u);
  EXPECT_EQ((*betaKeys)[0].Label, "b2");
  EXPECT_EQ((*betaKeys)[0].CertDER, readBytes(fresh.CertDER()));
  auto sig = ksp::ClientSign((*betaKeys)[0].ID, 0, digest);
  ASSERT_TRUE(sig.has_value());
  writeBytes(s->work.File("d.bin"), digest);
  writeBytes(s->work.File("s.bin"), *sig);
  EXPECT_EQ(openssl({"pkeyutl", "-verify", "-pubin", "-inkey", fresh.Pub(), "-in", s->work.File("d.bin"), "-sigfile",
                     s->work.File("s.bin")})
                .ExitCode,
            0);
}

TEST_F(KspDaemon, HalfSentLineHoldsNobodyUp) {
  ASSERT_FALSE(keys().empty());
  auto half = platform::DialPipe(ksp::pipeName(), 1000ms);
  ASSERT_TRUE(half.has_value());
  // The text stops inside a JSON string and has no newline, so the daemon is left waiting for the
  // rest of the line.
  ASSERT_TRUE(half->Write("{\"op\":\"list\",\"keyring\":\"al").has_value());
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(keys().empty());
  // A daemon that served one connection at a time would keep these listings waiting behind the
  // half-sent line.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Nothing has come back on the half-sent line; the daemon drops it at its
  // deadline (shortened in the daemon's own tests).
  ASSERT_TRUE(half->SetTimeout(200ms).has_value());
  auto got = half->ReadLine(1000);
  ASSERT_FALSE(got.has_value());
  // The error has to be the timeout: a connection closed by the daemon would also give no line,
  // but for another reason.
  EXPECT_THAT(got, StatusIs(platform::ErrPipeTimeout));
}

TEST_F(KspDaemon, ClientOfAnotherUidIsRefused) {
  std::string setpriv = tolvane::testing::RequireProgram("setpriv", "util-linux");
  ASSERT_EQ(::geteuid(), 0u) << "running a client as nobody needs root";
  ASSERT_FALSE(keys().empty());
  auto socket = platform::PipePath(ksp::pipeName());
  ASSERT_TRUE(socket.has_value());
  // Reaching the user-only folder takes a capability; the daemon must refuse the
  // connection all the same.
  RunResult r = tolvane::testing::Run({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+dac_override",
                     "--ambient-caps=+dac_override", tolvane::testing::SelfExe()},
                    {.Stdin = "", .Timeout = 20000ms, .Dir = "", .Env = {{kClientModeVar, *socket}}});
  // Client mode exits with 0 whatever it met, so another code means that setpriv or the start of
  // the executable failed.
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  // The last part of these SIDs is the uid: 0 for the daemon, 65534 for the client. This is the
  // client's side of the refusal; the lines below check the daemon's.
  EXPECT_NE(r.Stdout.find("verify: pipesec: server SID S-1-22-1-0 is not the current user S-1-22-1-65534"),
            std::string::npos)
      << r.Stdout;
  EXPECT_NE(r.Stdout.find("no reply: "), std::string::npos) << r.Stdout;
  // "no reply: " contains "reply: " too, so the opening brace is what tells an answer from its
  // absence.
  EXPECT_EQ(r.Stdout.find("reply: {"), std::string::npos) << r.Stdout;
  // The daemon goes on serving its own user.
  EXPECT_FALSE(keys().empty());
}

TEST_F(KspDaemon, ClientOfAnotherVersionStopsTheDaemonAndTheNextCallStartsOne) {
  ASSERT_FALSE(keys().empty());
  pid_t first = daemonPid();
  ASSERT_GT(first, 0);
  stopDaemon();
  EXPECT_EQ(daemonPid(), 0);
  ASSERT_FALSE(keys().empty());
  pid_t second = daemonPid();
  EXPECT_GT(second, 0);
  // A different pid shows a new process, not the old one surviving the stop.
  EXPECT_NE(second, first);
  EXPECT_TRUE(childrenOfThisProcess().empty());
}

// The command itself, run as a user would: its refusals come before any pipe
// exists, and --idle ends it.
TEST(KspDaemonCommand, RefusesWithoutKeyringsAndStopsWhenIdle) {
  tolvane::testing::TempDir runtime;
  tolvane::testing::ScopedHome home;
  ::chmod(runtime.path().c_str(), 0700);
  std::string tolvane = tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane");
  tolvane::testing::RunOptions o;
  o.Timeout = 20000ms;
  o.Env = {{"XDG_RUNTIME_DIR", runtime.path()}};

  RunResult none = tolvane::testing::Run({tolvane, "ksp", "daemon"}, o);
  // A refusal while running exits with 1, a bad argument below with 2.
  EXPECT_EQ(none.ExitCode, 1) << none.Stderr;
  EXPECT_NE(none.Stderr.find("no keyrings have exposed certificates (run: tolvane ksp install --keyring <name>)"),
            std::string::npos)
      << none.Stderr;
  EXPECT_FALSE(base::PathExists(runtime.path() + "/tolvane"));

  RunResult bad = tolvane::testing::Run({tolvane, "ksp", "daemon", "--keyring", "a", "--idle", "soon"}, o);
  EXPECT_EQ(bad.ExitCode, 2) << bad.Stderr;
  EXPECT_NE(bad.Stderr.find("invalid argument \"soon\" for \"--idle\" flag: time: invalid duration \"soon\""),
            std::string::npos)
      << bad.Stderr;

  auto t0 = std::chrono::steady_clock::now();
  // Neither a nor b exists in this fresh home, yet the daemon starts, so keyrings are not loaded
  // at the start. The lower bound of 1.4 s leaves a little room under 1.5 s, and the upper one
  // lies well below the 20 s after which the run times out.
  RunResult idle = tolvane::testing::Run({tolvane, "ksp", "daemon", "--keyring", "a", "--keyring", "b", "--idle", "1.5s"}, o);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(idle.ExitCode, 0) << idle.Stderr;
  EXPECT_NE(idle.Stdout.find("KSP daemon serving keyring(s): [a b]"), std::string::npos) << idle.Stdout;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s);
  EXPECT_NE(tolvane::testing::ReadText(home.path() + "/trace.jsonl").find("\"idle\":\"1.5s\""), std::string::npos);
}

}  // namespace
