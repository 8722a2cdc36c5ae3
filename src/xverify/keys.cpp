// Public keys of every kind: building them from raw forms, reading and writing
// SubjectPublicKeyInfo, naming them.

#include <algorithm>
#include <cctype>
#include <map>

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "base/format.h"
#include "crypto/eccurve.h"
#include "xverify/internal.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::xverify {

namespace der = crypto::der;
using Kind = crypto::PublicKey::Kind;

namespace {

// Named-curve OID to parameter-set name.
const std::map<std::string, std::string, std::less<>>& curveByOID() {
  // Built once on first use, which the language makes thread-safe for a local static. The
  // transparent comparator lets a string_view be looked up without building a string. The values
  // must be names that nistCurve or CurveByParam knows, since publicKeyFromInfo passes them on to
  // ECDSAPublicKey.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"1.2.840.10045.3.1.7", "ECDSA P-256"},
      {"1.3.132.0.34", "ECDSA P-384"},
      {"1.3.132.0.35", "ECDSA P-521"},
      {"1.3.132.0.33", "SEC P-224r1"},
      {"1.2.840.10045.3.1.1", "SEC P-192r1"},
      {"1.3.132.0.31", "SEC P-192k1"},
      {"1.3.132.0.32", "SEC P-224k1"},
      {"1.3.132.0.10", "SEC P-256k1"},
      {"1.3.36.3.3.2.8.1.1.1", "Brainpool P-160r1"},
      {"1.3.36.3.3.2.8.1.1.2", "Brainpool P-160t1"},
      {"1.3.36.3.3.2.8.1.1.3", "Brainpool P-192r1"},
      {"1.3.36.3.3.2.8.1.1.4", "Brainpool P-192t1"},
      {"1.3.36.3.3.2.8.1.1.5", "Brainpool P-224r1"},
      {"1.3.36.3.3.2.8.1.1.6", "Brainpool P-224t1"},
      {"1.3.36.3.3.2.8.1.1.7", "Brainpool P-256r1"},
      {"1.3.36.3.3.2.8.1.1.8", "Brainpool P-256t1"},
      {"1.3.36.3.3.2.8.1.1.9", "Brainpool P-320r1"},
      {"1.3.36.3.3.2.8.1.1.10", "Brainpool P-320t1"},
      {"1.3.36.3.3.2.8.1.1.11", "Brainpool P-384r1"},
      {"1.3.36.3.3.2.8.1.1.12", "Brainpool P-384t1"},
      {"1.3.36.3.3.2.8.1.1.13", "Brainpool P-512r1"},
      {"1.3.36.3.3.2.8.1.1.14", "Brainpool P-512t1"},
  };
  return m;
}

// SLH-DSA algorithm OID to instance name.
const std::map<std::string, std::string, std::less<>>& slhdsaByOID() {
  // Read in both directions: publicKeyFromInfo looks up the OID, and MarshalPKIXPublicKey searches
  // for the name. The names must therefore be spelled exactly as slhdsaID normalises them.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"2.16.840.1.101.3.4.3.20", "SLH-DSA-SHA2-128s"},
      {"2.16.840.1.101.3.4.3.21", "SLH-DSA-SHA2-128f"},
      {"2.16.840.1.101.3.4.3.22", "SLH-DSA-SHA2-192s"},
      {"2.16.840.1.101.3.4.3.23", "SLH-DSA-SHA2-192f"},
      {"2.16.840.1.101.3.4.3.24", "SLH-DSA-SHA2-256s"},
      {"2.16.840.1.101.3.4.3.25", "SLH-DSA-SHA2-256f"},
      {"2.16.840.1.101.3.4.3.26", "SLH-DSA-SHAKE-128s"},
      {"2.16.840.1.101.3.4.3.27", "SLH-DSA-SHAKE-128f"},
      {"2.16.840.1.101.3.4.3.28", "SLH-DSA-SHAKE-192s"},
      {"2.16.840.1.101.3.4.3.29", "SLH-DSA-SHAKE-192f"},
      {"2.16.840.1.101.3.4.3.30", "SLH-DSA-SHAKE-256s"},
      {"2.16.840.1.101.3.4.3.31", "SLH-DSA-SHAKE-256f"},
  };
  return m;
}

