// RSA-PSS through the module as hosts ask for it: pkcs11-tool's hash-and-sign
// and raw PSS with the salt lengths it is given, p11tool's and jarsigner's PSS
// signatures, each judged by openssl or the host's own verifier; parameters the
// key or the mechanism cannot take are refused; and a keyring without an RSA
// key pair offers no PSS at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkcs11_module_fixtures.h"

namespace tolvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// SetUp leaves an RSA key id and a file `data`; the signing tests built on pkcs11-tool write
// signatures beside it and hand them to OpenSSLVerify for an independent verdict.
class ModulePSS : public ::testing::Test {
 protected:
  ModuleInstall in;
  void SetUp() override {
    if (RequireProgram("pkcs11-tool", "opensc").empty() || RequireProgram("openssl", "openssl").empty()) GTEST_SKIP();
    in.AddFileKeyring();
    auto objs = in.Tool({"-O"});
    ASSERT_EQ(objs.ExitCode, 0) << objs.Stderr;
    in.rsaID = PrivateKeyID(objs.Stdout, "rsa");
    // A fatal failure in SetUp keeps the test body from running, so no test signs with an empty
    // id.
    ASSERT_FALSE(in.rsaID.empty()) << objs.Stdout;
    WriteText(in.dir.File("data"), "signed with RSA-PSS through the module\n");
  }

  // openssl's verdict on a PSS signature over the file `data` (or a digest of it, `raw`).
  RunResult OpenSSLVerify(const std::string& hash, int salt, const std::string& sig, bool raw = false) {
    // These options serve the dgst branch. The salt length is always spelled out, because openssl
    // would otherwise recover whatever length the signature has and accept it. MGF1 uses the
    // message hash, as the signing calls do.
    std::vector<std::string> opts = {"-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                     "rsa_pss_saltlen:" + std::to_string(salt), "-sigopt", "rsa_mgf1_md:" + hash};
    // Here the caller must already have written the file `digest`. pkeyutl takes it as it is,
    // whereas dgst would hash it a second time; the digest option tells it which hash the bytes
    // came from.
    if (raw) {
      std::vector<std::string> argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", in.dir.File("rsa.pub"),
                                       "-in", in.dir.File("digest"), "-sigfile", sig, "-pkeyopt", "digest:" + hash,
                                       "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt",
                                       "rsa_pss_saltlen:" + std::to_string(salt)};
      return testing::Run(argv);
    }
    std::vector<std::string> argv = {"openssl", "dgst", "-" + hash, "-verify", in.dir.File("rsa.pub")};
    argv.insert(argv.end(), opts.begin(), opts.end());
    // The data file is a positional argument, so it goes last, after every option.
    argv.insert(argv.end(), {"-signature", sig, in.dir.File("data")});
    return testing::Run(argv);
  }
};

TEST_F(ModulePSS, PkcsToolSignaturesCarryTheSaltAskedFor) {
  struct Case {
    std::string mech, hash;
    std::vector<std::string> extra;
    int salt;
  };
  // The last salt comes from the size of the encoded block: 256 bytes less 32 for the SHA-256 hash
  // and 2 fixed bytes leaves 222. Cases with an empty `extra` leave the salt to pkcs11-tool.
  for (const Case& c : std::vector<Case>{
           {"SHA256-RSA-PKCS-PSS", "sha256", {}, 32},  // pkcs11-tool's default: the hash's length
           {"SHA384-RSA-PKCS-PSS", "sha384", {}, 48},
           {"SHA512-RSA-PKCS-PSS", "sha512", {}, 64},
           {"SHA256-RSA-PKCS-PSS", "sha256", {"--salt-len", "20"}, 20},
           {"SHA256-RSA-PKCS-PSS", "sha256", {"--salt-len", "0"}, 0},
           {"SHA256-RSA-PKCS-PSS", "sha256", {"--salt-len", "222"}, 222},  // the most a 2048-bit key has room for
       }) {
    SCOPED_TRACE(c.mech + " salt " + std::to_string(c.salt));
    std::string sig = in.dir.File("pss.sig");
    std::vector<std::string> args = {"--sign", "-m", c.mech, "--id", in.rsaID, "-i", in.dir.File("data"), "-o", sig};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto s = in.Tool(args);
    // Each round reuses pss.sig, so a failed signing must stop here; otherwise the previous
    // round's signature would be judged.
    ASSERT_EQ(s.ExitCode, 0) << s.Stderr;
    auto v = OpenSSLVerify(c.hash, c.salt, sig);
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    EXPECT_THAT(v.Stdout, HasSubstr("Verified OK"));
    // The salt is the one asked for, not merely one openssl's auto-detection finds.
    auto other = OpenSSLVerify(c.hash, c.salt == 0 ? 1 : c.salt - 1, sig);
    // The neighbouring length must fail: a signature with salt 32 is tried with 31. Salt 0 is
    // tried with 1, since openssl reads -1 as "the digest's length" and not as a number of bytes.
    EXPECT_NE(other.ExitCode, 0) << other.Stdout;
    // The module's own verification agrees.
    std::vector<std::string> vargs = {"--verify", "-m", c.mech, "--id", in.rsaID, "-i", in.dir.File("data"),
                                      "--signature-file", sig};
    // The signature does not state its salt length, so the verifier needs the same --salt-len as
    // the signer.
    vargs.insert(vargs.end(), c.extra.begin(), c.extra.end());
    auto mv = in.Tool(vargs);
    EXPECT_EQ(mv.ExitCode, 0) << mv.Stdout << mv.Stderr;
    EXPECT_THAT(mv.Stdout, HasSubstr("Signature is valid"));
  }
}

