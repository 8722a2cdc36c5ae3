// verify without --key finds the signer the signature names in the keyring,
// a detached signature file of two signers verifies with the key of either,
// and an inline-signed message named like a detached signature is told apart:
// the built program in a temporary home with a file keyring of several keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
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

}  // namespace
}  // namespace tolvane
