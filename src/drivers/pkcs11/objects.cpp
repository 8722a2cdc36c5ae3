// Keyring objects as PKCS#11 objects: expansion, attribute values, matching.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "crypto/der/der.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"
#include "crypto/x509.h"
#include "drivers/pkcs11/internal.h"

namespace tolvane::drivers::pkcs11 {

using keyring::CryptokiObject;
using Kind = crypto::PublicKey::Kind;

// Copies the value in host byte order and width: 3 becomes 03 and seven zero bytes on a 64-bit
// little-endian host. Template matching compares bytes, so a 4-byte encoding of the same number
// does not match.
base::Bytes ckULong(CK_ULONG v) {
  base::Bytes out(sizeof(CK_ULONG));
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

base::Bytes ckBool(bool v) { return base::Bytes{static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)}; }

base::Bytes ckDate(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  // The day is taken in UTC, whatever the host's time zone: 1704256200 gives 20240103 even where
  // the local date is still January 2. tm_year counts from 1900 and tm_mon from 0, hence the
  // additions below.
  gmtime_r(&secs, &tm);
  std::string s = base::Sprintf("%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return base::ToBytes(s);
}

namespace {

// Big-endian with no leading zero bytes, so 65537 gives 01 00 01. A caller that needs a fixed
// width must pad the result itself. None when the key has no such parameter.
std::optional<base::Bytes> bnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* raw = nullptr;
  // OpenSSL allocates the number because raw is null; BNPtr then owns and frees it.
  if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) return std::nullopt;
  crypto::BNPtr bn(raw);
  base::Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

// Counts from the highest set bit, so it gives the modulus's real length rather than a multiple of
// eight.
std::optional<int> rsaBits(EVP_PKEY* k) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return std::nullopt;
  crypto::BNPtr bn(raw);
  return BN_num_bits(bn.get());
}

// Returns "" when the key has no group name; that matches no row of curveOID, so the curve counts
// as unknown.
std::string groupName(EVP_PKEY* k) {
  char name[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return "";
  return std::string(name, len);
}

// The curve's object identifier, by the names OpenSSL and the extra-curve keys use.
std::optional<crypto::der::OID> curveOID(std::string_view curve) {
  namespace oid = crypto::der::oid;
  struct Row {
    std::string_view name;
    crypto::der::OID oid;
  };
  // The NIST curves stand under two spellings because the name may come from OpenSSL
  // ("prime256v1") or from a key's parameter set ("P-256"). A curve without a row, such as
  // prime192v1, loses CKA_EC_PARAMS but still gets its CKA_EC_POINT.
  static const Row rows[] = {
      {"prime256v1", oid::P256},           {"P-256", oid::P256},
      {"secp384r1", oid::P384},            {"P-384", oid::P384},
      {"secp521r1", oid::P521},            {"P-521", oid::P521},
      {"secp256k1", oid::Secp256k1},       {"brainpoolP256r1", oid::BrainpoolP256r1},
      {"brainpoolP384r1", oid::BrainpoolP384r1}, {"brainpoolP512r1", oid::BrainpoolP512r1},
  };
  for (const Row& r : rows) {
    if (r.name == curve) return r.oid;
  }
  return std::nullopt;
}

// 04||X||Y, each coordinate left-padded to the field length.
std::optional<base::Bytes> uncompressedPoint(const crypto::PublicKey& pub) {
  if (pub.kind() == Kind::ECExtra) return pub.Raw();
  EVP_PKEY* k = pub.evp();
  size_t len = 0;
  // The null buffer asks only for the length, which sizes enc for the second call. The check on
  // len also keeps enc[0] below in range.
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1 || len < 1) {
    return std::nullopt;
  }
  base::Bytes enc(len);
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, enc.data(), enc.size(), &len) != 1) {
    return std::nullopt;
  }
  enc.resize(len);
  if (enc[0] == 0x04) return enc;
  // A compressed point: its length gives the field length; rebuild both coordinates.
  size_t n = enc.size() - 1;
  auto x = bnParam(k, OSSL_PKEY_PARAM_EC_PUB_X);
  auto y = bnParam(k, OSSL_PKEY_PARAM_EC_PUB_Y);
  // A coordinate longer than the field would make the padding below wrap around and the copy write
  // outside out.
  if (!x || !y || x->size() > n || y->size() > n) return std::nullopt;
  base::Bytes out(1 + 2 * n, 0);
  out[0] = 0x04;
  // bnParam drops leading zeros, so each coordinate is aligned to the right of its half. With n =
  // 32 and a 31-byte x, the copy starts at out[2] and out[1] stays zero.
  std::copy(x->begin(), x->end(), out.begin() + 1 + static_cast<std::ptrdiff_t>(n - x->size()));
  std::copy(y->begin(), y->end(), out.begin() + 1 + static_cast<std::ptrdiff_t>(2 * n - y->size()));
  return out;
}

