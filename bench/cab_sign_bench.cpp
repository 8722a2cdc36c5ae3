// Signing a large cabinet against `openssl dgst -sha256` over the same file,
// side by side: each round runs both as child processes and takes their wall time
// and peak resident memory. Fails (exit 1) when signing takes more than 1.2 times
// the digest's time or more than 64 MiB of memory.
//
//   tolvane_cab_sign_bench [--size-mib 1024] [--rounds 5] [--dir /tmp] [--max-ratio 1.2]
//
// --max-ratio 0 checks the memory only.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "bench/bench_util.h"
#include "crypto/memsigner.h"
#include "signing/cab/cab.h"

namespace {

using namespace tolvane;

// A cabinet without reserve: header, one folder, one file entry, then the
// bulk as the folder's data, which signing copies without reading it as such.
bool writeImage(const std::string& path, uint64_t size) {
  unsigned char head[0x200] = {};
  std::memcpy(head, "MSCF", 4);
  auto put16 = [&](size_t at, uint32_t v) {
    head[at] = static_cast<unsigned char>(v);
    head[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  put32(8, static_cast<uint32_t>(size));  // cbCabinet
  put32(16, 44);                          // coffFiles
  head[24] = 3;
  head[25] = 1;
  put16(26, 1);  // cFolders
  put16(28, 1);  // cFiles
  put32(36, 0x100);  // the folder's data
  put16(40, 1);
  put32(44, static_cast<uint32_t>(size - 0x200));
  std::memcpy(head + 60, "big.bin", 8);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(head, 1, 0x200, f);
  if (!bench::writeNoise(f, size - 0x200)) return false;
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options defaults;
  defaults.maxRatio = 1.2;
  const bench::Options o = bench::parseOptions(argc, argv, defaults);
  std::string in = o.dir + "/tolvane-cab-bench-in.cab", out = o.dir + "/tolvane-cab-bench-out.cab";
  std::printf("cabinet: %s, %llu MiB\n", in.c_str(), static_cast<unsigned long long>(o.sizeMiB));
  if (!writeImage(in, o.sizeMiB << 20)) {
    std::perror("write image");
    return 2;
  }

  return bench::compareWithDigest(signing::cab::Signer(), in, out, o);
}
