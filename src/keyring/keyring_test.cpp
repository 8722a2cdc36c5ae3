/*
 * Checks the keyring contract with GoogleTest: default signing options, the mechanism name table,
 * error wrapping, JSON forms, caller identity in a context, optional interfaces, the logging
 * KeyRing and certificate identity keys. Many expectations are exact literals, so a changed text,
 * key order or number shows up here. FakeProvider plays the key store; filling its fail field
 * switches it from success to a fixed error, which the KeyRing test does halfway through on one
 * shared instance. Certificates are built in memory by makeCert, so the tests need no key files.
 */
#include "keyring/keyring.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <set>

#include <gtest/gtest.h>

#include "base/format.h"
#include "crypto/ossl.h"

namespace tolvane::keyring {
namespace {

using crypto::Hash;

// Pins the choice made from free text, including the near misses. "secp256k1" falls through to the
// RSA default because the curve is recognised as "SEC " with a blank, and "RSA with ML-DSA65"
// shows that the order of the checks matters. P-384, P-521 and P-512r1 get SHA-256 too; the hash
// does not grow with the curve.
TEST(DefaultSignOpts, ByParameterSetText) {
  struct Case {
    std::string_view param;
    Mechanism mech;
    Hash hash;
  };
  // The list type is spelled out because nested braces have no type that a range-for could deduce.
  for (const Case& c : std::initializer_list<Case>{
           {"RSA 2048", CKM_SHA256_RSA_PKCS, Hash::SHA256},
           {"RSA 8192", CKM_SHA256_RSA_PKCS, Hash::SHA256},
           {"rsa-pss", CKM_SHA256_RSA_PKCS, Hash::SHA256},
           {"ECDSA P-256", CKM_ECDSA_SHA256, Hash::SHA256},
           {"ECDSA P-384", CKM_ECDSA_SHA256, Hash::SHA256},
           {"ecdsa p-521", CKM_ECDSA_SHA256, Hash::SHA256},
           {"Brainpool P-512r1", CKM_ECDSA_SHA256, Hash::SHA256},
           {"SEC P-256k1", CKM_ECDSA_SHA256, Hash::SHA256},
           {"secp256k1", CKM_SHA256_RSA_PKCS, Hash::SHA256},  // no blank after "sec"
           {"", CKM_SHA256_RSA_PKCS, Hash::SHA256},
           {"something else", CKM_SHA256_RSA_PKCS, Hash::SHA256},
           {"ed25519", CKM_EDDSA, Hash::None},
           {"Ed448", CKM_EDDSA, Hash::None},
           {"ED448", CKM_EDDSA, Hash::None},
           {"EdDSA", CKM_EDDSA, Hash::None},
           {"ML-DSA44", CKM_ML_DSA, Hash::None},
           {"ml-dsa-87", CKM_ML_DSA, Hash::None},
           {"SLH-DSA-SHA2-128s", CKM_SLH_DSA, Hash::None},
           {"SLH-DSA-Shake-256f", CKM_SLH_DSA, Hash::None},
           {"HASH-SLH-DSA-SHA2-128s", CKM_SLH_DSA, Hash::None},
           {"RSA with ML-DSA65", CKM_ML_DSA, Hash::None},  // ML-DSA is checked before RSA
       }) {
    SignOpts o = DefaultSignOpts(c.param);
    // Compared as names, so that a failure prints CKM_ texts and not bare numbers.
    EXPECT_EQ(MechanismName(o.Mechanism), MechanismName(c.mech)) << c.param;
    EXPECT_EQ(o.HashFunc, c.hash) << c.param;
    EXPECT_EQ(o.Hash(), c.hash) << c.param;
    // The defaults come from the key alone, so the fields a caller would fill must stay at their
    // empty values.
    EXPECT_EQ(o.ClientMechanism, 0u) << c.param;
    EXPECT_FALSE(o.Deterministic) << c.param;
    EXPECT_TRUE(o.Context.empty()) << c.param;
  }
}

TEST(Mechanism, NameTableRoundTrips) {
  const auto& table = MechanismTable();
  ASSERT_EQ(table.size(), 62u);
  std::set<Mechanism> numbers;
  std::set<std::string_view> names;
  for (const auto& [num, name] : table) {
    numbers.insert(num);
    names.insert(name);
    EXPECT_EQ(MechanismName(num), name);
    // An empty optional compares unequal to a number, so a name the lookup misses fails here
    // without a bad access.
    EXPECT_EQ(MechanismFromName(name), num) << name;
    EXPECT_TRUE(name.starts_with("CKM_")) << name;
  }
  // Sets drop duplicates, so 62 elements in each prove that no number and no name occurs twice in
  // the table. A repeated number would make the lookup by number ambiguous.
  EXPECT_EQ(numbers.size(), 62u);
  EXPECT_EQ(names.size(), 62u);
  EXPECT_EQ(table.front().second, "CKM_RSA_PKCS_KEY_PAIR_GEN");
  EXPECT_EQ(table.back().second, "CKM_RSA_AES_KEY_WRAP");
  // The lookup is case-sensitive, and a CKM_ name outside the table gives no value, not a zero;
  // zero is itself a mechanism in the table.
  EXPECT_FALSE(MechanismFromName("ckm_ml_dsa").has_value());
  EXPECT_FALSE(MechanismFromName("CKM_SHA3_256").has_value());
}

// The fallback pads to at least eight lower-case hex digits and grows when the number needs more:
// 2 gives 0x00000002, while 0x123456789A keeps all ten digits, so the value must not be cut to 32
// bits.
TEST(Mechanism, NamesAndHexFallback) {
  struct Case {
    Mechanism m;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0x1D, "CKM_ML_DSA"},
           {0, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
           {CKM_ECDSA_SHA256, "CKM_ECDSA_SHA256"},
           {0x1057, "CKM_EDDSA"},
           {0x3F, "CKM_HASH_SLH_DSA_SHAKE256"},
           {0x1054, "CKM_RSA_AES_KEY_WRAP"},
           {2, "0x00000002"},
           {0x80000001, "0x80000001"},
           {0xFFFFFFFF, "0xffffffff"},
           {0x123456789A, "0x123456789a"},
       }) {
    EXPECT_EQ(MechanismName(c.m), c.want) << c.m;
  }
}

TEST(ProviderError, TextIsAndAs) {
  base::Error e = NewProviderError("file", "sign", ErrUnsupported);
  EXPECT_EQ(e.Message(), "file: sign: unsupported operation");
  // Is finds the cause through ProviderError::Unwrap, which is how callers can test for
  // ErrUnsupported whatever the provider and operation.
  EXPECT_TRUE(e.Is(ErrUnsupported));
  EXPECT_FALSE(e.Is(ErrKeyNotFound));
  EXPECT_EQ(NewProviderError("file", "resolve", ErrKeyNotFound).Message(), "file: resolve: key not found");

  // Four layers: outer text, ProviderError, inner text, ErrNotAuthenticated. Is has to reach the
  // innermost one, and As has to stop at the ProviderError in the middle.
  base::Error deep = base::Errorf("sign file: %w", NewProviderError("zolhsm", "getObject",
                                                                     base::Errorf("lookup: %w", ErrNotAuthenticated)));
  EXPECT_TRUE(deep.Is(ErrNotAuthenticated));
  const ProviderError* pe = deep.As<ProviderError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Provider, "zolhsm");
  EXPECT_EQ(pe->Op, "getObject");
  // Err holds the whole wrapped cause, so the "lookup: " text survives and is not reduced to the
  // bare error value.
  EXPECT_EQ(pe->Err.Message(), "lookup: not authenticated");
}

