// The keyring commands as a new user meets them: the README's first session
// run line by line through the shell, key IDs that name the same key in the
// next run, and health and listings that report broken keyrings instead of
// passing them as healthy or empty.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <cstdlib>

#include "base/file.h"
#include "base/strings.h"
#include "cli_keyring_fixtures.h"
#include "pe_fixtures.h"
#include "support/support.h"
#include "support/tsa.h"

namespace tolvane::clitest {
namespace {

using tolvane::testing::RequireProgram;

// Runs one shell line with the built program on PATH as `tolvane`.
RunResult shell(const Home& h, const std::string& line, const std::string& stdinText = "") {
  std::string bin = h.File("bin");
  (void)base::MkdirAll(bin, 0700);
  if (!base::PathExists(bin + "/tolvane")) (void)::symlink(program().c_str(), (bin + "/tolvane").c_str());
  const char* path = std::getenv("PATH");
  return h.RunProgram({"/bin/sh", "-c", line}, stdinText, {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}});
}

// An EC key file whose public point is another key's: the private scalar of
// one openssl key with the point of a second, as a damaged or hand-made file.
void writeMismatchedECKey(const std::string& path) {
  std::string openssl = RequireProgram("openssl", "openssl");
  tolvane::testing::TempDir tmp;
  for (const char* n : {"a", "b"}) {
    ASSERT_EQ(tolvane::testing::Run({openssl, "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-outform", "DER",
                                     "-out", tmp.File(std::string(n) + ".der")})
                  .ExitCode,
              0);
  }
  auto a = base::ReadFile(tmp.File("a.der")), b = base::ReadFile(tmp.File("b.der"));
  ASSERT_TRUE(a && b);
  // ECPrivateKey ends in the [1] BIT STRING of the 65-byte point.
  std::copy(b->end() - 65, b->end(), a->end() - 65);
  ASSERT_TRUE(base::WriteFile(tmp.File("mixed.der"), *a, 0600));
  ASSERT_EQ(tolvane::testing::Run({openssl, "ec", "-inform", "DER", "-in", tmp.File("mixed.der"), "-out", path})
                .ExitCode,
            0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

TEST(CliKeyringTruth, ReadmeFirstSessionRunsAsWritten) {
  std::string openssl = RequireProgram("openssl", "openssl");
  std::string gs = RequireProgram("gs", "ghostscript");
  Home h;
  tolvane::testing::TimestampAuthority tsa{h.File("tsa")};
  ASSERT_TRUE(base::WriteFile(h.File("app.exe"), testing::MakePE([] {
                                testing::PELayout l;
                                l.length = 0x1000;
                                return l;
                              }())));
  ASSERT_EQ(tolvane::testing::Run({gs, "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite",
                                   "-sOutputFile=" + h.File("report.pdf"), "-c",
                                   "/Helvetica findfont 20 scalefont setfont 72 720 moveto (Report) show showpage"})
                .ExitCode,
            0);
  // An existing key with its own password, as a user brings it.
  ASSERT_EQ(tolvane::testing::Run({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                   h.File("k.pem"), "-out", h.File("c.pem"), "-subj", "/CN=Release", "-days", "30"})
                .ExitCode,
            0);
  ASSERT_EQ(tolvane::testing::Run({openssl, "pkcs12", "-export", "-inkey", h.File("k.pem"), "-in", h.File("c.pem"),
                                   "-out", h.File("release.p12"), "-passout", "pass:its own secret"})
                .ExitCode,
            0);

  // The README's lines; only the time-stamp authority is the local one.
  for (const std::string& line : {
           std::string("tolvane keyring add --type file --path ~/signing-keys release"),
           std::string("tolvane generate --algorithm \"RSA 3072\" --label release-signing"),
           std::string("tolvane keys"),
           std::string("tolvane sign app.exe --key release-signing"),
           "tolvane sign report.pdf --key release-signing --timestamp " + tsa.URL(),
           std::string("tolvane verify app.exe --key release-signing"),
           std::string("tolvane inspect app.exe"),
       }) {
    RunResult r = shell(h, line);
    EXPECT_EQ(r.ExitCode, 0) << line << "\n" << r.Stdout << r.Stderr;
  }
  RunResult imp = shell(h, "tolvane keyring import --file release.p12 --password-stdin", "its own secret\n");
  ASSERT_EQ(imp.ExitCode, 0) << imp.Stdout << imp.Stderr;
  EXPECT_TRUE(contains(imp.Stdout, "Imported key \"release\" into keyring \"release\"")) << imp.Stdout;
  EXPECT_TRUE(contains(imp.Stdout, "Subject:         CN=Release")) << imp.Stdout;
  EXPECT_EQ(tsa.Requests(), 1);

  // A later run lists both keys, the imported one with its certificate.
  RunResult r;
  base::Json keys = h.RunJSON({"keys"}, &r);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  std::vector<std::string> got = labels(keys);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"release", "release-signing"}));
  RunResult show = shell(h, "tolvane keys show release");
  EXPECT_EQ(show.ExitCode, 0) << show.Stderr;
  EXPECT_TRUE(contains(show.Stdout, "Subject:         CN=Release")) << show.Stdout;
  EXPECT_TRUE(base::PathExists(h.File("signing-keys/release.p12")));
}