// The name an outside curve implementation (OpenSSL's group name) gives its curve.
const std::map<std::string, std::string, std::less<>>& platformCurveToParam() {
  // A non-NIST key held by OpenSSL can be marshalled only if its group is listed here;
  // marshalNonNISTECDSA refuses others.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"brainpoolP256r1", "Brainpool P-256r1"},
      {"brainpoolP384r1", "Brainpool P-384r1"},
      {"brainpoolP512r1", "Brainpool P-512r1"},
      {"secp256k1", "SEC P-256k1"},
  };
  return m;
}

// A null result means the name is not a NIST curve handled by OpenSSL, and ecdsaPublicKey goes on
// to the extra-curve table. P-192r1 takes that second way, as it is not listed here.
const crypto::NISTCurve* nistCurve(std::string_view name) {
  if (name == "ECDSA P-256" || name == "SEC P-256r1") return crypto::NISTCurveByGroup("prime256v1");
  if (name == "ECDSA P-384" || name == "SEC P-384r1") return crypto::NISTCurveByGroup("secp384r1");
  if (name == "ECDSA P-521" || name == "SEC P-521r1") return crypto::NISTCurveByGroup("secp521r1");
  if (name == "SEC P-224r1") return crypto::NISTCurveByGroup("secp224r1");
  return nullptr;
}

// Returns an empty string for a null key or one whose group has no name to give. The error queue
// is cleared so that this failed query does not turn up in a later OpenSSL error report.
std::string groupName(EVP_PKEY* k) {
  if (!k) return {};
  char buf[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(k, buf, sizeof buf, &len) != 1) {
    crypto::ClearOpenSSLErrors();
    return {};
  }
  return std::string(buf, len);
}

// Decides which EC keys stay in OpenSSL form: platformPublicKey uses it when reading and
// MarshalPKIXPublicKey when writing, so the two agree.
bool isNISTCurve(EVP_PKEY* k) { return k && crypto::NISTCurveByGroup(groupName(k)) != nullptr; }

// The curve name decides the form of the result: NIST names give a key held by OpenSSL, the others
// go through ECPublicKey, which checks the point itself.
base::Result<crypto::PublicKey> ecdsaPublicKey(std::string_view name, base::ByteSpan point) {
  if (const crypto::NISTCurve* nist = nistCurve(name)) {
    // OpenSSL would also take compressed points; this system does not.
    crypto::PKeyPtr k = crypto::ECKeyFromNumbers(*nist, point);
    if (!k) return base::Errorf("xverify: invalid EC point for %q", name);
    return crypto::PublicKey::FromEVP(k.get());
  }
  const wCurve* c = CurveByParam(name);
  // Marked as ErrUnsupported so that callers can tell an unknown curve from a bad point on a known
  // one.
  if (!c) return base::ErrorfIs(base::ErrUnsupported, "xverify: unsupported curve %q", name);
  auto key = ECPublicKey::FromPoint(*c, point);
  if (!key) return base::Fail(key.error());
  return key->ToPublicKey();
}

// Moves the unused bits from the end of the last byte to the front of the first. With 4 unused
// bits, 12 30 becomes 01 23: the last byte is 30 >> 4 = 03 joined with the low half of 12 as 20,
// and the first is 12 >> 4 = 01.
base::Bytes rightAlign(const der::BitString& bs) {
  base::Bytes out(bs.bytes.begin(), bs.bytes.end());
  if (bs.unusedBits == 0 || out.empty()) return out;
  const int shift = bs.unusedBits;
  // Runs from the last byte to the first because each byte needs its left neighbour before that
  // one is shifted.
  for (size_t i = out.size(); i-- > 0;) {
    uint8_t lo = static_cast<uint8_t>(out[i] >> shift);
    uint8_t hi = i > 0 ? static_cast<uint8_t>(out[i - 1] << (8 - shift)) : 0;
    out[i] = static_cast<uint8_t>(lo | hi);
  }
  return out;
}

base::Result<crypto::PublicKey> slhdsaPublicKeyFromInstance(std::string_view instance,
                                                            base::ByteSpan key) {
  // Checked first so that an unknown instance gets its own message and is not reported as a key
  // that failed to parse.
  if (!SLHDSAInstanceKnown(instance)) {
    return base::Errorf("xverify: unknown SLH-DSA instance %q", instance);
  }
  auto k = SLHDSADecodePublic(instance, key);
  if (!k) return base::Errorf("xverify: parse SLH-DSA public key: %w", k.error());
  return k;
}

// SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING }, parameters absent when empty.
base::Bytes encodeSPKI(const der::OID& oid, base::ByteSpan params, base::ByteSpan key) {
  der::Builder b;
  b.Sequence([&](der::Builder& s) {
    s.Sequence([&](der::Builder& a) {
      a.OIDValue(oid);
      // The parameters go in as they are, so the caller must pass a complete DER element, such as
      // the curve OID from DER().
      if (!params.empty()) a.Raw(params);
    });
    // Zero unused bits: the keys written here are whole bytes.
    s.BitString(key, 0);
  });
  // A builder failure comes out as an empty result; marshalNISTECDSA checks for it and falls back
  // to OpenSSL.
  return std::move(b).Finish().value_or(base::Bytes{});
}

base::Result<der::OID> parseOID(std::string_view dotted) {
  auto o = der::OID::Parse(dotted);
  if (!o) return base::Errorf("xverify: bad OID %q: %w", dotted, o.error());
  return o;
}

base::Result<base::Bytes> marshalECSPKI(const ECPublicKey& k) {
  const wCurve& c = k.curve();
  // The curve is written as its OID in the algorithm parameters, so a curve without one cannot be
  // expressed.
  if (c.oid.empty()) return base::Errorf("xverify: no OID for curve %s", c.name);
  auto oid = parseOID(c.oid);
  if (!oid) return base::Fail(oid.error());
  crypto::PublicKey pk = k.ToPublicKey();
  return encodeSPKI(der::oid::ECPublicKey, oid->DER(), pk.Raw());
}

// The SubjectPublicKeyInfo OpenSSL writes for a NIST-curve key given by name
// with an uncompressed point, built here: its encoder costs more set-up than
// a signing run spends on its signature. Other keys get OpenSSL's.
base::Result<base::Bytes> marshalNISTECDSA(EVP_PKEY* evp) {
  const crypto::NISTCurve* nist = crypto::NISTCurveByGroup(groupName(evp));
  // Stays null for a group that is not a NIST curve, which makes `plain` false before any
  // parameter is read.
  const der::OID* curve = nist ? &nist->OID : nullptr;
  char form[32] = {}, encoding[32] = {};
  // Room for the largest NIST point: a P-521 coordinate takes (521 + 7) / 8 = 66 bytes, so the
  // whole is 133.
  base::Bytes point(1 + 2 * 66);
  size_t len = 0;
  // The short form is used only when the key asks for an uncompressed point and a named group, and
  // the point really has that shape. For P-256 the length must be 1 + 2 * 32 = 65 with 04 in
  // front. Should one query fail or one value differ, OpenSSL writes the key, so a compressed or
  // explicit-parameter key keeps its own encoding.
  const bool plain =
      curve && EVP_PKEY_get_utf8_string_param(evp, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form, sizeof form,
                                              nullptr) == 1 &&
      EVP_PKEY_get_utf8_string_param(evp, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, nullptr) == 1 &&
      std::string_view(form) == OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED &&
      std::string_view(encoding) == OSSL_PKEY_EC_ENCODING_GROUP &&
      EVP_PKEY_get_octet_string_param(evp, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len) ==
          1 &&
      len == 1 + 2 * static_cast<size_t>((EVP_PKEY_get_bits(evp) + 7) / 8) && point[0] == 0x04;
  // A parameter query that failed may have queued errors, which must not leak into the fallback or
  // into later calls.
  crypto::ClearOpenSSLErrors();
  if (!plain) return crypto::MarshalPKIX(evp);
  // The buffer was sized for P-521; without this cut a smaller curve's BIT STRING would end in
  // zero bytes.
  point.resize(len);
  base::Bytes out = encodeSPKI(der::oid::ECPublicKey, curve->DER(), point);
  if (out.empty()) return crypto::MarshalPKIX(evp);
  return out;
}

