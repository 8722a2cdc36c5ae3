// Card key forms judged by libgcrypt, whose keygrips gpg-agent names keys by.
#include "drivers/gpg/cardkeys.h"

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "crypto/ossl.h"
#include "support/status_matchers.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::drivers::gpg {
namespace {

using tolvane::testing::GenerateKey;

// Judges the card's key forms from outside: a freshly generated OpenSSL key is wrapped as a
// keyring object, publicKeyToSExp encodes it, and libgcrypt parses that encoding and computes the
// keygrip which the driver's own must equal. The other tests compare against fixed literals, for
// the canonical encoding, key attributes, fingerprints, raw signatures and DigestInfo prefixes.
// The helpers share nothing but libgcrypt's one-time initialisation. No card and no agent takes
// part.
crypto::PublicKey pubOf(const crypto::PKeyPtr& k) { return crypto::PublicKey::FromEVP(k.get()); }

// The parameter label is independent of the key, so a test can pair a key with a label that does
// not describe it and see which of the two decides.
keyring::CryptokiObject objOf(const crypto::PKeyPtr& k, std::string kp) {
  keyring::CryptokiObject o;
  o.ID = "id";
  o.Label = "label";
  o.KeyParam = std::move(kp);
  o.PublicKey = pubOf(k);
  return o;
}

// libgcrypt's keygrip of a canonical S-expression, or "" when it rejects it.
std::string gcryptGrip(base::ByteSpan canon) {
  // libgcrypt wants gcry_check_version before its other calls, and the initialisation marked as
  // finished. A static initialiser does both exactly once, however many tests ask for a grip.
  static const bool ready = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
  // The expression must span the whole buffer. A malformed one, or one with bytes left over behind
  // its last parenthesis, yields "" here.
  if (gcry_sexp_canon_len(canon.data(), canon.size(), nullptr, nullptr) != canon.size()) return "";
  gcry_sexp_t s = nullptr;
  if (gcry_sexp_new(&s, canon.data(), canon.size(), 1) != 0) return "";
  unsigned char grip[20];
  // The grip is written into the local array and `ok` is null on failure, so the expression can be
  // released before the result is looked at.
  const unsigned char* ok = gcry_pk_get_keygrip(s, grip);
  gcry_sexp_release(s);
  return ok ? base::HexEncodeUpper(base::ByteSpan(grip, 20)) : "";
}

std::string text(base::ByteSpan b) { return std::string(base::AsText(b)); }

// Generates an RSA key of the given modulus size, or returns null as soon as one step fails. The
// returned pointer owns the key.
crypto::PKeyPtr rsaKey(int bits) {
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &k) != 1) {
    return nullptr;
  }
  return crypto::PKeyPtr(k);
}

TEST(CardKeygrip, RSAEqualsLibgcrypt) {
  // 2048 bits: the first modulus byte has its top bit set and is hashed after a
  // zero byte; 1028 bits: the first byte is 0x08..0x0F and is hashed as it is.
  for (int bits : {2048, 1028}) {
    SCOPED_TRACE(bits);
    crypto::PKeyPtr k = rsaKey(bits);
    ASSERT_TRUE(k);
    // The label stays "RSA 2048" for the 1028-bit key too, so the grip has to come from the
    // modulus. 1028 is 128 * 8 + 4, which leaves four bits for the first of 129 bytes.
    auto o = objOf(k, "RSA 2048");
    auto sx = publicKeyToSExp(o.PublicKey, o.KeyParam);
    ASSERT_THAT(sx, IsOk());
    std::string grip = keygrip(o);
    ASSERT_EQ(grip.size(), 40u);
    EXPECT_EQ(grip, gcryptGrip(*sx));
    EXPECT_EQ(keygrips(o), std::vector<std::string>{grip});
    // gpg-agent's grips are upper case here, but the lookup has to accept lower case as well.
    EXPECT_TRUE(hasKeygrip(o, base::ToLowerASCII(grip)));
  }
}

TEST(CardKeygrip, NistCurvesEqualLibgcrypt) {
  struct Case {
    std::string_view kind, kp, curve;
    size_t pointLen;
  };
  // An uncompressed point is one byte 0x04 and two coordinates: 1 + 2 * 32 = 65, 1 + 2 * 48 = 97,
  // and for P-521, whose 521 bits round up to 66 bytes, 1 + 2 * 66 = 133.
  for (const Case& c : std::initializer_list<Case>{{"P-256", "ECDSA P-256", "nistp256", 65},
                                                   {"P-384", "ECDSA P-384", "nistp384", 97},
                                                   {"P-521", "ECDSA P-521", "nistp521", 133}}) {
    SCOPED_TRACE(c.kind);
    crypto::PKeyPtr k = GenerateKey(c.kind);
    ASSERT_TRUE(k);
    auto o = objOf(k, std::string(c.kp));
    auto ec = nistECKey(o.PublicKey);
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec->Curve, c.curve);
    EXPECT_EQ(ec->Point.size(), c.pointLen);
    auto sx = publicKeyToSExp(o.PublicKey, o.KeyParam);
    ASSERT_TRUE(sx);
    EXPECT_EQ(keygrip(o), gcryptGrip(*sx));
    // Two empty strings would also compare equal above, so this line is what proves that a grip
    // was computed at all.
    EXPECT_FALSE(keygrip(o).empty());
  }
}

