/*
 * Checks how keyring entries become PKCS#11 objects and what those objects answer. Most tests
 * build entries with makeObject or by hand, pass them through expandObjects, then read attributes
 * or match templates on the result. Several index that result directly, so they depend on its
 * order: sorted by ID, then private key, public key, certificate. The last test is separate and
 * converts ECDSA signatures between the raw and DER forms.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/der/der.h"
#include "crypto/x509.h"
#include "drivers/pkcs11/fake_test.h"

namespace tolvane::drivers::pkcs11 {
namespace {

using keyring::CryptokiObject;

// CK_ULONG as the host encodes it: 8 bytes little-endian here.
base::Bytes ul(uint64_t v) {
  // Stops the build on a host with another width, where the fixed 8-byte expectations would not
  // hold.
  static_assert(sizeof(CK_ULONG) == 8, "Linux x86-64 hosts pass 8-byte CK_ULONG");
  base::Bytes b(8);
  // Written with shifts rather than a memory copy, so it doesn't repeat ckULong's own method:
  // 0x0102 gives 02 01 and six zeros.
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

AttrValue entry(uint64_t type, base::Bytes v) {
  AttrValue a;
  a.Type = type;
  a.Value = std::move(v);
  return a;
}

// The reference points into objs, so the vector must outlive it.
const p11Object& ofClass(const std::vector<p11Object>& objs, uint64_t cls) {
  for (const auto& o : objs) {
    if (o.cls == cls) return o;
  }
  ADD_FAILURE() << "no object of class " << cls;
  // The failure is already recorded; this only lets the test go on, and it needs objs not to be
  // empty.
  return objs.front();
}

TEST(ExpandObjects, ClassesOrderAndSharedID) {
  CryptokiObject pair = makeObject("k1", "pair", "P-256", true);
  CryptokiObject certOnly = makeObject("c1", "cert only", "RSA", true);
  // makeObject marks every entry as a key pair. With the type changed, the entry keeps its public
  // key and certificate but gives no private key.
  certOnly.Type = std::string(keyring::ObjectTypeCertificate);
  CryptokiObject nothing;
  nothing.ID = "z";
  nothing.Type = "publickey";

  auto objs = expandObjects({pair, nothing, certOnly});
  // Two objects from c1 and three from k1.
  ASSERT_EQ(objs.size(), 5u);
  std::vector<uint64_t> classes;
  for (const auto& o : objs) classes.push_back(o.cls);
  // c1 < k1 < z; z has nothing to show.
  EXPECT_EQ(classes, (std::vector<uint64_t>{CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY,
                                            CKO_CERTIFICATE}));
  auto sha1 = crypto::Digest(crypto::Hash::SHA1, base::AsBytes("k1"));
  // Indexes 2 to 4 are k1's three objects, which must share one CKA_ID.
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(objs[i].src.ID, "k1");
    EXPECT_EQ(objs[i].id, *sha1);
  }
  EXPECT_EQ(objs[0].id.size(), 20u);
  EXPECT_NE(objs[0].id, objs[2].id);
}

TEST(ExpandObjects, SortsByIDThenLabel) {
  auto mk = [](std::string id, std::string label) {
    CryptokiObject o;
    o.ID = std::move(id);
    o.Label = std::move(label);
    o.Type = "keypair";
    return o;
  };
  // None of these has a public key or certificate, so each gives a single private key object. The
  // input order differs from the sorted one, and the two entries with ID "a" can be told apart
  // only by label.
  auto objs = expandObjects({mk("b", "x"), mk("a", "y"), mk("a", "b")});
  ASSERT_EQ(objs.size(), 3u);
  EXPECT_EQ(objs[0].src.Label, "b");
  EXPECT_EQ(objs[1].src.Label, "y");
  EXPECT_EQ(objs[2].src.ID, "b");
}

TEST(MatchesTemplate, NativeWidthValues) {
  CryptokiObject k = makeObject("k1", "pair", "P-256", true);
  CryptokiObject noSign = makeObject("k2", "encrypt only", "RSA", false);
  // Makes CKA_SIGN false on this private key, so a template asking for true must pass it over.
  noSign.Usage.Signing = false;
  auto objs = expandObjects({k, noSign});
  struct Case {
    std::string name;
    std::vector<AttrValue> tmpl;
    size_t want;
  };
  // There are five objects, three from k1 and two from k2. The 4-byte class holds the right number
  // in the wrong width and so matches nothing. CKA_VALUE can match only the certificate, as no key
  // object returns it. No object has an empty label, so the last template finds none.
  for (const Case& c : std::vector<Case>{
           {"empty template", {}, 5},
           {"class private key, 8 bytes", {entry(CKA_CLASS, ul(CKO_PRIVATE_KEY))}, 2},
           {"class private key, 4 bytes", {entry(CKA_CLASS, {3, 0, 0, 0})}, 0},
           {"sign true", {entry(CKA_SIGN, {1})}, 1},
           {"value selects certificates", {entry(CKA_VALUE, crypto::CertDER(k.Certificate.get()))}, 1},
           {"label and class", {entry(CKA_LABEL, base::ToBytes("pair")), entry(CKA_CLASS, ul(CKO_PUBLIC_KEY))}, 1},
           {"empty label is a value", {entry(CKA_LABEL, {})}, 0},
       }) {
    size_t n = 0;
    for (const auto& o : objs) n += matchesTemplate(c.tmpl, o) ? 1 : 0;
    EXPECT_EQ(n, c.want) << c.name;
  }
  // The signing private key, never a public key or certificate.
  for (const auto& o : objs) {
    if (matchesTemplate({entry(CKA_SIGN, {1})}, o)) {
      EXPECT_EQ(o.cls, CKO_PRIVATE_KEY);
    }
  }
}

TEST(ObjectAttrs, CommonAndSensitive) {
  auto objs = expandObjects({makeObject("k1", "", "RSA", true)});
  const auto& priv = ofClass(objs, CKO_PRIVATE_KEY);
  const auto& pub = ofClass(objs, CKO_PUBLIC_KEY);
  const auto& cert = ofClass(objs, CKO_CERTIFICATE);

  // Mixes withheld, present and unknown types, and asks for CKA_VALUE twice to show that repeats
  // keep their own place in the result.
  auto a = objectAttrs({CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_LABEL, CKA_VALUE, 0x80000001}, priv);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(a[0].Sensitive);
  EXPECT_TRUE(a[0].Value.empty());
  EXPECT_TRUE(a[1].Sensitive);
  EXPECT_FALSE(a[2].Unavailable);  // empty label: present, zero length
  EXPECT_TRUE(a[2].Value.empty());
  EXPECT_TRUE(a[3].Sensitive);
  EXPECT_TRUE(a[4].Unavailable);
  EXPECT_EQ(a[4].Type, 0x80000001u);
  EXPECT_TRUE(objectAttrs({}, priv).empty());

  // The same types that are sensitive on the private key are merely unavailable here, since a
  // public key object has no secret part to withhold.
  EXPECT_TRUE(objectAttrs({CKA_VALUE}, pub)[0].Unavailable);
  EXPECT_TRUE(objectAttrs({CKA_PRIVATE_EXPONENT}, pub)[0].Unavailable);
  EXPECT_EQ(objectAttrs({CKA_VALUE}, cert)[0].Value, crypto::CertDER(cert.src.Certificate.get()));

  EXPECT_EQ(*attrOf(cert, CKA_PRIVATE), base::Bytes{0});
  EXPECT_EQ(*attrOf(priv, CKA_PRIVATE), base::Bytes{1});
  for (const auto& o : objs) {
    EXPECT_EQ(*attrOf(o, CKA_TOKEN), base::Bytes{1});
    // The class must come back in native width, the form a caller would put in a template.
    EXPECT_EQ(*attrOf(o, CKA_CLASS), ul(o.cls));
    EXPECT_EQ(*attrOf(o, CKA_MODIFIABLE), base::Bytes{0});
    EXPECT_EQ(*attrOf(o, CKA_COPYABLE), base::Bytes{0});
  }
}

TEST(ObjectAttrs, KeyAttributesByClass) {
  CryptokiObject k = makeObject("k", "k", "RSA");
  // Encipherment is on and derivation off, so that the table sees usage flags of both values;
  // signing is already on from makeObject.
  k.Usage.Encipherment = true;
  k.Usage.Derivation = false;
  auto objs = expandObjects({k});
  const auto& priv = ofClass(objs, CKO_PRIVATE_KEY);
  const auto& pub = ofClass(objs, CKO_PUBLIC_KEY);
  struct Case {
    uint64_t type;
    std::optional<base::Bytes> pub, priv;
  };
  const base::Bytes T{1}, F{0};
  // Public key first, private key second; nullopt means the class lacks the attribute. The rows
  // for EC parameters, parameter set and issuer belong to other key types or to certificates, so
  // an RSA key has them on neither side.
  for (const Case& c : std::vector<Case>{
           {CKA_KEY_TYPE, ul(CKK_RSA), ul(CKK_RSA)},
           {CKA_SENSITIVE, std::nullopt, T},
           {CKA_ENCRYPT, T, std::nullopt},
           {CKA_DECRYPT, std::nullopt, T},
           {CKA_WRAP, T, std::nullopt},
           {CKA_UNWRAP, std::nullopt, T},
           {CKA_SIGN, std::nullopt, T},
           {CKA_SIGN_RECOVER, std::nullopt, F},
           {CKA_VERIFY, T, std::nullopt},
           {CKA_VERIFY_RECOVER, F, std::nullopt},
           {CKA_DERIVE, F, F},
           {CKA_MODULUS_BITS, ul(2048), ul(2048)},
           {CKA_PUBLIC_EXPONENT, base::Bytes{1, 0, 1}, base::Bytes{1, 0, 1}},
           {CKA_EXTRACTABLE, std::nullopt, F},
           {CKA_LOCAL, F, F},
           {CKA_NEVER_EXTRACTABLE, std::nullopt, T},
           {CKA_ALWAYS_SENSITIVE, std::nullopt, T},
           {CKA_ALWAYS_AUTHENTICATE, std::nullopt, F},
           {CKA_EC_PARAMS, std::nullopt, std::nullopt},
           {CKA_PARAMETER_SET, std::nullopt, std::nullopt},
           {CKA_ISSUER, std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(attrOf(pub, c.type), c.pub) << std::hex << c.type;
    EXPECT_EQ(attrOf(priv, c.type), c.priv) << std::hex << c.type;
  }
  // A 2048-bit modulus: 256 bytes, no leading zero, top bit set.
  auto mod = attrOf(pub, CKA_MODULUS);
  ASSERT_TRUE(mod);
  EXPECT_EQ(mod->size(), 256u);
  // The top bit must be set, because a modulus of exactly 2048 bits fills all 256 bytes.
  EXPECT_GE((*mod)[0], 0x80);
}

TEST(ObjectAttrs, CertificateAttributes) {
  crypto::PKeyPtr key = testing::GenerateKey("P-256");
  testing::CertOptions co;
  co.Serial = 0x80;                 // needs a sign byte: 02 02 00 80
  co.NotBefore = 1704256200;        // 2024-01-02 23:30 at UTC-5 = 2024-01-03 04:30Z
  co.NotAfter = 1735689599;         // 2024-12-31 23:59:59Z
  CryptokiObject o;
  o.ID = "c";
  o.Type = "certificate";
  // The entry has a certificate but no public key and is not a key pair, so it expands to the
  // certificate object alone.
  o.Certificate = keyring::CertificatePtr(testing::MakeCert(key.get(), co).release(), X509_free);
  auto objs = expandObjects({o});
  ASSERT_EQ(objs.size(), 1u);
  const p11Object& c = objs[0];
  base::Bytes der = crypto::CertDER(o.Certificate.get());
  auto sum = crypto::Digest(crypto::Hash::SHA1, der);

  EXPECT_EQ(*attrOf(c, CKA_CERTIFICATE_TYPE), ul(CKC_X_509));
  EXPECT_EQ(*attrOf(c, CKA_CERTIFICATE_CATEGORY), ul(0));
  EXPECT_EQ(*attrOf(c, CKA_SERIAL_NUMBER), (base::Bytes{0x02, 0x02, 0x00, 0x80}));
  // Holds only if the date is formatted in UTC; a host at UTC-5 using local time would give
  // 20240102.
  EXPECT_EQ(*attrOf(c, CKA_START_DATE), base::ToBytes("20240103"));
  EXPECT_EQ(*attrOf(c, CKA_END_DATE), base::ToBytes("20241231"));
  EXPECT_EQ(*attrOf(c, CKA_CHECK_VALUE), base::Bytes(sum->begin(), sum->begin() + 3));
  EXPECT_EQ(*attrOf(c, CKA_TRUSTED), base::Bytes{0});
  EXPECT_EQ(*attrOf(c, CKA_ISSUER), crypto::IssuerDER(o.Certificate.get()));
  EXPECT_EQ(*attrOf(c, CKA_SUBJECT), crypto::SubjectDER(o.Certificate.get()));
  // Key attributes are absent even though the certificate contains a P-256 key: they are answered
  // only on key objects.
  EXPECT_FALSE(attrOf(c, CKA_KEY_TYPE));
  EXPECT_FALSE(attrOf(c, CKA_EC_POINT));
}

TEST(ObjectAttrs, ECAndEdwardsAndParameterSets) {
  namespace oid = crypto::der::oid;
  struct Case {
    std::string kind;
    std::optional<base::Bytes> params;
    size_t pointLen;  // content of the OCTET STRING
  };
  // The length is one marker byte plus two coordinates of the field length. P-521 needs 66 bytes
  // for each, giving 133, and prime192v1 needs 24, giving 49. Ed25519 has only its 32 raw bytes.
  for (const Case& c : std::vector<Case>{
           {"P-256", oid::P256.DER(), 65},
           {"P-384", oid::P384.DER(), 97},
           {"P-521", oid::P521.DER(), 133},
           {"EC:secp256k1", oid::Secp256k1.DER(), 65},
           {"EC:brainpoolP384r1", oid::BrainpoolP384r1.DER(), 97},
           {"EC:prime192v1", std::nullopt, 49},  // outside the table: point only
           {"ED25519", oid::Ed25519.DER(), 32},
       }) {
    auto objs = expandObjects({makeObject("k", "k", c.kind)});
    const auto& pub = ofClass(objs, CKO_PUBLIC_KEY);
    EXPECT_EQ(attrOf(pub, CKA_EC_PARAMS), c.params) << c.kind;
    auto point = attrOf(pub, CKA_EC_POINT);
    ASSERT_TRUE(point) << c.kind;
    // Removes the OCTET STRING wrapper so that the checks below see the point itself.
    auto os = crypto::der::ParseElement(*point);
    ASSERT_TRUE(os) << c.kind;
    EXPECT_EQ(os->tag, crypto::der::kOctetString);
    EXPECT_EQ(os->content.size(), c.pointLen) << c.kind;
    // An Ed25519 key has no marker byte, so its first byte can be anything.
    if (c.kind != "ED25519") {
      EXPECT_EQ(os->content[0], 0x04) << c.kind;
    }
    EXPECT_EQ(*attrOf(pub, CKA_KEY_TYPE), ul(c.kind == "ED25519" ? CKK_EC_EDWARDS : CKK_EC)) << c.kind;
    // The private key object must give the same public point, wrapper included.
    EXPECT_EQ(attrOf(ofClass(objs, CKO_PRIVATE_KEY), CKA_EC_POINT), point) << c.kind;
  }
  auto ed448 = expandObjects({makeObject("k", "k", "ED448")});
  // Index 1 is the public key, after the private key. Ed448 is not a kind that ecAttr handles, so
  // both attributes are absent.
  EXPECT_FALSE(attrOf(ed448[1], CKA_EC_PARAMS));
  EXPECT_FALSE(attrOf(ed448[1], CKA_EC_POINT));

  CryptokiObject ml;
  ml.ID = "m";
  ml.Type = "keypair";
  // The key bytes are filler: only the kind and the parameter set name decide the attributes
  // checked here.
  ml.PublicKey = crypto::PublicKey::FromRaw(crypto::PublicKey::Kind::MLDSA, "ML-DSA-65", base::Bytes(1952, 7));
  CryptokiObject slh = ml;
  // "n" sorts after "m" and each entry gives a private and a public key, so objs[0] is the ML-DSA
  // private key and objs[2] the SLH-DSA one.
  slh.ID = "n";
  slh.PublicKey = crypto::PublicKey::FromRaw(crypto::PublicKey::Kind::SLHDSA, "SLH-DSA-SHAKE-256f", base::Bytes(64, 7));
  auto objs = expandObjects({ml, slh});
  EXPECT_EQ(*attrOf(objs[0], CKA_PARAMETER_SET), ul(2));
  EXPECT_EQ(*attrOf(objs[0], CKA_KEY_TYPE), ul(CKK_ML_DSA));
  // The last of the twelve names in the table, index 11 plus one.
  EXPECT_EQ(*attrOf(objs[2], CKA_PARAMETER_SET), ul(12));
  EXPECT_EQ(*attrOf(objs[2], CKA_KEY_TYPE), ul(CKK_SLH_DSA));
}

TEST(KeyType, FromParameterSetWithoutPublicKey) {
  struct Case {
    std::string keyParam;
    CK_ULONG want;
  };
  for (const Case& c : std::vector<Case>{
           {"ECDSA P-256", CKK_EC},
           {"Brainpool P-256r1", CKK_EC},
           {"SEC P-256k1", CKK_EC},
           {"ed25519", CKK_EC_EDWARDS},
           {"Ed448", CKK_EC_EDWARDS},
           {"ML-DSA65", CKK_ML_DSA},
           {"SLH-DSA-SHA2-128s", CKK_SLH_DSA},
           {"RSA 2048", CKK_RSA},
           {"", CKK_RSA},
       }) {
    // With no public key, the type can come only from the KeyParam text. The last two rows match
    // no needle and take the RSA default.
    CryptokiObject o;
    o.ID = "x";
    o.Type = "keypair";
    o.KeyParam = c.keyParam;
    EXPECT_EQ(keyType(o), c.want) << c.keyParam;
    auto objs = expandObjects({o});
    // A key pair without a public key gives just the private key object, and the attributes that
    // need the public key must then be absent.
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_FALSE(attrOf(objs[0], CKA_EC_PARAMS)) << c.keyParam;
    EXPECT_FALSE(attrOf(objs[0], CKA_EC_POINT)) << c.keyParam;
    EXPECT_FALSE(attrOf(objs[0], CKA_MODULUS)) << c.keyParam;
  }
}

TEST(ECDSAForms, RawAndDER) {
  base::Bytes r(32, 0x11), s(32, 0x22);
  r[0] = 0x80;  // needs a sign byte in DER
  base::Bytes raw = r;
  raw.insert(raw.end(), s.begin(), s.end());
  base::Bytes der = ecdsaRawToDER(raw, 32);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(ecdsaSigToRaw(der, 32), raw);
  EXPECT_EQ(ecdsaSigToRaw(raw, 32), raw);          // already raw: unchanged
  EXPECT_EQ(ecdsaRawToDER(der, 0), der);           // DER with no field length: unchanged
  EXPECT_EQ(ecdsaRawToDER(raw, 0), der);           // split in the middle
  // 63 bytes are neither two 32-byte halves nor, with no length given as on the next line,
  // divisible in two, so they come back unchanged.
  EXPECT_EQ(ecdsaRawToDER(base::Bytes(63, 1), 32), base::Bytes(63, 1));
  EXPECT_EQ(ecdsaRawToDER(base::Bytes(63, 1), 0), base::Bytes(63, 1));
  EXPECT_EQ(ecdsaSigToRaw(der, 31), der);          // r and s too long for the field
  base::Bytes trailing = der;
  trailing.push_back(0);
  // One byte after the SEQUENCE is enough for the input not to count as a DER signature.
  EXPECT_EQ(ecdsaSigToRaw(trailing, 32), trailing);
  // Short r and s are left-padded.
  base::Bytes small = ecdsaRawToDER(base::Bytes{0, 0, 0, 5, 0, 0, 0, 7}, 4);
  // r = 5 and s = 7 shrink to one byte each in DER. Converted with n = 32 they must fill 64 bytes
  // again, the 5 ending the first half at index 31 and the 7 the second at 63.
  EXPECT_EQ(ecdsaSigToRaw(small, 32).size(), 64u);
  EXPECT_EQ(ecdsaSigToRaw(small, 32)[31], 5);
  EXPECT_EQ(ecdsaSigToRaw(small, 32)[63], 7);
}

}  // namespace
}  // namespace tolvane::drivers::pkcs11
