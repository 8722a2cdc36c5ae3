/*
 * Exercises the provider's conversions against fixed tables and freshly generated keys. Small
 * builders produce listing records whose Id, curve and point are predictable, and the cache tests
 * feed them to buildObjectCache and then query the result through lookupRef. The signing tests
 * compare whole JSON request bodies as text, so they pin the numbers sent, the field order and
 * which fields are left out. The last two tests damage valid listings, certificates and signatures
 * and check only properties that must hold for any input.
 */
#include "keyring/zolhsm/provider.h"

#include <openssl/core_names.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/x509.h"
#include "support/mutate.h"
#include "support/pki.h"

namespace tolvane::keyring::zolhsm {
namespace {

using ::testing::HasSubstr;
using K = crypto::PublicKey::Kind;

// Without indentation the output is one line, so the tests can compare a complete record with a
// string literal. Such a comparison also fails when fields change their order.
std::string enc(const base::Json& j) { return base::EncodeJSON(j, {.Indent = false}); }

// The first argument is taken by value, so appending changes a private copy and a caller can go on
// using its own buffer.
base::Bytes cat(base::Bytes a, base::ByteSpan b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An empty member means that part of the reference is not given. ref("", "x") therefore asks by
// label alone and ref("", "", "f") by fingerprint alone.
CryptokiObjectRef ref(std::string id, std::string label = "", std::string fingerprint = "") {
  CryptokiObjectRef r;
  r.ID = std::move(id);
  r.Label = std::move(label);
  r.Fingerprint = std::move(fingerprint);
  return r;
}

// Because bn starts as null, OpenSSL allocates the number and this function has to free it. The
// result is big-endian and as short as possible: the exponent 65537 gives the three bytes 01 00
// 01, with no leading zeros.
base::Bytes bnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1);
  base::Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// Asks twice: the first call has no buffer and only reports the length, the second fills a buffer
// of that size. For a P-256 key in uncompressed form this is 65 bytes, 0x04 followed by both
// coordinates.
base::Bytes ecPoint(EVP_PKEY* k) {
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len);
  base::Bytes out(len);
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len);
  return out;
}

// Builds the part that listing records of different types share. Id is made from the two key
// names, so "abc" and "k1" give "id-abc-k1", while an empty context leaves a trailing dash as in
// "id-lonecert-". The tests expect an object's fingerprint to be the Base64 form of this Id. It is
// read from r's members because the arguments have already been moved from.
template <typename T>
T record(std::string keyID, std::string keyContext, std::string label) {
  T r;
  r.KeyId = std::move(keyID);
  r.KeyContext = std::move(keyContext);
  r.Label = std::move(label);
  r.Id = base::ToBytes("id-" + r.KeyId + "-" + r.KeyContext);
  return r;
}

// Makes a P-256 signing record that carries the point of the given key. Tests pass a key different
// from the one in the matching certificate or public record when they need to see which source was
// used.
HsmPrivateKeyObject privEC(std::string keyID, std::string keyContext, std::string label, EVP_PKEY* key) {
  auto r = record<HsmPrivateKeyObject>(std::move(keyID), std::move(keyContext), std::move(label));
  r.Signing = true;
  r.Curve = "P-256";
  r.Bits = 256;
  r.ECPoint = ecPoint(key);
  return r;
}

// Fixes the order in which a name is chosen. A PKIX name wins over the curve, then a modulus marks
// the key as RSA, then the curve decides. RSA is named for 2048, 3072 and 4096 bits, so 1024
// becomes "unknown-1024-bit", and 3072 bits without a modulus is also unknown.
TEST(ProviderTables, KeyParameterSetOfKeyMaterial) {
  struct Case {
    std::string pkix, curve;
    int64_t bits;
    bool modulus;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ML-DSA65", "P-256", 256, false, "ML-DSA65"},
           {"", "", 4096, true, "RSA 4096"},
           {"", "", 3072, true, "RSA 3072"},
           {"", "", 2048, true, "RSA 2048"},
           {"", "", 1024, true, "unknown-1024-bit"},
           {"", "", 3072, false, "unknown-3072-bit"},
           {"", "P-256", 256, false, "ECDSA P-256"},
           {"", "P-384", 384, false, "ECDSA P-384"},
           {"", "P-521", 521, false, "ECDSA P-521"},
           {"", "Ed25519", 256, false, "ed25519"},
           {"", "brainpoolP256r1", 256, false, "unknown-256-bit"},
       }) {
    HsmCommonKeyFields m;
    m.PkixParameterSetName = c.pkix;
    m.Curve = c.curve;
    m.Bits = c.bits;
    // Two bytes are enough because only the presence of a modulus counts here. The size in the
    // name comes from Bits, which is why this short value can still yield "RSA 4096".
    if (c.modulus) m.Modulus = {0xC1, 0x01};
    EXPECT_EQ(mapKeyParam(m), c.want) << c.want;
  }
}

