// The PKCS#11 keyring against a real token: SoftHSM2 tokens made by the test,
// keys made by pkcs11-tool, signatures checked by openssl and pkcs11-tool's own
// signatures checked by our verifier.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <thread>

#include "base/file.h"
#include "crypto/der/der.h"
#include "crypto/hash.h"
#include "keyring/file/file.h"
#include "keyring/pkcs11/cryptoki/cryptoki.h"
#include "keyring/pkcs11/pkcs11.h"
#include "support/pki.h"
#include "support/softhsm.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "trace/trace.h"
#include "xverify/xverify.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::keyring::pkcs11 {
namespace {

using tolvane::testing::RequireProgram;
using tolvane::testing::RunResult;
using tolvane::testing::SoftHSM;

// Trace events go to a throw-away configuration home, not the user's.
const tolvane::testing::ScopedHome kHome;

constexpr const char* kPIN = "4711-pin";
constexpr const char* kOtherPIN = "0815-pin";

base::Context bg() { return base::Context::Background(); }

struct TokenKey {
  std::string id, label, keyType, keyParam;
  bool withCert;
};

const std::vector<TokenKey>& tokenKeys() {
  static const std::vector<TokenKey> keys = {
      {"01ab", "rsa key", "rsa:2048", "RSA 2048", true},
      {"02", "p256 key", "EC:prime256v1", "ECDSA P-256", true},
      {"03", "brainpool key", "EC:brainpoolP256r1", "Brainpool P-256r1", false},
      {"04", "ed25519 key", "EC:edwards25519", "ed25519", false},
  };
  return keys;
}

// A certificate for a key the token holds, issued by a test CA.
std::string certFor(const std::string& pubDER, const std::string& cn) {
  static const tolvane::testing::KeyCert ca = tolvane::testing::IssueCert({.cn = "pkcs11 test CA", .ca = true});
  auto pub = crypto::ParsePKIX(base::AsBytes(pubDER));
  EXPECT_TRUE(pub) << cn;
  if (!pub) return "";
  crypto::X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(ca.cert.get()));
  X509_set_pubkey(x.get(), pub->get());
  EXPECT_GT(X509_sign(x.get(), ca.key.get(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// One token store for the suite: "main" with the four keys (two with
// certificates), "second" with one RSA key, both with their own PIN.
class PKCS11SoftHSM : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hsm_ = new SoftHSM();
    if (hsm_->Module().empty()) return;
    ASSERT_TRUE(hsm_->InitToken("main", kPIN));
    ASSERT_TRUE(hsm_->InitToken("second", kOtherPIN));
    for (const TokenKey& k : tokenKeys()) {
      ASSERT_TRUE(hsm_->GenerateKeyPair("main", kPIN, k.keyType, k.id, k.label));
      if (!k.withCert) continue;
      std::string pub = base::ToString(*base::ReadFile(hsm_->ReadPublicKey("main", k.id)));
      ASSERT_TRUE(hsm_->WriteObject("main", kPIN, "cert", certFor(pub, k.label), k.id, k.label + " cert"));
    }
    ASSERT_TRUE(hsm_->GenerateKeyPair("second", kOtherPIN, "rsa:2048", "aa", "second rsa"));
  }
  static void TearDownTestSuite() {
    delete hsm_;
    hsm_ = nullptr;
  }

  void SetUp() override {
    if (hsm_ == nullptr || hsm_->Module().empty()) GTEST_SKIP() << "no SoftHSM2 (the failure above says why)";
  }

  static Config config(const std::string& token, const std::string& pin) {
    Config c;
    c.LibraryPath = hsm_->Module();
    c.TokenLabel = token;
    c.PIN = pin;
    return c;
  }

  static std::unique_ptr<keyring::Provider> open(const std::string& token = "main", const std::string& pin = kPIN) {
    auto p = New(config(token, pin));
    EXPECT_THAT(p, IsOk());
    return p ? std::move(*p) : nullptr;
  }

  static std::string tempFile(const std::string& name, base::ByteSpan data) {
    std::string path = hsm_->Dir() + "/" + name;
    EXPECT_TRUE(base::WriteFile(path, base::ToString(data), 0600));
    return path;
  }

  static SoftHSM* hsm_;
};

SoftHSM* PKCS11SoftHSM::hsm_ = nullptr;

CryptokiObjectRef byID(const std::string& id) {
  CryptokiObjectRef r;
  r.ID = id;
  return r;
}

// The data that Sign takes under `opts`: the SHA-256 digest for RSA and ECDSA, the message for EdDSA.
base::Bytes signInput(const SignOpts& opts, base::ByteSpan msg) {
  if (opts.HashFunc == crypto::Hash::None) return base::Bytes(msg.begin(), msg.end());
  return *crypto::Digest(opts.HashFunc, msg);
}

TEST_F(PKCS11SoftHSM, ListsKeysWithIDLabelCertificateAndKind) {
  auto p = open();
  ASSERT_TRUE(p);
  auto objs = p->ListObjects(bg());
  ASSERT_THAT(objs, IsOk());
  ASSERT_EQ(objs->size(), tokenKeys().size());
  for (const TokenKey& k : tokenKeys()) {
    SCOPED_TRACE(k.label);
    auto it = std::find_if(objs->begin(), objs->end(), [&](const CryptokiObject& o) { return o.ID == k.id; });
    ASSERT_NE(it, objs->end());
    // The digest of the public key, as every keyring gives it.
    EXPECT_EQ(it->Fingerprint, keyring::file::fingerprint(it->PublicKey));
    EXPECT_EQ(it->Fingerprint.size(), 64u);
    EXPECT_EQ(it->Label, k.label);
    EXPECT_EQ(it->Type, "keypair");
    EXPECT_TRUE(it->Usage.Signing);
    EXPECT_FALSE(it->Usage.Encipherment);
    EXPECT_EQ(it->KeyParam, k.keyParam);
    EXPECT_EQ(it->Certificate != nullptr, k.withCert);
    ASSERT_FALSE(it->PublicKey.empty());
    // The key we hold is the token's: compare with what pkcs11-tool reads back.
    std::string file = hsm_->ReadPublicKey("main", k.id);
    auto pubDER = base::ReadFile(file);
    ASSERT_TRUE(pubDER);
    if (k.keyType != "EC:edwards25519") {
      auto back = xverify::PublicKeyFromSPKI(*pubDER);
      ASSERT_THAT(back, IsOk());
      EXPECT_TRUE(it->PublicKey.Equal(*back));
    }
  }
  // The object's own default signing options fit its kind (an EC key no longer gets an RSA mechanism).
  for (const CryptokiObject& o : *objs) {
    SignOpts opts = DefaultSignOpts(o.KeyParam);
    const Mechanism want = o.KeyParam.starts_with("RSA") ? CKM_SHA256_RSA_PKCS
                           : o.KeyParam == "ed25519"      ? CKM_EDDSA
                                                          : CKM_ECDSA_SHA256;
    EXPECT_EQ(opts.Mechanism, want) << o.KeyParam;
  }
  auto got = p->GetObject(bg(), byID("02"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Label, "p256 key");
  EXPECT_TRUE(p->Close());
}

TEST_F(PKCS11SoftHSM, SignaturesVerifyWithOpenSSL) {
  if (RequireProgram("openssl", "openssl").empty()) return;
  auto p = open();
  ASSERT_TRUE(p);
  const base::Bytes msg = base::ToBytes("signed through the token");
  struct Case {
    std::string id;
    Mechanism mech;  // 0: the key's default options
    crypto::Hash hash;
  };
  for (const Case& c : std::vector<Case>{
           {"01ab", 0, crypto::Hash::None},
           {"01ab", CKM_RSA_PKCS, crypto::Hash::SHA256},
           {"01ab", CKM_SHA384_RSA_PKCS, crypto::Hash::SHA384},
           {"02", 0, crypto::Hash::None},
           {"02", CKM_ECDSA_SHA384, crypto::Hash::SHA384},
           {"03", 0, crypto::Hash::None},
           {"04", 0, crypto::Hash::None},
       }) {
    SCOPED_TRACE(c.id + " " + MechanismName(c.mech));
    auto obj = p->GetObject(bg(), byID(c.id));
    ASSERT_TRUE(obj);
    SignOpts opts = DefaultSignOpts(obj->KeyParam);
    if (c.mech != 0) {
      opts.Mechanism = c.mech;
      opts.HashFunc = c.hash;
    }
    base::Bytes input = signInput(opts, msg);
    auto sig = p->Sign(bg(), byID(c.id), input, opts);
    ASSERT_THAT(sig, IsOk());
    const std::string sigFile = tempFile("sig-" + c.id, *sig);
    const std::string pub = hsm_->ReadPublicKey("main", c.id);
    RunResult r;
    if (opts.Mechanism == CKM_EDDSA) {
      const std::string msgFile = tempFile("msg", msg);
      r = tolvane::testing::Run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-in", msgFile, "-sigfile", sigFile});
    } else {
      // ECDSA signatures must be DER for openssl to take them at all.
      if (obj->KeyParam.find("RSA") == std::string::npos) {
        EXPECT_TRUE(crypto::der::ParseElement(*sig)) << "ECDSA signature is not one DER element";
      }
      const std::string dgFile = tempFile("digest", input);
      r = tolvane::testing::Run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", pub, "-in", dgFile, "-sigfile",
               sigFile, "-pkeyopt", "digest:" + std::string(c.hash == crypto::Hash::SHA384 ? "sha384" : "sha256")});
    }
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_NE(r.Stdout.find("Signature Verified Successfully"), std::string::npos) << r.Stdout;
  }
}

TEST_F(PKCS11SoftHSM, ReferenceSignaturesVerifyThroughOurVerifier) {
  auto p = open();
  ASSERT_TRUE(p);
  const base::Bytes msg = base::ToBytes("signed by pkcs11-tool");
  const base::Bytes digest = *crypto::Digest(crypto::Hash::SHA256, msg);
  struct Case {
    std::string id, toolMech;
    bool digestInput;
    Mechanism verifyMech;
    crypto::Hash hash;
  };
  for (const Case& c : std::vector<Case>{
           {"01ab", "SHA256-RSA-PKCS", false, CKM_SHA256_RSA_PKCS, crypto::Hash::SHA256},
           {"02", "ECDSA", true, CKM_ECDSA, crypto::Hash::SHA256},
           {"03", "ECDSA", true, CKM_ECDSA, crypto::Hash::SHA256},
           {"04", "EDDSA", false, CKM_EDDSA, crypto::Hash::None},
       }) {
    SCOPED_TRACE(c.id);
    const std::string in = tempFile("ref-in-" + c.id, c.digestInput ? digest : msg);
    const std::string out = hsm_->Dir() + "/ref-sig-" + c.id;
    RunResult r = hsm_->Tool("main", kPIN,
                             {"--sign", "--id", c.id, "-m", c.toolMech, "--signature-format", "openssl", "-i", in, "-o", out});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    auto sig = base::ReadFile(out);
    ASSERT_TRUE(sig);
    auto obj = p->GetObject(bg(), byID(c.id));
    ASSERT_TRUE(obj);
    auto st = xverify::Verify(obj->PublicKey, c.verifyMech, c.hash, c.hash == crypto::Hash::None ? msg : digest, *sig);
    EXPECT_THAT(st, IsOk());
    // And a changed message does not verify.
    base::Bytes other = c.hash == crypto::Hash::None ? msg : digest;
    other[0] ^= 1;
    EXPECT_FALSE(xverify::Verify(obj->PublicKey, c.verifyMech, c.hash, other, *sig));
  }
}

TEST_F(PKCS11SoftHSM, TwoKeyringsOnOneModuleOutliveEachOther) {
  // The second keyring names the same library by another path.
  const std::string link = hsm_->Dir() + "/module-link.so";
  ASSERT_EQ(symlink(hsm_->Module().c_str(), link.c_str()), 0);
  auto a = open("main", kPIN);
  ASSERT_TRUE(a);
  Config cb = config("second", kOtherPIN);
  cb.LibraryPath = link;
  auto b = New(cb);
  ASSERT_THAT(b, IsOk());

  const base::Bytes digest = *crypto::Digest(crypto::Hash::SHA256, base::ToBytes("both"));
  auto sigA = a->Sign(bg(), byID("02"), digest, DefaultSignOpts("ECDSA P-256"));
  ASSERT_THAT(sigA, IsOk());
  ASSERT_TRUE(a->Close());
  a.reset();

  // Closing the first finalised nothing under the second.
  auto objB = (*b)->GetObject(bg(), byID("aa"));
  ASSERT_THAT(objB, IsOk());
  for (int i = 0; i < 2; ++i) {
    auto sigB = (*b)->Sign(bg(), byID("aa"), digest, DefaultSignOpts("RSA 2048"));
    ASSERT_THAT(sigB, IsOk());
    EXPECT_TRUE(xverify::Verify(objB->PublicKey, CKM_SHA256_RSA_PKCS, crypto::Hash::SHA256, digest, *sigB));
  }
  ASSERT_TRUE((*b)->Close());
  b->reset();

  // With both gone the module was finalised; it loads and initialises afresh.
  auto again = open("main", kPIN);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Sign(bg(), byID("04"), base::ToBytes("again"), DefaultSignOpts("ed25519")));
}

