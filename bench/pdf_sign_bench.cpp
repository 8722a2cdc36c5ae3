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
#include "bench/bench_util.h"
#include "crypto/memsigner.h"
#include "base/format.h"
#include "signing/pdf/pdf.h"

namespace {

using namespace tolvane;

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
  if (!bench::writeNoise(f, streamLen)) return false;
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
  bench::Options defaults;
  defaults.maxRatio = 1.3;
  const bench::Options o = bench::parseOptions(argc, argv, defaults);
  std::string in = o.dir + "/tolvane-pdf-bench-in.pdf", out = o.dir + "/tolvane-pdf-bench-out.pdf";
  std::printf("document: %s, %llu MiB\n", in.c_str(), static_cast<unsigned long long>(o.sizeMiB));
  if (!writeDocument(in, o.sizeMiB << 20)) {
    std::perror("write document");
    return 2;
  }

  return bench::compareWithDigest(signing::pdf::Signer(), in, out, o);
}
