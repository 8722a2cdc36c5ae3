// Signing a large MSI package against `osslsigncode sign` on the same package,
// side by side: each round runs both as child processes and takes their wall
// time and peak resident memory. Fails (exit 1) when signing holds more than
// the memory limit (the package is rebuilt stream by stream, so its size should
// not show in memory).
//
//   tolvane_msi_sign_bench [--size-mib 1024] [--rounds 3] [--dir /tmp] [--max-rss-mib 96]

#include <fcntl.h>
#include <openssl/pem.h>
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
#include "crypto/selfsigned.h"
#include "crypto/x509.h"
#include "signing/msi/cfb/cfb.h"
#include "signing/msi/msi.h"

namespace {

using namespace tolvane;
namespace cfb = signing::msi::cfb;

using bench::Measure;
using bench::inChild;

// Bytes made up on demand: the package's streams never sit in memory.
class PatternSource final : public cfb::Source {
 public:
  explicit PatternSource(uint64_t size) : size_(size) {}
  uint64_t Size() const override { return size_; }
  // A byte depends on its absolute offset alone, so the content is the same however the reads are
  // split up. It is the top byte of the product modulo 2^64: offset 0 gives 0x00, offset 1 gives
  // 0x9E, offset 2 gives 0x3C.
  base::Status ReadAt(uint64_t offset, std::span<uint8_t> out) const override {
    for (size_t i = 0; i < out.size(); ++i) {
      uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ULL;
      out[i] = static_cast<uint8_t>(x >> 56);
    }
    return {};
  }

 private:
  uint64_t size_;
};

// Passes the rebuilt package on to a stdio stream. The stream is borrowed: writePackage opens and
// closes it.
class FileSink final : public cfb::Sink {
 public:
  explicit FileSink(FILE* f) : f_(f) {}
  base::Status Write(base::ByteSpan d) override {
    if (std::fwrite(d.data(), 1, d.size(), f_) != d.size()) return base::Fail("write failed");
    return {};
  }

 private:
  FILE* f_;
};

// A package of eight large streams and 400 small ones (tables), `size` bytes of
// stream data in all.
bool writePackage(const std::string& path, uint64_t size) {
  // Describes a package in memory as though it had been read from a file, then has cfb::Rebuild
  // write it out. Only the directory and the sector lists take up memory; the contents come from
  // PatternSource as they are needed.
  cfb::CFB c;
  c.sectorSize = 512;
  c.version3 = true;
  cfb::dirEntry root;
  root.NameRaw = cfb::stringToUTF16LE("Root Entry");
  root.NameLen = static_cast<uint16_t>(root.NameRaw.size());
  root.ObjType = cfb::kTypeRoot;
  root.CLSID = signing::msi::kCLSIDPackage;
  // The root has to be entry 0, because addStream hangs each stream under children[0].
  c.dirs.push_back(root);
  uint32_t nextSector = 0;
  auto addStream = [&](const std::string& name, uint64_t n) {
    cfb::dirEntry e;
    e.NameRaw = cfb::stringToUTF16LE(name);
    e.NameLen = static_cast<uint16_t>(e.NameRaw.size());
    e.Name = name;
    e.ObjType = cfb::kTypeStream;
    // Taken before the push, so it is the position the new entry is about to get; children and
    // streams both refer to the entry by it.
    uint32_t idx = static_cast<uint32_t>(c.dirs.size());
    c.dirs.push_back(e);
    c.children[0].push_back(idx);
    cfb::streamRef ref;
    ref.Size = n;
    // One sector for every 512 bytes or part of them: 100 bytes take one, 1000 take two. Numbering
    // carries on from the previous stream, so no two streams share a sector. At the default size a
    // large stream has 262144 of them.
    for (uint64_t off = 0; off < n; off += 512) ref.Sectors.push_back(nextSector++);
    c.streams[idx] = std::move(ref);
  };
  // Sizes run from 100 to 3691 bytes, below the 4096 at which the compound file format usually
  // stops using the mini stream. Their 758,200 bytes come on top of `size`.
  for (int i = 0; i < 400; ++i) addStream("table" + std::to_string(i), 100 + 9 * i);
  for (int i = 0; i < 8; ++i) addStream("cab" + std::to_string(i), size / 8);
  // The extra sector is the header, which precedes sector 0 in a compound file.
  c.fileSize = (static_cast<uint64_t>(nextSector) + 1) * 512;
  c.data = std::make_shared<PatternSource>(c.fileSize);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  FileSink sink(f);
  cfb::RebuildPlan plan;
  auto st = cfb::Rebuild(c, plan, sink);
  // fclose is called first so that the file is closed even after a failed rebuild. It also reports
  // errors that show only when the last buffered bytes are written.
  return std::fclose(f) == 0 && st.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMiB = 1024;
  int rounds = 3;
  long maxRSSMiB = 96;
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--max-rss-mib") maxRSSMiB = std::atol(argv[i + 1]);
  }
  std::string in = dir + "/tolvane-msi-bench-in.msi", out = dir + "/tolvane-msi-bench-out.msi";
  std::string keyPath = dir + "/tolvane-msi-bench.key", certPath = dir + "/tolvane-msi-bench.pem";
  if (!writePackage(in, sizeMiB << 20)) {
    std::perror("write package");
    return 2;
  }
  std::printf("package: %s, %llu MiB of streams\n", in.c_str(), static_cast<unsigned long long>(sizeMiB));