TEST_F(PKCS11SoftHSM, ModuleThatAnotherPartOfTheProcessInitialised) {
  void* h = dlopen(hsm_->Module().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr);
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  CK_FUNCTION_LIST* fn = nullptr;
  ASSERT_EQ(getList(&fn), CKR_OK);
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(fn->C_Initialize(&args), CKR_OK);

  // CKR_CRYPTOKI_ALREADY_INITIALIZED is no failure ...
  auto p = open();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Sign(bg(), byID("04"), base::ToBytes("shared"), DefaultSignOpts("ed25519")));
  ASSERT_TRUE(p->Close());
  p.reset();
  // ... and the module we did not initialise is left initialised for its owner.
  CK_ULONG n = 0;
  EXPECT_EQ(fn->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(fn->C_Finalize(nullptr), CKR_OK);
  dlclose(h);
}

TEST_F(PKCS11SoftHSM, KeyringsOpenedAndClosedFromSeveralThreads) {
  // Each round the module may be initialised by one thread and finalised by the other.
  const base::Bytes digest = *crypto::Digest(crypto::Hash::SHA256, base::ToBytes("threads"));
  auto worker = [&](std::string token, std::string pin, std::string id, std::string kp, int& ok) {
    for (int i = 0; i < 8; ++i) {
      auto p = New(config(token, pin));
      if (!p) continue;
      if ((*p)->Sign(bg(), byID(id), digest, DefaultSignOpts(kp))) ++ok;
      (void)(*p)->Close();
    }
  };
  int okA = 0, okB = 0;
  std::thread a(worker, "main", kPIN, "02", "ECDSA P-256", std::ref(okA));
  std::thread b(worker, "second", kOtherPIN, "aa", "RSA 2048", std::ref(okB));
  a.join();
  b.join();
  EXPECT_EQ(okA, 8);
  EXPECT_EQ(okB, 8);
}

