// Small PE32 and PE32+ images written byte by byte: a DOS header, the PE headers
// with sixteen data directories (or fewer on request), one .text section holding
// a `ret` and a filler pattern.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/bytes.h"

namespace tolvane::testing {

struct PELayout {
  bool is64 = false;
  uint32_t peOffset = 0x80;
  uint32_t dataDirs = 16;
  // The image length; the section's raw data fills what the headers leave.
  uint32_t length = 0x400;
  uint8_t fill = 0x5A;
};

inline void put16(base::Bytes& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(base::Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(base::Bytes& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const base::Bytes& b, size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

inline base::Bytes MakePE(const PELayout& s = {}) {
  base::Bytes b(s.length, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 60, s.peOffset);
  size_t pe = s.peOffset;
  std::memcpy(b.data() + pe, "PE\0\0", 4);
  size_t coff = pe + 4;
  uint16_t optSize = static_cast<uint16_t>((s.is64 ? 112 : 96) + 8 * s.dataDirs);
  put16(b, coff + 0, s.is64 ? 0x8664 : 0x014C);  // machine
  put16(b, coff + 2, 1);                          // sections
  put32(b, coff + 4, 0x5F000000);                 // time stamp
  put16(b, coff + 16, optSize);
  put16(b, coff + 18, s.is64 ? 0x0022 : 0x0102);  // executable; large-address aware or 32-bit
  size_t opt = coff + 20;
  put16(b, opt + 0, s.is64 ? 0x020B : 0x010B);
  b[opt + 2] = 14;                 // linker version
  put32(b, opt + 4, 0x200);        // size of code
  put32(b, opt + 16, 0x1000);      // entry point
  put32(b, opt + 20, 0x1000);      // base of code
  if (s.is64) {
    put64(b, opt + 24, 0x140000000ULL);
  } else {
    put32(b, opt + 28, 0x400000);
  }
  put32(b, opt + 32, 0x1000);      // section alignment
  put32(b, opt + 36, 0x200);       // file alignment
  put16(b, opt + 40, 6);           // OS version
  put16(b, opt + 48, 6);           // subsystem version
  put32(b, opt + 56, 0x2000);      // size of image
  put32(b, opt + 60, 0x200);       // size of headers
  put16(b, opt + 68, 3);           // console
  put16(b, opt + 70, 0x8140);      // NX, dynamic base, terminal-server aware
  if (s.is64) {
    put64(b, opt + 72, 0x100000);
    put64(b, opt + 80, 0x1000);
    put64(b, opt + 88, 0x100000);
    put64(b, opt + 96, 0x1000);
    put32(b, opt + 108, s.dataDirs);
  } else {
    put32(b, opt + 72, 0x100000);
    put32(b, opt + 76, 0x1000);
    put32(b, opt + 80, 0x100000);
    put32(b, opt + 84, 0x1000);
    put32(b, opt + 92, s.dataDirs);
  }
  size_t sec = opt + optSize;
  std::memcpy(b.data() + sec, ".text\0\0\0", 8);
  uint32_t raw = s.length > 0x200 ? s.length - 0x200 : 0;
  put32(b, sec + 8, raw);           // virtual size
  put32(b, sec + 12, 0x1000);       // virtual address
  put32(b, sec + 16, raw);          // size of raw data
  put32(b, sec + 20, 0x200);        // pointer to raw data
  put32(b, sec + 36, 0x60000020);   // code, execute, read
  for (size_t i = 0x200; i < b.size(); ++i) b[i] = static_cast<uint8_t>(s.fill + i * 7);
  if (b.size() > 0x200) b[0x200] = 0xC3;  // ret
  return b;
}

}  // namespace tolvane::testing
