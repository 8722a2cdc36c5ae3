// The large PE input of the PE benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/bench_util.h"
#include "integration/pe_fixtures.h"

namespace tolvane::bench {

// A PE image of `size` bytes: the fixture's headers and one section of noise
// holding everything after them.
inline bool writePEImage(const std::string& path, uint64_t size) {
  base::Bytes head = testing::MakePE({.length = 0x400});
  uint32_t raw = static_cast<uint32_t>(size - 0x200);
  size_t sec = 0x80 + 24 + 224;
  testing::put32(head, sec + 8, raw);
  testing::put32(head, sec + 16, raw);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(head.data(), 1, 0x200, f);
  if (!writeNoise(f, size - 0x200)) return false;
  return std::fclose(f) == 0;
}

}  // namespace tolvane::bench