TEST(CliKeyringTruth, PrintedIdNamesTheSameKeyInTheNextRun) {
  Home h;
  ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File("keys"), "ring"}).ExitCode, 0);
  RunResult r;
  base::Json zeta = h.RunJSON({"generate", "--algorithm", "Ed25519", "--label", "zeta"}, &r);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  base::Json alpha = h.RunJSON({"generate", "--algorithm", "ed25519", "--label", "alpha"}, &r);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  const std::string zetaID = zeta["data"]["id"], alphaID = alpha["data"]["id"];
  const std::string zetaFP = zeta["data"]["fingerprint"];
  ASSERT_NE(zetaID, alphaID);

  // A new process lists each key under the ID generate printed.
  base::Json listed = h.RunJSON({"keys"}, &r);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  std::map<std::string, std::string> idOf;
  for (const auto& o : listed["data"]) idOf[o.value("label", "")] = o.value("id", "");
  EXPECT_EQ(idOf["zeta"], zetaID);
  EXPECT_EQ(idOf["alpha"], alphaID);

  r = h.Run({"remove", "--key", alphaID, "--yes"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  listed = h.RunJSON({"keys"}, &r);
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["label"], "zeta");
  EXPECT_EQ(listed["data"][0]["id"], zetaID);
  EXPECT_EQ(listed["data"][0]["fingerprint"], zetaFP);
  EXPECT_TRUE(base::PathExists(h.File("keys/zeta.p12")));

  // An ID of the old per-run numbering names no key, so removes none.
  r = h.Run({"remove", "--key", "file-1", "--yes"});
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_TRUE(base::PathExists(h.File("keys/zeta.p12")));
}

