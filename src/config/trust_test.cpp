/*
 * Runs the trust store against a real folder on disk: certificates are saved, the folder or its
 * list is then altered, and the outcome is read back through the warning line, the pool and the
 * exact-certificate check. Stores built by the fixture share one temporary home, so two of them in
 * a test see the same files as two runs of the program would. The longer messages are looked up in
 * the trace log, which is kept in that home too. The last test maps list errors to their short
 * reasons and needs no folder.
 */
#include "config/trust.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "support/pki.h"
#include "support/support.h"
#include "trace/trace.h"

namespace tolvane::config {
namespace {

using ::testing::HasSubstr;

crypto::X509Ptr selfSigned(const std::string& cn) { return testing::IssueCert({.cn = cn}).cert; }

// Masks off the file type, so a regular file's 0100600 compares as 0600. A failed stat gives 0,
// which makes the mode expectations fail for a missing file.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Tells a replaced file from an untouched one, which equal text alone cannot do; 0 when stat
// fails.
ino_t inodeOf(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.File("home");
    ASSERT_TRUE(base::MkdirAll(home, 0700));
    // The trace log goes to this test's own home.
    env.Set("TOLVANE_HOME", home);
    // TrustWarning reports these two variables as well, so a value inherited from the developer's
    // shell would break the tests that expect an empty or exact line.
    env.Set("SSL_CERT_FILE", std::nullopt);
    env.Set("SSL_CERT_DIR", std::nullopt);
  }

  // CanonicalDir stays empty, so the store works it out from BaseDir. Passing another `dir` gives
  // a second, independent home.
  TrustStore FileHome(const std::string& dir = "") {
    TrustHome h;
    h.BaseDir = dir.empty() ? home : dir;
    h.FileMode = true;
    return TrustStore(h);
  }
  // Stores made here share the fixture's one fake vault, so a test can look up in it the key that
  // a store has written.
  TrustStore VaultHome() {
    TrustHome h;
    h.BaseDir = home;
    h.Vault = vault;
    return TrustStore(h);
  }
  std::string Dir() const { return home + "/trusted_certs"; }
  std::string Manifest() const { return Dir() + "/manifest.json"; }
  // The name matters: IsTrusted finds a certificate by the fingerprint in its file name, while the
  // pool also takes files with other names.
  std::string Pem(X509* c) const { return Dir() + "/" + CertFingerprint(c) + ".pem"; }
  std::string Trace() const {
    return base::PathExists(trace::FilePath()) ? testing::ReadText(trace::FilePath()) : std::string();
  }

  // Members are destroyed in reverse order, so the environment override ends before the temporary
  // directory goes away.
  testing::TempDir tmp;
  testing::ScopedEnv env;
  std::string home;
  std::shared_ptr<credstore::FakeStore> vault = std::make_shared<credstore::FakeStore>();
};

TEST_F(TrustTest, NoFolder) {
  auto s = FileHome();
  auto pool = s.LoadTrustedCertPool();
  // A missing folder is a success that holds a null pool, so the result and the pointer inside it
  // are checked separately.
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(*pool, nullptr);
  auto c = selfSigned("x");
  EXPECT_FALSE(s.IsTrusted(c.get()));
  EXPECT_EQ(s.TrustWarning(), "");
}

TEST_F(TrustTest, FirstSaveInAFileHome) {
  auto s = FileHome();
  auto c = selfSigned("first");
  ASSERT_TRUE(s.SaveTrustedCert(c.get()));
  EXPECT_EQ(modeOf(Dir()), 0700u);
  EXPECT_EQ(modeOf(Pem(c.get())), 0600u);
  EXPECT_EQ(testing::ReadText(Pem(c.get())), EncodeCertPEM(c.get()));
  EXPECT_EQ(modeOf(Dir() + "/manifest.key"), 0600u);
  std::string key = testing::ReadText(Dir() + "/manifest.key");
  // The file holds the bare key text: a trailing newline would fail the alphabet check below. The
  // HMAC is keyed with these characters as they stand, without decoding them.
  ASSERT_EQ(key.size(), 26u);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(modeOf(Manifest()), 0600u);

  // The list is signed over the canonical folder, a zero byte and the set's JSON.
  std::string fp = CertFingerprint(c.get());
  // The zero byte needs the count constructor, because a "\0" literal would append as an empty C
  // string. The signed JSON ends with a newline, although the manifest file itself does not.
  std::string msg = s.Home().CanonicalDir + std::string(1, '\0') + "{\"" + fp + "\":{}}\n";
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &n);
  EXPECT_EQ(testing::ReadText(Manifest()),
            "{\"certs\":{\"" + fp + "\":{}},\"key\":\"file\",\"mac\":\"" + base::Base64Encode(base::ByteSpan(mac, n)) + "\"}");
  EXPECT_TRUE(s.IsTrusted(c.get()));
  EXPECT_EQ(s.TrustWarning(), "");
  auto pool = s.LoadTrustedCertPool();
  ASSERT_TRUE(pool.has_value() && *pool);
  // The pool holds the system's roots too; Added covers the stored certificates alone, hence 1.
  EXPECT_TRUE((*pool)->HasSystemRoots());
  ASSERT_EQ((*pool)->Added().size(), 1u);
}

