// Signing a large JAR side by side with `jarsigner` on the same file and with
// `openssl dgst -sha256` over its bytes: each run is a child process whose wall
// time and peak resident memory are taken. Fails (exit 1) when signing is slower
// than the single SHA-256 stream or less than 5 times faster than jarsigner.
//
//   tolvane_jar_sign_bench [--entries 20000] [--mib 300] [--rounds 3] [--dir /tmp] [--keep]
//
// --keep leaves the generated archive in place and reuses one left before.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/zip/zip.h"
#include "bench/bench_util.h"
#include "crypto/memsigner.h"
#include "signing/jar/internal.h"
#include "signing/jar/jar.h"

namespace {

using namespace tolvane;

using bench::Measure;
using bench::inChild;

// The redirections happen after the fork and leave this process's own output alone. A program that
// cannot be executed ends its child with 127; Measure keeps the raw wait status, so messages show
// that as 32512 (127 * 256).
Measure runProgram(std::vector<std::string> argv, bool quiet = true) {
  return inChild([&] {
    if (quiet) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::vector<char*> args;
    // execvp wants writable strings, which is why argv is taken by value.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    return 127;
  });
}

// A JAR of classes and resources: most entries are class-like data that
// deflates to about 60%, every fifth is incompressible, as images and nested
// archives are; sizes vary around the mean so that the archive is about
// `targetBytes` long.
bool writeJar(const std::string& path, size_t entries, uint64_t targetBytes) {
  auto f = base::AtomicFile::Create(path);
  if (!f) return false;
  base::zip::FileSink sink(f->fd(), path);
  base::zip::Writer w(sink);
  // A fixed seed: the same entry count and size give the same contents again, so separate runs can
  // be compared.
  std::mt19937_64 rng(42);
  // Turns the wanted archive size into a mean entry size before compression. Four fifths of the
  // entries shrink to about 0.6 and one fifth not at all, so 0.8 * 0.6 + 0.2 = 0.68 remains, and
  // 22/15 is about 1 / 0.68. By default 314572800 / 20000 = 15728, which gives a mean of 23067.
  // `entries` must not be 0.
  size_t mean = static_cast<size_t>(targetBytes / entries * 22 / 15);
  for (size_t i = 0; i < entries; ++i) {
    bool noise = i % 5 == 0;
    // Spreads sizes from half the mean to just under one and a half times it: 11533 to 34599 bytes
    // by default.
    size_t n = mean / 2 + static_cast<size_t>(rng() % mean);
    std::string data;
    // Both loops run past `n` a little, by at most 7 bytes of noise or 9 of text, so the spare 16
    // avoid a reallocation; resize() then cuts to the exact length.
    data.reserve(n + 16);
    if (noise) {
      while (data.size() < n) {
        uint64_t x = rng();
        data.append(reinterpret_cast<const char*>(&x), 8);
      }
    } else {
      while (data.size() < n) {
        uint64_t x = rng();
        // A word of 2 to 9 lower-case letters drawn from a single random number. The largest shift
        // is 8 + 5 * 8 = 48, within the 64 bits. The separator is a newline about once in 16
        // words, when the top four bits are zero.
        for (int k = 0; k < 2 + static_cast<int>(x & 7); ++k) data.push_back(static_cast<char>('a' + (x >> (8 + 5 * k)) % 26));
        data.push_back((x >> 60) == 0 ? '\n' : ' ');
      }
    }
    data.resize(n);
    base::zip::FileHeader h;
    // The index keeps names unique, while i % 97 spreads classes over 97 packages: entry 100 is
    // assets/blob100.bin, entry 101 com/example/pkg4/Class101.class.
    h.Name = (noise ? "assets/blob" : "com/example/pkg" + std::to_string(i % 97) + "/Class") + std::to_string(i) +
             (noise ? ".bin" : ".class");
    h.Method = base::zip::kDeflate;
    if (!w.Add(h, base::AsBytes(data))) return false;
  }
  // Close comes first, since the archive must be complete before it is committed; if it fails,
  // Commit is not called.
  return w.Close().has_value() && f->Commit().has_value();
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = 20000;
  uint64_t mib = 300;
  int rounds = 3;
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  // Steps by one, not by pairs, because --keep takes no value and would shift the options after
  // it.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--entries") entries = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
  }
  std::string in = dir + "/tolvane-jar-bench-in.jar", out = dir + "/tolvane-jar-bench-out.jar",
              theirs = dir + "/tolvane-jar-bench-jarsigner.jar", ks = dir + "/tolvane-jar-bench.p12";
  bool keep = false;
  // A scan of its own up to the last argument, which the loop above never looks at as an option.
  for (int i = 1; i < argc; ++i) keep = keep || std::string(argv[i]) == "--keep";
  // A reused archive keeps the entries and size it was made with, whatever --entries and --mib
  // say.
  if (!(keep && base::PathExists(in)) && !writeJar(in, entries, mib << 20)) {
    std::fprintf(stderr, "cannot write %s\n", in.c_str());
    return 2;
  }
  struct stat st;
  ::stat(in.c_str(), &st);
  std::printf("archive: %s, %zu entries, %.1f MiB\n", in.c_str(), entries, static_cast<double>(st.st_size) / (1 << 20));

  // keytool and jarsigner read the password from this variable through their :env options. The
  // store of an earlier run is removed next, since keytool refuses an alias that already exists.
  setenv("BENCH_STORE_PASS", "bench-store-pass", 1);
  ::unlink(ks.c_str());
  if (runProgram({"keytool", "-genkeypair", "-keyalg", "EC", "-alias", "bench", "-dname", "CN=Bench", "-keystore", ks,
                  "-storetype", "PKCS12", "-storepass:env", "BENCH_STORE_PASS", "-keypass:env", "BENCH_STORE_PASS"})
          .status != 0) {
    std::fprintf(stderr, "keytool failed\n");
    return 2;
  }