// Health finds what is wrong with a keyring, and says why, with an exit class.
TEST(CliKeyringTruth, HealthAndListingsReportBrokenKeyrings) {
  struct Case {
    std::string name;
    std::function<void(Home&)> breakIt;
    int healthExit;
    std::string reason;  // on health's line
  };
  auto keyFile = [](Home& h) { return h.File("keys/k.p12"); };
  std::vector<Case> cases = {
      {"unreadable key file",
       [&](Home& h) {
         ASSERT_EQ(::unlink(keyFile(h).c_str()), 0);
         // Root reads any file: a file whose read fails stands in for one
         // without read permission.
         if (::geteuid() == 0) {
           ASSERT_EQ(::symlink("/proc/self/mem", keyFile(h).c_str()), 0);
         } else {
           ASSERT_TRUE(base::WriteFile(keyFile(h), std::string("x"), 0000));
         }
       },
       1, "key files cannot be used: "},
      {"wrong PKCS#12 password", [](Home& h) { h.SetEnv("TOLVANE_PASSWORD", "not the password"); }, 3,
       "mac verify failure"},
      {"deleted folder", [](Home& h) { ASSERT_TRUE(base::RemoveAll(h.File("keys"))); }, 4, "folder missing"},
      {"corrupt keyring file",
       [](Home& h) { ASSERT_TRUE(base::WriteFile(h.KeyringFile("ring"), std::string("{\"name\": \"ring\", "), 0600)); },
       2, "parse keyring config"},
      {"damaged PKCS#12 file",
       [&](Home& h) { ASSERT_TRUE(base::WriteFile(h.File("keys/junk.p12"), std::string("not a PKCS#12 file"), 0600)); },
       1, "junk.p12: "},
      {"key file whose halves are two keys",
       [&](Home& h) { writeMismatchedECKey(h.File("keys/mixed.pem")); }, 1,
       "mixed.pem: its public key is not the private key's"},
      {"key file readable by others",
       [&](Home& h) { ASSERT_EQ(::chmod(keyFile(h).c_str(), 0644), 0); }, 0,
       "WARNING: key file " },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File("keys"), "--password-stdin", "ring"},
                    "pw\n")
                  .ExitCode,
              0);
    ASSERT_EQ(h.Run({"generate", "--algorithm", "ed25519", "--label", "k"}).ExitCode, 0);
    c.breakIt(h);
    RunResult r = h.Run({"health"});
    EXPECT_EQ(r.ExitCode, c.healthExit) << r.Stdout << r.Stderr;
    EXPECT_TRUE(contains(r.Stdout, c.reason)) << r.Stdout << r.Stderr;
    if (c.healthExit == 0) {
      EXPECT_TRUE(contains(r.Stdout, "ring                 ok")) << r.Stdout;
      EXPECT_TRUE(contains(r.Stdout, keyFile(h))) << r.Stdout;
      continue;
    }
    EXPECT_FALSE(contains(r.Stdout, " ok ")) << r.Stdout;
    base::Json env = h.RunJSON({"health"}, &r);
    EXPECT_EQ(r.ExitCode, c.healthExit) << r.Stderr;
    ASSERT_TRUE(env["data"].is_array()) << env.dump();
    EXPECT_EQ(env["data"][0]["status"], "error") << env.dump();
    EXPECT_TRUE(contains(env["data"][0].value("error", ""), c.reason)) << env.dump();
    if (c.name == "deleted folder") {
      EXPECT_FALSE(base::PathExists(h.File("keys"))) << "health made the deleted folder again";
    }
    if (c.name == "corrupt keyring file") {
      // Listings name the file they skip, on standard error and in the envelope.
      r = h.Run({"keyring"});
      EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
      EXPECT_FALSE(contains(r.Stdout, "No keyrings configured")) << r.Stdout;
      EXPECT_TRUE(contains(r.Stderr, h.KeyringFile("ring"))) << r.Stderr;
      env = h.RunJSON({"keyring"}, &r);
      ASSERT_TRUE(env["warnings"].is_array()) << env.dump();
      EXPECT_TRUE(contains(env["warnings"][0].get<std::string>(), h.KeyringFile("ring"))) << env.dump();
      // A command it stops is a misconfiguration.
      EXPECT_EQ(h.Run({"keys", "--keyring", "ring"}).ExitCode, 2);
    }
  }
}

TEST(CliKeyringTruth, RelativeKeyringFolderIsStoredAbsolute) {
  Home h;
  ASSERT_TRUE(base::MkdirAll(h.File("work"), 0700));
  RunResult r = shell(h, "cd work && tolvane keyring add --type file --path relkeys rel && tolvane generate "
                         "--algorithm ed25519 --label k");
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  base::Json keys = h.RunJSON({"keys"}, &r);
  EXPECT_EQ(labels(keys), (std::vector<std::string>{"k"})) << r.Stderr;
  EXPECT_FALSE(base::PathExists(h.File("relkeys")));
  EXPECT_TRUE(base::PathExists(h.File("work/relkeys/k.p12")));

  // A relative folder stored by an older version makes no empty keyring in
  // whatever folder the command runs from.
  ASSERT_TRUE(base::WriteFile(h.KeyringFile("old"), std::string(R"({"name":"old","type":"file","path":"oldkeys"})"),
                              0600));
  r = h.Run({"keys", "--keyring", "old"});
  EXPECT_EQ(r.ExitCode, 2) << r.Stdout << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "folder oldkeys does not exist here")) << r.Stderr;
  EXPECT_FALSE(base::PathExists(h.File("oldkeys")));
}

