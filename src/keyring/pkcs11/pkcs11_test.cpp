/*
 * Checks the pure helpers of the keyring on keys and byte strings made here, so no token or module
 * is needed. attrsOf turns a generated key into the attributes a token would hold, and
 * publicKeyFromAttrs must turn them back into an equal key, whichever way the point was written.
 * Other cases compare signMechanism, ecdsaToDER and resolveIndex with values worked out by hand.
 * The last test goes through New itself, but with a path that has no file, so it ends before a
 * token is looked for.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "base/encoding.h"
#include "crypto/der/der.h"
#include "keyring/pkcs11/internal.h"
#include "keyring/pkcs11/pkcs11.h"
#include "support/status_matchers.h"
#include "support/testkeys.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;

namespace tolvane::keyring::pkcs11 {
namespace {

namespace der = crypto::der;
using crypto::Hash;
using Kind = crypto::PublicKey::Kind;

// Takes the decoded value without a check, so it suits only literals known to be valid
// hexadecimal.
base::Bytes hex(std::string_view h) { return *base::HexDecode(h); }

// The attributes a token would give for `key`'s public half, the point bare
// or wrapped in an OCTET STRING.
PublicKeyAttrs attrsOf(EVP_PKEY* key, bool wrapPoint) {
  // The attributes are cut out of the key's SubjectPublicKeyInfo, SEQUENCE { SEQUENCE { OID,
  // params }, BIT STRING }. The reads consume the input, so they must keep this order.
  PublicKeyAttrs a;
  auto spki = crypto::MarshalPKIX(key);
  EXPECT_TRUE(spki);
  der::Reader r(*spki);
  auto seq = r.ReadSequence();
  auto alg = seq->ReadSequence();
  auto oid = alg->ReadOID();
  auto bits = seq->ReadBitString();
  // An RSA BIT STRING holds a further SEQUENCE of modulus and exponent, which a token gives as two
  // separate attributes. `wrapPoint` has no effect on this branch.
  if (*oid == der::oid::RSAEncryption) {
    a.KeyType = {CKK_RSA};
    der::Reader k(bits->bytes);
    auto ks = k.ReadSequence();
    auto n = ks->ReadUnsignedInteger();
    auto e = ks->ReadUnsignedInteger();
    a.Modulus.assign(n->begin(), n->end());
    a.PublicExponent.assign(e->begin(), e->end());
    return a;
  }
  if (*oid == der::oid::ECPublicKey) {
    a.KeyType = {CKK_EC};
    // `full` keeps the tag and length, since publicKeyFromAttrs puts ECParams into its own
    // SEQUENCE as raw DER.
    auto params = alg->Read();
    a.ECParams.assign(params->full.begin(), params->full.end());
  } else {
    a.KeyType = {CKK_EC_EDWARDS, 0, 0, 0, 0, 0, 0, 0};  // eight octets, least significant first
  }
  // For P-256 the bare point has 65 octets and the wrapped one 67: 04 41 and then the point.
  a.ECPoint = wrapPoint ? der::TLV(der::kOctetString, bits->bytes) : base::Bytes(bits->bytes.begin(), bits->bytes.end());
  return a;
}

// The first multiple k*G of the P-256 base point whose bare encoding reads as
// a DER OCTET STRING: 0x04, then X[0] == 0x3F, the length of the 63 bytes after it.
base::Bytes p256PointThatLooksWrapped(crypto::PKeyPtr& keyOut) {
  // X[0] is 0x3F for about one point in 256, so a search through small multiples ends long before
  // the bound. Starting from 1 each time gives the same point on every run.
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BN_CTX* bn = BN_CTX_new();
  BIGNUM* k = BN_new();
  EC_POINT* pt = EC_POINT_new(g);
  base::Bytes out;
  for (unsigned long i = 1; i < 100000 && out.empty(); ++i) {
    BN_set_word(k, i);
    EC_POINT_mul(g, pt, k, nullptr, nullptr, bn);
    // An uncompressed P-256 point is 1 + 2 * 32 = 65 octets. Read as DER, 04 3F announces 63
    // octets of content, and 2 + 63 is again 65, so the whole value parses.
    base::Bytes enc(65);
    EC_POINT_point2oct(g, pt, POINT_CONVERSION_UNCOMPRESSED, enc.data(), enc.size(), bn);
    if (enc[1] == 0x3F) out = enc;
  }
  EC_POINT_free(pt);
  BN_free(k);
  BN_CTX_free(bn);
  EC_GROUP_free(g);
  auto key = xverify::ECDSAPublicKey("ECDSA P-256", out);
  EXPECT_TRUE(key);
  // `key` ends with this function, so the caller gets a duplicate that it owns.
  keyOut.reset(EVP_PKEY_dup(key->evp()));
  return out;
}

TEST(ECPoint, WrappedAndBarePointsGiveTheSameKey) {
  // These kinds cover the EC branch with points of 65 and 97 octets, a curve outside the NIST
  // ones, and the Ed25519 branch with its fixed 32 octets.
  for (std::string_view kind : {"P-256", "P-384", "EC:brainpoolP256r1", "ED25519"}) {
    SCOPED_TRACE(kind);
    auto key = testing::GenerateKey(kind);
    ASSERT_TRUE(key);
    crypto::PublicKey wrapped = publicKeyFromAttrs(attrsOf(key.get(), true));
    crypto::PublicKey bare = publicKeyFromAttrs(attrsOf(key.get(), false));
    ASSERT_FALSE(wrapped.empty());
    EXPECT_TRUE(wrapped.Equal(bare));
    auto spki = crypto::MarshalPKIX(key.get());
    // Comparing the two forms with each other would miss an error common to both, so the result is
    // also held against the key read straight from the original SubjectPublicKeyInfo.
    auto want = xverify::PublicKeyFromSPKI(*spki);
    ASSERT_TRUE(want);
    EXPECT_TRUE(wrapped.Equal(*want));
  }
}

TEST(ECPoint, BarePointThatLooksLikeAnOctetStringIsTakenAsItStands) {
  crypto::PKeyPtr key;
  base::Bytes point = p256PointThatLooksWrapped(key);
  ASSERT_EQ(point.size(), 65u);
  ASSERT_TRUE(der::ParseElement(point));  // it does read as one OCTET STRING of 63 bytes
  // With the bare point, octetStringContent finds 63 octets, which is neither 65 nor 33, so
  // ecPointFromAttribute keeps the whole value.
  PublicKeyAttrs a = attrsOf(key.get(), false);
  ASSERT_EQ(a.ECPoint, point);
  crypto::PublicKey got = publicKeyFromAttrs(a);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.Equal(crypto::PublicKey::FromEVP(key.get())));
  // The same point truly wrapped has content of 65 octets. That is an allowed length, so this time
  // the wrapper comes off.
  EXPECT_TRUE(publicKeyFromAttrs(attrsOf(key.get(), true)).Equal(got));

  // An Ed25519 point beginning 04 1E reads as a 30-byte OCTET STRING.
  base::Bytes ed = hex("041e000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d");
  // The content would be 30 octets where Ed25519 needs 32, so here too the value is kept whole.
  // Reading the raw key back below shows that no octet was lost.
  PublicKeyAttrs e;
  e.KeyType = {CKK_EC_EDWARDS};
  e.ECPoint = ed;
  crypto::PublicKey edKey = publicKeyFromAttrs(e);
  ASSERT_EQ(edKey.kind(), Kind::Ed25519);
  size_t len = 32;
  base::Bytes raw(32);
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(edKey.evp(), raw.data(), &len), 1);
  EXPECT_EQ(raw, ed);
}

TEST(ECPoint, LengthsAndRefusals) {
  // The lengths are 1 + 2n and 1 + n for a coordinate of n octets: n = 32 gives 65 and 33, n = 48
  // gives 97 and 49.
  EXPECT_EQ(ecPointLengths(hex("06082a8648ce3d030107")), (std::vector<size_t>{65, 33}));      // P-256
  EXPECT_EQ(ecPointLengths(hex("06052b81040022")), (std::vector<size_t>{97, 49}));            // P-384
  EXPECT_EQ(ecPointLengths(hex("06092b2403030208010107")), (std::vector<size_t>{65, 33}));    // brainpoolP256r1
  EXPECT_TRUE(ecPointLengths(hex("130c656477617264733235353139")).empty());                   // "edwards25519"
  // This is a well-formed OID, but it matches no known curve and OpenSSL reads no group from it
  // either, so the coordinate length is 0 and the list empty.
  EXPECT_TRUE(ecPointLengths(hex("0603550403")).empty());                                     // not a curve
  EXPECT_TRUE(ecPointLengths({}).empty());

  // An Ed448 point (57 octets), bare or wrapped, gives no key.
  auto ed448 = testing::GenerateKey("ED448");
  ASSERT_TRUE(ed448);
  // An Ed448 key has the same key type as Ed25519, so the length alone turns it away. Wrapped, its
  // content of 57 octets is not 32, the value stays at 59 octets and fails the same check.
  EXPECT_TRUE(publicKeyFromAttrs(attrsOf(ed448.get(), false)).empty());
  EXPECT_TRUE(publicKeyFromAttrs(attrsOf(ed448.get(), true)).empty());
  // Missing halves and unknown types give no key.
  auto rsa = testing::GenerateKey("RSA");
  PublicKeyAttrs noExp = attrsOf(rsa.get(), false);
  noExp.PublicExponent.clear();
  EXPECT_TRUE(publicKeyFromAttrs(noExp).empty());
  PublicKeyAttrs dsa = attrsOf(rsa.get(), false);
  // Modulus and exponent are still present, which shows that the key type alone decides.
  dsa.KeyType = {0x01};  // CKK_DSA
  EXPECT_TRUE(publicKeyFromAttrs(dsa).empty());
  EXPECT_EQ(publicKeyFromAttrs(attrsOf(rsa.get(), false)).kind(), Kind::RSA);
  // Read with the most significant octet first, this would be 0x40 shifted up by 56 bits. A
  // shorter value, as in the next line, counts as if padded with zeros.
  EXPECT_EQ(keyTypeValue(hex("4000000000000000")), 0x40u);
  EXPECT_EQ(keyTypeValue(hex("03")), 3u);
  EXPECT_EQ(keyTypeValue({}), 0u);
}

TEST(KeyParam, FromThePublicKey) {
  struct Case {
    std::string_view kind, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"RSA", "RSA 2048"},
           {"P-256", "ECDSA P-256"},
           {"P-384", "ECDSA P-384"},
           {"P-521", "ECDSA P-521"},
           {"EC:brainpoolP256r1", "Brainpool P-256r1"},
           {"EC:brainpoolP512r1", "Brainpool P-512r1"},
           {"EC:secp256k1", "SEC P-256k1"},
           {"ED25519", "ed25519"},
           {"ED448", "ed448"},
       }) {
    SCOPED_TRACE(c.kind);
    auto key = testing::GenerateKey(c.kind);
    ASSERT_TRUE(key);
    // As the listing sees it: through the SubjectPublicKeyInfo reader.
    auto pub = xverify::PublicKeyFromSPKI(*crypto::MarshalPKIX(key.get()));
    ASSERT_TRUE(pub);
    EXPECT_EQ(keyParamOf(*pub), c.want);
    // The same name must come out however the key object was made: keyParamOf has separate
    // branches for Kind::ECDSA and Kind::ECExtra, and both can end in the same curve lookup.
    EXPECT_EQ(keyParamOf(crypto::PublicKey::FromEVP(key.get())), c.want);
  }
  // keyParamOf looks at the kind and the set name here, so zero octets do for the key. The name
  // loses its second hyphen: the text from position 7 of "ML-DSA-65" is "65", put after "ML-DSA".
  EXPECT_EQ(keyParamOf(crypto::PublicKey::FromRaw(Kind::MLDSA, "ML-DSA-65", base::Bytes(1952))), "ML-DSA65");
  EXPECT_EQ(keyParamOf(crypto::PublicKey::FromRaw(Kind::SLHDSA, "SLH-DSA-SHAKE-128s", base::Bytes(32))),
            "SLH-DSA-Shake-128s");
  EXPECT_EQ(keyParamOf(crypto::PublicKey::FromRaw(Kind::SLHDSA, "SLH-DSA-SHA2-256f", base::Bytes(64))),
            "SLH-DSA-SHA2-256f");
  EXPECT_EQ(keyParamOf({}), "");
  // And the default options of each now fit the key.
  EXPECT_EQ(DefaultSignOpts("Brainpool P-256r1").Mechanism, CKM_ECDSA_SHA256);
  EXPECT_EQ(DefaultSignOpts("ed25519").Mechanism, CKM_EDDSA);
}

TEST(SignMechanism, TokenMechanismAndOctets) {
  const base::Bytes digest(32, 0xAB);
  // These 19 octets end in 04 20, the header of a 32-octet digest. The outer length 0x31 is 49,
  // which is 17 remaining prefix octets plus 32.
  const base::Bytes sha256Prefix = hex("3031300d060960864801650304020105000420");
  base::Bytes withPrefix = sha256Prefix;
  withPrefix.insert(withPrefix.end(), digest.begin(), digest.end());
  struct Case {
    Mechanism asked;
    Hash hash;
    Mechanism token;
    base::Bytes data;
  };
  // RSA requests become CKM_RSA_PKCS over a DigestInfo, and ECDSA requests become CKM_ECDSA over
  // the digest as given. With plain CKM_RSA_PKCS the hash option decides whether a prefix is
  // added.
  for (const Case& c : std::vector<Case>{
           {CKM_SHA256_RSA_PKCS, Hash::None, CKM_RSA_PKCS, withPrefix},
           {CKM_SHA256_RSA_PKCS, Hash::SHA512, CKM_RSA_PKCS, withPrefix},  // the mechanism names the hash
           {CKM_RSA_PKCS, Hash::SHA256, CKM_RSA_PKCS, withPrefix},
           {CKM_RSA_PKCS, Hash::None, CKM_RSA_PKCS, digest},  // a block the caller formed
           {CKM_ECDSA_SHA384, Hash::SHA384, CKM_ECDSA, digest},
           {CKM_ECDSA, Hash::None, CKM_ECDSA, digest},
           {CKM_EDDSA, Hash::None, CKM_EDDSA, digest},
       }) {
    SCOPED_TRACE(MechanismName(c.asked));
    SignOpts o;
    o.Mechanism = c.asked;
    o.HashFunc = c.hash;
    auto plan = signMechanism(o, digest);
    ASSERT_THAT(plan, IsOk());
    EXPECT_EQ(plan->Mechanism, c.token);
    EXPECT_EQ(plan->Data, c.data);
  }
  EXPECT_EQ(withPrefix.size(), 51u);
  // The other DigestInfo prefixes (RFC 8017 section 9.2, note 1).
  struct Prefix {
    Mechanism m;
    std::string_view prefix;
  };
  for (const Prefix& p : std::initializer_list<Prefix>{
           {CKM_SHA1_RSA_PKCS, "3021300906052b0e03021a05000414"},
           {CKM_SHA224_RSA_PKCS, "302d300d06096086480165030402040500041c"},
           {CKM_SHA384_RSA_PKCS, "3041300d060960864801650304020205000430"},
           {CKM_SHA512_RSA_PKCS, "3051300d060960864801650304020305000440"},
       }) {
    SignOpts o;
    o.Mechanism = p.m;
    // The last octet of each prefix is the digest length (0x14 is 20, 0x40 is 64), so it gives the
    // size of a fitting input.
    const base::Bytes in(static_cast<size_t>(hex(p.prefix).back()), 0x11);
    auto plan = signMechanism(o, in);
    ASSERT_TRUE(plan);
    base::Bytes want = hex(p.prefix);
    want.insert(want.end(), in.begin(), in.end());
    EXPECT_EQ(plan->Data, want) << MechanismName(p.m);
  }

  SignOpts pss;
  pss.Mechanism = CKM_RSA_PKCS_PSS;
  EXPECT_EQ(signMechanism(pss, digest).error().Message(), "pkcs11: unsupported mechanism 0xd");
  SignOpts mldsa;
  mldsa.Mechanism = CKM_ML_DSA;
  EXPECT_EQ(signMechanism(mldsa, digest).error().Message(), "pkcs11: unsupported mechanism 0x1d");
  SignOpts sha3;
  sha3.Mechanism = CKM_RSA_PKCS;
  sha3.HashFunc = Hash::SHA3_256;
  EXPECT_EQ(signMechanism(sha3, digest).error().Message(), "pkcs11: unsupported RSA hash SHA3-256");
}

TEST(ECDSAToDER, FixedWidthBecomesDER) {
  // r with its high bit set gains a zero byte; s with leading zeros loses them.
  base::Bytes rs(64, 0);
  // r is 80 00 ... 01 and s is 5. r needs 33 octets to stay positive and s needs one, so the
  // SEQUENCE length is 2 + 33 + 2 + 1 = 38, or 0x26.
  rs[0] = 0x80;
  rs[31] = 0x01;
  rs[63] = 0x05;
  base::Bytes want = hex("3026022100800000000000000000000000000000000000000000000000000000000000000102"
                         "0105");
  EXPECT_EQ(ecdsaToDER(rs), want);
  // Already DER, empty or odd: unchanged.
  EXPECT_EQ(ecdsaToDER(want), want);
  EXPECT_EQ(ecdsaToDER({}), base::Bytes{});
  // Three octets cannot be split into two halves of equal width.
  EXPECT_EQ(ecdsaToDER(hex("010203")), hex("010203"));
}

TEST(ResolveRef, IDAndFingerprintWinOverAnEarlierLabel) {
  // An ID made from a handle gets no fingerprint, like a listed key without a readable public key.
  auto obj = [](std::string id, std::string label) {
    CryptokiObject o;
    o.ID = id;
    o.Fingerprint = id.starts_with("handle-") ? "" : id;
    o.Label = std::move(label);
    return o;
  };
  // Index 0 shares no ID with the others, while 1 and 2 have the same ID under different labels,
  // so the order of the search shows in the result.
  const std::vector<CryptokiObject> objs = {obj("01", "shared"), obj("02", "other"), obj("02", "dup"),
                                            obj("handle-7", "")};
  struct Case {
    std::string id, label, fingerprint;
    std::optional<size_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {"02", "shared", "", 1},  // the ID names the second; the label the first
           {"", "shared", "02", 1},
           {"", "other", "", 1},
           {"", "dup", "", 2},
           {"02", "", "", 1},  // two objects with one ID: the first
           {"handle-7", "", "", 3},
           {"", "", "", std::nullopt},
           {"09", "nothing", "", std::nullopt},
           {"09", "shared", "", 0},  // an ID that matches nothing falls back to the label
           // A name that is no label: the ID or fingerprint a listing showed.
           {"", "02", "", 1},
           {"", "01", "", 0},
           {"", "HANDLE-7", "", 3},
       }) {
    CryptokiObjectRef r;
    r.ID = c.id;
    r.Label = c.label;
    r.Fingerprint = c.fingerprint;
    EXPECT_EQ(resolveIndex(objs, r), c.want) << c.id << "/" << c.label << "/" << c.fingerprint;
  }
}

TEST(PKCS11Keyring, MissingLibrary) {
  // As the path does not exist, openSession skips the check of the file and the message comes from
  // opening the module. The PIN is not used on this path.
  Config cfg;
  cfg.LibraryPath = "/nonexistent/libmodule.so";
  cfg.PIN = "1234";
  auto p = New(cfg);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "pkcs11: failed to load library /nonexistent/libmodule.so: no such file");
  EXPECT_EQ(hexLower(hex("01AB")), "01ab");
}

}  // namespace
}  // namespace tolvane::keyring::pkcs11