TEST_F(PKCS11SoftHSM, OpeningErrors) {
  // A wrong PIN: the login error, classed as not authenticated, without the PIN.
  auto bad = New(config("main", "wrong-pin-1234"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "pkcs11: login: pkcs11: 0xA0: CKR_PIN_INCORRECT");
  EXPECT_TRUE(bad.error().Is(ErrNotAuthenticated));
  EXPECT_EQ(bad.error().Message().find("wrong-pin"), std::string::npos);

  auto missing = New(config("no such token", kPIN));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("pkcs11: token \"no such token\" not found (tokens present: "));
  EXPECT_THAT(missing.error().Message(), ::testing::HasSubstr("\"main\" (serial "));
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
  // Case and trailing characters matter.
  EXPECT_FALSE(New(config("Main", kPIN)));
  EXPECT_FALSE(New(config("main2", kPIN)));

  Config noLib = config("main", kPIN);
  noLib.LibraryPath = hsm_->Dir() + "/no-such-module.so";
  auto nl = New(noLib);
  ASSERT_FALSE(nl);
  EXPECT_EQ(nl.error().Message(), "pkcs11: failed to load library " + noLib.LibraryPath + ": no such file");

  // With a token label set, the slot ID does not matter.
  Config wrongSlot = config("main", kPIN);
  wrongSlot.SlotID = 987654;
  auto ok = New(wrongSlot);
  ASSERT_THAT(ok, IsOk());
  // Each failure above released the module: this one still works.
  EXPECT_TRUE((*ok)->ListObjects(bg()));

  // Without a token label the slot ID decides; a slot without a token is a missing token.
  Config bySlot = config("", kPIN);
  bySlot.SlotID = 987654;
  auto bs = New(bySlot);
  ASSERT_FALSE(bs);
  EXPECT_THAT(bs, StatusIs(::testing::_, ::testing::StartsWith("pkcs11: no token in slot 987654 (tokens present: ")));
  EXPECT_TRUE(bs.error().Is(base::ErrNotExist));
}

