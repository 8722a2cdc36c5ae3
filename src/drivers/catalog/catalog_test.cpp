/*
 * Pins down the catalog's rules: which entries a system gets, when each is applicable or
 * recommended, the order of the result, and the exact command and JSON texts. Tests build keyring
 * objects in memory with object(), attach certificates issued by the test PKI where a rule reads
 * one, and pass the list to recommendFor with a system name. Naming the system keeps those results
 * independent of the machine. summary() then reduces a result to order and state, and byID() picks
 * one entry for its texts.
 */
#include "drivers/catalog/catalog.h"

#include <gtest/gtest.h>

#include "support/pki.h"
#include "support/testkeys.h"

namespace tolvane::drivers::catalog {
namespace {

using keyring::CryptokiObject;
using testing::IssueOptions;

// release() gives up the unique owner before the shared one takes over, with X509_free as its
// deleter, so the certificate is freed once however many objects hold it.
keyring::CertificatePtr shared(crypto::X509Ptr c) { return keyring::CertificatePtr(c.release(), X509_free); }

IssueOptions opts(std::string cn, std::vector<std::string> sans = {}, std::string eku = "", std::string kind = "P-256",
                  bool ca = false) {
  IssueOptions o;
  o.cn = std::move(cn);
  o.sans = std::move(sans);
  o.eku = std::move(eku);
  o.keyKind = std::move(kind);
  o.ca = ca;
  return o;
}

// Keeps only the certificate of the issued pair. A certificate that has to sign others comes from
// caCert, which returns the whole KeyCert.
keyring::CertificatePtr cert(const IssueOptions& o, const testing::KeyCert* issuer = nullptr) {
  return shared(testing::IssueCert(o, issuer).cert);
}
testing::KeyCert caCert(std::string cn) { return testing::IssueCert(opts(std::move(cn), {}, "", "P-256", true)); }

CryptokiObject object(std::string label, bool signing, keyring::CertificatePtr c = nullptr) {
  CryptokiObject o;
  // The ID must be copied before the label is moved from on the next line, or it would come out
  // empty.
  o.ID = label;
  o.Label = std::move(label);
  o.Usage.Signing = signing;
  o.Certificate = std::move(c);
  return o;
}

// The order of the result as "id:state" texts: R recommended, A applicable, U unavailable.
std::vector<std::string> summary(const std::vector<Recommendation>& recs) {
  std::vector<std::string> out;
  // Recommended is tested first because a recommended entry is applicable as well and would
  // otherwise show as "A".
  for (const auto& r : recs) out.push_back(r.ID + ":" + (r.Recommended ? "R" : r.Applicable ? "A" : "U"));
  return out;
}

// The result refers into `recs`, so a temporary list may be passed only when the value is used
// within the same expression, as some tests do.
const Recommendation& byID(const std::vector<Recommendation>& recs, std::string_view id) {
  for (const auto& r : recs) {
    if (r.ID == id) return r;
  }
  // Static so that the reference stays valid after the return. A missing entry is recorded as a
  // failure and the test carries on with an empty one.
  static Recommendation none;
  ADD_FAILURE() << "no " << id;
  return none;
}

using V = std::vector<std::string>;

TEST(Catalog, TableOrderAndPlatforms) {
  auto d = drivers();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].ID, "git");
  EXPECT_EQ(d[1].ID, "ctk");
  EXPECT_EQ(d[2].ID, "ksp");
  EXPECT_EQ(d[3].ID, "gpg-scdaemon");
  EXPECT_EQ(d[2].Name, "Windows crypto provider — CryptoAPI CSP + CNG KSP (signtool, jarsigner)");

  struct Case {
    std::string_view goos;
    V want;
  };
  // With no object list every entry is applicable, so the differences between these rows come from
  // the system filter alone.
  for (const Case& c : std::initializer_list<Case>{
           {"windows", {"git:A", "ksp:A", "gpg-scdaemon:A"}},
           {"linux", {"git:A", "ksp:A", "gpg-scdaemon:A"}},
           {"darwin", {"git:A", "ctk:A", "gpg-scdaemon:A"}},
           {"Windows", {"git:A", "gpg-scdaemon:A"}},  // exact comparison
           {"freebsd", {"git:A", "gpg-scdaemon:A"}},
       }) {
    EXPECT_EQ(summary(recommendFor("k", std::nullopt, c.goos)), c.want) << c.goos;
  }
  EXPECT_EQ(runningOS(), "linux");
}

TEST(Catalog, ListingFailedMeansEverythingApplicableNothingRecommended) {
  // std::nullopt stands for a listing that failed; the next test passes an empty list, for which
  // the rules do run.
  for (const auto& r : recommendFor("k", std::nullopt, "windows")) {
    EXPECT_TRUE(r.Applicable) << r.ID;
    EXPECT_FALSE(r.Recommended) << r.ID;
    EXPECT_EQ(r.Reason, "") << r.ID;
    EXPECT_EQ(r.Unavailable, "") << r.ID;
  }
}