// An Ed25519 point may arrive as a DER OCTET STRING of 34 bytes or as the bare 32 bytes, and both
// must give a key. A length between the two gives an empty key. The parameter name is accepted in
// lower and upper case.
TEST(ProviderTables, Ed25519PointIsUnwrappedFromItsOctetString) {
  crypto::PKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  base::Bytes raw(32);
  size_t len = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(ed.get(), raw.data(), &len), 1);
  // The DER header of the point: tag 0x04 for OCTET STRING, then the length 0x20, which is 32.
  base::Bytes wrapped = {0x04, 0x20};
  wrapped.insert(wrapped.end(), raw.begin(), raw.end());

  HsmCommonKeyFields m;
  m.ECPoint = wrapped;
  crypto::PublicKey k = reconstructPublicKey(m, "ed25519");
  ASSERT_EQ(k.kind(), K::Ed25519);
  EXPECT_TRUE(k.Equal(crypto::PublicKey::FromEVP(ed.get())));
  m.ECPoint = raw;
  EXPECT_EQ(reconstructPublicKey(m, "ED25519").kind(), K::Ed25519);
  m.ECPoint.assign(wrapped.begin(), wrapped.end() - 1);  // 33 bytes
  EXPECT_TRUE(reconstructPublicKey(m, "ed25519").empty());
}

// With a modulus and an exponent present the key is rebuilt as RSA whatever the parameter name
// says, hence "whatever". An exponent that does not fit yields an empty key rather than a
// truncated one.
TEST(ProviderTables, RSAKeyFromModulusAndExponent) {
  crypto::PKeyPtr rsa(EVP_RSA_gen(2048));
  HsmCommonKeyFields m;
  m.Modulus = bnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_N);
  m.Exponent = {0x00, 0x01, 0x00, 0x01};  // leading zeros are no size
  crypto::PublicKey k = reconstructPublicKey(m, "whatever");
  ASSERT_EQ(k.kind(), K::RSA);
  EXPECT_TRUE(k.Equal(crypto::PublicKey::FromEVP(rsa.get())));
  // The value is 2^63 + 1, so it needs all 64 bits and no leading zero can be dropped to make it
  // fit.
  m.Exponent = {0x80, 0, 0, 0, 0, 0, 0, 1};  // beyond a signed 64-bit integer
  EXPECT_TRUE(reconstructPublicKey(m, "RSA 2048").empty());
}

// A raw signature is r and s in equal halves. The bytes 1 to 64 put 1..32 in r and 33..64 in s, so
// swapped or shifted halves would show up in the comparison.
TEST(ProviderTables, ECDSASignaturesBroughtToDER) {
  base::Bytes raw(64);
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(i + 1);
  base::Bytes der = ecdsaSigToDER(raw);
  const unsigned char* p = der.data();
  crypto::ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(sig);
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  base::Bytes rb(32), sb(32);
  // The padded form restores the full 32 bytes. Plain BN_bn2bin would drop leading zero bytes and
  // give a shorter value.
  BN_bn2binpad(r, rb.data(), 32);
  BN_bn2binpad(s, sb.data(), 32);
  EXPECT_EQ(rb, base::Bytes(raw.begin(), raw.begin() + 32));
  EXPECT_EQ(sb, base::Bytes(raw.begin() + 32, raw.end()));

  // Neither integer here has its top bit set, so the DER form is 2 + 34 + 34 = 70 bytes. An even
  // length alone must therefore not be taken as a sign of a raw signature, or the value would be
  // wrapped a second time.
  EXPECT_EQ(ecdsaSigToDER(der), der);  // already DER (and of even length)
  // 63 bytes cannot be split into two equal halves, and such input is handed back unchanged.
  base::Bytes odd(raw.begin(), raw.end() - 1);
  EXPECT_EQ(ecdsaSigToDER(odd), odd);
  EXPECT_TRUE(ecdsaSigToDER({}).empty());
}

