/*
 * Exercises the conversions between raw key bytes, EC points or SubjectPublicKeyInfo DER and
 * crypto::PublicKey, in both directions. The first tests feed each FromBytes-style reader loose
 * names, OCTET STRING wrappers and wrong lengths, and pin the exact error text. The next ones hand
 * PublicKeyFromSPKI structures built field by field, including ones OpenSSL refuses. The last ones
 * marshal keys, read them back for equality, and compare the DER with OpenSSL's own output. Keys
 * are generated afresh per test, so expectations rest on names, sizes and equality rather than
 * fixed key bytes.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>

#include "crypto/der/der.h"
#include "crypto/ossl.h"
#include "support/status_matchers.h"
#include "xverify/test_util.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::keyring::xverify {
namespace {

namespace der = crypto::der;
using Kind = crypto::PublicKey::Kind;
using testutil::ECPoint;
using testutil::ErrText;
using testutil::GenEC;

// Folds both outcomes into one string, so a single EXPECT_EQ checks the parameter set and a failed
// parse prints its message in place of the name.
std::string paramOf(const base::Result<crypto::PublicKey>& r) {
  return r ? r->ParamSet() : "error: " + r.error().Message();
}

// Wraps bytes in a DER OCTET STRING, the form in which PKCS#11 hands out EC points. A 57-byte key
// becomes 59 bytes: 04 39, then the key.
base::Bytes octets(base::ByteSpan b) { return der::TLV(der::kOctetString, b); }

// Builds SEQUENCE { SEQUENCE { alg, params }, BIT STRING key } without checking that the parts fit
// together, so tests can make mismatched structures. params must already be encoded DER, because
// it is copied in raw.
base::Bytes spki(const der::OID& alg, const base::Bytes& params, base::ByteSpan key) {
  der::Builder b;
  b.Sequence([&](der::Builder& s) {
    s.Sequence([&](der::Builder& a) {
      a.OIDValue(alg);
      // Empty params leave the field out altogether, which is a different encoding from an
      // explicit NULL (05 00); tests below use both.
      if (!params.empty()) a.Raw(params);
    });
    s.BitString(key);
  });
  return std::move(b).Finish().value();
}

TEST(XVerifyEd448PublicKeyFromBytes, LengthAndOctetString) {
  base::Bytes raw(57, 0x11);
  auto k = Ed448PublicKeyFromBytes(octets(raw));
  ASSERT_THAT(k, IsOk()) << ErrText(k);
  EXPECT_EQ(k->kind(), Kind::Ed448);
  auto plain = Ed448PublicKeyFromBytes(raw);
  ASSERT_THAT(plain, IsOk());
  EXPECT_TRUE(k->Equal(*plain));
  // 58 bytes is neither a bare key (57) nor a wrapped one (59), and the error reports the length
  // as given.
  EXPECT_EQ(ErrText(Ed448PublicKeyFromBytes(base::Bytes(58, 1))),
            "xverify: bad Ed448 public key length 58");
  EXPECT_EQ(KeyTypeName(*k), "Ed448");
}

TEST(XVerifyECDSAPublicKey, NamesAndPointForms) {
  auto bp = GenEC("brainpoolP256r1");
  // The index arithmetic below needs the uncompressed form 04 || X || Y: 65 bytes on a 256-bit
  // curve, with pt[64] the last byte of Y.
  base::Bytes pt = ECPoint(bp.get());
  auto k = ECDSAPublicKey("Brainpool P-256r1", octets(pt));
  ASSERT_THAT(k, IsOk()) << ErrText(k);
  EXPECT_EQ(k->kind(), Kind::ECExtra);
  EXPECT_EQ(k->ParamSet(), "brainpoolP256r1");
  EXPECT_EQ(KeyTypeName(*k), "ECDSA brainpoolP256r1");
  EXPECT_EQ(BitSize(*k), 256);
  // Builds the compressed form by hand: X with a prefix of 02 for even Y or 03 for odd. If Y ends
  // in A7, the prefix is 02 | 1 = 03. The point is a true one, yet the reader refuses this form.
  base::Bytes comp(pt.begin(), pt.begin() + 33);
  comp[0] = static_cast<uint8_t>(0x02 | (pt[64] & 1));
  EXPECT_EQ(ErrText(ECDSAPublicKey("Brainpool P-256r1", comp)),
            "xverify: bad brainpoolP256r1 point (33 bytes)");

  // The same P-224 point is refused under one name and accepted under another, so support hangs on
  // the spelling of the curve name, not on the curve alone.
  auto p224 = GenEC("secp224r1");
  base::Bytes p224pt = ECPoint(p224.get());
  EXPECT_EQ(ErrText(ECDSAPublicKey("ECDSA P-224", p224pt)),
            "xverify: unsupported curve \"ECDSA P-224\"");
  auto nist = ECDSAPublicKey("SEC P-224r1", p224pt);
  ASSERT_THAT(nist, IsOk()) << ErrText(nist);
  // P-224 comes back as an ordinary ECDSA key rather than an extra-curve one, and KeyTypeName
  // gives an empty string for it.
  EXPECT_EQ(nist->kind(), Kind::ECDSA);
  EXPECT_EQ(KeyTypeName(*nist), "");

  auto p256 = GenEC("prime256v1");
  base::Bytes p256pt = ECPoint(p256.get());
  base::Bytes p256comp(p256pt.begin(), p256pt.begin() + 33);
  p256comp[0] = static_cast<uint8_t>(0x02 | (p256pt[64] & 1));
  EXPECT_EQ(ErrText(ECDSAPublicKey("ECDSA P-256", p256comp)),
            "xverify: invalid EC point for \"ECDSA P-256\"");
  // For a given X only y and p - y lie on the curve, so changing the low bit of Y moves the point
  // off it, save for a negligible chance. The length and prefix stay right, which leaves the curve
  // equation as the reason for refusal.
  base::Bytes offCurve = p256pt;
  offCurve[64] ^= 1;
  EXPECT_EQ(ErrText(ECDSAPublicKey("ECDSA P-256", offCurve)),
            "xverify: invalid EC point for \"ECDSA P-256\"");
  EXPECT_THAT(ECDSAPublicKey("ECDSA P-256", octets(p256pt)), IsOk());
}

TEST(XVerifyMLDSAPublicKeyFromBytes, NamesAndLengths) {
  // The lower-case name is accepted and stored in its canonical spelling. The filler bytes pass
  // because only the length of an ML-DSA public key is checked when it is decoded.
  auto k = MLDSAPublicKeyFromBytes("ml-dsa-65", base::Bytes(1952, 7));
  ASSERT_THAT(k, IsOk()) << ErrText(k);
  EXPECT_EQ(k->kind(), Kind::MLDSA);
  EXPECT_EQ(k->ParamSet(), "ML-DSA-65");
  EXPECT_EQ(KeyTypeName(*k), "ML-DSA");
  EXPECT_EQ(ErrText(MLDSAPublicKeyFromBytes("ml-dsa-65", base::Bytes(1951, 7))),
            "xverify: parse ML-DSA public key (1951 bytes)");
  // Three name forms reach the same sets: lower case, a HASH- prefix, and a missing hyphen before
  // the number. The wrapped key here must be unwrapped before the 1312-byte length check.
  EXPECT_TRUE(MLDSAPublicKeyFromBytes("HASH-ML-DSA-44", octets(base::Bytes(1312, 1))).has_value());
  EXPECT_EQ(paramOf(MLDSAPublicKeyFromBytes("ML-DSA87", base::Bytes(2592, 1))), "ML-DSA-87");
  EXPECT_EQ(ErrText(MLDSAPublicKeyFromBytes("ML-DSA-99", base::Bytes(1312, 1))),
            "xverify: unrecognized ML-DSA parameter set \"ML-DSA-99\"");
}

TEST(XVerifySLHDSAPublicKeyFromBytes, NamesAndLengths) {
  // The HASH- prefix is dropped from the stored set, so a pre-hash name and a pure name give the
  // same kind of key.
  auto k = SLHDSAPublicKeyFromBytes("HASH-SLH-DSA-SHAKE-128s", base::Bytes(32, 3));
  ASSERT_THAT(k, IsOk()) << ErrText(k);
  EXPECT_EQ(k->kind(), Kind::SLHDSA);
  EXPECT_EQ(k->ParamSet(), "SLH-DSA-SHAKE-128s");
  EXPECT_EQ(KeyTypeName(*k), "SLH-DSA");
  // The SLH-DSA part of the name is case-sensitive, unlike the ML-DSA names above; only what
  // follows it (shake, sha2, 128F) may vary in case.
  EXPECT_EQ(ErrText(SLHDSAPublicKeyFromBytes("slh-dsa-shake-128s", base::Bytes(32, 3))),
            "xverify: unrecognized SLH-DSA parameter set \"slh-dsa-shake-128s\"");
  EXPECT_EQ(paramOf(SLHDSAPublicKeyFromBytes("HASH-SLH-DSA-sha2-128F", base::Bytes(32, 3))),
            "SLH-DSA-SHA2-128f");
  // Text after the size and speed letter is ignored: "-x" is dropped and the rest resolves to
  // SHAKE-256s, whose public key is 64 bytes.
  EXPECT_EQ(paramOf(SLHDSAPublicKeyFromBytes("SLH-DSA-shake-256s-x", base::Bytes(64, 3))),
            "SLH-DSA-SHAKE-256s");
  EXPECT_EQ(paramOf(SLHDSAPublicKeyFromBytes("SLH-DSA-Shake-128s", octets(base::Bytes(32, 3)))),
            "SLH-DSA-SHAKE-128s");
  // This name has the right shape but no such instance exists, so it fails with a different
  // message from a name that is not recognized at all.
  EXPECT_EQ(ErrText(SLHDSAPublicKeyFromBytes("SLH-DSA-SHA2-100s", base::Bytes(32, 3))),
            "xverify: unknown SLH-DSA instance \"SLH-DSA-SHA2-100s\" (from \"SLH-DSA-SHA2-100s\")");
  EXPECT_EQ(ErrText(SLHDSAPublicKeyFromBytes("SLH-DSA-SHA2-128s", base::Bytes(31, 3))),
            "xverify: parse SLH-DSA public key (31 bytes)");
}

TEST(XVerifyPublicKeyFromSPKI, NamedCurves) {
  auto bp = GenEC("brainpoolP256t1");
  // The object identifier of brainpoolP256t1; in the same arc, 7 is the r1 curve.
  der::OID t1{1, 3, 36, 3, 3, 2, 8, 1, 1, 8};
  base::Bytes pt = ECPoint(bp.get());
  auto k = PublicKeyFromSPKI(spki(der::oid::ECPublicKey, t1.DER(), pt));
  ASSERT_THAT(k, IsOk()) << ErrText(k);
  EXPECT_EQ(k->kind(), Kind::ECExtra);
  EXPECT_EQ(k->ParamSet(), "brainpoolP256t1");

  // The OID of sect571r1, a binary-field curve. The error names the OID, so the refusal comes from
  // the curve lookup and not from the mismatched point.
  der::OID sect{1, 3, 132, 0, 39};
  EXPECT_EQ(ErrText(PublicKeyFromSPKI(spki(der::oid::ECPublicKey, sect.DER(), pt))),
            "xverify: unsupported EC curve OID 1.3.132.0.39");
  // With no parameters there is no curve to look up. rfind(prefix, 0) returns 0 only when the
  // message starts with the prefix, which leaves the detail after the colon unpinned.
  EXPECT_EQ(ErrText(PublicKeyFromSPKI(spki(der::oid::ECPublicKey, {}, pt))).rfind(
                "xverify: parse EC namedCurve: ", 0),
            0u);
  // OpenSSL reads Brainpool SPKIs as its own EC keys; they still come back as
  // extra-curve keys.
  auto platform = crypto::MarshalPKIX(bp.get());
  ASSERT_THAT(platform, IsOk());
  EXPECT_EQ(paramOf(PublicKeyFromSPKI(*platform)), "brainpoolP256t1");
}

TEST(XVerifyPublicKeyFromSPKI, Ed25519WithParametersAndBadInput) {
  auto ed = testutil::GenRaw("ED25519");
  base::Bytes raw(32);
  size_t len = 32;
  // len is the buffer's capacity on the way in and the bytes written on the way out, so it must be
  // set before the call.
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(ed.get(), raw.data(), &len), 1);
  base::Bytes withNull = spki(der::oid::Ed25519, {0x05, 0x00}, raw);
  // Ed25519 takes no parameters, so the strict parser refuses the NULL. This shows that the
  // success below comes from xverify's own reading.
  ASSERT_THAT(crypto::ParsePKIX(withNull), StatusIs(::testing::_));
  auto k = PublicKeyFromSPKI(withNull);
  ASSERT_THAT(k, IsOk()) << ErrText(k);
  EXPECT_EQ(k->kind(), Kind::Ed25519);
  EXPECT_TRUE(k->Equal(crypto::PublicKey::FromEVP(ed.get())));
  EXPECT_EQ(ErrText(PublicKeyFromSPKI(spki(der::oid::Ed25519, {}, base::Bytes(31, 1)))),
            "xverify: bad Ed25519 public key length 31");

  base::Bytes trailing = spki(der::oid::Ed25519, {}, raw);
  // One byte after the outer SEQUENCE is enough to fail, so the reader must consume the whole
  // input.
  trailing.push_back(0);
  EXPECT_EQ(ErrText(PublicKeyFromSPKI(trailing)).rfind("xverify: parse SubjectPublicKeyInfo: ", 0), 0u);
  // The NULL parameters are right for RSA; the 32 raw bytes are not an RSAPublicKey SEQUENCE, so
  // the key body is what fails.
  EXPECT_EQ(ErrText(PublicKeyFromSPKI(spki(der::oid::RSAEncryption, {0x05, 0x00}, raw))),
            "xverify: malformed RSA public key");
  EXPECT_EQ(ErrText(PublicKeyFromSPKI(spki(der::oid::X25519, {}, raw))),
            "xverify: unsupported public key algorithm 1.3.101.110");
}

TEST(XVerifyMarshalPKIXPublicKey, RoundTripsEveryKind) {
  std::vector<crypto::PublicKey> keys;
  auto rsa = testutil::GenRSA();
  keys.push_back(crypto::PublicKey::FromEVP(rsa.get()));
  auto p384 = GenEC("secp384r1");
  keys.push_back(crypto::PublicKey::FromEVP(p384.get()));
  auto ed = testutil::GenRaw("ED25519");
  keys.push_back(crypto::PublicKey::FromEVP(ed.get()));
  auto ed448 = testutil::GenRaw("ED448");
  keys.push_back(crypto::PublicKey::FromEVP(ed448.get()));
  for (const char* curve : {"prime192v1", "brainpoolP384t1", "secp224k1", "brainpoolP160r1"}) {
    auto k = GenEC(curve);
    // OpenSSL calls this curve prime192v1 while CurveByName is asked for secp192r1. Comparing with
    // a std::string compares the characters; two char pointers would compare addresses.
    const wCurve* c = CurveByName(curve == std::string("prime192v1") ? "secp192r1" : curve);
    ASSERT_NE(c, nullptr) << curve;
    keys.push_back(ECPublicKey::FromPoint(*c, ECPoint(k.get())).value().ToPublicKey());
  }
  keys.push_back(MLDSAPublicKeyFromBytes("ML-DSA-44", base::Bytes(1312, 5)).value());
  keys.push_back(SLHDSAPublicKeyFromBytes("SLH-DSA-SHA2-192f", base::Bytes(48, 5)).value());
  for (const auto& k : keys) {
    auto der = MarshalPKIXPublicKey(k);
    ASSERT_THAT(der, IsOk());
    auto back = PublicKeyFromSPKI(*der);
    ASSERT_THAT(back, IsOk()) << ErrText(back);
    EXPECT_TRUE(back->Equal(k)) << k.ParamSet();
  }
  // secp192r1 carries its OID as the parameters.
  auto der192 = MarshalPKIXPublicKey(keys[4]).value();
  // The search covers the whole encoded OID, tag and length included: 06 08 2A 86 48 CE 3D 03 01
  // 01.
  base::Bytes oid192 = der::OID{1, 2, 840, 10045, 3, 1, 1}.DER();
  EXPECT_NE(std::search(der192.begin(), der192.end(), oid192.begin(), oid192.end()), der192.end());
}

// The NIST curves' encoding built here is OpenSSL's byte for byte, in every
// form a key may carry (a compressed point and explicit parameters are OpenSSL's own).
TEST(XVerifyMarshalPKIXPublicKey, NISTCurvesAsOpenSSLWritesThem) {
  for (const char* curve : {"prime256v1", "secp384r1", "secp521r1", "secp224r1"}) {
    for (const char* form : {"", "uncompressed", "compressed", "hybrid"}) {
      for (const char* encoding : {"", "explicit"}) {
        // A fresh key for each of the 4 x 4 x 2 = 32 combinations keeps one round's point form or
        // encoding from carrying into the next. An empty string skips its setter and leaves the
        // key as generated.
        auto k = GenEC(curve);
        if (*form) {
          ASSERT_EQ(EVP_PKEY_set_utf8_string_param(k.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form), 1);
        }
        if (*encoding) {
          ASSERT_EQ(EVP_PKEY_set_utf8_string_param(k.get(), OSSL_PKEY_PARAM_EC_ENCODING, encoding), 1);
        }
        auto want = crypto::MarshalPKIX(k.get());
        ASSERT_THAT(want, IsOk()) << curve << form << encoding;
        EXPECT_EQ(MarshalPKIXPublicKey(crypto::PublicKey::FromEVP(k.get())).value(), *want)
            << curve << " " << form << " " << encoding;
        // A key read back from that encoding, as a key file gives one.
        auto back = crypto::ParsePKIX(*want);
        ASSERT_THAT(back, IsOk()) << curve << form << encoding;
        // The expected bytes are taken from the reread key itself, not from want, so both sides
        // start from the same parsed state.
        EXPECT_EQ(MarshalPKIXPublicKey(crypto::PublicKey::FromEVP(back->get())).value(),
                  crypto::MarshalPKIX(back->get()).value())
            << curve << " " << form << " " << encoding;
      }
    }
  }
}

TEST(XVerifyMarshalPKIXPublicKey, PlatformFormExtraCurves) {
  for (const char* curve : {"brainpoolP256r1", "brainpoolP384r1", "brainpoolP512r1", "secp256k1"}) {
    auto k = GenEC(curve);
    auto der = MarshalPKIXPublicKey(crypto::PublicKey::FromEVP(k.get()));
    ASSERT_THAT(der, IsOk()) << curve;
    // The same bytes OpenSSL writes for the named curve.
    EXPECT_EQ(*der, crypto::MarshalPKIX(k.get()).value()) << curve;
    // Written from an OpenSSL key, read back as an extra-curve key: the kind changes on the way
    // but the curve name does not.
    auto back = PublicKeyFromSPKI(*der);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->kind(), Kind::ECExtra);
    EXPECT_EQ(back->ParamSet(), curve);
  }
  // A platform key on this curve has no marshaller, although extra-curve keys such as
  // brainpoolP160r1, built through ECPublicKey, do go out in the round-trip test.
  auto other = GenEC("brainpoolP224r1");
  EXPECT_EQ(MarshalPKIXPublicKey(crypto::PublicKey::FromEVP(other.get())).error().Message(),
            "xverify: no SPKI marshaller for ECDSA curve \"brainpoolP224r1\"");
  auto none = crypto::PublicKey::FromRaw(Kind::None, "X25519", base::Bytes(32, 1));
  EXPECT_EQ(MarshalPKIXPublicKey(none).error().Message(),
            "xverify: no SPKI marshaller for public key type X25519");
  // FromRaw takes 100 bytes where ML-DSA-44 needs 1312, so the marshaller has to check the size
  // itself.
  auto badML = crypto::PublicKey::FromRaw(Kind::MLDSA, "ML-DSA-44", base::Bytes(100, 1));
  EXPECT_EQ(MarshalPKIXPublicKey(badML).error().Message(),
            "xverify: unrecognized ML-DSA public key size 100");
}

}  // namespace
}  // namespace tolvane::keyring::xverify