TEST(Catalog, EmptyListMakesEveryEntryUnavailable) {
  auto recs = recommendFor("k", Objects{}, "windows");
  EXPECT_EQ(summary(recs), (V{"git:U", "ksp:U", "gpg-scdaemon:U"}));
  EXPECT_EQ(byID(recs, "git").Unavailable, "this keyring has no signing key");
  EXPECT_EQ(byID(recs, "gpg-scdaemon").Unavailable, "this keyring has no signing key");
  EXPECT_EQ(byID(recs, "ksp").Unavailable, "needs a signing certificate for Authenticode");
  auto mac = recommendFor("k", Objects{}, "darwin");
  EXPECT_EQ(byID(mac, "ctk").Unavailable, "needs a signing key with an RSA or ECDSA certificate");
}

TEST(Catalog, BareSigningKeyRecommendsTheSmartCardDaemon) {
  // The key has no certificate and no "@" in its label, so gpg-scdaemon is detected. git applies
  // but finds nothing to recommend it, and ksp fails for lack of a certificate: ranks 0, 1 and 2.
  auto recs = recommendFor("k", Objects{object("release", true)}, "windows");
  EXPECT_EQ(summary(recs), (V{"gpg-scdaemon:R", "git:A", "ksp:U"}));
  EXPECT_EQ(recs[0].Reason, "a signing key without a certificate was found");
  EXPECT_EQ(recs[1].Reason, "");
  EXPECT_EQ(recs[2].Unavailable, "needs a signing certificate for Authenticode");
}

TEST(Catalog, EmailIdentityRecommendsGit) {
  // The "@" in the label does two things: it recommends git and takes the key out of the
  // gpg-scdaemon detection, which leaves that entry merely applicable.
  auto recs = recommendFor("k", Objects{object("dev@example.org", true)}, "windows");
  EXPECT_EQ(summary(recs), (V{"git:R", "gpg-scdaemon:A", "ksp:U"}));
  EXPECT_EQ(recs[0].Reason, "the key has an email identity");

  // An e-mail address in the certificate counts as well, and the certificate
  // makes the key storage provider recommended too.
  auto c = cert(opts("Release", {"email:rel@example.org"}));
  // The label has no "@" this time, so the identity can come only from the certificate's
  // alternative name.
  auto withCert = recommendFor("k", Objects{object("release", true, c)}, "windows");
  EXPECT_EQ(summary(withCert), (V{"git:R", "ksp:R", "gpg-scdaemon:A"}));
  EXPECT_EQ(byID(withCert, "git").Reason, "the key has an email identity");
  EXPECT_EQ(byID(withCert, "ksp").Reason, "a signing certificate is available for Authenticode");
  // A DNS name is no e-mail identity.
  auto dns = cert(opts("Release", {"DNS:example.org"}));
  EXPECT_FALSE(hasEmailIdentity(object("release", true, dns)));
}

TEST(Catalog, GitInTheSubjectRecommendsGit) {
  auto recs = recommendFor("k", Objects{object("k1", true, cert(opts("Git Signing")))}, "windows");
  EXPECT_EQ(summary(recs), (V{"git:R", "ksp:R", "gpg-scdaemon:A"}));
  EXPECT_EQ(recs[0].Reason, "a certificate subject mentions git/commit");
  // Upper case in the subject shows that the match ignores case.
  auto commit = recommendFor("k", Objects{object("k1", true, cert(opts("COMMIT bot")))}, "linux");
  EXPECT_EQ(byID(commit, "git").Reason, "a certificate subject mentions git/commit");
  // The control case: neither word is in the subject, so git drops to applicable and ksp,
  // recommended for the certificate, moves ahead of it.
  auto plain = recommendFor("k", Objects{object("k1", true, cert(opts("Release")))}, "linux");
  EXPECT_EQ(summary(plain), (V{"ksp:R", "git:A", "gpg-scdaemon:A"}));
}

TEST(Catalog, FirstMatchingSigningObjectGivesTheGitReason) {
  // The first object would match by label and subject but is not a signing one, so it is skipped.
  // The second matches by its label and ends the search before the third, whose subject mentions
  // "commit", is reached.
  Objects objs = {object("notsigning@example.org", false, cert(opts("Git"))), object("a@example.org", true),
                  object("k2", true, cert(opts("commit signer")))};
  EXPECT_EQ(byID(recommendFor("k", objs, "linux"), "git").Reason, "the key has an email identity");
}

TEST(Catalog, ObjectsWithoutSigningUsageOnlyCountForTheCodeSigningDetection) {
  testing::KeyCert ca = caCert("Developer ID Certification Authority");
  auto apple = cert(opts("Developer ID Application: Example", {}, "codeSigning"), &ca);
  // The two objects play separate parts: the signing one with an ECDSA certificate makes ctk
  // applicable, and the non-signing one supplies the Apple certificate that gets it recommended.
  // The "@" in the latter's label does nothing for git, which skips objects without signing usage.
  Objects objs = {object("cert-only@example.org", false, apple), object("k", true, cert(opts("Signer")))};
  auto recs = recommendFor("k", objs, "darwin");
  EXPECT_EQ(summary(recs), (V{"ctk:R", "git:A", "gpg-scdaemon:A"}));
  EXPECT_EQ(recs[0].Reason, "an Apple code-signing certificate was found");

  // Only a non-signing certificate: no rule but that one looks at it, so ctk
  // is not applicable (and so not recommended).
  auto alone = recommendFor("k", Objects{object("c", false, apple)}, "darwin");
  EXPECT_EQ(summary(alone), (V{"git:U", "ctk:U", "gpg-scdaemon:U"}));
}