TEST(CliKeyringTruth, ApiKeyFromStandardInputOrEnvironmentAndOtherAnswers) {
  Home h;
  RunResult r = h.Run({"--version"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "tolvane version 26.12.9.1\n");

  // No key at all: the hint names the ways that keep it out of argv.
  r = h.Run({"keyring", "add", "--type", "zolhsm", "--host", "127.0.0.1:9", "--auth-method", "apikey", "none"});
  EXPECT_EQ(r.ExitCode, 1) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "--token required for API key authentication")) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "--token-stdin")) << r.Stderr;
  r = h.Run({"keyring", "add", "--type", "zolhsm", "--host", "127.0.0.1:9", "--auth-method", "apikey", "--token-stdin",
             "piped"},
            "k-123\n");
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  r = h.Run({"keyring", "add", "--type", "zolhsm", "--host", "127.0.0.1:9", "--auth-method", "apikey", "env"}, "",
            {{"TOLVANE_TOKEN", "k-456"}});
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_TRUE(contains(std::string(base::AsText(*base::ReadFile(h.KeyringFile("piped")))), "k-123"));
  EXPECT_TRUE(contains(std::string(base::AsText(*base::ReadFile(h.KeyringFile("env")))), "k-456"));

  // A time-stamp address that is no URL is refused before the file is touched.
  ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File("keys"), "ring"}).ExitCode, 0);
  ASSERT_EQ(h.Run({"keyring", "use", "ring"}).ExitCode, 0);
  ASSERT_EQ(h.Run({"generate", "--algorithm", "ECDSA P-256", "--label", "k"}).ExitCode, 0);
  testing::PELayout l;
  l.length = 0x1000;
  ASSERT_TRUE(base::WriteFile(h.File("app.exe"), testing::MakePE(l)));
  auto before = base::ReadFile(h.File("app.exe"));
  r = h.Run({"sign", h.File("app.exe"), "--key", "k", "--timestamp", "notaurl"});
  EXPECT_EQ(r.ExitCode, 2) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "--timestamp \"notaurl\" is not an http:// or https:// URL")) << r.Stderr;
  EXPECT_EQ(*base::ReadFile(h.File("app.exe")), *before);
}

// A home with a file keyring in use holding an ECDSA key "k1", and a PE.
struct SigningHome {
  Home h;
  std::string id, fingerprint;
  std::string pe;
  SigningHome() {
    EXPECT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File("keys"), "ring"}).ExitCode, 0);
    RunResult r;
    base::Json gen = h.RunJSON({"generate", "--algorithm", "ECDSA P-256", "--label", "k1"}, &r);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    id = gen["data"].value("id", "");
    fingerprint = gen["data"].value("fingerprint", "");
    pe = h.File("app.exe");
    EXPECT_TRUE(base::WriteFile(pe, testing::MakePE([] {
                                  testing::PELayout l;
                                  l.length = 0x1000;
                                  return l;
                                }())));
  }
};

std::string contentOf(const std::string& path) {
  auto b = base::ReadFile(path);
  return b ? std::string(base::AsText(*b)) : std::string("<unreadable>");
}

