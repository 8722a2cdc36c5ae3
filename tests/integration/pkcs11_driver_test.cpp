// The PKCS#11 driver over real keyrings built from their configuration: a file
// keyring (slot 0), a SoftHSM2 token behind the PKCS#11 keyring (slot 1) and the
// local remote-service fake (slot 2). openssl judges the signatures, the
// attributes and the ciphertexts; the trace log of a decrypt is searched for
// the plaintext.
#include "drivers/pkcs11/pkcs11.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>

#include "base/encoding.h"
#include "base/file.h"
#include "config/config.h"
#include "crypto/der/der.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"
#include "drivers/pkcs11/internal.h"
#include "keyring/krconfig/krconfig.h"
#include "support/fakezolhsm.h"
#include "support/fakezolhsm_keys.h"
#include "support/softhsm.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::drivers::pkcs11 {
namespace {

using testing::RequireProgram;
using testing::Run;
using testing::RunResult;

// The trace log and keyring files live in a throw-away configuration home.
const testing::ScopedHome kHome;

constexpr const char* kPIN = "drv-pin-4711";

base::Context bg() { return base::Context::Background(); }

// CK_ULONG as this host passes it: 8 bytes, little-endian.
base::Bytes ul(uint64_t v) {
  // 2048 is 0x0800, so it becomes 00 08 followed by six zero bytes. Expected attribute values and
  // search templates are both built this way.
  base::Bytes b(8);
  for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// Only the type and value are set, which is what a search template needs. The Unavailable and
// Sensitive marks matter only on values the driver returns.
AttrValue entry(uint64_t type, base::Bytes v) {
  AttrValue a;
  a.Type = type;
  a.Value = std::move(v);
  return a;
}

// Puts the program name in front of the arguments and leaves judging the exit code to the caller,
// because a failure is sometimes expected, as for a key kind this openssl cannot read.
RunResult openssl(std::vector<std::string> args, const std::string& stdinText = "") {
  args.insert(args.begin(), "openssl");
  testing::RunOptions o;
  o.Stdin = stdinText;
  return Run(args, o);
}

// r||s as the DER that openssl verifies, made by OpenSSL itself.
base::Bytes rawToDER(base::ByteSpan raw) {
  // Both halves have the same fixed width, so a 64-byte P-256 signature splits into 32 bytes of r
  // and 32 of s. Zero padding at the front vanishes in the BIGNUMs, as DER integers require.
  size_t n = raw.size() / 2;
  crypto::ECDSASigPtr sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so they are freed with sig and must not be
  // freed here.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw.data(), static_cast<int>(n), nullptr),
                 BN_bin2bn(raw.data() + n, static_cast<int>(n), nullptr));
  return crypto::EncodeDER(i2d_ECDSA_SIG, sig.get());
}

// One key as the tests use it. The handles are looked up in a session that key() has closed by the
// time they are used, so they depend on every session of a slot giving an object the same handle.
struct Key {
  uint64_t slot;
  std::string label;
  // Zero means the search found no object of that class under the label.
  uint64_t priv = 0, pub = 0, cert = 0;  // handles
  // Stays empty when openssl cannot read the key, so tests that need it assert on it first.
  std::string pubPEM;                    // a file openssl reads the public key from
};

// The keyrings and the driver are built once for the whole suite, since key generation and token
// set-up are slow to repeat. Tests share them and open their own sessions; they must not remove or
// change keys that another test looks up by label.
class PKCS11Driver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning before driver_ is set is how missing tools are signalled: SetUp then skips each
    // test instead of running it against a null driver.
    if (RequireProgram("openssl", "openssl").empty()) return;
    dir_ = new testing::TempDir();
    hsm_ = new testing::SoftHSM();
    if (hsm_->Module().empty()) return;
    driver_ = new Driver();

    // Slot 0: a file keyring; its keys are made first, then read back by the
    // keyring the driver serves, so that each carries its certificate.
    config::KeyringConfig fileCfg;
    fileCfg.Name = "files";
    fileCfg.Type = "file";
    fileCfg.Path = dir_->File("keys");
    fileCfg.Password = "file pw";
    {
      // The generating keyring lives only in this block. It is gone before the second Build reads
      // the same folder, so the driver serves keys loaded from disk and not objects left in
      // memory.
      auto gen = keyring::krconfig::Build(fileCfg);
      ASSERT_THAT(gen, IsOk());
      for (auto [label, param] : std::vector<std::pair<std::string, std::string>>{
               {"rsa", "RSA 2048"}, {"p256", "ECDSA P-256"}, {"p384", "ECDSA P-384"}, {"ed", "ed25519"},
               {"ml", "ML-DSA65"}}) {
        keyring::GenerateKeyOpts o;
        o.Label = label;
        o.KeyParam = param;
        o.Usage.Signing = true;
        ASSERT_TRUE((*gen)->GenerateKey(bg(), o));
      }
    }
    auto file = keyring::krconfig::Build(fileCfg);
    ASSERT_THAT(file, IsOk());
    // The number given here is the slot that the tests later pass to OpenSession and that
    // GetSlotList reports.
    driver_->RegisterProvider(0, std::shared_ptr<keyring::Provider>(std::move(*file)));

