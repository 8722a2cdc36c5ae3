// libtlksp.so against a fake daemon that records every request and answers as a
// test tells it: what the library sends for each padding and flag, what it
// refuses before asking, how it turns the daemon's answers and failures into
// statuses, the debug log's file, and the enumeration shared by threads.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "crypto/memsigner.h"
#include "crypto/ossl.h"
#include "crypto/selfsigned.h"
#include "drivers/ksp/ksp.h"
#include "platform/pipe.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "tlksp_harness.h"

using tolvane::testing::IsOk;

namespace {

using namespace std::chrono_literals;
namespace ksp = tolvane::drivers::ksp;
namespace base = tolvane::base;
namespace crypto = tolvane::crypto;
namespace platform = tolvane::platform;
using namespace tlksp;

// Serves the key storage pipe in this process: one request line, one answer.
class FakeDaemon {
 public:
  using Handler = std::function<ksp::Response(const ksp::Request&)>;

  // The thread starts inside the initializer list and uses the listener, mutex, handler and
  // request list at once, so t_ has to be the last member constructed; see its place at the end of
  // the class.
  explicit FakeDaemon(platform::PipeListener l) : l_(std::move(l)), t_([this] { serve(); }) {}
  ~FakeDaemon() {
    // Shutdown must come before join: it makes Accept fail with ErrPipeClosed, the one error on
    // which serve() returns.
    l_.Shutdown();
    t_.join();
  }
  void setHandler(Handler h) {
    std::lock_guard lock(mu_);
    h_ = std::move(h);
  }
  // Hands over the requests recorded so far and leaves the list empty. Tests also call it just to
  // discard set-up traffic, so that a later count covers the calls under test alone.
  std::vector<ksp::Request> take() {
    std::lock_guard lock(mu_);
    return std::exchange(reqs_, {});
  }

 private:
  void serve() {
    for (;;) {
      auto c = l_.Accept();
      if (!c) {
        if (c.error().Is(platform::ErrPipeClosed)) return;
        continue;
      }
      (void)c->SetTimeout(5000ms);
      auto line = c->ReadLine(1 << 20);
      // A connection whose line can't be read gets no answer and no record; the loop moves on to
      // the next one.
      if (!line) continue;
      auto req = ksp::DecodeRequest(*line);
      ksp::Response resp;
      if (!req) {
        resp.Error = "bad request";
      } else {
        Handler h;
        {
          std::lock_guard lock(mu_);
          // Recorded before the answer is written, so once a library call has its answer, take()
          // already sees the request. The handler is copied out under the same lock and run after
          // it is released, so setHandler and take never wait for a running handler.
          reqs_.push_back(*req);
          h = h_;
        }
        resp = h ? h(*req) : ksp::Response{};
      }
      (void)c->Write(ksp::EncodeResponse(resp));
    }
  }

  platform::PipeListener l_;
  std::mutex mu_;
  Handler h_;
  std::vector<ksp::Request> reqs_;
  // Keep this last. Members are constructed in declaration order, and serve() reads the ones above
  // as soon as the thread runs.
  std::thread t_;
};

// Builds the listing entry for a freshly generated key. A kind other than "RSA" takes the EC
// branch, where param names the curve and bits is merely recorded; for RSA, bits sets the
// generated size. The private key isn't returned, so signatures in these tests are whatever bytes
// the handler supplies.
ksp::KeyObject keyObject(const std::string& objID, const char* kind, const char* param, int64_t bits) {
  crypto::PKeyPtr k(std::string(kind) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))
                                               : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param));
  auto signer = crypto::NewMemorySigner(std::move(k));
  auto cert = crypto::SelfSignedCert(*signer, objID);
  EXPECT_TRUE(cert.has_value());
  ksp::KeyObject ko;
  ko.ID = ksp::EncodeKeyName("fake", objID);
  ko.Label = objID;
  ko.CertDER = cert ? *cert : base::Bytes{};
  ko.KeyType = std::string(kind) == "RSA" ? "RSA" : "ECDSA";
  ko.KeySizeBits = bits;
  return ko;
}