TEST_F(PKCS11SoftHSM, WithoutPINATokenThatNeedsOneSaysSo) {
  // SoftHSM2 tokens require a login: without a PIN the keyring says so rather
  // than listing no keys.
  auto p = New(config("main", ""));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrNotAuthenticated));
  EXPECT_THAT(p.error().Message(), ::testing::HasSubstr("needs a PIN and this keyring has none"));
}

TEST_F(PKCS11SoftHSM, OperationsItDoesNotOfferAndUnknownMechanisms) {
  auto p = open();
  ASSERT_TRUE(p);
  auto v = p->Verify(bg(), byID("01ab"), base::Bytes(32), base::Bytes(256), DefaultSignOpts("RSA 2048"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "pkcs11: verify: unsupported operation");
  EXPECT_TRUE(v.error().Is(ErrUnsupported));
  EXPECT_TRUE(p->DeleteObject(bg(), byID("01ab")).error().Is(ErrUnsupported));

  SignOpts pss;
  pss.Mechanism = CKM_RSA_PKCS_PSS;
  auto s = p->Sign(bg(), byID("01ab"), base::Bytes(32), pss);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "pkcs11: sign: pkcs11: unsupported mechanism 0xd");
  // A mechanism that does not fit the key: the token's error (SoftHSM2 gives it
  // at C_Sign), and the failed operation leaves the session usable.
  auto mismatch = p->Sign(bg(), byID("02"), base::Bytes(32), DefaultSignOpts("RSA 2048"));
  ASSERT_FALSE(mismatch) << mismatch->size();
  EXPECT_THAT(mismatch, StatusIs(::testing::_, ::testing::StartsWith("pkcs11: sign")));
  EXPECT_THAT(mismatch, StatusIs(::testing::_, ::testing::HasSubstr(": pkcs11: 0x")));
  EXPECT_TRUE(p->Sign(bg(), byID("02"), base::Bytes(32), DefaultSignOpts("ECDSA P-256")));

  EXPECT_TRUE(p->Close());
  EXPECT_TRUE(p->Close());
  EXPECT_FALSE(p->ListObjects(bg()));
}

