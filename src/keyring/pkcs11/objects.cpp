// Token objects as key objects: public keys from their attributes, parameter
// sets of keys, and which object a reference names.
#include <openssl/ec.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "crypto/der/der.h"
#include "keyring/pkcs11/internal.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::pkcs11 {

namespace der = crypto::der;
using Kind = crypto::PublicKey::Kind;

namespace {

constexpr size_t kEd25519PointLen = 32;

// Content of `in` when it is, as a whole, one DER OCTET STRING with content.
std::optional<base::ByteSpan> octetStringContent(base::ByteSpan in) {
  auto el = der::ParseElement(in);
  if (!el || el->tag != der::kOctetString || el->content.empty()) return std::nullopt;
  return el->content;
}

// The coordinate length in bytes of the curve that CKA_EC_PARAMS names (a
// named-curve OID, or explicit parameters OpenSSL reads), or 0.
size_t curveByteLen(base::ByteSpan params) {
  if (auto el = der::ParseElement(params); el && el->tag == der::kOID) {
    if (auto oid = der::OID::FromEncoded(el->content)) {
      const std::string dotted = oid->String();
      for (const xverify::wCurve* c : xverify::AllCurves()) {
        if (xverify::CurveOID(*c) == dotted) return static_cast<size_t>(xverify::CurveByteLen(*c));
      }
    }
  }
  const unsigned char* p = params.data();
  EC_GROUP* g = d2i_ECPKParameters(nullptr, &p, static_cast<long>(params.size()));
  if (g == nullptr) {
    crypto::ClearOpenSSLErrors();
    return 0;
  }
  const int bits = EC_GROUP_get_degree(g);
  EC_GROUP_free(g);
  return bits > 0 ? static_cast<size_t>(bits + 7) / 8 : 0;
}

std::string slhdsaParamName(std::string fips) {
  // The parameter-set names write the SHAKE family as "Shake".
  if (auto at = fips.find("SHAKE"); at != std::string::npos) fips.replace(at, 5, "Shake");
  return fips;
}

}  // namespace

uint64_t keyTypeValue(base::ByteSpan v) {
  uint64_t n = 0;
  for (size_t i = 0; i < v.size() && i < 8; ++i) n |= uint64_t{v[i]} << (8 * i);
  return n;
}

std::vector<size_t> ecPointLengths(base::ByteSpan ecParams) {
  const size_t n = curveByteLen(ecParams);
  if (n == 0) return {};
  return {1 + 2 * n, 1 + n};
}

base::Bytes ecPointFromAttribute(base::ByteSpan value, const std::vector<size_t>& lengths) {
  // A bare point can itself look like an OCTET STRING (0x04, then a byte that
  // reads as the remaining length), so the length of the content decides.
  if (auto content = octetStringContent(value)) {
    for (size_t len : lengths) {
      if (content->size() == len) return base::Bytes(content->begin(), content->end());
    }
  }
  return base::Bytes(value.begin(), value.end());
}

crypto::PublicKey publicKeyFromAttrs(const PublicKeyAttrs& a) {
  switch (keyTypeValue(a.KeyType)) {
    case CKK_RSA: {
      if (a.Modulus.empty() || a.PublicExponent.empty()) return {};
      der::Builder rsa;
      rsa.Sequence([&](der::Builder& k) { k.UnsignedInteger(a.Modulus).UnsignedInteger(a.PublicExponent); });
      der::Builder b;
      b.Sequence([&](der::Builder& s) {
        s.Sequence([](der::Builder& alg) { alg.OIDValue(der::oid::RSAEncryption).Null(); });
        s.BitString(rsa.bytes());
      });
      auto spki = std::move(b).Finish();
      if (!spki) return {};
      auto key = xverify::PublicKeyFromSPKI(*spki);
      return key ? *key : crypto::PublicKey{};
    }
    case CKK_EC: {
      if (a.ECParams.empty() || a.ECPoint.empty()) return {};
      base::Bytes point = ecPointFromAttribute(a.ECPoint, ecPointLengths(a.ECParams));
      // SEQUENCE { SEQUENCE { id-ecPublicKey, params as they stand }, BIT STRING point }
      der::Builder b;
      b.Sequence([&](der::Builder& s) {
        s.Sequence([&](der::Builder& alg) { alg.OIDValue(der::oid::ECPublicKey).Raw(a.ECParams); });
        s.BitString(point);
      });
      auto spki = std::move(b).Finish();
      if (!spki) return {};
      auto key = xverify::PublicKeyFromSPKI(*spki);
      return key ? *key : crypto::PublicKey{};
    }
    case CKK_EC_EDWARDS: {
      base::Bytes point = ecPointFromAttribute(a.ECPoint, {kEd25519PointLen});
      if (point.size() != kEd25519PointLen) return {};
      crypto::PKeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, point.data(), point.size()));
      if (!k) {
        crypto::ClearOpenSSLErrors();
        return {};
      }
      return crypto::PublicKey::FromEVP(k.get());
    }
    default: return {};
  }
}