class TlkspFake : public ::testing::Test {
 protected:
  // The environment goes in first, so that the pipe opened here and the library obtained in SetUp
  // both work under the temporary directory. If Listen fails, the assertion returns with s->fake
  // still null, and SetUp then stops each test.
  static void SetUpTestSuite() {
    s = new Suite;
    s->env.Set("XDG_RUNTIME_DIR", s->runtime.path());
    s->env.Set("TOLVANE_REGISTRY_HKLM", s->runtime.File("hklm.json"));
    ::chmod(s->runtime.path().c_str(), 0700);
    s->rsa = keyObject("rsa-1", "RSA", nullptr, 2048);
    s->p256 = keyObject("p256-1", "EC", "P-256", 256);
    auto l = platform::PipeListener::Listen(ksp::pipeName());
    ASSERT_THAT(l, IsOk());
    s->fake = std::make_unique<FakeDaemon>(std::move(*l));
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }
  // Puts back a handler that answers listings alone and clears the record, so nothing from the
  // previous test carries over. The keys are captured by value because the handler runs on the
  // daemon's thread.
  void SetUp() override {
    ASSERT_TRUE(s && s->fake);
    ASSERT_TRUE(Library::Get().ok());
    std::vector<ksp::KeyObject> keys = {s->rsa, s->p256};
    s->fake->setHandler([keys](const ksp::Request& r) {
      ksp::Response resp;
      if (r.Op == "list") resp.Keys = keys;
      return resp;
    });
    s->fake->take();
  }

  static const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& T() { return Library::Get().T(); }
  // Opens by the encoded ID, not the label. A failure is recorded without stopping the test and
  // the handle stays 0. Opening asks the daemon for its keys, which is why tests that count
  // requests call take() afterwards.
  static NCRYPT_KEY_HANDLE open(const ksp::KeyObject& ko) {
    NCRYPT_KEY_HANDLE h = 0;
    std::u16string n = W(ko.ID);
    EXPECT_EQ(T().OpenKey(1, &h, n.c_str(), 0, 0), 0);
    return h;
  }
  // Answers every sign request with `sig`.
  static void answerSign(base::Bytes sig) {
    std::vector<ksp::KeyObject> keys = {s->rsa, s->p256};
    s->fake->setHandler([keys, sig](const ksp::Request& r) {
      ksp::Response resp;
      if (r.Op == "list") resp.Keys = keys;
      if (r.Op == "sign") resp.Sig = sig;
      // Decrypt and derive get fixed answers whatever sig is: five bytes of text and 32 bytes of
      // 0x11. Tests that need just these pass an empty sig.
      if (r.Op == "decrypt") resp.Plaintext = base::ToBytes("plain");
      if (r.Op == "derive") resp.DerivedSecret = base::Bytes(32, 0x11);
      return resp;
    });
  }

  // Members are destroyed in reverse order: the daemon stops first, while its directory and
  // environment are still in place, and the environment is restored before the directories go.
  struct Suite {
    tolvane::testing::ScopedHome home;
    tolvane::testing::TempDir runtime;
    tolvane::testing::ScopedEnv env;
    ksp::KeyObject rsa, p256;
    std::unique_ptr<FakeDaemon> fake;
  };
  static Suite* s;
};

TlkspFake::Suite* TlkspFake::s = nullptr;