TEST_F(TrustTest, VaultHomeKeepsTheKeyInTheCredentialStore) {
  auto s = VaultHome();
  auto c = selfSigned("os");
  ASSERT_TRUE(s.SaveTrustedCert(c.get()));
  EXPECT_FALSE(base::PathExists(Dir() + "/manifest.key"));
  // The account name begins with the canonical folder, so homes that share one credential store
  // have separate keys.
  auto got = vault->Get(s.Home().CanonicalDir + "|trusted_certs:manifestKey");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Secret.size(), 26u);
  EXPECT_THAT(testing::ReadText(Manifest()), HasSubstr("\"key\":\"os\""));
  EXPECT_EQ(s.TrustWarning(), "");
  ASSERT_TRUE(s.RemoveTrustManifestKey());
  EXPECT_FALSE(vault->Get(s.Home().CanonicalDir + "|trusted_certs:manifestKey")->Found);
  // The list and the PEM file are still there, but with the key gone the signature cannot be
  // verified, so the one certificate counts as unchecked.
  EXPECT_THAT(s.TrustWarning(), HasSubstr("1 can't be checked (trust list key missing)"));
}

TEST_F(TrustTest, SavingTheSameCertificateTwiceLeavesTheListAlone) {
  auto s = FileHome();
  auto c = selfSigned("twice");
  ASSERT_TRUE(s.SaveTrustedCert(c.get()));
  // A save that changes nothing must not rewrite the list; a file written anew and renamed into
  // place would show another inode.
  ino_t before = inodeOf(Manifest());
  std::string text = testing::ReadText(Manifest());
  ASSERT_TRUE(s.SaveTrustedCert(c.get()));
  EXPECT_EQ(inodeOf(Manifest()), before);
  EXPECT_EQ(testing::ReadText(Manifest()), text);
}

TEST_F(TrustTest, AdoptsFilesSavedWithoutAList) {
  auto good = selfSigned("good"), misnamed = selfSigned("misnamed");
  // Neither a list nor a key exists yet, which is what allows the store to adopt the files it
  // finds.
  ASSERT_TRUE(base::MkdirAll(Dir(), 0700));
  testing::WriteText(Pem(good.get()), EncodeCertPEM(good.get()), 0600);
  testing::WriteText(Dir() + "/other.pem", EncodeCertPEM(misnamed.get()), 0600);
  auto s = FileHome();
  // This call does the adoption, writing the list and the key, so the checks on those files have
  // to come after it. The file named after its certificate gets listed; other.pem does not and is
  // the 1 in the message.
  EXPECT_EQ(s.TrustWarning(), "trusted certificates: 1 wasn't added by tolvane — details: tolvane trace --cat http");
  EXPECT_THAT(testing::ReadText(Manifest()), HasSubstr(CertFingerprint(good.get())));
  EXPECT_TRUE(base::PathExists(Dir() + "/manifest.key"));
  EXPECT_THAT(Trace(), HasSubstr("trusting unlisted certificate: " + Dir() + "/other.pem (CN=misnamed) wasn't added by tolvane"));
  EXPECT_TRUE(s.IsTrusted(good.get()));
  EXPECT_FALSE(s.IsTrusted(misnamed.get()));  // its file is not named after it
  auto pool = s.LoadTrustedCertPool();
  ASSERT_TRUE(pool.has_value() && *pool);
  // Being unlisted causes a warning, not a refusal: both certificates are in the pool.
  EXPECT_EQ((*pool)->Added().size(), 2u);
}

