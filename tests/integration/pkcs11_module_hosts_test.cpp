// Real PKCS#11 hosts load the module and reach the keyrings through the daemon
// it starts: pkcs11-tool (info, slots, mechanisms, objects, signatures judged by
// openssl, decryption of openssl's ciphertexts, its own self-test), ssh-keygen
// reading the public keys, p11tool reading the attributes, and the chain down
// to a SoftHSM2 token behind a PKCS#11 keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkcs11_module_fixtures.h"

namespace tolvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fresh fixture, with its own ModuleInstall, is built for each test, so keyring, daemon and
// files are not shared between tests. SetUp's object listing does two jobs: it makes the module
// start the daemon, and it yields the key ids that the tests pass to --id.
class ModuleHosts : public ::testing::Test {
 protected:
  ModuleInstall in;
  void SetUp() override {
    if (RequireProgram("pkcs11-tool", "opensc").empty() || RequireProgram("openssl", "openssl").empty()) GTEST_SKIP();
    in.AddFileKeyring();
    // This has to come before the first Tool call. Together with the check for a positive pid in
    // PkcsToolListsTheKeyring, it shows that loading the module is what brings the daemon up.
    ASSERT_EQ(in.DaemonPid(), 0) << "no daemon before the first call";
    auto objs = in.Tool({"-O"});
    ASSERT_EQ(objs.ExitCode, 0) << objs.Stderr;
    // The ids are looked up by label in the listing and are not asserted here;
    // PkcsToolListsTheKeyring is the test that fails plainly when one is empty.
    in.rsaID = PrivateKeyID(objs.Stdout, "rsa");
    in.ecID = PrivateKeyID(objs.Stdout, "ec");
  }

};

TEST_F(ModuleHosts, PkcsToolListsTheKeyring) {
  EXPECT_GT(in.DaemonPid(), 0) << "the module started the daemon";
  auto info = in.Tool({"-I"});
  ASSERT_EQ(info.ExitCode, 0) << info.Stderr;
  EXPECT_THAT(info.Stdout, HasSubstr("Cryptoki version 3.2"));
  EXPECT_THAT(info.Stdout, HasSubstr("Manufacturer     tolvane"));
  auto slots = in.Tool({"-L"});
  ASSERT_EQ(slots.ExitCode, 0) << slots.Stderr;
  EXPECT_THAT(slots.Stdout, HasSubstr("Slot 0 (0x0): tolvane slot"));
  EXPECT_THAT(slots.Stdout, HasSubstr("token label        : file"));
  auto mechs = in.Tool({"-M"});
  ASSERT_EQ(mechs.ExitCode, 0) << mechs.Stderr;
  // One mechanism for each key type in the keyring, RSA here and EC below.
  EXPECT_THAT(mechs.Stdout, HasSubstr("SHA256-RSA-PKCS"));
  EXPECT_THAT(mechs.Stdout, HasSubstr("ECDSA-SHA256"));
  EXPECT_FALSE(in.rsaID.empty());
  EXPECT_FALSE(in.ecID.empty());
}

