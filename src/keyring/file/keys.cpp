// Private keys: the non-standard curve and SLH-DSA tables, public keys and
// parameter sets of keys, generation, and signatures for certificates.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <utility>

#include "base/format.h"
#include "crypto/der/der.h"
#include "keyring/file/keyfiles.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::file {

namespace pqc = crypto::pqc;

// Takes ownership of a non-null key and sorts it by OpenSSL base id; later code switches on kind
// rather than asking OpenSSL again. An RSA-PSS or X25519 key has an id of its own and becomes
// Other, which still keeps its evp so that keyKindName can name it.
std::shared_ptr<const PrivateKey> PrivateKey::FromEVP(crypto::PKeyPtr key) {
  auto k = std::make_shared<PrivateKey>();
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA: k->kind = Kind::RSA; break;
    case EVP_PKEY_EC: k->kind = Kind::ECDSA; break;
    case EVP_PKEY_ED25519: k->kind = Kind::Ed25519; break;
    default: k->kind = Kind::Other; break;
  }
  // Ownership moves to a shared_ptr that frees with EVP_PKEY_free. This has to follow the switch,
  // since key is empty once released.
  k->evp = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  return k;
}

// Built on first use and constant from then on, so the pointers the two lookups below return stay
// valid until the program ends.
const std::vector<ECCurveDef>& nonStdECCurves() {
  // The curve names and identifiers come from the extra-curve table; OpenSSL
  // knows these four curves too and does the private-scalar arithmetic.
  static const std::vector<ECCurveDef> table = [] {
    std::vector<ECCurveDef> t;
    for (std::string_view kp : {"Brainpool P-256r1", "Brainpool P-384r1", "Brainpool P-512r1", "SEC P-256k1"}) {
      const xverify::wCurve* c = xverify::CurveByParam(kp);
      // A name the extra-curve table lacks leaves no row: generateKeyPair then reports that
      // parameter set as unsupported and isNonStdECKey answers false for the curve.
      if (!c) continue;
      t.push_back({kp, xverify::CurveName(*c), xverify::CurveOID(*c)});
    }
    return t;
  }();
  return table;
}

// Exact match on the keyring's own spelling. "SEC P-256k1" finds its row; "ECDSA P-256" gives
// null, as the standard curves are handled apart from this table.
const ECCurveDef* nonStdCurveByKP(std::string_view kp) {
  for (const auto& c : nonStdECCurves()) {
    if (c.kp == kp) return &c;
  }
  return nullptr;
}

// Matches the curve name that OpenSSL or an ECExtra key reports, byte for byte, so another alias
// of the same curve gives null.
const ECCurveDef* nonStdCurveByName(std::string_view name) {
  for (const auto& c : nonStdECCurves()) {
    if (c.curveName == name) return &c;
  }
  return nullptr;
}

// Read in both directions: generateKeyPair goes from name to parameter set,
// detectKeyParamFromPublic from parameter set to name. A wrong row would make a key come back
// under another name than it was asked for. Spelling counts: "SLH-DSA-Shake-128f" is found,
// "SLH-DSA-SHAKE-128f" is not.
const std::vector<SLHDSAParamDef>& slhdsaParams() {
  using P = pqc::SLHDSAParams;
  static const std::vector<SLHDSAParamDef> table = {
      {"SLH-DSA-SHA2-128f", 3, P::SHA2_128f},   {"SLH-DSA-SHA2-128s", 1, P::SHA2_128s},
      {"SLH-DSA-SHA2-192f", 7, P::SHA2_192f},   {"SLH-DSA-SHA2-192s", 5, P::SHA2_192s},
      {"SLH-DSA-SHA2-256f", 11, P::SHA2_256f},  {"SLH-DSA-SHA2-256s", 9, P::SHA2_256s},
      {"SLH-DSA-Shake-128f", 4, P::SHAKE_128f}, {"SLH-DSA-Shake-128s", 2, P::SHAKE_128s},
      {"SLH-DSA-Shake-192f", 8, P::SHAKE_192f}, {"SLH-DSA-Shake-192s", 6, P::SHAKE_192s},
      {"SLH-DSA-Shake-256f", 12, P::SHAKE_256f}, {"SLH-DSA-Shake-256s", 10, P::SHAKE_256s},
  };
  return table;
}