TEST_F(ModulePSS, RawPSSSignsTheHostsDigest) {
  // Each hash comes in two spellings, openssl's and pkcs11-tool's. The SHA-384 row asks for 20
  // bytes of salt rather than the hash's 48, so a signer that fell back to the hash length would
  // be caught.
  for (auto [hash, tool, salt] : {std::tuple{"sha256", "SHA256", 32}, std::tuple{"sha384", "SHA384", 20},
                                  std::tuple{"sha512", "SHA512", 64}}) {
    SCOPED_TRACE(hash);
    // -binary writes the bare hash, 32, 48 or 64 bytes, rather than hex text. The file name
    // matters, as OpenSSLVerify reads `digest` in its raw mode.
    auto d = testing::Run({"openssl", "dgst", std::string("-") + hash, "-binary", "-out", in.dir.File("digest"),
                  in.dir.File("data")});
    ASSERT_EQ(d.ExitCode, 0) << d.Stderr;
    std::string sig = in.dir.File("raw.sig");
    // RSA-PKCS-PSS does no hashing and its name does not tell which hash was used, so hash, MGF1
    // and salt are all passed explicitly.
    auto s = in.Tool({"--sign", "-m", "RSA-PKCS-PSS", "--hash-algorithm", tool, "--mgf",
                      std::string("MGF1-") + tool, "--salt-len", std::to_string(salt), "--id", in.rsaID, "-i",
                      in.dir.File("digest"), "-o", sig});
    ASSERT_EQ(s.ExitCode, 0) << s.Stderr;
    // The last argument picks the pkeyutl branch, which is why the success text differs from
    // dgst's "Verified OK".
    auto v = OpenSSLVerify(hash, salt, sig, true);
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    EXPECT_THAT(v.Stdout, HasSubstr("Signature Verified Successfully"));
  }
}