TEST_F(PKCS11SoftHSM, IDWinsOverAnEarlierLabel) {
  // Two keys on one token: the reference's ID names one, its label the other.
  SoftHSM& h = *hsm_;
  ASSERT_TRUE(h.InitToken("ids", kPIN));
  ASSERT_TRUE(h.GenerateKeyPair("ids", kPIN, "EC:prime256v1", "0a", "shared name"));
  ASSERT_TRUE(h.GenerateKeyPair("ids", kPIN, "EC:prime256v1", "0b", "other"));
  auto p = open("ids", kPIN);
  ASSERT_TRUE(p);
  for (const auto& [id, label] : std::vector<std::pair<std::string, std::string>>{{"0b", "shared name"}, {"0a", "other"}}) {
    CryptokiObjectRef ref;
    ref.ID = id;
    ref.Label = label;
    auto o = p->GetObject(bg(), ref);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->ID, id);
  }
  CryptokiObjectRef byLabel;
  byLabel.Label = "other";
  EXPECT_EQ(p->GetObject(bg(), byLabel)->ID, "0b");
}

TEST_F(PKCS11SoftHSM, PINNeverReachesTheTrace) {
  auto p = open();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Sign(bg(), byID("04"), base::ToBytes("traced"), DefaultSignOpts("ed25519")));
  EXPECT_FALSE(New(config("main", "another-wrong-pin")));
  auto entries = trace::Read(0, {"keyring"});
  ASSERT_THAT(entries, IsOk());
  bool sawOpen = false, sawSign = false;
  for (const trace::Entry& e : *entries) {
    if (e.Op == "pkcs11:open" && e.Args.contains("pin")) {
      sawOpen = true;
      EXPECT_EQ(e.Args["pin"], "[REDACTED]");
    }
    if (e.Op == "pkcs11:sign") sawSign = true;
  }
  EXPECT_TRUE(sawOpen);
  EXPECT_TRUE(sawSign);
  const std::string log = tolvane::testing::ReadText(trace::FilePath());
  EXPECT_EQ(log.find(kPIN), std::string::npos);
  EXPECT_EQ(log.find("another-wrong-pin"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::keyring::pkcs11