    // Slot 1: a SoftHSM2 token.
    ASSERT_TRUE(hsm_->InitToken("drv", kPIN));
    // The hex ids are tied to the labels: tests find the objects by label, then pass the id to
    // key(), which exports the public key from the token with it. Changing one here means changing
    // the Case tables too.
    ASSERT_TRUE(hsm_->GenerateKeyPair("drv", kPIN, "rsa:2048", "01", "hsm rsa"));
    ASSERT_TRUE(hsm_->GenerateKeyPair("drv", kPIN, "EC:prime256v1", "02", "hsm p256"));
    ASSERT_TRUE(hsm_->GenerateKeyPair("drv", kPIN, "EC:edwards25519", "03", "hsm ed"));
    config::KeyringConfig hsmCfg;
    hsmCfg.Name = "token";
    hsmCfg.Type = "pkcs11";
    hsmCfg.LibraryPath = hsm_->Module();
    hsmCfg.TokenLabel = "drv";
    hsmCfg.Password = kPIN;
    auto token = keyring::krconfig::Build(hsmCfg);
    ASSERT_THAT(token, IsOk());
    driver_->RegisterProvider(1, std::shared_ptr<keyring::Provider>(std::move(*token)));

    // Slot 2: the remote service's fake, over plain http on 127.0.0.1.
    fake_ = new testing::FakeZolhsm({.HTTPS = false, .Dir = dir_->path()});
    config::KeyringConfig remoteCfg;
    remoteCfg.Name = "remote";
    remoteCfg.Type = "zolhsm";
    remoteCfg.Host = fake_->URL();
    remoteCfg.Token = fake_->IssueAccessToken();
    auto remote = keyring::krconfig::Build(remoteCfg);
    ASSERT_THAT(remote, IsOk());
    driver_->RegisterProvider(2, std::shared_ptr<keyring::Provider>(std::move(*remote)));
  }
  // The driver goes first, because its keyrings are built on the token module, the fake service
  // and the folder. The folder goes last, since the file keyring and the fake both keep their
  // files in it.
  static void TearDownTestSuite() {
    delete driver_;
    delete fake_;
    delete hsm_;
    delete dir_;
    // Only this pointer is reset, as it is the one SetUp tests to see whether the suite is usable.
    driver_ = nullptr;
  }
  void SetUp() override {
    if (driver_ == nullptr) GTEST_SKIP() << "set-up failed (see above)";
  }

  // A failure is recorded but does not stop the test; the caller then goes on with session 0.
  static uint64_t open(uint64_t slot) {
    auto s = driver_->OpenSession(slot);
    EXPECT_THAT(s, IsOk());
    return s ? *s : 0;
  }
  // Runs a whole search: start, fetch up to 1000 handles, finish. An empty template matches every
  // object. The tests make such an unfiltered search in a new session before they use handles that
  // key() returned, and new tests should keep that order.
  static std::vector<uint64_t> find(uint64_t sess, const std::vector<AttrValue>& tmpl = {}) {
    auto st = driver_->FindObjectsInit(bg(), sess, tmpl);
    EXPECT_THAT(st, IsOk());
    auto hs = driver_->FindObjectsAsHandles(sess, 1000);
    driver_->FindObjectsFinal(sess);
    return hs;
  }
  // Reads one attribute. Only a failing call counts as a test failure; an attribute that is absent
  // or withheld gives nullopt, so callers can assert its absence. Callers that dereference the
  // result directly rely on the attribute being there.
  static std::optional<base::Bytes> attr(uint64_t sess, uint64_t h, uint64_t type) {
    auto a = driver_->GetAttributeValue(sess, h, {type});
    EXPECT_TRUE(a);
    if (!a || (*a)[0].Unavailable || (*a)[0].Sensitive) return std::nullopt;
    return (*a)[0].Value;
  }
  // Writing a name again replaces its content. Loops reuse names such as "sig", so a returned path
  // is good only until the next call with that name.
  static std::string file(const std::string& name, base::ByteSpan data) {
    std::string path = dir_->File(name);
    EXPECT_TRUE(base::WriteFile(path, base::ToString(data), 0600));
    return path;
  }

  // The key's handles by label, and its public key for openssl: from its
  // certificate when it has one, else as the token reads it back.
  static Key key(uint64_t slot, const std::string& label, const std::string& hsmID = "") {
    Key k;
    k.slot = slot;
    k.label = label;
    uint64_t s = open(slot);
    // A label may match the private key, public key and certificate of one key, so the class
    // decides which handle is which.
    for (uint64_t h : find(s, {entry(CKA_LABEL, base::ToBytes(label))})) {
      auto cls = attr(s, h, CKA_CLASS);
      if (*cls == ul(CKO_PRIVATE_KEY)) k.priv = h;
      if (*cls == ul(CKO_PUBLIC_KEY)) k.pub = h;
      if (*cls == ul(CKO_CERTIFICATE)) k.cert = h;
    }
    // Only the private key is required. The public key and certificate handles may stay 0, and
    // sign() allows for a missing public key.
    EXPECT_NE(k.priv, 0u) << label;
    std::string base = "pub-" + std::to_string(slot) + "-" + label;
    // The public key comes from the fake's own key list and not through the driver, so openssl's
    // verdict does not rest on what the driver reports. This needs MakeKeys to yield the same keys
    // that the fake serves.
    if (slot == 2) {
      for (const auto& held : testing::fakehsm::MakeKeys()) {
        if (held->label == label) k.pubPEM = file(base + ".pem", base::AsBytes(testing::fakehsm::PublicPEM(*held)));
      }
    } else if (k.cert != 0) {
      std::string der = file(base + ".der", *attr(s, k.cert, CKA_VALUE));
      // Empty for key kinds this openssl does not know (ML-DSA).
      RunResult r = openssl({"x509", "-inform", "DER", "-in", der, "-pubkey", "-noout"});
      if (r.ExitCode == 0) k.pubPEM = file(base + ".pem", base::AsBytes(r.Stdout));
    } else if (!hsmID.empty()) {
      // The token hands back the Ed25519 key as PEM and the others as DER. Passing them through
      // pkey turns both into PEM, the form all later openssl calls read.
      std::string path = hsm_->ReadPublicKey("drv", hsmID);
      RunResult r = openssl({"pkey", "-pubin", "-in", path, "-inform", label == "hsm ed" ? "PEM" : "DER"});
      EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
      k.pubPEM = file(base + ".pem", base::AsBytes(r.Stdout));
    }
    driver_->CloseSession(s);
    return k;
  }

  // Signs in a session of its own, then checks the signature with the driver before returning it.
  // Errors are recorded as test failures and give an empty result, so callers check the size or
  // let openssl reject it.
  static base::Bytes sign(const Key& k, Mechanism mech, base::ByteSpan data,
                          const std::optional<PSSParams>& pss = std::nullopt) {
    uint64_t s = open(k.slot);
    EXPECT_TRUE(find(s).size() > 0);
    EXPECT_TRUE(driver_->SignInitByHandle(s, mech, k.priv, pss));
    auto sig = driver_->Sign(bg(), s, data);
    EXPECT_THAT(sig, IsOk()) << k.label;
    // The driver's own verification agrees, and refuses a changed message, for
    // every keyring (a token keyring's too: the handle's public key judges).
    if (sig) {
      // Without a public key object the private handle stands in for verification. Each Verify
      // needs its own init, because in PKCS#11 a verification ends the operation whether or not
      // the signature matched.
      EXPECT_TRUE(driver_->VerifyInitByHandle(s, mech, k.pub ? k.pub : k.priv, pss));
      auto ok = driver_->Verify(bg(), s, data, *sig);
      EXPECT_THAT(ok, IsOk()) << k.label;
      // The data must not be empty, since its first byte is changed. Were the last byte changed
      // instead, a 48-byte SHA-384 digest under a P-256 key would still verify, as only its
      // leftmost 32 bytes count.
      base::Bytes other(data.begin(), data.end());
      other[0] ^= 1;  // the first byte: ECDSA reads only as much of a digest as its order has
      EXPECT_TRUE(driver_->VerifyInitByHandle(s, mech, k.pub ? k.pub : k.priv, pss));
      EXPECT_FALSE(driver_->Verify(bg(), s, other, *sig)) << k.label;
    }
    driver_->CloseSession(s);
    return sig ? *sig : base::Bytes{};
  }

  // Static because SetUpTestSuite fills them before any test object exists. The suite owns them as
  // plain pointers and TearDownTestSuite frees them.
  static testing::TempDir* dir_;
  static testing::SoftHSM* hsm_;
  static testing::FakeZolhsm* fake_;
  static Driver* driver_;
};

