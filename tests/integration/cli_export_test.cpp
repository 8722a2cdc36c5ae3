// The export commands of the built program over a file keyring whose key
// carries a leaf, an intermediate and a root certificate made by openssl: what
// they print and save, read back by openssl and gpg.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "support/support.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using tolvane::testing::ReadText;
using tolvane::testing::RequireProgram;
using tolvane::testing::RunResult;

std::string program() { return tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed command
// is therefore recorded with its error output, and the caller carries on with the result.
RunResult mustRun(const std::vector<std::string>& argv, const std::string& dir = "") {
  tolvane::testing::RunOptions o;
  o.Dir = dir;
  RunResult r = tolvane::testing::Run(argv, o);
  EXPECT_EQ(r.ExitCode, 0) << ::testing::PrintToString(argv) << "\n" << r.Stderr;
  return r;
}

// The mask keeps the nine permission bits and drops the file type. A file that cannot be examined
// gives -1, which equals no real mode, so a missing file fails a comparison with 0644.
int modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// The PEM blocks of a text, in order.
std::vector<std::string> pemBlocks(const std::string& text) {
  std::vector<std::string> out;
  // The body may hold anything but "-", which base64 text never contains, so a match cannot run on
  // into the next block. The final newline belongs to the match, so joining the blocks gives back
  // the text if nothing stood between them.
  std::regex block("-----BEGIN CERTIFICATE-----\n[^-]*-----END CERTIFICATE-----\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), block); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// The certificates are made once for the whole suite and only read by the tests; each test gets a
// fresh home with its own copy of the key file.
class CliExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created before the check for openssl, since SetUp uses the pointer even when this function
    // returns early.
    pki = new tolvane::testing::TempDir();
    std::string openssl = RequireProgram("openssl", "openssl");
    if (openssl.empty()) return;
    const std::string& d = pki->path();
    // Makes only a key and a signing request. The certificate follows in a separate step, because
    // its issuer differs: the root signs "int", and "int" signs "leaf".
    auto req = [&](const std::string& name, const std::string& cn) {
      mustRun({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn},
              d);
    };
    mustRun({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "root.key", "-out", "root.pem", "-days", "365", "-subj", "/CN=Export Test Root"},
            d);
    // `openssl x509 -req` adds no CA mark by itself. Without these extensions the intermediate
    // would not count as an issuer, and the `openssl verify` in the chain test would fail.
    tolvane::testing::WriteText(pki->File("ca.ext"), "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign\n");
    req("int", "Export Test Intermediate");
    // Setting the serial numbers by hand avoids a serial file. The lifetimes shrink down the
    // chain, 365, 300 and 200 days, so the leaf runs out before its issuers do.
    mustRun({openssl, "x509", "-req", "-in", "int.csr", "-CA", "root.pem", "-CAkey", "root.key", "-set_serial", "2",
             "-out", "int.pem", "-days", "300", "-extfile", "ca.ext"},
            d);
    req("leaf", "Release Signer");
    mustRun({openssl, "x509", "-req", "-in", "leaf.csr", "-CA", "int.pem", "-CAkey", "int.key", "-set_serial", "3",
             "-out", "leaf.pem", "-days", "200"},
            d);
    // The public key as openssl writes it, the reference the exported one is compared with.
    mustRun({openssl, "pkey", "-in", "leaf.key", "-pubout", "-out", "leaf.pub"}, d);
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }

  void SetUp() override {
    keysDir = home.path() + "/keys";
    ASSERT_TRUE(base::MkdirAll(keysDir, 0700));
    // The order of the certificates sets their indexes in the tests: leaf 0, intermediate 1, root
    // 2. The file's name gives the key name "release".
    tolvane::testing::WriteText(keysDir + "/release.pem",
                                ReadText(pki->File("leaf.key")) + ReadText(pki->File("leaf.pem")) +
                                    ReadText(pki->File("int.pem")) + ReadText(pki->File("root.pem")),
                                0600);
    config::KeyringConfig k;
    k.Name = "files";
    k.Type = "file";
    k.Path = keysDir;
    ASSERT_TRUE(config::DefaultStore().SaveKeyring(k));
  }

  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    tolvane::testing::RunOptions o;
    o.Timeout = std::chrono::seconds(30);
    // Relative -o names are resolved from the home folder, which is why file() gives the path to
    // expect for them.
    o.Dir = home.path();
    o.Env["HOME"] = home.path();
    o.Env["NO_COLOR"] = "1";
    // No run here opts in to prompts; the failure test counts on a missing --key being reported as
    // an error.
    o.Env["TOLVANE_INTERACTIVE"] = std::nullopt;
    o.Env["TOLVANE_KEYRING"] = std::nullopt;
    return tolvane::testing::Run(args, o);
  }

  // What openssl says of a certificate file: subject and SHA-256 fingerprint.
  static std::string identity(const std::string& certFile) {
    // The fingerprint is a hash over the encoded certificate, so two files agree here when they
    // hold the same certificate, whatever text surrounds it.
    RunResult r = mustRun({"openssl", "x509", "-in", certFile, "-noout", "-subject", "-fingerprint", "-sha256"});
    return r.Stdout;
  }

  std::string file(const std::string& name) const { return home.path() + "/" + name; }

  static inline tolvane::testing::TempDir* pki = nullptr;
  tolvane::testing::ScopedHome home;
  std::string keysDir;
};