// The length 65 fits the one-byte DER form, giving 04 41 and a total of 67. The length 133 is
// above 127 and needs the long form 04 81 85, which makes 136. The third byte in the first case is
// already the start of the point.
TEST(ProviderTables, PeerPointsAsOctetStrings) {
  base::Bytes p256(65, 0x04), p521(133, 0x04);
  base::Bytes w = wrapOctetString(p256);
  ASSERT_EQ(w.size(), 67u);
  EXPECT_EQ(base::HexEncode(base::ByteSpan(w).first(3)), "044104");
  w = wrapOctetString(p521);
  ASSERT_EQ(w.size(), 136u);
  EXPECT_EQ(base::HexEncode(base::ByteSpan(w).first(3)), "048185");
}

// Checks the PKCS #11 numbers for a digest and for its MGF1 variant together, since a PSS
// parameter carries both and they must name the same hash. No hash, or one outside the table such
// as SHA3-256, falls back to the SHA-256 pair.
TEST(ProviderTables, HashAndMGFNumbers) {
  using H = crypto::Hash;
  struct Case {
    H h;
    uint64_t mech, mgf;
  };
  for (const Case& c : std::initializer_list<Case>{{H::SHA1, 0x220, 1},
                                                   {H::SHA224, 0x255, 5},
                                                   {H::SHA256, 0x250, 2},
                                                   {H::SHA384, 0x260, 3},
                                                   {H::SHA512, 0x270, 4},
                                                   {H::None, 0x250, 2},
                                                   {H::SHA3_256, 0x250, 2}}) {
    EXPECT_EQ(cryptokiHashMech(c.h), c.mech) << crypto::ToString(c.h);
    EXPECT_EQ(cryptokiMGF1(c.h), c.mgf) << crypto::ToString(c.h);
  }
  for (H h : {H::SHA1, H::SHA224, H::SHA256, H::SHA384, H::SHA512}) {
    base::ByteSpan prefix = pkcs1DigestInfoPrefix(h);
    // The prefix is a DigestInfo SEQUENCE whose OCTET STRING holds exactly the digest.
    ASSERT_FALSE(prefix.empty());
    EXPECT_EQ(prefix[0], 0x30);
    // The second byte counts what follows the first two, digest included. For SHA-256 it is 49,
    // and 49 + 2 equals the 19 prefix bytes plus 32 digest bytes.
    EXPECT_EQ(prefix[1] + 2u, prefix.size() + crypto::HashSize(h));
    EXPECT_EQ(prefix.back(), crypto::HashSize(h));
  }
  // An empty prefix is the answer for a hash that has none, so a caller can tell that there is
  // nothing to prepend.
  EXPECT_TRUE(pkcs1DigestInfoPrefix(H::SHA3_256).empty());
  EXPECT_TRUE(pkcs1DigestInfoPrefix(H::None).empty());
}

