// Reading key files: format detection, PEM with its block types, PKCS#8, the
// own SLH-DSA and non-standard EC layouts, PKCS#12, and the refused JSON form.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/der/der.h"
#include "crypto/eccurve.h"
#include "keyring/file/keyfiles.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::file {

namespace pqc = crypto::pqc;
namespace der = crypto::der;

namespace {

// The directory part is cut off first, so a dot in it does not count: "keys.d/signer" has no
// extension, while "keys.d/signer.PEM" gives ".pem". Both slash kinds separate, whatever the
// platform.
std::string lowerExt(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerASCII(name.substr(dot));
}

bool containsPEM(base::ByteSpan data) {
  return base::AsText(data).find("-----BEGIN ") != std::string_view::npos;
}

// Checks the outer structure only, which needs no password. The errors of a failed try are cleared
// so that they do not turn up in a later message.
bool parsesAsPKCS12(base::ByteSpan data) {
  const unsigned char* p = data.data();
  std::unique_ptr<PKCS12, crypto::Deleter<PKCS12_free>> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  crypto::ClearOpenSSLErrors();
  return p12 != nullptr;
}

const std::vector<std::pair<der::OID, pqc::MLDSAParams>>& mldsaOIDs() {
  static const std::vector<std::pair<der::OID, pqc::MLDSAParams>> t = {
      {der::oid::MLDSA44, pqc::MLDSAParams::MLDSA44},
      {der::oid::MLDSA65, pqc::MLDSAParams::MLDSA65},
      {der::oid::MLDSA87, pqc::MLDSAParams::MLDSA87},
  };
  return t;
}

const std::vector<std::pair<der::OID, pqc::SLHDSAParams>>& slhdsaOIDs() {
  using P = pqc::SLHDSAParams;
  namespace o = der::oid;
  static const std::vector<std::pair<der::OID, P>> t = {
      {o::SLHDSA_SHA2_128s, P::SHA2_128s},   {o::SLHDSA_SHA2_128f, P::SHA2_128f},
      {o::SLHDSA_SHA2_192s, P::SHA2_192s},   {o::SLHDSA_SHA2_192f, P::SHA2_192f},
      {o::SLHDSA_SHA2_256s, P::SHA2_256s},   {o::SLHDSA_SHA2_256f, P::SHA2_256f},
      {o::SLHDSA_SHAKE_128s, P::SHAKE_128s}, {o::SLHDSA_SHAKE_128f, P::SHAKE_128f},
      {o::SLHDSA_SHAKE_192s, P::SHAKE_192s}, {o::SLHDSA_SHAKE_192f, P::SHAKE_192f},
      {o::SLHDSA_SHAKE_256s, P::SHAKE_256s}, {o::SLHDSA_SHAKE_256f, P::SHAKE_256f},
  };
  return t;
}

// Keeps the seed beside the expanded key. mldsaFromExpanded has to leave it empty, because the
// seed cannot be computed back from the expanded form.
base::Result<PrivateKeyPtr> mldsaFromSeed(pqc::MLDSAParams p, base::ByteSpan seed) {
  auto pair = pqc::MLDSAKeyGen(p, seed);
  if (!pair) return base::Fail(pair.error());
  auto k = std::make_shared<PrivateKey>();
  k->kind = PrivateKey::Kind::MLDSA;
  k->ml = p;
  k->seed = base::SecretBytes(seed);
  k->priv = std::move(pair->PrivateKey);
  k->pub = std::move(pair->PublicKey);
  return PrivateKeyPtr(k);
}

// The size is checked before the public key is derived, since the parameter set comes from the
// algorithm identifier and the bytes may not fit it.
base::Result<PrivateKeyPtr> mldsaFromExpanded(pqc::MLDSAParams p, base::ByteSpan expanded) {
  if (expanded.size() != pqc::MLDSAPrivateKeySize(p)) {
    return base::Errorf("ML-DSA private key of %d bytes, want %d", expanded.size(), pqc::MLDSAPrivateKeySize(p));
  }
  auto pub = pqc::MLDSAPublicFromPrivate(p, expanded);
  if (!pub) return base::Fail(pub.error());
  auto k = std::make_shared<PrivateKey>();
  k->kind = PrivateKey::Kind::MLDSA;
  k->ml = p;
  k->priv = base::SecretBytes(expanded);
  k->pub = std::move(*pub);
  return PrivateKeyPtr(k);
}

// The privateKey octets of an ML-DSA PrivateKeyInfo: the seed-only form [0] 32
// bytes, the expanded key as an OCTET STRING, or both in a SEQUENCE; a bare
// 32-byte seed as early encoders wrote it is accepted too.
base::Result<PrivateKeyPtr> decodeMLDSAPrivate(pqc::MLDSAParams p, base::ByteSpan content) {
  // The length alone settles this case: the tagged seed takes 34 bytes, two of them for tag and
  // length, and the forms with an expanded key are far longer.
  if (content.size() == pqc::kMLDSASeedSize) return mldsaFromSeed(p, content);
  der::Reader r(content);
  auto e = r.Read();
  if (!e) return base::Fail(e.error());
  if (auto st = r.Finish(); !st) return base::Fail(st.error());
  if (e->tag == der::ContextPrimitive(0)) {
    if (e->content.size() != pqc::kMLDSASeedSize) return base::Errorf("ML-DSA seed of %d bytes", e->content.size());
    return mldsaFromSeed(p, e->content);
  }
  if (e->tag == der::kOctetString) return mldsaFromExpanded(p, e->content);
  if (e->tag == der::kSequence) {
    auto s = r.Child(*e);
    if (!s) return base::Fail(s.error());
    auto seed = s->ReadOctetString();
    if (!seed) return base::Fail(seed.error());
    auto expanded = s->ReadOctetString();
    if (!expanded) return base::Fail(expanded.error());
    if (auto st = s->Finish(); !st) return base::Fail(st.error());
    // The key is always rebuilt from the seed, and the stored expanded key serves only as a check.
    // A file in which the two differ is refused, as it would otherwise depend on the reader which
    // key it holds.
    auto k = mldsaFromSeed(p, *seed);
    if (!k) return k;
    if ((*k)->priv.size() != expanded->size() ||
        !std::equal(expanded->begin(), expanded->end(), (*k)->priv.data())) {
      return base::Errorf("ML-DSA seed and expanded key disagree");
    }
    return k;
  }
  return base::Errorf("unknown ML-DSA private key form (tag %#x)", static_cast<unsigned>(e->tag));
}

// The public key is derived from the private one, so a caller supplies only the private bytes.
// Their size must fit the parameter set exactly.
base::Result<PrivateKeyPtr> slhdsaFromPrivate(pqc::SLHDSAParams p, base::ByteSpan priv) {
  if (priv.size() != pqc::SLHDSAPrivateKeySize(p)) {
    return base::Errorf("SLH-DSA private key of %d bytes, want %d", priv.size(), pqc::SLHDSAPrivateKeySize(p));
  }
  auto pub = pqc::SLHDSAPublicFromPrivate(p, priv);
  if (!pub) return base::Fail(pub.error());
  auto k = std::make_shared<PrivateKey>();
  k->kind = PrivateKey::Kind::SLHDSA;
  k->slh = p;
  k->priv = base::SecretBytes(priv);
  k->pub = std::move(*pub);
  return PrivateKeyPtr(k);
}

// A NIST-curve key in the forms writers give it (the curve by name, the public
// point uncompressed, no attributes) made from its numbers (crypto/eccurve.h).
// Anything else, or numbers OpenSSL refuses, goes to OpenSSL's reader.
// ECPrivateKey: version 1 | privateKey OCTET STRING | [0] curve OID | [1] point.
// The curve comes from `group` (PKCS#8 names it outside) or from [0] (SEC1).
std::optional<PrivateKeyPtr> decodeECPrivateKey(base::ByteSpan data, const crypto::NISTCurve* curve) {
  // An empty optional means "not in this form" and is no error: the callers then hand the same
  // bytes to OpenSSL, whose message is the one the user sees.
  der::Reader ecTop(data);
  auto ec = ecTop.ReadSequence();
  if (!ec || !ecTop.Finish()) return std::nullopt;
  auto ecVersion = ec->ReadInt64();
  auto scalar = ec->ReadOctetString();
  if (!ecVersion || *ecVersion != 1 || !scalar || scalar->empty()) return std::nullopt;
  if (ec->Peek(der::ContextConstructed(0))) {
    // Only SEC1 names its curve here; a PKCS#8 key with both is left to OpenSSL.
    if (curve) return std::nullopt;
    auto paramsWrap = ec->Enter(der::ContextConstructed(0));
    if (!paramsWrap) return std::nullopt;
    auto curveOID = paramsWrap->ReadOID();
    if (!curveOID || !paramsWrap->Finish()) return std::nullopt;
    curve = crypto::NISTCurveByOID(*curveOID);
  }
  // Still null when a SEC1 key names no curve, or names one that the lookup does not know.
  if (!curve) return std::nullopt;
  auto pubWrap = ec->Enter(der::ContextConstructed(1));
  if (!pubWrap || !ec->Finish()) return std::nullopt;
  auto pub = pubWrap->ReadBitString();
  // The first byte 0x04 marks an uncompressed point. Compressed points, which start with 0x02 or
  // 0x03, are left to OpenSSL.
  if (!pub || pub->unusedBits != 0 || !pubWrap->Finish() || pub->bytes.empty() || pub->bytes[0] != 0x04) {
    return std::nullopt;
  }

  crypto::PKeyPtr made = crypto::ECKeyFromNumbers(*curve, pub->bytes, *scalar);
  if (!made) {
    // The attempt may be followed by OpenSSL's own reader, so its errors must not remain in the
    // queue.
    crypto::ClearOpenSSLErrors();
    return std::nullopt;
  }
  return PrivateKey::FromEVP(std::move(made));
}

// A PrivateKeyInfo of an EC key on a named NIST curve.
std::optional<PrivateKeyPtr> decodeNamedCurveEC(base::ByteSpan data) {
  // Reads the outer structure strictly: version 0, the EC algorithm with a named curve, and
  // nothing after the key octets. A key with attributes therefore fails at Finish and takes the
  // OpenSSL path.
  der::Reader top(data);
  auto info = top.ReadSequence();
  if (!info || !top.Finish()) return std::nullopt;
  auto version = info->ReadInt64();
  auto alg = info->ReadSequence();
  if (!version || *version != 0 || !alg) return std::nullopt;
  auto algOID = alg->ReadOID();
  auto curveOID = alg->ReadOID();
  if (!algOID || *algOID != der::oid::ECPublicKey || !curveOID || !alg->Finish()) return std::nullopt;
  const crypto::NISTCurve* curve = crypto::NISTCurveByOID(*curveOID);
  auto inner = info->ReadOctetString();
  if (!curve || !inner || !info->Finish()) return std::nullopt;
  return decodeECPrivateKey(*inner, curve);
}

// Looks at the algorithm of a PrivateKeyInfo: ML-DSA and SLH-DSA are ours, the
// rest is OpenSSL's.
base::Result<PrivateKeyPtr> decodePKCS8Inner(base::ByteSpan data) {
  // Our own kinds are recognised by their algorithm; anything else, and input
  // our strict reader refuses, goes to OpenSSL.
  der::Reader top(data);
  // Reading the version also moves the reader on to the algorithm, so both steps have to succeed
  // before the algorithm is looked at.
  if (auto seq = top.ReadSequence(); seq && seq->ReadInt64()) {
    auto alg = seq->ReadSequence();
    auto oid = alg ? alg->ReadOID() : base::Result<der::OID>(base::Fail("no algorithm"));
    if (oid) {
      for (const auto& [o, p] : mldsaOIDs()) {
        if (*oid != o) continue;
        // Once the algorithm is one of ours, a failure is final and returned from here; OpenSSL is
        // not tried as well.
        auto key = seq->ReadOctetString();
        if (!key) return base::Fail(key.error());
        return decodeMLDSAPrivate(p, *key);
      }
      for (const auto& [o, p] : slhdsaOIDs()) {
        if (*oid != o) continue;
        auto key = seq->ReadOctetString();
        if (!key) return base::Fail(key.error());
        return slhdsaFromPrivate(p, *key);
      }
    }
  }
  // Tried before OpenSSL's general reader, and an empty result simply falls through to it.
  if (auto k = decodeNamedCurveEC(data)) return std::move(*k);
  const unsigned char* p = data.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::Deleter<PKCS8_PRIV_KEY_INFO_free>> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(data.size())));
  if (!p8) return base::Fail(crypto::OpenSSLError("parse PrivateKeyInfo"));
  crypto::PKeyPtr k(EVP_PKCS82PKEY(p8.get()));
  if (!k) return base::Fail(crypto::OpenSSLError("parse private key"));
  return PrivateKey::FromEVP(std::move(k));
}