  crypto::PKeyPtr pk(EVP_EC_gen("P-256"));
  // The signer gets a duplicate, as `pk` is still needed for the PEM file below. Both programs
  // thus sign with the same key and certificate.
  std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(crypto::PKeyPtr(EVP_PKEY_dup(pk.get()))));
  base::Bytes cert = *crypto::SelfSignedCert(*key, "MSI Bench");
  {
    FILE* f = std::fopen(keyPath.c_str(), "w");
    // No cipher and no passphrase: the key is written unencrypted, so osslsigncode can load it
    // without a prompt.
    PEM_write_PrivateKey(f, pk.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    auto x = crypto::ParseCertificate(cert);
    f = std::fopen(certPath.c_str(), "w");
    PEM_write_X509(f, x->get());
    std::fclose(f);
  }

  // Both signers write to `out`. The child deletes what the round before left there, and that
  // deletion is part of its measured time.
  auto peer = [&] {
    return inChild([&] {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      ::unlink(out.c_str());
      execlp("osslsigncode", "osslsigncode", "sign", "-certs", certPath.c_str(), "-key", keyPath.c_str(), "-in",
             in.c_str(), "-out", out.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
  };
  // Key and certificate exist before the fork, so the child's time holds the signing but not the
  // key generation.
  auto sign = [&] {
    return inChild([&] {
      signing::KeyFunc kf = [key, cert](const base::Context&) -> base::Result<signing::KeyResult> {
        return signing::KeyResult{key, {cert}};
      };
      signing::SignOpts opts;
      auto r = signing::msi::Signer().Sign(base::Context::Background(), {in, out}, kf, opts);
      if (!r) {
        std::fprintf(stderr, "sign: %s\n", r.error().Message().c_str());
        return 1;
      }
      return 0;
    });
  };

  long signRSS = 0, peerRSS = 0;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    Measure p = peer();
    Measure s = sign();
    // These are raw wait statuses: an osslsigncode that is not installed shows up as 32512, exit
    // code 127 times 256.
    if (p.status != 0 || s.status != 0) {
      std::fprintf(stderr, "round %d: a child failed (osslsigncode %d, sign %d)\n", r + 1, p.status, s.status);
      return 2;
    }
    // Above 1 means slower than osslsigncode in the same round. Pairing the times round by round
    // lets a change in machine load weigh less.
    ratios.push_back(s.seconds / p.seconds);
    signRSS = std::max(signRSS, s.maxRSSKiB);
    peerRSS = std::max(peerRSS, p.maxRSSKiB);
    std::printf("round %d: osslsigncode sign %.3f s (%ld KiB peak RSS), sign %.3f s (%ld KiB peak RSS), ratio %.3f\n",
                r + 1, p.seconds, p.maxRSSKiB, s.seconds, s.maxRSSKiB, s.seconds / p.seconds);
  }
  std::sort(ratios.begin(), ratios.end());
  // Memory alone decides the verdict; the time ratio is just printed. ru_maxrss counts in KiB, so
  // the default 96 MiB becomes 98304.
  bool ok = signRSS <= maxRSSMiB * 1024;
  std::printf("median time ratio sign/osslsigncode: %.3f; peak RSS sign %ld KiB (limit %ld MiB), osslsigncode %ld KiB\n",
              ratios[ratios.size() / 2], signRSS, maxRSSMiB, peerRSS);
  // The private key file goes too, whether the limit was met or not.
  for (const std::string& p : {in, out, keyPath, certPath}) ::unlink(p.c_str());
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
