// Peak anonymous memory of the commands a user types on a large package or
// file, beside the program a user would pick instead, in one run: `tolvane
// sign FILE` in place without --force (the "already signed?" check included),
// `tolvane sign --force` over the signed file, `tolvane verify`, and `tolvane inspect`, for an RPM (rpmsign --addsign,
// rpmkeys --checksig, rpm -qip), a Debian package (ar p | gpg --detach-sign,
// gpg --verify over ar p, dpkg-deb --info) and a detached OpenPGP signature
// (gpg --detach-sign, gpg --verify, gpg --list-packets). Anonymous memory is
// what the program holds of its own; a mapped input's file pages are the page
// cache's, so peak RSS would count them and says less. Each child's RssAnon is
// read from /proc every millisecond while it runs. Not timed: one round each.
//
//   tolvane_stream_memory_bench --tolvane PATH --case rpm|deb|openpgp [--size-mib 1024]
//                               [--limit-mib 64] [--dir /tmp]
//
// Exits 1 when a tolvane command holds more than --limit-mib at its peak.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

namespace {

using tolvane::bench::readText;
using tolvane::bench::writeText;

struct Run {
  int status = -1;
  long peakAnonKiB = 0;
};

long anonKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

// Runs argv with its streams to /dev/null, sampling its anonymous memory. With
// `children` (a shell pipeline) the peak is that of the shell and its
// children together: what the pipeline's programs hold, which /proc of the
// shell alone does not show.
Run run(const std::vector<std::string>& argv, bool children = false) {
  Run r;
  ::sync();
  if (pid_t pid = tolvane::bench::spawnQuiet(argv); pid > 0) {
    int st = 0;
    while (true) {
      long sum = anonKiB(pid);
      if (children) {
        std::ifstream kids("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid_t k;
        while (kids >> k) sum += anonKiB(k);
      }
      r.peakAnonKiB = std::max(r.peakAnonKiB, sum);
      if (waitpid(pid, &st, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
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

}  // namespace

int main(int argc, char** argv) {
  std::string tolvane, which, dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  uint64_t sizeMiB = 1024;
  long limitMiB = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--tolvane") tolvane = argv[i + 1];
    if (a == "--case") which = argv[i + 1];
    if (a == "--size-mib") sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--limit-mib") limitMiB = std::atol(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
  }
  if (tolvane.empty() || (which != "rpm" && which != "deb" && which != "openpgp")) {
    std::fprintf(stderr, "usage: tolvane_stream_memory_bench --tolvane PATH --case rpm|deb|openpgp [...]\n");
    return 2;
  }
  tolvane = std::filesystem::absolute(tolvane);
  std::string tmpl = dir + "/tolvane-mem-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 2;
  const std::string d = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{d};
  for (const char* sub : {"home", "home/keyrings", "keys", "gnupg", "pki", "xdg", "rpmdb"}) {
    std::filesystem::create_directories(d + "/" + sub);
    ::chmod((d + "/" + sub).c_str(), 0700);
  }
  setenv("HOME", d.c_str(), 1);
  setenv("TOLVANE_HOME", (d + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (d + "/xdg").c_str(), 1);
  setenv("GNUPGHOME", (d + "/gnupg").c_str(), 1);
  unsetenv("TOLVANE_TRACE");

  const std::string p = d + "/pki/";
  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        p + "signer.key", "-out", p + "signer.pem", "-subj", "/CN=Bench Signer", "-days", "2"});
  writeText(d + "/keys/signer.pem", readText(p + "signer.key") + readText(p + "signer.pem"));
  writeText(d + "/home/keyrings/bench.json", "{\"name\": \"bench\", \"type\": \"file\", \"path\": \"" + d + "/keys\"}");
  must({"gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Bench Packager <pkg@example.com>",
        which == "rpm" ? "rsa3072" : "nistp256", "sign", "never"});

  const std::string in = d + "/input";
  if (which == "rpm") {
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
    std::filesystem::rename(d + "/top/RPMS/noarch/big-1.0-1.noarch.rpm", in + ".rpm");
    std::filesystem::remove_all(d + "/top");
  } else if (which == "deb") {
    const std::string root = d + "/root";
    std::filesystem::create_directories(root + "/DEBIAN");
    std::filesystem::create_directories(root + "/opt");
    writeText(root + "/DEBIAN/control", "Package: big\nVersion: 1.0\nArchitecture: all\nMaintainer: B <b@example.com>\n"
                                        "Description: bench\n");
    ::chmod((root + "/DEBIAN/control").c_str(), 0644);
    FILE* f = std::fopen((root + "/opt/blob").c_str(), "wb");
    if (!f || !tolvane::bench::writeNoise(f, sizeMiB << 20) || std::fclose(f) != 0) return 2;
    must({"dpkg-deb", "--root-owner-group", "-Znone", "--build", root, in + ".deb"});
    std::filesystem::remove_all(root);
  } else {
    FILE* f = std::fopen((in + ".bin").c_str(), "wb");
    if (!f || !tolvane::bench::writeNoise(f, sizeMiB << 20) || std::fclose(f) != 0) return 2;
  }
  const std::string ext = which == "rpm" ? ".rpm" : which == "deb" ? ".deb" : ".bin";
  const std::string t = d + "/t" + ext, pe = d + "/p" + ext;
  // Each signs its own unsigned copy in place, as a user signs a package.
  must({"cp", in + ext, t});
  must({"cp", in + ext, pe});

  struct Row {
    std::string what;
    Run tolvane, peer;
    std::string peerName;
  };
  std::vector<Row> rows;
  const std::vector<std::string> key = {"--keyring", "bench", "--key", "signer"};
  auto tv = [&](std::vector<std::string> a) {
    std::vector<std::string> argv{tolvane};
    argv.insert(argv.end(), a.begin(), a.end());
    return argv;
  };
  if (which == "rpm") {
    const std::string db = d + "/rpmdb";
    must({"sh", "-c", "gpg --batch --armor --export > \"$1\"/pub.asc", "sh", d});
    must({"rpmkeys", "--dbpath", db, "--import", d + "/pub.asc"});
    Row s{"sign", run(tv({"sign", key[0], key[1], key[2], key[3], t})),
          run({"rpmsign", "--define", "__gpg /usr/bin/gpg", "--define", "_gpg_name Bench Packager", "--addsign", pe}),
          "rpmsign --addsign"};
    rows.push_back(s);
    rows.push_back({"verify", run(tv({"verify", key[0], key[1], key[2], key[3], t})),
                    run({"rpmkeys", "--dbpath", db, "--checksig", pe}), "rpmkeys --checksig"});
    rows.push_back({"inspect", run(tv({"inspect", t})), run({"rpm", "--dbpath", db, "-qip", pe}), "rpm -qip"});
  } else if (which == "deb") {
    rows.push_back({"sign", run(tv({"sign", key[0], key[1], key[2], key[3], t})),
                    run({"sh", "-c", "ar p \"$1\" | gpg --batch --yes --detach-sign -o \"$1.sig\"", "sh", pe}, true),
                    "ar p | gpg --detach-sign"});
    rows.push_back({"verify", run(tv({"verify", key[0], key[1], key[2], key[3], t})),
                    run({"sh", "-c", "ar p \"$1\" | gpg --batch --verify \"$1.sig\" -", "sh", pe}, true),
                    "ar p | gpg --verify"});
    rows.push_back({"inspect", run(tv({"inspect", t})), run({"dpkg-deb", "--info", pe}), "dpkg-deb --info"});
  } else {
    rows.push_back({"sign", run(tv({"sign", key[0], key[1], key[2], key[3], "--format", "openpgp", t})),
                    run({"gpg", "--batch", "--yes", "--detach-sign", "-o", pe + ".sig", pe}), "gpg --detach-sign"});
    rows.push_back({"verify", run(tv({"verify", key[0], key[1], key[2], key[3], t + ".sig"})),
                    run({"gpg", "--batch", "--verify", pe + ".sig", pe}), "gpg --verify"});
    rows.push_back({"inspect", run(tv({"inspect", t + ".sig"})), run({"gpg", "--list-packets", pe + ".sig"}),
                    "gpg --list-packets"});
  }
  // Signing again over the signed file, replacing its signature.
  {
    std::vector<std::string> a{"sign", key[0], key[1], key[2], key[3], "--force"};
    if (which == "openpgp") a.insert(a.end(), {"--format", "openpgp"});
    a.push_back(t);
    rows.insert(rows.begin() + 1, Row{"sign -f", run(tv(a)), Run{0, 0}, "(none)"});
  }
  int rc = 0;
  std::printf("case %s, %llu MiB: peak anonymous memory\n", which.c_str(), static_cast<unsigned long long>(sizeMiB));
  for (const Row& r : rows) {
    std::printf("%-8s tolvane %7.1f MiB (exit %d)   %-26s %7.1f MiB (exit %d)\n", r.what.c_str(),
                r.tolvane.peakAnonKiB / 1024.0, r.tolvane.status, r.peerName.c_str(), r.peer.peakAnonKiB / 1024.0,
                r.peer.status);
    if (r.tolvane.status != 0 || r.tolvane.peakAnonKiB > limitMiB * 1024) rc = 1;
  }
  if (rc != 0) std::printf("FAIL: a tolvane command failed or held more than %ld MiB\n", limitMiB);
  (void)run({"gpgconf", "--kill", "gpg-agent"});
  return rc;
}