// Each case gives options and data and states the exact request. Mechanism is the raw operation
// asked for, while ClientMechanism names the form with the hash: RSA with SHA-256 sends 1 and 64.
// PKCS #1 data gets the DigestInfo prefix in front, whereas ECDSA, PSS and ML-DSA data goes out as
// given.
TEST(ProviderSignRequest, MechanismsDataAndParameters) {
  base::Bytes d32(32, 0xAB), d64(64, 0xCD), d20(20, 0x11);
  auto opts = [](Mechanism m, crypto::Hash h) {
    SignOpts o;
    o.Mechanism = m;
    o.HashFunc = h;
    return o;
  };
  const std::string p256 = "MDEwDQYJYIZIAWUDBAIBBQAEIA==";  // the SHA-256 DigestInfo prefix
  struct Case {
    std::string name;
    SignOpts o;
    base::Bytes data;
    std::string want;
  };
  // Pre-hash ML-DSA moves the hash choice into the parameter block: Mechanism 31 outside, 38
  // inside. Deterministic signing appears as HedgeVariant 2, and the SLH-DSA case below, which
  // leaves the flag alone, has no HedgeVariant member.
  SignOpts det = opts(CKM_HASH_ML_DSA_SHA512, crypto::Hash::None);
  det.Deterministic = true;
  det.ClientMechanism = 0x1234;  // not sent for pre-hash ML-DSA
  // A context by itself is enough to create a parameter block. The bytes "ctx" appear as "Y3R4",
  // and the plain ML-DSA case without a context sends no Parameter member.
  SignOpts ctxOnly = opts(CKM_ML_DSA, crypto::Hash::None);
  ctxOnly.Context = base::ToBytes("ctx");
  // The explicit client mechanism disagrees with the hash on purpose. SHA-256 would give 4164, and
  // the expected 4165 shows that the explicit value wins.
  SignOpts client = opts(CKM_ECDSA, crypto::Hash::SHA256);
  client.ClientMechanism = CKM_ECDSA_SHA384;
  SignOpts slh = opts(CKM_HASH_SLH_DSA_SHAKE256, crypto::Hash::None);
  // In the PSS cases the salt is as long as the digest of the chosen hash, 64 for SHA-512. With no
  // hash the parameters take the SHA-256 values and a salt of 32, even though the mechanism names
  // SHA-1 and the data is 20 bytes.
  for (const Case& c : std::vector<Case>{
           {"rsa default", DefaultSignOpts("RSA 2048"), d32,
            R"({"KeyId":"","Mechanism":1,"ClientMechanism":64,"Data":")" +
                base::Base64Encode(cat(*base::Base64Decode(p256), d32)) + R"("})"},
           {"ecdsa default", DefaultSignOpts("ECDSA P-384"), d32,
            R"({"KeyId":"","Mechanism":4161,"ClientMechanism":4164,"Data":")" + base::Base64Encode(d32) + R"("})"},
           {"rsa pkcs no hash", opts(CKM_RSA_PKCS, crypto::Hash::None), d32,
            R"({"KeyId":"","Mechanism":1,"ClientMechanism":1,"Data":")" + base::Base64Encode(d32) + R"("})"},
           // The prefix follows the hash choice, not the mechanism's hash.
           {"sha1 mechanism sha256 hash", opts(CKM_SHA1_RSA_PKCS, crypto::Hash::SHA256), d32,
            R"({"KeyId":"","Mechanism":1,"ClientMechanism":6,"Data":")" +
                base::Base64Encode(cat(*base::Base64Decode(p256), d32)) + R"("})"},
           {"pss sha512", opts(CKM_RSA_PKCS_PSS, crypto::Hash::SHA512), d64,
            R"({"KeyId":"","Mechanism":13,"ClientMechanism":69,"Parameter":{"ParameterType":"PKCSPSS",)"
            R"("HashAlg":624,"MGF":4,"SaltLen":64},"Data":")" +
                base::Base64Encode(d64) + R"("})"},
           {"pss no hash", opts(CKM_SHA1_RSA_PKCS_PSS, crypto::Hash::None), d20,
            R"({"KeyId":"","Mechanism":13,"ClientMechanism":14,"Parameter":{"ParameterType":"PKCSPSS",)"
            R"("HashAlg":592,"MGF":2,"SaltLen":32},"Data":")" +
                base::Base64Encode(d20) + R"("})"},
           {"client mechanism passed on", client, d32,
            R"({"KeyId":"","Mechanism":4161,"ClientMechanism":4165,"Data":")" + base::Base64Encode(d32) + R"("})"},
           {"hash ml-dsa deterministic", det, d64,
            R"({"KeyId":"","Mechanism":31,"Parameter":{"ParameterType":"HashSignAdditionalContext",)"
            R"("HedgeVariant":2,"Mechanism":38},"Data":")" +
                base::Base64Encode(d64) + R"("})"},
           {"hash slh-dsa", slh, d64,
            R"({"KeyId":"","Mechanism":52,"Parameter":{"ParameterType":"HashSignAdditionalContext",)"
            R"("Mechanism":63},"Data":")" +
                base::Base64Encode(d64) + R"("})"},
           {"ml-dsa plain", opts(CKM_ML_DSA, crypto::Hash::None), d20,
            R"({"KeyId":"","Mechanism":29,"ClientMechanism":29,"Data":")" + base::Base64Encode(d20) + R"("})"},
           {"ml-dsa context", ctxOnly, d20,
            R"({"KeyId":"","Mechanism":29,"ClientMechanism":29,"Parameter":{"ParameterType":"SignAdditionalContext",)"
            R"("ContextData":"Y3R4"},"Data":")" +
                base::Base64Encode(d20) + R"("})"},
           {"eddsa", DefaultSignOpts("ed25519"), d20,
            R"({"KeyId":"","Mechanism":4183,"ClientMechanism":4183,"Data":")" + base::Base64Encode(d20) + R"("})"},
       }) {
    // KeyId is present but empty in each expected text: signRequest knows nothing of the key, and
    // the field is written even when it has no value.
    EXPECT_EQ(enc(ToJSON(signRequest(c.data, c.o))), c.want) << c.name;
  }
}

