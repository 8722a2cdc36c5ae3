// tolvane as git's signing program, judged by git 2.39 itself (its status-line
// parser decides %G? and gpg.minTrustLevel), by openssl cms -verify and by gpg.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "drivers/git/git.h"
#include "git_fixtures.h"
#include "keyring/file/file.h"
#include "signing/openpgp/openpgp.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::gittest {
namespace {

bool has(const std::string& s, std::string_view sub) { return s.find(sub) != std::string::npos; }

// SetUp writes only tolvane.keyring and tolvane.key, so the program can sign but no setup record
// pins an issuer. Tests that need the pin call Install themselves, and useKey switches the signer
// between commits.
class GitSigning : public GitWorld {
 protected:
  void SetUp() override {
    GitWorld::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // lines below would run on a half-built repository.
    if (HasFatalFailure()) return;
    ASSERT_EQ(git({"config", "tolvane.keyring", "test"}).ExitCode, 0);
    useKey("alice");
  }
  // ASSERT works only in functions returning void, and a failure here ends the helper, not the
  // test that called it.
  void useKey(const std::string& label) { ASSERT_EQ(git({"config", "tolvane.key", label}).ExitCode, 0); }
  RunResult commitX509(const std::string& msg) {
    // The -c settings hold for this one command, so the repository's own configuration stays as
    // the test left it. --allow-empty lets a test commit repeatedly without changing a file.
    return git({"-c", "gpg.format=x509", "-c", "gpg.x509.program=" + tolvaneProgram(), "commit", "-S",
                "--allow-empty", "-m", msg});
  }
  // "%G? %GK %GS" as git's parser reads our status lines.
  std::string sigLine(const std::string& rev = "HEAD") {
    // Asking for %G? makes git run the verifying program again on each call, so the letter
    // reflects the trust at the time of reading, not at the time of the commit.
    return gitOut({"-c", "gpg.x509.program=" + tolvaneProgram(), "log", "-1", "--format=%G? %GK %GS", rev});
  }
  std::string certSHA1(const std::string& pem) {
    RunResult r = run({openssl_, "x509", "-in", pem, "-noout", "-fingerprint", "-sha1"});
    std::string f(base::TrimSpace(r.Stdout));
    // openssl prints a title, "=", then pairs such as AB:CD:EF. Cutting after "=" and dropping the
    // colons leaves ABCDEF, the form git shows for an X.509 key.
    f = f.substr(f.find('=') + 1);
    return base::ReplaceAll(f, ":", "");
  }
};

// The commit object without its gpgsig header, and the signature it held.
std::pair<std::string, std::string> splitSignedCommit(const std::string& object) {
  std::string payload, sig;
  bool inSig = false;
  for (const std::string& line : base::Split(object, "\n")) {
    // "gpgsig " is 7 characters long, so substr(7) leaves the armour's first line.
    if (line.starts_with("gpgsig ")) {
      inSig = true;
      sig += line.substr(7) + "\n";
      continue;
    }
    // Git continues a header over several lines by starting each further line with one space,
    // which is not part of the value. The inSig test keeps lines elsewhere that start with a
    // space, as in the message, in the payload unchanged.
    if (inSig && line.starts_with(" ")) {
      sig += line.substr(1) + "\n";
      continue;
    }
    inSig = false;
    // Everything outside the header is put back byte for byte, since the signature covers exactly
    // these bytes. For "a\nb\n" the pieces are "a", "b" and "", which gives "a\nb\n\n", one line
    // end too many.
    payload += line + "\n";
  }
  payload.pop_back();  // Split gave one more (empty) piece after the last line end
  return {payload, sig};
}

TEST_F(GitSigning, X509CommitsAndTagsWithTrustFromThePinnedIssuer) {
  RunResult c = commitX509("first");
  ASSERT_EQ(c.ExitCode, 0) << c.Stderr;
  const std::string object = gitOut({"cat-file", "commit", "HEAD"});
  // The line end in front makes sure that gpgsig starts a header line and is not text inside
  // another one.
  EXPECT_TRUE(has(object, "\ngpgsig -----BEGIN SIGNED MESSAGE-----\n")) << object;

  RunResult v = git({"-c", "gpg.x509.program=" + tolvaneProgram(), "verify-commit", "HEAD"});
  // Without gpg.minTrustLevel git accepts a good signature of unknown trust, so this passes
  // although the issuer is untrusted.
  EXPECT_EQ(v.ExitCode, 0) << v.Stderr;
  EXPECT_TRUE(has(v.Stderr, "tolvane: Good x509 signature (untrusted issuer)")) << v.Stderr;
  const std::string fpr = certSHA1(path("pki/alice.pem"));
  // No setup record and no system root: a good signature of unknown trust.
  EXPECT_EQ(sigLine(), "U " + fpr + " emailAddress=alice@example.com,CN=Alice Signer");

  // The setup pins the issuer: the same commit now reads as good and trusted.
  drivers::git::Instance inst;
  inst.Repo = repo();
  inst.Keyring = "test";
  inst.Key = "alice";
  ASSERT_TRUE(drivers::git::Install(inst, tolvaneProgram()));
  EXPECT_EQ(sigLine(), "G " + fpr + " emailAddress=alice@example.com,CN=Alice Signer");
  // The hash is kept because HEAD moves to the forged commit below.
  const std::string good = gitOut({"rev-parse", "HEAD"});

  // A CA of the same name signs for "Alice Signer": never trusted.
  useKey("mallory");
  // Only tolvane.key has changed; the record still pins the issuer of alice's key. A plain commit
  // is enough now, as Install also set the format, the program and automatic signing.
  ASSERT_EQ(git({"commit", "--allow-empty", "-m", "forged"}).ExitCode, 0) << "commit.gpgsign from the setup";
  // Only the letter is compared. The signature itself is correct, hence U and not B, but the equal
  // CA name must not earn trust.
  EXPECT_EQ(sigLine().substr(0, 2), "U ");
  // With this level git refuses U, so the forged commit fails here while the earlier one passes
  // under the same demand.
  RunResult forged = git({"-c", "gpg.minTrustLevel=fully", "verify-commit", "HEAD"});
  EXPECT_NE(forged.ExitCode, 0) << forged.Stderr;
  RunResult real = git({"-c", "gpg.minTrustLevel=fully", "verify-commit", good});
  EXPECT_EQ(real.ExitCode, 0) << real.Stderr;
  EXPECT_TRUE(has(real.Stderr, "tolvane: Good x509 signature (trusted)")) << real.Stderr;
  EXPECT_TRUE(has(real.Stderr, "            issuer:  Test Git CA\n")) << real.Stderr;

  useKey("alice");
  // The tag names the earlier commit, because HEAD is the forged one at this point.
  RunResult tag = git({"tag", "-s", "v1", "-m", "release one", good});
  ASSERT_EQ(tag.ExitCode, 0) << tag.Stderr;
  EXPECT_TRUE(has(gitOut({"cat-file", "tag", "v1"}), "-----BEGIN SIGNED MESSAGE-----")) << "tag.gpgsign";
  RunResult vt = git({"-c", "gpg.minTrustLevel=fully", "verify-tag", "v1"});
  EXPECT_EQ(vt.ExitCode, 0) << vt.Stderr;

  // openssl judges the signature on its own, with the CA as its only anchor.
  auto [payload, pem] = splitSignedCommit(gitOut({"cat-file", "commit", good}) + "\n");
  // Dropping the armour's marker lines and joining the rest gives one base64 text, so openssl gets
  // plain DER and the armour's label does not matter to it.
  std::string b64;
  for (const std::string& line : base::Split(pem, "\n")) {
    if (!line.empty() && !line.starts_with("-----")) b64 += line;
  }
  auto der = base::Base64Decode(b64);
  ASSERT_TRUE(der) << pem;
  ASSERT_TRUE(base::WriteFile(path("sig.der"), *der));
  tolvane::testing::WriteText(path("payload"), payload);
  // The signature is detached, so the payload comes in through -content. -binary keeps openssl
  // from rewriting its line ends, which would change the signed bytes.
  RunResult ossl = run({openssl_, "cms", "-verify", "-binary", "-inform", "DER", "-in", path("sig.der"), "-content",
                        path("payload"), "-CAfile", caPEM(), "-out", "/dev/null"});
  EXPECT_EQ(ossl.ExitCode, 0) << ossl.Stderr;
  EXPECT_TRUE(has(ossl.Stderr, "Verification successful")) << ossl.Stderr;
  // This CA carries the same name but another key, so a chain matched by name alone would pass
  // here; the check of the certificate's signature must stop it.
  RunResult wrongCA = run({openssl_, "cms", "-verify", "-binary", "-inform", "DER", "-in", path("sig.der"),
                           "-content", path("payload"), "-CAfile", path("pki/forged-ca.pem"), "-out", "/dev/null"});
  EXPECT_NE(wrongCA.ExitCode, 0) << "the forged CA must not verify the real signer";
}

// The first "[GNUPG:] VALIDSIG" line of a status stream, without its prefix.
std::string validSigLine(const std::string& status) {
  for (const std::string& line : base::Split(status, "\n")) {
    // The prefix "[GNUPG:] VALIDSIG " has 18 characters, so the result starts at the fingerprint.
    if (line.starts_with("[GNUPG:] VALIDSIG ")) return line.substr(18);
  }
  // A stream without the line gives "", which the caller must rule out first, or two missing lines
  // would compare as equal.
  return "";
}

// git reads an X.509 signature's status lines as gpgsm's: the fingerprint,
// signing time, expiry and algorithms are the ones gpgsm itself writes for the
// same signature, so %GF, %GP, %GK and %GS show what they show for gpgsm.
TEST_F(GitSigning, X509StatusFieldsAreGpgsmsForTheSameSignature) {
  const std::string gpgsm = tolvane::testing::RequireProgram("gpgsm", "gpgsm");
  ASSERT_EQ(commitX509("fields").ExitCode, 0);
  const std::string fpr = certSHA1(path("pki/alice.pem"));
  // The brackets make an empty field visible: %GP stays empty because the status line for X.509
  // ends without a primary key's fingerprint.
  EXPECT_EQ(gitOut({"-c", "gpg.x509.program=" + tolvaneProgram(), "log", "-1", "--format=[%GF] [%GP] [%GK] [%GS]"}),
            "[" + fpr + "] [] [" + fpr + "] [emailAddress=alice@example.com,CN=Alice Signer]");

  // The lines git reads, from us and from gpgsm, for the commit's signature.
  auto [payload, pem] = splitSignedCommit(gitOut({"cat-file", "commit", "HEAD"}) + "\n");
  // Both programs must judge the same bytes: tolvane reads the payload from standard input through
  // "-", gpgsm reads it from the file.
  tolvane::testing::WriteText(path("commit.sig"), pem);
  tolvane::testing::WriteText(path("payload"), payload);
  RunOptions o;
  o.Stdin = payload;
  RunResult ours = run({tolvaneProgram(), "--status-fd=1", "--verify", path("commit.sig"), "-"}, o);
  ASSERT_EQ(ours.ExitCode, 0) << ours.Stdout << ours.Stderr;
  // A home of its own keeps gpgsm away from the user's certificates and settings.
  ASSERT_TRUE(base::MkdirAll(path("gpgsm-home"), 0700));
  RunOptions g;
  g.Env["GNUPGHOME"] = path("gpgsm-home");
  // gpgsm starts with an empty store, so it is given both the CA and the signer to build the chain
  // from.
  for (const std::string& cert : {caPEM(), path("pki/alice.pem")}) {
    RunResult imp = run({gpgsm, "--batch", "--import", cert}, g);
    ASSERT_EQ(imp.ExitCode, 0) << imp.Stderr;
  }
  // The exit code is not checked: the CA was imported but not marked as trusted, and only the
  // VALIDSIG line matters here.
  RunResult theirs = run({gpgsm, "--batch", "--status-fd", "1", "--verify", path("commit.sig"), path("payload")}, g);
  (void)run({"gpgconf", "--kill", "all"}, g);
  const std::string want = validSigLine(theirs.Stdout);
  ASSERT_FALSE(want.empty()) << theirs.Stdout << theirs.Stderr;
  // The whole line is compared, including the signing time and expiry. That works because both
  // programs read them from one signature and one certificate.
  EXPECT_EQ(validSigLine(ours.Stdout), want) << ours.Stdout;
  // Every field is a real value: the date, an ISO time, the expiry, ECDSA, SHA-256.
  EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(
      "[0-9A-F]{40} [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{8}T[0-9]{6} [0-9]{8}T[0-9]{6} 0 0 301 8 00"))(want))
      << want;
}