testing::TempDir* PKCS11Driver::dir_ = nullptr;
testing::SoftHSM* PKCS11Driver::hsm_ = nullptr;
testing::FakeZolhsm* PKCS11Driver::fake_ = nullptr;
Driver* PKCS11Driver::driver_ = nullptr;

TEST_F(PKCS11Driver, SlotsTokensAndMechanisms) {
  EXPECT_EQ(driver_->GetSlotList(), (std::vector<uint64_t>{0, 1, 2}));
  // The token label is the keyring's Type, not the Name given in its configuration: slot 0 is
  // named "files" but labelled "file".
  for (auto [slot, label] : std::vector<std::pair<uint64_t, std::string>>{{0, "file"}, {1, "pkcs11"}, {2, "zolhsm"}}) {
    TokenInfo t = driver_->GetTokenInfo(slot);
    EXPECT_EQ(t.Label, label);
    EXPECT_EQ(t.Model, "tolvane");
    EXPECT_EQ(t.Serial, std::to_string(slot));
  }
  // The comparison covers order as well as content, so a mechanism added to the token keyring has
  // to be added here in the same place.
  EXPECT_EQ(driver_->GetMechanismList(1),
            (std::vector<Mechanism>{CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS,
                                    CKM_ECDSA, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512, CKM_EDDSA}));
  auto remote = driver_->GetMechanismList(2);
  // 19 signing (CKM_RSA_PKCS also decrypts) and OAEP; no ECDH, which the module has no call for.
  EXPECT_EQ(remote.size(), 20u);
  EXPECT_EQ(remote.back(), CKM_RSA_PKCS_OAEP);
  struct Case {
    uint64_t slot;
    Mechanism m;
    uint64_t flags, min, max;
  };
  // The flags add up: 0x2A00 is the 0x2800 of the mechanisms that only sign and verify plus the
  // 0x200 that OAEP has alone. A mechanism the slot does not offer gives zeros instead of an
  // error.
  for (const Case& c : std::vector<Case>{
           {0, CKM_RSA_PKCS, 0x2A00, 2048, 8192},
           {0, CKM_RSA_PKCS_OAEP, 0x200, 2048, 8192},
           {0, CKM_ML_DSA, 0x2800, 0, 0},
           {0, CKM_EDDSA, 0x2800, 256, 456},
           {1, CKM_ECDSA, 0x2800, 256, 521},
           {1, CKM_RSA_PKCS_PSS, 0, 0, 0},  // not offered: nothing to say
           {2, CKM_RSA_PKCS, 0x2A00, 2048, 8192},
           {2, CKM_RSA_PKCS_OAEP, 0x200, 2048, 8192},
           {2, CKM_ECDH1_DERIVE, 0, 0, 0},
       }) {
    MechInfo mi = driver_->GetMechanismInfo(c.slot, c.m);
    EXPECT_EQ(mi.Flags, c.flags) << c.slot << " " << keyring::MechanismName(c.m);
    EXPECT_EQ(mi.MinKeySize, c.min) << keyring::MechanismName(c.m);
    EXPECT_EQ(mi.MaxKeySize, c.max) << keyring::MechanismName(c.m);
  }
}