namespace {

// Returns "" when OpenSSL gives no group name, for instance for a key with explicit curve
// parameters; callers treat that as an unknown curve, not as an error.
std::string ecGroupName(EVP_PKEY* k) {
  char name[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return "";
  return std::string(name, len);
}

// A public-only copy, so that the public key handed out never carries the
// private scalar or exponents. The key's own public parameters make it: an
// encode and decode round trip costs ten times that in OpenSSL 3.0, which sets
// up its coders anew on every call, and signing asks for the public key often.
// The round trip stays for a key the parameters do not reproduce.
crypto::PublicKey publicOnly(EVP_PKEY* k) {
  OSSL_PARAM* raw = nullptr;
  // The selection covers the domain parameters and the public value, so the private part never
  // enters the array.
  if (EVP_PKEY_todata(k, EVP_PKEY_PUBLIC_KEY, &raw) == 1) {
    // todata allocated the array; it must stay alive until fromdata below has read it.
    std::unique_ptr<OSSL_PARAM, crypto::Deleter<OSSL_PARAM_free>> params(raw);
    crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    EVP_PKEY* made = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) == 1) {
      crypto::PKeyPtr pub(made);
      // Compares the public halves. A rebuilt key that differs in them is dropped and the slower
      // round trip below is taken.
      if (EVP_PKEY_eq(pub.get(), k) == 1) return crypto::PublicKey::FromEVP(pub.get());
    }
  }
  // The first attempt may have left entries in OpenSSL's error queue; a later OpenSSLError call
  // would report them as its own.
  crypto::ClearOpenSSLErrors();
  auto der = crypto::MarshalPKIX(k);
  if (!der) return {};
  auto pub = crypto::ParsePKIX(*der);
  if (!pub) return {};
  return crypto::PublicKey::FromEVP(pub->get());
}

}  // namespace

// OpenSSL keys are copied through publicOnly. The post-quantum kinds have no evp: their raw public
// bytes go out with the name of their parameter set, by which detectKeyParamFromPublic and
// Provider::Verify find the set again. A key of kind Other yields a default-constructed PublicKey,
// with no error.
crypto::PublicKey extractPublicKey(const PrivateKey& key) {
  switch (key.kind) {
    case PrivateKey::Kind::RSA:
    case PrivateKey::Kind::ECDSA:
    case PrivateKey::Kind::Ed25519: return publicOnly(key.evp.get());
    case PrivateKey::Kind::MLDSA:
      return crypto::PublicKey::FromRaw(crypto::PublicKey::Kind::MLDSA, std::string(pqc::Name(key.ml)), key.pub);
    case PrivateKey::Kind::SLHDSA:
      return crypto::PublicKey::FromRaw(crypto::PublicKey::Kind::SLHDSA, std::string(pqc::Name(key.slh)), key.pub);
    case PrivateKey::Kind::Other: return {};
  }
  return {};
}

namespace {

// OpenSSL allocates the number because bn starts null, and the returned pointer owns it. A missing
// parameter is an ordinary answer, null, so its error entry is cleared here.
crypto::BNPtr bnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) {
    crypto::ClearOpenSSLErrors();
    return nullptr;
  }
  return crypto::BNPtr(bn);
}

// n = p*q and e*dP = 1 mod p-1, e*dQ = 1 mod q-1: the CRT values sign, so a
// wrong n or e shows here without a primality test. A key without its factors
// is left to the signature check.
bool rsaHalvesAgree(EVP_PKEY* k) {
  crypto::BNPtr n = bnParam(k, OSSL_PKEY_PARAM_RSA_N), e = bnParam(k, OSSL_PKEY_PARAM_RSA_E);
  crypto::BNPtr p = bnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR1), q = bnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR2);
  crypto::BNPtr dp = bnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = bnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  // Without n or e there is no public key to compare, which counts as disagreement, whereas
  // missing factors in the next line count as agreement.
  if (!n || !e) return false;
  if (!p || !q || !dp || !dq) return true;
  crypto::BNCtxPtr ctx(BN_CTX_new());
  crypto::BNPtr t(BN_new()), m(BN_new());
  if (!ctx || !t || !m) return false;
  // Cheapest test first; t holds the product here and is reused for the residues in the loop.
  if (BN_mul(t.get(), p.get(), q.get(), ctx.get()) != 1 || BN_cmp(t.get(), n.get()) != 0) return false;
  // With p = 11, q = 3, n = 33, e = 3, dP = 7 and dQ = 1: 3*7 = 21 leaves 1 mod 10 and 3*1 = 3
  // leaves 1 mod 2, so the key passes. With e = 7 the first residue is 49 mod 10 = 9 and the key
  // is refused.
  for (auto [f, d] : {std::pair{p.get(), dp.get()}, std::pair{q.get(), dq.get()}}) {
    if (!BN_copy(m.get(), f) || BN_sub_word(m.get(), 1) != 1 || BN_mod_mul(t.get(), e.get(), d, m.get(), ctx.get()) != 1 ||
        !BN_is_one(t.get())) {
      crypto::ClearOpenSSLErrors();
      return false;
    }
  }
  return true;
}

}  // namespace

