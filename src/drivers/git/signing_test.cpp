/*
 * Runs the helpers behind git's signing program against literal arguments, PEM text, freshly
 * issued certificates and a scratch repository. The trust tests take names and fingerprints from
 * certificates issued in the same run, so no expected value is tied to a stored certificate. What
 * the helpers accept also depends on process state: descriptors that are open, the OpenSSL trust
 * variables and git's configuration variables. Each of those tests therefore sets up its own state
 * before calling the code.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/x509.h"
#include "drivers/git/internal.h"
#include "support/mutate.h"
#include "support/pki.h"
#include "support/support.h"

namespace tolvane::drivers::git {
namespace {

using tolvane::testing::IssueCert;
using tolvane::testing::IssueOptions;
using tolvane::testing::KeyCert;

TEST(StatusWriter, ChoosesTheFirstUsableOffer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The write end of the pipe is a number known to be open, so it can stand in for a descriptor
  // handed over by git.
  const std::string open = std::to_string(fds[1]);
  struct Case {
    std::vector<std::string> args;
    std::FILE* stream;
    int fd;
  };
  // An offer that does not parse or is negative is passed over, so "x" followed by 2 ends at
  // stderr. A number that parses but is not open settles the choice as "no writer".
  for (const Case& c : std::initializer_list<Case>{
           {{"--status-fd=2", "-bsau", "KEY"}, stderr, -1},
           {{"--status-fd", "1", "-bsau", "KEY"}, stdout, -1},
           {{"--status-fd=x", "--status-fd", "2"}, stderr, -1},
           {{"--status-fd=+2"}, stderr, -1},
           {{"--status-fd"}, nullptr, -1},
           {{"--status-fd=-1"}, nullptr, -1},
           {{"-bsau", "KEY"}, nullptr, -1},
           {{"--status-fd=" + open}, nullptr, fds[1]},
           // A number that is not an open descriptor could later name one of our files.
           {{"--status-fd=987"}, nullptr, -1},
           {{"--status-fd=99999999999999999999"}, nullptr, -1},
       }) {
    // The output stream is left at its default, which the descriptor 1 cases expect to be stdout.
    StatusWriter w = statusWriter(c.args);
    EXPECT_EQ(w.stream(), c.stream) << ::testing::PrintToString(c.args);
    EXPECT_EQ(w.fd(), c.fd) << ::testing::PrintToString(c.args);
  }
  writeStatus(StatusWriter::ToFD(fds[1]), "NEWSIG");
  // A default writer is inactive, so this line must leave nothing in the pipe for the read below.
  writeStatus(StatusWriter(), "nowhere");
  ::close(fds[1]);
  char buf[64] = {};
  // The count is 9 for the prefix with its space, 6 for NEWSIG and 1 for the newline. The zeroed
  // buffer ends the string after them.
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 16);
  EXPECT_EQ(std::string(buf), "[GNUPG:] NEWSIG\n");
  ::close(fds[0]);
}

TEST(PEM, SignedMessageFramingAndFirstDecodableBlock) {
  // 100 bytes become 136 base64 characters, so the body has two full lines of 64 and a short one
  // of 8.
  base::Bytes der(100);
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i * 7);
  std::string pem = pemEncode("SIGNED MESSAGE", der);
  EXPECT_TRUE(pem.starts_with("-----BEGIN SIGNED MESSAGE-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END SIGNED MESSAGE-----\n"));
  // The BEGIN line takes 30 characters and its newline one more, so the base64 starts at offset
  // 31.
  EXPECT_EQ(pem.find('\n', 31) - 31, 64u) << "64 characters a line";
  EXPECT_EQ(pemDecodeFirst(base::AsBytes(pem)), der);
  // Any label; headers skipped; a broken block is passed over for the next one.
  std::string other = "junk\n-----BEGIN X-----\n!!!!\n-----END X-----\n-----BEGIN CMS-----\nProc-Type: 4\n\n" +
                      base::Base64Encode(der) + "\n-----END CMS-----\n";
  EXPECT_EQ(pemDecodeFirst(base::AsBytes(other)), der);
  // In turn: empty text, a block whose END line never comes, and text without a marker.
  for (std::string_view none : {"", "-----BEGIN SIGNED MESSAGE-----\nAAAA\n", "no armour here"}) {
    EXPECT_FALSE(pemDecodeFirst(base::AsBytes(none))) << none;
  }
  uint64_t rng = 7;
  // The decoded value is dropped because damaged text may or may not still decode; what counts is
  // that the decoder returns.
  tolvane::testing::ForEachMutation(
      base::AsBytes(pem), ++rng, tolvane::testing::RobustnessIterations(2000),
      [](const tolvane::testing::Mutation& m) { (void)pemDecodeFirst(m.data); }, false);
}

TEST(SigningHelpers, RawMechanismsKeyIDsAndKeyTypes) {
  using namespace keyring;
  struct M {
    Mechanism in, want;
  };
  // Mechanisms that hash and sign with PKCS #1 v1.5 or ECDSA map to the form that leaves hashing
  // to the caller. PSS, EdDSA and ML-DSA must come back unchanged.
  for (const M& m : std::initializer_list<M>{{CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS},
                                             {CKM_SHA1_RSA_PKCS, CKM_RSA_PKCS},
                                             {CKM_SHA224_RSA_PKCS, CKM_RSA_PKCS},
                                             {CKM_SHA512_RSA_PKCS, CKM_RSA_PKCS},
                                             {CKM_ECDSA_SHA384, CKM_ECDSA},
                                             {CKM_ECDSA_SHA1, CKM_ECDSA},
                                             {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS},
                                             {CKM_EDDSA, CKM_EDDSA},
                                             {CKM_ML_DSA, CKM_ML_DSA}}) {
    EXPECT_EQ(rawSignMechanism(m.in), m.want) << MechanismName(m.in);
  }
  EXPECT_EQ(parseKeyID("00000000DEADbeef"), 0xDEADBEEFu);
  // Zero is the failure value. The long entry has 17 hex digits, one more than 64 bits hold, and
  // neither a 0x prefix nor a sign is accepted.
  for (std::string_view bad : {"", "xyz", "0x12", "11112222333344445", "-1"}) EXPECT_EQ(parseKeyID(bad), 0u) << bad;

  CryptokiObject obj;
  obj.Fingerprint = "0123456789abcdef";
  EXPECT_EQ(keyIDFromObj(obj), 0x0123456789ABCDEFu);
  // Only the last 16 characters count: the leading ffff falls away, and the two z characters fill
  // the lowest byte with zero.
  obj.Fingerprint = "ffff0123456789ABCDzz";
  EXPECT_EQ(keyIDFromObj(obj), 0x0123456789ABCD00u) << "other characters count as 0";
  // Fewer than 16 characters give no key ID at all, not a short one.
  obj.Fingerprint = "abc";
  EXPECT_EQ(keyIDFromObj(obj), 0u);

  // Letter case does not matter for key types, unlike the format names checked at the end of this
  // test.
  for (std::string_view ok : {"RSA 2048", "ECDSA P-256", "ecdsa p-521", "ed25519"}) {
    obj.KeyParam = ok;
    EXPECT_TRUE(checkOpenPGPKeyType(obj)) << ok;
  }
  obj.KeyParam = "ML-DSA65";
  auto st = checkOpenPGPKeyType(obj);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "git: key type \"ML-DSA65\" is not supported for OpenPGP signing; supported types: RSA, ECDSA "
            "P-256/P-384/P-521, Ed25519");
  EXPECT_TRUE(ValidFormat("x509"));
  EXPECT_TRUE(ValidFormat("openpgp"));
  EXPECT_FALSE(ValidFormat("X509"));
  EXPECT_FALSE(ValidFormat(""));
}

TEST(SigningHelpers, AvailableSigningKeysListsAtMostEight) {
  // Returns n usable keys named k1 to kn behind two that must never be listed: one without signing
  // usage and one without a label.
  auto objs = [](int n) {
    std::vector<keyring::CryptokiObject> v;
    keyring::CryptokiObject enc;
    enc.Label = "encrypt-only";
    v.push_back(enc);
    keyring::CryptokiObject unnamed;
    unnamed.Usage.Signing = true;
    v.push_back(unnamed);
    for (int i = 1; i <= n; ++i) {
      keyring::CryptokiObject o;
      o.Label = "k" + std::to_string(i);
      o.Usage.Signing = true;
      v.push_back(o);
    }
    return v;
  };
  // With nothing to list the result is empty, without the leading separator, so it can be appended
  // to a message as it is.
  EXPECT_EQ(availableSigningKeys(objs(0)), "");
  EXPECT_EQ(availableSigningKeys(objs(2)), "; available signing keys: k1, k2");
  // Reaching eight names is what adds the ellipsis, so 8 and 12 keys give the same text.
  EXPECT_EQ(availableSigningKeys(objs(8)), "; available signing keys: k1, k2, k3, k4, k5, k6, k7, k8, …");
  EXPECT_EQ(availableSigningKeys(objs(12)), "; available signing keys: k1, k2, k3, k4, k5, k6, k7, k8, …");
}

// A CA, its signer, and a second CA of the same name with its own signer.
struct Chains {
  KeyCert ca, signer, forgedCA, forgedSigner, selfSigned;
};

Chains makeChains() {
  Chains c;
  IssueOptions ca;
  ca.cn = "Test Git CA";
  ca.ca = true;
  c.ca = IssueCert(ca);
  // The same options issue a separate certificate with the same name, so only its key and
  // fingerprint tell it from the first CA.
  c.forgedCA = IssueCert(ca);
  IssueOptions leaf;
  leaf.cn = "Alice";
  leaf.eku = "emailProtection";
  c.signer = IssueCert(leaf, &c.ca);
  c.forgedSigner = IssueCert(leaf, &c.forgedCA);
  leaf.cn = "Self";
  // Without an issuer argument the certificate signs itself; it keeps the emailProtection usage
  // set above.
  c.selfSigned = IssueCert(leaf);
  return c;
}

// Builds the list of certificates a signature carries. X509_dup gives the list its own copy, so
// the KeyCert still owns the original.
std::vector<crypto::X509Ptr> carried(X509* cert) {
  std::vector<crypto::X509Ptr> v;
  v.emplace_back(X509_dup(cert));
  return v;
}

TEST(Trust, PinnedIssuerCertificateNotItsName) {
  Chains c = makeChains();
  ASSERT_EQ(crypto::IssuerDER(c.signer.cert.get()), crypto::IssuerDER(c.forgedSigner.cert.get()))
      << "the forged CA must share the name";
  keyring::CryptokiObject obj;
  obj.Certificate = keyring::CertificatePtr(X509_dup(c.signer.cert.get()), X509_free);
  // The forged CA goes in first, so a lookup that stopped at the first matching name would return
  // the wrong fingerprint.
  obj.CertChain.push_back(keyring::CertificatePtr(X509_dup(c.forgedCA.cert.get()), X509_free));
  obj.CertChain.push_back(keyring::CertificatePtr(X509_dup(c.ca.cert.get()), X509_free));
  const std::string caFpr = crypto::CertFingerprint(c.ca.cert.get());
  EXPECT_EQ(issuerFingerprint(obj), caFpr) << "the chain certificate that signed it, not the first of that name";
  obj.CertChain.clear();
  EXPECT_EQ(issuerFingerprint(obj), crypto::CertFingerprint(c.signer.cert.get())) << "no chain: the signer's own";

  PinnedIssuer pin{crypto::IssuerDER(c.signer.cert.get()), caFpr};
  EXPECT_TRUE(isTrustedSigner(c.signer.cert.get(), carried(c.ca.cert.get()), pin));
  EXPECT_FALSE(isTrustedSigner(c.signer.cert.get(), {}, pin)) << "the pinned certificate must be carried";
  // The issuer name matches the pin, but neither the signer nor the carried CA has the pinned
  // fingerprint.
  EXPECT_FALSE(isTrustedSigner(c.forgedSigner.cert.get(), carried(c.forgedCA.cert.get()), pin));
  EXPECT_FALSE(isTrustedSigner(c.forgedSigner.cert.get(), carried(c.ca.cert.get()), pin))
      << "carrying the real CA does not help a signer it did not sign";
  // A record from before the pin existed trusts nothing by name.
  EXPECT_FALSE(isTrustedSigner(c.signer.cert.get(), carried(c.ca.cert.get()), {pin.NameDER, ""}));
  // An empty pin leaves only the system roots to decide, and the test CA is not among them.
  EXPECT_FALSE(isTrustedSigner(c.signer.cert.get(), carried(c.ca.cert.get()), {}));

  // Here the pin is the signer's own certificate, so nothing has to be carried.
  PinnedIssuer self{crypto::IssuerDER(c.selfSigned.cert.get()), crypto::CertFingerprint(c.selfSigned.cert.get())};
  EXPECT_TRUE(isTrustedSigner(c.selfSigned.cert.get(), {}, self));
}

TEST(Trust, SystemRootsOnlyForSigningPurposes) {
  tolvane::testing::TempDir dir;
  IssueOptions ca;
  ca.cn = "Root For Tests";
  ca.ca = true;
  KeyCert root = IssueCert(ca);
  tolvane::testing::WriteText(dir.File("roots.pem"), tolvane::testing::CertPEM(root.cert.get()));
  // OpenSSL takes its default trust locations from these two variables. Pointing both at the
  // temporary directory makes the test root the only one, whatever the machine has installed.
  tolvane::testing::ScopedEnv env("SSL_CERT_FILE", dir.File("roots.pem"));
  env.Set("SSL_CERT_DIR", dir.path());
  struct Case {
    std::string eku;
    bool want;
  };
  // All of these leaves chain to the root, so the usage alone decides. Neither anyExtendedKeyUsage
  // nor a missing usage counts as permission to sign.
  for (const Case& c : std::initializer_list<Case>{{"codeSigning", true},
                                                  {"emailProtection", true},
                                                  {"serverAuth", false},
                                                  {"serverAuth,clientAuth", false},
                                                  {"anyExtendedKeyUsage", false},
                                                  {"", false}}) {
    IssueOptions leaf;
    leaf.cn = "Leaf " + c.eku;
    leaf.eku = c.eku;
    KeyCert k = IssueCert(leaf, &root);
    EXPECT_EQ(chainsToTrustedRoot(k.cert.get(), {}), c.want) << c.eku;
    // With no pin this must agree with the root check, which is all that is left to ask.
    EXPECT_EQ(isTrustedSigner(k.cert.get(), {}, {}), c.want) << c.eku;
  }
  IssueOptions leaf;
  leaf.cn = "Elsewhere";
  leaf.eku = "codeSigning";
  // The right usage is not enough: this certificate signs itself and does not lead to the test
  // root.
  KeyCert stranger = IssueCert(leaf);
  EXPECT_FALSE(chainsToTrustedRoot(stranger.cert.get(), {}));
}

}  // namespace
}  // namespace tolvane::drivers::git

namespace tolvane::drivers::git {
namespace {

// One git run reads what one run per key read: the last value of a repeated
// key, a key without a value, names in any case, values with spaces, and keys
// that are not set.
TEST(GitConfig, OneRunGivesWhatEachGetGives) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  // The two variables set above shut out system and global settings, so only this repository's
  // file supplies values.
  tolvane::testing::TempDir dir;
  ASSERT_EQ(std::system(("git init -q '" + dir.path() + "'").c_str()), 0);
  // Appending keeps the settings that git init has already written.
  std::FILE* f = std::fopen((dir.path() + "/.git/config").c_str(), "a");
  ASSERT_NE(f, nullptr);
  // Section and key names differ in case on purpose. The second keyring value replaces the first,
  // gpgkeyid has no value, and tolvanex checks that a longer section name is not taken for
  // tolvane.
  std::fputs("[Tolvane]\n\tKeyring = first\n\tkeyring = \"  my ring \"\n\tgpgkeyid\n[tolvane]\n\tKEY = label\n"
             "[gpg]\n\tformat = x509\n[tolvanex]\n\tkey = no\n",
             f);
  std::fclose(f);
  const std::vector<std::string> keys = {"tolvane.keyring", "tolvane.key", "tolvane.format", "gpg.format",
                                         "tolvane.gpgkeyid"};
  auto got = gitConfigGetEach(dir.path(), keys);
  // The size is compared before any indexing, because indexing a map inserts a missing key and
  // would hide it.
  ASSERT_EQ(got.size(), keys.size());
  for (const auto& k : keys) EXPECT_EQ(got[k], gitConfigGet(dir.path(), k)) << k;
  // The quotes in the file preserve the outer spaces, yet the value returned is trimmed.
  EXPECT_EQ(got["tolvane.keyring"], "my ring");
  EXPECT_EQ(got["tolvane.key"], "label");
  EXPECT_EQ(got["gpg.format"], "x509");
  EXPECT_EQ(signFormatOf(got), "x509");
  EXPECT_EQ(got["tolvane.format"], "");
}

}  // namespace
}  // namespace tolvane::drivers::git