TEST_F(TrustTest, EditedOrCopiedListIsReportedAndStartedOverOnSave) {
  auto s = FileHome();
  auto a = selfSigned("a");
  ASSERT_TRUE(s.SaveTrustedCert(a.get()));
  std::string text = testing::ReadText(Manifest());
  // The first "{}" is the value of the saved fingerprint, so {"<fp>":{}} becomes
  // {"<fp>":{},"bbb...":{}}. The text is still valid JSON, and the MAC is what no longer fits; the
  // result is "modified" rather than "unreadable".
  text.replace(text.find("{}"), 2, "{},\"" + std::string(64, 'b') + "\":{}");
  testing::WriteText(Manifest(), text, 0600);

  EXPECT_EQ(s.TrustWarning(),
            "trusted certificates: 1 can't be checked (trust list modified) — details: tolvane trace --cat http");
  EXPECT_THAT(Trace(), HasSubstr("trusting unverified certificates in " + Dir() +
                                 ": trust list was modified outside tolvane — delete the directory to start over"));
  EXPECT_TRUE(s.IsTrusted(a.get()));

  // The next save starts the list over with only its own certificate.
  auto b = selfSigned("b");
  ASSERT_TRUE(s.SaveTrustedCert(b.get()));
  // The list now names b alone, while the file of a is still in the folder and so counts as not
  // added by tolvane.
  EXPECT_EQ(s.TrustWarning(), "trusted certificates: 1 wasn't added by tolvane — details: tolvane trace --cat http");

  // The same files in another folder: the list no longer matches.
  std::string copy = tmp.File("copy");
  ASSERT_TRUE(base::MkdirAll(copy + "/trusted_certs", 0700));
  // The key is copied along with the list, so the mismatch comes from the folder path that the MAC
  // covers. The file of a is left behind, which keeps the count at 1.
  for (const char* f : {"manifest.json", "manifest.key"}) {
    testing::WriteText(copy + "/trusted_certs/" + f, testing::ReadText(Dir() + "/" + f), 0600);
  }
  testing::WriteText(copy + "/trusted_certs/" + CertFingerprint(b.get()) + ".pem", EncodeCertPEM(b.get()), 0600);
  EXPECT_THAT(FileHome(copy).TrustWarning(), HasSubstr("1 can't be checked (trust list modified)"));
}

TEST_F(TrustTest, UnreadableListIsReported) {
  auto s = FileHome();
  auto a = selfSigned("a");
  ASSERT_TRUE(s.SaveTrustedCert(a.get()));
  // The closing brace is missing, so parsing fails before any signature can be compared.
  testing::WriteText(Manifest(), "{\"certs\":[1]", 0600);
  EXPECT_THAT(s.TrustWarning(), HasSubstr("1 can't be checked (trust list unreadable)"));
}

TEST_F(TrustTest, FileKeyListInAVaultHomeIsAdopted) {
  auto a = selfSigned("a");
  ASSERT_TRUE(FileHome().SaveTrustedCert(a.get()));
  ASSERT_THAT(testing::ReadText(Manifest()), HasSubstr("\"key\":\"file\""));
  auto s = VaultHome();
  // The warning call itself moves the list over: it finds one signed with the file key, signs it
  // again with a key from the vault and has nothing left to report.
  EXPECT_EQ(s.TrustWarning(), "");
  EXPECT_THAT(testing::ReadText(Manifest()), HasSubstr("\"key\":\"os\""));
  EXPECT_TRUE(vault->Get(s.Home().CanonicalDir + "|trusted_certs:manifestKey")->Found);
}

TEST_F(TrustTest, DeletedListWithAKeyIsNotAdopted) {
  auto s = FileHome();
  auto a = selfSigned("a");
  ASSERT_TRUE(s.SaveTrustedCert(a.get()));
  ASSERT_TRUE(base::RemoveIfExists(Manifest()));
  // The key file that remains shows that a list once existed. The certificate is therefore
  // reported instead of being listed again, unlike in a folder that has neither file.
  EXPECT_EQ(s.TrustWarning(), "trusted certificates: 1 wasn't added by tolvane — details: tolvane trace --cat http");
  EXPECT_FALSE(base::PathExists(Manifest()));
  EXPECT_TRUE(s.IsTrusted(a.get()));
}

TEST_F(TrustTest, KeyInAnUnreachableCredentialStore) {
  // A vault home writes the list; the same home in a run without its store.
  auto a = selfSigned("a");
  ASSERT_TRUE(VaultHome().SaveTrustedCert(a.get()));
  // No vault and no file mode: the state of a home whose credential store this run cannot reach.
  TrustHome h;
  h.BaseDir = home;
  TrustStore s(h);
  EXPECT_THAT(s.TrustWarning(), HasSubstr("1 can't be checked (trust list key unavailable)"));
  EXPECT_THAT(Trace(), HasSubstr("trust list key is unavailable: it's in the OS credential store, which this session can't use"));
  auto b = selfSigned("b");
  auto st = s.SaveTrustedCert(b.get());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("save trusted cert: trust list key is unavailable"));
  // The failed save must leave nothing behind: no PEM file, and a list that still names the
  // credential store's key.
  EXPECT_FALSE(base::PathExists(Pem(b.get())));
  EXPECT_THAT(testing::ReadText(Manifest()), HasSubstr("\"key\":\"os\""));
}