TEST_F(TlkspFake, TableProviderPropertiesAndAlgorithms) {
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* other = nullptr;
  auto get = reinterpret_cast<SECURITY_STATUS (*)(LPCWSTR, NCRYPT_KEY_STORAGE_FUNCTION_TABLE**, DWORD)>(
      Library::Get().Sym("GetKeyStorageInterface"));
  std::u16string any = u"whatever";
  // Neither an unknown provider name nor non-zero flags matter: the same table address comes back.
  ASSERT_EQ(get(any.c_str(), &other, 7), 0);
  EXPECT_EQ(other, &T());
  EXPECT_EQ(T().Version.MajorVersion, 1);
  EXPECT_EQ(T().Version.MinorVersion, 0);
  // Unsupported operations still have callable table entries that return a status, so a host never
  // meets a null function pointer for these three.
  EXPECT_EQ(T().CreatePersistedKey(1, nullptr, nullptr, nullptr, 0, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(T().Encrypt(1, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(T().NotifyChangeKey(1, nullptr, 0), NTE_NOT_SUPPORTED);

  std::u16string name = u"Name", version = u"Version", lower = u"name";
  DWORD need = 0;
  EXPECT_EQ(T().GetProviderProperty(1, name.c_str(), nullptr, 0, &need, 0), 0);
  // The size is in bytes, not characters: 28 UTF-16 units of two bytes plus a two-byte terminator
  // make 58.
  EXPECT_EQ(need, 2u * 28 + 2);
  BYTE two[2];
  // A short buffer fails but still reports the size required, here 4 for a buffer of 2.
  EXPECT_EQ(T().GetProviderProperty(1, version.c_str(), two, 2, &need, 0), NTE_BUFFER_TOO_SMALL);
  EXPECT_EQ(need, 4u);
  // Property names are matched with case: "name" is not "Name".
  EXPECT_EQ(T().GetProviderProperty(1, lower.c_str(), nullptr, 0, &need, 0), NTE_NOT_SUPPORTED);

  struct Case {
    DWORD ops;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{0x8, {"ECDH_P256", "ECDH_P384", "ECDH_P521"}}, Case{0x4, {"RSA"}},
                        Case{0x10, {"RSA", "ECDSA_P256", "ECDSA_P384", "ECDSA_P521"}}, Case{0x1, {}}}) {
    // Both outputs start with values that would be noticed if left untouched. For mask 0x1 nothing
    // matches, and the call must still succeed with a count of 0 and a null list.
    DWORD count = 99;
    NCryptAlgorithmName* list = reinterpret_cast<NCryptAlgorithmName*>(1);
    ASSERT_EQ(T().EnumAlgorithms(1, c.ops, &count, &list, 0), 0);
    std::vector<std::string> got;
    for (DWORD i = 0; i < count; ++i) got.push_back(tolvane::base::Utf16ToUtf8(list[i].pszName));
    EXPECT_EQ(got, c.names) << c.ops;
    if (c.names.empty()) {
      EXPECT_EQ(list, nullptr);
    }
    T().FreeBuffer(list);
  }
  // The lower-case spelling is refused even though ECDSA_P256 is in the list above.
  std::u16string rsa = u"RSA", ecdsa = u"ecdsa_p256";
  EXPECT_EQ(T().IsAlgSupported(1, rsa.c_str(), 0), 0);
  EXPECT_EQ(T().IsAlgSupported(1, ecdsa.c_str(), 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(T().FreeBuffer(nullptr), 0);
  EXPECT_EQ(T().FreeKey(1, 0xDEAD), 0);

  NCRYPT_KEY_HANDLE a = open(s->rsa), b = open(s->rsa);
  // Opening one key twice gives two separate handles, numbered consecutively.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(DWordOf(KeyProperty(a, "Length")), 2048u);
  SECURITY_STATUS st = 0;
  KeyProperty(a, "length", &st);
  EXPECT_EQ(st, NTE_NOT_SUPPORTED);
  T().FreeKey(1, a);
  T().FreeKey(1, b);
  // Once freed, a handle gives NTE_INVALID_PARAMETER, unlike the unknown property above, which
  // gives NTE_NOT_SUPPORTED.
  KeyProperty(a, "Length", &st);
  EXPECT_EQ(st, NTE_INVALID_PARAMETER);
}

TEST_F(TlkspFake, SignSendsTheAlgorithmAndRefusesBeforeAsking) {
  answerSign(base::Bytes(256, 0x42));
  NCRYPT_KEY_HANDLE rsa = open(s->rsa), ec = open(s->p256);
  s->fake->take();
  base::Bytes digest(32, 1), sig(256);
  DWORD got = 0;
  std::u16string sha256 = u"SHA256", sha3 = u"SHA3-256", sha512 = u"SHA512";
  // The null algorithm name in raw is a valid request in its own right: the same PKCS1 flag then
  // sends algorithm 3 instead of 1.
  BCRYPT_PKCS1_PADDING_INFO pkcs1{sha256.c_str()}, raw{nullptr};
  // A salt of 20 differs from the 32-byte digest, so sending the hash length in place of the
  // caller's salt would show.
  BCRYPT_PSS_PADDING_INFO pss{sha256.c_str(), 20};
  struct Case {
    DWORD flags;
    void* pad;
    int64_t algo;
  };
  for (const Case& c : {Case{BCRYPT_PAD_PKCS1, &pkcs1, 1}, Case{BCRYPT_PAD_PKCS1, &raw, 3},
                        Case{BCRYPT_PAD_PSS, &pss, 2}}) {
    ASSERT_EQ(T().SignHash(1, rsa, c.pad, digest.data(), 32, sig.data(), 256, &got, c.flags), 0) << c.flags;
    auto reqs = s->fake->take();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Op, "sign");
    EXPECT_EQ(reqs[0].Algo, c.algo) << c.flags;
    EXPECT_EQ(reqs[0].ObjID, s->rsa.ID);
    EXPECT_EQ(reqs[0].Digest, digest);
    // The salt length travels with PSS alone; for the two PKCS1 cases the field must be absent,
    // not zero.
    EXPECT_EQ(reqs[0].SaltLen, c.algo == 2 ? std::optional<int64_t>(20) : std::nullopt);
  }
  // No padding or no padding record is never read as one.
  EXPECT_EQ(T().SignHash(1, rsa, nullptr, digest.data(), 32, sig.data(), 256, &got, 0), NTE_INVALID_PARAMETER);
  EXPECT_EQ(T().SignHash(1, rsa, nullptr, digest.data(), 32, sig.data(), 256, &got, BCRYPT_PAD_PKCS1),
            NTE_INVALID_PARAMETER);
  // Refused without a request: a buffer too small, a hash the length does not name.
  EXPECT_EQ(T().SignHash(1, rsa, nullptr, digest.data(), 32, sig.data(), 255, &got, 0), NTE_BUFFER_TOO_SMALL);
  // The digest has the 32 bytes SHA3-256 would produce, so it is the name that is refused, not the
  // length.
  BCRYPT_PKCS1_PADDING_INFO bad{sha3.c_str()};
  EXPECT_EQ(T().SignHash(1, rsa, &bad, digest.data(), 32, sig.data(), 256, &got, BCRYPT_PAD_PKCS1), NTE_NOT_SUPPORTED);
  // SHA512 names a 64-byte digest while 32 bytes are passed.
  BCRYPT_PSS_PADDING_INFO longer{sha512.c_str(), 32};
  EXPECT_EQ(T().SignHash(1, rsa, &longer, digest.data(), 32, sig.data(), 256, &got, BCRYPT_PAD_PSS), NTE_NOT_SUPPORTED);
  EXPECT_EQ(T().SignHash(1, 0xBAD, nullptr, digest.data(), 32, sig.data(), 256, &got, 0), NTE_INVALID_PARAMETER);
  // The loop emptied the record on its last pass, so this covers the whole run of refused calls
  // above.
  EXPECT_TRUE(s->fake->take().empty());

  // ECDSA: algorithm 0 whatever the flags; DER answers become r||s.
  base::Bytes rs(64, 0);
  // With r = 7 and s = 9, DER stores one byte for each integer, eight bytes in total. The library
  // has to pad both back to 32 bytes, putting 7 at index 31 and 9 at index 63.
  rs[31] = 7;
  rs[63] = 9;
  crypto::ECDSASigPtr der(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership of both numbers, so they are freed with der and must not be
  // freed separately.
  ECDSA_SIG_set0(der.get(), BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* p = nullptr;
  // With p null, OpenSSL allocates the output buffer, hence the OPENSSL_free after copying.
  int n = i2d_ECDSA_SIG(der.get(), &p);
  base::Bytes derSig(p, p + n);
  OPENSSL_free(p);
  for (const base::Bytes& answer : {rs, derSig}) {
    answerSign(answer);
    base::Bytes out(64);
    ASSERT_EQ(T().SignHash(1, ec, nullptr, digest.data(), 32, out.data(), 64, &got, BCRYPT_PAD_PSS), 0);
    EXPECT_EQ(got, 64u);
    EXPECT_EQ(out, rs);
    auto reqs = s->fake->take();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Algo, 0);
  }
  // A truncated answer: the DER header announces two content bytes and one follows. It is neither
  // 64 raw bytes nor a parsable signature.
  answerSign(base::Bytes{0x30, 0x02, 0x01});
  base::Bytes out(64);
  EXPECT_EQ(T().SignHash(1, ec, nullptr, digest.data(), 32, out.data(), 64, &got, 0), NTE_INTERNAL_ERROR);
  s->fake->setHandler([](const ksp::Request&) {
    ksp::Response r;
    r.Error = "keyring locked";
    return r;
  });
  // An error reported by the daemon gives the same status as the malformed signature; the message
  // text isn't returned here.
  EXPECT_EQ(T().SignHash(1, rsa, &pkcs1, digest.data(), 32, sig.data(), 256, &got, BCRYPT_PAD_PKCS1), NTE_INTERNAL_ERROR);
  T().FreeKey(1, rsa);
  T().FreeKey(1, ec);
}

TEST_F(TlkspFake, DecryptSendsThePaddingAndNeverGuessesOne) {
  answerSign({});
  NCRYPT_KEY_HANDLE rsa = open(s->rsa);
  s->fake->take();
  base::Bytes ct(256, 3), out(256);
  DWORD got = 0;
  std::u16string sha384 = u"SHA384";
  // SHA384 is not the default hash, so this case shows that the caller's choice is sent. With the
  // OAEP flag and no record, SHA256 is sent instead.
  BCRYPT_OAEP_PADDING_INFO oaep384{sha384.c_str(), nullptr, 0};
  struct Case {
    DWORD flags;
    void* pad;
    std::string padding, hash;
  };
  for (const Case& c : {Case{BCRYPT_PAD_PKCS1, nullptr, "pkcs1", ""}, Case{BCRYPT_PAD_OAEP, &oaep384, "oaep", "SHA384"},
                        Case{BCRYPT_PAD_OAEP, nullptr, "oaep", "SHA256"}}) {
    ASSERT_EQ(T().Decrypt(1, rsa, ct.data(), 256, c.pad, out.data(), 256, &got, c.flags), 0);
    EXPECT_EQ(got, 5u);
    auto reqs = s->fake->take();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Padding, c.padding);
    EXPECT_EQ(reqs[0].OAEPHash, c.hash);
    EXPECT_EQ(reqs[0].Ciphertext, ct);
  }
  EXPECT_EQ(T().Decrypt(1, rsa, ct.data(), 256, nullptr, out.data(), 256, &got, 0), NTE_NOT_SUPPORTED);
  // The plaintext length is known only once the daemon has answered, so unlike signing, this size
  // check comes after the request. That accounts for the single request counted below; the call
  // without a padding flag sent none.
  EXPECT_EQ(T().Decrypt(1, rsa, ct.data(), 256, nullptr, out.data(), 4, &got, BCRYPT_PAD_PKCS1), NTE_BUFFER_TOO_SMALL);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(s->fake->take().size(), 1u);
  T().FreeKey(1, rsa);
}

TEST_F(TlkspFake, AgreementAndDerivation) {
  answerSign({});
  NCRYPT_KEY_HANDLE a = open(s->p256), b = open(s->p256);
  NCRYPT_SECRET_HANDLE sec = 0;
  // The peer must be an imported public key. A handle to a stored key is refused, even on the same
  // curve.
  EXPECT_EQ(T().SecretAgreement(1, a, b, &sec, 0), NTE_INVALID_PARAMETER);
  // The blob is an 8-byte header, four magic characters and a little-endian coordinate length of
  // 32, followed by X and Y: 8 + 32 + 32 = 72.
  base::Bytes blob(72, 0);
  blob[0] = 'E', blob[1] = 'C', blob[2] = 'S', blob[3] = '1', blob[4] = 32;
  NCRYPT_KEY_HANDLE peer = 0;
  ASSERT_EQ(T().ImportKey(1, 0, nullptr, nullptr, &peer, blob.data(), 72, 0), 0);
  // One byte short is refused. The failed import must also leave peer alone, because the agreement
  // below still uses the handle from the first import.
  EXPECT_EQ(T().ImportKey(1, 0, nullptr, nullptr, &peer, blob.data(), 71, 0), NTE_INVALID_PARAMETER);
  s->fake->take();
  ASSERT_EQ(T().SecretAgreement(1, a, peer, &sec, 0), 0);
  auto reqs = s->fake->take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Op, "derive");
  // The daemon receives the uncompressed point form: a leading byte of 4 and then X and Y, 65
  // bytes, without the blob header.
  base::Bytes point(65, 0);
  point[0] = 4;
  EXPECT_EQ(reqs[0].PeerPublicKey, point);

  base::Bytes secret(32, 0x11), want(64);
  unsigned int n = 0;
  DWORD got = 0;
  base::Bytes out(64);
  std::u16string hash = u"HASH", hmacLower = u"hmac", trunc = u"TRUNCATE";
  // The expected value is worked out from the 32 bytes of 0x11 that answerSign returns for derive.
  // With no parameter list, the HASH derivation uses SHA-256.
  EVP_Digest(secret.data(), 32, want.data(), &n, EVP_sha256(), nullptr);
  ASSERT_EQ(T().DeriveKey(1, sec, hash.c_str(), nullptr, out.data(), 64, &got, 0), 0);
  EXPECT_EQ(base::Bytes(out.begin(), out.begin() + got), base::Bytes(want.begin(), want.begin() + 32));
  std::u16string sha384 = u"sha384";
  // The size is in bytes and includes the terminator: seven UTF-16 units make 14. The hash name is
  // accepted in lower case, whereas the derivation name "hmac" below is not.
  NCryptBuffer buf{14, KDF_HASH_ALGORITHM, sha384.data()};
  NCryptBufferDesc params{0, 1, &buf};
  ASSERT_EQ(T().DeriveKey(1, sec, hash.c_str(), &params, out.data(), 64, &got, 0), 0);
  EXPECT_EQ(got, 48u);
  EXPECT_EQ(T().DeriveKey(1, sec, hmacLower.c_str(), nullptr, out.data(), 64, &got, 0), NTE_NOT_SUPPORTED);
  // TRUNCATE yields the whole 32-byte secret, so a 16-byte buffer fails and reports 32; the output
  // is not silently cut short.
  EXPECT_EQ(T().DeriveKey(1, sec, trunc.c_str(), nullptr, out.data(), 16, &got, 0), NTE_BUFFER_TOO_SMALL);
  EXPECT_EQ(got, 32u);
  T().FreeSecret(1, sec);
  for (auto h : {a, b, peer}) T().FreeKey(1, h);
}

TEST_F(TlkspFake, ListingFailuresAndTheMachineFlag) {
  s->fake->setHandler([](const ksp::Request&) {
    ksp::Response r;
    r.Error = "keyring unavailable";
    return r;
  });
  NCRYPT_KEY_HANDLE k = 0;
  std::u16string n = W(s->rsa.ID);
  EXPECT_EQ(T().OpenKey(1, &k, n.c_str(), 0, 0), NTE_BAD_KEYSET);
  NCryptKeyName* kn = nullptr;
  void* state = nullptr;
  EXPECT_EQ(T().EnumKeys(1, nullptr, &kn, &state, 0), NTE_BAD_KEYSET);
  // A failed first call leaves no enumeration state behind, so the caller has nothing to free.
  EXPECT_EQ(state, nullptr);
  s->fake->take();
  // The handler still answers with an error, so a request would have ended in NTE_BAD_KEYSET.
  // Machine keys are reported as an empty listing without one.
  EXPECT_EQ(T().EnumKeys(1, nullptr, &kn, &state, NCRYPT_MACHINE_KEY_FLAG), NTE_NO_MORE_ITEMS);
  EXPECT_TRUE(s->fake->take().empty());
}

TEST_F(TlkspFake, OneEnumerationSharedByThreadsHandsOutEachKeyOnce) {
  std::vector<ksp::KeyObject> many;
  for (int i = 0; i < 200; ++i) {
    // The entries share one certificate and differ only in ID, which avoids generating 200 keys.
    ksp::KeyObject ko = s->rsa;
    ko.ID = ksp::EncodeKeyName("fake", "k" + std::to_string(i));
    many.push_back(ko);
  }
  s->fake->setHandler([many](const ksp::Request&) {
    ksp::Response r;
    r.Keys = many;
    return r;
  });
  NCryptKeyName* first = nullptr;
  void* state = nullptr;
  // The first call runs alone so that the state exists before the threads start; a thread that
  // passed a null state would begin a listing of its own.
  ASSERT_EQ(T().EnumKeys(1, nullptr, &first, &state, 0), 0);
  std::mutex mu;
  // A multiset keeps duplicates, so its size is the number of keys handed out. If one key came
  // twice and another was missed, it would still hold 200 but the set built from it would hold
  // 199.
  std::multiset<std::string> names = {tolvane::base::Utf16ToUtf8(first->pszName)};
  T().FreeBuffer(first);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        NCryptKeyName* kn = nullptr;
        // Called outside the lock, so that the threads really do overlap inside EnumKeys; mu
        // protects nothing but names. A non-zero status, normally the end of the list, finishes
        // the thread.
        if (T().EnumKeys(1, nullptr, &kn, &state, 0) != 0) return;
        std::lock_guard lock(mu);
        names.insert(tolvane::base::Utf16ToUtf8(kn->pszName));
        T().FreeBuffer(kn);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 200u);
  // The state is released with FreeBuffer, and only after the joins, since the threads use it
  // until they return.
  EXPECT_EQ(T().FreeBuffer(state), 0);
}

TEST_F(TlkspFake, CryptoAPIChecksTheBufferBeforeSigning) {
  // Four distinct bytes make a change of byte order visible, and differ in length from the 256 the
  // key size calls for.
  answerSign(base::Bytes{1, 2, 3, 4});
  const CryptoAPI& cp = Library::Get().CP();
  s->fake->take();
  HCRYPTPROV prov = 0;
  // These functions return 1 or 0 and leave the reason in the last error, so each expected failure
  // is checked in two steps.
  EXPECT_EQ(cp.AcquireContext(&prov, s->rsa.ID.c_str(), CRYPT_NEWKEYSET, nullptr), 0);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(NTE_NOT_SUPPORTED));
  EXPECT_TRUE(s->fake->take().empty());
  // "rsa-1" is the label; a container is found by its encoded ID.
  EXPECT_EQ(cp.AcquireContext(&prov, "rsa-1", 0, nullptr), 0);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(NTE_BAD_KEYSET));

  HCRYPTPROV verify = 0;
  // A verify context opens without a private key behind it, so asking it for the user key fails.
  ASSERT_EQ(cp.AcquireContext(&verify, s->rsa.ID.c_str(), CRYPT_VERIFYCONTEXT, nullptr), 1);
  HCRYPTKEY none = 0;
  EXPECT_EQ(cp.GetUserKey(verify, AT_SIGNATURE, &none), 0);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(NTE_BAD_KEYSET));
  cp.ReleaseContext(verify, 0);

  ASSERT_EQ(cp.AcquireContext(&prov, s->rsa.ID.c_str(), 0, nullptr), 1);
  BYTE v[4] = {};
  DWORD len = 4;
  ASSERT_EQ(cp.GetProvParam(prov, PP_VERSION, v, &len, 0), 1);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(v[0], 3);
  // len carries the buffer size in and the required size out: two bytes are too few, and it comes
  // back as the name's length plus one for the terminator.
  len = 2;
  EXPECT_EQ(cp.GetProvParam(prov, PP_CONTAINER, v, &len, 0), 0);
  EXPECT_EQ(LastError(), ERROR_MORE_DATA);
  EXPECT_EQ(len, s->rsa.ID.size() + 1);
  HCRYPTKEY key = 0;
  ASSERT_EQ(cp.GetUserKey(prov, AT_KEYEXCHANGE, &key), 1);
  EXPECT_EQ(cp.ExportKey(prov, key, 0, PRIVATEKEYBLOB, 0, nullptr, &len), 0);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(NTE_NOT_SUPPORTED));
  EXPECT_EQ(cp.GenKey(prov, 0, 0, nullptr), 0);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(NTE_NOT_SUPPORTED));

  HCRYPTHASH hash = 0;
  ASSERT_EQ(cp.CreateHash(prov, CALG_SHA_256, 0, 0, &hash), 1);
  ASSERT_EQ(cp.HashData(prov, hash, reinterpret_cast<const BYTE*>("abc"), 3, 0), 1);
  s->fake->take();
  base::Bytes sig(256);
  // One byte less than the 256 of a 2048-bit RSA signature. The required size comes from the key,
  // as the daemon has not been asked yet, and sigLen then holds 256 for the next call.
  DWORD sigLen = 255;
  EXPECT_EQ(cp.SignHash(prov, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sigLen), 0);
  EXPECT_EQ(LastError(), ERROR_MORE_DATA);
  EXPECT_EQ(sigLen, 256u);
  EXPECT_TRUE(s->fake->take().empty()) << "a signature was made for a buffer that cannot hold it";
  // CRYPT_NOHASHOID selects algorithm 3, the same as PKCS1 padding without a hash name in the
  // other interface.
  ASSERT_EQ(cp.SignHash(prov, hash, AT_SIGNATURE, nullptr, CRYPT_NOHASHOID, sig.data(), &sigLen), 1);
  EXPECT_EQ(sigLen, 4u);
  // CryptoAPI signatures are little-endian, so the daemon's 1, 2, 3, 4 arrives reversed.
  EXPECT_EQ(base::Bytes(sig.begin(), sig.begin() + 4), (base::Bytes{4, 3, 2, 1}));
  auto reqs = s->fake->take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Algo, 3);
  base::Bytes abc(32);
  unsigned int n = 0;
  EVP_Digest("abc", 3, abc.data(), &n, EVP_sha256(), nullptr);
  EXPECT_EQ(reqs[0].Digest, abc);

  base::Bytes ct = {1, 2, 3, 4, 5, 6, 7, 8};
  DWORD ctLen = 8;
  // Decryption works in place: ct is overwritten with the plaintext and ctLen drops from 8 to 5.
  // The ciphertext is reversed before it is sent, but the plaintext is not. CRYPT_OAEP means SHA1
  // here, unlike the SHA256 default of the other interface.
  ASSERT_EQ(cp.Decrypt(prov, key, 0, 1, CRYPT_OAEP, ct.data(), &ctLen), 1);
  EXPECT_EQ(std::string(ct.begin(), ct.begin() + ctLen), "plain");
  reqs = s->fake->take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Padding, "oaep");
  EXPECT_EQ(reqs[0].OAEPHash, "SHA1");
  EXPECT_EQ(reqs[0].Ciphertext, (base::Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  cp.DestroyHash(prov, hash);
  cp.DestroyKey(prov, key);
  cp.ReleaseContext(prov, 0);
}

TEST_F(TlkspFake, WithoutTheSystemProviderContextsOpenButCannotHash) {
  const CryptoAPI& cp = Library::Get().CP();
  HCRYPTPROV prov = 0;
  {
    // The variable is set only while the context is acquired. The hash calls below run after it is
    // restored and still fail, so a context keeps what it found when it was opened.
    tolvane::testing::ScopedEnv withheld("TLKSP_TEST_NO_SYSTEM_PROVIDER", "1");
    ASSERT_EQ(cp.AcquireContext(&prov, s->rsa.ID.c_str(), 0, nullptr), 1);
  }
  HCRYPTKEY key = 0;
  ASSERT_EQ(cp.GetUserKey(prov, AT_SIGNATURE, &key), 1);
  s->fake->take();
  HCRYPTHASH hash = 0;
  EXPECT_EQ(cp.CreateHash(prov, CALG_SHA_256, 0, 0, &hash), 0);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(NTE_FAIL));
  EXPECT_EQ(hash, 0u);
  EXPECT_EQ(cp.CreateHash(prov, CALG_SHA1, 0, 0, &hash), 0);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(NTE_FAIL));
  // With nothing hashed there is nothing to sign, and the daemon is not asked.
  base::Bytes sig(256);
  DWORD sigLen = 256;
  // 0x7777 did not come from CreateHash, which has returned no handle in this test.
  EXPECT_EQ(cp.SignHash(prov, 0x7777, AT_SIGNATURE, nullptr, 0, sig.data(), &sigLen), 0);
  EXPECT_TRUE(s->fake->take().empty());
  cp.DestroyKey(prov, key);
  EXPECT_EQ(cp.ReleaseContext(prov, 0), 1);

  // The same host once the provider is back: a new context hashes.
  ASSERT_EQ(cp.AcquireContext(&prov, s->rsa.ID.c_str(), 0, nullptr), 1);
  ASSERT_EQ(cp.CreateHash(prov, CALG_SHA_256, 0, 0, &hash), 1);
  cp.DestroyHash(prov, hash);
  cp.ReleaseContext(prov, 0);
}