TEST_F(PKCS11Driver, ObjectsOfEveryKeyring) {
  for (uint64_t slot : {0, 1, 2}) {
    SCOPED_TRACE(slot);
    uint64_t s = open(slot);
    auto all = find(s);
    ASSERT_FALSE(all.empty());
    std::map<std::string, std::vector<uint64_t>> classesByID;  // CKA_ID -> classes in order
    for (uint64_t h : all) {
      auto id = attr(s, h, CKA_ID);
      ASSERT_TRUE(id);
      // Objects that belong to one key share this id, which is what lets the map below group them.
      EXPECT_EQ(id->size(), 20u);
      auto cls = attr(s, h, CKA_CLASS);
      ASSERT_TRUE(cls);
      ASSERT_EQ(cls->size(), 8u);
      // The first byte is enough, because the value is little-endian and the classes that occur
      // here are all below 256.
      uint64_t c = (*cls)[0];
      classesByID[base::HexEncode(*id)].push_back(c);
      EXPECT_EQ(*attr(s, h, CKA_TOKEN), base::Bytes{1});
      EXPECT_EQ(*attr(s, h, CKA_PRIVATE), base::Bytes{c == CKO_PRIVATE_KEY ? uint8_t{1} : uint8_t{0}});
      // Three attributes are asked for in one call that must succeed even when none can be given
      // out. The refusal is marked on each value: Sensitive for a private key, Unavailable where
      // the object has no such attribute.
      auto a = driver_->GetAttributeValue(s, h, {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1});
      ASSERT_TRUE(a);
      if (c == CKO_PRIVATE_KEY) {
        for (const AttrValue& v : *a) {
          EXPECT_TRUE(v.Sensitive);
          EXPECT_TRUE(v.Value.empty());
        }
        EXPECT_EQ(*attr(s, h, CKA_SENSITIVE), base::Bytes{1});
        EXPECT_EQ(*attr(s, h, CKA_EXTRACTABLE), base::Bytes{0});
      } else if (c == CKO_PUBLIC_KEY) {
        EXPECT_TRUE((*a)[0].Unavailable);
        EXPECT_FALSE(attr(s, h, CKA_SENSITIVE));
      } else {
        EXPECT_FALSE((*a)[0].Value.empty());
        EXPECT_TRUE((*a)[1].Unavailable);
      }
    }
    // Per keyring object: private key, then public key, then certificate.
    for (const auto& [id, classes] : classesByID) {
      // Sorting is checked from the back, so classes 3, 2, 1 read as 1, 2, 3 and pass. A key
      // without a certificate gives 3, 2 and passes too.
      EXPECT_TRUE(std::is_sorted(classes.rbegin(), classes.rend())) << id;
      // The order check alone would let 3, 2, 2 through; comparing with the size of a set catches
      // an object listed twice.
      EXPECT_EQ(std::set<uint64_t>(classes.begin(), classes.end()).size(), classes.size()) << id;
    }

    // Templates compare against the 8-byte CK_ULONG; the 4-byte form matches nothing.
    auto privs = find(s, {entry(CKA_CLASS, ul(CKO_PRIVATE_KEY))});
    EXPECT_FALSE(privs.empty());
    for (uint64_t h : privs) EXPECT_EQ(*attr(s, h, CKA_CLASS), ul(CKO_PRIVATE_KEY));
    EXPECT_TRUE(find(s, {entry(CKA_CLASS, {3, 0, 0, 0})}).empty());
    for (uint64_t h : find(s, {entry(CKA_SIGN, {1})})) EXPECT_EQ(*attr(s, h, CKA_CLASS), ul(CKO_PRIVATE_KEY));

    // Another session finds the same handles.
    uint64_t s2 = open(slot);
    // Compares the handles in order while the first session is still open. key() and sign() depend
    // on this, as one finds the handles and the other uses them in a new session.
    EXPECT_EQ(find(s2), all);
    driver_->CloseSession(s2);
    driver_->CloseSession(s);
  }
}