TEST(CardKeygrip, Ed25519GripsAsLibgcryptComputesThem) {
  crypto::PKeyPtr k = GenerateKey("ED25519");
  ASSERT_TRUE(k);
  auto o = objOf(k, "ed25519");
  base::Bytes raw(32);
  size_t len = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(k.get(), raw.data(), &len), 1);

  // The order matters as well as the content: the first entry must be the one keygrip() returns,
  // the second the libgcrypt form.
  std::vector<std::string> grips = keygrips(o);
  ASSERT_EQ(grips.size(), 2u);
  EXPECT_EQ(grips[0], ed25519Keygrip(raw));
  EXPECT_EQ(grips[1], ed25519KeygripLibgcrypt18(raw));
  EXPECT_NE(grips[0], grips[1]);
  EXPECT_EQ(keygrip(o), grips[0]);

  // The S-expression the card sends carries (flags eddsa), as gpg's own
  // Ed25519 keys do: libgcrypt's grip of it is the A = 1, B = p - d one.
  auto sx = publicKeyToSExp(o.PublicKey, o.KeyParam);
  ASSERT_TRUE(sx);
  EXPECT_EQ(text(base::ByteSpan(*sx).first(61)), "(10:public-key(3:ecc(5:curve7:Ed25519)(5:flags5:eddsa)(1:q33:");
  EXPECT_EQ((*sx)[61], 0x40);
  // 61 bytes of head, 33 of point (the 0x40 prefix and the 32-byte key), and three parentheses
  // closing q, ecc and public-key.
  EXPECT_EQ(sx->size(), 61u + 33u + 3u);
  EXPECT_EQ(gcryptGrip(*sx), grips[1]);
  EXPECT_TRUE(hasKeygrip(o, grips[1]));
}

TEST(CardSExp, CanonicalForms) {
  crypto::PKeyPtr p256 = GenerateKey("P-256");
  auto sx = publicKeyToSExp(pubOf(p256), "ECDSA P-256");
  ASSERT_TRUE(sx);
  // 46 bytes of head, 65 of point and three closing parentheses.
  ASSERT_EQ(sx->size(), 114u);
  EXPECT_EQ(text(base::ByteSpan(*sx).first(46)), "(10:public-key(3:ecc(5:curve8:nistp256)(1:q65:");
  EXPECT_EQ((*sx)[46], 0x04);
  EXPECT_EQ(text(base::ByteSpan(*sx).last(3)), ")))");

  crypto::PKeyPtr rsa = rsaKey(2048);
  auto rsx = publicKeyToSExp(pubOf(rsa), "RSA 2048");
  ASSERT_TRUE(rsx);
  // A 2048-bit modulus has 256 bytes; the 257th is the leading zero that keeps the number
  // positive.
  const std::string head = "(10:public-key(3:rsa(1:n257:";
  EXPECT_EQ(text(base::ByteSpan(*rsx).first(head.size())), head);
  EXPECT_EQ((*rsx)[head.size()], 0x00);  // the modulus's top bit is set
  // The explicit length 12 is needed because the exponent 65537 is 01 00 01: without it the string
  // would end at the zero byte, after seven characters.
  EXPECT_EQ(text(base::ByteSpan(*rsx).last(12)), std::string("(1:e3:\x01\x00\x01)))", 12));

  // Atoms get their length prefix from sexpBytes, while nested lists go in as they are, without
  // one.
  EXPECT_EQ(text(sexp("a", {sexpBytes("bc"), sexp("d", {})})), "(1:a2:bc(1:d))");

  // Kinds the card cannot express say what they are.
  crypto::PKeyPtr ed448 = GenerateKey("ED448");
  auto bad = publicKeyToSExp(pubOf(ed448), "ed448");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported key type Ed448");
  crypto::PKeyPtr bp = GenerateKey("EC:brainpoolP256r1");
  ASSERT_TRUE(bp);
  // A Brainpool key is still an EC key, so it is refused for its curve and not for its type, with
  // a different message from Ed448.
  auto badCurve = publicKeyToSExp(pubOf(bp), "Brainpool P-256r1");
  ASSERT_FALSE(badCurve);
  EXPECT_EQ(badCurve.error().Message(), "unsupported ECDSA curve");
  EXPECT_FALSE(cardDescribable(pubOf(bp)));
  EXPECT_FALSE(cardDescribable(pubOf(ed448)));
  EXPECT_TRUE(keygrips(objOf(bp, "Brainpool P-256r1")).empty());
}

