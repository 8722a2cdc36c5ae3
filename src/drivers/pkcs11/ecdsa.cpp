// The hash-and-sign table, the two ECDSA signature forms and the PSS salt check.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/der/der.h"
#include "crypto/ossl.h"
#include "drivers/pkcs11/internal.h"

namespace tolvane::drivers::pkcs11 {

using Kind = crypto::PublicKey::Kind;

// None tells the caller to pass the data on unhashed. CKM_ECDSA and CKM_RSA_PKCS_PSS end up there,
// since their input is already a digest.
crypto::Hash hashThenSignHash(Mechanism m) {
  switch (m) {
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_ECDSA_SHA1: return crypto::Hash::SHA1;
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_ECDSA_SHA224: return crypto::Hash::SHA224;
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_ECDSA_SHA256: return crypto::Hash::SHA256;
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_ECDSA_SHA384: return crypto::Hash::SHA384;
    case CKM_SHA512_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS_PSS:
    case CKM_ECDSA_SHA512: return crypto::Hash::SHA512;
    default: return crypto::Hash::None;
  }
}

// PKCS#11 numbers the ECDSA mechanisms without a gap from CKM_ECDSA to CKM_ECDSA_SHA512, so a
// range test is enough.
bool isECDSAMechanism(Mechanism m) { return m >= CKM_ECDSA && m <= CKM_ECDSA_SHA512; }

// Length in bytes of r or s, rounded up: 256 bits give 32 and 521 bits give 66. 0 means unknown,
// which ecdsaRawToDER takes as a request to split in the middle.
size_t ecdsaFieldLen(const crypto::PublicKey& pub) {
  if (pub.kind() == Kind::ECExtra) {
    // 04||X||Y
    return pub.Raw().size() > 1 ? (pub.Raw().size() - 1) / 2 : 0;
  }
  if (pub.evp() == nullptr) return 0;
  int bits = EVP_PKEY_get_bits(pub.evp());
  return bits > 0 ? (static_cast<size_t>(bits) + 7) / 8 : 0;
}

namespace {

// Both spans point into the signature that was parsed and must not outlive it.
struct rsPair {
  base::ByteSpan r, s;  // magnitudes, no sign byte
};

// DER SEQUENCE { INTEGER r, INTEGER s } with nothing after it and neither negative.
std::optional<rsPair> parseDERSig(base::ByteSpan sig) {
  crypto::der::Reader top(sig);
  auto seq = top.ReadSequence();
  if (!seq || !top.empty()) return std::nullopt;
  auto r = seq->ReadUnsignedInteger();
  if (!r) return std::nullopt;
  auto s = seq->ReadUnsignedInteger();
  if (!s || !seq->empty()) return std::nullopt;
  return rsPair{*r, *s};
}

// An all-zero input becomes empty.
base::ByteSpan stripZeros(base::ByteSpan b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return b.subspan(i);
}

// Callers pass an even length, so both halves are equally long. If the builder fails, the input
// comes back unchanged.
base::Bytes rawECPairToDER(base::ByteSpan sig) {
  size_t half = sig.size() / 2;
  crypto::der::Builder b;
  b.Sequence([&](crypto::der::Builder& s) {
    s.UnsignedInteger(sig.first(half));
    s.UnsignedInteger(sig.subspan(half));
  });
  auto out = std::move(b).Finish();
  if (!out) return base::Bytes(sig.begin(), sig.end());
  return *out;
}

}  // namespace

// Pads r and s on the left to n bytes each: with n = 32, a 31-byte r starts at offset 1 and a
// 32-byte s at offset 32. Input that is not DER, or whose numbers do not fit in n bytes, is
// returned as it came.
base::Bytes ecdsaSigToRaw(base::ByteSpan sig, size_t n) {
  auto rs = parseDERSig(sig);
  if (!rs) return base::Bytes(sig.begin(), sig.end());
  base::ByteSpan r = stripZeros(rs->r), s = stripZeros(rs->s);
  if (r.size() > n || s.size() > n) return base::Bytes(sig.begin(), sig.end());
  base::Bytes out(2 * n, 0);
  std::copy(r.begin(), r.end(), out.begin() + static_cast<std::ptrdiff_t>(n - r.size()));
  std::copy(s.begin(), s.end(), out.begin() + static_cast<std::ptrdiff_t>(2 * n - s.size()));
  return out;
}

// With a known n, input of any length but 2 * n is returned unchanged. With n = 0, DER is
// recognised first, and other input is split if its length is even and not zero.
base::Bytes ecdsaRawToDER(base::ByteSpan sig, size_t n) {
  if (n == 0) {
    if (parseDERSig(sig)) return base::Bytes(sig.begin(), sig.end());
    if (sig.empty() || sig.size() % 2 != 0) return base::Bytes(sig.begin(), sig.end());
    return rawECPairToDER(sig);
  }
  if (sig.size() != 2 * n) return base::Bytes(sig.begin(), sig.end());
  return rawECPairToDER(sig);
}

uint32_t pssMaxSalt(const crypto::PublicKey& pub, crypto::Hash hash) {
  if (pub.kind() != Kind::RSA) return 0;
  // EM is ceil((modBits - 1) / 8) bytes: hash, salt, and two bytes of padding.
  int64_t emLen = (static_cast<int64_t>(EVP_PKEY_get_bits(pub.evp())) - 1 + 7) / 8;
  // For 2048 bits and SHA-256 this is 256 - 32 - 2 = 222. The arithmetic is signed so that a key
  // too small for the hash goes negative and yields 0.
  int64_t room = emLen - static_cast<int64_t>(crypto::HashSize(hash)) - 2;
  return room > 0 ? static_cast<uint32_t>(room) : 0;
}

// Verifies with the salt length fixed, so OpenSSL rejects a signature salted otherwise. False can
// therefore also mean that the signature itself is wrong.
bool pssSaltIs(const crypto::PublicKey& pub, crypto::Hash hash, base::ByteSpan digest, base::ByteSpan sig,
               uint32_t saltLen) {
  const EVP_MD* md = crypto::HashMD(hash);
  if (pub.kind() != Kind::RSA || md == nullptr || saltLen > pssMaxSalt(pub, hash)) return false;
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(pub.evp(), nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(saltLen)) == 1 &&
            EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  // A failed check leaves entries in OpenSSL's per-thread error queue, where a later call could
  // mistake them for its own.
  crypto::ClearOpenSSLErrors();
  return ok;
}

}  // namespace tolvane::drivers::pkcs11