TEST(ErrorValues, Texts) {
  struct Case {
    // Held by reference, so the shared error objects themselves are examined, including
    // ErrInvalidSignature, which is an alias of the value in crypto.
    const base::Error& err;
    std::string_view text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {ErrKeyNotFound, "key not found"},
           {ErrNotAuthenticated, "not authenticated"},
           {ErrUnsupported, "unsupported operation"},
           {ErrInvalidKey, "invalid key"},
           {ErrInvalidSignature, "invalid signature"},
           {ErrNotExportable, "key is not exportable"},
           {ErrNotConfigured, "not configured"},
       }) {
    EXPECT_EQ(c.err.Message(), c.text);
  }
}

// Encodes without indentation so that the expected JSON can be written as plain literals; the
// comparison then covers key order as well as content.
std::string compact(const base::Json& j) { return base::EncodeJSON(j, {.Indent = false}); }

TEST(Records, JSONKeysAndOmission) {
  CryptokiObject bare;
  bare.ID = "k1";
  bare.Label = "build key";
  bare.Type = std::string(ObjectTypeKeyPair);
  // The empty KeyContext, KeyParam and Fingerprint leave no key behind, while false booleans are
  // still written.
  EXPECT_EQ(compact(bare.ToJSON()),
            R"({"id":"k1","label":"build key","type":"keypair","usage":{"signing":false,"encipherment":false,)"
            R"("derivation":false},"exportable":false,"imported":false,"locked":false})");

  CryptokiObject full = bare;
  full.KeyContext = "ctx";
  full.KeyParam = "ECDSA P-256";
  full.Usage.Signing = true;
  full.Exportable = true;
  full.Fingerprint = "ab:cd";
  EXPECT_EQ(compact(full.ToJSON()),
            R"({"id":"k1","keyContext":"ctx","label":"build key","type":"keypair","keyParam":"ECDSA P-256",)"
            R"("usage":{"signing":true,"encipherment":false,"derivation":false},"exportable":true,)"
            R"("imported":false,"locked":false,"fingerprint":"ab:cd"})");

  EXPECT_EQ(compact(CryptokiObjectRef{}.ToJSON()), "{}");
  EXPECT_EQ(compact(CryptokiObjectRef{"i", "", "f"}.ToJSON()), R"({"id":"i","fingerprint":"f"})");

  Capabilities caps;
  EXPECT_EQ(compact(caps.ToJSON()),
            R"({"keyCreation":false,"keyImport":false,"keyExport":false,"sign":false,"signCSR":false,)"
            R"("decrypt":false,"derive":false,"supportedParameterSets":[]})");
  caps.Sign = true;
  // Mechanisms are written as decimal numbers, not names: 0x1044 appears as 4164, 0x1057 as 4183
  // and 0x1050 as 4176. The decryption list stays empty and is therefore left out.
  caps.SigningMechanisms = {CKM_ECDSA_SHA256, CKM_EDDSA};
  caps.DerivationMechanisms = {CKM_ECDH1_DERIVE};
  caps.SupportedParameterSets = {"ECDSA P-256", "ed25519"};
  EXPECT_EQ(compact(caps.ToJSON()),
            R"({"keyCreation":false,"keyImport":false,"keyExport":false,"sign":true,"signCSR":false,)"
            R"("decrypt":false,"derive":false,"signingMechanisms":[4164,4183],"derivationMechanisms":[4176],)"
            R"("supportedParameterSets":["ECDSA P-256","ed25519"]})");
}