TEST(Catalog, CodeSigningNeedsTheEKUAndTheIssuer) {
  // The checks below vary one condition at a time: purpose and issuer both right, wrong purpose,
  // wrong issuer, then the right issuer name in lower case. The issuer's name reaches the leaf
  // through the CA passed to cert().
  testing::KeyCert wwdr = caCert("Apple Worldwide Developer Relations Certification Authority");
  testing::KeyCert other = caCert("Example CA");
  EXPECT_TRUE(isAppleCodesigning(cert(opts("a", {}, "codeSigning"), &wwdr).get()));
  EXPECT_FALSE(isAppleCodesigning(cert(opts("a", {}, "serverAuth"), &wwdr).get()));
  EXPECT_FALSE(isAppleCodesigning(cert(opts("a", {}, "codeSigning"), &other).get()));
  testing::KeyCert lower = caCert("developer id certification authority");
  EXPECT_FALSE(isAppleCodesigning(cert(opts("a", {}, "codeSigning"), &lower).get())) << "case-sensitive";
  EXPECT_FALSE(isAppleCodesigning(nullptr));
}

TEST(Catalog, TokenIdentityNeedsAnRSAOrECDSACertificate) {
  EXPECT_TRUE(hasCTKUsableIdentity({object("k", true, cert(opts("a", {}, "", "RSA")))}));
  EXPECT_TRUE(hasCTKUsableIdentity({object("k", true, cert(opts("a", {}, "", "P-384")))}));
  // An Ed25519 certificate is a valid one on a signing object, but its key algorithm is neither of
  // the two accepted.
  crypto::PKeyPtr ed = testing::GenerateKey("ED25519");
  ASSERT_TRUE(ed);
  EXPECT_FALSE(hasCTKUsableIdentity({object("k", true, shared(testing::MakeCert(ed.get())))}));
  // The certificate would do; only the missing signing usage makes this one fail.
  EXPECT_FALSE(hasCTKUsableIdentity({object("k", false, cert(opts("a", {}, "", "RSA")))}));
}

TEST(Catalog, CommandsQuoteTheKeyringNameForTheShell) {
  struct Case {
    std::string name, want;
  };
  // The first two names have only plain characters and stay bare; the rest are single-quoted. An
  // apostrophe cannot stand inside single quotes, so the quoting closes, adds an escaped one and
  // reopens. The empty name becomes '' so that the option still receives an argument.
  for (const Case& c : std::initializer_list<Case>{
           {"team-keys", "tolvane gpg install --keyring team-keys"},
           {"v1.2_rel", "tolvane gpg install --keyring v1.2_rel"},
           {"team keys", "tolvane gpg install --keyring 'team keys'"},
           {"a;rm -rf ~", "tolvane gpg install --keyring 'a;rm -rf ~'"},
           {"$(id)", "tolvane gpg install --keyring '$(id)'"},
           {"`id`", "tolvane gpg install --keyring '`id`'"},
           {"it's", "tolvane gpg install --keyring 'it'\\''s'"},
           {"a\"b", "tolvane gpg install --keyring 'a\"b'"},
           {"tab\there", "tolvane gpg install --keyring 'tab\there'"},
           {"~home", "tolvane gpg install --keyring '~home'"},
           {"*", "tolvane gpg install --keyring '*'"},
           {"", "tolvane gpg install --keyring ''"},
       }) {
    // gpg-scdaemon is listed on every system, and commands do not depend on the objects, so none
    // are passed.
    auto recs = recommendFor(c.name, std::nullopt, "linux");
    EXPECT_EQ(byID(recs, "gpg-scdaemon").Command, c.want) << c.name;
  }
  auto recs = recommendFor("team keys", std::nullopt, "darwin");
  EXPECT_EQ(byID(recs, "git").Command, "tolvane git install --keyring 'team keys'");
  EXPECT_EQ(byID(recs, "ctk").Command, "tolvane ctk install --keyring 'team keys'");
  EXPECT_EQ(byID(recommendFor("x", std::nullopt, "windows"), "ksp").Command, "tolvane ksp install --keyring x");
}

TEST(Catalog, RecommendationJSONKeysInOrder) {
  // The fields left unset show the defaults in the output: not recommended, but applicable.
  Recommendation r;
  r.ID = "git";
  r.Name = "n";
  r.Command = "c";
  // Compared as text and not as parsed JSON, so the order of the keys is part of the check.
  EXPECT_EQ(r.ToJSON().dump(),
            R"({"id":"git","name":"n","recommended":false,"reason":"","applicable":true,"unavailable":"","command":"c"})");
}

}  // namespace
}  // namespace tolvane::drivers::catalog
