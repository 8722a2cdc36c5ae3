// Names a signed file or a keyring supplies (a certificate's subject and
// issuer, a key's label) reach the terminal as text: their ESC, BEL and C1 CSI
// are written out in every human line of sign, verify, inspect and keys.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "pe_fixtures.h"
#include "support/pki.h"
#include "support/support.h"

namespace tolvane {
namespace {

using testing::RunResult;

// Retitles the window, clears the screen, and a one-byte CSI (U+009B) for red.
constexpr const char* kHostile = "Evil\x1b]0;PWNED\x07\x1b[2J\xc2\x9b" "31mCo";

// U+009B is searched for as its two UTF-8 bytes, because 0x9b alone can also be the trailing byte
// of a harmless character.
bool rawControls(const std::string& s) {
  return s.find('\x1b') != std::string::npos || s.find('\x07') != std::string::npos ||
         s.find("\xc2\x9b") != std::string::npos;
}

class CliHostileText : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.File("home");
    keys = tmp.File("keys");
    ASSERT_TRUE(base::MkdirAll(home + "/keyrings", 0700));
    ASSERT_TRUE(base::MkdirAll(keys, 0700));
    // The keyring file is written directly, so the setup does not depend on `keyring add`.
    testing::WriteText(home + "/keyrings/k.json",
                       "{\n  \"name\": \"k\",\n  \"type\": \"file\",\n  \"path\": \"" + keys + "\"\n}", 0600);
    testing::IssueOptions o;
    // The root's name carries the sequences too, which puts them in the issuer field of the leaf
    // as well as in its subject.
    o.cn = std::string(kHostile) + " Root";
    o.ca = true;
    testing::KeyCert ca = testing::IssueCert(o);
    // `o` is reused for the leaf: the fields set here replace the root's, and the others carry
    // over.
    o.cn = kHostile;
    o.ca = false;
    o.eku = "codeSigning";
    o.keyKind = "RSA";
    testing::KeyCert leaf = testing::IssueCert(o, &ca);
    // The file name gives this key the plain label "evil", so the commands can select it by
    // ordinary text while its certificate holds the hostile names.
    testing::WriteText(keys + "/evil.pem",
                       testing::KeyPEM(leaf.key.get()) + testing::CertPEM(leaf.cert.get()) +
                           testing::CertPEM(ca.cert.get()),
                       0600);
    // A key whose label (its file name) holds the same sequences.
    testing::WriteText(keys + "/" + kHostile + ".pem", testing::KeyPEM(leaf.key.get()), 0600);
    pe = tmp.File("app.exe");
    testing::PELayout l;
    l.length = 0x1000;
    ASSERT_TRUE(base::WriteFile(pe, testing::MakePE(l)));
  }
  RunResult tolvane(std::vector<std::string> args) {
    args.insert(args.begin(), testing::BuiltProgram("src/cmd/tolvane/tolvane"));
    testing::RunOptions o;
    o.Timeout = std::chrono::seconds(30);
    o.Env["TOLVANE_HOME"] = home;
    o.Env["HOME"] = tmp.path();
    o.Env["XDG_CONFIG_HOME"] = tmp.File("xdg");
    // Colour has to be off: the program's own colour codes start with ESC, and `rawControls()`
    // could not tell them from ones that came out of a name.
    o.Env["NO_COLOR"] = "1";
    for (const char* v : {"TOLVANE_KEYRING", "TOLVANE_INTERACTIVE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) o.Env[v] = std::nullopt;
    return testing::Run(args, o);
  }
  testing::TempDir tmp;
  std::string home, keys, pe;
};

TEST_F(CliHostileText, CertificateNamesReachTheTerminalEscaped) {
  // Signing comes first because the verify and inspect rows below read the signature it puts into
  // `pe`.
  RunResult s = tolvane({"sign", "--keyring", "k", "--key", "evil", pe});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  const RunResult first = s;

  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {"verify", {"verify", pe}},
      {"verify --key", {"verify", "--keyring", "k", "--key", "evil", pe}},
      {"inspect", {"inspect", pe}},
      {"keys", {"keys", "--keyring", "k"}},
      {"keys show", {"keys", "show", "--keyring", "k", "evil"}},
  };
  bool named = false;
  for (const Row& row : rows) {
    // Exit codes are not checked in this loop, since error text must be escaped just as much as
    // normal output.
    RunResult r = tolvane(row.args);
    // ESC is replaced in the failure message so that a failing test does not itself send the
    // sequence to the terminal.
    EXPECT_FALSE(rawControls(r.Stdout)) << row.name << "\n" << base::ReplaceAll(r.Stdout, "\x1b", "<ESC>");
    EXPECT_FALSE(rawControls(r.Stderr)) << row.name << "\n" << base::ReplaceAll(r.Stderr, "\x1b", "<ESC>");
    named = named || (r.Stdout + r.Stderr).find("Evil\\x1b]0;PWNED\\x07\\x1b[2J\\u009b31mCo") != std::string::npos;
  }
  EXPECT_FALSE(rawControls(first.Stdout)) << "sign\n" << base::ReplaceAll(first.Stdout, "\x1b", "<ESC>");
  EXPECT_FALSE(rawControls(first.Stderr)) << "sign\n" << base::ReplaceAll(first.Stderr, "\x1b", "<ESC>");
  EXPECT_TRUE(named) << "the names are shown, written out";
}

}  // namespace
}  // namespace tolvane