KeyParameterSet keyParamOf(const crypto::PublicKey& pub) {
  // The curves outside the NIST three that have a parameter-set name.
  auto namedCurve = [](const std::string& curve) -> KeyParameterSet {
    for (std::string_view kp : {"Brainpool P-256r1", "Brainpool P-384r1", "Brainpool P-512r1", "SEC P-256k1"}) {
      const xverify::wCurve* c = xverify::CurveByParam(kp);
      if (c != nullptr && xverify::CurveName(*c) == curve) return std::string(kp);
    }
    return "";
  };
  switch (pub.kind()) {
    case Kind::RSA: {
      const int bits = EVP_PKEY_get_bits(pub.evp());
      for (int named : {2048, 3072, 4096, 8192}) {
        if (bits == named) return "RSA " + std::to_string(bits);
      }
      return "";
    }
    case Kind::ECDSA: {
      char name[80] = {};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(pub.evp(), name, sizeof name, &len) != 1) {
        crypto::ClearOpenSSLErrors();
        return "";
      }
      const std::string g(name, len);
      if (g == "prime256v1" || g == "P-256") return "ECDSA P-256";
      if (g == "secp384r1" || g == "P-384") return "ECDSA P-384";
      if (g == "secp521r1" || g == "P-521") return "ECDSA P-521";
      return namedCurve(g);
    }
    case Kind::ECExtra: return namedCurve(pub.ParamSet());
    case Kind::Ed25519: return "ed25519";
    case Kind::Ed448: return "ed448";
    case Kind::MLDSA: {
      const std::string& n = pub.ParamSet();  // "ML-DSA-65"
      if (n == "ML-DSA-44" || n == "ML-DSA-65" || n == "ML-DSA-87") return "ML-DSA" + n.substr(7);
      return "";
    }
    case Kind::SLHDSA: return slhdsaParamName(pub.ParamSet());
    case Kind::None: return "";
  }
  return "";
}

std::optional<size_t> resolveIndex(const std::vector<CryptokiObject>& objects, const CryptokiObjectRef& ref) {
  // The ID and fingerprint identify an object; a label is only a name, which
  // another object may share, so it decides only when neither matches.
  for (size_t i = 0; i < objects.size(); ++i) {
    const CryptokiObject& o = objects[i];
    if (!ref.ID.empty() && ref.ID == o.ID) return i;
    if (!ref.Fingerprint.empty() && ref.Fingerprint == o.Fingerprint) return i;
  }
  if (ref.Label.empty()) return std::nullopt;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (ref.Label == objects[i].Label) return i;
  }
  // A name that is no label may be the ID or fingerprint a listing showed (a
  // key without a label is listed by its ID).
  const std::string name = base::ToLowerASCII(ref.Label);
  for (size_t i = 0; i < objects.size(); ++i) {
    if (name == objects[i].ID || (!objects[i].Fingerprint.empty() && name == objects[i].Fingerprint)) return i;
  }
  return std::nullopt;
}

std::string hexLower(base::ByteSpan b) { return base::HexEncode(b); }

}  // namespace tolvane::keyring::pkcs11