// Tells whether the stored public half belongs to the private one. ML-DSA and SLH-DSA keys made by
// generateKeyPair hold no evp and return at once; Ed25519 and Other keys leave agree at true, as
// no comparison is made for them.
base::Status checkKeyPair(const PrivateKey& key) {
  if (!key.evp) return {};
  bool agree = true;
  if (key.kind == PrivateKey::Kind::RSA) {
    agree = rsaHalvesAgree(key.evp.get());
  } else if (key.kind == PrivateKey::Kind::ECDSA) {
    // The point recomputed from the scalar: one multiplication.
    crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.evp.get(), nullptr));
    // A context that could not be made counts as disagreement too, so a failure here never passes
    // for a match.
    agree = ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
    crypto::ClearOpenSSLErrors();
  }
  if (!agree) return base::Errorf("its public key is not the private key's");
  return {};
}

// An extra curve arrives in two forms: held by OpenSSL, where the group name tells it, or as
// ECExtra, where ParamSet does. Both names are looked up in the same table. DeriveKey relies on
// this to refuse such keys although their kind is ECDSA.
bool isNonStdECKey(const crypto::PublicKey& pub) {
  if (pub.kind() == crypto::PublicKey::Kind::ECDSA) return nonStdCurveByName(ecGroupName(pub.evp())) != nullptr;
  if (pub.kind() == crypto::PublicKey::Kind::ECExtra) return nonStdCurveByName(pub.ParamSet()) != nullptr;
  return false;
}

// The inverse of generateKeyPair: each non-empty answer is a string that function accepts. An
// unknown size, curve or set gives "", so callers must allow for a key without a parameter name. A
// 2048-bit RSA key gives "RSA 2048", a 1024-bit one "".
KeyParameterSet detectKeyParamFromPublic(const crypto::PublicKey& pub) {
  using K = crypto::PublicKey::Kind;
  switch (pub.kind()) {
    case K::SLHDSA: {
      auto p = pqc::SLHDSAParamsFromName(pub.ParamSet());
      if (!p) return "";
      for (const auto& d : slhdsaParams()) {
        if (d.params == *p) return std::string(d.kp);
      }
      return "";
    }
    case K::ECDSA: {
      std::string g = ecGroupName(pub.evp());
      // The same curve goes by its OpenSSL name or its NIST name, so both spellings are accepted
      // for each of the three.
      if (g == "prime256v1" || g == "P-256") return "ECDSA P-256";
      if (g == "secp384r1" || g == "P-384") return "ECDSA P-384";
      if (g == "secp521r1" || g == "P-521") return "ECDSA P-521";
      if (const ECCurveDef* c = nonStdCurveByName(g)) return std::string(c->kp);
      return "";
    }
    case K::ECExtra: {
      if (const ECCurveDef* c = nonStdCurveByName(pub.ParamSet())) return std::string(c->kp);
      return "";
    }
    case K::RSA: {
      int bits = EVP_PKEY_get_bits(pub.evp());
      // The size must match exactly: a 2047-bit modulus gets no name, not the nearest one.
      if (bits == 2048 || bits == 3072 || bits == 4096 || bits == 8192) return base::Sprintf("RSA %d", bits);
      return "";
    }
    case K::Ed25519: return "ed25519";
    case K::MLDSA: {
      // The two spellings differ: the algorithm name has a hyphen before the number, the keyring's
      // parameter name has none.
      const std::string& n = pub.ParamSet();
      if (n == "ML-DSA-44") return "ML-DSA44";
      if (n == "ML-DSA-65") return "ML-DSA65";
      if (n == "ML-DSA-87") return "ML-DSA87";
      return "";
    }
    default: return "";
  }
}

