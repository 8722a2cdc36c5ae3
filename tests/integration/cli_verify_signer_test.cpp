// verify without --key finds the signer the signature names in the keyring,
// a detached signature file of two signers verifies with the key of either,
// and an inline-signed message named like a detached signature is told apart:
// the built program in a temporary home with a file keyring of several keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "pe_fixtures.h"
#include "support/pki.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using testing::RunResult;

class CliVerifySigner : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.File("home");
    keys = tmp.File("keys");
    ASSERT_TRUE(base::MkdirAll(home + "/keyrings", 0700));
    ASSERT_TRUE(base::MkdirAll(keys, 0700));
    testing::WriteText(home + "/keyrings/k.json",
                       "{\n  \"name\": \"k\",\n  \"type\": \"file\",\n  \"path\": \"" + keys + "\"\n}", 0600);
    // Listed in this order: the signers below are never the first key.
    for (const char* label : {"alpha", "bravo", "charlie"}) {
      testing::WriteText(keys + "/" + label + ".pem", testing::KeyPEM(testing::GenerateKey("P-256").get()), 0600);
    }
  }
  RunResult tolvane(std::vector<std::string> args) {
    args.insert(args.begin(), testing::BuiltProgram("src/cmd/tolvane/tolvane"));
    testing::RunOptions o;
    o.Timeout = std::chrono::seconds(30);
    o.Env["TOLVANE_HOME"] = home;
    o.Env["HOME"] = tmp.path();
    o.Env["XDG_CONFIG_HOME"] = tmp.File("xdg");
    o.Env["NO_COLOR"] = "1";
    for (const char* v : {"TOLVANE_KEYRING", "TOLVANE_INTERACTIVE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) o.Env[v] = std::nullopt;
    return testing::Run(args, o);
  }
  base::Json json(const RunResult& r) {
    auto j = base::ParseJSON(r.Stdout);
    EXPECT_TRUE(j) << r.Stdout << r.Stderr;
    return j ? *j : base::Json();
  }
  testing::TempDir tmp;
  std::string home, keys;
};

TEST_F(CliVerifySigner, DetachedSignaturesFindTheirSignersInTheKeyring) {
  const std::string data = tmp.File("f");
  testing::WriteText(data, std::string(100000, 'x'));
  for (const char* k : {"bravo", "charlie"}) {
    RunResult s = tolvane({"sign", "--format", "openpgp", "--keyring", "k", "--key", k, "--output",
                           tmp.File(std::string(k) + ".sig"), data});
    ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  }
  // The signer is the second key of the keyring, and no --key names it.
  ASSERT_TRUE(base::Rename(tmp.File("bravo.sig"), tmp.File("f.sig")));
  RunResult v = tolvane({"verify", "--json", "--keyring", "k", tmp.File("f.sig")});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_EQ(json(v)["data"]["valid"], true) << v.Stdout;
  EXPECT_EQ(json(v)["data"]["signer"], "bravo") << v.Stdout;

  // Two signatures in one file, as a signing by two keys at once writes them.
  const std::string both = testing::ReadText(tmp.File("f.sig")) + testing::ReadText(tmp.File("charlie.sig"));
  testing::WriteText(tmp.File("two.sig"), both);
  for (const char* k : {"bravo", "charlie"}) {
    SCOPED_TRACE(k);
    RunResult r = tolvane({"verify", "--json", "--keyring", "k", "--key", k, data, "--signature", tmp.File("two.sig")});
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_EQ(json(r)["data"]["valid"], true) << r.Stdout;
  }
  RunResult all = tolvane({"verify", "--json", "--keyring", "k", data, "--signature", tmp.File("two.sig")});
  EXPECT_EQ(all.ExitCode, 0) << all.Stdout << all.Stderr;
  EXPECT_EQ(json(all)["data"]["signer"], "bravo, charlie") << all.Stdout;
  // A key that signed neither is no signer of the file.
  RunResult alpha = tolvane({"verify", "--keyring", "k", "--key", "alpha", data, "--signature", tmp.File("two.sig")});
  EXPECT_NE(alpha.ExitCode, 0) << alpha.Stdout;

  // Changed data: no key of the keyring verifies it.
  testing::WriteText(data, std::string(100000, 'y'));
  RunResult bad = tolvane({"verify", "--keyring", "k", tmp.File("f.sig")});
  EXPECT_NE(bad.ExitCode, 0) << bad.Stdout;
}

TEST_F(CliVerifySigner, AnInlineSignedMessageIsNotTakenForADetachedSignature) {
  // A one-pass signature packet, then a literal data packet: how an inline
  // signed message begins.
  testing::WriteText(tmp.File("m.sig"), std::string("\x90\x0d\x03\x00\x08\x13", 6) + std::string(10, '\0'));
  testing::WriteText(tmp.File("m"), "data");
  for (std::vector<std::string> args : {std::vector<std::string>{"verify", "--keyring", "k", "--key", "bravo", tmp.File("m.sig")},
                                        {"verify", "--keyring", "k", "--key", "bravo", tmp.File("m"), "--signature",
                                         tmp.File("m.sig")}}) {
    RunResult r = tolvane(args);
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_THAT(r.Stdout + r.Stderr, HasSubstr("inline-signed OpenPGP message")) << r.Stdout << r.Stderr;
    EXPECT_THAT(r.Stdout + r.Stderr, ::testing::Not(HasSubstr("name it with --keyring and --key")));
  }
}

TEST_F(CliVerifySigner, PackagesFindTheirSignersInTheKeyring) {
  if (testing::RequireProgram("dpkg-deb", "dpkg").empty()) return;
  const std::string root = tmp.File("root");
  ASSERT_TRUE(base::MkdirAll(root + "/DEBIAN", 0755));
  testing::WriteText(root + "/DEBIAN/control", "Package: tiny\nVersion: 1.0\nArchitecture: all\n"
                                               "Maintainer: T <t@example.org>\nDescription: tiny\n");
  RunResult b = testing::Run({"dpkg-deb", "--root-owner-group", "--build", root, tmp.File("t.deb")});
  ASSERT_EQ(b.ExitCode, 0) << b.Stderr;
  RunResult s = tolvane({"sign", "--keyring", "k", "--key", "charlie", tmp.File("t.deb")});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  RunResult v = tolvane({"verify", "--json", "--keyring", "k", tmp.File("t.deb")});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_EQ(json(v)["data"]["valid"], true) << v.Stdout;
}

// A signature that carries its signer's certificate, verified with a keyring
// and no --key: the key match is with the keyring's key that made it, not
// with the first one.
TEST_F(CliVerifySigner, AnEmbeddedSignatureIsMatchedWithTheKeyringKeyThatMadeIt) {
  const std::string pe = tmp.File("app.exe");
  ASSERT_TRUE(base::WriteFile(pe, testing::MakePE({})));
  RunResult s = tolvane({"sign", "--keyring", "k", "--key", "charlie", pe});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  RunResult v = tolvane({"verify", "--json", "--keyring", "k", pe});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_EQ(json(v)["data"]["valid"], true) << v.Stdout;
  EXPECT_EQ(json(v)["data"]["matchesKey"], true) << v.Stdout;
  // With --key naming another key, that key is the one compared.
  RunResult other = tolvane({"verify", "--json", "--keyring", "k", "--key", "alpha", pe});
  EXPECT_NE(other.ExitCode, 0) << other.Stdout;
  EXPECT_EQ(json(other)["data"]["matchesKey"], false) << other.Stdout;
}

// The data file of a detached signature cut short while it is checked: an
// error that names the change, not a crash. The signature is a pipe, which
// verify reads after it has mapped the data, so the cut falls in between.
TEST_F(CliVerifySigner, ADataFileCutShortWhileCheckedIsAnErrorNotACrash) {
  const std::string data = tmp.File("big");
  testing::WriteText(data, std::string(1 << 20, 'b'));
  RunResult s = tolvane({"sign", "--format", "openpgp", "--keyring", "k", "--key", "bravo", "--output",
                         tmp.File("big.sig"), data});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  const std::string sig = testing::ReadText(tmp.File("big.sig"));
  const std::string pipe = tmp.File("pipe.sig");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  std::atomic<bool> done{false};
  RunResult v;
  std::thread verify([&] {
    v = tolvane({"verify", "--keyring", "k", "--key", "bravo", data, "--signature", pipe});
    done = true;
  });
  int fd = -1;
  for (int i = 0; i < 30000 && fd < 0 && !done; ++i) {
    fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until verify opens it
    if (fd < 0) ::usleep(1000);
  }
  ASSERT_GE(fd, 0) << "verify did not open the signature";
  ASSERT_EQ(::truncate(data.c_str(), 4096), 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
  ASSERT_EQ(::write(fd, sig.data(), sig.size()), ssize_t(sig.size()));
  ::close(fd);
  verify.join();
  EXPECT_NE(v.ExitCode, -1) << "ended by a signal";
  EXPECT_NE(v.ExitCode, 0) << v.Stdout;
  EXPECT_THAT(v.Stdout + v.Stderr, HasSubstr("the file changed while it was read")) << v.Stdout << v.Stderr;
  EXPECT_THAT(v.Stdout, ::testing::Not(HasSubstr("Signature Valid")));
}

// `from`'s 8 bytes replaced by `to`'s wherever they stand in `path`.
void replaceKeyID(const std::string& path, uint64_t from, uint64_t to) {
  std::string text = testing::ReadText(path), a(8, '\0'), b(8, '\0');
  for (int i = 0; i < 8; ++i) {
    a[size_t(i)] = char(from >> (56 - 8 * i));
    b[size_t(i)] = char(to >> (56 - 8 * i));
  }
  int n = 0;
  for (size_t at = text.find(a); at != std::string::npos; at = text.find(a, at + 8), ++n) text.replace(at, 8, b);
  EXPECT_GT(n, 0) << path;
  testing::WriteText(path, text);
}

// A signature whose issuer key ID is no key of the keyring's (a key made at
// another creation time has another ID): every key is tried, and the one that
// verifies is named. The ID stands in the unsigned part of the signature, so
// the signature itself still holds.
TEST_F(CliVerifySigner, ASignerWhoseKeyIDTheKeyringLacksIsFoundByTryingEachKey) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> programs;  // program, package
    std::function<std::string()> make;                         // the signed file verify is given
  };
  const std::vector<Case> cases = {
      {"detached", {},
       [&] {
         testing::WriteText(tmp.File("d"), std::string(5000, 'd'));
         RunResult s = tolvane({"sign", "--format", "openpgp", "--keyring", "k", "--key", "charlie", "--output",
                                tmp.File("d.sig"), tmp.File("d")});
         EXPECT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
         return tmp.File("d.sig");
       }},
      {"rpm", {{"rpmbuild", "rpm"}},
       [&] {
         testing::WriteText(tmp.File("t.spec"), "Name: t\nVersion: 1\nRelease: 1\nSummary: t\nLicense: MIT\n"
                                                "BuildArch: noarch\n%description\nt\n%install\nmkdir -p "
                                                "%{buildroot}/opt\necho hi > %{buildroot}/opt/hi\n%files\n/opt/hi\n");
         RunResult b = testing::Run({"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + tmp.File("top"), "--define",
                                     "_tmppath " + tmp.File("rtmp"), tmp.File("t.spec")});
         EXPECT_EQ(b.ExitCode, 0) << b.Stderr;
         const std::string pkg = tmp.File("top/RPMS/noarch/t-1-1.noarch.rpm");
         RunResult s = tolvane({"sign", "--keyring", "k", "--key", "charlie", pkg});
         EXPECT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
         return pkg;
       }},
      {"deb", {{"dpkg-deb", "dpkg"}},
       [&] {
         const std::string root = tmp.File("droot");
         EXPECT_TRUE(base::MkdirAll(root + "/DEBIAN", 0755));
         testing::WriteText(root + "/DEBIAN/control", "Package: t\nVersion: 1\nArchitecture: all\n"
                                                      "Maintainer: T <t@example.org>\nDescription: t\n");
         RunResult b = testing::Run({"dpkg-deb", "--root-owner-group", "--build", root, tmp.File("t.deb")});
         EXPECT_EQ(b.ExitCode, 0) << b.Stderr;
         RunResult s = tolvane({"sign", "--keyring", "k", "--key", "charlie", tmp.File("t.deb")});
         EXPECT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
         return tmp.File("t.deb");
       }},
  };
  const uint64_t elsewhere = 0x0123456789ABCDEFull;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool missing = false;
    for (auto [p, pkg] : c.programs) missing = missing || testing::RequireProgram(p, pkg).empty();
    if (missing) continue;
    const std::string file = c.make();
    RunResult ins = tolvane({"inspect", "--json", file});
    ASSERT_EQ(ins.ExitCode, 0) << ins.Stdout << ins.Stderr;
    std::string id = json(ins)["data"]["details"].value("signerKeyID", std::string());
    if (id.empty()) {
      // A signature file: gpg names the key ID it gives.
      ASSERT_TRUE(base::MkdirAll(tmp.File("gnupg"), 0700));
      RunResult l = testing::Run({"gpg", "--batch", "--homedir", tmp.File("gnupg"), "--list-packets", file});
      if (size_t at = l.Stdout.find("keyid "); at != std::string::npos) id = l.Stdout.substr(at + 6, 16);
    }
    ASSERT_EQ(id.size(), 16u) << ins.Stdout;
    replaceKeyID(file, std::stoull(id, nullptr, 16), elsewhere);

    RunResult v = tolvane({"verify", "--json", "--keyring", "k", file});
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    EXPECT_EQ(json(v)["data"]["valid"], true) << v.Stdout;
    EXPECT_EQ(json(v)["data"]["signer"], "charlie") << v.Stdout;

    // Without the signer in the keyring: not valid, and the ID it names is said.
    ASSERT_TRUE(base::Rename(keys + "/charlie.pem", tmp.File("charlie.aside")));
    RunResult none = tolvane({"verify", "--keyring", "k", file});
    EXPECT_NE(none.ExitCode, 0) << none.Stdout;
    EXPECT_THAT(none.Stdout + none.Stderr, HasSubstr("issuer key ID 0123456789ABCDEF")) << none.Stdout << none.Stderr;
    ASSERT_TRUE(base::Rename(tmp.File("charlie.aside"), keys + "/charlie.pem"));
  }
}

}  // namespace
}  // namespace tolvane