// For the traditional encodings, where the bytes do not name the algorithm and the caller has to
// give it as `type`. `what` only appears in the error message.
base::Result<PrivateKeyPtr> decodeTyped(int type, base::ByteSpan data, std::string_view what) {
  const unsigned char* p = data.data();
  crypto::PKeyPtr k(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(data.size())));
  if (!k) return base::Fail(crypto::OpenSSLError(base::Sprintf("parse %s", what)));
  return PrivateKey::FromEVP(std::move(k));
}

// An "EC PRIVATE KEY" block: a named NIST curve from its numbers, else OpenSSL's.
base::Result<PrivateKeyPtr> decodeSEC1(base::ByteSpan data) {
  // A null curve tells the reader that the key itself must name it, as SEC1 keys do.
  if (auto k = decodeECPrivateKey(data, nullptr)) return std::move(*k);
  return decodeTyped(EVP_PKEY_EC, data, "EC private key");
}

// Whether `cert` is for `key` (whose public key is `pub`). The certificate
// reader gives keys on the non-standard curves (Brainpool, secp256k1) a kind
// of their own, which never equals OpenSSL's key: OpenSSL, which knows those
// curves, compares them then.
bool certifiesKey(const X509* cert, const PrivateKey& key, const crypto::PublicKey& pub) {
  if (!pub.empty() && certPublicKey(cert).Equal(pub)) return true;
  // Keys held as raw bytes, such as ML-DSA keys read above, have no OpenSSL form, so the first
  // comparison is the only one for them.
  if (!key.evp) return false;
  EVP_PKEY* certKey = X509_get0_pubkey(cert);
  const bool same = certKey && EVP_PKEY_eq(certKey, key.evp.get()) == 1;
  // A comparison that fails or is not supported can leave errors in the queue, although here it
  // only means "not this certificate".
  crypto::ClearOpenSSLErrors();
  return same;
}

