// What a signing request gives the token, and the token's ECDSA answer in the
// DER form every keyring returns.
#include "base/format.h"
#include "crypto/der/der.h"
#include "keyring/pkcs11/internal.h"

namespace tolvane::keyring::pkcs11 {

namespace der = crypto::der;
using crypto::Hash;

namespace {

std::optional<der::OID> hashOID(Hash h) {
  switch (h) {
    case Hash::SHA1: return der::oid::SHA1;
    case Hash::SHA224: return der::oid::SHA224;
    case Hash::SHA256: return der::oid::SHA256;
    case Hash::SHA384: return der::oid::SHA384;
    case Hash::SHA512: return der::oid::SHA512;
    // Any other hash, Hash::None included, ends as ErrUnsupported in digestInfo.
    default: return std::nullopt;
  }
}

}  // namespace

// Builds the DigestInfo that PKCS#1 v1.5 signs. With SHA-256 and a 32-byte digest the result is 51
// bytes: 19 of headers and algorithm, then the digest.
base::Result<base::Bytes> digestInfo(Hash hash, base::ByteSpan digest) {
  auto oid = hashOID(hash);
  if (!oid) return base::ErrorfIs(ErrUnsupported, "pkcs11: unsupported RSA hash %v", hash);
  // The token never hashes: the digest goes in as the caller made it, its
  // length unchecked.
  der::Builder b;
  b.Sequence([&](der::Builder& s) {
    // The explicit NULL belongs to the bytes being signed; a verifier that rebuilds the usual
    // encoding would not match without it.
    s.Sequence([&](der::Builder& alg) { alg.OIDValue(*oid).Null(); });
    s.OctetString(digest);
  });
  return std::move(b).Finish();
}

base::Result<SignPlan> signMechanism(const SignOpts& opts, base::ByteSpan input) {
  SignPlan plan;
  // Turns a hash-naming mechanism into plain CKM_RSA_PKCS over a ready DigestInfo, leaving the
  // token just the padding and the key operation.
  auto withDigestInfo = [&](Hash h) -> base::Result<SignPlan> {
    auto di = digestInfo(h, input);
    if (!di) return base::Fail(di.error());
    plan.Mechanism = CKM_RSA_PKCS;
    plan.Data = std::move(*di);
    return plan;
  };
  switch (opts.Mechanism) {
    case CKM_RSA_PKCS:
      // With no hash named, the input is signed as it stands, so a caller wanting a DigestInfo
      // must have built it already.
      if (opts.HashFunc == Hash::None) {
        plan.Mechanism = CKM_RSA_PKCS;
        plan.Data.assign(input.begin(), input.end());
        return plan;
      }
      return withDigestInfo(opts.HashFunc);
    case CKM_SHA1_RSA_PKCS: return withDigestInfo(Hash::SHA1);
    case CKM_SHA224_RSA_PKCS: return withDigestInfo(Hash::SHA224);
    case CKM_SHA256_RSA_PKCS: return withDigestInfo(Hash::SHA256);
    case CKM_SHA384_RSA_PKCS: return withDigestInfo(Hash::SHA384);
    case CKM_SHA512_RSA_PKCS: return withDigestInfo(Hash::SHA512);
    // The hash in the mechanism's name is dropped: the input goes to plain CKM_ECDSA unchanged.
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512:
      plan.Mechanism = CKM_ECDSA;
      plan.Data.assign(input.begin(), input.end());
      return plan;
    case CKM_EDDSA:
      plan.Mechanism = CKM_EDDSA;
      plan.Data.assign(input.begin(), input.end());
      return plan;
    // Mechanisms not listed, such as CKM_RSA_PKCS_PSS, are refused here instead of being passed on
    // to the token.
    default: return base::ErrorfIs(ErrUnsupported, "pkcs11: unsupported mechanism 0x%x", uint64_t{opts.Mechanism});
  }
}

base::Bytes ecdsaToDER(base::ByteSpan sig) {
  // Two equal halves need an even, non-zero length. Anything else is returned unchanged, including
  // DER of odd length, such as 71 bytes.
  if (sig.empty() || sig.size() % 2 != 0) return base::Bytes(sig.begin(), sig.end());
  // A token that already answers in DER: one SEQUENCE of two INTEGERs, nothing after.
  if (auto el = der::ParseElement(sig); el && el->tag == der::kSequence) {
    der::Reader r(el->content);
    if (r.ReadIntegerBytes() && r.ReadIntegerBytes() && r.empty()) return base::Bytes(sig.begin(), sig.end());
  }
  // The DER test has to come before this split: a 70-byte DER signature would otherwise be cut
  // into two meaningless 35-byte numbers.
  const size_t half = sig.size() / 2;
  der::Builder b;
  // Both halves are unsigned big-endian numbers; a 32-byte half whose top bit is set takes 33
  // content bytes, so that it does not read as negative.
  b.Sequence([&](der::Builder& s) { s.UnsignedInteger(sig.first(half)).UnsignedInteger(sig.subspan(half)); });
  auto out = std::move(b).Finish();
  return out ? std::move(*out) : base::Bytes(sig.begin(), sig.end());
}

}  // namespace tolvane::keyring::pkcs11
