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
#include "crypto/memsigner.h"
#include "signing/cab/cab.h"

namespace {

using namespace tolvane;

struct Measure {
  double seconds = 0;
  long maxRSSKiB = 0;
  int status = 0;
};

// Runs `fn` in a child process; its wall time and peak resident set.
template <typename Fn>
Measure inChild(Fn fn) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  rusage ru {};
  wait4(pid, &status, 0, &ru);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.maxRSSKiB = ru.ru_maxrss;
  m.status = status;
  return m;
}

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
  std::vector<uint64_t> buf((4 << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (uint64_t done = 0x200; done < size;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() * 8, size - done));
    std::fwrite(buf.data(), 1, n, f);
    done += n;
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMiB = 1024;
  int rounds = 5;
  double maxRatio = 1.2;
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--max-ratio") maxRatio = std::strtod(argv[i + 1], nullptr);
  }
  std::string in = dir + "/tolvane-cab-bench-in.cab", out = dir + "/tolvane-cab-bench-out.cab";
  std::printf("cabinet: %s, %llu MiB\n", in.c_str(), static_cast<unsigned long long>(sizeMiB));
  if (!writeImage(in, sizeMiB << 20)) {
    std::perror("write image");
    return 2;
  }

  auto dgst = [&] {
    return inChild([&] {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execlp("openssl", "openssl", "dgst", "-sha256", in.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
  };
  auto sign = [&] {
    return inChild([&] {
      crypto::PKeyPtr pk(EVP_EC_gen("P-256"));
      std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(std::move(pk)));
      signing::KeyFunc kf = [key](const base::Context&) -> base::Result<signing::KeyResult> {
        return signing::KeyResult{key, {}};
      };
      signing::SignOpts opts;
      opts.Output = out;
      auto r = signing::cab::Signer().Sign(base::Context::Background(), in, kf, opts);
      if (!r) {
        std::fprintf(stderr, "sign: %s\n", r.error().Message().c_str());
        return 1;
      }
      return 0;
    });
  };

  (void)dgst();  // the file in the page cache for both
  std::vector<double> ratios;
  long signRSS = 0, dgstRSS = 0;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    Measure d = dgst();
    Measure s = sign();
    if (d.status != 0 || s.status != 0) {
      std::fprintf(stderr, "round %d: a child failed (dgst %d, sign %d)\n", r + 1, d.status, s.status);
      return 2;
    }
    ratios.push_back(s.seconds / d.seconds);
    signRSS = std::max(signRSS, s.maxRSSKiB);
    dgstRSS = std::max(dgstRSS, d.maxRSSKiB);
    std::printf("round %d: openssl dgst -sha256 %.3f s (%ld KiB peak RSS), sign %.3f s (%ld KiB peak RSS), ratio %.3f\n",
                r + 1, d.seconds, d.maxRSSKiB, s.seconds, s.maxRSSKiB, s.seconds / d.seconds);
    ::unlink(out.c_str());
  }
  if (ratios.empty()) {
    ::unlink(in.c_str());
    return 2;
  }
  std::sort(ratios.begin(), ratios.end());
  double median = ratios[ratios.size() / 2];
  std::printf("median ratio sign/dgst: %.3f (%s); peak RSS sign %ld KiB (limit 65536), dgst %ld KiB\n", median,
              maxRatio > 0 ? ("limit " + std::to_string(maxRatio).substr(0, 4)).c_str() : "not checked", signRSS,
              dgstRSS);
  if (maxRatio > 0 && median > maxRatio) ok = false;
  if (signRSS > 64 * 1024) ok = false;
  ::unlink(in.c_str());
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
