// The remote keyring's listing: service records turned into key objects, the
// cache they make, and the resolution of a reference against it.
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/x509.h"
#include "keyring/zolhsm/provider.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::zolhsm {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// An RSA key from big-endian modulus and exponent; empty when the exponent
// does not fit a signed 64-bit integer or the numbers make no key.
crypto::PublicKey rsaKey(base::ByteSpan modulus, base::ByteSpan exponent) {
  // Leading zero bytes are dropped before the size test, so padding does not make a small exponent
  // look too big: 00 01 00 01 becomes 01 00 01, which is 65537.
  size_t lead = 0;
  while (lead < exponent.size() && exponent[lead] == 0) lead++;
  base::ByteSpan e = exponent.subspan(lead);
  // Eight bytes still fit a signed 64-bit integer only while the top bit is clear; 80 00 00 00 00
  // 00 00 00 is refused.
  if (e.size() > 8 || (e.size() == 8 && (e[0] & 0x80))) return {};
  crypto::BNPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  crypto::BNPtr ee(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, crypto::Deleter<OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so n and
  // ee must stay alive until then. A failure clears the OpenSSL error queue, so that a later call
  // does not report this one's leftovers.
  if (!n || !ee || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, ee.get()) != 1) {
    crypto::ClearOpenSSLErrors();
    return {};
  }
  std::unique_ptr<OSSL_PARAM, crypto::Deleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || !k) {
    crypto::ClearOpenSSLErrors();
    return {};
  }
  // EVP_PKEY_fromdata hands over a new key; the smart pointer takes it so that it is released on
  // return.
  crypto::PKeyPtr key(k);
  return crypto::PublicKey::FromEVP(key.get());
}

// Takes the 32-byte point either bare or inside a DER OCTET STRING. The wrapped form is 34 bytes,
// tag 04 and length 20 hex, and loses those two bytes first. Any other length gives an empty key.
crypto::PublicKey ed25519Key(base::ByteSpan point) {
  if (point.size() == 34 && point[0] == 0x04 && point[1] == 0x20) point = point.subspan(2);
  if (point.size() != 32) return {};
  crypto::PKeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, point.data(), point.size()));
  if (!k) {
    crypto::ClearOpenSSLErrors();
    return {};
  }
  return crypto::PublicKey::FromEVP(k.get());
}

// Turns a failed rebuild into an empty key and drops the error, so one unreadable record does not
// stop the whole listing.
crypto::PublicKey orNone(base::Result<crypto::PublicKey> r) { return r ? *r : crypto::PublicKey(); }

struct ParsedCert {
  CertificatePtr cert;
  crypto::PublicKey pub;
};

// A certificate value as the listing takes it: nothing when it does not parse.
ParsedCert parseCert(base::ByteSpan der) {
  ParsedCert out;
  if (der.empty()) return out;
  auto x = crypto::ParseCertificate(der);
  if (!x) return out;
  // release() gives up the X509 and the shared pointer frees it with X509_free, so copies of the
  // key object can share one certificate.
  out.cert = CertificatePtr(x->release(), X509_free);
  // The X.509 reader of the extended keys knows every key kind OpenSSL does not.
  if (auto c = xverify::ParseCertificate(der)) out.pub = c->PublicKey;
  // OpenSSL's view of the key is the fallback when the first reader fails or yields no key. The
  // result may still hold a certificate with an empty key, which fillKey then fills from the
  // material.
  if (out.pub.empty()) out.pub = crypto::CertPublicKey(out.cert.get());
  return out;
}

// Tells whether a public record carries anything to rebuild a key from; if not, buildObjectCache
// falls back to the private record's fields.
bool hasMaterial(const HsmCommonKeyFields& m) { return !m.ECPoint.empty() || !m.Modulus.empty() || !m.Value.empty(); }

// A record without an Id gets an empty fingerprint. lookupRef skips empty fingerprints in a
// reference, so such a key can't be found by that step.
std::string fingerprintOf(const HsmObject& o) { return o.Id ? base::Base64Encode(*o.Id) : std::string(); }

CryptokiObject baseObject(const HsmObject& o, std::string_view type) {
  CryptokiObject obj;
  obj.ID = compositeKey(o.KeyId, o.KeyContext);
  obj.KeyContext = o.KeyContext;
  obj.Label = o.Label;
  obj.Type = std::string(type);
  obj.Fingerprint = fingerprintOf(o);
  return obj;
}

// The public key of a key object: the paired certificate's when it parses, else
// the one the material rebuilds.
void fillKey(CryptokiObject& obj, const HsmCertificateObject* cert, const HsmCommonKeyFields& material) {
  if (cert && !cert->Value.empty()) {
    ParsedCert pc = parseCert(cert->Value);
    if (pc.cert) {
      obj.Certificate = pc.cert;
      obj.PublicKey = pc.pub;
    }
  }
  // This reads obj.KeyParam, so the caller must set it before calling fillKey. It also covers a
  // certificate that parsed but gave no key.
  if (obj.PublicKey.empty()) obj.PublicKey = reconstructPublicKey(material, obj.KeyParam);
}