// Every command that takes --key takes what `keys --json` prints for it.
TEST(CliKeyringTruth, KeyByTheLabelIDAndFingerprintThatKeysPrints) {
  std::string osslsigncode = RequireProgram("osslsigncode", "osslsigncode");
  SigningHome s;
  RunResult r;
  base::Json listed = s.h.RunJSON({"keys"}, &r);
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  ASSERT_EQ(listed["data"][0]["id"], s.id);
  ASSERT_EQ(listed["data"][0]["fingerprint"], s.fingerprint);
  for (const std::string& key : {std::string("k1"), s.id, s.fingerprint}) {
    SCOPED_TRACE(key);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--keyring", "ring"}}) {
      std::vector<std::string> sign{"sign", s.pe, "--key", key, "--force"};
      sign.insert(sign.end(), extra.begin(), extra.end());
      r = s.h.Run(sign);
      EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
      std::vector<std::string> verify{"verify", s.pe, "--key", key};
      verify.insert(verify.end(), extra.begin(), extra.end());
      r = s.h.Run(verify);
      EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
      std::vector<std::string> exp{"export", "public-key", "--key", key};
      exp.insert(exp.end(), extra.begin(), extra.end());
      r = s.h.Run(exp);
      EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
      EXPECT_TRUE(contains(r.Stdout, "-----BEGIN PUBLIC KEY-----")) << r.Stdout;
    }
  }
  // The peer reads the signature the ID made.
  r = tolvane::testing::Run({osslsigncode, "verify", "-in", s.pe});
  EXPECT_TRUE(contains(r.Stdout + r.Stderr, "Message digest")) << r.Stdout << r.Stderr;

  // The same key in two files: its fingerprint names neither, and nothing is
  // signed or removed; each ID still names its own file.
  ASSERT_EQ(tolvane::testing::Run({"/bin/cp", s.h.File("keys/k1.p12"), s.h.File("keys/k1-copy.p12")}).ExitCode, 0);
  const std::string before = contentOf(s.pe);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sign", s.pe, "--key", s.fingerprint, "--force"},
        {"remove", "--key", s.fingerprint, "--yes"}, {"remove", "--keyring", "ring", "--key", s.fingerprint, "--yes"}}) {
    r = s.h.Run(args);
    EXPECT_EQ(r.ExitCode, 2) << ::testing::PrintToString(args) << r.Stdout << r.Stderr;
    EXPECT_TRUE(contains(r.Stderr, "2 keys in keyring \"ring\" have the fingerprint \"" + s.fingerprint +
                                       "\"; name one by ID: file:k1-copy.p12, file:k1.p12"))
        << r.Stderr;
  }
  EXPECT_EQ(contentOf(s.pe), before);
  EXPECT_TRUE(base::PathExists(s.h.File("keys/k1.p12")));
  EXPECT_TRUE(base::PathExists(s.h.File("keys/k1-copy.p12")));
  r = s.h.Run({"remove", "--key", "file:k1-copy.p12", "--yes"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_FALSE(base::PathExists(s.h.File("keys/k1-copy.p12")));
}

// The names of the files of each watched folder opened while `fn` ran, one
// entry per opening.
std::map<std::string, std::vector<std::string>> filesOpened(const std::vector<std::string>& dirs,
                                                             const std::function<void()>& fn) {
  std::map<std::string, std::vector<std::string>> out;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd < 0) return out;
  std::map<int, std::string> byWatch;
  for (const std::string& d : dirs) byWatch[::inotify_add_watch(fd, d.c_str(), IN_OPEN)] = d;
  fn();
  alignas(inotify_event) char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len > 0 && !(e->mask & IN_ISDIR)) out[byWatch[e->wd]].push_back(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  return out;
}

