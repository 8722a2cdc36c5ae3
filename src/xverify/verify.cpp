// The one signature check for keys of every kind.

#include <openssl/rsa.h>

#include "base/format.h"
#include "xverify/internal.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::xverify {

using Kind = crypto::PublicKey::Kind;

namespace {

// Picks the RSA padding from the mechanism number. The hash named by the mechanism is not looked
// at: verifyRSA takes that from its own argument, so CKM_SHA256_RSA_PKCS_PSS and CKM_RSA_PKCS_PSS
// act alike.
bool isPSS(uint64_t mech) {
  switch (mech) {
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
      return true;
    default:
      return false;
  }
}

// Pure EdDSA over the whole message (no context for Ed25519, the empty one for Ed448).
bool verifyEdDSA(EVP_PKEY* key, base::ByteSpan msg, base::ByteSpan sig) {
  crypto::MDCtxPtr ctx(EVP_MD_CTX_new());
  // The digest name stays null because EdDSA does its own hashing, and the one-shot call is the
  // form OpenSSL offers for these keys.
  bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key,
                                           nullptr) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  // A refused signature leaves entries in OpenSSL's per-thread error queue; left there, they could
  // turn up in the text of a later, unrelated failure.
  crypto::ClearOpenSSLErrors();
  return ok;
}

base::Status verifyECDSA(EVP_PKEY* key, base::ByteSpan digest, base::ByteSpan sig) {
  // OpenSSL's ECDSA check decodes the signature as DER and re-encodes it, so
  // r||s and BER forms fail; the digest is cut to the order's bit length.
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  crypto::ClearOpenSSLErrors();
  if (!ok) return base::Fail("xverify: ECDSA signature invalid");
  return {};
}

base::Status verifyRSA(EVP_PKEY* key, uint64_t mech, crypto::Hash hash, base::ByteSpan data,
                       base::ByteSpan sig) {
  const bool pss = isPSS(mech);
  const EVP_MD* md = crypto::HashMD(hash);
  // This comes before the general hash check, so a PSS mechanism with a hash that has no EVP_MD
  // gets this message and not the unsupported one.
  if (pss && !md) return base::Fail("xverify: RSA-PSS verification needs a hash choice");
  // Hash::None passes with md null and means that the data is compared without a DigestInfo.
  if (hash != crypto::Hash::None && !md) {
    return base::ErrorfIs(base::ErrUnsupported, "xverify: unsupported hash %v for RSA", hash);
  }
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
    return base::Fail(crypto::OpenSSLError("rsa: verify"));
  }
  if (pss) {
    // The padding has to be set first: OpenSSL refuses the MGF1 digest and salt length while the
    // context is not in PSS mode. The salt length is recovered from the signature, and MGF1 uses
    // the same hash as the data.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) != 1) {
      return base::Fail(crypto::OpenSSLError("rsa: verify"));
    }
  } else {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)) {
      return base::Fail(crypto::OpenSSLError("rsa: verify"));
    }
  }
  // A wrong length, such as 48 bytes passed with SHA-256, gets its own message here before any RSA
  // work. Without a hash the data may have another length, so there is nothing to compare.
  if (md && data.size() != static_cast<size_t>(EVP_MD_get_size(md))) {
    crypto::ClearOpenSSLErrors();
    return base::Fail("rsa: verification error: digest length does not match the hash");
  }
  if (EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) != 1) {
    crypto::ClearOpenSSLErrors();
    return base::Fail("rsa: verification error");
  }
  return {};
}

}  // namespace

base::Status Verify(const crypto::PublicKey& pub, uint64_t mechanism, crypto::Hash hash,
                    base::ByteSpan data, base::ByteSpan signature) {
  const bool needsEVP = pub.kind() == Kind::Ed25519 || pub.kind() == Kind::ECDSA ||
                        pub.kind() == Kind::Ed448 || pub.kind() == Kind::RSA;
  // These four kinds are checked through an EVP_PKEY. Testing for null once here lets the cases
  // below hand pub.evp() on without a check of their own.
  if (needsEVP && !pub.evp()) {
    return base::Fail("xverify: no verifier for public key type " + keyTypeString(pub));
  }
  switch (pub.kind()) {
    case Kind::Ed25519:
      // An Ed25519 signature is two 32-byte halves. Other lengths are refused before OpenSSL is
      // called.
      if (signature.size() != 64 || !verifyEdDSA(pub.evp(), data, signature)) {
        return base::Fail("xverify: Ed25519 signature invalid");
      }
      return {};
    case Kind::ECExtra: {
      // The raw form is decoded into a curve and point again on each call, and a decoding error is
      // returned in place of a verdict.
      auto ec = ECPublicKey::FromPublicKey(pub);
      if (!ec) return base::Fail(ec.error());
      return ec->verify(data, signature);
    }
    case Kind::ECDSA:
      return verifyECDSA(pub.evp(), data, signature);
    case Kind::Ed448:
      // Ed448 has two 57-byte halves, so 114 bytes in all.
      if (signature.size() != 114 || !verifyEdDSA(pub.evp(), data, signature)) {
        return base::Fail("xverify: Ed448 signature invalid");
      }
      return {};
    case Kind::SLHDSA:
      return SLHDSAVerifyPure(pub, data, signature);
    case Kind::MLDSA:
      return MLDSAVerifyPure(pub, data, signature);
    case Kind::RSA:
      return verifyRSA(pub.evp(), mechanism, hash, data, signature);
    // Leaves the switch for the common error below. There is no default label, so a compiler that
    // checks enum switches can point out a kind added later.
    case Kind::None:
      break;
  }
  return base::Fail("xverify: no verifier for public key type " + keyTypeString(pub));
}

}  // namespace tolvane::keyring::xverify