TEST(CardKeyAttr, FromParameterSetAndModulus) {
  keyring::CryptokiObject none;
  struct Case {
    std::string_view kp, want;
  };
  // This object has no public key, so the label alone decides. Matching is exact: "rsa 3072" in
  // lower case and the unknown "ML-DSA44" both fall back to rsa2048, and "ECDSA P256" without its
  // hyphen falls back to nistp256.
  for (const Case& c : std::initializer_list<Case>{{"RSA 3072", "1 rsa3072"},
                                                   {"rsa 3072", "1 rsa2048"},
                                                   {"RSA 8192", "1 rsa8192"},
                                                   {"ECDSA P-384", "19 nistp384"},
                                                   {"ECDSA P256", "19 nistp256"},
                                                   {"ECDSA P-521", "19 nistp521"},
                                                   {"ed25519", "22 ed25519"},
                                                   {"ML-DSA44", "1 rsa2048"}}) {
    none.KeyParam = std::string(c.kp);
    EXPECT_EQ(keyAttrValue(none), c.want) << c.kp;
  }
  // With the key at hand its modulus decides, whatever the label says.
  auto o = objOf(rsaKey(3072), "rsa 3072");
  // The same label gave rsa2048 above, so 3072 can only come from the modulus.
  EXPECT_EQ(keyAttrValue(o), "1 rsa3072");
}

TEST(CardFingerprint, RecordedThenOwnV4ThenObjectFingerprint) {
  auto o = objOf(GenerateKey("P-256"), "ECDSA P-256");
  // A recorded fingerprint is returned unchanged, even one as short as this.
  EXPECT_EQ(openpgpFingerprint(o, "ABCD"), "ABCD");
  std::string v4 = openpgpFingerprint(o, "");
  EXPECT_EQ(v4.size(), 40u);
  EXPECT_EQ(v4, base::ToUpperASCII(v4));
  keyring::CryptokiObject bare;
  // With neither a recorded value nor a public key, the object's own fingerprint is left: 64
  // characters are cut to 40 and raised to upper case.
  bare.Fingerprint = std::string(64, 'a');
  EXPECT_EQ(openpgpFingerprint(bare, ""), std::string(40, 'A'));
}

TEST(CardSignature, DERToRawECDSA) {
  // r with 31 significant bytes comes out zero-filled on the left.
  crypto::ECDSASigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_new();
  BIGNUM* s = BN_new();
  base::Bytes rb(31, 0x11), sb(32, 0x22);
  BN_bin2bn(rb.data(), 31, r);
  BN_bin2bn(sb.data(), 32, s);
  // The signature takes ownership of r and s here, so they must not be freed separately.
  ECDSA_SIG_set0(sig.get(), r, s);
  base::Bytes der = crypto::EncodeDER(i2d_ECDSA_SIG, sig.get());
  auto raw = derToRawECDSA(der, "ECDSA P-256");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 64u);
  // r fills bytes 0 to 31 and has only 31 significant ones, so byte 0 is padding, r starts at 1
  // and s at 32.
  EXPECT_EQ((*raw)[0], 0);
  EXPECT_EQ((*raw)[1], 0x11);
  EXPECT_EQ((*raw)[32], 0x22);
  // The same signature under P-521 is widened to 66 bytes a number, 132 in all.
  EXPECT_EQ(derToRawECDSA(der, "ECDSA P-521")->size(), 132u);
  // Too long for P-256 when both are 33 bytes; not DER at all.
  EXPECT_FALSE(derToRawECDSA(base::Bytes(64, 0x11), "ECDSA P-256"));
  EXPECT_EQ(ecCoordSize("ECDSA P-384"), 48u);
  EXPECT_EQ(ecCoordSize("ecdsa p-521"), 66u);
  EXPECT_EQ(ecCoordSize("ed25519"), 32u);
}

TEST(CardSignature, StripDigestInfo) {
  auto prefixed = [](std::string_view hex, size_t n) {
    base::Bytes b = *base::HexDecode(hex);
    b.insert(b.end(), n, 0xAB);
    return b;
  };
  // These 19 bytes end in 04 20, an OCTET STRING of 0x20 = 32 bytes; the outer length 0x31 = 49
  // covers the 17 header bytes after it and the digest.
  const std::string_view sha256 = "3031300d060960864801650304020105000420";
  auto di = stripDigestInfo(prefixed(sha256, 32));
  ASSERT_TRUE(di);
  EXPECT_EQ(di->first, crypto::Hash::SHA256);
  EXPECT_EQ(di->second, base::Bytes(32, 0xAB));
  EXPECT_EQ(stripDigestInfo(prefixed("3021300906052b0e03021a05000414", 20))->first, crypto::Hash::SHA1);
  EXPECT_EQ(stripDigestInfo(prefixed("3051300d060960864801650304020305000440", 64))->first, crypto::Hash::SHA512);
  // One byte more than the header announces: the match must be exact, not merely by prefix.
  EXPECT_FALSE(stripDigestInfo(prefixed(sha256, 33)));
  // A bare digest has no header to strip and yields nothing, which tells the two input forms
  // apart.
  EXPECT_FALSE(stripDigestInfo(base::Bytes(32, 0xAB)));
  EXPECT_EQ(hashFromName("sha384"), crypto::Hash::SHA384);
  EXPECT_EQ(hashFromName("md5"), crypto::Hash::SHA256);
}

}  // namespace
}  // namespace tolvane::drivers::gpg
