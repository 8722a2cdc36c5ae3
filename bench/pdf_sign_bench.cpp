// Signing a large PDF (a small document with one large embedded stream) against
// `openssl dgst -sha256` over the same file, side by side: each round runs both
// as child processes and takes their wall time and peak resident memory. Fails
// (exit 1) when signing takes more than 1.3 times the digest's time or more than
// 64 MiB of memory.
//
//   tolvane_pdf_sign_bench [--size-mib 1024] [--rounds 5] [--dir /tmp] [--max-ratio 1.3]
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
#include "base/format.h"
#include "signing/pdf/pdf.h"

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

bool writeDocument(const std::string& path, uint64_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::string head = "%PDF-1.7\n";
  std::vector<uint64_t> offs;
  auto obj = [&](const std::string& body) {
    offs.push_back(head.size());
    head += std::to_string(offs.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(data.bin) 5 0 R] >> >> >>");
  obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  const uint64_t streamLen = size - 4096;
  offs.push_back(head.size());
  head += "4 0 obj\n<< /Type /EmbeddedFile /Length " + std::to_string(streamLen) + " >>\nstream\n";
  std::fwrite(head.data(), 1, head.size(), f);
  uint64_t pos = head.size();
  std::vector<uint64_t> buf((4 << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (uint64_t done = 0; done < streamLen;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() * 8, streamLen - done));
    std::fwrite(buf.data(), 1, n, f);
    done += n;
  }
  pos += streamLen;
  std::string tail = "\nendstream\nendobj\n";
  offs.push_back(pos + tail.size());
  tail += "5 0 obj\n<< /Type /Filespec /F (data.bin) /EF << /F 4 0 R >> >>\nendobj\n";
  uint64_t xref = pos + tail.size();
  tail += "xref\n0 6\n0000000000 65535 f \n";
  for (uint64_t o : offs) tail += tolvane::base::Sprintf("%010d 00000 n \n", o);
  tail += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::fwrite(tail.data(), 1, tail.size(), f);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMiB = 1024;
  int rounds = 5;
  double maxRatio = 1.3;
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--max-ratio") maxRatio = std::strtod(argv[i + 1], nullptr);
  }
  std::string in = dir + "/tolvane-pdf-bench-in.pdf", out = dir + "/tolvane-pdf-bench-out.pdf";
  std::printf("document: %s, %llu MiB\n", in.c_str(), static_cast<unsigned long long>(sizeMiB));
  if (!writeDocument(in, sizeMiB << 20)) {
    std::perror("write document");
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
      auto r = signing::pdf::Signer().Sign(base::Context::Background(), in, kf, opts);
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