// The ID and context are kept apart as well as joined in obj.ID: lookupRef compares the bare ID,
// and store() sends the two as separate request fields.
std::shared_ptr<const cachedKey> makeCached(CryptokiObject obj, const HsmObject& rec, base::Bytes certDER) {
  auto k = std::make_shared<cachedKey>();
  k->obj = std::move(obj);
  k->keyID = rec.KeyId;
  k->keyContext = rec.KeyContext;
  k->certDER = std::move(certDER);
  k->envType = rec.EnvironmentType;
  return k;
}

template <typename T>
const T* findIn(const std::map<std::string, const T*>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

// `"abc:k1" ("Signing key"), "abc:k2" ("Backup key")`.
std::string describe(const std::vector<std::shared_ptr<const cachedKey>>& keys) {
  std::vector<std::string> parts;
  for (const auto& k : keys) parts.push_back(base::Sprintf("%q (label %q)", k->obj.ID, k->obj.Label));
  return base::JoinStrings(parts, ", ");
}

// Expects at least one match, which lookupRef checks beforehand. With two or more it fails and
// lists them all instead of taking the first.
base::Result<std::shared_ptr<const cachedKey>> pick(const std::vector<std::shared_ptr<const cachedKey>>& found,
                                                    std::string_view what, std::string_view value) {
  if (found.size() == 1) return found[0];
  return base::Errorf("%w: %s %q names %d keys: %s; use one of their IDs", ErrAmbiguousKey, what, value,
                      static_cast<int>(found.size()), describe(found));
}

// Walks cache.keys rather than byID, so each composite key is tested once and candidates come out
// in listing order.
template <typename Pred>
std::vector<std::shared_ptr<const cachedKey>> matching(const objectCache& cache, Pred pred) {
  std::vector<std::shared_ptr<const cachedKey>> out;
  for (const auto& k : cache.keys) {
    if (pred(*k)) out.push_back(k);
  }
  return out;
}

}  // namespace

std::string compositeKey(std::string_view keyID, std::string_view keyContext) {
  if (keyContext.empty()) return std::string(keyID);
  return std::string(keyID) + ":" + std::string(keyContext);
}

KeyParameterSet mapKeyParam(const HsmCommonKeyFields& m) {
  // A name given by the service wins over everything derived below.
  if (!m.PkixParameterSetName.empty()) return m.PkixParameterSetName;
  // Sizes round down to the nearest named one: 3500 bits gives "RSA 3072". A modulus under 2048
  // bits falls through, and with no known curve 1024 bits becomes "unknown-1024-bit".
  if (!m.Modulus.empty()) {
    if (m.Bits >= 4096) return "RSA 4096";
    if (m.Bits >= 3072) return "RSA 3072";
    if (m.Bits >= 2048) return "RSA 2048";
  }
  if (m.Curve == "P-256") return "ECDSA P-256";
  if (m.Curve == "P-384") return "ECDSA P-384";
  if (m.Curve == "P-521") return "ECDSA P-521";
  if (m.Curve == "Ed25519") return "ed25519";
  return base::Sprintf("unknown-%d-bit", m.Bits);
}

crypto::PublicKey reconstructPublicKey(const HsmCommonKeyFields& m, std::string_view paramSet) {
  std::string ps = base::ToLowerASCII(paramSet);
  // RSA is recognised by its material, whatever the parameter set says. The remaining branches go
  // by name, matched in lower case, while the helpers receive the name as it was given.
  if (!m.Modulus.empty() && !m.Exponent.empty()) return rsaKey(m.Modulus, m.Exponent);
  if (contains(ps, "ed25519")) return ed25519Key(m.ECPoint);
  if (contains(ps, "ed448")) return orNone(xverify::Ed448PublicKeyFromBytes(m.ECPoint));
  if (contains(ps, "ml-dsa") || contains(ps, "mldsa")) {
    return m.Value.empty() ? crypto::PublicKey() : orNone(xverify::MLDSAPublicKeyFromBytes(paramSet, m.Value));
  }
  if (contains(ps, "slh-dsa")) {
    return m.Value.empty() ? crypto::PublicKey() : orNone(xverify::SLHDSAPublicKeyFromBytes(paramSet, m.Value));
  }
  // The ECDSA attempt comes last because Ed25519 and Ed448 records also carry their key in ECPoint
  // and must be caught by name first.
  if (!m.ECPoint.empty()) return orNone(xverify::ECDSAPublicKey(paramSet, m.ECPoint));
  return {};
}

bool isECKey(const CryptokiObject& obj) {
  // The parsed key decides first; the name prefixes serve keys whose public half could not be
  // rebuilt. "ed25519" matches none of them, so it does not count.
  if (obj.PublicKey.kind() == crypto::PublicKey::Kind::ECDSA) return true;
  std::string ps = base::ToLowerASCII(obj.KeyParam);
  return ps.starts_with("ecdsa") || ps.starts_with("brainpool") || ps.starts_with("sec ");
}