// Signing with one key of the keyring in use, named by label or ID, reads that
// key's file and no other key file of it or of another keyring.
TEST(CliKeyringTruth, SigningReadsOnlyTheKeyFileItUses) {
  SigningHome s;
  for (const char* label : {"k2", "k3"}) {
    ASSERT_EQ(s.h.Run({"generate", "--algorithm", "ECDSA P-256", "--label", label}).ExitCode, 0);
  }
  ASSERT_EQ(s.h.Run({"keyring", "add", "--type", "file", "--path", s.h.File("others"), "other"}).ExitCode, 0);
  ASSERT_EQ(s.h.Run({"generate", "--keyring", "other", "--algorithm", "ECDSA P-256", "--label", "o1"}).ExitCode, 0);
  for (const std::string& key : {std::string("k1"), s.id}) {
    SCOPED_TRACE(key);
    RunResult r;
    auto opened = filesOpened({s.h.File("keys"), s.h.File("others")},
                              [&] { r = s.h.Run({"sign", s.pe, "--key", key, "--force"}); });
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    // A file written in the last two seconds is read a second time, to
    // compare its content: the names read, not the count, are the point.
    std::vector<std::string> names = opened[s.h.File("keys")];
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names, std::vector<std::string>{"k1.p12"});
    EXPECT_TRUE(opened[s.h.File("others")].empty()) << ::testing::PrintToString(opened[s.h.File("others")]);
  }
  // The listing still reads and shows them all.
  base::Json listed = s.h.RunJSON({"keys"});
  EXPECT_EQ(listed["data"].size(), 3u) << listed.dump();
}

// A key file whose public half is another key's is listed as unusable, and
// signing with it fails and leaves the file as it was.
TEST(CliKeyringTruth, AKeyFileOfTwoKeysIsUnusableAndSignsNothing) {
  SigningHome s;
  writeMismatchedECKey(s.h.File("keys/mixed.pem"));
  RunResult r = s.h.Run({"keys"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "key file cannot be used: " + s.h.File("keys/mixed.pem") +
                                     ": its public key is not the private key's"))
      << r.Stderr;
  EXPECT_FALSE(contains(r.Stdout, "mixed")) << r.Stdout;
  base::Json env = s.h.RunJSON({"keys"}, &r);
  ASSERT_TRUE(env["warnings"].is_array()) << env.dump();
  EXPECT_TRUE(contains(env["warnings"][0].get<std::string>(), "mixed.pem")) << env.dump();

  const std::string before = contentOf(s.pe);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sign", s.pe, "--key", "mixed"},
                                               {"sign", s.pe, "--keyring", "ring", "--key", "mixed"}}) {
    r = s.h.Run(args);
    EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
    EXPECT_TRUE(contains(r.Stderr, "key \"mixed\" cannot be used: " + s.h.File("keys/mixed.pem"))) << r.Stderr;
    EXPECT_FALSE(contains(r.Stdout, "Signed successfully")) << r.Stdout;
  }
  EXPECT_EQ(contentOf(s.pe), before);

  // A key without a certificate signs, and is told its certificate is made up.
  std::string openssl = RequireProgram("openssl", "openssl");
  ASSERT_EQ(tolvane::testing::Run({openssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                   "-out", s.h.File("keys/bare.pem")})
                .ExitCode,
            0);
  ASSERT_EQ(::chmod(s.h.File("keys/bare.pem").c_str(), 0600), 0);
  r = s.h.Run({"sign", s.pe, "--key", "bare"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "key \"bare\" has no certificate: the signature carries a throwaway self-signed one"))
      << r.Stderr;
}

