// The sign command of the built tolvane against the program a user would pick
// instead, over the same input in the same run: each round runs tolvane, then
// the peer (and `openssl dgst -sha256` as the yardstick), as child processes,
// so that machine load falls on all alike. Prints every round, the median
// ratios and the peak resident memory of each program. Every program starts
// after a sync, so none pays for the writeback of another's output.
//
//   tolvane_peer_sign_bench --tolvane PATH --case openpgp|pe|pe-small|pe-real|rpm|deb|macho
//                           [--size-mib 1024] [--rounds 5] [--count 300] [--dir /tmp]
//                           [--pe-dir DIR] [--max-ratio R]
//
// openpgp: `tolvane sign --format openpgp` against `gpg --detach-sign` (an
//   ECDSA P-256 key of its own, through its agent).
// pe: `tolvane sign --format pe --output` against `osslsigncode sign -out`.
// pe-small: --count 4 KiB images signed one process each, both programs.
// pe-real: the --count smallest real DLLs of --pe-dir (Debian's libwine,
//   /usr/lib/x86_64-linux-gnu/wine/x86_64-windows, by default), one process
//   each, alternating: the command a user types (`tolvane sign FILE --key K`,
//   in place, no --keyring, no --format), the keyring in use holding four keys
//   beside another keyring, against `osslsigncode sign -in -out`. A ratio
//   above --max-ratio (when given) fails the run. tolvane syncs the file
//   before its rename and the peer does not: the time an fsync of the peer's
//   output takes is shown beside it, outside the ratio checked.
// rpm: a package of one --size-mib file of noise (uncompressed payload, built by
//   rpmbuild once), `tolvane sign --format rpm --output` against `rpmsign
//   --addsign` (an RSA 3072 key of gpg's own) over a fresh copy each round.
// deb: a package of one --size-mib file of noise (dpkg-deb -Znone), `tolvane
//   sign --format deb --output` against `ar p | gpg --detach-sign`, the
//   signature over the members.
// macho: a thin 64-bit Mach-O image of --size-mib, `tolvane sign FILE --key K
//   --output OUT` (the keyring in use, the format detected, no --force) against
//   `openssl dgst -sha256` over it; also against a durable copy of the image
//   (`dd conv=fsync`), the least that writing a signed copy costs on that disk.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/pe_image.h"
#include "integration/pe_fixtures.h"