std::string curveNameOf(const crypto::PublicKey& pub) {
  if (pub.kind() == Kind::ECExtra) return pub.ParamSet();
  return groupName(pub.evp());
}

// Any type other than CKA_EC_PARAMS is answered as the point, so callers must pass only the two EC
// types, as keyAttr does.
std::optional<base::Bytes> ecAttr(const crypto::PublicKey& pub, uint64_t type) {
  if (pub.kind() == Kind::Ed25519) {
    if (type == CKA_EC_PARAMS) return crypto::der::oid::Ed25519.DER();
    base::Bytes raw(32);
    size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(pub.evp(), raw.data(), &len) != 1 || len != 32) return std::nullopt;
    // CKA_EC_POINT is the point inside a DER OCTET STRING, not the bare bytes: 32 raw bytes become
    // 34, starting 04 20.
    return crypto::der::TLV(crypto::der::kOctetString, raw);
  }
  if (pub.kind() != Kind::ECDSA && pub.kind() != Kind::ECExtra) return std::nullopt;
  if (type == CKA_EC_PARAMS) {
    auto oid = curveOID(curveNameOf(pub));
    if (!oid) return std::nullopt;
    return oid->DER();
  }
  auto point = uncompressedPoint(pub);
  if (!point) return std::nullopt;
  // The same wrapping for Weierstrass curves. A P-256 point has 65 bytes and comes out as 67,
  // starting 04 41 04, where only the second 04 is the uncompressed-point marker.
  return crypto::der::TLV(crypto::der::kOctetString, *point);
}

std::optional<CK_ULONG> paramSetAttr(const crypto::PublicKey& pub) {
  const std::string& ps = pub.ParamSet();
  if (pub.kind() == Kind::MLDSA) {
    if (ps == "ML-DSA-44") return CKP_ML_DSA_44;
    if (ps == "ML-DSA-65") return CKP_ML_DSA_65;
    if (ps == "ML-DSA-87") return CKP_ML_DSA_87;
    return std::nullopt;
  }
  if (pub.kind() != Kind::SLHDSA) return std::nullopt;
  // The order carries meaning: an entry's index plus one is its parameter set number, so
  // SLH-DSA-SHAKE-256f at index 11 gives 12. Moving or inserting a name changes the numbers.
  static const std::string_view names[] = {
      "SLH-DSA-SHA2-128s", "SLH-DSA-SHAKE-128s", "SLH-DSA-SHA2-128f", "SLH-DSA-SHAKE-128f",
      "SLH-DSA-SHA2-192s", "SLH-DSA-SHAKE-192s", "SLH-DSA-SHA2-192f", "SLH-DSA-SHAKE-192f",
      "SLH-DSA-SHA2-256s", "SLH-DSA-SHAKE-256s", "SLH-DSA-SHA2-256f", "SLH-DSA-SHAKE-256f",
  };
  for (size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == ps) return static_cast<CK_ULONG>(i + 1);
  }
  return std::nullopt;
}

// The kind is checked first because other keys have no modulus or exponent; for them all three
// attributes are absent.
std::optional<base::Bytes> rsaAttr(const crypto::PublicKey& pub, uint64_t type) {
  if (pub.kind() != Kind::RSA) return std::nullopt;
  switch (type) {
    case CKA_MODULUS: return bnParam(pub.evp(), OSSL_PKEY_PARAM_RSA_N);
    case CKA_PUBLIC_EXPONENT: return bnParam(pub.evp(), OSSL_PKEY_PARAM_RSA_E);
    case CKA_MODULUS_BITS: {
      auto bits = rsaBits(pub.evp());
      if (!bits) return std::nullopt;
      return ckULong(static_cast<CK_ULONG>(*bits));
    }
    default: return std::nullopt;
  }
}