TEST_F(TlkspFake, DebugLogIsPrivateAndOnlyAppendsToTheUsersOwnFile) {
  tolvane::testing::TempDir dir;
  std::string log = dir.File("tlksp.log");
  // SetUp has already obtained the library, so this works only because the variable is read when
  // calls are made, not just at load time.
  tolvane::testing::ScopedEnv env("TLKSP_DEBUG", log);
  NCRYPT_KEY_HANDLE k = open(s->rsa);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = tolvane::testing::ReadText(log);
  // The entry holds the encoded ID in quotes and the flags, and ends with a newline.
  EXPECT_NE(text.find("OpenKey name=\"" + s->rsa.ID + "\" flags=0\n"), std::string::npos) << text;
  T().FreeKey(1, k);

  // A link is not followed.
  std::string target = dir.File("target"), link = dir.File("link.log");
  // The target belongs to this user and has mode 0600, so the link itself is the one reason for it
  // to stay empty.
  tolvane::testing::WriteText(target, "", 0600);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  {
    tolvane::testing::ScopedEnv viaLink("TLKSP_DEBUG", link);
    // open() expects success, so a log that can't be used must not make the call fail.
    T().FreeKey(1, open(s->rsa));
  }
  EXPECT_EQ(tolvane::testing::ReadText(target), "");

  // Another user's file is left alone.
  if (::geteuid() == 0) {
    std::string foreign = dir.File("foreign.log");
    tolvane::testing::WriteText(foreign, "", 0666);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    tolvane::testing::ScopedEnv viaForeign("TLKSP_DEBUG", foreign);
    T().FreeKey(1, open(s->rsa));
    EXPECT_EQ(tolvane::testing::ReadText(foreign), "");
  }
}

}  // namespace