TEST_F(ModulePSS, ParametersThatCannotBeAppliedAreRefused) {
  // Only the raw case below signs this file; the others sign `data`.
  auto digest = testing::Run({"openssl", "dgst", "-sha256", "-binary", "-out", in.dir.File("digest"), in.dir.File("data")});
  ASSERT_EQ(digest.ExitCode, 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // A salt of 223 is one byte too many: 223 + 32 + 2 = 257, over the 256 bytes of a 2048-bit key.
  // The test above accepts 222, so the pair pins the limit from both sides.
  for (const Case& c : std::vector<Case>{
           {"MGF1 of another hash", {"-m", "SHA256-RSA-PKCS-PSS", "--mgf", "MGF1-SHA1"}, "CKR_MECHANISM_PARAM_INVALID"},
           {"a salt the key has no room for", {"-m", "SHA256-RSA-PKCS-PSS", "--salt-len", "223"},
            "CKR_MECHANISM_PARAM_INVALID"},
           {"raw PSS, MGF1 of another hash",
            {"-m", "RSA-PKCS-PSS", "--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA512"},
            "CKR_MECHANISM_PARAM_INVALID"},
       }) {
    SCOPED_TRACE(c.name);
    // args[1] is the mechanism name, so each case must begin with -m. The raw case gets a real
    // 32-byte digest, so that its refusal cannot be put down to the input's length.
    std::vector<std::string> args = {"--sign", "--id", in.rsaID, "-i",
                                     in.dir.File(c.args[1] == "RSA-PKCS-PSS" ? "digest" : "data"), "-o",
                                     in.dir.File("refused.sig")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = in.Tool(args);
    EXPECT_NE(r.ExitCode, 0) << r.Stdout;
    EXPECT_THAT(r.Stderr, HasSubstr(c.want));
  }
}

TEST_F(ModulePSS, MechanismsFollowTheKeys) {
  auto withRSA = in.Tool({"-M"});
  ASSERT_EQ(withRSA.ExitCode, 0) << withRSA.Stderr;
  EXPECT_THAT(withRSA.Stdout, HasSubstr("SHA256-RSA-PKCS-PSS"));
  EXPECT_THAT(withRSA.Stdout, HasSubstr("RSA-PKCS-PSS"));

  // The same keyring with its RSA key gone, under the same daemon: ECDSA stays, PSS goes.
  ASSERT_EQ(::unlink((in.keys + "/rsa.pem").c_str()), 0);
  // Nothing is restarted after the file is removed, so this passes only if the mechanism list
  // follows the keys present at the time of the call.
  auto ecOnly = in.Tool({"-M"});
  ASSERT_EQ(ecOnly.ExitCode, 0) << ecOnly.Stderr;
  EXPECT_THAT(ecOnly.Stdout, HasSubstr("ECDSA-SHA256"));
  // The comma ends the name in pkcs11-tool's listing and keeps this from matching
  // SHA256-RSA-PKCS-PSS. The PKCS#1 v1.5 mechanism is expected to stay even without an RSA key.
  EXPECT_THAT(ecOnly.Stdout, HasSubstr("SHA256-RSA-PKCS,"));
  EXPECT_THAT(ecOnly.Stdout, Not(HasSubstr("PSS")));
}

TEST_F(ModulePSS, P11toolSignsAndVerifiesWithPSS) {
  if (RequireProgram("p11tool", "gnutls-bin").empty()) return;
  auto r = testing::Run({"p11tool", "--provider", in.module, "--test-sign", "--sign-params", "rsa-pss",
                "pkcs11:token=file;object=rsa;type=private"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  // Both streams are joined so that the match does not depend on which one p11tool writes its
  // progress to.
  EXPECT_THAT(r.Stdout + r.Stderr, HasSubstr("Signing using RSA-PSS-SHA256... ok"));
  EXPECT_THAT(r.Stdout + r.Stderr, HasSubstr("Verifying against public key in the token... ok"));
}

TEST_F(ModulePSS, JarsignerSignsWithRSASSAPSS) {
  if (RequireProgram("jarsigner", "default-jdk-headless").empty() || RequireProgram("jar", "default-jdk-headless").empty())
    return;
  WriteText(in.dir.File("pkcs11.cfg"), "name = tolvane\nlibrary = " + in.module + "\n");
  // Shared by the jar and jarsigner runs: Dir is what makes the relative names pkcs11.cfg, a.txt
  // and app.jar resolve inside the test's directory.
  RunOptions o;
  o.Dir = in.dir.path();
  o.Timeout = std::chrono::seconds(120);
  WriteText(in.dir.File("a.txt"), "signed with RSASSA-PSS\n");
  ASSERT_EQ(testing::Run({"jar", "cf", "app.jar", "a.txt"}, o).ExitCode, 0);
  // The keystore NONE with type PKCS11 makes jarsigner take its keys from the provider, and the
  // final argument is the alias, here the key's label. The store password is given because
  // jarsigner would otherwise prompt for one.
  auto sign = testing::Run({"jarsigner", "-keystore", "NONE", "-storetype", "PKCS11", "-providerClass",
                   "sun.security.pkcs11.SunPKCS11", "-providerArg", "pkcs11.cfg", "-storepass", "unused", "-sigalg",
                   "RSASSA-PSS", "app.jar", "rsa"},
                  o);
  ASSERT_EQ(sign.ExitCode, 0) << sign.Stdout << sign.Stderr;
  auto verify = testing::Run({"jarsigner", "-verify", "-verbose", "app.jar"}, o);
  EXPECT_EQ(verify.ExitCode, 0) << verify.Stderr;
  EXPECT_THAT(verify.Stdout, HasSubstr("jar verified."));
  // The signature block is a PSS one.
  ASSERT_EQ(testing::Run({"jar", "xf", "app.jar", "META-INF/RSA.RSA"}, o).ExitCode, 0);
  // jarsigner derives the block's file name from the alias in upper case and its extension from
  // the key type, hence RSA.RSA. This call only prints the structure and verifies nothing.
  auto block = testing::Run({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", in.dir.File("META-INF/RSA.RSA")});
  ASSERT_EQ(block.ExitCode, 0) << block.Stderr;
  // "jar verified." would appear for other signature algorithms too, so the algorithm is looked up
  // in the block itself.
  EXPECT_THAT(block.Stdout, HasSubstr("rsassaPss"));
}

}  // namespace
}  // namespace tolvane::testing