// The certificate among `certs` whose public key is `key`'s; the others stay in
// order as the chain. OpenSSL's comparison of the keys it parsed comes first:
// the usual file pairs so without its public key encoded and read again.
void pairCertificate(KeyFile& kf, std::vector<CertificatePtr> certs) {
  // Computed at most once, and only when OpenSSL's comparison has failed for some certificate.
  std::optional<crypto::PublicKey> pub;
  for (size_t i = 0; i < certs.size(); ++i) {
    EVP_PKEY* certKey = X509_get0_pubkey(certs[i].get());
    bool same = kf.Key->evp && certKey && EVP_PKEY_eq(certKey, kf.Key->evp.get()) == 1;
    crypto::ClearOpenSSLErrors();
    if (!same) {
      if (!pub) pub = extractPublicKey(*kf.Key);
      same = certifiesKey(certs[i].get(), *kf.Key, *pub);
    }
    if (same) {
      // The first match wins. The certificate is stored before erase removes its entry, and only
      // then does the rest become the chain. Without a match both fields stay unset; decodePEM
      // accepts that, decodePKCS12 does not.
      kf.Certificate = certs[i];
      certs.erase(certs.begin() + static_cast<ptrdiff_t>(i));
      kf.Chain = std::move(certs);
      return;
    }
  }
}

}  // namespace