TEST_F(TrustTest, UnsafeFilesAndFolders) {
  auto s = FileHome();
  auto a = selfSigned("a"), b = selfSigned("b");
  ASSERT_TRUE(s.SaveTrustedCert(a.get()));
  ASSERT_TRUE(s.SaveTrustedCert(b.get()));
  // chmod is used because, unlike a creation mode, it is not narrowed by the umask. One file with
  // loose permissions is skipped alone, and the other certificate stays trusted.
  ASSERT_EQ(chmod(Pem(b.get()).c_str(), 0666), 0);
  EXPECT_EQ(s.TrustWarning(), "trusted certificates: 1 was skipped for unsafe permissions — details: tolvane trace --cat http");
  EXPECT_FALSE(s.IsTrusted(b.get()));
  EXPECT_TRUE(s.IsTrusted(a.get()));

  // With the folder itself open to everyone no file in it can be relied on, so loading and saving
  // fail as a whole. IsTrusted has no way to return an error and answers false.
  ASSERT_EQ(chmod(Dir().c_str(), 0777), 0);
  auto pool = s.LoadTrustedCertPool();
  ASSERT_FALSE(pool.has_value());
  EXPECT_THAT(pool.error().Message(), HasSubstr("load trusted certs: "));
  EXPECT_FALSE(s.IsTrusted(a.get()));
  auto st = s.SaveTrustedCert(selfSigned("c").get());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("save trusted cert: "));
  ASSERT_EQ(chmod(Dir().c_str(), 0700), 0);
}

TEST_F(TrustTest, IgnoresOtherNamesAndPrunesDeletedFiles) {
  auto s = FileHome();
  auto a = selfSigned("a"), b = selfSigned("b");
  ASSERT_TRUE(s.SaveTrustedCert(a.get()));
  ASSERT_TRUE(s.SaveTrustedCert(b.get()));
  auto c = selfSigned("c");
  // Neither entry counts as a certificate file: the extension is matched with its case, and
  // folder.pem is a directory. They cause no warning either.
  testing::WriteText(Dir() + "/upper.PEM", EncodeCertPEM(c.get()), 0600);
  ASSERT_TRUE(base::MkdirAll(Dir() + "/folder.pem", 0700));
  ASSERT_TRUE(base::RemoveIfExists(Pem(b.get())));
  auto pool = s.LoadTrustedCertPool();
  ASSERT_TRUE(pool.has_value() && *pool);
  EXPECT_EQ((*pool)->Added().size(), 1u);
  // Loading the pool has already dropped the deleted file's fingerprint from the list.
  EXPECT_EQ(testing::ReadText(Manifest()).find(CertFingerprint(b.get())), std::string::npos);
  EXPECT_EQ(s.TrustWarning(), "");
}

TEST_F(TrustTest, CertificateVariablesAreReportedAndTracedOnce) {
  env.Set("SSL_CERT_FILE", "/tmp/roots.pem");
  env.Set("SSL_CERT_DIR", "/tmp/roots.d");
  auto s = FileHome();
  std::string want =
      "trusted certificates: SSL_CERT_FILE and SSL_CERT_DIR replace the system certificates — details: tolvane trace --cat http";
  EXPECT_EQ(s.TrustWarning(), want);
  // The summary is returned again on the second call, but the trace line is not repeated, as the
  // search from first + 1 shows.
  EXPECT_EQ(s.TrustWarning(), want);
  std::string trace = Trace();
  std::string line = "SSL_CERT_FILE=/tmp/roots.pem replaces the system certificates for TLS and signature checks";
  size_t first = trace.find(line);
  ASSERT_NE(first, std::string::npos) << trace;
  EXPECT_EQ(trace.find(line, first + 1), std::string::npos);
  EXPECT_THAT(trace, HasSubstr("SSL_CERT_DIR=/tmp/roots.d replaces"));
  env.Set("SSL_CERT_DIR", std::nullopt);
  // The variables are read again at this call, so the text names just the one still set.
  EXPECT_EQ(s.TrustWarning(),
            "trusted certificates: SSL_CERT_FILE replaces the system certificates — details: tolvane trace --cat http");
}

TEST(TrustListReason, Order) {
  // errKeyFileList wraps errNoTrustKey, so the reason is found through the wrapped error and not
  // by comparing messages. An unknown error adds no reason.
  EXPECT_EQ(trustListReason(errKeyFileList), " (trust list key missing)");
  EXPECT_EQ(trustListReason(base::Errorf("%w: x", errTrustKeyUnavailable)), " (trust list key unavailable)");
  EXPECT_EQ(trustListReason(errTrustListEdited), " (trust list modified)");
  EXPECT_EQ(trustListReason(base::Error("other")), "");
  EXPECT_EQ(errKeyFileList.Message(), "trust list key is missing: the list is signed with the file key");
}

}  // namespace
}  // namespace tolvane::config
