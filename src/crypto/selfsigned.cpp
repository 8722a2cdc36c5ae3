/*
 * Encodes a certificate for a bare key and has that key sign it. SelfSignedCert asks the key for
 * its public half, and chooseSignature turns that into an algorithm identifier and a hash. The
 * to-be-signed part is finished as DER first, because the signature covers exactly those bytes;
 * the outer certificate then wraps the same bytes, the same identifier and the signature. A
 * failure at any of these steps ends the run with an error and no partial certificate.
 */
#include "crypto/selfsigned.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/format.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"

namespace tolvane::crypto {

namespace {

// Upper case without hyphens: "ML-DSA-65" and "ml-dsa65" both read "MLDSA65".
std::string normalizeParamSet(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '-' || c == '_' || c == ' ') continue;
    // toupper is undefined for negative values, which a plain char holding a UTF-8 byte can be.
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// The listed marks, letters and digits are the PrintableString alphabet. "a_b" or "a@b" fails and
// is written as UTF8String; an empty string passes.
bool isPrintableString(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
  });
}

// The empty result on failure matches neither curve that chooseSignature tests for, so such a key
// is signed with SHA-256.
std::string curveName(EVP_PKEY* k) {
  char name[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, "group", name, sizeof name, &len) != 1) {
    ClearOpenSSLErrors();
    return "";
  }
  return std::string(name, len);
}

// Keeps identifier and hash together, as a verifier derives the hash from the identifier.
// Hash::None means the key signs the message itself, not a digest.
struct SigChoice {
  der::OID alg;
  bool nullParams = false;
  Hash hash = Hash::None;
};

base::Result<SigChoice> chooseSignature(const PublicKey& pub) {
  switch (pub.kind()) {
    // RSA identifiers carry an explicit NULL parameter; the ECDSA and pure ones must have no
    // parameters at all.
    case PublicKey::Kind::RSA: return SigChoice{der::oid::SHA256WithRSA, true, Hash::SHA256};
    case PublicKey::Kind::ECDSA: {
      std::string c = curveName(pub.evp());
      if (c == "secp384r1") return SigChoice{der::oid::ECDSAWithSHA384, false, Hash::SHA384};
      if (c == "secp521r1") return SigChoice{der::oid::ECDSAWithSHA512, false, Hash::SHA512};
      return SigChoice{der::oid::ECDSAWithSHA256, false, Hash::SHA256};
    }
    case PublicKey::Kind::ECExtra: return SigChoice{der::oid::ECDSAWithSHA256, false, Hash::SHA256};
    default: break;
  }
  if (auto o = PureSignatureOID(pub)) return SigChoice{*o, false, Hash::None};
  return base::ErrorfIs(base::ErrUnsupported, "self-signed certificate: unsupported key type");
}

// A Name is a SEQUENCE of SETs of type-and-value pairs; this one has a single SET with a single
// pair.
void writeName(der::Builder& b, std::string_view cn) {
  b.Sequence([&](der::Builder& name) {
    name.Set([&](der::Builder& rdn) {
      rdn.Sequence([&](der::Builder& atv) {
        atv.OIDValue(der::oid::CommonName);
        atv.String(isPrintableString(cn) ? der::kPrintableString : der::kUTF8String, cn);
      });
    });
  });
}

// Called for the signed part and again for the outer certificate: X.509 requires the two
// identifiers to be the same.
void writeAlg(der::Builder& b, const SigChoice& s) {
  b.Sequence([&](der::Builder& a) {
    a.OIDValue(s.alg);
    if (s.nullParams) a.Null();
  });
}

}  // namespace