std::shared_ptr<const objectCache> buildObjectCache(const HsmObjectsResponse& resp) {
  // Both indexes point into resp and are used only during this call; what the cache keeps is
  // copied out. When records share a composite key, the last one is indexed.
  std::map<std::string, const HsmCertificateObject*> certs;
  std::map<std::string, const HsmPublicKeyObject*> pubs;
  for (const auto& c : resp.Certificates) certs.insert_or_assign(compositeKey(c.KeyId, c.KeyContext), &c);
  for (const auto& p : resp.PublicKeys) pubs.insert_or_assign(compositeKey(p.KeyId, p.KeyContext), &p);

  auto cache = std::make_shared<objectCache>();
  for (const auto& r : resp.PrivateKeys) {
    std::string id = compositeKey(r.KeyId, r.KeyContext);
    const HsmCertificateObject* cert = findIn(certs, id);
    const HsmPublicKeyObject* pub = findIn(pubs, id);
    CryptokiObject obj = baseObject(r, ObjectTypeKeyPair);
    obj.KeyParam = mapKeyParam(r);
    obj.Usage.Signing = r.Signing || r.Authentication;
    obj.Usage.Encipherment = r.Encipherment;
    obj.Exportable = r.Extractable;
    // Both branches are cast to the common base so that the reference binds to the existing record
    // without copying it.
    const HsmCommonKeyFields& material =
        pub && hasMaterial(*pub) ? static_cast<const HsmCommonKeyFields&>(*pub) : static_cast<const HsmCommonKeyFields&>(r);
    fillKey(obj, cert, material);
    // Must follow fillKey, since isECKey looks at the public key first.
    obj.Usage.Derivation = isECKey(obj);
    cache->objects.push_back(obj);
    // With two private records of one composite key, the later one replaces the earlier here,
    // though both stay in objects.
    cache->byID[id] = makeCached(std::move(obj), r, cert ? cert->Value : base::Bytes{});
  }
  for (const auto& r : resp.PublicKeys) {
    std::string id = compositeKey(r.KeyId, r.KeyContext);
    // Skips the public half of a pair already added above, and any repeat of a lone public key, so
    // here the first record wins.
    if (cache->byID.count(id)) continue;
    const HsmCertificateObject* cert = findIn(certs, id);
    CryptokiObject obj = baseObject(r, ObjectTypePublicKey);
    obj.KeyParam = mapKeyParam(r);
    obj.Usage.Signing = r.Verify;
    fillKey(obj, cert, r);
    obj.Usage.Derivation = isECKey(obj);
    cache->objects.push_back(obj);
    cache->byID[id] = makeCached(std::move(obj), r, cert ? cert->Value : base::Bytes{});
  }
  for (const auto& r : resp.Certificates) {
    std::string id = compositeKey(r.KeyId, r.KeyContext);
    // Certificates already attached to a private or public key are skipped; only those without a
    // key record become objects of their own.
    if (cache->byID.count(id)) continue;
    CryptokiObject obj = baseObject(r, ObjectTypeCertificate);
    ParsedCert pc = parseCert(r.Value);
    obj.Certificate = pc.cert;
    if (pc.cert) obj.PublicKey = pc.pub;
    cache->objects.push_back(obj);
    cache->byID[id] = makeCached(std::move(obj), r, r.Value);
  }
  std::set<std::string> seen;
  for (const auto& o : cache->objects) {
    // at() can't miss: each loop above stores a byID entry under the same ID as the object it
    // appends.
    if (seen.insert(o.ID).second) cache->keys.push_back(cache->byID.at(o.ID));
  }
  return cache;
}

base::Result<std::shared_ptr<const cachedKey>> lookupRef(const objectCache& cache, const CryptokiObjectRef& ref) {
  if (!ref.ID.empty()) {
    // An exact match ends the search even if the bare ID is shared: with keys "k1" and "k1:abc"
    // listed, "k1" names the first and is not ambiguous.
    if (auto it = cache.byID.find(ref.ID); it != cache.byID.end()) return it->second;
    // A bare "KeyId" finds a key listed with a key context, but only when no
    // other context shares that ID. A "KeyId:KeyContext" reference never gets
    // here with another context: it is compared whole.
    auto found = matching(cache, [&](const cachedKey& k) { return k.keyID == ref.ID; });
    if (!found.empty()) return pick(found, "key ID", ref.ID);
  }
  // Reached when the ID is empty or unknown, so a stale ID can still resolve by fingerprint, then
  // by label. An ambiguous step returns its error at once; later fields are not used to narrow it
  // down.
  if (!ref.Fingerprint.empty()) {
    auto found = matching(cache, [&](const cachedKey& k) { return k.obj.Fingerprint == ref.Fingerprint; });
    if (!found.empty()) return pick(found, "fingerprint", ref.Fingerprint);
  }
  if (!ref.Label.empty()) {
    auto found = matching(cache, [&](const cachedKey& k) { return k.obj.Label == ref.Label; });
    if (!found.empty()) return pick(found, "label", ref.Label);
  }
  return base::Fail(ErrKeyNotFound);
}

}  // namespace tolvane::keyring::zolhsm