// The two mappings are not full inverses. Removing the hash works for ECDSA with SHA-1, but adding
// SHA-1 to plain ECDSA leaves it plain. A mechanism that already names a hash keeps it, even if
// another hash is passed.
TEST(ProviderSignRequest, RawAndHashThenSignForms) {
  EXPECT_EQ(rawMechanism(CKM_SHA224_RSA_PKCS), CKM_RSA_PKCS);
  EXPECT_EQ(rawMechanism(CKM_SHA224_RSA_PKCS_PSS), CKM_RSA_PKCS_PSS);
  EXPECT_EQ(rawMechanism(CKM_ECDSA_SHA1), CKM_ECDSA);
  EXPECT_EQ(rawMechanism(CKM_EDDSA), CKM_EDDSA);
  EXPECT_EQ(hashThenSignMechanism(CKM_RSA_PKCS_PSS, crypto::Hash::SHA384), CKM_SHA384_RSA_PKCS_PSS);
  EXPECT_EQ(hashThenSignMechanism(CKM_ECDSA, crypto::Hash::SHA512), CKM_ECDSA_SHA512);
  EXPECT_EQ(hashThenSignMechanism(CKM_ECDSA, crypto::Hash::SHA1), CKM_ECDSA);
  EXPECT_EQ(hashThenSignMechanism(CKM_SHA256_RSA_PKCS, crypto::Hash::SHA512), CKM_SHA256_RSA_PKCS);
}

// Issues three certificates with separate keys before each test, so that comparing public keys
// reveals which record an object's key was taken from.
class ProviderCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = testing::IssueCert({.cn = "A"});
    b = testing::IssueCert({.cn = "B"});
    c = testing::IssueCert({.cn = "C"});
  }
  // Every certificate record gets the label "cert", which lets a test recognise in a listing that
  // an entry came from a certificate.
  static HsmCertificateObject certRec(std::string keyID, std::string keyContext, X509* x) {
    auto r = record<HsmCertificateObject>(std::move(keyID), std::move(keyContext), "cert");
    r.Value = crypto::CertDER(x);
    return r;
  }
  testing::KeyCert a, b, c;
};