// A known extension decides without a look at the contents, so a PKCS#8 file named "key.pem" is
// read as PEM. Otherwise the contents are tried from the most distinctive form to the least, and
// whatever is left, empty input included, is called PKCS#8 and gets its error from that reader.
std::string detectFormat(std::string_view path, base::ByteSpan data) {
  std::string ext = lowerExt(path);
  if (ext == ".p12" || ext == ".pfx") return "pkcs12";
  if (ext == ".pem" || ext == ".crt" || ext == ".key") return "pem";
  if (ext == ".jwk" || ext == ".json") return "jwk";
  if (data.size() >= 11 && base::AsText(data).starts_with("-----BEGIN ")) return "pem";
  // PEM may carry text before its first block, so the marker is looked for anywhere. This comes
  // before the JSON test, so JSON text with a PEM block inside counts as PEM.
  if (containsPEM(data)) return "pem";
  if (!data.empty() && data[0] == '{') return "jwk";
  // DER: PKCS#12 when it parses as one, else PKCS#8 (both begin with a SEQUENCE).
  if (!data.empty() && data[0] == 0x30 && parsesAsPKCS12(data)) return "pkcs12";
  return "pkcs8";
}

// The password matters only for PKCS#12. An unknown format name is read as PKCS#8, which yields a
// key without certificates.
base::Result<KeyFile> decodeByFormat(std::string_view format, base::ByteSpan data, const std::string& password) {
  if (format == "pkcs12") return decodePKCS12(data, password);
  if (format == "pem") return decodePEM(data);
  if (format == "jwk") {
    // decodeJWK returns an error on every path, so its status can be passed on without a test.
    auto st = decodeJWK(data);
    return base::Fail(st.error());
  }
  auto k = decodePKCS8(data);
  if (!k) return base::Fail(k.error());
  KeyFile kf;
  kf.Key = std::move(*k);
  return kf;
}