TEST_F(ModuleHosts, SignaturesVerifyWithOpenSSL) {
  WriteText(in.dir.File("data"), "signed through the module\n");
  // SHA256-RSA-PKCS hashes its input itself, so pkcs11-tool and openssl dgst are both given the
  // same unhashed data file.
  auto rsa = in.Tool({"--sign", "-m", "SHA256-RSA-PKCS", "--id", in.rsaID, "-i", in.dir.File("data"), "-o",
                      in.dir.File("rsa.sig")});
  ASSERT_EQ(rsa.ExitCode, 0) << rsa.Stderr;
  auto v1 = testing::Run({"openssl", "dgst", "-sha256", "-verify", in.dir.File("rsa.pub"), "-signature", in.dir.File("rsa.sig"),
                 in.dir.File("data")});
  EXPECT_EQ(v1.ExitCode, 0) << v1.Stdout << v1.Stderr;
  EXPECT_THAT(v1.Stdout, HasSubstr("Verified OK"));

  // Cryptoki returns an ECDSA signature as bare r||s, 64 bytes for P-256, while openssl dgst
  // expects a DER sequence. Without --signature-format openssl the verification below would fail
  // on a good signature.
  auto ec = in.Tool({"--sign", "-m", "ECDSA-SHA256", "--signature-format", "openssl", "--id", in.ecID, "-i",
                     in.dir.File("data"), "-o", in.dir.File("ec.sig")});
  ASSERT_EQ(ec.ExitCode, 0) << ec.Stderr;
  auto v2 = testing::Run({"openssl", "dgst", "-sha256", "-verify", in.dir.File("ec.pub"), "-signature", in.dir.File("ec.sig"),
                 in.dir.File("data")});
  EXPECT_EQ(v2.ExitCode, 0) << v2.Stdout << v2.Stderr;

  // A PSS block the daemon would not apply is refused before anything is signed.
  auto pss = in.Tool({"--sign", "-m", "SHA256-RSA-PKCS-PSS", "--mgf", "MGF1-SHA1", "--id", in.rsaID, "-i",
                      in.dir.File("data"), "-o", in.dir.File("pss.sig")});
  // A missing key or file would also give a non-zero exit, so the error name below is what ties
  // the failure to the mechanism's parameters.
  EXPECT_NE(pss.ExitCode, 0);
  EXPECT_THAT(pss.Stderr, HasSubstr("CKR_MECHANISM_PARAM_INVALID"));
}

TEST_F(ModuleHosts, DecryptsOpenSSLCiphertexts) {
  WriteText(in.dir.File("secret"), "wrapped key bytes");
  // With no padding option pkeyutl uses PKCS#1 v1.5, which is what RSA-PKCS undoes below. The
  // 17-byte secret fits either padding: a 2048-bit key takes up to 245 bytes with v1.5 and 190
  // with OAEP over SHA-256.
  auto enc = testing::Run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", in.dir.File("rsa.pub"), "-in",
                  in.dir.File("secret"), "-out", in.dir.File("ct")});
  ASSERT_EQ(enc.ExitCode, 0) << enc.Stderr;
  // No -o is given, so the plaintext comes back on stdout, where HasSubstr tolerates other text
  // around it.
  auto dec = in.Tool({"--decrypt", "-m", "RSA-PKCS", "--id", in.rsaID, "-i", in.dir.File("ct")});
  ASSERT_EQ(dec.ExitCode, 0) << dec.Stderr;
  EXPECT_THAT(dec.Stdout, HasSubstr("wrapped key bytes"));

  // OAEP has two hashes, one for the label and one for MGF1. Both are named, because the
  // decryption must use the same pair to remove the padding.
  auto oaep = testing::Run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", in.dir.File("rsa.pub"), "-pkeyopt",
                   "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256", "-in",
                   in.dir.File("secret"), "-out", in.dir.File("ct2")});
  ASSERT_EQ(oaep.ExitCode, 0) << oaep.Stderr;
  auto dec2 = in.Tool({"--decrypt", "-m", "RSA-PKCS-OAEP", "--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256",
                       "--id", in.rsaID, "-i", in.dir.File("ct2")});
  ASSERT_EQ(dec2.ExitCode, 0) << dec2.Stderr;
  EXPECT_THAT(dec2.Stdout, HasSubstr("wrapped key bytes"));
  // OAEP with SHA-1 is not what the daemon decrypts with: refused, not misdecrypted.
  auto sha1 = in.Tool({"--decrypt", "-m", "RSA-PKCS-OAEP", "--hash-algorithm", "SHA-1", "--mgf", "MGF1-SHA1", "--id",
                       in.rsaID, "-i", in.dir.File("ct2")});
  // ct2 was made with SHA-256, so decrypting it with SHA-1 could not succeed anyway. Only the CKR
  // name below tells a refusal of the parameters from a padding failure.
  EXPECT_NE(sha1.ExitCode, 0);
  EXPECT_THAT(sha1.Stderr, HasSubstr("CKR_MECHANISM_PARAM_INVALID"));
}

TEST_F(ModuleHosts, PkcsToolSelfTestAndAPinThatGoesNowhere) {
  // The digits must be unlikely to turn up in a trace by chance, since the check below searches
  // the whole file for them.
  auto t = in.Tool({"--test", "--login", "--pin", "73914682"});
  EXPECT_EQ(t.ExitCode, 0) << t.Stdout << t.Stderr;
  // The PIN is not sent: neither the module nor the daemon records it anywhere.
  EXPECT_THAT(ReadText(in.home + "/trace.jsonl"), Not(HasSubstr("73914682")));
}

