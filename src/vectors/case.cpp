// The name tables and hexadecimal rules of the readers, and what a case signs
// and how a produced signature is judged.

#include <openssl/rsa.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/ossl.h"
#include "crypto/pqc/pqc.h"
#include "vectors/internal.h"
#include "xverify/xverify.h"

namespace tolvane::vectors {

namespace {

// Drops blanks anywhere and not just at the ends, so "SHA2 - 256" reads as "SHA2-256".
std::string withoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out += c;
  }
  return out;
}

// Used for error texts. Both elliptic-curve kinds share one name because Validate accepts either
// for ECDSA.
std::string kindName(const crypto::PublicKey& k) {
  using K = crypto::PublicKey::Kind;
  switch (k.kind()) {
    case K::None: return "no key";
    case K::RSA: return "RSA";
    case K::ECDSA:
    case K::ECExtra: return "ECDSA";
    case K::Ed25519: return "Ed25519";
    case K::Ed448: return "Ed448";
    case K::MLDSA: return "ML-DSA";
    case K::SLHDSA: return "SLH-DSA";
  }
  // Reached for a value outside the listed kinds; the switch has no default.
  return "unknown";
}

// Keeps a key of another algorithm from reaching a verifier that was not meant for it.
base::Status wantKind(const crypto::PublicKey& k, crypto::PublicKey::Kind want, std::string_view name) {
  if (k.kind() == want) return {};
  return base::Errorf("expected a %s public key, got %s", name, kindName(k));
}

// Expects the finished digest, made with the case's own HashFunc, because EVP_PKEY_verify does not
// hash.
base::Status verifyRSA(const Case& c, base::ByteSpan digest, base::ByteSpan sig) {
  const EVP_MD* md = crypto::HashMD(c.HashFunc);
  if (!md) return base::Errorf("rsa: no hash for %s", crypto::ToString(c.HashFunc));
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, c.PubKey.evp(), nullptr));
  bool pss = c.SigType == "pss";
  // The order counts: a null context ends the chain before a call uses it, and padding must be
  // chosen before the PSS settings, which OpenSSL accepts for PSS padding alone.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
      (pss && (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1 ||
               EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) != 1))) {
    return base::Fail(crypto::OpenSSLError("rsa: verification setup"));
  }
  if (EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) != 1) {
    // The failed check leaves entries in OpenSSL's error queue, which would otherwise turn up in
    // the text of a later, unrelated error. Wrapping ErrInvalidSignature sets a bad signature
    // apart from a failed setup.
    crypto::ClearOpenSSLErrors();
    return base::Errorf("%s: %w", pss ? "rsa-pss" : "rsa-pkcs1v1.5", crypto::ErrInvalidSignature);
  }
  return {};
}

}  // namespace

// Accepts three spellings of the SHA-2 names, in any case: "sha256", "SHA-256" and "SHA2-256" give
// the same hash. SHA-3 has a single spelling, and SHA2-224 is refused.
base::Result<crypto::Hash> mapHash(std::string_view name) {
  using H = crypto::Hash;
  std::string n = base::ToUpperASCII(withoutBlanks(name));
  if (n == "SHA256" || n == "SHA-256" || n == "SHA2-256") return H::SHA256;
  if (n == "SHA384" || n == "SHA-384" || n == "SHA2-384") return H::SHA384;
  if (n == "SHA512" || n == "SHA-512" || n == "SHA2-512") return H::SHA512;
  if (n == "SHA3-224") return H::SHA3_224;
  if (n == "SHA3-256") return H::SHA3_256;
  if (n == "SHA3-384") return H::SHA3_384;
  if (n == "SHA3-512") return H::SHA3_512;
  return base::ErrorfIs(base::ErrUnsupported, "unsupported hash %q", name);
}

// Narrower than mapHash: neither SHA-3 nor the "SHA2-256" spelling is taken.
base::Result<crypto::Hash> rsaSignHash(std::string_view name) {
  using H = crypto::Hash;
  std::string n = base::ToUpperASCII(withoutBlanks(name));
  if (n == "SHA256" || n == "SHA-256") return H::SHA256;
  if (n == "SHA384" || n == "SHA-384") return H::SHA384;
  if (n == "SHA512" || n == "SHA-512") return H::SHA512;
  return base::ErrorfIs(base::ErrUnsupported, "unsupported RSA sign hash %q", name);
}

// Trims the ends but keeps inner blanks, so "P 256" is refused.
base::Result<std::string> mapCurve(std::string_view name) {
  std::string n = base::ToUpperASCII(base::TrimSpace(name));
  if (n == "P256" || n == "P-256") return std::string("prime256v1");
  if (n == "P384" || n == "P-384") return std::string("secp384r1");
  if (n == "P521" || n == "P-521") return std::string("secp521r1");
  return base::ErrorfIs(base::ErrUnsupported, "unsupported curve %q", name);
}