// The response is filled in the opposite order to the expected listing: key pairs come first, then
// lone public keys, then lone certificates. Records join when both KeyId and KeyContext agree, and
// a record that was joined no longer appears as an entry of its own.
TEST_F(ProviderCacheTest, ListingOrderAndPairing) {
  HsmObjectsResponse resp;
  // Listed last: a certificate alone, and one whose key pair takes it.
  resp.Certificates.push_back(certRec("lonecert", "", c.cert.get()));
  // This certificate holds key a, while the private record it pairs with below carries the point
  // of key c. Finding a in the result proves that the certificate was preferred.
  resp.Certificates.push_back(certRec("abc", "k1", a.cert.get()));
  // A public key alone, and one paired with a private key.
  auto lonePub = record<HsmPublicKeyObject>("lonepub", "", "pub alone");
  lonePub.Curve = "P-256";
  lonePub.ECPoint = ecPoint(b.key.get());
  lonePub.Verify = true;
  resp.PublicKeys.push_back(lonePub);
  auto pairedPub = record<HsmPublicKeyObject>("nocert", "", "ignored");
  pairedPub.Curve = "P-256";
  pairedPub.ECPoint = ecPoint(b.key.get());
  resp.PublicKeys.push_back(pairedPub);
  // Key pairs: one with a certificate (its key wins over the material), one
  // whose key comes from its public-key record, one with its own material only.
  resp.PrivateKeys.push_back(privEC("abc", "k1", "with cert", c.key.get()));
  auto nocert = privEC("nocert", "", "from public record", c.key.get());
  // With its own point removed, the private record can get a key only from the public record of
  // the same name, which holds key b.
  nocert.ECPoint.clear();
  nocert.Extractable = true;
  nocert.Encipherment = true;
  resp.PrivateKeys.push_back(nocert);
  resp.PrivateKeys.push_back(privEC("own", "", "own material", a.key.get()));

  auto cache = buildObjectCache(resp);
  std::vector<std::string> ids, types;
  for (const auto& o : cache->objects) ids.push_back(o.ID), types.push_back(o.Type);
  // A composite ID is KeyId and KeyContext joined by a colon, and just the KeyId when the context
  // is empty.
  EXPECT_EQ(ids, (std::vector<std::string>{"abc:k1", "nocert", "own", "lonepub", "lonecert"}));
  EXPECT_EQ(types, (std::vector<std::string>{"keypair", "keypair", "keypair", "publickey", "certificate"}));

  const CryptokiObject& withCert = cache->objects[0];
  EXPECT_EQ(withCert.KeyContext, "k1");
  EXPECT_EQ(withCert.KeyParam, "ECDSA P-256");
  EXPECT_EQ(withCert.Fingerprint, base::Base64Encode(base::AsBytes("id-abc-k1")));
  ASSERT_TRUE(withCert.Certificate);
  EXPECT_TRUE(withCert.PublicKey.Equal(crypto::PublicKey::FromEVP(a.key.get())));
  // The record sets Signing alone, yet derivation is expected as well for this EC key.
  // Encipherment stays off because the record does not claim it.
  EXPECT_TRUE(withCert.Usage.Signing && withCert.Usage.Derivation && !withCert.Usage.Encipherment);
  EXPECT_FALSE(withCert.Exportable);
  EXPECT_EQ(cache->byID.at("abc:k1")->certDER, crypto::CertDER(a.cert.get()));

  const CryptokiObject& fromPub = cache->objects[1];
  EXPECT_TRUE(fromPub.PublicKey.Equal(crypto::PublicKey::FromEVP(b.key.get())));
  EXPECT_TRUE(fromPub.Exportable && fromPub.Usage.Encipherment);
  EXPECT_TRUE(cache->objects[2].PublicKey.Equal(crypto::PublicKey::FromEVP(a.key.get())));

  const CryptokiObject& pub = cache->objects[3];
  // A public record expresses its use through Verify, and the object reports that as signing
  // usage.
  EXPECT_TRUE(pub.Usage.Signing && pub.Usage.Derivation && !pub.Exportable);
  const CryptokiObject& cert = cache->objects[4];
  // A lone certificate still offers the public key it contains, but it has no parameter name and
  // no usage. The JSON accordingly has no member for the parameter name or the key context, while
  // the false flags are written out.
  EXPECT_TRUE(cert.KeyParam.empty());
  EXPECT_FALSE(cert.Usage.Signing || cert.Usage.Derivation);
  EXPECT_TRUE(cert.PublicKey.Equal(crypto::PublicKey::FromEVP(c.key.get())));
  EXPECT_EQ(enc(cert.ToJSON()),
            R"({"id":"lonecert","label":"cert","type":"certificate","usage":{"signing":false,"encipherment":false,)"
            R"("derivation":false},"exportable":false,"imported":false,"locked":false,"fingerprint":")" +
                base::Base64Encode(base::AsBytes("id-lonecert-")) + R"("})");
}

// Covers repeated names and records that cannot be turned into keys or certificates. Bad material
// must not remove an entry from the listing; the entry just lacks the part that could not be read.
TEST_F(ProviderCacheTest, DuplicatesAndUnreadableMaterial) {
  HsmObjectsResponse resp;
  resp.PrivateKeys.push_back(privEC("dup", "", "first", a.key.get()));
  resp.PrivateKeys.push_back(privEC("dup", "", "second", b.key.get()));
  auto pub1 = record<HsmPublicKeyObject>("pubdup", "", "first public");
  auto pub2 = record<HsmPublicKeyObject>("pubdup", "", "second public");
  resp.PublicKeys = {pub1, pub2};
  auto bad = certRec("badcert", "", a.cert.get());
  // Half of a DER certificate still starts correctly but ends before its stated length, so parsing
  // fails.
  bad.Value.resize(bad.Value.size() / 2);
  resp.Certificates = {bad, certRec("badcert", "", b.cert.get())};
  auto broken = privEC("broken", "", "broken", a.key.get());
  // Ten bytes are too few for a P-256 point in either compressed or uncompressed form.
  broken.ECPoint.resize(10);
  resp.PrivateKeys.push_back(broken);

  auto cache = buildObjectCache(resp);
  std::vector<std::string> labels;
  for (const auto& o : cache->objects) labels.push_back(o.Label);
  // Both private records are listed and lookups find the later; of lone
  // public keys and certificates only the first of a composite key is listed,
  // and a certificate that does not parse is listed without one.
  EXPECT_EQ(labels, (std::vector<std::string>{"first", "second", "broken", "first public", "cert"}));
  auto k = lookupRef(*cache, ref("dup"));
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)->obj.Label, "second");
  EXPECT_FALSE(cache->objects[4].Certificate);
  // The original bytes are kept even though they do not parse, so the damaged first record, not
  // the good second one, is what the entry holds.
  EXPECT_EQ(cache->byID.at("badcert")->certDER, bad.Value);
  // Material that rebuilds no key: listed without a public key; still an EC key by its set.
  EXPECT_TRUE(cache->objects[2].PublicKey.empty());
  EXPECT_TRUE(isECKey(cache->objects[2]));
  // A key pair whose certificate does not parse falls back to its material.
  HsmObjectsResponse r2;
  r2.PrivateKeys.push_back(privEC("x", "", "x", a.key.get()));
  r2.Certificates.push_back(bad);
  r2.Certificates.back().KeyId = "x";
  auto c2 = buildObjectCache(r2);
  EXPECT_FALSE(c2->objects[0].Certificate);
  EXPECT_TRUE(c2->objects[0].PublicKey.Equal(crypto::PublicKey::FromEVP(a.key.get())));
  // The unreadable certificate still counts as used by the key pair and is not listed again on its
  // own.
  EXPECT_EQ(c2->objects.size(), 1u);
}