// Each value is worked out from the certificate at the time of the call. None covers both a
// missing certificate and a type that certificates don't have, key attributes included.
std::optional<base::Bytes> certAttr(const X509* cert, uint64_t type) {
  if (cert == nullptr) return std::nullopt;
  switch (type) {
    case CKA_VALUE: return crypto::CertDER(cert);
    case CKA_CERTIFICATE_TYPE: return ckULong(CKC_X_509);
    case CKA_ISSUER: return crypto::IssuerDER(cert);
    case CKA_SERIAL_NUMBER: {
      const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
      if (serial == nullptr) return std::nullopt;
      // The value is the whole DER INTEGER with tag and length, not the bare number: serial 0x80
      // gives 02 02 00 80, the 00 keeping it positive.
      base::Bytes der = crypto::EncodeDER(i2d_ASN1_INTEGER, const_cast<ASN1_INTEGER*>(serial));
      if (der.empty()) return std::nullopt;
      return der;
    }
    case CKA_TRUSTED: return ckBool(false);
    case CKA_CERTIFICATE_CATEGORY: return ckULong(0);
    case CKA_CHECK_VALUE: {
      auto sum = crypto::Digest(crypto::Hash::SHA1, crypto::CertDER(cert));
      if (!sum) return std::nullopt;
      // The first three bytes of the SHA-1 over the certificate's DER.
      return base::Bytes(sum->begin(), sum->begin() + 3);
    }
    case CKA_SUBJECT: return crypto::SubjectDER(cert);
    case CKA_START_DATE: {
      auto t = crypto::NotBefore(cert);
      if (!t) return std::nullopt;
      return ckDate(*t);
    }
    case CKA_END_DATE: {
      auto t = crypto::NotAfter(cert);
      if (!t) return std::nullopt;
      return ckDate(*t);
    }
    default: return std::nullopt;
  }
}

// attrOf calls this for private and public key objects only, so exactly one of priv and pub is
// true. None means that the class lacks the attribute, which differs from false: a template asking
// for CKA_SIGN = false does not match a public key.
std::optional<base::Bytes> keyAttr(const p11Object& o, uint64_t type) {
  const CryptokiObject& k = o.src;
  const bool priv = o.cls == CKO_PRIVATE_KEY;
  const bool pub = o.cls == CKO_PUBLIC_KEY;
  switch (type) {
    case CKA_KEY_TYPE: return ckULong(keyType(k));
    case CKA_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
      // Fixed for every private key, and in step with objectAttrs, which reports the key's secret
      // parts as sensitive instead of returning them.
      if (priv) return ckBool(true);
      return std::nullopt;
    case CKA_ENCRYPT:
    case CKA_WRAP:
      // One usage flag drives four attributes: encrypt and wrap on the public key, decrypt and
      // unwrap on the private key.
      if (pub) return ckBool(k.Usage.Encipherment);
      return std::nullopt;
    case CKA_DECRYPT:
    case CKA_UNWRAP:
      if (priv) return ckBool(k.Usage.Encipherment);
      return std::nullopt;
    case CKA_SIGN:
      if (priv) return ckBool(k.Usage.Signing);
      return std::nullopt;
    case CKA_SIGN_RECOVER:
    case CKA_EXTRACTABLE:
    case CKA_ALWAYS_AUTHENTICATE:
      if (priv) return ckBool(false);
      return std::nullopt;
    case CKA_VERIFY:
      if (pub) return ckBool(k.Usage.Signing);
      return std::nullopt;
    case CKA_VERIFY_RECOVER:
      if (pub) return ckBool(false);
      return std::nullopt;
    case CKA_DERIVE: return ckBool(k.Usage.Derivation);
    case CKA_LOCAL: return ckBool(false);
    case CKA_MODULUS:
    case CKA_MODULUS_BITS:
    // Answered for both classes, so a caller holding only the private key object can still read
    // the public parameters.
    case CKA_PUBLIC_EXPONENT: return rsaAttr(k.PublicKey, type);
    case CKA_EC_PARAMS:
    case CKA_EC_POINT: return ecAttr(k.PublicKey, type);
    case CKA_PARAMETER_SET: {
      auto ps = paramSetAttr(k.PublicKey);
      if (!ps) return std::nullopt;
      return ckULong(*ps);
    }
    default: return std::nullopt;
  }
}

// Separates "exists but is withheld" from "does not exist" in objectAttrs. CKA_VALUE is also a
// certificate's readable content, so the answer holds only for private key objects.
bool isPrivateKeyMaterial(uint64_t type) {
  switch (type) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT: return true;
    default: return false;
  }
}

}  // namespace

