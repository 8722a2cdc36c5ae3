// Little-endian fields and the record signatures of the ZIP format.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace tolvane::base::zip::detail {

// Gives the archive reader and writer one shared set of record signatures and fixed record
// lengths, with helpers that decode fields from raw memory and helpers that append them to a byte
// buffer.
inline constexpr uint32_t kLocalSig = 0x04034b50;
inline constexpr uint32_t kCentralSig = 0x02014b50;
inline constexpr uint32_t kEndSig = 0x06054b50;
inline constexpr uint32_t kZip64EndSig = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr uint32_t kDescriptorSig = 0x08074b50;

inline constexpr size_t kLocalLen = 30;
inline constexpr size_t kCentralLen = 46;
inline constexpr size_t kEndLen = 22;
inline constexpr size_t kZip64EndLen = 56;
inline constexpr size_t kZip64LocatorLen = 20;

// The le* functions check no bounds: the caller makes sure that 2, 4 or 8 bytes are readable at p.
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Keeps only the low 16 bits, so 0x12345 is stored as 45 23; callers clamp or check larger values
// first.
inline void put16(Bytes& b, uint64_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& b, uint64_t v) {
  put16(b, v & 0xFFFF);
  put16(b, (v >> 16) & 0xFFFF);
}
inline void put64(Bytes& b, uint64_t v) {
  put32(b, v & 0xFFFFFFFF);
  put32(b, v >> 32);
}

}  // namespace tolvane::base::zip::detail