namespace {

using tolvane::bench::readText;
using tolvane::bench::writeText;

struct Run {
  int status = -1;
  double seconds = 0;
  long maxRSSKiB = 0;
};

// Runs argv with standard input from /dev/null and its output thrown away.
Run run(const std::vector<std::string>& argv) {
  Run r;
  // Dirty pages a previous program left (the peers do not sync their output)
  // would otherwise be written back during the next program's run.
  ::sync();
  auto start = std::chrono::steady_clock::now();
  if (pid_t pid = tolvane::bench::spawnQuiet(argv); pid > 0) {
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.maxRSSKiB = ru.ru_maxrss;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

void must(const std::vector<std::string>& argv) {
  if (run(argv).status != 0) {
    std::string shown;
    for (const auto& a : argv) shown += a + " ";
    std::fprintf(stderr, "failed: %s\n", shown.c_str());
    std::exit(2);
  }
}

void le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void le64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// An unsigned 64-bit executable of `size` bytes: __TEXT with one section at
// 0x200, then __LINKEDIT of noise to the end.
bool writeMachO(const std::string& path, uint64_t size) {
  std::vector<uint8_t> b(0x3000, 0);
  le32(b, 0, 0xFEEDFACF), le32(b, 4, 0x01000007), le32(b, 12, 2), le32(b, 16, 2), le32(b, 20, 152 + 72);
  le32(b, 32, 0x19), le32(b, 36, 152);
  std::memcpy(&b[40], "__TEXT", 6);
  le64(b, 32 + 48, 0x3000), le32(b, 32 + 64, 1);
  le64(b, 104 + 40, 0x10), le32(b, 104 + 48, 0x200);
  le32(b, 184, 0x19), le32(b, 188, 72);
  std::memcpy(&b[192], "__LINKEDIT", 10);
  le64(b, 184 + 24, 0x4000), le64(b, 184 + 32, (size - 0x3000 + 0xFFF) & ~uint64_t(0xFFF));
  le64(b, 184 + 40, 0x3000), le64(b, 184 + 48, size - 0x3000);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(b.data(), 1, b.size(), f);
  if (!tolvane::bench::writeNoise(f, size - 0x3000)) return false;
  return std::fclose(f) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string tolvane, which, dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  uint64_t sizeMiB = 1024;
  int rounds = 5, count = 300;
  double maxRatio = 0;
  std::string peDir = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--tolvane") tolvane = argv[i + 1];
    if (a == "--case") which = argv[i + 1];
    if (a == "--size-mib") sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--count") count = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--pe-dir") peDir = argv[i + 1];
    if (a == "--max-ratio") maxRatio = std::atof(argv[i + 1]);
  }
  if (tolvane.empty() || (which != "openpgp" && which != "pe" && which != "pe-small" && which != "pe-real" &&
                            which != "rpm" && which != "deb" && which != "macho") ||
      rounds <= 0) {
    std::fprintf(stderr,
                 "usage: tolvane_peer_sign_bench --tolvane PATH --case openpgp|pe|pe-small|pe-real|rpm|deb|macho [...]\n");
    return 2;
  }
  tolvane = std::filesystem::absolute(tolvane);

  std::string tmpl = dir + "/tolvane-peer-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 2;
  const std::string d = tmpl;
  // The inputs are large: gone on every way out.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{d};
  for (const char* sub : {"home", "home/keyrings", "keys", "gnupg", "pki", "xdg"}) {
    std::filesystem::create_directories(d + "/" + sub);
    ::chmod((d + "/" + sub).c_str(), 0700);
  }
  setenv("HOME", d.c_str(), 1);
  setenv("TOLVANE_HOME", (d + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (d + "/xdg").c_str(), 1);
  setenv("GNUPGHOME", (d + "/gnupg").c_str(), 1);
  unsetenv("TOLVANE_TRACE");

  // One ECDSA P-256 key and certificate for tolvane's file keyring and osslsigncode.
  const std::string p = d + "/pki/";
  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        p + "signer.key", "-out", p + "signer.pem", "-subj", "/CN=Bench Signer", "-days", "2", "-addext",
        "extendedKeyUsage=codeSigning"});
  writeText(d + "/keys/signer.pem", readText(p + "signer.key") + readText(p + "signer.pem"));
  writeText(d + "/home/keyrings/bench.json", "{\"name\": \"bench\", \"type\": \"file\", \"path\": \"" + d + "/keys\"}");
  const bool real = which == "pe-real";
  if (real) {
    // The keyring in use holds more keys than the one used, and another keyring
    // is configured beside it: only the one in use may be opened.
    for (const char* extra : {"second", "third", "fourth"}) {
      must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            p + extra + ".key", "-out", p + extra + ".pem", "-subj", std::string("/CN=") + extra, "-days", "2"});
      writeText(d + "/keys/" + extra + ".pem", readText(p + extra + ".key") + readText(p + extra + ".pem"));
    }
    std::filesystem::create_directories(d + "/other");
    must({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p + "other.key", "-out",
          p + "other.pem", "-subj", "/CN=Other", "-days", "2"});
    writeText(d + "/other/other.pem", readText(p + "other.key") + readText(p + "other.pem"));
    writeText(d + "/home/keyrings/other.json",
              "{\"name\": \"other\", \"type\": \"file\", \"path\": \"" + d + "/other\"}");
    for (const char* sub : {"keys", "other"}) {
      for (const auto& e : std::filesystem::directory_iterator(d + "/" + sub)) ::chmod(e.path().c_str(), 0600);
    }
    must({tolvane, "keyring", "use", "bench"});
  }
  if (which == "macho") must({tolvane, "keyring", "use", "bench"});
  if (which == "openpgp" || which == "deb") {
    must({"gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Bench Signer <bench@example.com>", "nistp256",
          "sign", "never"});
  }
  if (which == "rpm") {
    must({"gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Bench Packager <pkg@example.com>", "rsa3072",
          "sign", "never"});
  }

  const std::string in = d + "/input";
  const bool small = which == "pe-small" || real;
  if (real) {
    std::vector<std::filesystem::directory_entry> dlls;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(peDir, ec)) {
      if (e.is_regular_file() && e.path().extension() == ".dll") dlls.push_back(e);
    }
    if (static_cast<int>(dlls.size()) < count) {
      std::fprintf(stderr, "%s holds %zu DLLs, fewer than %d (apt-get install libwine)\n", peDir.c_str(), dlls.size(),
                   count);
      return 2;
    }
    std::sort(dlls.begin(), dlls.end(), [](const auto& a, const auto& b) { return a.file_size() < b.file_size(); });
    for (int i = 0; i < count; ++i) std::filesystem::copy_file(dlls[i].path(), in + std::to_string(i) + ".exe");
  } else if (small) {
    using namespace tolvane;
    base::Bytes img = testing::MakePE({.length = 4096});
    for (int i = 0; i < count; ++i) {
      std::ofstream(in + std::to_string(i) + ".exe", std::ios::binary)
          .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    }
  } else if (which == "pe") {
    if (!tolvane::bench::writePEImage(in, sizeMiB << 20)) return 2;
  } else if (which == "rpm") {
    const std::string blob = d + "/blob";
    FILE* f = std::fopen(blob.c_str(), "wb");
    if (!f || !tolvane::bench::writeNoise(f, sizeMiB << 20) || std::fclose(f) != 0) return 2;
    writeText(d + "/big.spec", "Name: big\nVersion: 1.0\nRelease: 1\nSummary: bench\nLicense: MIT\n"
                               "BuildArch: noarch\n%description\nbench\n%install\nmkdir -p %{buildroot}/opt\n"
                               "cp " + blob + " %{buildroot}/opt/blob\n%files\n/opt/blob\n");
    must({"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + d + "/top", "--define", "_tmppath " + d + "/tmp",
          "--define", "_binary_payload w0.ufdio", "--define", "__os_install_post %{nil}", "--define",
          "_build_id_links none", d + "/big.spec"});
    ::unlink(blob.c_str());
    std::filesystem::rename(d + "/top/RPMS/noarch/big-1.0-1.noarch.rpm", in);
    std::filesystem::remove_all(d + "/top");
  } else if (which == "macho") {
    if (!writeMachO(in, sizeMiB << 20)) return 2;
  } else if (which == "deb") {
    const std::string root = d + "/root";
    std::filesystem::create_directories(root + "/DEBIAN");
    std::filesystem::create_directories(root + "/opt");
    writeText(root + "/DEBIAN/control", "Package: big\nVersion: 1.0\nArchitecture: all\nMaintainer: B <b@example.com>\n"
                                        "Description: bench\n");
    ::chmod((root + "/DEBIAN/control").c_str(), 0644);
    FILE* f = std::fopen((root + "/opt/blob").c_str(), "wb");
    if (!f || !tolvane::bench::writeNoise(f, sizeMiB << 20) || std::fclose(f) != 0) return 2;
    must({"dpkg-deb", "--root-owner-group", "-Znone", "--build", root, in});
    std::filesystem::remove_all(root);
  } else {
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f || !tolvane::bench::writeNoise(f, sizeMiB << 20) || std::fclose(f) != 0) return 2;
  }

  // Both programs write an output that does not exist yet: replacing one would
  // charge the removal of the old file (a freed inode, its blocks discarded) to
  // one side only.
  auto tolvaneArgs = [&](const std::string& file, const std::string& out) -> std::vector<std::string> {
    ::unlink(out.c_str());
    if (real) {
      // In place, on a fresh copy made before the clock starts.
      must({"cp", file, out});
      return {tolvane, "sign", out, "--key", "signer"};
    }
    if (which == "macho") return {tolvane, "sign", file, "--key", "signer", "--output", out};
    std::string format = which == "pe-small" ? "pe" : which;
    // As a user types it: no --force, so the "already signed?" check runs too.
    return {tolvane, "sign", "--keyring", "bench", "--key", "signer", "--format", format, "--output", out, file};
  };
  auto peerArgs = [&](const std::string& file, const std::string& out) -> std::vector<std::string> {
    ::unlink(out.c_str());
    if (which == "openpgp") return {"gpg", "--batch", "--yes", "--detach-sign", "-o", out, file};
    if (which == "macho") return {"openssl", "dgst", "-sha256", "-out", out, file};
    if (which == "deb") {
      return {"sh", "-c", "ar p \"$1\" | gpg --batch --yes --detach-sign -o \"$2\"", "sh", file, out};
    }
    if (which == "rpm") {
      // rpmsign signs in place: a fresh copy each time, made before the clock starts.
      must({"cp", file, out});
      return {"rpmsign", "--define", "__gpg /usr/bin/gpg", "--define", "_gpg_name Bench Packager", "--addsign", out};
    }
    return {"osslsigncode", "sign", "-certs", p + "signer.pem", "-key", p + "signer.key", "-h", "sha256", "-in", file,
            "-out", out};
  };
  const std::string peerName = which == "openpgp" ? "gpg --detach-sign"
                               : which == "rpm"   ? "rpmsign --addsign"
                               : which == "deb"   ? "ar p | gpg --detach-sign"
                               : which == "macho" ? "openssl dgst -sha256"
                                                  : "osslsigncode sign";

  // Warm-up: page cache, gpg's agent.
  (void)run(small ? tolvaneArgs(in + "0.exe", d + "/t.exe") : tolvaneArgs(in, d + "/t.out"));
  (void)run(small ? peerArgs(in + "0.exe", d + "/p.exe") : peerArgs(in, d + "/p.out"));

  std::vector<double> toPeer, toDgst, toCopy, toDurablePeer;
  long tRSS = 0, pRSS = 0;
  std::printf("case %s, %s\n", which.c_str(),
              real    ? (std::to_string(count) + " DLLs of " + peDir + ", one process each").c_str()
              : small ? (std::to_string(count) + " images of 4 KiB, one process each").c_str()
                      : (std::to_string(sizeMiB) + " MiB").c_str());
  for (int r = 0; r < rounds; ++r) {
    Run t, pr, dg, cp;
    double peerSync = 0;
    if (small) {
      // Alternating per image, so both see the same load.
      for (int i = 0; i < count; ++i) {
        std::string f = in + std::to_string(i) + ".exe";
        auto args = tolvaneArgs(f, d + "/t.exe");
        // Signing in place replaces the copy: held open here, the replaced
        // file is freed after the clock stops, as the peer's unlinked output
        // is freed before it starts.
        int held = real ? ::open((d + "/t.exe").c_str(), O_RDONLY | O_CLOEXEC) : -1;
        Run a = run(args);
        if (held >= 0) ::close(held);
        Run b = run(peerArgs(f, d + "/p.exe"));
        if (a.status != 0 || b.status != 0) {
          std::fprintf(stderr, "image %d: a run failed (tolvane %d, peer %d)\n", i, a.status, b.status);
          return 2;
        }
        if (real) {
          // What making the peer's output durable would add, as tolvane's
          // sync before its rename does for its own.
          int out = ::open((d + "/p.exe").c_str(), O_RDONLY | O_CLOEXEC);
          auto start = std::chrono::steady_clock::now();
          if (out >= 0) (void)::fsync(out);
          peerSync += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          if (out >= 0) ::close(out);
        }
        t.seconds += a.seconds;
        pr.seconds += b.seconds;
        t.maxRSSKiB = std::max(t.maxRSSKiB, a.maxRSSKiB);
        pr.maxRSSKiB = std::max(pr.maxRSSKiB, b.maxRSSKiB);
      }
      t.status = pr.status = 0;
    } else {
      t = run(tolvaneArgs(in, d + "/t.out"));
      auto pa = peerArgs(in, d + "/p.out");
      pr = run(pa);
      dg = run({"openssl", "dgst", "-sha256", in});
      if (which == "macho") {
        cp = run({"dd", "if=" + in, "of=" + d + "/c.out", "bs=4M", "conv=fsync"});
        ::unlink((d + "/c.out").c_str());
        if (cp.status == 0) toCopy.push_back(t.seconds / cp.seconds);
      }
      ::unlink((d + "/t.out").c_str());
      ::unlink((d + "/p.out").c_str());
    }
    if (t.status != 0 || pr.status != 0) {
      std::fprintf(stderr, "round %d: a run failed (tolvane %d, peer %d)\n", r + 1, t.status, pr.status);
      return 2;
    }
    toPeer.push_back(t.seconds / pr.seconds);
    if (!small) toDgst.push_back(t.seconds / dg.seconds);
    tRSS = std::max(tRSS, t.maxRSSKiB);
    pRSS = std::max(pRSS, pr.maxRSSKiB);
    std::printf("round %d: tolvane %.3f s (%ld KiB), %s %.3f s (%ld KiB)", r + 1, t.seconds, t.maxRSSKiB,
                peerName.c_str(), pr.seconds, pr.maxRSSKiB);
    if (!small) std::printf(", openssl dgst -sha256 %.3f s", dg.seconds);
    if (cp.status == 0) std::printf(", dd conv=fsync %.3f s", cp.seconds);
    if (real) {
      toDurablePeer.push_back(t.seconds / (pr.seconds + peerSync));
      std::printf(", its output's fsync %.3f s", peerSync);
    }
    std::printf(", ratio %.3f\n", t.seconds / pr.seconds);
  }
  std::printf("median ratio tolvane/%s: %.3f", peerName.c_str(), median(toPeer));
  if (!small) std::printf("; tolvane/openssl dgst: %.3f", median(toDgst));
  if (!toCopy.empty()) std::printf("; tolvane/dd conv=fsync: %.3f", median(toCopy));
  if (!toDurablePeer.empty()) std::printf("; tolvane/(%s + fsync of its output): %.3f", peerName.c_str(), median(toDurablePeer));
  std::printf("; peak RSS tolvane %ld KiB, %s %ld KiB\n", tRSS, peerName.c_str(), pRSS);
  if (which == "openpgp" || which == "rpm" || which == "deb") (void)run({"gpgconf", "--kill", "gpg-agent"});
  if (maxRatio > 0 && median(toPeer) > maxRatio) {
    std::fprintf(stderr, "ratio %.3f is above %.2f\n", median(toPeer), maxRatio);
    return 1;
  }
  return 0;
}