// The public key decides when its kind is known. Otherwise the type is read from the KeyParam
// text, as for a key pair listed without its public key.
CK_ULONG keyType(const CryptokiObject& o) {
  switch (o.PublicKey.kind()) {
    case Kind::RSA: return CKK_RSA;
    case Kind::ECDSA:
    case Kind::ECExtra: return CKK_EC;
    case Kind::Ed25519: return CKK_EC_EDWARDS;
    case Kind::MLDSA: return CKK_ML_DSA;
    case Kind::SLHDSA: return CKK_SLH_DSA;
    default: break;
  }
  struct Row {
    std::string_view needle;
    CK_ULONG type;
  };
  static const Row rows[] = {
      {"ECDSA", CKK_EC},           {"P-", CKK_EC},           {"Brainpool", CKK_EC},
      {"brainpool", CKK_EC},       {"SEC ", CKK_EC},         {"secp", CKK_EC},
      {"ed25519", CKK_EC_EDWARDS}, {"Ed25519", CKK_EC_EDWARDS}, {"ed448", CKK_EC_EDWARDS},
      {"Ed448", CKK_EC_EDWARDS},   {"EdDSA", CKK_EC_EDWARDS},   {"eddsa", CKK_EC_EDWARDS},
      {"ML-DSA", CKK_ML_DSA},      {"ml-dsa", CKK_ML_DSA},      {"SLH-DSA", CKK_SLH_DSA},
      {"slh-dsa", CKK_SLH_DSA},
  };
  // A case-sensitive substring search in which the first matching row wins: "ECDSA P-256" stops at
  // "ECDSA", and "Brainpool P-256r1" at "P-".
  for (const Row& r : rows) {
    if (o.KeyParam.find(r.needle) != std::string::npos) return r.type;
  }
  // Also the result for an empty or unrecognised KeyParam.
  return CKK_RSA;
}

std::vector<p11Object> expandObjects(const std::vector<CryptokiObject>& objects) {
  std::vector<const CryptokiObject*> sorted;
  sorted.reserve(objects.size());
  for (const CryptokiObject& o : objects) sorted.push_back(&o);
  // Sorts pointers to avoid copying the keyring objects. Being stable, it keeps entries with equal
  // ID and label in their listed order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const CryptokiObject* a, const CryptokiObject* b) {
    if (a->ID != b->ID) return a->ID < b->ID;
    return a->Label < b->Label;
  });
  std::vector<p11Object> out;
  for (const CryptokiObject* o : sorted) {
    // CKA_ID is the SHA-1 of the keyring ID, always 20 bytes whatever the ID's length. All objects
    // of one entry share it, which lets a caller find the certificate that belongs to a private
    // key.
    auto sum = crypto::Digest(crypto::Hash::SHA1, base::AsBytes(o->ID));
    base::Bytes id = sum ? *sum : base::Bytes(20, 0);
    auto add = [&](CK_ULONG cls) {
      p11Object p;
      p.cls = cls;
      p.id = id;
      p.src = *o;
      out.push_back(std::move(p));
    };
    // The three tests are independent, so an entry gives between zero and three objects. A key
    // pair without a public key still yields its private key, and a certificate entry with a
    // public key yields two objects but no private key.
    if (o->Type == keyring::ObjectTypeKeyPair) add(CKO_PRIVATE_KEY);
    if (!o->PublicKey.empty()) add(CKO_PUBLIC_KEY);
    if (o->Certificate) add(CKO_CERTIFICATE);
  }
  return out;
}

// Attributes common to all classes are answered first, the rest by class. An empty value is not
// the same as none: an object with an empty label has CKA_LABEL with length zero.
std::optional<base::Bytes> attrOf(const p11Object& o, uint64_t type) {
  switch (type) {
    case CKA_CLASS: return ckULong(static_cast<CK_ULONG>(o.cls));
    case CKA_TOKEN: return ckBool(true);
    case CKA_PRIVATE: return ckBool(o.cls == CKO_PRIVATE_KEY);
    case CKA_LABEL: return base::ToBytes(o.src.Label);
    case CKA_ID: return o.id;
    case CKA_MODIFIABLE:
    case CKA_COPYABLE: return ckBool(false);
    default: break;
  }
  if (o.cls == CKO_CERTIFICATE) return certAttr(o.src.Certificate.get(), type);
  if (o.cls == CKO_PUBLIC_KEY || o.cls == CKO_PRIVATE_KEY) return keyAttr(o, type);
  return std::nullopt;
}

// Gives one entry for each requested type, in the same order and with repeats kept, so a caller
// can pair results with requests by index.
std::vector<AttrValue> objectAttrs(const std::vector<uint64_t>& types, const p11Object& o) {
  std::vector<AttrValue> out;
  out.reserve(types.size());
  for (uint64_t t : types) {
    AttrValue a;
    a.Type = t;
    if (auto v = attrOf(o, t)) {
      a.Value = std::move(*v);
    } else if (o.cls == CKO_PRIVATE_KEY && isPrivateKeyMaterial(t)) {
      a.Sensitive = true;
    } else {
      a.Unavailable = true;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Every entry must match byte for byte, and an empty template matches any object. An attribute the
// object lacks never matches, so a private key can't be found by its CKA_VALUE whatever value is
// given.
bool matchesTemplate(const std::vector<AttrValue>& tmpl, const p11Object& o) {
  for (const AttrValue& want : tmpl) {
    auto have = attrOf(o, want.Type);
    if (!have || *have != want.Value) return false;
  }
  return true;
}

}  // namespace tolvane::drivers::pkcs11