// The mistakes a new user makes: each is refused with its exit code and a
// message that says what is wrong, and no file changes.
TEST(CliKeyringTruth, MistakesAreRefusedAndChangeNoFile) {
  std::string gs = RequireProgram("gs", "ghostscript");
  SigningHome s;
  const std::string pdf = s.h.File("report.pdf");
  ASSERT_EQ(tolvane::testing::Run({gs, "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOutputFile=" + pdf, "-c",
                                   "/Helvetica findfont 20 scalefont setfont 72 720 moveto (Report) show showpage"})
                .ExitCode,
            0);
  // Signed once each: a second signing is the mistake.
  const std::string signedPE = s.h.File("signed.exe"), signedPDF = s.h.File("signed.pdf");
  ASSERT_EQ(s.h.Run({"sign", s.pe, "--key", "k1", "--output", signedPE}).ExitCode, 0);
  ASSERT_EQ(s.h.Run({"sign", pdf, "--key", "k1", "--output", signedPDF}).ExitCode, 0);
  struct Row {
    std::vector<std::string> args;
    int exit;
    std::string message;  // part of standard error
  };
  for (const Row& row : std::vector<Row>{
           {{"sign", s.pe, pdf, "--key", "k1"}, 2, "sign takes one file, and 2 were given (" + s.pe + ", " + pdf + ")"},
           {{"verify", s.pe, pdf}, 2, "accepts at most 1 arg(s), received 2"},
           {{"sign", s.pe, "--format", "nosuch", "--key", "k1"}, 2, "unknown format \"nosuch\" (accepted: "},
           {{"sing", s.pe, "--key", "k1"}, 2, "unknown command \"sing\" for \"tolvane\"; did you mean \"sign\"?"},
           {{"keyring", "lst"}, 2, "unknown command \"lst\" for \"tolvane keyring\""},
           {{"sign", s.pe, "--key", "nosuch"}, 4, "no key \"nosuch\" in any keyring"},
           // --force adds a signature to a PDF and replaces an Authenticode one.
           {{"sign", signedPDF, "--key", "k1"}, 2, "already signed — pass --force to add another signature"},
           {{"sign", signedPE, "--key", "k1"}, 2, "already signed — pass --force to replace the signature"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    std::map<std::string, std::string> before;
    for (const std::string& f : {s.pe, pdf, signedPE, signedPDF}) before[f] = contentOf(f);
    RunResult r = s.h.Run(row.args);
    EXPECT_EQ(r.ExitCode, row.exit) << r.Stdout << r.Stderr;
    EXPECT_TRUE(contains(r.Stderr, row.message)) << r.Stderr;
    for (const auto& [f, bytes] : before) EXPECT_EQ(contentOf(f), bytes) << f;
  }

  // A settings file that does not read is named, not taken for "no keyring in
  // use"; choosing the keyring again writes it anew.
  const std::string settings = s.h.ConfigHome() + "/settings.json";
  for (const std::string& text : {std::string("{\"defaultKeyring\": "), std::string("{\"defaultKeyring\": 5}")}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(base::WriteFile(settings, text, 0600));
    const std::string pe = contentOf(s.pe);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"keys"}, {"sign", s.pe, "--key", "k1"}}) {
      RunResult r = s.h.Run(args);
      EXPECT_EQ(r.ExitCode, 2) << r.Stdout << r.Stderr;
      EXPECT_TRUE(contains(r.Stderr, "parse settings " + settings + ": invalid configuration file: ")) << r.Stderr;
    }
    EXPECT_EQ(contentOf(s.pe), pe);
  }
  EXPECT_EQ(s.h.Run({"keyring", "use", "ring"}).ExitCode, 0);
  EXPECT_EQ(s.h.Run({"keys"}).ExitCode, 0);
}

// A file the user may not write is not replaced through its writable folder:
// its owner and bytes stay. Root may write any file, so root without the
// capability that lets it runs the command.
TEST(CliKeyringTruth, AFileTheUserMayNotWriteIsNotReplaced) {
  SigningHome s;
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    prefix = {RequireProgram("setpriv", "util-linux"), "--bounding-set", "-dac_override", "--"};
    ASSERT_EQ(::chown(s.pe.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(s.pe.c_str(), 0644), 0);
  } else {
    ASSERT_EQ(::chmod(s.pe.c_str(), 0444), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(s.pe.c_str(), &before), 0);
  const std::string bytes = contentOf(s.pe);
  std::vector<std::string> args = prefix;
  for (const char* a : {"sign", "", "--key", "k1"}) args.push_back(a);
  args[prefix.size() + 1] = s.pe;
  args.insert(args.begin() + static_cast<long>(prefix.size()), program());
  RunResult r = s.h.RunProgram(args);
  EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "write " + s.pe + ": Permission denied")) << r.Stderr;
  struct stat after {};
  ASSERT_EQ(::stat(s.pe.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(contentOf(s.pe), bytes);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(s.h.path())) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace tolvane::clitest