TEST(CallerInfo, TravelsInContext) {
  base::Context bg = base::Context::Background();
  EXPECT_FALSE(CallerInfoFromContext(bg).has_value());
  base::Context withInfo = WithCallerInfo(bg, CallerInfo{"/usr/bin/git", "git commit -S"});
  // A further child context is put in between to show that the value is found through the parent
  // chain, not just on the context it was attached to.
  auto [child, cancel] = base::Context::WithCancel(withInfo);
  auto got = CallerInfoFrom(child);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Executable, "/usr/bin/git");
  EXPECT_EQ(got->CommandLine, "git commit -S");
  cancel();
  // WithCallerInfo makes a child, so the background context must still carry nothing.
  EXPECT_FALSE(CallerInfoFromContext(bg).has_value());
}

// A provider that fails every key operation with a fixed error, or succeeds, and
// also offers one optional operation.
class FakeProvider : public Provider, public TimestampAdvertiser {
 public:
  // Empty means success. It is read on each call, so a test can change the outcome after the
  // provider has been handed over.
  std::optional<base::Error> fail;
  int calls = 0;

  keyring::Capabilities Capabilities() override { return {}; }
  base::Status Close() override { return {}; }
  base::Result<base::Bytes> Decrypt(const base::Context&, const CryptokiObjectRef&, base::ByteSpan,
                                    const DecryptOpts&) override {
    // Decrypt gives 1 and DeriveKey gives 2, so a KeyRing method that forwards to the wrong one is
    // noticed.
    return result(base::Bytes{1});
  }
  base::Status DeleteObject(const base::Context&, const CryptokiObjectRef&) override { return unsupported(); }
  base::Result<base::Bytes> DeriveKey(const base::Context&, const CryptokiObjectRef&, const crypto::PublicKey&,
                                      const DeriveOpts&) override {
    return result(base::Bytes{2});
  }
  base::Result<CryptokiObject> GenerateKey(const base::Context&, const GenerateKeyOpts&) override {
    return unsupported();
  }
  base::Result<CryptokiObject> GetObject(const base::Context&, const CryptokiObjectRef& ref) override {
    CryptokiObject o;
    o.ID = ref.ID;
    return result(o);
  }
  base::Result<CryptokiObject> ImportKey(const base::Context&, const ImportKeyOpts&) override {
    return unsupported();
  }
  base::Result<std::vector<CryptokiObject>> ListObjects(const base::Context&) override {
    return result(std::vector<CryptokiObject>(3));
  }
  std::string Name() override { return "file"; }
  base::Result<base::Bytes> Sign(const base::Context&, const CryptokiObjectRef&, base::ByteSpan data,
                                 const SignOpts&) override {
    // Echoes the data as the signature, which shows that the bytes arrive unchanged.
    return result(base::Bytes(data.begin(), data.end()));
  }
  bool Supports(const Feature&) override { return false; }
  base::Status Verify(const base::Context&, const CryptokiObjectRef&, base::ByteSpan, base::ByteSpan,
                      const SignOpts&) override {
    // Repeats the steps of result() by hand, because a Status has no value to pass through it.
    ++calls;
    if (fail) return base::Fail(*fail);
    return {};
  }
  base::Result<std::string> TimestampURL(const base::Context&) override { return "http://127.0.0.1:1/ts"; }

