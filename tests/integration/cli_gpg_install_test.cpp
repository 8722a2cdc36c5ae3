// `tolvane gpg install`, `validate` and `rm` in a temporary HOME and GNUPGHOME,
// judged by real GnuPG: the card, its stubs, gpgsm's certificates, owner trust.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "drivers/gpg/gpg.h"
#include "gpg_home_fixtures.h"
#include "support/support.h"

namespace tolvane::drivers::gpg {
namespace {

using tolvane::testing::RequireProgram;
using tolvane::testing::RunOptions;
using tolvane::testing::RunResult;
using tolvane::testing::TempDir;
using tolvane::testing::WriteText;

// Sets up a file keyring "k" holding one RSA key with a self-signed CA certificate, next to an
// ordinary secret key of the user, all in temporary homes. The tests then install, validate and
// remove through the built program and ask GnuPG itself what changed: the keyring's key must
// appear as a card key, and the user's own key must come through untouched.
class GpgInstall : public GnuPGHomeTest {
 protected:
  // The directory that the keyring's JSON entry points at, kept here because a test may have to
  // write that entry again.
  std::string keys;
  // SHA-1 fingerprint of the certificate as bare hex digits, the form in which gpgsm lists it and
  // trustlist.txt names it.
  std::string certFpr;

  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, and the test body does not run.
    if (!requirePrograms({{"openssl", "openssl"}})) GTEST_SKIP();
    makeHomes();
    keys = root.File("keys");
    ASSERT_TRUE(base::MkdirAll(keys, 0700));
    // The certificate is a CA and may sign certificates, which is what raises the question of
    // trusting it in trustlist.txt. digitalSignature lets the same key sign, and keyEncipherment
    // lets it serve for encryption.
    RunResult r = tolvane::testing::Run(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root.File("k.pem"), "-out",
         root.File("c.pem"), "-subj", "/CN=Card Signer", "-days", "30", "-addext",
         "keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign", "-addext",
         "basicConstraints=critical,CA:TRUE"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    // Private key and certificate go into one PEM file, so the keyring finds them together.
    WriteText(keys + "/card.pem", tolvane::testing::ReadText(root.File("k.pem")) +
                                      tolvane::testing::ReadText(root.File("c.pem")), 0600);
    r = tolvane::testing::Run({"openssl", "x509", "-in", root.File("c.pem"), "-noout", "-fingerprint", "-sha1"});
    // openssl prints a label, "=" and byte pairs such as "AB:CD"; the part after "=" without its
    // colons is "ABCD".
    certFpr = base::ReplaceAll(std::string(base::TrimSpace(r.Stdout.substr(r.Stdout.find('=') + 1))), ":", "");
    WriteText(home + "/keyrings/k.json", "{\"name\":\"k\",\"type\":\"file\",\"path\":\"" + keys + "\"}", 0600);
    // The user's own secret key, which setup must leave as it is.
    RunResult gen = gpg({"--passphrase", "", "--quick-gen-key", "Own Key <own@example.org>", "ed25519", "sign", "0"});
    ASSERT_EQ(gen.ExitCode, 0) << gen.Stderr;
  }
};

TEST_F(GpgInstall, InstallValidateRemoveWithRealGnuPG) {
  RunResult inst = tolvane({"gpg", "install", "--keyring", "k", "--yes"});
  ASSERT_EQ(inst.ExitCode, 0) << inst.Stdout << inst.Stderr;

  std::string agentConf = read("gpg-agent.conf");
  size_t n = 0;
  // Each comparison adds 0 or 1, so n counts the lines that set this option. It must be exactly
  // one: a second would compete for the agent's single card daemon.
  for (const auto& l : lines(agentConf)) n += configKey(l) == "scdaemon-program";
  EXPECT_EQ(n, 1u) << agentConf;
  EXPECT_NE(read("scdaemon.conf").find("tolvane-keyring k"), std::string::npos);

  // The serial is computed from the keyring's name and then looked for in gpg's own card status,
  // so both sides have to agree on it.
  const std::string serial = cardSerial({"k"});
  RunResult cs = gpg({"--card-status"});
  ASSERT_EQ(cs.ExitCode, 0) << cs.Stderr;
  EXPECT_NE(cs.Stdout.find(serial), std::string::npos) << cs.Stdout;

  std::string learned;
  // The keygrips that the card itself offers. The stubs in GnuPG's key list are checked against
  // this set.
  std::set<std::string> ours = learnedGrips(&learned);
  ASSERT_FALSE(ours.empty()) << learned;
  RunResult k = gpg({"--with-colons", "--with-keygrip", "-K"});
  ASSERT_EQ(k.ExitCode, 0) << k.Stderr;
  std::vector<std::string> cardFprs = cardKeyFingerprints(k.Stdout, serial);
  ASSERT_EQ(cardFprs.size(), 1u) << k.Stdout;
  bool lastWasStub = false;
  size_t stubGrips = 0;
  for (const auto& l : lines(k.Stdout)) {
    auto f = base::Split(l, ":");
    // In gpg's colon format, field 15 of a sec or ssb record holds the serial number of the card.
    // The grp line with the keygrip comes after its record, so the flag carries the answer over:
    // after a record with our serial the grip must be one of ours, and the user's own key clears
    // the flag again.
    if (f[0] == "sec" || f[0] == "ssb") lastWasStub = f.size() >= 15 && base::ToUpperASCII(f[14]) == serial;
    if (f[0] == "grp" && lastWasStub) {
      EXPECT_TRUE(ours.count(base::ToUpperASCII(f[9]))) << l;
      stubGrips++;
    }
  }
  // Without this the loop would also pass if it had met no stub at all.
  EXPECT_GE(stubGrips, 1u) << k.Stdout;

  RunResult sm = tolvane::testing::Run({"gpgsm", "--batch", "--with-colons", "-K"}, opts());
  EXPECT_NE(sm.Stdout.find(certFpr), std::string::npos) << sm.Stdout << sm.Stderr;
  // The CA certificate was trusted only because --yes was given, and is named.
  EXPECT_NE(read("trustlist.txt").find(certFpr + " S"), std::string::npos);

  // Ultimate trust for the card's key only.
  RunResult ot = gpg({"--export-ownertrust"});
  // Value 6 in the owner trust export means ultimate trust.
  EXPECT_NE(ot.Stdout.find(cardFprs[0] + ":6:"), std::string::npos) << ot.Stdout;
  size_t ultimate = 0;
  // Counts the ultimately trusted keys other than the card's.
  for (const auto& l : lines(ot.Stdout)) ultimate += l.ends_with(":6:") && !l.starts_with(cardFprs[0]);
  RunResult own = gpg({"--with-colons", "--list-keys", "own@example.org"});
  std::string ownFpr;
  for (const auto& l : lines(own.Stdout)) {
    auto f = base::Split(l, ":");
    // The first fpr record belongs to the primary key; those of subkeys follow and are ignored.
    if (f[0] == "fpr" && ownFpr.empty()) ownFpr = f[9];
  }
  // gpg itself makes a key it generated ultimately trusted; setup adds nothing else.
  EXPECT_LE(ultimate, 1u) << ot.Stdout;
  EXPECT_NE(ownFpr, cardFprs[0]);

  RunResult val = tolvane({"gpg", "validate", "--test", "--json"});
  auto env = base::ParseJSON(val.Stdout);
  ASSERT_TRUE(env) << val.Stdout << val.Stderr;
  const auto& checks = (*env)["data"];
  ASSERT_TRUE(checks.is_array()) << val.Stdout;
  std::map<std::string, std::string> byName;
  // The checks are looked up by name, so their order does not matter. A check that is missing
  // reads as an empty status below and fails its comparison.
  for (const auto& c : checks) byName[c["name"].get<std::string>()] = c["status"].get<std::string>();
  EXPECT_EQ(byName["card visible"], "ok") << val.Stdout;
  EXPECT_EQ(byName["secret key stubs"], "ok") << val.Stdout;
  EXPECT_EQ(byName["gpg-agent.conf"], "ok") << val.Stdout;
  EXPECT_EQ(byName["k"], "info-ok") << val.Stdout;
  EXPECT_EQ(val.ExitCode, 0) << val.Stdout << val.Stderr;
  // Under --json the signing test reports on standard error, which keeps standard output a single
  // document.
  EXPECT_NE(val.Stderr.find("sign+verify"), std::string::npos) << val.Stderr;
  // Only keys on the card are put to the test, never the user's own.
  EXPECT_EQ(val.Stderr.find("Own Key"), std::string::npos) << val.Stderr;

  // Another program's line, added after install, survives rm.
  WriteText(gnupg + "/gpg-agent.conf", read("gpg-agent.conf") + "scdaemon-program /usr/lib/other/scd\n", 0600);
  RunResult rm = tolvane({"gpg", "rm", "--yes"});
  ASSERT_EQ(rm.ExitCode, 0) << rm.Stdout << rm.Stderr;
  // Both files are searched as one text: no line of the setup may remain in either, while the
  // foreign line has to be there still.
  std::string after = read("gpg-agent.conf") + read("scdaemon.conf");
  EXPECT_EQ(after.find("tolvane"), std::string::npos) << after;
  EXPECT_NE(after.find("scdaemon-program /usr/lib/other/scd"), std::string::npos) << after;
  // The trust that install gave the CA certificate is withdrawn too.
  EXPECT_EQ(read("trustlist.txt").find(certFpr), std::string::npos);
}

// gpg rm and reset take away what install added, and nothing a user's own
// signing needs: afterwards gpg signs with the ordinary key as before.
TEST_F(GpgInstall, RemovalLeavesSigningWithTheOwnKeyWorking) {
  // Both ways of removal run one after the other in the same homes, so the second round also shows
  // that install works again after a removal.
  for (const std::vector<std::string>& removal :
       {std::vector<std::string>{"gpg", "rm", "--yes"}, std::vector<std::string>{"reset", "--yes"}}) {
    SCOPED_TRACE(removal[0]);
    // Install needs the keyring's entry; it is written again if an earlier removal took it.
    if (!base::PathExists(home + "/keyrings/k.json")) {
      ASSERT_TRUE(base::MkdirAll(home + "/keyrings", 0700));
      WriteText(home + "/keyrings/k.json", "{\"name\":\"k\",\"type\":\"file\",\"path\":\"" + keys + "\"}", 0600);
    }
    RunResult inst = tolvane({"gpg", "install", "--keyring", "k", "--yes"});
    ASSERT_EQ(inst.ExitCode, 0) << inst.Stdout << inst.Stderr;
    const std::string serial = cardSerial({"k"});
    RunResult k = gpg({"--with-colons", "-K"});
    // Noted before the removal, because afterwards gpg no longer lists the card key by which to
    // find it.
    std::vector<std::string> cardFprs = cardKeyFingerprints(k.Stdout, serial);
    ASSERT_EQ(cardFprs.size(), 1u) << k.Stdout;

    RunResult rm = tolvane(removal);
    ASSERT_EQ(rm.ExitCode, 0) << rm.Stdout << rm.Stderr;
    // The files install created held nothing else: they are gone.
    EXPECT_FALSE(base::PathExists(gnupg + "/scdaemon.conf")) << read("scdaemon.conf");
    EXPECT_FALSE(base::PathExists(gnupg + "/gpg-agent.conf")) << read("gpg-agent.conf");
    RunResult after = gpg({"--with-colons", "-K"});
    // The serial is in upper case, so gpg's output is raised to match. No stub may still ask for
    // the card.
    EXPECT_EQ(base::ToUpperASCII(after.Stdout).find(serial), std::string::npos) << after.Stdout;
    RunResult ot = gpg({"--export-ownertrust"});
    // The public key may stay, but not its ultimate trust.
    EXPECT_EQ(ot.Stdout.find(cardFprs[0] + ":6:"), std::string::npos) << ot.Stdout;
    if (removal[0] == "gpg") {
      EXPECT_NE(rm.Stdout.find("Kept the public keys"), std::string::npos) << rm.Stdout;
    } else {
      // reset says what it leaves: the public keys stay in GnuPG's keyring.
      EXPECT_NE(rm.Stdout.find("Kept the public keys"), std::string::npos) << rm.Stdout;
      EXPECT_NE(rm.Stdout.find("No client state remains but the OpenPGP public keys kept above."), std::string::npos)
          << rm.Stdout;
    }

    WriteText(root.File("doc.txt"), "release notes\n");
    // The path is the same in both rounds, and gpg does not simply overwrite an existing output
    // file, so the previous signature is deleted first.
    std::string sig = root.File("doc.txt.sig");
    ::unlink(sig.c_str());
    // No key is named: gpg has to pick its default. A leftover setting that points at the card
    // would make this fail or choose the wrong key.
    RunResult sign = gpg({"--passphrase", "", "--detach-sign", "-o", sig, root.File("doc.txt")});
    ASSERT_EQ(sign.ExitCode, 0) << sign.Stderr;
    RunResult verify = gpg({"--verify", sig, root.File("doc.txt")});
    EXPECT_EQ(verify.ExitCode, 0) << verify.Stderr;
    // Success alone does not say who signed; the name shows that it was the user's own key.
    EXPECT_NE(verify.Stderr.find("Own Key"), std::string::npos) << verify.Stderr;
  }
}

// Without --keyring the keyring in use is the one; with none in use the
// message names the flag.
TEST_F(GpgInstall, TheKeyringInUseStandsInForTheFlag) {
  // The keyring exists, but none has been put in use, and install does not pick it by itself even
  // though it is the only one.
  RunResult none = tolvane({"gpg", "install", "--yes"});
  EXPECT_NE(none.ExitCode, 0);
  EXPECT_NE((none.Stdout + none.Stderr).find("missing required flag: --keyring"), std::string::npos)
      << none.Stdout << none.Stderr;
  ASSERT_EQ(tolvane({"keyring", "use", "k"}).ExitCode, 0);
  RunResult inst = tolvane({"gpg", "install", "--yes"});
  ASSERT_EQ(inst.ExitCode, 0) << inst.Stdout << inst.Stderr;
  // Names the keyring, which shows that the choice came from "keyring use".
  EXPECT_NE(inst.Stdout.find("Configured GPG to use keyring \"k\""), std::string::npos) << inst.Stdout;
  ASSERT_EQ(tolvane({"gpg", "rm", "--yes"}).ExitCode, 0);
}

TEST_F(GpgInstall, WithoutYesOrConsoleCACertificatesAreSkippedWithAWarning) {
  // Leaving out --yes does not stop the install: it finishes with exit code 0 and omits only the
  // step that needs consent.
  RunResult inst = tolvane({"gpg", "install", "--keyring", "k"});
  ASSERT_EQ(inst.ExitCode, 0) << inst.Stdout << inst.Stderr;
  EXPECT_NE(inst.Stderr.find("not trusting CA certificates"), std::string::npos) << inst.Stderr;
  // The warning names the certificate, so the user can tell which one was left out.
  EXPECT_NE(inst.Stderr.find(certFpr), std::string::npos) << inst.Stderr;
  EXPECT_EQ(read("trustlist.txt").find(certFpr), std::string::npos);
}

}  // namespace
}  // namespace tolvane::drivers::gpg