TEST_F(GitSigning, SystemRootsVouchOnlyForSigningCertificates) {
  RunOptions o;
  // OpenSSL takes its default roots from this variable, so the test CA plays the part of a system
  // root. Only the log command gets it; signing runs without it.
  o.Env["SSL_CERT_FILE"] = caPEM();
  // Each call signs a new commit with the given key and returns git's letter for it. No setup
  // record exists in this test, so trust can come from the roots alone. The commit is checked with
  // EXPECT because ASSERT cannot be used in a lambda that returns a value.
  auto line = [&](const std::string& key) {
    useKey(key);
    RunResult c = commitX509("by " + key);
    EXPECT_EQ(c.ExitCode, 0) << c.Stderr;
    RunResult r = git({"-c", "gpg.x509.program=" + tolvaneProgram(), "log", "-1", "--format=%G?"}, o);
    return std::string(base::TrimSpace(r.Stdout));
  };
  EXPECT_EQ(line("alice"), "G") << "e-mail protection, chained to a root";
  EXPECT_EQ(line("bob"), "G") << "code signing (RSA), chained to a root";
  // The letter is U and not B: the signature is correct, and only the trust is withheld.
  EXPECT_EQ(line("web"), "U") << "a web server's certificate signs nothing trusted";
}

TEST_F(GitSigning, OpenPGPCommitVerifiesWithGnuPG) {
  std::string gpg = tolvane::testing::RequireProgram("gpg", "gnupg");
  ASSERT_FALSE(gpg.empty());
  // tolvane's own format is set, while gpg.format stays unset because openpgp is git's default.
  ASSERT_EQ(git({"config", "tolvane.format", "openpgp"}).ExitCode, 0);
  RunResult c = git({"-c", "gpg.openpgp.program=" + tolvaneProgram(), "commit", "-S", "--allow-empty", "-m", "pgp"});
  ASSERT_EQ(c.ExitCode, 0) << c.Stderr;
  EXPECT_TRUE(has(gitOut({"cat-file", "commit", "HEAD"}), "gpgsig -----BEGIN PGP SIGNATURE-----"));

  auto p = keyring::file::Provider::New(keysDir(), "");
  ASSERT_THAT(p, IsOk());
  keyring::CryptokiObjectRef ref;
  ref.Label = "alice";
  auto obj = (*p)->GetObject(base::Context::Background(), ref);
  ASSERT_TRUE(obj);
  auto key = (*p)->GPGPublicKey(base::Context::Background(), ref);
  ASSERT_THAT(key, IsOk());
  ASSERT_TRUE(base::WriteFile(path("alice.gpg"), *key));
  // gpg needs the public key first; otherwise it could only report that the key is missing.
  RunResult imp = run({gpg, "--batch", "--import", path("alice.gpg")});
  ASSERT_EQ(imp.ExitCode, 0) << imp.Stderr;
  // A version 4 key ID is derived from the key's creation time as well as its numbers, so the same
  // KeyEpoch must be used here as in the exported key, or the IDs would differ.
  auto body = signing::openpgp::MarshalPublicKeyBody(obj->PublicKey, signing::openpgp::KeyEpoch);
  ASSERT_TRUE(body);
  // The width keeps leading zeros: an ID of 0xAB would print as 00000000000000AB, always 16 digits
  // like gpg's.
  const std::string keyID = base::Sprintf("%016X", signing::openpgp::V4KeyID(body->Body));

  // Verification goes to gpg itself, so tolvane does not get to judge its own signature.
  RunResult v = git({"-c", "gpg.openpgp.program=gpg", "verify-commit", "HEAD"});
  EXPECT_EQ(v.ExitCode, 0) << v.Stderr;
  EXPECT_TRUE(has(v.Stderr, "Good signature from \"alice\"")) << v.Stderr;
  // --raw makes git pass on the program's status lines, on standard error, in place of the
  // readable text.
  RunResult raw = git({"-c", "gpg.openpgp.program=gpg", "verify-commit", "--raw", "HEAD"});
  EXPECT_TRUE(has(raw.Stderr, "[GNUPG:] GOODSIG " + keyID + " alice")) << raw.Stderr;
  EXPECT_EQ(gitOut({"-c", "gpg.openpgp.program=gpg", "log", "-1", "--format=%GK"}), keyID);
}

