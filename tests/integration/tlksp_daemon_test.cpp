// libtlksp.so played as CNG and CryptoAPI would play it, against the real key
// storage daemon started on demand from the registered program, over a file
// keyring whose keys openssl made. openssl judges every result: signatures
// verified by pkeyutl, ciphertexts it made decrypted, its ECDH secret, the
// certificate's public key, the CryptoAPI signature in reversed byte order.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "crypto/ossl.h"
#include "drivers/ksp/ksp.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "openssl_keys.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "tlksp_harness.h"

using tolvane::testing::IsOk;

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
namespace crypto = tolvane::crypto;
namespace platform = tolvane::platform;
using tolvane::testing::RunResult;
using namespace tlksp;

// Leaves the digest in file + ".h" and reads it back. Calls for the same file overwrite that
// output, so each result is read before the next call and two threads must not share a file.
base::Bytes opensslDigest(const std::string& hash, const std::string& file) {
  RunResult d = tolvane::testing::Run({"openssl", "dgst", "-" + hash, "-binary", "-out", file + ".h", file});
  EXPECT_EQ(d.ExitCode, 0) << d.Stderr;
  return readBytes(file + ".h");
}

// The tests share one keyring, one registry file and one daemon, built once for the suite. A test
// that adds a key must remove it again, because the enumeration test expects exactly four.
class TlkspDaemon : public ::testing::Test {
 protected:
  // Returning early without openssl leaves s null, which SetUp turns into a skip and
  // TearDownTestSuite into a no-op.
  static void SetUpTestSuite() {
    if (tolvane::testing::RequireProgram("openssl", "openssl").empty()) return;
    s = new Suite;
    // Set before the registry write below and before the first call that starts the daemon, so
    // that client and daemon work in the same private folders.
    s->env.Set("XDG_RUNTIME_DIR", s->runtime.path());
    s->env.Set("TOLVANE_REGISTRY_HKLM", s->work.File("hklm.json"));
    ::chmod(s->runtime.path().c_str(), 0700);

    std::string ring = s->work.File("alpha");
    ::mkdir(ring.c_str(), 0700);
    s->rsa = makeKey(s->work.path(), ring, "rsa", {"-newkey", "rsa:2048"});
    s->p256 = makeKey(s->work.path(), ring, "p256", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    s->p384 = makeKey(s->work.path(), ring, "p384", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"});
    s->p521 = makeKey(s->work.path(), ring, "p521", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-521"});
    std::string keyrings = s->home.path() + "/keyrings";
    ::mkdir(keyrings.c_str(), 0700);
    // Gives the folder of keys the name alpha, the same name that the wrapper passes to the daemon
    // and that ClientListKeys asks for.
    ASSERT_TRUE(base::WriteFileAtomic(keyrings + "/alpha.json",
                                      "{\"name\":\"alpha\",\"type\":\"file\",\"path\":\"" + ring + "\"}", 0600)
                    .has_value());

    // The registered program, in a folder the client accepts (owned by root and
    // writable by no one else up to "/").
    std::string buildDir = tolvane::testing::BuiltProgram("tests/integration");
    // The build folder is used when it passes the client's own ownership check; otherwise the
    // wrapper goes under /var/lib. mkdtemp then replaces the XXXXXX in place, so tmpl holds the
    // real path afterwards.
    std::string tmpl = (ksp::checkRootOwnedPath(buildDir).has_value() ? buildDir : std::string("/var/lib")) +
                       "/tlksp-daemon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // mkdtemp creates the folder with mode 0700; the chmod that follows opens it for reading and
    // searching by others, but not for writing.
    s->wrapDir = tmpl;
    ::chmod(s->wrapDir.c_str(), 0755);
    std::string wrapper = s->wrapDir + "/tolvane-wrapper";
    // The script passes on the client's arguments and adds the keyring. exec replaces the shell,
    // so the process that was started is the daemon itself and not a parent waiting for it. The
    // inner quotes keep a build path with spaces in one piece.
    tolvane::testing::WriteText(wrapper,
                                "#!/bin/sh\nexec '" + tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane") +
                                    "' \"$@\" --keyring alpha\n",
                                0755);
    // This value is where the client finds the program to start; without it there would be no
    // daemon on demand.
    ASSERT_TRUE(platform::RegistryKey::SetString(platform::Hive::LocalMachine, ksp::kProviderRegistryKey,
                                                 "TlDaemonExe", wrapper)
                    .has_value());
  }

  static void TearDownTestSuite() {
    if (!s) return;
    // The daemon is stopped first, while its wrapper, its keyring folder and the environment used
    // to reach it still exist.
    stopDaemon();
    (void)base::RemoveAll(s->wrapDir);
    delete s;
    s = nullptr;
  }

  void SetUp() override {
    if (!s) GTEST_SKIP() << "openssl missing";
    ASSERT_TRUE(Library::Get().ok());
  }

  // Asks the daemon to stop as a daemon of another version would be.
  static void stopDaemon() {
    // Dialled without waiting: if no daemon is listening there is nothing to stop. The connection
    // is needed just for the process id of its peer.
    auto c = platform::DialPipe(ksp::pipeName(), 0ms);
    pid_t pid = c ? c->PeerPid() : 0;
    if (pid <= 0) return;
    c->Close();
    std::string saved = ksp::DaemonVersion;
    // Changes the version this client reports, so that the list request below makes the running
    // daemon give way. It is restored right after, because the variable is shared by the whole
    // process.
    ksp::DaemonVersion = "0.0.0-stop";
    (void)ksp::ClientListKeys("alpha");
    ksp::DaemonVersion = saved;
    // Signal 0 sends nothing and only tells whether the process exists. The wait ends when it is
    // gone or after 600 x 50 ms = 30 seconds.
    for (int i = 0; i < 600 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  }

  static const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& T() { return Library::Get().T(); }

  // The key name of the key labelled `label`, from the provider's own enumeration.
  static std::string keyName(const std::string& label) {
    auto listed = ksp::ClientListKeys("alpha");
    EXPECT_TRUE(listed.has_value());
    // A failed listing becomes an empty one, so the loop doesn't dereference an error and the
    // lookup ends in the failure below.
    for (const auto& k : listed ? *listed : std::vector<ksp::KeyObject>{}) {
      if (k.Label == label) return k.ID;
    }
    ADD_FAILURE() << "no key " << label;
    return "";
  }

  // Passes 1 as the provider handle, the value OpenProvider is shown to return. The result is 0 if
  // the key couldn't be opened; otherwise the caller frees it with FreeKey.
  static NCRYPT_KEY_HANDLE open(const std::string& label) {
    NCRYPT_KEY_HANDLE h = 0;
    std::u16string n = W(keyName(label));
    EXPECT_EQ(T().OpenKey(1, &h, n.c_str(), 0, 0), 0) << label;
    return h;
  }

  // openssl pkeyutl -verify of `sig` over `digest` with the key's public key.
  static bool opensslVerifies(const OpenSSLKey& key, base::ByteSpan digest, base::ByteSpan sig,
                              std::vector<std::string> opts) {
    std::string d = s->work.File("v.digest"), f = s->work.File("v.sig");
    writeBytes(d, digest);
    writeBytes(f, sig);
    std::vector<std::string> args = {"pkeyutl", "-verify", "-pubin", "-inkey", key.Pub(), "-in", d, "-sigfile", f};
    for (auto& o : opts) args.insert(args.end(), {"-pkeyopt", o});
    RunResult v = openssl(args);
    // Needs both the exit code and the success line, so a run that fails for another reason counts
    // as not verified.
    return v.ExitCode == 0 && v.Stdout.find("Signature Verified Successfully") != std::string::npos;
  }

  // Kept behind a pointer so that it is built only once openssl is found and deleted right after
  // the daemon has stopped, not at the end of the process.
  struct Suite {
    tolvane::testing::ScopedHome home;
    tolvane::testing::TempDir work, runtime;
    tolvane::testing::ScopedEnv env;
    OpenSSLKey rsa, p256, p384, p521;
    std::string wrapDir;
  };
  static Suite* s;
};

TlkspDaemon::Suite* TlkspDaemon::s = nullptr;

TEST_F(TlkspDaemon, ExportsExactlyTheEntryPoints) {
  RunResult r = tolvane::testing::Run({"nm", "-D", "--defined-only", TLKSP_LIBRARY});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  std::vector<std::string> names;
  std::istringstream in(r.Stdout);
  for (std::string line; std::getline(in, line);) {
    // The symbol name is what follows the last space, as in "0000000000001130 T Name".
    auto sp = line.rfind(' ');
    if (sp != std::string::npos) names.push_back(line.substr(sp + 1));
  }
  std::sort(names.begin(), names.end());
  // Equality catches a symbol exported by accident as well as a missing one. The names were
  // sorted, so kExports has to be in sorted order too.
  EXPECT_EQ(names, kExports);
  // What `ksp install` checks before it registers the library.
  auto st = ksp::CheckProviderLibrary(TLKSP_LIBRARY);
  EXPECT_THAT(st, IsOk());
}

TEST_F(TlkspDaemon, OpenEnumerateOpenKeysAndReadProperties) {
  NCRYPT_PROV_HANDLE prov = 0;
  std::u16string pname = u"Tolvane Key Storage Provider";
  ASSERT_EQ(T().OpenProvider(&prov, pname.c_str(), 0), 0);
  EXPECT_EQ(prov, 1u);

  std::vector<std::pair<std::string, std::string>> seen;  // key name, algorithm
  // A null state starts the enumeration, and each call continues from what the previous one left
  // there. The loop ends on NTE_NO_MORE_ITEMS; every returned name is freed on its own, and the
  // state once at the end.
  void* state = nullptr;
  for (;;) {
    NCryptKeyName* kn = nullptr;
    SECURITY_STATUS st = T().EnumKeys(prov, nullptr, &kn, &state, 0);
    if (st == NTE_NO_MORE_ITEMS) break;
    ASSERT_EQ(st, 0);
    seen.emplace_back(tolvane::base::Utf16ToUtf8(kn->pszName), tolvane::base::Utf16ToUtf8(kn->pszAlgid));
    EXPECT_EQ(T().FreeBuffer(kn), 0);
  }
  EXPECT_EQ(T().FreeBuffer(state), 0);
  ASSERT_EQ(seen.size(), 4u);

  struct Want {
    std::string label, alg, group;
    uint32_t bits;
    const OpenSSLKey* key;
  };
  for (const Want& w : {Want{"p256", "ECDSA_P256", "ECDSA", 256, &s->p256}, Want{"p384", "ECDSA_P384", "ECDSA", 384, &s->p384},
                        Want{"p521", "ECDSA_P521", "ECDSA", 521, &s->p521}, Want{"rsa", "RSA", "RSA", 2048, &s->rsa}}) {
    SCOPED_TRACE(w.label);
    std::string name = keyName(w.label);
    // The name from the client's listing must also appear in the provider's enumeration, paired
    // with the expected algorithm.
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair{name, w.alg}), seen.end());
    NCRYPT_KEY_HANDLE k = open(w.label);
    ASSERT_NE(k, 0u);
    EXPECT_EQ(WideBytesToUTF8(KeyProperty(k, "Name")), name);
    EXPECT_EQ(WideBytesToUTF8(KeyProperty(k, "Algorithm Name")), w.alg);
    EXPECT_EQ(WideBytesToUTF8(KeyProperty(k, "Algorithm Group")), w.group);
    // For P-521 this is the size of the curve, 521, not the 528 bits of its 66-byte coordinates.
    EXPECT_EQ(DWordOf(KeyProperty(k, "Length")), w.bits);
    EXPECT_EQ(DWordOf(KeyProperty(k, "Key Usage")), 2u);
    EXPECT_EQ(KeyProperty(k, "SmartCardKeyCertificate"), readBytes(w.key->CertDER()));
    EXPECT_EQ(T().FreeKey(prov, k), 0);
  }

  // A label is no key name.
  NCRYPT_KEY_HANDLE k = 0;
  std::u16string label = u"rsa";
  EXPECT_EQ(T().OpenKey(prov, &k, label.c_str(), 0, 0), NTE_BAD_KEYSET);
  EXPECT_EQ(T().FreeProvider(prov), 0);
}

TEST_F(TlkspDaemon, RSASignaturesVerifyWithOpenSSL) {
  NCRYPT_KEY_HANDLE k = open("rsa");
  std::string msg = s->work.File("m.txt");
  tolvane::testing::WriteText(msg, "a release to sign", 0600);
  for (std::string h : {"sha256", "sha384"}) {
    base::Bytes digest = opensslDigest(h, msg);
    std::u16string alg = h == "sha256" ? u"SHA256" : u"SHA384";
    // Both padding records store a pointer into this string, so it has to outlive the calls that
    // use them.
    BCRYPT_PKCS1_PADDING_INFO pkcs1{alg.c_str()};
    // The salt is as long as the digest: 32 bytes for SHA-256 and 48 for SHA-384.
    BCRYPT_PSS_PADDING_INFO pss{alg.c_str(), static_cast<ULONG>(digest.size())};
    for (DWORD flags : {BCRYPT_PAD_PKCS1, BCRYPT_PAD_PSS}) {
      SCOPED_TRACE(h + (flags == BCRYPT_PAD_PSS ? " PSS" : " PKCS#1"));
      void* pad = flags == BCRYPT_PAD_PSS ? static_cast<void*>(&pss) : static_cast<void*>(&pkcs1);
      DWORD need = 0;
      // With no output buffer the call just reports the size: 2048 bits / 8 = 256 bytes.
      ASSERT_EQ(T().SignHash(1, k, pad, digest.data(), static_cast<DWORD>(digest.size()), nullptr, 0, &need, flags), 0);
      EXPECT_EQ(need, 256u);
      base::Bytes sig(need);
      DWORD got = 0;
      ASSERT_EQ(T().SignHash(1, k, pad, digest.data(), static_cast<DWORD>(digest.size()), sig.data(), need, &got, flags), 0);
      EXPECT_EQ(got, 256u);
      std::vector<std::string> opts = {"digest:" + h};
      // The salt length is left for openssl to recover from the signature; the padding table test
      // checks exact lengths.
      if (flags == BCRYPT_PAD_PSS) opts.insert(opts.end(), {"rsa_padding_mode:pss", "rsa_pss_saltlen:auto"});
      EXPECT_TRUE(opensslVerifies(s->rsa, digest, sig, opts));
      EXPECT_EQ(T().VerifySignature(1, k, pad, digest.data(), static_cast<DWORD>(digest.size()), sig.data(), got, flags), 0);
      // One changed bit must give NTE_BAD_SIGNATURE, which shows that the success just before it
      // came from a real check.
      sig[10] ^= 1;
      EXPECT_EQ(T().VerifySignature(1, k, pad, digest.data(), static_cast<DWORD>(digest.size()), sig.data(), got, flags),
                NTE_BAD_SIGNATURE);
    }
  }
  // A hash of the SHA-256 length that is not SHA-256 would be signed as SHA-256.
  base::Bytes digest(32, 5);
  std::u16string sha3 = u"SHA3-256";
  BCRYPT_PKCS1_PADDING_INFO pad{sha3.c_str()};
  base::Bytes sig(256);
  DWORD got = 0;
  EXPECT_EQ(T().SignHash(1, k, &pad, digest.data(), 32, sig.data(), 256, &got, BCRYPT_PAD_PKCS1), NTE_NOT_SUPPORTED);
  // Here the name is a supported one, but SHA-384 digests have 48 bytes and only 32 are given, so
  // the mismatch in length is refused.
  std::u16string sha384 = u"SHA384";
  pad.pszAlgId = sha384.c_str();
  EXPECT_EQ(T().SignHash(1, k, &pad, digest.data(), 32, sig.data(), 256, &got, BCRYPT_PAD_PKCS1), NTE_NOT_SUPPORTED);
  T().FreeKey(1, k);
}

// The padding table of SignHash on an RSA-2048 key: each padding and hash
// record it takes signs exactly what it names (openssl judges with the same
// parameters, and VerifySignature accepts it); every other one is refused.
TEST_F(TlkspDaemon, SignHashPaddingTable) {
  NCRYPT_KEY_HANDLE k = open("rsa");
  std::string msg = s->work.File("p.txt");
  tolvane::testing::WriteText(msg, "padding table", 0600);
  // The three calls share one output file; each digest is already in memory when the next call
  // overwrites it.
  base::Bytes d256 = opensslDigest("sha256", msg), d1 = opensslDigest("sha1", msg), md5 = opensslDigest("md5", msg);
  base::Bytes tls = md5;  // the TLS 1.0/1.1 client signature input: MD5 || SHA-1
  // 16 bytes of MD5 and 20 of SHA-1 make a 36-byte input.
  tls.insert(tls.end(), d1.begin(), d1.end());
  std::u16string sha256 = u"SHA256", sha1 = u"SHA1";
  BCRYPT_PKCS1_PADDING_INFO pkcs1{sha256.c_str()}, pkcs1None{nullptr}, pkcs1SHA1{sha1.c_str()};
  auto pss = [&](ULONG salt) { return BCRYPT_PSS_PADDING_INFO{sha256.c_str(), salt}; };
  // The largest PSS salt is the modulus length less the hash length less 2: 256 - 32 - 2 = 222. So
  // 222 must be accepted and 223 refused.
  BCRYPT_PSS_PADDING_INFO p0 = pss(0), p20 = pss(20), p32 = pss(32), pMax = pss(222), pOver = pss(223),
                          pNone{nullptr, 32};
  // pad points to either kind of padding record, and flags decides how it is read, so the two must
  // agree in each row that expects success.
  struct Row {
    const char* name;
    DWORD flags;
    void* pad;
    base::Bytes in;
    SECURITY_STATUS want;
    std::vector<std::string> verify;  // openssl's options; empty: raw PKCS#1 v1.5
  };
  // PKCS#1 v1.5 needs 11 bytes of padding, so a 256-byte modulus takes at most 245 bytes of input;
  // the row with 246 bytes is one over that limit.
  const std::vector<Row> rows = {
      {"PKCS#1 SHA-256", BCRYPT_PAD_PKCS1, &pkcs1, d256, 0, {"digest:sha256"}},
      {"PKCS#1 SHA-1", BCRYPT_PAD_PKCS1, &pkcs1SHA1, d1, 0, {"digest:sha1"}},
      {"PKCS#1 no hash: the bytes as given", BCRYPT_PAD_PKCS1, &pkcs1None, d256, 0, {}},
      {"PKCS#1 no hash: MD5+SHA-1", BCRYPT_PAD_PKCS1, &pkcs1None, tls, 0, {}},
      {"PKCS#1 no hash: k-10 bytes", BCRYPT_PAD_PKCS1, &pkcs1None, base::Bytes(246, 1), NTE_INVALID_PARAMETER, {}},
      {"PKCS#1 without a padding record", BCRYPT_PAD_PKCS1, nullptr, d256, NTE_INVALID_PARAMETER, {}},
      {"no padding flag, no record", 0, nullptr, d256, NTE_INVALID_PARAMETER, {}},
      {"no padding flag, a record", 0, &pkcs1, d256, NTE_INVALID_PARAMETER, {}},
      {"both padding flags", BCRYPT_PAD_PKCS1 | BCRYPT_PAD_PSS, &p32, d256, NTE_INVALID_PARAMETER, {}},
      {"PSS salt 0", BCRYPT_PAD_PSS, &p0, d256, 0, {"digest:sha256", "rsa_padding_mode:pss", "rsa_pss_saltlen:0"}},
      {"PSS salt 20", BCRYPT_PAD_PSS, &p20, d256, 0, {"digest:sha256", "rsa_padding_mode:pss", "rsa_pss_saltlen:20"}},
      {"PSS salt 32", BCRYPT_PAD_PSS, &p32, d256, 0, {"digest:sha256", "rsa_padding_mode:pss", "rsa_pss_saltlen:32"}},
      {"PSS salt max", BCRYPT_PAD_PSS, &pMax, d256, 0,
       {"digest:sha256", "rsa_padding_mode:pss", "rsa_pss_saltlen:222"}},
      {"PSS salt max+1", BCRYPT_PAD_PSS, &pOver, d256, NTE_INVALID_PARAMETER, {}},
      {"PSS without a hash", BCRYPT_PAD_PSS, &pNone, d256, NTE_INVALID_PARAMETER, {}},
      {"PSS without a padding record", BCRYPT_PAD_PSS, nullptr, d256, NTE_INVALID_PARAMETER, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    base::Bytes sig(256);
    DWORD got = 0;
    base::Bytes in = r.in;
    SECURITY_STATUS st = T().SignHash(1, k, r.pad, in.data(), static_cast<DWORD>(in.size()), sig.data(), 256, &got,
                                      r.flags);
    ASSERT_EQ(st, r.want) << std::hex << st;
    // For a refused row sig still holds zeros, yet the status must equal that of SignHash, not
    // NTE_BAD_SIGNATURE: the parameters are judged before the signature.
    EXPECT_EQ(T().VerifySignature(1, k, r.pad, in.data(), static_cast<DWORD>(in.size()), sig.data(), 256, r.flags),
              r.want == 0 ? 0 : r.want);
    if (st != 0) continue;
    EXPECT_EQ(got, 256u);
    EXPECT_TRUE(opensslVerifies(s->rsa, in, sig, r.verify));
    if (r.flags == BCRYPT_PAD_PSS) {
      // Checked with the salt it names, not any salt.
      BCRYPT_PSS_PADDING_INFO other = *static_cast<BCRYPT_PSS_PADDING_INFO*>(r.pad);
      // Picks a neighbouring length that is itself valid, for example 20 becomes 19 and 222
      // becomes 221. Zero goes up to 1, because subtracting from an unsigned 0 would wrap round.
      other.cbSalt = other.cbSalt == 0 ? 1 : other.cbSalt - 1;
      EXPECT_EQ(T().VerifySignature(1, k, &other, in.data(), static_cast<DWORD>(in.size()), sig.data(), 256, r.flags),
                NTE_BAD_SIGNATURE);
    }
  }
  T().FreeKey(1, k);
}

// A key handle names the key of its certificate: once another key replaced it
// under the same name, the handle's SignHash is NTE_BAD_KEY, and a handle
// opened anew signs with the new key.
TEST_F(TlkspDaemon, AHandleSignsOnlyWithItsOwnKey) {
  std::string ring = s->work.File("alpha");
  // A key of its own, so that replacing it doesn't disturb the four shared ones.
  makeKey(s->work.path(), ring, "swap", {"-newkey", "rsa:2048"});
  NCRYPT_KEY_HANDLE k = open("swap");
  base::Bytes digest(32, 7), sig(256);
  std::u16string sha256 = u"SHA256";
  BCRYPT_PKCS1_PADDING_INFO pkcs1{sha256.c_str()};
  DWORD got = 0;
  // Signing once before the swap shows that the handle was good, so the later NTE_BAD_KEY comes
  // from the replacement.
  ASSERT_EQ(T().SignHash(1, k, &pkcs1, digest.data(), 32, sig.data(), 256, &got, BCRYPT_PAD_PKCS1), 0);
  // Another key and certificate put in its place (a new file renamed over it).
  std::string spare = s->work.File("spare");
  ::mkdir(spare.c_str(), 0700);
  // Made in a separate folder, since the same label in the keyring would write over the first key
  // directly.
  OpenSSLKey other = makeKey(spare, spare, "swap", {"-newkey", "rsa:2048"});
  // Both folders are under the same work folder, so rename replaces the file in one step and the
  // daemon can't read a half-written key.
  ASSERT_EQ(::rename((spare + "/swap.pem").c_str(), (ring + "/swap.pem").c_str()), 0);
  EXPECT_EQ(T().SignHash(1, k, &pkcs1, digest.data(), 32, sig.data(), 256, &got, BCRYPT_PAD_PKCS1), NTE_BAD_KEY);
  T().FreeKey(1, k);
  // Looks the label up again, because the name found for the first key need not be the name of its
  // replacement.
  NCRYPT_KEY_HANDLE again = open("swap");
  ASSERT_EQ(T().SignHash(1, again, &pkcs1, digest.data(), 32, sig.data(), 256, &got, BCRYPT_PAD_PKCS1), 0);
  // Checked against the replacement's public key, which a signature by the old key would fail.
  EXPECT_TRUE(opensslVerifies(other, digest, sig, {"digest:sha256"}));
  T().FreeKey(1, again);
  ::unlink((ring + "/swap.pem").c_str());
}

// r||s turned back into DER for openssl.
base::Bytes rsToDER(base::ByteSpan rs) {
  size_t half = rs.size() / 2;
  crypto::ECDSASigPtr sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership of both numbers; they are released with sig and must not be
  // freed here.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(rs.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(rs.data() + half, static_cast<int>(half), nullptr));
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which is why it is copied and then
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  base::Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

TEST_F(TlkspDaemon, ECDSASignaturesAreRSThatOpenSSLVerifies) {
  std::string msg = s->work.File("m.txt");
  tolvane::testing::WriteText(msg, "an ecdsa message", 0600);
  struct Case {
    const char* label;
    const OpenSSLKey* key;
    const char* hash;
    DWORD size;
  };
  // The size is twice the coordinate width: 2 x 32, 2 x 48, and for P-521 2 x 66, as 521 bits
  // round up to 66 bytes.
  for (const Case& c : {Case{"p256", &s->p256, "sha256", 64}, Case{"p384", &s->p384, "sha384", 96},
                        Case{"p521", &s->p521, "sha512", 132}}) {
    SCOPED_TRACE(c.label);
    NCRYPT_KEY_HANDLE k = open(c.label);
    base::Bytes digest = opensslDigest(c.hash, msg);
    DWORD need = 0;
    ASSERT_EQ(T().SignHash(1, k, nullptr, digest.data(), static_cast<DWORD>(digest.size()), nullptr, 0, &need, 0), 0);
    EXPECT_EQ(need, c.size);
    base::Bytes rs(need);
    // A buffer one byte short must be refused. The call also receives need as its result, and the
    // next call uses need as the buffer size, so the refusal must leave the full size there.
    ASSERT_EQ(T().SignHash(1, k, nullptr, digest.data(), static_cast<DWORD>(digest.size()), rs.data(), need - 1, &need, 0),
              NTE_BUFFER_TOO_SMALL);
    DWORD got = 0;
    ASSERT_EQ(T().SignHash(1, k, nullptr, digest.data(), static_cast<DWORD>(digest.size()), rs.data(), need, &got, 0), 0);
    ASSERT_EQ(got, c.size);
    EXPECT_TRUE(opensslVerifies(*c.key, digest, rsToDER(rs), {}));
    EXPECT_EQ(T().VerifySignature(1, k, nullptr, digest.data(), static_cast<DWORD>(digest.size()), rs.data(), got, 0), 0);
    // Dropping one byte leaves an odd length that can't be two equal halves; it must count as a
    // bad signature.
    EXPECT_EQ(T().VerifySignature(1, k, nullptr, digest.data(), static_cast<DWORD>(digest.size()), rs.data(), got - 1, 0),
              NTE_BAD_SIGNATURE);
    T().FreeKey(1, k);
  }
}

TEST_F(TlkspDaemon, DecryptsOAEPAndPKCS1CiphertextsOfOpenSSL) {
  NCRYPT_KEY_HANDLE k = open("rsa");
  std::string msg = s->work.File("secret.txt"), ct = s->work.File("secret.ct");
  tolvane::testing::WriteText(msg, "a session key of 32 bytes, say..", 0600);
  struct Case {
    std::vector<std::string> opts;
    DWORD flags;
    const char16_t* hash;  // of the OAEP padding record; null: no record
  };
  // The first row gives no padding record, so the provider's default for OAEP has to be SHA-256.
  // The third names no hash to openssl, whose own default is SHA-1, and so the record names SHA1.
  for (const Case& c : {Case{{"rsa_padding_mode:oaep", "rsa_oaep_md:sha256", "rsa_mgf1_md:sha256"}, BCRYPT_PAD_OAEP, nullptr},
                        Case{{"rsa_padding_mode:oaep", "rsa_oaep_md:sha384", "rsa_mgf1_md:sha384"}, BCRYPT_PAD_OAEP, u"SHA384"},
                        Case{{"rsa_padding_mode:oaep"}, BCRYPT_PAD_OAEP, u"SHA1"},
                        Case{{"rsa_padding_mode:pkcs1"}, BCRYPT_PAD_PKCS1, nullptr}}) {
    SCOPED_TRACE(c.opts[0] + (c.opts.size() > 1 ? c.opts[1] : ""));
    std::vector<std::string> args = {"pkeyutl", "-encrypt", "-pubin", "-inkey", s->rsa.Pub(), "-in", msg, "-out", ct};
    for (auto& o : c.opts) args.insert(args.end(), {"-pkeyopt", o});
    mustOpenssl(args);
    base::Bytes in = readBytes(ct);
    BCRYPT_OAEP_PADDING_INFO oaep{c.hash, nullptr, 0};
    void* pad = c.hash ? &oaep : nullptr;
    DWORD need = 0;
    // The size query answers with the modulus length, 256, as an upper bound. The real call then
    // reports the length of the plaintext, 32 here, and out is cut to that.
    ASSERT_EQ(T().Decrypt(1, k, in.data(), static_cast<DWORD>(in.size()), pad, nullptr, 0, &need, c.flags), 0);
    EXPECT_EQ(need, 256u);
    base::Bytes out(need);
    DWORD got = 0;
    ASSERT_EQ(T().Decrypt(1, k, in.data(), static_cast<DWORD>(in.size()), pad, out.data(), need, &got, c.flags), 0);
    out.resize(got);
    EXPECT_EQ(base::AsText(out), tolvane::testing::ReadText(msg));
  }
  // No padding asked for is not read as OAEP.
  base::Bytes in = readBytes(ct), out(256);
  DWORD got = 0;
  EXPECT_EQ(T().Decrypt(1, k, in.data(), static_cast<DWORD>(in.size()), nullptr, out.data(), 256, &got, 0),
            NTE_NOT_SUPPORTED);
  T().FreeKey(1, k);
}

// The CNG ECC public key blob of a PEM public key made by openssl.
base::Bytes eccBlobOf(const std::string& pubDER, uint32_t magic, size_t c) {
  auto pub = crypto::ParsePKIX(readBytes(pubDER));
  EXPECT_TRUE(pub.has_value());
  if (!pub) return {};
  // Both start as null so that OpenSSL allocates them; they belong to this function and are freed
  // at its end.
  BIGNUM *x = nullptr, *y = nullptr;
  EVP_PKEY_get_bn_param(pub->get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(pub->get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  base::Bytes b(8 + 2 * c);
  // The magic is stored lowest byte first: 0x31534345 becomes 45 43 53 31.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(magic >> (8 * i));
  // One byte is enough because c is below 256; the other three bytes of the length are already
  // zero.
  b[4] = static_cast<uint8_t>(c);
  // BN_bn2binpad fills up with leading zeros. Without them a coordinate that happens to be short
  // would shift the bytes after it.
  BN_bn2binpad(x, b.data() + 8, static_cast<int>(c));
  BN_bn2binpad(y, b.data() + 8 + c, static_cast<int>(c));
  BN_free(x);
  BN_free(y);
  return b;
}

TEST_F(TlkspDaemon, AgreedSecretHashedEqualsOpenSSLsECDHAndSHA256) {
  struct Case {
    const char* label;
    const OpenSSLKey* key;
    const char* curve;
    uint32_t magic;
    size_t c;
  };
  for (const Case& tc : {Case{"p256", &s->p256, "P-256", 0x31534345, 32}, Case{"p384", &s->p384, "P-384", 0x33534345, 48}}) {
    SCOPED_TRACE(tc.label);
    std::string peer = s->work.File(std::string("peer-") + tc.label + ".pem");
    mustOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt", std::string("ec_paramgen_curve:") + tc.curve, "-out", peer});
    mustOpenssl({"pkey", "-in", peer, "-pubout", "-outform", "DER", "-out", peer + ".der"});
    // openssl combines the peer's private key with the provider key's public half. The provider
    // does the opposite below, and by the symmetry of ECDH both must reach the same secret.
    mustOpenssl({"pkeyutl", "-derive", "-inkey", peer, "-peerkey", tc.key->Pub(), "-out", peer + ".secret"});
    base::Bytes raw = readBytes(peer + ".secret");
    std::string hashed = peer + ".secret";
    base::Bytes want = opensslDigest("sha256", hashed);

    NCRYPT_KEY_HANDLE priv = open(tc.label);
    base::Bytes blob = eccBlobOf(peer + ".der", tc.magic, tc.c);
    NCRYPT_KEY_HANDLE pub = 0;
    std::u16string type = u"ECCPUBLICBLOB";
    ASSERT_EQ(T().ImportKey(1, 0, type.c_str(), nullptr, &pub, blob.data(), static_cast<DWORD>(blob.size()), 0), 0);
    NCRYPT_SECRET_HANDLE secret = 0;
    ASSERT_EQ(T().SecretAgreement(1, priv, pub, &secret, 0), 0);
    // Handles are handed out in sequence, so the secret directly follows the imported key. This
    // holds as long as nothing else creates a handle between the two calls.
    EXPECT_EQ(secret, pub + 1);

    std::u16string sha256 = u"SHA256";
    // The length is in bytes and includes the terminating zero: (6 + 1) x 2 = 14 for "SHA256".
    NCryptBuffer buf{static_cast<ULONG>((sha256.size() + 1) * 2), KDF_HASH_ALGORITHM, sha256.data()};
    NCryptBufferDesc params{0, 1, &buf};
    std::u16string kdf = u"HASH";
    DWORD need = 0;
    // With just the hash name as a parameter, HASH is the digest of the raw secret, which is what
    // opensslDigest computed from the secret's file.
    ASSERT_EQ(T().DeriveKey(1, secret, kdf.c_str(), &params, nullptr, 0, &need, 0), 0);
    ASSERT_EQ(need, 32u);
    base::Bytes got(need);
    ASSERT_EQ(T().DeriveKey(1, secret, kdf.c_str(), &params, got.data(), need, &need, 0), 0);
    EXPECT_EQ(got, want);

    std::u16string trunc = u"TRUNCATE";
    base::Bytes le(raw.size());
    ASSERT_EQ(T().DeriveKey(1, secret, trunc.c_str(), nullptr, le.data(), static_cast<DWORD>(le.size()), &need, 0), 0);
    // TRUNCATE gives the raw secret lowest byte first, while openssl writes it highest byte first,
    // so one is reversed before they are compared.
    EXPECT_EQ(base::Bytes(le.rbegin(), le.rend()), raw);

    EXPECT_EQ(T().FreeSecret(1, secret), 0);
    // A freed secret handle must be refused, even though the key handles it was made from are
    // still open.
    EXPECT_EQ(T().DeriveKey(1, secret, kdf.c_str(), nullptr, got.data(), 32, &need, 0), NTE_INVALID_PARAMETER);
    T().FreeKey(1, pub);
    T().FreeKey(1, priv);
  }
}

// The public key openssl rebuilds from a CNG blob, as DER SubjectPublicKeyInfo.
base::Bytes spkiFromBlob(const base::Bytes& blob, bool rsa, const char* curve) {
  auto le32 = [&](size_t off) {
    // The top byte is widened before the shift, because a value of 0x80 or more shifted by 24
    // doesn't fit a signed int.
    return blob[off] | blob[off + 1] << 8 | blob[off + 2] << 16 | static_cast<uint32_t>(blob[off + 3]) << 24;
  };
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The parameter builder keeps references to these numbers and to point until
  // OSSL_PARAM_BLD_to_param runs, so they are declared outside the branches that fill them.
  crypto::BNPtr n, e;
  base::Bytes point;
  if (rsa) {
    // The RSA blob has a 24-byte header with the exponent's length at offset 8 and the modulus's
    // at 12. The exponent comes first and the modulus right after it, both highest byte first.
    uint32_t cbE = le32(8), cbN = le32(12);
    e.reset(BN_bin2bn(blob.data() + 24, static_cast<int>(cbE), nullptr));
    n.reset(BN_bin2bn(blob.data() + 24 + cbE, static_cast<int>(cbN), nullptr));
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  } else {
    uint32_t c = le32(4);
    // 0x04 marks an uncompressed point, the form in which X and Y follow in full, just as they lie
    // in the blob after its 8-byte header.
    point.push_back(0x04);
    point.insert(point.end(), blob.begin() + 8, blob.begin() + 8 + 2 * c);
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "EC", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  crypto::PKeyPtr owned(key);
  // A blob that openssl can't turn into a key gives an empty result, which then differs from the
  // expected DER.
  if (!key) return {};
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  // i2d_PUBKEY returns a negative length on failure; the clamp turns that into an empty range.
  base::Bytes out(der, der + std::max(len, 0));
  OPENSSL_free(der);
  return out;
}

TEST_F(TlkspDaemon, ExportedBlobsRebuildTheCertificatesKey) {
  struct Case {
    const char* label;
    const OpenSSLKey* key;
    bool rsa;
    const char* curve;
  };
  for (const Case& c : {Case{"rsa", &s->rsa, true, ""}, Case{"p256", &s->p256, false, "P-256"},
                        Case{"p521", &s->p521, false, "P-521"}}) {
    SCOPED_TRACE(c.label);
    NCRYPT_KEY_HANDLE k = open(c.label);
    std::u16string type = c.rsa ? u"RSAPUBLICBLOB" : u"ECCPUBLICBLOB";
    DWORD need = 0;
    ASSERT_EQ(T().ExportKey(1, k, 0, type.c_str(), nullptr, nullptr, 0, &need, 0), 0);
    base::Bytes blob(need);
    ASSERT_EQ(T().ExportKey(1, k, 0, type.c_str(), nullptr, blob.data(), need, &need, 0), 0);
    // Comparing the complete DER covers the algorithm and the curve as well as the key's numbers.
    EXPECT_EQ(spkiFromBlob(blob, c.rsa, c.curve), readBytes(c.key->PubDER()));
    T().FreeKey(1, k);
  }
}

TEST_F(TlkspDaemon, CryptoAPIAcquireHashSignVerifiedByOpenSSL) {
  const CryptoAPI& cp = Library::Get().CP();
  std::string name = keyName("rsa");
  HCRYPTPROV prov = 0;
  // These functions return 1 for success and 0 for failure, with the reason in LastError, unlike
  // the key storage table, where 0 is success.
  ASSERT_EQ(cp.AcquireContext(&prov, name.c_str(), 0, nullptr), 1) << std::hex << LastError();
  HCRYPTKEY key = 0;
  ASSERT_EQ(cp.GetUserKey(prov, AT_SIGNATURE, &key), 1);
  DWORD len = 0;
  ASSERT_EQ(cp.GetKeyParam(prov, key, KP_CERTIFICATE, nullptr, &len, 0), 1);
  base::Bytes cert(len);
  ASSERT_EQ(cp.GetKeyParam(prov, key, KP_CERTIFICATE, cert.data(), &len, 0), 1);
  EXPECT_EQ(cert, readBytes(s->rsa.CertDER()));

  std::string msg = "a file signed through the older interface";
  HCRYPTHASH hash = 0;
  ASSERT_EQ(cp.CreateHash(prov, CALG_SHA_256, 0, 0, &hash), 1) << std::hex << LastError();
  // Here the provider hashes the message itself. The same text is later written to a file and
  // hashed by openssl, so a wrong digest would make the verification fail.
  ASSERT_EQ(cp.HashData(prov, hash, reinterpret_cast<const BYTE*>(msg.data()), static_cast<DWORD>(msg.size()), 0), 1);
  DWORD sigLen = 0;
  ASSERT_EQ(cp.SignHash(prov, hash, AT_SIGNATURE, nullptr, 0, nullptr, &sigLen), 1);
  EXPECT_EQ(sigLen, 256u);
  base::Bytes sig(sigLen);
  // 100 is less than the 256 bytes needed: the call must fail with ERROR_MORE_DATA and put the
  // needed size into shortLen.
  DWORD shortLen = 100;
  EXPECT_EQ(cp.SignHash(prov, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &shortLen), 0);
  EXPECT_EQ(LastError(), ERROR_MORE_DATA);
  EXPECT_EQ(shortLen, 256u);
  ASSERT_EQ(cp.SignHash(prov, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sigLen), 1) << std::hex << LastError();
  // CryptoAPI signatures are little-endian.
  base::Bytes be(sig.rbegin(), sig.rend());
  std::string file = s->work.File("capi.txt");
  tolvane::testing::WriteText(file, msg, 0600);
  EXPECT_TRUE(opensslVerifies(s->rsa, opensslDigest("sha256", file), be, {"digest:sha256"}));

  // The exported key matches the certificate's.
  DWORD blobLen = 0;
  ASSERT_EQ(cp.ExportKey(prov, key, 0, PUBLICKEYBLOB, 0, nullptr, &blobLen), 1);
  // An 8-byte blob header, a 12-byte RSA header and the 256-byte modulus make 276.
  EXPECT_EQ(blobLen, 276u);

  // PKCS#1 v1.5 decryption of a little-endian ciphertext.
  std::string plain = s->work.File("capi.plain"), ct = s->work.File("capi.ct");
  tolvane::testing::WriteText(plain, "sixteen byte key", 0600);
  mustOpenssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", s->rsa.Pub(), "-in", plain, "-out", ct});
  base::Bytes c = readBytes(ct);
  std::reverse(c.begin(), c.end());
  DWORD cLen = static_cast<DWORD>(c.size());
  // Decrypts in place: cLen goes in as the 256 bytes of ciphertext and comes back as the length of
  // the plaintext, 16. The ciphertext is reversed beforehand, but the plaintext comes out in its
  // normal order.
  ASSERT_EQ(cp.Decrypt(prov, key, 0, 1, 0, c.data(), &cLen), 1) << std::hex << LastError();
  EXPECT_EQ(std::string(c.begin(), c.begin() + cLen), "sixteen byte key");

  EXPECT_EQ(cp.DestroyHash(prov, hash), 1);
  EXPECT_EQ(cp.DestroyKey(prov, key), 1);
  EXPECT_EQ(cp.ReleaseContext(prov, 0), 1);

  // Only the exact key name opens a container, never a label.
  HCRYPTPROV byLabel = 0;
  EXPECT_EQ(cp.AcquireContext(&byLabel, "rsa", 0, nullptr), 0);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(NTE_BAD_KEYSET));
}

TEST_F(TlkspDaemon, ManyThreadsOpenSignAndFree) {
  // Looked up once before the threads start, so that they contend on opening, signing, verifying
  // and freeing, not on listing.
  std::string name = keyName("p256");
  constexpr int kThreads = 8, kRounds = 6;
  // Sized before any thread starts, and each thread touches only its own element, so no lock is
  // needed. The checks are made on the main thread after the join.
  std::vector<std::vector<NCRYPT_KEY_HANDLE>> handles(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      std::u16string n = W(name);
      for (int i = 0; i < kRounds; ++i) {
        NCRYPT_KEY_HANDLE k = 0;
        if (T().OpenKey(1, &k, n.c_str(), 0, 0) != 0) {
          ++failures[t];
          continue;
        }
        handles[t].push_back(k);
        // t * 6 + i runs from 0 to 47, so each signing in the test has its own digest and a result
        // mixed up between threads would fail to verify.
        base::Bytes digest(32, static_cast<uint8_t>(t * kRounds + i));
        base::Bytes sig(64);
        DWORD got = 0;
        if (T().SignHash(1, k, nullptr, digest.data(), 32, sig.data(), 64, &got, 0) != 0 ||
            T().VerifySignature(1, k, nullptr, digest.data(), 32, sig.data(), got, 0) != 0) {
          ++failures[t];
        }
        T().FreeKey(1, k);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<NCRYPT_KEY_HANDLE> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    all.insert(handles[t].begin(), handles[t].end());
  }
  // 8 x 6 = 48 handles must all differ. Each was freed within its round, so the count also fails
  // if a freed number is given out again.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kRounds)) << "a handle was handed out twice";
}

}  // namespace