// Rebuilds the key as an ECPublicKey from its coordinates and hands it to marshalECSPKI, so a
// curve is written the same way whether its key came from OpenSSL or from this package.
base::Result<base::Bytes> marshalNonNISTECDSA(EVP_PKEY* evp) {
  std::string g = groupName(evp);
  if (g.empty()) return base::Fail("xverify: ECDSA public key has no curve");
  auto it = platformCurveToParam().find(g);
  if (it == platformCurveToParam().end()) {
    return base::Errorf("xverify: no SPKI marshaller for ECDSA curve %q", g);
  }
  // Gives the coordinate width for the mapped curves: 256 bits make 32 bytes, 384 make 48 and 512
  // make 64.
  const size_t byteLen = static_cast<size_t>(EVP_PKEY_get_bits(evp) + 7) / 8;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  // OpenSSL allocates the number when handed a null pointer, and the BNPtr below takes ownership.
  // A failed read leaves the pointer null, so the null test covers both calls.
  EVP_PKEY_get_bn_param(evp, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(evp, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  crypto::BNPtr bx(x), by(y);
  if (!bx || !by) return base::Fail(crypto::OpenSSLError("xverify: ECDSA public key"));
  base::Bytes point(1 + 2 * byteLen);
  point[0] = 0x04;
  // Padding keeps both coordinates at full width. An x that fits in 31 bytes gets a leading zero
  // on a 32-byte curve; without it y would start one byte early.
  if (BN_bn2binpad(bx.get(), point.data() + 1, static_cast<int>(byteLen)) < 0 ||
      BN_bn2binpad(by.get(), point.data() + 1 + byteLen, static_cast<int>(byteLen)) < 0) {
    return base::Fail(crypto::OpenSSLError("xverify: ECDSA public key"));
  }
  auto k = ECDSAPublicKey(it->second, point);
  if (!k) return base::Fail(k.error());
  // FromPublicKey below needs the extra-curve form. A map entry naming a curve that nistCurve
  // takes would end here.
  if (k->kind() != Kind::ECExtra) {
    return base::Fail(base::Sprintf("xverify: unexpected key type %s for curve %s",
                                    keyTypeString(*k), it->second));
  }
  auto ec = ECPublicKey::FromPublicKey(*k);
  if (!ec) return base::Fail(ec.error());
  return marshalECSPKI(*ec);
}

}  // namespace

// Lets the raw-key functions accept a key wrapped in an OCTET STRING: 04 03 AA BB CC yields AA BB
// CC. The result is a view and not a copy, so the input must outlive it.
std::optional<base::ByteSpan> unwrapOctetString(base::ByteSpan in) {
  auto e = der::ParseElement(in);
  if (!e || e->tag != der::kOctetString) return std::nullopt;
  return e->content;
}

std::string keyTypeString(const crypto::PublicKey& pub) {
  switch (pub.kind()) {
    case Kind::RSA: return "RSA";
    case Kind::ECDSA: return "ECDSA";
    case Kind::Ed25519: return "Ed25519";
    case Kind::Ed448: return "Ed448";
    case Kind::MLDSA: return "ML-DSA";
    case Kind::SLHDSA: return "SLH-DSA";
    case Kind::ECExtra: return "ECPublicKey";
    case Kind::None: break;
  }
  // A key of no known kind is named by its parameter set if it has one, which makes the "no SPKI
  // marshaller" message more useful.
  return pub.ParamSet().empty() ? std::string("none") : pub.ParamSet();
}

// Picks the decoder by algorithm OID. `key` is expected as decodeSPKI leaves it, with the BIT
// STRING already aligned to bytes. SLH-DSA comes last because its OIDs are looked up as text in a
// map, and an OID missing there too is reported as unsupported.
base::Result<crypto::PublicKey> publicKeyFromInfo(const der::OID& alg,
                                                  std::optional<der::Element> params,
                                                  base::Bytes key) {
  if (alg == der::oid::ECPublicKey) {
    if (!params) return base::Errorf("xverify: parse EC namedCurve: %w", base::Error("der: missing parameters"));
    // The reader gets the full element with tag and length, since ReadOID checks the tag. Explicit
    // curve parameters are a SEQUENCE and so fail here.
    der::Reader pr(params->full);
    auto curve = pr.ReadOID();
    if (!curve) return base::Errorf("xverify: parse EC namedCurve: %w", curve.error());
    if (auto st = pr.Finish(); !st) return base::Errorf("xverify: parse EC namedCurve: %w", st.error());
    std::string dotted = curve->String();
    auto it = curveByOID().find(dotted);
    if (it == curveByOID().end()) {
      return base::ErrorfIs(base::ErrUnsupported, "xverify: unsupported EC curve OID %s", dotted);
    }
    // Going through ECDSAPublicKey means that a point wrapped in an OCTET STRING is accepted
    // inside the BIT STRING as well.
    return ECDSAPublicKey(it->second, key);
  }
  if (alg == der::oid::Ed25519) {
    if (key.size() != 32) return base::Errorf("xverify: bad Ed25519 public key length %d", key.size());
    crypto::PKeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!k) return base::Fail(crypto::OpenSSLError("xverify: Ed25519 public key"));
    return crypto::PublicKey::FromEVP(k.get());
  }
  if (alg == der::oid::Ed448) return Ed448PublicKeyFromBytes(key);
  if (alg == der::oid::MLDSA44) return MLDSADecodePublic("ML-DSA-44", key);
  if (alg == der::oid::MLDSA65) return MLDSADecodePublic("ML-DSA-65", key);
  if (alg == der::oid::MLDSA87) return MLDSADecodePublic("ML-DSA-87", key);
  // PublicKeyFromSPKI offers its input to OpenSSL first, so an RSA key gets this far only after
  // OpenSSL would not read it.
  if (alg == der::oid::RSAEncryption) return base::Fail("xverify: malformed RSA public key");
  std::string dotted = alg.String();
  auto it = slhdsaByOID().find(dotted);
  if (it == slhdsaByOID().end()) {
    return base::ErrorfIs(base::ErrUnsupported, "xverify: unsupported public key algorithm %s", dotted);
  }
  return slhdsaPublicKeyFromInstance(it->second, key);
}