// The program run by hand with the arguments git gives it.
TEST_F(GitSigning, StreamsStatusLinesAndFailures) {
  RunOptions o;
  // The program finds the repository's configuration through its working directory, since no git
  // process starts it here.
  o.Dir = repo();
  o.Stdin = "tree 0\n\npayload\n";
  ASSERT_EQ(git({"config", "gpg.format", "x509"}).ExitCode, 0);

  // The name after -bsau matches no key and signing still succeeds: the key comes from
  // tolvane.key, not from this argument.
  RunResult r = run({tolvaneProgram(), "--status-fd=2", "-bsau", "ignored"}, o);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(r.Stdout.starts_with("-----BEGIN SIGNED MESSAGE-----\n")) << r.Stdout;
  EXPECT_TRUE(r.Stdout.ends_with("-----END SIGNED MESSAGE-----\n"));
  // Standard error is compared as a whole, so a stray message among the status lines would fail
  // the test.
  EXPECT_EQ(r.Stderr, "[GNUPG:] BEGIN_SIGNING\n[GNUPG:] SIG_CREATED S 1 8 00 0 0\n");
  // r is reused by the next runs, so the signature is copied for the verification cases.
  const std::string sig = r.Stdout;

  // The descriptor may also be a separate argument. With 1 the status lines share standard output
  // with the armour and must come before it.
  r = run({tolvaneProgram(), "--status-fd", "1", "-bsau", "x"}, o);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(r.Stdout.starts_with("[GNUPG:] BEGIN_SIGNING\n[GNUPG:] SIG_CREATED S 1 8 00 0 0\n-----BEGIN SIGNED")) << r.Stdout;

  r = run({tolvaneProgram(), "-bsau", "x"}, o);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(r.Stdout.starts_with("-----BEGIN SIGNED MESSAGE-----\n"));
  EXPECT_EQ(r.Stderr, "") << "no status descriptor, no status lines";

  tolvane::testing::WriteText(path("sig.pem"), sig);
  tolvane::testing::WriteText(path("junk.sig"), "nothing armoured\n");
  tolvane::testing::WriteText(path("broken.sig"), "-----BEGIN SIGNED MESSAGE-----\n!!\n-----END SIGNED MESSAGE-----\n");
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    int exit;
    std::string status;  // expected on standard output (status fd 1)
    std::string err;     // a line expected on standard error
  };
  // The second case leaves out "-", so the payload on standard input does not count and the
  // signature is bad, while the third changes the payload. Junk without armour gives NODATA 1;
  // proper markers around an undecodable body give NODATA 3.
  for (const Case& c : std::initializer_list<Case>{
           {{"--status-fd=1", "--verify", path("sig.pem"), "-"}, o.Stdin, 0,
            "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG ", "tolvane: Good x509 signature (untrusted issuer)"},
           {{"--status-fd=1", "--verify", path("sig.pem")}, o.Stdin, 1, "[GNUPG:] BADSIG 0000000000000000 unknown\n",
            "tolvane: BAD x509 signature: "},
           {{"--status-fd=1", "--verify", path("sig.pem"), "-"}, "changed", 1,
            "[GNUPG:] BADSIG 0000000000000000 unknown\n", "cms verify:"},
           {{"--status-fd=1", "--verify", path("junk.sig"), "-"}, "", 1, "[GNUPG:] NODATA 1\n",
            "tolvane: unrecognized signature format\n"},
           {{"--status-fd=1", "--verify", path("broken.sig"), "-"}, "", 1, "[GNUPG:] NODATA 3\n",
            "git: malformed x509 signature"},
           {{"--status-fd=1", "--verify"}, "", 1, "", "git: --verify: no signature file given"},
           {{"--status-fd=1", "--verify", path("none.sig")}, "", 1, "", "git: read signature: "},
       }) {
    RunOptions vo = o;
    vo.Stdin = c.stdinData;
    // --keyid-format=long precedes each case's arguments and must be accepted without changing the
    // outcome.
    std::vector<std::string> argv = {tolvaneProgram(), "--keyid-format=long"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult vr = run(argv, vo);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(vr.ExitCode, c.exit) << shown << vr.Stderr;
    // Only the start is compared, which leaves the fingerprint and times open. The last two cases
    // expect "", which matches any output, so they rest on the exit code and the error text.
    EXPECT_TRUE(vr.Stdout.starts_with(c.status)) << shown << "\n" << vr.Stdout;
    EXPECT_TRUE(has(vr.Stderr, c.err)) << shown << "\n" << vr.Stderr;
  }

  // No key named: the keyring's first object would sign, whatever it is; refused.
  ASSERT_EQ(git({"config", "tolvane.key", ""}).ExitCode, 0);
  r = run({tolvaneProgram(), "--status-fd=2", "-bsau", "x"}, o);
  EXPECT_EQ(r.ExitCode, 1);
  // Nothing may appear on standard output after a refusal, since that is where the caller looks
  // for the signature.
  EXPECT_EQ(r.Stdout, "");
  EXPECT_TRUE(has(r.Stderr, "git: tolvane.key is not set")) << r.Stderr;
  // The key is checked before signing begins, so not even BEGIN_SIGNING is written.
  EXPECT_FALSE(has(r.Stderr, "[GNUPG:]")) << r.Stderr;

  useKey("nosuch");
  r = run({tolvaneProgram(), "--status-fd=2", "-bsau", "x"}, o);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(has(r.Stderr, "git: signing key \"nosuch\" not found in keyring \"test\"")) << r.Stderr;

  // tolvane.key still says "nosuch", yet the message is about the missing setup: the keyring
  // setting is checked before the key is looked up.
  ASSERT_EQ(git({"config", "--unset", "tolvane.keyring"}).ExitCode, 0);
  r = run({tolvaneProgram(), "--status-fd=2", "-bsau", "x"}, o);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(has(r.Stderr, "git: this repo isn't configured for tolvane signing (run `tolvane git install`)"))
      << r.Stderr;
}

}  // namespace
}  // namespace tolvane::gittest