TEST_F(PKCS11Driver, KeyAttributesAgreeWithOpenSSL) {
  // RSA: the modulus and exponent of the file key's certificate, and of the token's key.
  for (auto [slot, label, id] : std::vector<std::tuple<uint64_t, std::string, std::string>>{
           {0, "rsa", ""}, {1, "hsm rsa", "01"}}) {
    Key k = key(slot, label, id);
    ASSERT_FALSE(k.pubPEM.empty()) << label;
    uint64_t s = open(slot);
    find(s);
    RunResult r = openssl({"rsa", "-pubin", "-in", k.pubPEM, "-noout", "-modulus"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    // openssl prints the modulus in upper-case hex without a sign byte. A 2048-bit modulus is
    // therefore 512 digits, and an attribute that kept the leading 00 of its DER form would not
    // match.
    EXPECT_EQ("Modulus=" + base::HexEncodeUpper(*attr(s, k.priv, CKA_MODULUS)) + "\n", r.Stdout) << label;
    EXPECT_EQ(*attr(s, k.pub, CKA_MODULUS), *attr(s, k.priv, CKA_MODULUS));
    EXPECT_EQ(*attr(s, k.priv, CKA_MODULUS_BITS), ul(2048));
    // This is 65537 as a big-endian number of minimal length. Big integers keep that form, unlike
    // the CK_ULONG values, which are little-endian and always 8 bytes.
    EXPECT_EQ(*attr(s, k.pub, CKA_PUBLIC_EXPONENT), (base::Bytes{1, 0, 1}));
    EXPECT_EQ(*attr(s, k.priv, CKA_KEY_TYPE), ul(CKK_RSA));
    driver_->CloseSession(s);
  }
  // EC: the parameters name the curve, the point is the key's.
  for (auto [slot, label, id, curve] : std::vector<std::tuple<uint64_t, std::string, std::string, std::string>>{
           {0, "p256", "", "prime256v1"}, {0, "p384", "", "secp384r1"}, {1, "hsm p256", "02", "prime256v1"}}) {
    Key k = key(slot, label, id);
    uint64_t s = open(slot);
    find(s);
    RunResult p = openssl({"asn1parse", "-inform", "DER", "-in", file("params.der", *attr(s, k.pub, CKA_EC_PARAMS))});
    EXPECT_NE(p.Stdout.find(curve), std::string::npos) << label << ": " << p.Stdout;
    // The uncompressed form is asked for explicitly so that openssl prints both coordinates, as
    // CKA_EC_POINT holds them.
    RunResult pub = openssl({"ec", "-pubin", "-in", k.pubPEM, "-noout", "-text", "-conv_form", "uncompressed"});
    ASSERT_EQ(pub.ExitCode, 0) << pub.Stderr;
    std::string hex;
    // Takes the text between "pub:" and "ASN1 OID" and keeps the hex digits, dropping colons and
    // spaces. With "pub:" at 30 and "ASN1 OID" at 300 it starts at 34 and takes 300 - 30 - 4 = 266
    // characters, ending just before the second mark.
    for (char c : pub.Stdout.substr(pub.Stdout.find("pub:") + 4, pub.Stdout.find("ASN1 OID") - pub.Stdout.find("pub:") - 4)) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    }
    base::Bytes point = *attr(s, k.pub, CKA_EC_POINT);
    // CKA_EC_POINT wraps the point in a DER OCTET STRING, so only its content compares with
    // openssl's bytes. For P-256 that content is 65 bytes, or 130 hex digits.
    auto os = crypto::der::ParseElement(point);
    ASSERT_TRUE(os);
    EXPECT_EQ(base::HexEncode(os->content), hex) << label;
    EXPECT_EQ(*attr(s, k.priv, CKA_KEY_TYPE), ul(CKK_EC));
    driver_->CloseSession(s);
  }
  // ML-DSA-65: key type and parameter set in native width.
  Key ml = key(0, "ml");
  // No openssl comparison is made for this key, because key() gets no PEM for it; the constants
  // alone are checked, and that an ML-DSA key has no curve point.
  uint64_t s = open(0);
  find(s);
  EXPECT_EQ(*attr(s, ml.priv, CKA_KEY_TYPE), ul(CKK_ML_DSA));
  EXPECT_EQ(*attr(s, ml.pub, CKA_PARAMETER_SET), ul(CKP_ML_DSA_65));
  EXPECT_FALSE(attr(s, ml.pub, CKA_EC_POINT));
  // The certificate's dates and serial number as openssl reads them.
  Key rsa = key(0, "rsa");
  ASSERT_NE(rsa.cert, 0u);
  std::string der = file("cert.der", *attr(s, rsa.cert, CKA_VALUE));
  // The ISO date form puts year, month and day in the order the attributes use, so a plain
  // substring search can compare them. The time of day is not compared.
  RunResult x = openssl({"x509", "-inform", "DER", "-in", der, "-noout", "-serial", "-dates", "-dateopt", "iso_8601"});
  ASSERT_EQ(x.ExitCode, 0) << x.Stderr;
  base::Bytes serialDER = *attr(s, rsa.cert, CKA_SERIAL_NUMBER);
  auto serial = crypto::der::ParseElement(serialDER);
  ASSERT_TRUE(serial);
  // A DER INTEGER whose top bit is set starts with a 00 byte that openssl does not print: 008F12
  // must become 8F12. The loop stops at two digits so that a zero serial keeps its last byte.
  std::string serialHex = base::HexEncodeUpper(serial->content);
  while (serialHex.size() > 2 && serialHex.rfind("00", 0) == 0) serialHex.erase(0, 2);
  EXPECT_NE(x.Stdout.find("serial=" + serialHex), std::string::npos) << x.Stdout << serialHex;
  std::string start = base::ToString(*attr(s, rsa.cert, CKA_START_DATE));
  std::string end = base::ToString(*attr(s, rsa.cert, CKA_END_DATE));
  // The attribute is eight digits without separators: four for the year, two for the month and two
  // for the day.
  std::string iso = start.substr(0, 4) + "-" + start.substr(4, 2) + "-" + start.substr(6, 2);
  EXPECT_NE(x.Stdout.find("notBefore=" + iso), std::string::npos) << x.Stdout << start;
  iso = end.substr(0, 4) + "-" + end.substr(4, 2) + "-" + end.substr(6, 2);
  EXPECT_NE(x.Stdout.find("notAfter=" + iso), std::string::npos) << x.Stdout << end;
  driver_->CloseSession(s);
}

TEST_F(PKCS11Driver, SignaturesVerifyWithOpenSSL) {
  const base::Bytes msg = base::ToBytes("a message signed through the PKCS#11 driver");
  std::string msgFile = file("msg.bin", msg);
  // Both the exit code and the text must agree. Two texts are accepted because dgst and pkeyutl
  // word their success differently.
  auto ok = [](const RunResult& r, const std::string& what) {
    EXPECT_EQ(r.ExitCode, 0) << what << ": " << r.Stdout << r.Stderr;
    EXPECT_TRUE(r.Stdout.find("Verified OK") != std::string::npos ||
                r.Stdout.find("Signature Verified Successfully") != std::string::npos)
        << what << ": " << r.Stdout;
  };
  // hsmID is needed only for slot 1, where key() has to export the public key from the token; the
  // other slots leave it empty.
  struct Case {
    uint64_t slot;
    std::string label, hsmID;
  };
  // RSA PKCS#1 v1.5, hashed by the driver, and raw over a DigestInfo the host formed.
  for (const Case& c : std::vector<Case>{{0, "rsa", ""}, {1, "hsm rsa", "01"}, {2, "RSA signing key", ""}}) {
    Key k = key(c.slot, c.label, c.hsmID);
    ASSERT_FALSE(k.pubPEM.empty()) << c.label;
    base::Bytes sig = sign(k, CKM_SHA256_RSA_PKCS, msg);
    ok(openssl({"dgst", "-sha256", "-verify", k.pubPEM, "-signature", file("sig", sig), msgFile}), c.label);
    if (c.slot == 2) {
      // The remote keyring lists SHA-1 and SHA-224 too: hashed by the driver like the others.
      for (auto [mech, md] : {std::pair{CKM_SHA1_RSA_PKCS, "sha1"}, std::pair{CKM_SHA224_RSA_PKCS, "sha224"}}) {
        base::Bytes s1 = sign(k, mech, msg);
        ok(openssl({"dgst", std::string("-") + md, "-verify", k.pubPEM, "-signature", file("sig1", s1), msgFile}), md);
      }
    }

    // CKM_RSA_PKCS pads what it is given without hashing it, so the host must put the algorithm
    // prefix before the digest: 19 bytes and 32 make 51.
    base::Bytes digestInfo = *base::HexDecode("3031300d060960864801650304020105000420");
    auto digest = crypto::Digest(crypto::Hash::SHA256, msg);
    digestInfo.insert(digestInfo.end(), digest->begin(), digest->end());
    base::Bytes raw = sign(k, CKM_RSA_PKCS, digestInfo);
    // Recovering the signed bytes, instead of only verifying, shows that the driver neither hashed
    // the input nor added a second prefix.
    RunResult rec = openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", k.pubPEM, "-in", file("raw", raw)});
    EXPECT_EQ(rec.ExitCode, 0) << rec.Stderr;
    EXPECT_EQ(base::ToBytes(rec.Stdout), digestInfo) << c.label;
  }
  // RSA-PSS: salt as long as the hash, or the host's, which openssl checks exactly.
  for (const Case& c : std::vector<Case>{{0, "rsa", ""}, {2, "RSA signing key", ""}}) {
    Key k = key(c.slot, c.label);
    for (auto [mech, md] : std::vector<std::pair<Mechanism, std::string>>{
             {CKM_SHA256_RSA_PKCS_PSS, "sha256"}, {CKM_SHA384_RSA_PKCS_PSS, "sha384"}, {CKM_SHA512_RSA_PKCS_PSS, "sha512"}}) {
      crypto::Hash h = hashThenSignHash(mech);
      // No parameters means a salt as long as the hash, so SHA-384 is tried with 48 bytes and then
      // with the host's 20. Both differ for every hash in the list, so a driver that ignored the
      // parameters would fail.
      for (std::optional<PSSParams> pss : {std::optional<PSSParams>(), std::optional(PSSParams{h, 20})}) {
        base::Bytes sig = sign(k, mech, msg, pss);
        size_t saltLen = pss ? pss->SaltLen : crypto::HashSize(h);
        ok(openssl({"dgst", "-" + md, "-verify", k.pubPEM, "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                    "rsa_pss_saltlen:" + std::to_string(saltLen), "-signature", file("pss", sig), msgFile}),
           c.label + " " + md + " salt " + std::to_string(saltLen));
      }
    }
  }
  // ECDSA: raw r||s of twice the field length, hashed by the driver or over the host's digest.
  for (const Case& c : std::vector<Case>{{0, "p256", ""}, {0, "p384", ""}, {1, "hsm p256", "02"}, {2, "P-256 signing key", ""}}) {
    Key k = key(c.slot, c.label, c.hsmID);
    ASSERT_FALSE(k.pubPEM.empty()) << c.label;
    // Sizes are exact, 96 bytes for P-384 and 64 for P-256, because r and s keep their leading
    // zeros. rawToDER depends on that when it cuts the signature in half.
    size_t field = c.label == "p384" ? 48 : 32;
    base::Bytes sig = sign(k, CKM_ECDSA_SHA256, msg);
    ASSERT_EQ(sig.size(), 2 * field) << c.label;
    ok(openssl({"dgst", "-sha256", "-verify", k.pubPEM, "-signature", file("ecsig", rawToDER(sig)), msgFile}),
       c.label);
    // The 48-byte digest is longer than the P-256 order on purpose: the driver, each keyring and
    // openssl must all cut it to the same leftmost 32 bytes.
    auto digest = crypto::Digest(crypto::Hash::SHA384, msg);
    base::Bytes sig2 = sign(k, CKM_ECDSA, *digest);
    ASSERT_EQ(sig2.size(), 2 * field) << c.label;
    ok(openssl({"dgst", "-sha384", "-verify", k.pubPEM, "-signature", file("ecsig2", rawToDER(sig2)), msgFile}),
       c.label);
  }
  // EdDSA over the message itself.
  for (const Case& c : std::vector<Case>{{0, "ed", ""}, {1, "hsm ed", "03"}, {2, "Ed25519 key", ""}}) {
    Key k = key(c.slot, c.label, c.hsmID);
    ASSERT_FALSE(k.pubPEM.empty()) << c.label;
    base::Bytes sig = sign(k, CKM_EDDSA, msg);
    ASSERT_EQ(sig.size(), 64u);
    // -rawin makes openssl take the file as the message itself and not as a digest already made.
    ok(openssl({"pkeyutl", "-verify", "-pubin", "-inkey", k.pubPEM, "-rawin", "-in", msgFile, "-sigfile",
                file("edsig", sig)}),
       c.label);
  }
  // ML-DSA-65: this openssl cannot check it; the driver's verification does (inside sign()).
  Key ml = key(0, "ml");
  EXPECT_EQ(sign(ml, CKM_ML_DSA, msg).size(), 3309u);
}

TEST_F(PKCS11Driver, OAEPCiphertextsFromOpenSSLDecryptAndTheTraceKeepsNoPlaintext) {
  base::Bytes secret(32);
  ASSERT_TRUE(crypto::RandomBytes(secret));
  std::string secretFile = file("secret.bin", secret);
  for (auto [slot, label] : std::vector<std::pair<uint64_t, std::string>>{{0, "rsa"}, {2, "RSA signing key"}}) {
    SCOPED_TRACE(label);
    Key k = key(slot, label);
    ASSERT_FALSE(k.pubPEM.empty());
    for (Mechanism mech : {CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS}) {
      std::vector<std::string> args = {"pkeyutl", "-encrypt", "-pubin", "-inkey", k.pubPEM, "-in", secretFile};
      if (mech == CKM_RSA_PKCS_OAEP) {
        // DecryptInitByHandle is given no OAEP parameters below, so the label hash and the MGF1
        // hash are both fixed at SHA-256 here; a ciphertext made with another hash would not
        // decrypt.
        args.insert(args.end(), {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
                                 "rsa_mgf1_md:sha256"});
      }
      std::string ctFile = dir_->File("ct.bin");
      args.insert(args.end(), {"-out", ctFile});
      RunResult enc = openssl(args);
      ASSERT_EQ(enc.ExitCode, 0) << enc.Stderr;
      base::Bytes ct = base::ToBytes(*base::ReadFileString(ctFile));

      (void)trace::Clear();
      uint64_t s = open(slot);
      find(s);
      // The driver calls do not go through a request here, so the test fills in by hand the one
      // that logAPICall records.
      Request init;
      init.Op = "decryptInit";
      init.SessionID = s;
      init.Mechanism = mech;
      init.KeyHandle = k.priv;
      ASSERT_TRUE(driver_->DecryptInitByHandle(s, mech, k.priv));
      logAPICall(*driver_, init, {}, {}, std::nullopt);

      // This request names only the session, not the key. The key's label must still appear in the
      // log, which is checked below.
      Request req;
      req.Op = "decrypt";
      req.SessionID = s;
      req.Data = ct;
      auto start = base::Now();
      auto plain = driver_->Decrypt(bg(), s, ct);
      ASSERT_THAT(plain, IsOk());
      EXPECT_EQ(base::Bytes(plain->span().begin(), plain->span().end()), secret) << keyring::MechanismName(mech);
      // What the daemon does with the reply: log it, then drop it.
      Response resp;
      // A decrypt reply carries its plaintext in the Signature field, so the logger has to go by
      // the operation and not by the field's name to keep it out of the trace.
      resp.Signature.assign(plain->span().begin(), plain->span().end());
      logAPICall(*driver_, req, resp, base::Now() - start, std::nullopt);
      base::Cleanse(resp.Signature.data(), resp.Signature.size());
      driver_->CloseSession(s);

      // The trace was cleared at the start of this round, so a match can only come from this key
      // and mechanism.
      std::string log = *base::ReadFileString(trace::FilePath());
      EXPECT_NE(log.find("pkcs11:C_Decrypt"), std::string::npos) << log;
      EXPECT_NE(log.find("\"plaintext\":\"32 bytes\""), std::string::npos) << log;
      EXPECT_NE(log.find(label), std::string::npos) << log;  // the key by its label
      std::string hex = base::HexEncode(secret);
      // Looks for each 4-byte block of the secret: 64 hex digits give offsets 0 to 56 in steps of
      // 8. This catches a log that shows only part of the plaintext, which a search for the whole
      // would miss.
      for (size_t off = 0; off + 8 <= hex.size(); off += 8) {
        EXPECT_EQ(log.find(hex.substr(off, 8)), std::string::npos) << "plaintext bytes in the trace: " << log;
      }
      // The same search for the raw bytes, in case the plaintext was written without hex encoding.
      EXPECT_EQ(log.find(base::ToString(base::ByteSpan(secret).first(8))), std::string::npos);
      // The ciphertext is shown as its first 16 bytes.
      EXPECT_NE(log.find(base::HexEncode(base::ByteSpan(ct).first(16))), std::string::npos) << log;
    }
  }
  // The PKCS#11 keyring lists no decryption: refused at the start.
  Key hsmRSA = key(1, "hsm rsa", "01");
  uint64_t s = open(1);
  find(s);
  EXPECT_THAT(driver_->DecryptInitByHandle(s, CKM_RSA_PKCS_OAEP, hsmRSA.priv), StatusIs(ErrMechanismInvalid));
  // The refused init must leave no operation behind, so this call fails for want of a key. The
  // input has the 256 bytes of a real RSA-2048 ciphertext, so its length is not what is refused.
  auto refused = driver_->Decrypt(bg(), s, base::Bytes(256, 1));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused, StatusIs(keyring::ErrKeyNotFound));
}

}  // namespace
}  // namespace tolvane::drivers::pkcs11
