// What the cabinet signer's files share: little-endian fields, the chunk size,
// and the plan of a prepared cabinet (its rewritten head and the input range
// copied after it unchanged).
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "signing/cab/cab.h"

namespace tolvane::signing::cab::internal {

// Bytes read per chunk when hashing or copying.
inline constexpr size_t kChunkSize = 8 << 20;
// Largest signature that is read into memory.
inline constexpr uint64_t kMaxSignatureSize = 16 << 20;
// The marker of a signature reserve: the bytes 00 00 10 00.
inline constexpr uint32_t kSignatureReserveMarker = 0x00100000;
// A prepared cabinet's header: the fixed 36 bytes, the three reserve sizes and
// the 20-byte reserve.
inline constexpr uint64_t kPreparedHeaderSize = 60;

inline uint64_t roundUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void putLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A prepared cabinet: `Head` (header, reserve and folder table, offsets moved),
// then the input's bytes [CopyFrom, CopyTo) unchanged.
struct Plan {
  base::Bytes Head;
  uint64_t CopyFrom = 0;
  uint64_t CopyTo = 0;
  uint64_t Size() const { return Head.size() + (CopyTo - CopyFrom); }
};
base::Result<Plan> planPrepare(const CAB& c);

// Adds the digest's ranges of a prepared head (which holds at least the 60
// header bytes) to `h`; the copied range follows it whole.
void hashPreparedHead(crypto::Hasher& h, base::ByteSpan head);

}  // namespace tolvane::signing::cab::internal
