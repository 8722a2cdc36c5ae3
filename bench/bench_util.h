// What the signing benchmarks share: a run in a child process with its wall time
// and peak resident memory, noise to fill large inputs, `openssl dgst -sha256`
// as the yardstick, and the side-by-side rounds that compare a signer with it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "crypto/memsigner.h"
#include "signing/signing.h"

namespace tolvane::bench {

inline std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Key files among what it writes: owner-only.
inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
}

// Starts argv (looked up on PATH) with its standard streams on /dev/null; -1
// when it cannot start. The caller waits for it.
inline pid_t spawnQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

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
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.maxRSSKiB = ru.ru_maxrss;
  m.status = status;
  return m;
}

// `openssl dgst -sha256 path`, its output thrown away.
inline Measure opensslDigest(const std::string& path) {
  return inChild([&] {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execlp("openssl", "openssl", "dgst", "-sha256", path.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
}

// Appends `n` bytes of deterministic noise (xorshift) to `f`, 4 MiB at a time.
inline bool writeNoise(FILE* f, uint64_t n) {
  std::vector<uint64_t> buf((4 << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (uint64_t done = 0; done < n;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size() * 8, n - done));
    if (std::fwrite(buf.data(), 1, k, f) != k) return false;
    done += k;
  }
  return true;
}

// The command line shared by the benchmarks.
struct Options {
  uint64_t sizeMiB = 1024;
  int rounds = 5;
  double maxRatio = 1.2;  // 0: the memory limit alone is checked
  long maxRSSKiB = 64 * 1024;
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
};

// --size-mib N --rounds N --dir D --max-ratio R over `defaults`.
inline Options parseOptions(int argc, char** argv, Options o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") o.sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") o.rounds = std::atoi(argv[i + 1]);
    if (a == "--dir") o.dir = argv[i + 1];
    if (a == "--max-ratio") o.maxRatio = std::strtod(argv[i + 1], nullptr);
  }
  return o;
}

// Signs `in` into `out` with `signer` and a fresh P-256 key, in a child process.
inline Measure signInChild(const signing::Signer& signer, const std::string& in, const std::string& out) {
  return inChild([&] {
    crypto::PKeyPtr pk(EVP_EC_gen("P-256"));
    std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(std::move(pk)));
    signing::KeyFunc kf = [key](const base::Context&) -> base::Result<signing::KeyResult> {
      return signing::KeyResult{key, {}};
    };
    signing::SignOpts opts;
    auto r = signer.Sign(base::Context::Background(), {in, out}, kf, opts);
    if (!r) {
      std::fprintf(stderr, "sign: %s\n", r.error().Message().c_str());
      return 1;
    }
    return 0;
  });
}

// Rounds of `openssl dgst -sha256 in` against signing `in` into `out`; prints
// each round, the median ratio and the peak memory, and returns the exit code:
// 0 within the limits, 1 outside them, 2 when a run failed. `in` and `out` are
// removed at the end.
inline int compareWithDigest(const signing::Signer& signer, const std::string& in, const std::string& out,
                             const Options& o) {
  (void)opensslDigest(in);  // the file in the page cache for both
  std::vector<double> ratios;
  long signRSS = 0, dgstRSS = 0;
  for (int r = 0; r < o.rounds; ++r) {
    Measure d = opensslDigest(in);
    Measure s = signInChild(signer, in, out);
    if (d.status != 0 || s.status != 0) {
      std::fprintf(stderr, "round %d: a child failed (dgst %d, sign %d)\n", r + 1, d.status, s.status);
      ::unlink(in.c_str());
      return 2;
    }
    ratios.push_back(s.seconds / d.seconds);
    signRSS = std::max(signRSS, s.maxRSSKiB);
    dgstRSS = std::max(dgstRSS, d.maxRSSKiB);
    std::printf("round %d: openssl dgst -sha256 %.3f s (%ld KiB peak RSS), sign %.3f s (%ld KiB peak RSS), ratio %.3f\n",
                r + 1, d.seconds, d.maxRSSKiB, s.seconds, s.maxRSSKiB, s.seconds / d.seconds);
    ::unlink(out.c_str());
  }
  ::unlink(in.c_str());
  if (ratios.empty()) return 2;
  std::sort(ratios.begin(), ratios.end());
  double median = ratios[ratios.size() / 2];
  std::string limit = o.maxRatio > 0 ? "limit " + std::to_string(o.maxRatio).substr(0, 4) : "not checked";
  std::printf("median ratio sign/dgst: %.3f (%s); peak RSS sign %ld KiB (limit %ld), dgst %ld KiB\n", median,
              limit.c_str(), signRSS, o.maxRSSKiB, dgstRSS);
  bool ok = !(o.maxRatio > 0 && median > o.maxRatio) && signRSS <= o.maxRSSKiB;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace tolvane::bench