TEST_F(CliExport, PublicKeyPrintedAndSavedAsOpenSSLReadsIt) {
  RunResult r = run({"export", "public-key", "--keyring", "files", "--key", "release"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  const std::string pem = ReadText(pki->File("leaf.pub"));
  // On standard output a short summary comes before the PEM text; the saved file below must hold
  // the PEM text alone.
  EXPECT_EQ(r.Stdout, "  Algorithm: ECDSA\n  Curve:     P-256\n\n" + pem);

  // No folder "out" exists, so the system would refuse this path as written. The expected message
  // shows that it is shortened to release.pub and made absolute before the file is opened.
  r = run({"export", "pub", "--keyring", "files", "--key", "release", "-o", "out/../release.pub"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "\n  ✓ Public key saved to " + file("release.pub") + "\n");
  EXPECT_EQ(modeOf(file("release.pub")), 0644);
  EXPECT_EQ(ReadText(file("release.pub")), pem);
  RunResult shown = mustRun({"openssl", "pkey", "-pubin", "-in", file("release.pub"), "-text", "-noout"});
  EXPECT_THAT(shown.Stdout, HasSubstr("NIST CURVE: P-256"));

  // The key found without naming its keyring.
  r = run({"export", "pubkey", "--key", "release"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  // Only the PEM text is looked for, as this run names no keyring and the lines around the key are
  // not the point.
  EXPECT_THAT(r.Stdout, HasSubstr(pem));
}

TEST_F(CliExport, CertificatesSavedAndTheChainVerifiedByOpenSSL) {
  RunResult r = run({"export", "cert", "--keyring", "files", "--key", "release", "-o", "leaf.pem"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "\n  ✓ Certificate saved to " + file("leaf.pem") + "\n");
  EXPECT_EQ(modeOf(file("leaf.pem")), 0644);
  EXPECT_EQ(identity(file("leaf.pem")), identity(pki->File("leaf.pem")));
  EXPECT_THAT(identity(file("leaf.pem")), HasSubstr("CN = Release Signer"));

  r = run({"export", "certificate", "--keyring", "files", "--key", "release", "--chain", "-o", "chain.pem"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "\n  ✓ Certificate chain saved to " + file("chain.pem") + "\n");
  std::string chain = ReadText(file("chain.pem"));
  std::vector<std::string> blocks = pemBlocks(chain);
  ASSERT_EQ(blocks.size(), 3u) << chain;
  // Equality with the whole text proves that no headings or blank lines stand between, before or
  // after the blocks.
  EXPECT_EQ(blocks[0] + blocks[1] + blocks[2], chain) << "back to back, nothing between";
  tolvane::testing::WriteText(file("p-leaf.pem"), blocks[0]);
  tolvane::testing::WriteText(file("p-int.pem"), blocks[1]);
  tolvane::testing::WriteText(file("p-root.pem"), blocks[2]);
  // The root is the trust anchor, the intermediate is merely offered as a link, and the leaf is
  // what gets checked. This succeeds only if the blocks came out in the order leaf, intermediate,
  // root.
  RunResult v = mustRun({"openssl", "verify", "-CAfile", file("p-root.pem"), "-untrusted", file("p-int.pem"),
                         file("p-leaf.pem")});
  EXPECT_EQ(v.Stdout, file("p-leaf.pem") + ": OK\n");
  EXPECT_EQ(identity(file("p-root.pem")), identity(pki->File("root.pem")));

  // Standard output carries the same bytes; --index picks one item even with --chain.
  r = run({"export", "cert", "--keyring", "files", "--key", "release", "--chain"});
  EXPECT_EQ(r.Stdout, chain);
  r = run({"export", "cert", "--keyring", "files", "--key", "release", "--chain", "--index", "0"});
  // --index wins over --chain: one block comes out, not three.
  EXPECT_EQ(r.Stdout, blocks[0]);
  r = run({"export", "cert", "--keyring", "files", "--key", "release", "--index", "1", "-o", "int.pem"});
  EXPECT_EQ(r.Stdout, "\n  ✓ Certificate [1] (intermediate) saved to " + file("int.pem") + "\n");
  EXPECT_EQ(identity(file("int.pem")), identity(pki->File("int.pem")));
}

TEST_F(CliExport, JSONWithOutputWritesTheFileAndAnIndexOutOfRangeFailsAlike) {
  RunResult r = run({"export", "cert", "--keyring", "files", "--key", "release", "--json", "-o", "j-leaf.pem"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  auto env = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(env) << r.Stdout;
  // A reference into env, which is given a new document further down, so certs must not be used
  // after that point.
  const base::Json& certs = (*env)["data"]["certificates"];
  ASSERT_EQ(certs.size(), 3u);
  EXPECT_EQ(certs[0]["role"], "leaf");
  EXPECT_EQ(certs[2]["role"], "root");
  EXPECT_EQ(modeOf(file("j-leaf.pem")), 0644);
  // With --json the file still receives only the leaf, while the JSON lists all three
  // certificates.
  EXPECT_EQ(ReadText(file("j-leaf.pem")), certs[0]["pem"].get<std::string>());
  EXPECT_EQ(identity(file("j-leaf.pem")), identity(pki->File("leaf.pem")));

  r = run({"export", "public-key", "--keyring", "files", "--key", "release", "--json", "--output", "j.pub"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  env = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(env) << r.Stdout;
  EXPECT_EQ((*env)["data"]["pem"], ReadText(file("j.pub")));
  EXPECT_EQ(ReadText(file("j.pub")), ReadText(pki->File("leaf.pub")));

  // Three certificates allow the indexes 0 to 2, so 5 is out of range. Both forms must exit with 1
  // and carry the same message, as JSON on standard output or as text on standard error.
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"export", "cert", "--keyring", "files", "--key", "release", "--index", "5",
                                     "-o", "none.pem"};
    if (json) args.push_back("--json");
    r = run(args);
    EXPECT_EQ(r.ExitCode, 1) << json;
    if (json) {
      env = base::ParseJSON(r.Stdout);
      ASSERT_TRUE(env) << r.Stdout;
      EXPECT_EQ((*env)["error"]["code"], "ERROR");
      EXPECT_EQ((*env)["error"]["message"], "chain index 5 out of range (3 certificates)");
      EXPECT_FALSE(env->contains("data"));
    } else {
      EXPECT_THAT(r.Stderr, HasSubstr("✗ Error: chain index 5 out of range (3 certificates)\n"));
    }
    // The failure must come before the output file is created, or an empty none.pem would be left
    // behind.
    EXPECT_FALSE(base::PathExists(file("none.pem")));
  }
}

TEST_F(CliExport, OpenPGPKeyUnderTheHomeFolderReadByGPG) {
  std::string gpg = RequireProgram("gpg", "gnupg");
  if (gpg.empty()) return;
  // The first run, without -o, only supplies the fingerprint that gpg must later find in the saved
  // file.
  RunResult r = run({"export", "gpg-key", "--keyring", "files", "--key", "release"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.Stdout, m, std::regex("Fingerprint: ([0-9A-F]{40})"))) << r.Stdout;
  const std::string fpr = m[1];

  // No shell is involved, so "~" reaches the program unchanged and the program has to replace it
  // with HOME itself.
  r = run({"export", "gpg", "--keyring", "files", "--key", "release", "-o", "~/keys.asc"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "\n  ✓ GPG public key saved to " + file("keys.asc") + "\n");
  EXPECT_EQ(modeOf(file("keys.asc")), 0644);

  // An empty folder of its own keeps gpg away from the keys and settings of whoever runs the test.
  tolvane::testing::TempDir gnupgHome;
  tolvane::testing::RunOptions o;
  o.Env["GNUPGHOME"] = gnupgHome.path();
  RunResult shown = tolvane::testing::Run({gpg, "--batch", "--with-colons", "--show-keys", file("keys.asc")}, o);
  ASSERT_EQ(shown.ExitCode, 0) << shown.Stderr;
  // In gpg's colon format the fingerprint is the tenth field, hence the nine colons after "fpr".
  // The next check finds the key's name as the user ID.
  EXPECT_THAT(shown.Stdout, HasSubstr("\nfpr:::::::::" + fpr + ":\n"));
  EXPECT_THAT(shown.Stdout, HasSubstr("::release::"));
}

TEST_F(CliExport, FailuresAndTheirClasses) {
  struct Case {
    std::vector<std::string> args;
    // The cases tell two classes apart: 2 for a flag that was not given, and 4 for a key or
    // keyring that is not found or a file that cannot be written.
    int exit;
    std::string err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"export", "pub", "--keyring", "files", "--key", "nope"}, 4,
            "object \"nope\" not found in keyring \"files\""},
           {{"export", "pub", "--keyring", "other", "--key", "release"}, 4, "keyring \"other\" not found"},
           {{"export", "pub", "--key", "nope"}, 4, "no key \"nope\" in any keyring; name one with --keyring"},
           {{"export", "cert", "--keyring", "files"}, 2,
            "missing required flag(s): Key (run in a terminal, or pass them as flags)"},
           {{"export", "pub", "--keyring", "files", "--key", "release", "-o", "no/such/dir/k.pem"}, 4,
            "write " + file("no/such/dir/k.pem") + ": "},
       }) {
    RunResult r = run(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.ExitCode, c.exit) << shown << "\n" << r.Stderr;
    // A substring is enough because text may follow: the last case stops at ": ", after which
    // comes the reason for the failed write.
    EXPECT_THAT(r.Stderr, HasSubstr("✗ Error: " + c.err)) << shown;
  }
}

}  // namespace
}  // namespace tolvane
