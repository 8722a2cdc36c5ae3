// Shared pieces of ML-DSA and SLH-DSA: fetched digests, the pre-hash OIDs and
// the message framing.
#include <array>
#include <cstring>

#include "base/format.h"
#include "crypto/pqc/internal.h"
#include "crypto/pqc/pqc.h"

namespace tolvane::crypto::pqc::internal {
namespace {

const EVP_MD* fetchOnce(const char* name) {
  // Never freed: lives as long as the process, like the default provider.
  return EVP_MD_fetch(nullptr, name, nullptr);
}

// 06 09 60 86 48 01 65 03 04 02 xx: the NIST hash algorithm arc.
constexpr std::array<uint8_t, 11> nistOID(uint8_t last) {
  return {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, last};
}

struct PreHash {
  crypto::Hash hash;
  size_t size;
  std::array<uint8_t, 11> oid;
};

// A hash without a row here, such as SHA-1 or MD5, is refused by PreHashOID as unsupported. The
// sizes must agree with crypto::HashSize, or digests made by crypto::Digest would be turned away.
constexpr PreHash kPreHashes[] = {
    {crypto::Hash::SHA256, 32, nistOID(0x01)},     {crypto::Hash::SHA384, 48, nistOID(0x02)},
    {crypto::Hash::SHA512, 64, nistOID(0x03)},     {crypto::Hash::SHA224, 28, nistOID(0x04)},
    {crypto::Hash::SHA512_224, 28, nistOID(0x05)}, {crypto::Hash::SHA512_256, 32, nistOID(0x06)},
    {crypto::Hash::SHA3_224, 28, nistOID(0x07)},   {crypto::Hash::SHA3_256, 32, nistOID(0x08)},
    {crypto::Hash::SHA3_384, 48, nistOID(0x09)},   {crypto::Hash::SHA3_512, 64, nistOID(0x0a)},
    {crypto::Hash::SHAKE128, 32, nistOID(0x0b)},   {crypto::Hash::SHAKE256, 64, nistOID(0x0c)},
};

}  // namespace

const EVP_MD* Shake128() {
  // The static is initialised once, even with several threads calling. A null from a failed fetch
  // is kept as well, and Xof then reports it through ok().
  static const EVP_MD* md = fetchOnce("SHAKE128");
  return md;
}

const EVP_MD* Shake256() {
  static const EVP_MD* md = fetchOnce("SHAKE256");
  return md;
}

base::Result<base::ByteSpan> PreHashOID(std::string_view scheme, crypto::Hash ph, size_t digestLen) {
  for (const PreHash& p : kPreHashes) {
    if (p.hash != ph) continue;
    if (digestLen != p.size) {
      return base::Errorf("%s: invalid %s digest length %d (want %d)", scheme, crypto::ToString(ph), digestLen,
                          p.size);
    }
    // The span points into the static table, so it stays valid for the life of the process.
    return base::ByteSpan(p.oid);
  }
  return base::ErrorfIs(base::ErrUnsupported, "%s: pre-hash %s not supported", scheme, crypto::ToString(ph));
}

base::Result<base::Bytes> FramePrefix(std::string_view scheme, uint8_t domain, base::ByteSpan context,
                                      base::ByteSpan oid) {
  // The length is stored in one byte below; 256 would be written as 0 and make the framing
  // ambiguous.
  if (context.size() > 255) {
    return base::Errorf("%s: context too long (%d bytes, at most 255)", scheme, context.size());
  }
  base::Bytes m;
  // Domain byte and length byte come first: a 3-byte context with an 11-byte OID gives 2 + 3 + 11
  // = 16 bytes. An empty OID adds nothing.
  m.reserve(2 + context.size() + oid.size());
  m.push_back(domain);
  m.push_back(static_cast<uint8_t>(context.size()));
  m.insert(m.end(), context.begin(), context.end());
  m.insert(m.end(), oid.begin(), oid.end());
  return m;
}

base::Failure SignatureInvalid(std::string_view scheme) {
  return base::Errorf("%s: %w", scheme, ErrSignatureInvalid);
}

}  // namespace tolvane::crypto::pqc::internal