base::Result<std::string> mapMLDSAParams(std::string_view name) {
  // Underscores become hyphens first, so "ml_dsa_65" matches the first form and returns
  // "ML-DSA-65". "MLDSA65" without a hyphen matches none.
  std::string n = base::ToUpperASCII(base::ReplaceAll(name, "_", "-"));
  for (std::string_view size : {"44", "65", "87"}) {
    std::string s(size);
    if (n == "ML-DSA-" + s || n == "MLDSA-" + s || n == "ML-DSA" + s) return "ML-DSA-" + s;
  }
  return base::ErrorfIs(base::ErrUnsupported, "unsupported ML-DSA parameter set %q", name);
}

std::string cleanHex(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  t = base::TrimPrefix(t, "0x");
  t = base::TrimPrefix(t, "0X");
  std::string out(t);
  // The zero goes in front, which keeps the number the same: "0x123" becomes "0123", the bytes 01
  // 23.
  if (out.size() % 2 == 1) out.insert(out.begin(), '0');
  return out;
}

// For messages and contexts, where no bytes at all is a valid value.
base::Result<base::Bytes> decodeHexAllowEmpty(std::string_view s) { return base::HexDecode(cleanHex(s)); }

// For keys and signatures, where nothing means a missing field. The test comes after cleaning, so
// a bare "0x" counts as empty too.
base::Result<base::Bytes> decodeHex(std::string_view s) {
  std::string h = cleanHex(s);
  if (h.empty()) return base::Fail(std::string("empty"));
  return base::HexDecode(h);
}

// Returns what is handed to the signer: the hash for RSA and ECDSA cases, the message itself where
// the scheme does its own hashing.
base::Result<base::Bytes> Case::Digest() const {
  if (!Prehashed || HashFunc == crypto::Hash::None) return Message;
  return crypto::Digest(HashFunc, Message);
}

// Judges a signature by verifying it with the public key and does not look at ExpectedSig, so
// randomized signatures can pass. The key kind is checked before anything is verified.
base::Status Case::Validate(base::ByteSpan sig) const {
  using K = crypto::PublicKey::Kind;
  if (Algo == kRSA) {
    if (auto st = wantKind(PubKey, K::RSA, "RSA"); !st) return st;
    // Hashes with HashFunc directly and does not consult Prehashed, unlike Case::Digest.
    auto d = crypto::Digest(HashFunc, Message);
    if (!d) return base::Fail(d.error());
    return verifyRSA(*this, *d, sig);
  }
  if (Algo == kECDSA) {
    // Two kinds are valid here, which wantKind cannot express, so the test is written out with the
    // same error text.
    if (PubKey.kind() != K::ECDSA && PubKey.kind() != K::ECExtra) {
      return base::Errorf("expected a ECDSA public key, got %s", kindName(PubKey));
    }
    auto d = crypto::Digest(HashFunc, Message);
    if (!d) return base::Fail(d.error());
    if (!keyring::xverify::Verify(PubKey, keyring::xverify::kCKM_ECDSA, HashFunc, *d, sig)) {
      return base::Fail(std::string("ecdsa signature failed verification"));
    }
    return {};
  }
  if (Algo == kEdDSA) {
    if (auto st = wantKind(PubKey, K::Ed25519, "Ed25519"); !st) return st;
    // The full message is passed with no hash, since Ed25519 hashes internally.
    if (!keyring::xverify::Verify(PubKey, keyring::xverify::kCKM_EDDSA, crypto::Hash::None, Message, sig)) {
      return base::Fail(std::string("ed25519 signature failed verification"));
    }
    return {};
  }
  if (Algo == kMLDSA) {
    if (auto st = wantKind(PubKey, K::MLDSA, "ML-DSA"); !st) return st;
    // The parameter set comes from the key and not from the case's label, which may have a hash
    // name appended.
    auto p = crypto::pqc::MLDSAParamsFromName(PubKey.ParamSet());
    if (!p) return base::Errorf("unknown ML-DSA parameter set %q", PubKey.ParamSet());
    return crypto::pqc::MLDSAVerify(*p, PubKey.Raw(), Message, Context, sig);
  }
  if (Algo == kSLHDSA) {
    if (auto st = wantKind(PubKey, K::SLHDSA, "SLH-DSA"); !st) return st;
    // HashFunc decides the form: None means plain SLH-DSA, another value the pre-hash form, which
    // receives the unhashed message together with the hash to use.
    if (HashFunc != crypto::Hash::None) return verifySLHDSAPreHash(PubKey, HashFunc, Message, Context, sig);
    return verifySLHDSA(PubKey, Message, Context, sig);
  }
  return base::Errorf("unknown algorithm %q", Algo);
}

}  // namespace tolvane::vectors