// Sets up names that overlap: one KeyId with two contexts, one with a single context, one both
// with and without a context, and two equal labels. The order tried is ID, then fingerprint, then
// label, and more than one match is an error rather than a silent choice.
TEST_F(ProviderCacheTest, ReferencesResolveDeterministically) {
  HsmObjectsResponse resp;
  resp.PrivateKeys.push_back(privEC("abc", "k1", "Signing key", a.key.get()));
  resp.PrivateKeys.push_back(privEC("abc", "k2", "Backup key", b.key.get()));
  resp.PrivateKeys.push_back(privEC("solo", "ctx", "Same label", a.key.get()));
  resp.PrivateKeys.push_back(privEC("plain", "", "Same label", b.key.get()));
  resp.PrivateKeys.push_back(privEC("plain", "p1", "Context of plain", c.key.get()));
  // A label that equals another key's fingerprint.
  std::string fpSolo = base::Base64Encode(base::AsBytes("id-solo-ctx"));
  resp.PrivateKeys.push_back(privEC("tricky", "", fpSolo, c.key.get()));
  auto cache = buildObjectCache(resp);

  // Turns either outcome into a string so that hits and misses can be compared in the same way.
  // Inside the lambda the parameter hides the helper function ref.
  auto id = [&](const CryptokiObjectRef& ref) -> std::string {
    auto k = lookupRef(*cache, ref);
    return k ? (*k)->obj.ID : "error: " + k.error().Message();
  };
  EXPECT_EQ(id(ref("abc:k2")), "abc:k2");
  EXPECT_EQ(id(ref("solo")), "solo:ctx");  // a bare KeyId with one context
  EXPECT_EQ(id(ref("plain")), "plain");    // the exact ID wins over plain:p1
  EXPECT_EQ(id(ref("plain:p1")), "plain:p1");
  // A key context that was given must match: no fall-back to the bare ID.
  EXPECT_EQ(id(ref("abc:k9")), "error: key not found");
  EXPECT_EQ(id(ref("solo:other")), "error: key not found");
  // Fingerprint over label, and an ID that misses falls through to them.
  EXPECT_EQ(id(ref("", "Signing key", fpSolo)), "solo:ctx");
  EXPECT_EQ(id(ref("", "", fpSolo)), "solo:ctx");
  // The same text was given as a fingerprint one line earlier and found solo:ctx. Given as a label
  // it must find the key that carries it as its label, so the two parts are not searched
  // interchangeably.
  EXPECT_EQ(id(ref("", fpSolo)), "tricky");
  EXPECT_EQ(id(ref("nope", "Backup key")), "abc:k2");
  EXPECT_EQ(id(ref("", "nope")), "error: key not found");
  EXPECT_EQ(id(ref("")), "error: key not found");

  // "abc" fits both contexts and neither has that exact ID, unlike "plain" above. The message
  // names the candidates in listing order, with labels, so that the user can pick a full ID.
  auto amb = lookupRef(*cache, ref("abc"));
  ASSERT_FALSE(amb);
  EXPECT_TRUE(amb.error().Is(ErrAmbiguousKey));
  EXPECT_EQ(amb.error().Message(),
            "reference matches more than one key: key ID \"abc\" names 2 keys: \"abc:k1\" (label \"Signing key\"), "
            "\"abc:k2\" (label \"Backup key\"); use one of their IDs");
  amb = lookupRef(*cache, ref("", "Same label"));
  ASSERT_FALSE(amb);
  EXPECT_THAT(amb.error().Message(), HasSubstr("label \"Same label\" names 2 keys: \"solo:ctx\""));
  EXPECT_THAT(amb.error().Message(), HasSubstr("\"plain\" (label \"Same label\")"));
}