// Each reader is finished once its last field has been read, so extra bytes are an error at every
// level: after the outer SEQUENCE, after the algorithm's parameters and after the BIT STRING.
base::Result<SPKIParts> decodeSPKI(base::ByteSpan in) {
  der::Reader top(in);
  auto seq = top.ReadSequence();
  if (!seq) return base::Fail(seq.error());
  if (auto st = top.Finish(); !st) return base::Fail(st.error());
  auto alg = seq->ReadSequence();
  if (!alg) return base::Fail(alg.error());
  auto oid = alg->ReadOID();
  if (!oid) return base::Fail(oid.error());
  SPKIParts out;
  out.alg = *oid;
  // Absent parameters leave `params` empty, which is distinct from an explicit NULL. One element
  // is read at most; a second one makes Finish fail.
  if (!alg->empty()) {
    auto p = alg->Read();
    if (!p) return base::Fail(p.error());
    out.params = *p;
  }
  if (auto st = alg->Finish(); !st) return base::Fail(st.error());
  auto bits = seq->ReadBitString();
  if (!bits) return base::Fail(bits.error());
  if (auto st = seq->Finish(); !st) return base::Fail(st.error());
  out.key = rightAlign(*bits);
  return out;
}

std::optional<crypto::PublicKey> platformPublicKey(base::ByteSpan spki) {
  // OpenSSL reads more curves than the system holds in OpenSSL form: only RSA,
  // NIST ECDSA, Ed25519 and Ed448 are taken from it; the rest is read here so that
  // extra-curve keys always come out as ECPublicKey.
  auto k = crypto::ParsePKIX(spki);
  // Cleared whether or not the parse worked, because a refusal here is normal and the caller goes
  // on to its own reader.
  crypto::ClearOpenSSLErrors();
  if (!k) return std::nullopt;
  int id = EVP_PKEY_get_base_id(k->get());
  if (id == EVP_PKEY_RSA || id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ||
      (id == EVP_PKEY_EC && isNISTCurve(k->get()))) {
    return crypto::PublicKey::FromEVP(k->get());
  }
  return std::nullopt;
}

// OpenSSL has the first try and the package's own reader takes what platformPublicKey declines.
// Input that is malformed altogether is therefore reported with decodeSPKI's error.
base::Result<crypto::PublicKey> PublicKeyFromSPKI(base::ByteSpan in) {
  if (auto k = platformPublicKey(in)) return *k;
  auto parts = decodeSPKI(in);
  if (!parts) return base::Errorf("xverify: parse SubjectPublicKeyInfo: %w", parts.error());
  return publicKeyFromInfo(parts->alg, parts->params, parts->key);
}