TEST_F(ModuleHosts, SshKeygenPrintsThePublicKeys) {
  if (RequireProgram("ssh-keygen", "openssh-client").empty()) return;
  auto r = testing::Run({"ssh-keygen", "-D", in.module});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // An SSH key blob opens with a four-byte length, 00 00 00 07 for "ssh-rsa", and its three
  // leading zero bytes encode to AAAA in base64.
  EXPECT_THAT(r.Stdout, HasSubstr("ssh-rsa AAAA"));
  EXPECT_THAT(r.Stdout, HasSubstr("ecdsa-sha2-nistp256 AAAA"));
  // The same key as openssl reads from the certificate.
  auto pub = testing::Run({"ssh-keygen", "-i", "-m", "PKCS8", "-f", in.dir.File("ec.pub")});
  ASSERT_EQ(pub.ExitCode, 0) << pub.Stderr;
  // Only the first line, without its newline, is compared, because the module's line may go on
  // with a comment after the key.
  EXPECT_THAT(r.Stdout, HasSubstr(pub.Stdout.substr(0, pub.Stdout.find('\n'))));
}

TEST_F(ModuleHosts, P11toolReadsTheAttributes) {
  if (RequireProgram("p11tool", "gnutls-bin").empty()) return;
  auto r = testing::Run({"p11tool", "--provider", in.module, "--list-all"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_THAT(r.Stdout, HasSubstr("Type: Private key (RSA-2048)"));
  EXPECT_THAT(r.Stdout, HasSubstr("Type: Private key (EC/ECDSA-SECP256R1)"));
  EXPECT_THAT(r.Stdout, HasSubstr("Type: X.509 Certificate (RSA-2048)"));
  // A PKCS#11 URI percent-encodes the id bytes, so "id=%" shows that an id is present without
  // fixing its value.
  EXPECT_THAT(r.Stdout, HasSubstr("token=file;id=%"));
  EXPECT_THAT(r.Stdout, HasSubstr("Label: ec"));
}

// Stands outside the ModuleHosts fixture because it needs a token keyring in place of the file
// keyring. Signing takes the long way, from pkcs11-tool through module and daemon to the token;
// verification goes to the token directly, so the two ends check each other.
TEST(ModuleChain, PkcsToolThroughTheDaemonToSoftHSM) {
  if (RequireProgram("pkcs11-tool", "opensc").empty() || RequireProgram("openssl", "openssl").empty()) return;
  ModuleInstall in;
  in.AddTokenKeyring("5310-pin");
  auto slots = in.Tool({"-L"});
  ASSERT_EQ(slots.ExitCode, 0) << slots.Stderr;
  // The host sees the label "pkcs11", whereas the direct call below addresses the token as
  // "chain".
  EXPECT_THAT(slots.Stdout, HasSubstr("token label        : pkcs11"));
  WriteText(in.dir.File("data"), "down to the token");
  auto objs = in.Tool({"-O"});
  ASSERT_EQ(objs.ExitCode, 0) << objs.Stderr;
  // The id on the host's side is looked up by label, while the direct verification names the
  // token's own id 0b, so the test does not rely on the two being equal.
  std::string id = PrivateKeyID(objs.Stdout, "token rsa");
  ASSERT_FALSE(id.empty()) << objs.Stdout;
  auto sig = in.Tool({"--sign", "-m", "SHA256-RSA-PKCS", "--id", id, "-i", in.dir.File("data"), "-o",
                      in.dir.File("sig")});
  ASSERT_EQ(sig.ExitCode, 0) << sig.Stderr;
  // SoftHSM2 itself judges the signature made on it through the whole chain.
  auto v = in.hsm->Tool("chain", "5310-pin",
                        {"--verify", "-m", "SHA256-RSA-PKCS", "--id", "0b", "-i", in.dir.File("data"),
                         "--signature-file", in.dir.File("sig")});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_THAT(v.Stdout, HasSubstr("Signature is valid"));
}

}  // namespace
}  // namespace tolvane::testing