 private:
  // Common end of the operations that return a value: counts the call, then gives the fixed error
  // if one is set, else v.
  template <typename T>
  base::Result<T> result(T v) {
    ++calls;
    if (fail) return base::Fail(*fail);
    return v;
  }
  // Ignores fail and does not count. Returning a Failure lets the same helper serve methods with a
  // Status and with a Result.
  base::Failure unsupported() { return base::Fail(NewProviderError("file", "generateKey", ErrUnsupported)); }
};

TEST(Offers, FindsOptionalInterfaces) {
  FakeProvider p;
  // The variable may share its name with the namespace: a name before :: is looked up among
  // namespaces and types, so base::Context still resolves.
  Provider& base = p;
  // The static type is Provider, which is unrelated to TimestampAdvertiser; the dynamic_cast in
  // Offers crosses over through the FakeProvider object.
  ASSERT_NE(Offers<TimestampAdvertiser>(base), nullptr);
  EXPECT_EQ(Offers<TimestampAdvertiser>(base)->TimestampURL(base::Context::Background()).value(),
            "http://127.0.0.1:1/ts");
  EXPECT_EQ(Offers<GPGPresence>(base), nullptr);
  EXPECT_EQ(Offers<CertChainProvider>(&base), nullptr);
  // The pointer overload must answer null for a null provider before it dereferences anything.
  EXPECT_EQ(Offers<KeyStorer>(static_cast<Provider*>(nullptr)), nullptr);
}