// Listing answers come from the network: damaged records never crash the
// conversion, and whatever is listed can be looked up again.
TEST(ProviderRobustness, DamagedListingRecords) {
  testing::KeyCert kc = testing::IssueCert({.cn = "R", .keyKind = "RSA"});
  crypto::PKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  HsmObjectsResponse resp;
  auto rsa = record<HsmPrivateKeyObject>("rsa", "c", "rsa");
  rsa.Bits = 2048;
  rsa.Modulus = bnParam(kc.key.get(), OSSL_PKEY_PARAM_RSA_N);
  rsa.Exponent = bnParam(kc.key.get(), OSSL_PKEY_PARAM_RSA_E);
  resp.PrivateKeys.push_back(rsa);
  auto edRec = record<HsmPrivateKeyObject>("ed", "", "ed");
  edRec.Curve = "Ed25519";
  // Filling with 0x04 also sets the OCTET STRING tag in the first byte. The next line sets the
  // length to 32, which leaves 32 content bytes.
  edRec.ECPoint.assign(34, 0x04);
  edRec.ECPoint[1] = 0x20;
  resp.PrivateKeys.push_back(edRec);
  auto ml = record<HsmPublicKeyObject>("ml", "", "ml");
  ml.PkixParameterSetName = "ML-DSA44";
  // 1312 bytes is the length of an ML-DSA-44 public key, so the undamaged seed has the right size
  // for that set.
  ml.Value.assign(1312, 0x5A);
  resp.PublicKeys.push_back(ml);
  auto bp = record<HsmPublicKeyObject>("bp", "", "bp");
  bp.PkixParameterSetName = "Brainpool P-256r1";
  bp.ECPoint = ecPoint(testing::IssueCert({.cn = "E"}).key.get());
  resp.PublicKeys.push_back(bp);
  // The certificate shares KeyId and context with the RSA private key, so the pairing code runs on
  // the damaged data too.
  auto cert = record<HsmCertificateObject>("rsa", "c", "cert");
  cert.Value = crypto::CertDER(kc.cert.get());
  resp.Certificates.push_back(cert);
  std::string seed = enc(ToJSON(resp));

  testing::ForEachMutation(base::AsBytes(seed), 16, testing::RobustnessIterations(300), [](const testing::Mutation& m) {
    auto j = base::ParseJSON(base::AsText(m.data), 64);
    // Many mutations break the JSON itself or the type of a field. They end here or at FromJSON,
    // and only listings that still decode reach the cache.
    if (!j) return;
    HsmObjectsResponse r;
    if (!FromJSON(*j, r)) return;
    auto cache = buildObjectCache(r);
    for (const auto& o : cache->objects) {
      auto k = lookupRef(*cache, ref(o.ID));
      // Damage may make two IDs equal or alike, so an ambiguous reference is allowed. A listed ID
      // that is not found would fail the test.
      EXPECT_TRUE(k || k.error().Is(ErrAmbiguousKey)) << m.what;
    }
  }, false);

  // The certificate bytes themselves, damaged.
  testing::ForEachMutation(cert.Value, 17, testing::RobustnessIterations(200), [&](const testing::Mutation& m) {
    HsmObjectsResponse r;
    r.Certificates.push_back(cert);
    r.Certificates[0].Value = m.data;
    r.PrivateKeys.push_back(rsa);
    auto cache = buildObjectCache(r);
    // However the certificate is damaged, it belongs to the RSA key pair by name, so exactly one
    // object must remain and no separate certificate entry may appear.
    EXPECT_EQ(cache->objects.size(), 1u) << m.what;
  });
}

// Starts from a raw signature of two 48-byte halves, which becomes 102 bytes of DER. A damaged
// value may be taken for a raw one and wrapped again. That adds two integer headers, up to two
// sign bytes and the outer header, 8 bytes for this length, so a growth of 16 is a generous limit.
TEST(ProviderRobustness, DamagedSignatures) {
  base::Bytes der = ecdsaSigToDER(base::Bytes(96, 0x7F));
  testing::ForEachMutation(der, 18, testing::RobustnessIterations(300), [](const testing::Mutation& m) {
    base::Bytes out = ecdsaSigToDER(m.data);
    EXPECT_LE(out.size(), m.data.size() + 16) << m.what;
  });
}

}  // namespace
}  // namespace tolvane::keyring::zolhsm