// Goes through the public key, so a private key and its public half cannot be given different
// names.
KeyParameterSet detectKeyParam(const PrivateKey& key) { return detectKeyParamFromPublic(extractPublicKey(key)); }

// The name used in error messages. For a key of kind Other, OpenSSL is asked for the type name; a
// key without an evp, or one whose type has no name, becomes "unknown".
std::string keyKindName(const PrivateKey& key) {
  switch (key.kind) {
    case PrivateKey::Kind::RSA: return "RSA";
    case PrivateKey::Kind::ECDSA: return "ECDSA";
    case PrivateKey::Kind::Ed25519: return "Ed25519";
    case PrivateKey::Kind::MLDSA: return "ML-DSA";
    case PrivateKey::Kind::SLHDSA: return "SLH-DSA";
    case PrivateKey::Kind::Other: {
      const char* n = key.evp ? EVP_PKEY_get0_type_name(key.evp.get()) : nullptr;
      return n ? n : "unknown";
    }
  }
  return "unknown";
}

// Tries the families one after the other by exact, case-sensitive name and returns at the first
// match. A failure inside a matched family is returned as it is; ErrUnsupported means that no
// family knew the name.
base::Result<PrivateKeyPtr> generateKeyPair(std::string_view kp) {
  // Takes over the raw pointer from OpenSSL, so that each branch needs one call for both the null
  // check and the ownership.
  auto evpKey = [](EVP_PKEY* k) -> base::Result<PrivateKeyPtr> {
    if (!k) return base::Fail(crypto::OpenSSLError("generate key"));
    return PrivateKey::FromEVP(crypto::PKeyPtr(k));
  };
  for (int bits : {2048, 3072, 4096, 8192}) {
    if (kp == base::Sprintf("RSA %d", bits)) {
      // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t. Without the cast an int
      // would be passed, which is undefined behaviour where the widths differ.
      return evpKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    }
  }
  if (kp == "ECDSA P-256") return evpKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (kp == "ECDSA P-384") return evpKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  if (kp == "ECDSA P-521") return evpKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (kp == "ed25519") return evpKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (const ECCurveDef* c = nonStdCurveByKP(kp)) {
    // OpenSSL needs a terminated C string and a string_view does not promise one; the copy lives
    // until the call returns.
    std::string name(c->curveName);
    return evpKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name.c_str()));
  }
  for (auto [name, params] : std::initializer_list<std::pair<std::string_view, pqc::MLDSAParams>>{
           {"ML-DSA44", pqc::MLDSAParams::MLDSA44},
           {"ML-DSA65", pqc::MLDSAParams::MLDSA65},
           {"ML-DSA87", pqc::MLDSAParams::MLDSA87}}) {
    if (kp != name) continue;
    auto k = std::make_shared<PrivateKey>();
    k->kind = PrivateKey::Kind::MLDSA;
    k->ml = params;
    // The seed is drawn first and kept in the key, because ML-DSA key generation is deterministic:
    // the same seed gives the same pair again. If the random source fails, no key is built.
    k->seed = base::SecretBytes(pqc::kMLDSASeedSize);
    if (auto st = crypto::RandomBytes(k->seed.mutable_span()); !st) return base::Fail(st.error());
    auto pair = pqc::MLDSAKeyGen(params, k->seed);
    if (!pair) return base::Fail(pair.error());
    k->priv = std::move(pair->PrivateKey);
    k->pub = std::move(pair->PublicKey);
    return PrivateKeyPtr(k);
  }
  for (const auto& d : slhdsaParams()) {
    if (kp != d.kp) continue;
    // No seed is stored here, unlike for ML-DSA: the private key returned by the generator is what
    // the key keeps.
    auto pair = pqc::SLHDSAGenerate(d.params);
    if (!pair) return base::Fail(pair.error());
    auto k = std::make_shared<PrivateKey>();
    k->kind = PrivateKey::Kind::SLHDSA;
    k->slh = d.params;
    k->priv = std::move(pair->PrivateKey);
    k->pub = std::move(pair->PublicKey);
    return PrivateKeyPtr(k);
  }
  return base::Errorf("%w: key parameter set %q", ErrUnsupported, kp);
}