base::Result<crypto::PublicKey> ECDSAPublicKey(std::string_view paramSet, base::ByteSpan point) {
  // The plain form must be tried first: an uncompressed point begins with 04, which is also the
  // OCTET STRING tag, so the first byte cannot tell the two apart.
  auto k = ecdsaPublicKey(paramSet, point);
  if (k) return k;
  // Once the wrapper is recognised, the error returned is the one for the inner point; otherwise
  // the first error stands.
  if (auto inner = unwrapOctetString(point)) return ecdsaPublicKey(paramSet, *inner);
  return k;
}

base::Result<crypto::PublicKey> Ed448PublicKeyFromBytes(base::ByteSpan b) {
  base::ByteSpan key = b;
  // The inner length settles which form it is. A wrapped key is 59 bytes, 04 39 and then 57 of
  // key, while 57 raw bytes that happened to parse as an OCTET STRING could hold 55 at most and
  // are left alone.
  if (auto inner = unwrapOctetString(b); inner && inner->size() == 57) key = *inner;
  // Reports the length of the input as given, wrapper included.
  if (key.size() != 57) return base::Errorf("xverify: bad Ed448 public key length %d", b.size());
  crypto::PKeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED448, nullptr, key.data(), key.size()));
  if (!k) return base::Fail(crypto::OpenSSLError("xverify: Ed448 public key"));
  return crypto::PublicKey::FromEVP(k.get());
}

