// Signing a large PE image against `openssl dgst -sha256` over the same file,
// side by side: each round runs both as child processes and takes their wall time
// and peak resident memory. Fails (exit 1) when signing takes more than 1.2 times
// the digest's time or more than 64 MiB of memory.
//
//   tolvane_pe_sign_bench [--size-mib 1024] [--rounds 5] [--dir /tmp] [--max-ratio 1.2]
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
#include "bench/pe_image.h"
#include "crypto/memsigner.h"
#include "integration/pe_fixtures.h"
#include "signing/pe/pe.h"

using namespace tolvane;

int main(int argc, char** argv) {
  bench::Options defaults;
  defaults.maxRatio = 1.2;
  const bench::Options o = bench::parseOptions(argc, argv, defaults);
  std::string in = o.dir + "/tolvane-pe-bench-in.exe", out = o.dir + "/tolvane-pe-bench-out.exe";
  std::printf("image: %s, %llu MiB\n", in.c_str(), static_cast<unsigned long long>(o.sizeMiB));
  if (!bench::writePEImage(in, o.sizeMiB << 20)) {
    std::perror("write image");
    return 2;
  }

  return bench::compareWithDigest(signing::pe::Signer(), in, out, o);
}