base::Result<KeyFile> DecodeKeyFile(base::ByteSpan data, const std::string& password) {
  // The empty path has no extension, which leaves the decision to the contents.
  return decodeByFormat(detectFormat("", data), data, password);
}

base::Result<PrivateKeyPtr> decodePKCS8(base::ByteSpan data) {
  auto k = decodePKCS8Inner(data);
  if (!k) return base::Errorf("pkcs8 decode: %w", k.error());
  return k;
}

// Never succeeds: the text is parsed only so that the refusal can name the key type, or say that
// the input is not JSON at all. A missing "kty", or one that is not a string, is reported as an
// empty type.
base::Status decodeJWK(base::ByteSpan data) {
  auto j = base::ParseJSON(base::AsText(data), 32);
  if (!j) return base::Errorf("jwk decode: %w", j.error());
  if (!j->is_object()) return base::Errorf("jwk decode: not a JSON object");
  std::string kty;
  if (const base::Json* v = base::FindKeyFold(*j, "kty"); v && v->is_string()) kty = v->get<std::string>();
  return base::Errorf("jwk: key type %q: %w", kty, ErrUnsupported);
}

// The block is one byte for the parameter set followed by the raw private key. The byte is needed
// because the length alone does not tell sets of the same size apart, such as the SHA2 and SHAKE
// variants.
base::Result<PrivateKeyPtr> parseSLHDSAPEM(base::ByteSpan block) {
  if (block.empty()) return base::Errorf("slhdsa: empty key body");
  const SLHDSAParamDef* def = nullptr;
  for (const auto& d : slhdsaParams()) {
    if (d.id == block[0]) def = &d;
  }
  if (!def) return base::Errorf("slhdsa: invalid parameter id %d", static_cast<int>(block[0]));
  auto k = slhdsaFromPrivate(def->params, block.subspan(1));
  if (!k) return base::Errorf("slhdsa unmarshal: %w", k.error());
  return k;
}

base::Result<base::SecretBytes> marshalSLHDSAPEM(const PrivateKey& key) {
  if (key.kind != PrivateKey::Kind::SLHDSA) return base::Errorf("not an SLH-DSA key");
  for (const auto& d : slhdsaParams()) {
    if (d.params != key.slh) continue;
    // The inverse of parseSLHDSAPEM: a 64-byte private key gives 65 bytes, with the id in front.
    base::SecretBytes out(1 + key.priv.size());
    out[0] = d.id;
    std::copy(key.priv.data(), key.priv.data() + key.priv.size(), out.data() + 1);
    return out;
  }
  return base::Errorf("unknown SLH-DSA parameter set");
}

namespace {

// An OpenSSL EC key on `curve` with private scalar `d`; the public point is
// d times the base point.
base::Result<PrivateKeyPtr> ecKeyFromScalar(const std::string& curve, base::ByteSpan d) {
  // An unknown name gives the undefined nid, for which no group can be made, so it ends in the
  // error below.
  int nid = OBJ_sn2nid(curve.c_str());
  crypto::ECGroupPtr group(EC_GROUP_new_by_curve_name(nid));
  if (!group) return base::Fail(crypto::OpenSSLError("curve " + curve));
  crypto::BNPtr priv(BN_secure_new());
  if (!priv || !BN_bin2bn(d.data(), static_cast<int>(d.size()), priv.get())) {
    return base::Fail(crypto::OpenSSLError("scalar"));
  }
  // A private scalar must lie between 1 and the group order minus 1. Zero would give the point at
  // infinity as the public key, and larger values would be second names for smaller ones.
  if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return base::Errorf("private scalar out of range");
  }
  crypto::ECPointPtr pub(EC_POINT_new(group.get()));
  crypto::BNCtxPtr bnctx(BN_CTX_secure_new());
  if (!pub || !bnctx || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, bnctx.get()) != 1) {
    return base::Fail(crypto::OpenSSLError("public point"));
  }
  // The first call, without a buffer, only returns the length; the second one writes the point.
  size_t plen = EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, bnctx.get());
  base::Bytes point(plen);
  EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), plen, bnctx.get());

  std::unique_ptr<OSSL_PARAM_BLD, crypto::Deleter<OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  // The public point is passed along with the scalar because EVP_PKEY_fromdata takes the numbers
  // as given, and a key without its public half could not be matched to a certificate.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return base::Fail(crypto::OpenSSLError("key parameters"));
  }
  std::unique_ptr<OSSL_PARAM, crypto::Deleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return base::Fail(crypto::OpenSSLError("make EC key"));
  }
  // EVP_PKEY_fromdata hands over a new key, and the PKeyPtr made here becomes its owner.
  return PrivateKey::FromEVP(crypto::PKeyPtr(k));
}

}  // namespace