  auto dgst = [&] { return runProgram({"openssl", "dgst", "-sha256", in}); };
  // The key is generated inside the child, so its cost is part of the measured time. Standard
  // error stays open here, which lets the failure message through.
  auto sign = [&] {
    return inChild([&] {
      crypto::PKeyPtr pk(EVP_EC_gen("P-256"));
      std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(std::move(pk)));
      signing::KeyFunc kf = [key](const base::Context&) -> base::Result<signing::KeyResult> {
        return signing::KeyResult{key, {}};
      };
      signing::SignOpts opts;
      auto r = signing::jar::Signer().Sign(base::Context::Background(), {in, out}, kf, opts);
      if (!r) {
        std::fprintf(stderr, "sign: %s\n", r.error().Message().c_str());
        return 1;
      }
      return 0;
    });
  };
  auto jarsigner = [&] {
    return runProgram({"jarsigner", "-keystore", ks, "-storepass:env", "BENCH_STORE_PASS", "-signedjar", theirs, in,
                       "bench"});
  };

  (void)dgst();  // the file in the page cache for all three
  {
    // Where the time goes, in this process: open, digests, rewrite, commit.
    auto t0 = std::chrono::steady_clock::now();
    // Returns the time since the previous call and restarts the clock, so phases join without
    // gaps. Work between two calls counts towards the later one: adding up the entry sizes falls
    // under the one-thread digests, building the signature file under the rewrite.
    auto lap = [&] {
      auto t = std::chrono::steady_clock::now();
      double s = std::chrono::duration<double>(t - t0).count();
      t0 = t;
      return s;
    };
    auto r = base::zip::Reader::OpenFile(in);
    double tOpen = lap();
    uint64_t content = 0;
    for (const auto& e : r->Entries()) content += e.Header.UncompressedSize;
    (void)signing::jar::buildManifest(*r, 1);
    double tOne = lap();
    // The same digests again without the limit of one thread, to set against the figure before;
    // this manifest is the one that gets written.
    auto mf = signing::jar::BuildManifest(*r);
    double tDigest = lap();
    std::printf("digests on one thread %.3f s\n", tOne);
    base::Bytes sf = signing::jar::BuildSignatureFile(*mf);
    auto f = base::AtomicFile::Create(out);
    base::zip::FileSink sink(f->fd(), out);
    base::zip::Writer w(sink);
    (void)signing::jar::RewriteZIPWithSignature(*r, w, *mf, sf, base::AsBytes("block"));
    double tWrite = lap();
    (void)f->Commit();
    double tCommit = lap();
    std::printf("phases: open %.3f s, digests of %.1f MiB of content %.3f s, rewrite %.3f s, commit %.3f s\n", tOpen,
                static_cast<double>(content) / (1 << 20), tDigest, tWrite, tCommit);
    ::unlink(out.c_str());
  }
  std::vector<double> dgstT, signT;
  long signRSS = 0, dgstRSS = 0;
  for (int r = 0; r < rounds; ++r) {
    Measure d = dgst();
    Measure s = sign();
    if (d.status != 0 || s.status != 0) {
      std::fprintf(stderr, "round %d: a child failed (dgst %d, sign %d)\n", r + 1, d.status, s.status);
      return 2;
    }
    dgstT.push_back(d.seconds);
    signT.push_back(s.seconds);
    signRSS = std::max(signRSS, s.maxRSSKiB);
    dgstRSS = std::max(dgstRSS, d.maxRSSKiB);
    std::printf("round %d: openssl dgst -sha256 %.3f s (%ld KiB), sign %.3f s (%ld KiB)\n", r + 1, d.seconds,
                d.maxRSSKiB, s.seconds, s.maxRSSKiB);
  }
  // Without rounds there is no median to take, so --rounds 0 stops after the phase figures.
  if (rounds == 0) return 0;
  // Run once, after the rounds: its single time is set against the median of ours. It writes to a
  // file of its own, so the last round's `out` is still there to verify.
  Measure j = jarsigner();
  if (j.status != 0) {
    std::fprintf(stderr, "jarsigner failed (%d)\n", j.status);
    return 2;
  }
  std::printf("jarsigner %.3f s (%ld KiB peak RSS)\n", j.seconds, j.maxRSSKiB);
  // The signed archive must check out with jarsigner too.
  Measure check = runProgram({"jarsigner", "-verify", out});
  std::sort(dgstT.begin(), dgstT.end());
  std::sort(signT.begin(), signT.end());
  // The middle element, or the upper of the two middle ones for an even number of rounds: index 1
  // of 3, index 2 of 4.
  double d = dgstT[dgstT.size() / 2], s = signT[signT.size() / 2];
  std::printf("median: sign %.3f s, openssl dgst %.3f s; sign/dgst %.3f (goal < 1), jarsigner/sign %.1f (goal >= 5)\n",
              s, d, s / d, j.seconds / s);
  std::printf("peak RSS: sign %ld KiB, openssl dgst %ld KiB, jarsigner %ld KiB\n", signRSS, dgstRSS, j.maxRSSKiB);
  std::printf("jarsigner -verify of our output: %s\n", check.status == 0 ? "jar verified" : "FAILED");
  // With signing at 0.8 s, the digest at 1.0 s and jarsigner at 4.4 s the ratios are 0.8 and 5.5,
  // which passes; jarsigner at 3.6 s would give 4.5 and fail.
  bool ok = s / d < 1.0 && j.seconds / s >= 5 && check.status == 0;
  for (const std::string& p : {out, theirs, ks}) ::unlink(p.c_str());
  if (!keep) ::unlink(in.c_str());
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