// Drops dashes, ignores case and searches for a substring, so prefixes and suffixes do no harm:
// "HASH-ml-dsa-65" becomes "HASHMLDSA65" and gives ML-DSA-65. The two numbers are the public key
// and signature sizes in bytes.
base::Result<MLDSAParams> mldsaParams(std::string_view name) {
  std::string s;
  for (char ch : name) {
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    if (ch != '-') s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  if (s.find("MLDSA44") != std::string::npos) return MLDSAParams{"ML-DSA-44", 1312, 2420};
  if (s.find("MLDSA65") != std::string::npos) return MLDSAParams{"ML-DSA-65", 1952, 3309};
  if (s.find("MLDSA87") != std::string::npos) return MLDSAParams{"ML-DSA-87", 2592, 4627};
  return base::Errorf("xverify: unrecognized ML-DSA parameter set %q", name);
}

// Splits the name at dashes and rebuilds it from the third and fourth parts, ignoring later ones.
// "HASH-SLH-DSA-Shake-128S-X" loses its prefix, splits into SLH, DSA, Shake, 128S and X, and
// becomes "SLH-DSA-SHAKE-128s". The prefix, "SLH" and "DSA" must be in capitals; the case of the
// other two parts is free.
base::Result<std::string> slhdsaID(std::string_view name) {
  std::string_view rest = name;
  if (rest.starts_with("HASH-")) rest.remove_prefix(5);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = rest.find('-', start);
    // Without a further dash the rest of the name is the last part. An empty name gives one empty
    // part and fails the count below.
    parts.push_back(rest.substr(start, dash == std::string_view::npos ? rest.npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 4 || parts[0] != "SLH" || parts[1] != "DSA") {
    return base::Errorf("xverify: unrecognized SLH-DSA parameter set %q", name);
  }
  std::string norm = "SLH-DSA-";
  for (char ch : parts[2]) norm.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  norm += "-";
  for (char ch : parts[3]) norm.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  if (!SLHDSAInstanceKnown(norm)) {
    return base::Errorf("xverify: unknown SLH-DSA instance %q (from %q)", norm, name);
  }
  return norm;
}

// Tries the bytes as they are and then the content of an OCTET STRING. Both decoding errors are
// dropped in favour of one message with the input's length.
base::Result<crypto::PublicKey> MLDSAPublicKeyFromBytes(std::string_view paramSet, base::ByteSpan b) {
  auto params = mldsaParams(paramSet);
  if (!params) return base::Fail(params.error());
  if (auto k = MLDSADecodePublic(params->name, b)) return k;
  if (auto inner = unwrapOctetString(b)) {
    if (auto k = MLDSADecodePublic(params->name, *inner)) return k;
  }
  return base::Errorf("xverify: parse ML-DSA public key (%d bytes)", b.size());
}

// Same two attempts as for ML-DSA, but the name is normalised first, so a misspelled set fails
// before the key bytes are looked at.
base::Result<crypto::PublicKey> SLHDSAPublicKeyFromBytes(std::string_view paramSet, base::ByteSpan b) {
  auto id = slhdsaID(paramSet);
  if (!id) return base::Fail(id.error());
  if (auto k = SLHDSADecodePublic(*id, b)) return k;
  if (auto inner = unwrapOctetString(b)) {
    if (auto k = SLHDSADecodePublic(*id, *inner)) return k;
  }
  return base::Errorf("xverify: parse SLH-DSA public key (%d bytes)", b.size());
}

base::Result<base::Bytes> MarshalPKIXPublicKey(const crypto::PublicKey& pub) {
  switch (pub.kind()) {
    case Kind::ECExtra: {
      auto ec = ECPublicKey::FromPublicKey(pub);
      if (!ec) return base::Fail(ec.error());
      return marshalECSPKI(*ec);
    }
    case Kind::MLDSA: {
      const der::OID* oid = nullptr;
      // The three sets have different key sizes, so the length alone selects the OID and the key's
      // parameter set name is not consulted.
      switch (pub.Raw().size()) {
        case 1312: oid = &der::oid::MLDSA44; break;
        case 1952: oid = &der::oid::MLDSA65; break;
        case 2592: oid = &der::oid::MLDSA87; break;
        default: return base::Errorf("xverify: unrecognized ML-DSA public key size %d", pub.Raw().size());
      }
      return encodeSPKI(*oid, {}, pub.Raw());
    }
    case Kind::Ed25519:
    case Kind::RSA:
      return crypto::MarshalPKIX(pub.evp());
    case Kind::ECDSA:
      // isNISTCurve separates keys that OpenSSL can marshal directly from those that must be
      // rebuilt on the package's own curve table.
      if (isNISTCurve(pub.evp())) return marshalNISTECDSA(pub.evp());
      return marshalNonNISTECDSA(pub.evp());
    case Kind::SLHDSA: {
      // Keys may carry the keyring's spelling of the set ("SLH-DSA-Shake-128s").
      auto id = slhdsaID(pub.ParamSet());
      // If the name cannot be normalised it is searched for unchanged, and a miss is reported with
      // the key's own spelling.
      const std::string instance = id ? *id : pub.ParamSet();
      const std::string* found = nullptr;
      for (const auto& [dotted, name] : slhdsaByOID()) {
        // Points at the key inside the static map and not at a copy, so it stays valid after the
        // loop.
        if (name == instance) found = &dotted;
      }
      if (!found) return base::Errorf("xverify: no OID for SLH-DSA instance %v", pub.ParamSet());
      auto oid = parseOID(*found);
      if (!oid) return base::Fail(oid.error());
      auto enc = SLHDSAEncodePublic(pub);
      if (!enc) return base::Errorf("xverify: marshal SLH-DSA public key: %w", enc.error());
      return encodeSPKI(*oid, {}, *enc);
    }
    case Kind::Ed448: {
      base::Bytes raw(57);
      size_t len = raw.size();
      // `len` goes in as the buffer's capacity and comes back as the bytes written, so it is
      // checked again.
      if (EVP_PKEY_get_raw_public_key(pub.evp(), raw.data(), &len) != 1 || len != 57) {
        return base::Fail(crypto::OpenSSLError("xverify: Ed448 public key"));
      }
      return encodeSPKI(der::oid::Ed448, {}, raw);
    }
    case Kind::None: break;
  }
  return base::Fail("xverify: no SPKI marshaller for public key type " + keyTypeString(pub));
}

// Only the kinds listed get a name; RSA, NIST ECDSA and Ed25519 fall to the default and give an
// empty string. keyTypeString differs in naming those as well.
std::string KeyTypeName(const crypto::PublicKey& pub) {
  switch (pub.kind()) {
    case Kind::ECExtra: return "ECDSA " + pub.ParamSet();
    case Kind::Ed448: return "Ed448";
    case Kind::MLDSA: return "ML-DSA";
    case Kind::SLHDSA: return "SLH-DSA";
    default: return "";
  }
}

// Counts the curve's byte length in bits, not the bits of its order: secp224k1 gives 224 although
// its order has 225. Zero means the key is not on an extra curve or its curve name is not in the
// table.
int BitSize(const crypto::PublicKey& pub) {
  if (pub.kind() != Kind::ECExtra) return 0;
  const wCurve* c = CurveByName(pub.ParamSet());
  return c ? c->byteLen * 8 : 0;
}

}  // namespace tolvane::keyring::xverify