namespace {

// The hash follows the curve size: 256 bits gives SHA-256, 384 gives SHA-384, 512 and 521 give
// SHA-512. RSA takes SHA-256 whatever its size. signMessage and certSignatureAlgorithm must both
// ask here, or a certificate would name another hash than the one it was signed with.
const EVP_MD* certHashFor(const PrivateKey& key) {
  if (key.kind == PrivateKey::Kind::ECDSA) {
    int bits = EVP_PKEY_get_bits(key.evp.get());
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

}  // namespace

// Takes the whole message and hashes it itself where the scheme needs a hash, whereas signWith
// expects an RSA or ECDSA caller to have hashed already.
base::Result<base::Bytes> signMessage(const PrivateKey& key, base::ByteSpan message) {
  switch (key.kind) {
    case PrivateKey::Kind::RSA:
    case PrivateKey::Kind::ECDSA:
    case PrivateKey::Kind::Ed25519: {
      // Ed25519 hashes internally, and OpenSSL refuses a digest named for it.
      const EVP_MD* md = key.kind == PrivateKey::Kind::Ed25519 ? nullptr : certHashFor(key);
      crypto::MDCtxPtr ctx(EVP_MD_CTX_new());
      size_t len = 0;
      if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.evp.get()) != 1 ||
          EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        return base::Fail(crypto::OpenSSLError("sign"));
      }
      // The first call, with no buffer, gave an upper bound. A DER-encoded ECDSA signature may be
      // shorter, for P-256 say 71 bytes of at most 72, so the length is cut after the second call.
      base::Bytes sig(len);
      if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
        return base::Fail(crypto::OpenSSLError("sign"));
      }
      sig.resize(len);
      return sig;
    }
    // The last argument is the signature context, empty here, where signWith passes the caller's
    // own.
    case PrivateKey::Kind::MLDSA: return pqc::MLDSASign(key.ml, key.priv, message, {});
    case PrivateKey::Kind::SLHDSA: return pqc::SLHDSASign(key.slh, key.priv, message, {});
    case PrivateKey::Kind::Other: break;
  }
  return base::Errorf("%w: %s keys", ErrUnsupported, keyKindName(key));
}

// The signature algorithm of a certificate signed by `key`, as DER.
base::Result<base::Bytes> certSignatureAlgorithm(const PrivateKey& key) {
  namespace oid = crypto::der::oid;
  crypto::der::Builder b;
  switch (key.kind) {
    case PrivateKey::Kind::RSA:
      // RSA signature identifiers carry an explicit NULL parameter; those for ECDSA, Ed25519 and
      // ML-DSA leave the parameters out.
      b.Sequence([](crypto::der::Builder& s) { s.OIDValue(oid::SHA256WithRSA).Null(); });
      break;
    case PrivateKey::Kind::ECDSA: {
      const EVP_MD* md = certHashFor(key);
      // Comparing pointers works because OpenSSL returns the same static object from each call of
      // EVP_sha512 or EVP_sha384.
      const auto& o = md == EVP_sha512() ? oid::ECDSAWithSHA512
                      : md == EVP_sha384() ? oid::ECDSAWithSHA384
                                           : oid::ECDSAWithSHA256;
      b.Sequence([&](crypto::der::Builder& s) { s.OIDValue(o); });
      break;
    }
    case PrivateKey::Kind::Ed25519:
      b.Sequence([](crypto::der::Builder& s) { s.OIDValue(oid::Ed25519); });
      break;
    case PrivateKey::Kind::MLDSA: {
      const auto& o = key.ml == pqc::MLDSAParams::MLDSA44   ? oid::MLDSA44
                      : key.ml == pqc::MLDSAParams::MLDSA65 ? oid::MLDSA65
                                                            : oid::MLDSA87;
      b.Sequence([&](crypto::der::Builder& s) { s.OIDValue(o); });
      break;
    }
    // SLH-DSA ends here with Other: signMessage can sign with such a key, but no certificate
    // algorithm is given for it.
    default: return base::Errorf("%w: certificates signed by %s keys", ErrUnsupported, keyKindName(key));
  }
  return std::move(b).Finish();
}

}  // namespace tolvane::keyring::file
