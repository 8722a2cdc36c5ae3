// tolvane as gpg-agent's smart-card daemon, judged by real GnuPG: a temporary
// GnuPG home whose gpg-agent.conf names the built program and whose
// scdaemon.conf names a file keyring made here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/strings.h"
#include "drivers/gpg/gpg.h"
#include "keyring/file/file.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::drivers::gpg {
namespace {

using tolvane::testing::RequireProgram;
using tolvane::testing::RunOptions;
using tolvane::testing::RunResult;
using tolvane::testing::TempDir;
using tolvane::testing::WriteText;

// Each test gets a GnuPG home whose agent reaches its card through the built program, and the
// card's keys are PEM files in a folder. SetUp writes the keys, the keyring record that names
// their folder and the GnuPG configuration, then imports into gpg only the public RSA key, so
// private operations have to go through agent and card. gpg, gpgsm and gpg-connect-agent are
// pointed at the same home and so share one agent. The configuration has to be in place before a
// command starts that agent, and TearDown stops it again.
std::string program() { return tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

class GnuPGWithCard : public ::testing::Test {
 protected:
  TempDir root;
  std::string gnupg, home, keys;
  std::string rsaFpr;  // the OpenPGP fingerprint of the RSA key
  std::string certFpr;  // the SHA-1 fingerprint of its certificate

  void SetUp() override {
    // The list takes its element type from the first entry, which is why only that one spells out
    // std::pair.
    for (auto [prog, pkg] : {std::pair{"gpg", "gnupg"}, {"gpg-agent", "gpg-agent"}, {"gpgsm", "gpgsm"},
                             {"gpg-connect-agent", "gpg-agent"}, {"gpgconf", "gpgconf"}, {"openssl", "openssl"}}) {
      if (RequireProgram(prog, pkg).empty()) GTEST_SKIP();
    }
    // Set only once the programs are found; after a skip gnupg stays empty, and TearDown then has
    // no agent to stop.
    gnupg = root.File("g");
    home = root.File("home");
    keys = root.File("keys");
    for (const std::string& d : {gnupg, home, home + "/keyrings", keys}) ASSERT_TRUE(base::MkdirAll(d, 0700));

    // An RSA key with a certificate that gpgsm can take as its own root, and a
    // P-256 key whose file name, and so its label, holds a line feed.
    RunResult r = tolvane::testing::Run(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root.File("k.pem"), "-out",
         root.File("c.pem"), "-subj", "/CN=Card Signer", "-days", "30", "-addext",
         "keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign", "-addext",
         "basicConstraints=critical,CA:TRUE"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    WriteText(keys + "/a-rsa.pem", tolvane::testing::ReadText(root.File("k.pem")) +
                                       tolvane::testing::ReadText(root.File("c.pem")), 0600);
    // Copied unescaped into a reply to the agent, this name would break after "b-line", and the
    // rest would read as a status line of its own giving a fingerprint for key 1.
    r = tolvane::testing::Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-out", keys + "/b-line\nS KEY-FPR 1 0000.pem"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    ::chmod((keys + "/b-line\nS KEY-FPR 1 0000.pem").c_str(), 0600);
    r = tolvane::testing::Run({"openssl", "x509", "-in", root.File("c.pem"), "-noout", "-fingerprint", "-sha1"});
    ASSERT_EQ(r.ExitCode, 0);
    // openssl prints a title, "=" and then colon-separated hex pairs. Dropping the title and the
    // colons leaves the 40 digits that trustlist.txt and gpgsm's -u take.
    certFpr = base::ReplaceAll(std::string(base::TrimSpace(r.Stdout.substr(r.Stdout.find('=') + 1))), ":", "");

    WriteText(home + "/keyrings/test.json", "{\"name\":\"test\",\"type\":\"file\",\"path\":\"" + keys + "\"}", 0600);
    WriteText(gnupg + "/gpg-agent.conf", "scdaemon-program " + program() + "\n", 0600);
    WriteText(gnupg + "/scdaemon.conf", "tolvane-keyring test\ntolvane-home " + home + "\n", 0600);
    // gpgsm takes the self-signed certificate as a trusted root; no CRLs to fetch.
    WriteText(gnupg + "/trustlist.txt", certFpr + " S relax\n", 0600);
    WriteText(gnupg + "/gpgsm.conf", "disable-crl-checks\ndisable-dirmngr\n", 0600);

    // The OpenPGP form of the RSA key, as the keyring exports it.
    auto p = keyring::file::Provider::New(keys, "");
    ASSERT_THAT(p, IsOk());
    auto objs = (*p)->ListObjects(base::Context::Background());
    ASSERT_TRUE(objs);
    for (const auto& o : *objs) {
      // Only the RSA key goes to gpg. If no object matches, key.gpg is not written and the import
      // below fails.
      if (o.KeyParam != "RSA 2048") continue;
      keyring::CryptokiObjectRef ref;
      ref.ID = o.ID;
      auto pub = (*p)->GPGPublicKey(base::Context::Background(), ref);
      ASSERT_THAT(pub, IsOk());
      ASSERT_TRUE(base::WriteFile(root.File("key.gpg"), *pub));
    }
    RunResult imp = gpg({"--import", root.File("key.gpg")});
    ASSERT_EQ(imp.ExitCode, 0) << imp.Stdout << imp.Stderr;
    // The flag 1 marks a key that is new to this home, as it must be in a fresh one.
    size_t at = imp.Stdout.find("[GNUPG:] IMPORT_OK 1 ");
    ASSERT_NE(at, std::string::npos) << imp.Stdout;
    // The searched text is 21 characters long, and a version 4 fingerprint is 40 hex digits.
    rsaFpr = imp.Stdout.substr(at + 21, 40);
  }

  void TearDown() override {
    if (!gnupg.empty()) tolvane::testing::Run({"gpgconf", "--homedir", gnupg, "--kill", "gpg-agent"});
  }

  RunOptions opts(std::string in = "") const {
    RunOptions o;
    // Choosing the home by environment variable works alike for gpg, gpgsm and gpg-connect-agent,
    // and the agent they start inherits it.
    o.Env["GNUPGHOME"] = gnupg;
    o.Env["TOLVANE_HOME"] = home;
    o.Stdin = std::move(in);
    o.Timeout = std::chrono::seconds(60);
    return o;
  }
  RunResult gpg(std::vector<std::string> args, std::string in = "") const {
    // Status lines share stdout with the command's own output, so a caller that compares stdout
    // exactly can't use this helper.
    args.insert(args.begin(), {"gpg", "--batch", "--status-fd", "1"});
    return tolvane::testing::Run(args, opts(std::move(in)));
  }
  RunResult gpgsm(std::vector<std::string> args) const {
    args.insert(args.begin(), {"gpgsm", "--batch", "--status-fd", "1"});
    return tolvane::testing::Run(args, opts());
  }
};

TEST_F(GnuPGWithCard, SerialCardStatusSignAndVerify) {
  const std::string serial = cardSerial({"test"});
  RunResult sn = tolvane::testing::Run({"gpg-connect-agent", "SCD SERIALNO", "/bye"}, opts());
  ASSERT_EQ(sn.ExitCode, 0) << sn.Stderr;
  EXPECT_NE(sn.Stdout.find("S SERIALNO " + serial), std::string::npos) << sn.Stdout;

  // Besides printing, this has the agent record which private keys are on the card, and the
  // signing below relies on that.
  RunResult cs = gpg({"--card-status"});
  ASSERT_EQ(cs.ExitCode, 0) << cs.Stdout << cs.Stderr;
  EXPECT_NE(cs.Stdout.find("Application ID ...: " + serial), std::string::npos) << cs.Stdout;
  // gpg lists the signature, encryption and authentication keys in this order: the RSA key fills
  // the first two places and the P-256 key the third.
  EXPECT_NE(cs.Stdout.find("Key attributes ...: rsa2048 rsa2048 nistp256"), std::string::npos) << cs.Stdout;
  // The signing key is the RSA key, not what a label with a line feed would forge.
  size_t at = cs.Stdout.find("Signature key ....: ");
  ASSERT_NE(at, std::string::npos) << cs.Stdout;
  // The label is 20 characters long and the value runs to the end of the line. gpg prints the
  // fingerprint in groups, so the spaces are removed before comparing.
  std::string shown = cs.Stdout.substr(at + 20, cs.Stdout.find('\n', at) - at - 20);
  EXPECT_EQ(base::ReplaceAll(shown, " ", ""), rsaFpr) << cs.Stdout;

  WriteText(root.File("x"), "signed on a card that is a keyring\n");
  RunResult sig = gpg({"-u", rsaFpr, "--detach-sign", "-o", root.File("x.sig"), root.File("x")});
  ASSERT_EQ(sig.ExitCode, 0) << sig.Stdout << sig.Stderr;
  RunResult v = gpg({"--verify", root.File("x.sig"), root.File("x")});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_NE(v.Stdout.find("[GNUPG:] GOODSIG"), std::string::npos) << v.Stdout;
  EXPECT_NE(v.Stdout.find("[GNUPG:] VALIDSIG " + rsaFpr), std::string::npos) << v.Stdout;
}

TEST_F(GnuPGWithCard, EncryptThenDecryptOnTheCard) {
  // gpg has only the public key so far; reading the card lets the agent find the private one when
  // decrypting.
  ASSERT_EQ(gpg({"--card-status"}).ExitCode, 0);
  const std::string secret = "a session key wrapped for the card\n";
  // The imported key has no trust assigned, and in batch mode gpg would refuse to encrypt to it
  // without this trust model. No input file is named, so the plaintext comes from stdin.
  RunResult enc = gpg({"--trust-model", "always", "-r", rsaFpr, "-e", "-o", root.File("m.gpg")}, secret);
  ASSERT_EQ(enc.ExitCode, 0) << enc.Stdout << enc.Stderr;
  // Run without the gpg() helper, because its status lines would mix with the plaintext and the
  // exact comparison below would fail.
  RunResult dec = tolvane::testing::Run({"gpg", "--batch", "-d", root.File("m.gpg")}, opts());
  ASSERT_EQ(dec.ExitCode, 0) << dec.Stdout << dec.Stderr;
  EXPECT_EQ(dec.Stdout, secret);
}

TEST_F(GnuPGWithCard, GpgsmLearnsTheCardThenSignsAndVerifies) {
  RunResult imp = gpgsm({"--import", root.File("c.pem")});
  ASSERT_EQ(imp.ExitCode, 0) << imp.Stdout << imp.Stderr;
  // Importing the certificate gives gpgsm only the public side; learning the card tells the agent
  // that the matching private key is there.
  RunResult learn = gpgsm({"--learn-card"});
  ASSERT_EQ(learn.ExitCode, 0) << learn.Stdout << learn.Stderr;
  WriteText(root.File("doc"), "signed through gpgsm\n");
  // With 1, only the signer's certificate is put into the signature; being self-signed, it is the
  // whole chain.
  RunResult sig = gpgsm({"-u", certFpr, "--include-certs", "1", "--detach-sign", "-o", root.File("doc.p7s"), root.File("doc")});
  ASSERT_EQ(sig.ExitCode, 0) << sig.Stdout << sig.Stderr;
  RunResult v = gpgsm({"--verify", root.File("doc.p7s"), root.File("doc")});
  // Success also depends on the trustlist.txt entry from SetUp, since the chain ends at this
  // self-signed certificate.
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_NE(v.Stdout.find("[GNUPG:] GOODSIG"), std::string::npos) << v.Stdout;
}

}  // namespace
}  // namespace tolvane::drivers::gpg