TEST(KeyRing, ReturnsWhatTheProviderReturnsAndLogs) {
  auto p = std::make_shared<FakeProvider>();
  base::Context ctx = base::Context::Background();
  KeyRing quiet = NewKeyRing(p, base::Logger());
  EXPECT_EQ(quiet.Provider(), p);
  EXPECT_EQ(quiet.ListObjects(ctx)->size(), 3u);
  EXPECT_EQ(quiet.GetObject(ctx, {"id1", "", ""})->ID, "id1");
  EXPECT_EQ(quiet.Sign(ctx, {}, base::Bytes{9, 8}, {}).value(), (base::Bytes{9, 8}));
  EXPECT_TRUE(quiet.Verify(ctx, {}, {}, {}, {}).has_value());
  EXPECT_EQ(quiet.Decrypt(ctx, {}, {}, {}).value(), base::Bytes{1});
  EXPECT_EQ(quiet.DeriveKey(ctx, {}, crypto::PublicKey(), {}).value(), base::Bytes{2});
  EXPECT_TRUE(quiet.GenerateKey(ctx, {}).error().Is(ErrUnsupported));

  // Changes the provider that both KeyRings share, so from here on its forwarded key operations
  // fail.
  p->fail = NewProviderError("file", "sign", ErrKeyNotFound);
  KeyRing loud = NewKeyRing(p, base::Logger(base::LogLevel::Debug));
  SignOpts so;
  so.Mechanism = CKM_ECDSA_SHA256;
  ::testing::internal::CaptureStderr();
  auto r = loud.Sign(ctx, {"k1", "", ""}, base::Bytes{1}, so);
  auto l = loud.ListObjects(ctx);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(*p->fail));  // the very error the provider returned
  ASSERT_FALSE(l.has_value());
  // Searched as substrings, so other parts of the log lines do not matter. The reference is logged
  // as escaped JSON and the mechanism as a decimal number. The list failure also says "sign"
  // because the fake returns the same error for every failing call.
  for (std::string_view want : {
           R"(level=DEBUG msg="signing" provider="file" ref="{\"id\":\"k1\"}" mechanism="4164")",
           R"(level=ERROR msg="sign failed" provider="file" ref="{\"id\":\"k1\"}" error="file: sign: key not found")",
           R"(level=DEBUG msg="listing objects" provider="file")",
           R"(level=ERROR msg="list objects failed" provider="file" error="file: sign: key not found")",
       }) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
}

// A self-signed-looking certificate with this issuer name, serial and a fresh key.
crypto::X509Ptr makeCert(const char* issuerCN, const char* subjectCN, long serial) {
  // A new key on each call, so two certificates with equal names and serials still differ in their
  // public key.
  crypto::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  crypto::X509Ptr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The name is edited in place inside the certificate. Length -1 means a NUL-terminated string,
  // and the last two arguments append the entry as a new component.
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuerCN), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subjectCN), -1, -1, 0);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // Must come last, since the signature covers the fields set above. The certificate's own key
  // signs even when issuer and subject differ, which is enough for reading names and serials.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

TEST(CertIdentityKey, IssuerAndSerialOnly) {
  auto a = makeCert("Issuing CA", "alice", 4711);
  auto b = makeCert("Issuing CA", "bob", 4711);
  auto c = makeCert("Issuing CA", "alice", 4712);
  auto d = makeCert("Other CA", "alice", 4711);
  // Subject and key differ between these two, yet the identity is the same; a change of serial or
  // issuer alone must change it.
  EXPECT_EQ(CertIdentityKey(a.get()), CertIdentityKey(b.get()));
  EXPECT_NE(CertIdentityKey(a.get()), CertIdentityKey(c.get()));
  EXPECT_NE(CertIdentityKey(a.get()), CertIdentityKey(d.get()));
  std::string k = CertIdentityKey(a.get());
  // The explicit length 1 keeps the zero byte; built from "\0" alone the string would be empty,
  // and the check would no longer cover the separator before the decimal serial.
  ASSERT_TRUE(k.ends_with(std::string("\0", 1) + "4711"));
  EXPECT_EQ(CertIdentityKey(nullptr), "");
}

}  // namespace
}  // namespace tolvane::keyring