std::optional<der::OID> PureSignatureOID(const PublicKey& key) {
  switch (key.kind()) {
    case PublicKey::Kind::Ed25519: return der::oid::Ed25519;
    case PublicKey::Kind::Ed448: return der::oid::Ed448;
    case PublicKey::Kind::MLDSA: {
      std::string p = normalizeParamSet(key.ParamSet());
      // Pre-hash variants are different algorithms: "HASH-ML-DSA-65" becomes "HASHMLDSA65" and
      // gets no OID.
      if (p.starts_with("HASH")) return std::nullopt;
      if (p == "MLDSA44") return der::oid::MLDSA44;
      if (p == "MLDSA65") return der::oid::MLDSA65;
      if (p == "MLDSA87") return der::oid::MLDSA87;
      return std::nullopt;
    }
    case PublicKey::Kind::SLHDSA: {
      // Names must be in the form normalizeParamSet yields, or they never match:
      // "SLH-DSA-SHA2-128s" becomes "SLHDSASHA2128S".
      static constexpr std::pair<std::string_view, der::OID> kSets[] = {
          {"SLHDSASHA2128S", der::oid::SLHDSA_SHA2_128s},   {"SLHDSASHA2128F", der::oid::SLHDSA_SHA2_128f},
          {"SLHDSASHA2192S", der::oid::SLHDSA_SHA2_192s},   {"SLHDSASHA2192F", der::oid::SLHDSA_SHA2_192f},
          {"SLHDSASHA2256S", der::oid::SLHDSA_SHA2_256s},   {"SLHDSASHA2256F", der::oid::SLHDSA_SHA2_256f},
          {"SLHDSASHAKE128S", der::oid::SLHDSA_SHAKE_128s}, {"SLHDSASHAKE128F", der::oid::SLHDSA_SHAKE_128f},
          {"SLHDSASHAKE192S", der::oid::SLHDSA_SHAKE_192s}, {"SLHDSASHAKE192F", der::oid::SLHDSA_SHAKE_192f},
          {"SLHDSASHAKE256S", der::oid::SLHDSA_SHAKE_256s}, {"SLHDSASHAKE256F", der::oid::SLHDSA_SHAKE_256f},
      };
      std::string p = normalizeParamSet(key.ParamSet());
      for (const auto& [name, oid] : kSets) {
        if (p == name) return oid;
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

base::Result<base::Bytes> MarshalSPKI(const PublicKey& key) {
  if (key.evp()) return MarshalPKIX(key.evp());
  if (key.kind() == PublicKey::Kind::MLDSA || key.kind() == PublicKey::Kind::SLHDSA) {
    auto oid = PureSignatureOID(key);
    if (!oid) return base::Errorf("marshal public key: unknown parameter set %q", key.ParamSet());
    der::Builder b;
    b.Sequence([&](der::Builder& s) {
      s.Sequence([&](der::Builder& a) { a.OIDValue(*oid); });
      s.BitString(key.Raw());
    });
    return std::move(b).Finish();
  }
  return base::ErrorfIs(base::ErrUnsupported, "marshal public key: unsupported key type");
}

base::Result<base::Bytes> SelfSignedCert(DigestSigner& key, std::string_view commonName,
                                         const SelfSignedOptions& opts) {
  PublicKey pub = key.Public();
  if (pub.empty()) return base::Fail("self-signed certificate: the key reports no public key");
  auto sig = chooseSignature(pub);
  if (!sig) return base::Fail(sig.error());
  base::Bytes spki = opts.SPKI;
  // An extra-curve key passes chooseSignature, but without a supplied SPKI it fails here, as
  // MarshalSPKI cannot encode it.
  if (spki.empty()) {
    auto s = MarshalSPKI(pub);
    if (!s) return base::Errorf("self-signed certificate: %w", s.error());
    spki = std::move(*s);
  }

  base::Time notBefore = std::chrono::floor<std::chrono::seconds>(opts.NotBefore.value_or(base::Now()));
  // Cut again because Lifetime may itself hold a fraction of a second, which certificate times
  // cannot carry.
  base::Time notAfter = std::chrono::floor<std::chrono::seconds>(notBefore + opts.Lifetime);

  der::Builder tbsB;
  tbsB.Sequence([&](der::Builder& t) {
    // Versions count from zero, so 2 means version 3, the one that allows extensions.
    t.Explicit(0, [](der::Builder& v) { v.Integer(2); });
    t.UnsignedInteger(opts.Serial);
    writeAlg(t, *sig);
    writeName(t, commonName);
    t.Sequence([&](der::Builder& v) {
      v.Time(notBefore);
      v.Time(notAfter);
    });
    writeName(t, commonName);
    t.Raw(spki);
    t.Explicit(3, [&](der::Builder& e) {
      e.Sequence([&](der::Builder& exts) {
        exts.Sequence([&](der::Builder& ku) {
          ku.OIDValue(der::oid::KeyUsage);
          // DER leaves out a field equal to its default, so a non-critical extension has no
          // BOOLEAN rather than a false one.
          if (opts.KeyUsageCritical) ku.Boolean(true);
          const uint8_t digitalSignature = 0x80;
          der::Builder val;
          // digitalSignature is bit 0, the top bit of the octet, so the other 7 bits are declared
          // unused: the value encodes as 03 02 07 80.
          val.BitString(base::ByteSpan(&digitalSignature, 1), 7);
          // An extension's value is DER wrapped in an OCTET STRING, which is why it is built in a
          // builder of its own.
          ku.OctetString(val.bytes());
        });
        if (opts.CodeSigningEKU) {
          exts.Sequence([&](der::Builder& eku) {
            eku.OIDValue(der::oid::ExtKeyUsage);
            der::Builder val;
            val.Sequence([](der::Builder& s) { s.OIDValue(der::oid::CodeSigning); });
            eku.OctetString(val.bytes());
          });
        }
      });
    });
  });
  auto tbs = std::move(tbsB).Finish();
  if (!tbs) return base::Errorf("self-signed certificate: %w", tbs.error());

  base::Bytes toSign = *tbs;
  if (sig->hash != Hash::None) {
    auto d = Digest(sig->hash, *tbs);
    if (!d) return base::Errorf("self-signed certificate: %w", d.error());
    toSign = std::move(*d);
  }
  // Hashed kinds get the digest here, the others all of tbs; the hash goes along so the signer
  // knows which it has.
  auto signature = key.Sign(toSign, sig->hash);
  if (!signature) return base::Errorf("self-signed certificate: sign: %w", signature.error());

  der::Builder cert;
  cert.Sequence([&](der::Builder& c) {
    c.Raw(*tbs);
    writeAlg(c, *sig);
    c.BitString(*signature);
  });
  return std::move(cert).Finish();
}

}  // namespace tolvane::crypto