base::Result<PrivateKeyPtr> parseNonStdECPEM(base::ByteSpan block) {
  der::Reader top(block);
  // The layout is a SEQUENCE of the curve's OID and the scalar as an OCTET STRING. Gathering the
  // steps in a lambda lets every failure get the same prefix in one place.
  auto parse = [&]() -> base::Result<std::pair<der::OID, base::ByteSpan>> {
    auto seq = top.ReadSequence();
    if (!seq) return base::Fail(seq.error());
    auto oid = seq->ReadOID();
    if (!oid) return base::Fail(oid.error());
    auto d = seq->ReadOctetString();
    if (!d) return base::Fail(d.error());
    if (auto st = seq->Finish(); !st) return base::Fail(st.error());
    return std::pair{*oid, *d};
  };
  auto parsed = parse();
  if (!parsed) return base::Errorf("ec unmarshal: %w", parsed.error());
  std::string dotted = parsed->first.String();
  const ECCurveDef* curve = nullptr;
  for (const auto& c : nonStdECCurves()) {
    if (c.oid == dotted) curve = &c;
  }
  if (!curve) return base::Errorf("ec: unknown curve OID %v", dotted);
  // The file holds no public point, so it is computed again from the scalar.
  auto k = ecKeyFromScalar(std::string(curve->curveName), parsed->second);
  if (!k) return base::Errorf("ec unmarshal: %w", k.error());
  return k;
}

base::Result<base::SecretBytes> marshalNonStdECPEM(const PrivateKey& key) {
  std::string name;
  if (key.kind == PrivateKey::Kind::ECDSA) {
    char buf[80] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key.evp.get(), OSSL_PKEY_PARAM_GROUP_NAME, buf, sizeof buf, &len) == 1) {
      name.assign(buf, len);
    }
  }
  const ECCurveDef* c = nonStdCurveByName(name);
  if (!c) return base::Errorf("ec: not a supported non-standard curve %q", name);
  auto oid = der::OID::Parse(c->oid);
  if (!oid) return base::Fail(oid.error());
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.evp.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return base::Fail(crypto::OpenSSLError("read private scalar"));
  }
  // OpenSSL allocated this number for the caller, so it gets an owner before anything else can
  // return.
  crypto::BNPtr d(raw);
  // BN_num_bytes leaves out leading zero bytes, so a scalar on a 256-bit curve may take 31 bytes
  // instead of 32. parseNonStdECPEM reads the octets as a number, so the value stays the same.
  base::SecretBytes scalar(static_cast<size_t>(BN_num_bytes(d.get())));
  BN_bn2bin(d.get(), scalar.data());
  der::Builder b;
  b.Sequence([&](der::Builder& s) { s.OIDValue(*oid).OctetString(scalar); });
  auto out = std::move(b).Finish();
  if (!out) return base::Fail(out.error());
  // The builder's output is an ordinary buffer that contains the private scalar, so it is copied
  // into secret storage and then wiped.
  base::SecretBytes secret(*out);
  base::Cleanse(out->data(), out->size());
  return secret;
}

