/*
 * Serialises OpenSSL public keys as a little-endian header followed by the raw key numbers, and
 * turns a received ECC blob back into an uncompressed point. The encoders fetch numbers from the
 * key through bnParam, convert them with bnBytes or bnPadded and append header words with putLE32.
 * The certificate entry point parses the DER, accepts RSA alone and hands the key to the encoder
 * for bare keys. Nothing is kept between calls.
 */
#include "drivers/ksp/blobs/blobs.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "base/format.h"
#include "crypto/ossl.h"
#include "crypto/x509.h"

namespace tolvane::drivers::ksp::blobs {

namespace {

// Shifts instead of copying memory, so the result does not depend on the host's byte order: 0x2400
// becomes 00 24 00 00.
void putLE32(base::Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Does no bounds check: the caller must make sure that b holds at least off + 4 bytes.
uint32_t readLE32(base::ByteSpan b, size_t off) {
  return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
         static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// OpenSSL allocates the number because bn starts out null, so the result owns it. Null means the
// key has no such parameter, as when an EC key is asked for a modulus.
crypto::BNPtr bnParam(const EVP_PKEY* pub, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pub, name, &bn) != 1) return nullptr;
  return crypto::BNPtr(bn);
}

base::Bytes bnBytes(const BIGNUM* bn) {
  if (!bn) return {};
  base::Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// Leading zeros keep X and Y at fixed offsets: a 31-byte X with n = 32 starts with one 00.
base::Bytes bnPadded(const BIGNUM* bn, size_t n) {
  base::Bytes out(n);
  if (bn && BN_num_bytes(bn) <= static_cast<int>(n)) BN_bn2binpad(bn, out.data(), static_cast<int>(n));
  return out;
}

}  // namespace

base::Bytes rsaPublicBlob(const EVP_PKEY* pub) {
  auto n = bnParam(pub, OSSL_PKEY_PARAM_RSA_N);
  auto e = bnParam(pub, OSSL_PKEY_PARAM_RSA_E);
  base::Bytes nb = bnBytes(n.get()), eb = bnBytes(e.get());
  base::Bytes out;
  out.reserve(24 + eb.size() + nb.size());
  putLE32(out, kRSA1Magic);
  putLE32(out, n ? static_cast<uint32_t>(BN_num_bits(n.get())) : 0);
  putLE32(out, static_cast<uint32_t>(eb.size()));
  putLE32(out, static_cast<uint32_t>(nb.size()));
  putLE32(out, 0);
  putLE32(out, 0);
  out.insert(out.end(), eb.begin(), eb.end());
  out.insert(out.end(), nb.begin(), nb.end());
  return out;
}

base::Bytes ecdsaPublicBlob(const EVP_PKEY* pub) {
  int bits = EVP_PKEY_get_bits(pub);
  // Rounds up to whole bytes: P-521 gives (521 + 7) / 8 = 66.
  size_t c = bits > 0 ? (static_cast<size_t>(bits) + 7) / 8 : 0;
  uint32_t magic = bits == 256 ? kECS1Magic : bits == 384 ? kECS3Magic : bits == 521 ? kECS5Magic : 0;
  auto x = bnParam(pub, OSSL_PKEY_PARAM_EC_PUB_X);
  auto y = bnParam(pub, OSSL_PKEY_PARAM_EC_PUB_Y);
  base::Bytes out;
  out.reserve(8 + 2 * c);
  putLE32(out, magic);
  putLE32(out, static_cast<uint32_t>(c));
  base::Bytes xb = bnPadded(x.get(), c), yb = bnPadded(y.get(), c);
  out.insert(out.end(), xb.begin(), xb.end());
  out.insert(out.end(), yb.begin(), yb.end());
  return out;
}

base::Result<base::Bytes> EccPointFromBlob(base::ByteSpan blob) {
  if (blob.size() < 8) return base::Errorf("ecc blob too short (%d bytes)", static_cast<uint64_t>(blob.size()));
  uint64_t c = readLE32(blob, 4);
  // Compared in 64 bits: 8 + 2c cannot wrap.
  if (c == 0 || blob.size() < 8 + 2 * c) {
    return base::Errorf("ecc blob bad cbKey %d (len %d)", c, static_cast<uint64_t>(blob.size()));
  }
  base::Bytes point;
  point.reserve(1 + 2 * c);
  // The SEC 1 mark of an uncompressed point; with c = 32 the result is 65 bytes.
  point.push_back(0x04);
  point.insert(point.end(), blob.begin() + 8, blob.begin() + 8 + static_cast<ptrdiff_t>(2 * c));
  return point;
}

std::optional<base::Bytes> RSACAPIPublicKeyBlob(const EVP_PKEY* pub) {
  auto n = bnParam(pub, OSSL_PKEY_PARAM_RSA_N);
  auto e = bnParam(pub, OSSL_PKEY_PARAM_RSA_E);
  // The 32-bit limit keeps the cast of BN_get_word below lossless; 65537 needs just 17 bits.
  if (!n || !e || BN_num_bits(e.get()) > 32) return std::nullopt;
  base::Bytes out;
  base::Bytes nb = bnBytes(n.get());
  out.reserve(20 + nb.size());
  out.insert(out.end(), {0x06, 0x02, 0x00, 0x00});
  putLE32(out, 0x2400);
  putLE32(out, kRSA1Magic);
  putLE32(out, static_cast<uint32_t>(BN_num_bits(n.get())));
  putLE32(out, static_cast<uint32_t>(BN_get_word(e.get())));
  // Walking the big-endian bytes backwards yields the little-endian modulus.
  out.insert(out.end(), nb.rbegin(), nb.rend());
  return out;
}

std::optional<base::Bytes> cspPublicKeyBlob(base::ByteSpan certDER) {
  auto cert = crypto::ParseCertificate(certDER);
  if (!cert) return std::nullopt;
  // X509_get_pubkey hands out a reference of its own, which PKeyPtr releases.
  crypto::PKeyPtr pub(X509_get_pubkey(cert->get()));
  if (!pub || EVP_PKEY_get_base_id(pub.get()) != EVP_PKEY_RSA) return std::nullopt;
  return RSACAPIPublicKeyBlob(pub.get());
}

}  // namespace tolvane::drivers::ksp::blobs