// Goes through all blocks, collecting certificates and decoding private keys; if there are several
// keys, the last one stays. Pairing waits until the end because a certificate may stand before its
// key. A key without a matching certificate is still a valid result.
base::Result<KeyFile> decodePEM(base::ByteSpan data) {
  crypto::BIOPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return base::Fail(crypto::OpenSSLError("pem decode"));
  KeyFile kf;
  std::vector<CertificatePtr> certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &body, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      // Finding no further start line is the normal end of the input. Any other reason, such as a
      // block that breaks off, fails the whole file.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        crypto::ClearOpenSSLErrors();
        break;
      }
      return base::Errorf("pem decode: %w", crypto::OpenSSLError("read block"));
    }
    std::string type(name);
    // The header is text such as "Proc-Type: 4,ENCRYPTED" between the BEGIN line and the data. Any
    // header at all is taken as a sign of encryption, though this matters only for private key
    // blocks.
    bool encrypted = header && header[0] != '\0';
    base::SecretBytes block(base::ByteSpan(body, static_cast<size_t>(len)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The body may be a private key, so it is wiped as it is freed. The copy above has to be made
    // first.
    OPENSSL_clear_free(body, static_cast<size_t>(len));

    // Only a placeholder: each branch that reaches the test after the chain has assigned a real
    // result.
    base::Result<PrivateKeyPtr> key = base::Fail("");
    if (type == "CERTIFICATE") {
      auto cert = parseCertificate(block);
      if (!cert) return base::Errorf("pem decode: %w", cert.error());
      certs.push_back(std::move(*cert));
      continue;
    } else if (type == "PRIVATE KEY" || type == "EC PRIVATE KEY" || type == "RSA PRIVATE KEY" ||
               type == "SLH-DSA PRIVATE KEY" || type == "TOLVANE EC PRIVATE KEY") {
      if (encrypted) return base::ErrorfIs(ErrUnsupported, "pem decode: encrypted %s blocks are not supported", type);
      if (type == "PRIVATE KEY") key = decodePKCS8(block);
      else if (type == "EC PRIVATE KEY") key = decodeSEC1(block);
      else if (type == "RSA PRIVATE KEY") key = decodeTyped(EVP_PKEY_RSA, block, "RSA private key");
      else if (type == "SLH-DSA PRIVATE KEY") key = parseSLHDSAPEM(block);
      else key = parseNonStdECPEM(block);
    } else {
      // Other block types are passed over, for example the "EC PARAMETERS" that some tools write
      // before an EC key.
      continue;
    }
    if (!key) return base::Errorf("pem decode: %w", key.error());
    kf.Key = std::move(*key);
  }
  if (!kf.Key) return base::Errorf("pem: no private key found");
  pairCertificate(kf, std::move(certs));
  return kf;
}

base::Result<KeyFile> decodePKCS12(base::ByteSpan data, const std::string& password) {
  auto raw = readPKCS12(data, password);
  if (!raw) return base::Errorf("pkcs12 decode: %w", raw.error());
  // The inner reader is called so that errors do not carry the "pkcs8 decode" prefix after the
  // PKCS#12 one.
  auto key = decodePKCS8Inner(raw->KeyPKCS8);
  if (!key) return base::Errorf("pkcs12 decode: %w", key.error());
  KeyFile kf;
  kf.Key = std::move(*key);

  std::vector<CertificatePtr> certs;
  std::optional<size_t> byID;
  for (size_t i = 0; i < raw->Certs.size(); ++i) {
    auto c = parseCertificate(raw->Certs[i].DER);
    if (!c) return base::Errorf("pkcs12 decode: %w", c.error());
    certs.push_back(std::move(*c));
    // The index holds for `certs` as well, because each round appends exactly one certificate or
    // returns. The first entry with the key's id is taken, and an empty id matches nothing.
    if (!byID && !raw->KeyLocalID.empty() && raw->Certs[i].LocalKeyID == raw->KeyLocalID) byID = i;
  }
  // The key's own certificate: the one with the key's localKeyID when its public
  // key agrees, else the one whose public key is the key's.
  crypto::PublicKey pub = extractPublicKey(*kf.Key);
  // The id is only a label in the file, so the public key has to confirm it. If it does not, the
  // pairing goes by public key alone.
  if (byID && certifiesKey(certs[*byID].get(), *kf.Key, pub)) {
    kf.Certificate = certs[*byID];
    certs.erase(certs.begin() + static_cast<ptrdiff_t>(*byID));
    kf.Chain = std::move(certs);
  } else {
    pairCertificate(kf, std::move(certs));
  }
  // Stricter than decodePEM: a PKCS#12 file has to contain the certificate for its key.
  if (!kf.Certificate) return base::Errorf("pkcs12 decode: no certificate for the private key");
  return kf;
}

}  // namespace tolvane::keyring::file
