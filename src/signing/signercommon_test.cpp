/*
 * Exercises the shared signer helpers through real keys and certificates generated for each run,
 * with small callbacks standing in for a key source. Each test starts from one set of conventions,
 * or a copy with a single setting changed, and checks the resulting identity, message or text. The
 * time-stamp test builds whole CMS signatures against a local authority, and the trace test reads
 * back events that the code under test has logged. That log is shared by the whole process, so its
 * directory is redirected before the tests run and events are told apart by format name.
 */
#include "signing/signercommon.h"

#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "crypto/hash.h"
#include "crypto/selfsigned.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"
#include "support/tsa.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;

namespace tolvane::signing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Points TOLVANE_HOME at a temporary directory for the whole run, so that traced events do not
// land in the user's own home.
class TraceHome : public ::testing::Environment {
 public:
  void SetUp() override { env_.Set("TOLVANE_HOME", dir_.path()); }

 private:
  testing::TempDir dir_;
  // Declared after the directory, so it is destroyed first, while the directory object still
  // exists.
  testing::ScopedEnv env_;
};
// Registered during static initialisation, ahead of the tests. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kTraceHome = ::testing::AddGlobalTestEnvironment(new TraceHome);

// Sets only the two names; the rest are the defaults: certificates are used, bad chain entries are
// skipped, the throw-away certificate lasts one hour and failing to make it is not an error.
constexpr SignerConventions kPDFLike = [] {
  SignerConventions c;
  c.Format = "pdf";
  c.EphemeralCommonName = "ephemeral-pdf-signer";
  return c;
}();

std::shared_ptr<crypto::DigestSigner> signer(std::string_view kind) {
  return std::shared_ptr<crypto::DigestSigner>(testing::GenerateSigner(kind));
}

base::Bytes certFor(crypto::DigestSigner& key, std::string_view cn) { return *crypto::SelfSignedCert(key, cn); }

// Key and certificates are captured by value, so the callback can outlive the arguments. `calls`
// is a bare pointer, and its counter must live as long as the callback is used.
KeyFunc giving(std::shared_ptr<crypto::DigestSigner> key, std::vector<base::Bytes> certs, int* calls = nullptr) {
  return [key, certs, calls](const base::Context&) -> base::Result<KeyResult> {
    if (calls) ++*calls;
    return KeyResult{key, certs};
  };
}

// A key whose every signature fails.
class BrokenSigner : public crypto::DigestSigner {
 public:
  explicit BrokenSigner(std::shared_ptr<crypto::DigestSigner> inner) : inner_(std::move(inner)) {}
  // The public key stays genuine, so the failure comes from the signing step and not from a
  // missing or odd key.
  crypto::PublicKey Public() const override { return inner_->Public(); }
  base::Result<base::Bytes> Sign(base::ByteSpan, crypto::Hash) override { return base::Errorf("device removed"); }

 private:
  std::shared_ptr<crypto::DigestSigner> inner_;
};

TEST(TakeSigningKey, CallbackFailuresNameTheFormat) {
  KeyFunc failing = [](const base::Context&) -> base::Result<KeyResult> { return base::Errorf("token locked"); };
  auto r = TakeSigningKey(base::Context::Background(), failing, kPDFLike);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pdf: get signing key: token locked");

  // Here the callback itself succeeds but hands over a null key, which is a separate failure with
  // its own message.
  r = TakeSigningKey(base::Context::Background(), giving(nullptr, {}), kPDFLike);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("pdf: key does not implement"));
}

TEST(TakeSigningKey, CertificatesAndChain) {
  auto key = signer("P-256");
  auto other = signer("P-256");
  base::Bytes own = certFor(*key, "Signer"), ca = certFor(*other, "Chain CA");
  // A truncated DER element: the length octet 0x03 promises three content bytes and only two
  // follow.
  const base::Bytes bad = {0x30, 0x03, 0x02, 0x01};
  int calls = 0;

  // The bad entry sits between two good ones, which shows that reading goes on past it and does
  // not merely stop there.
  auto id = TakeSigningKey(base::Context::Background(), giving(key, {own, bad, ca}, &calls), kPDFLike);
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(id->Ephemeral);
  EXPECT_EQ(crypto::SubjectCommonName(id->Cert.get()), "Signer");
  ASSERT_EQ(id->Chain.size(), 1u);  // the bad chain entry is passed over
  EXPECT_EQ(crypto::SubjectCommonName(id->Chain[0].get()), "Chain CA");

  // The same three entries now fail, and the message carries index 1, the position in the
  // callback's list.
  SignerConventions strict = kPDFLike;
  strict.StrictChain = true;
  auto failed = TakeSigningKey(base::Context::Background(), giving(key, {own, bad, ca}), strict);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("pdf: parse cert 1: "));

  // An unreadable signer certificate never turns into a throw-away one.
  failed = TakeSigningKey(base::Context::Background(), giving(key, {bad, ca}), kPDFLike);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("pdf: parse cert 0: "));

  // Formats that sign without certificates do not read them at all.
  SignerConventions bare = kPDFLike;
  bare.UseCertificates = false;
  // The only entry is the unreadable one, which would fail as entry 0 if it were parsed, so
  // success proves that it was not looked at.
  id = TakeSigningKey(base::Context::Background(), giving(key, {bad}), bare);
  ASSERT_THAT(id, IsOk());
  EXPECT_TRUE(id->Chain.empty());
}

TEST(TakeSigningKey, ThrowAwayCertificateForABareKey) {
  for (std::string_view kind : {"P-256", "RSA", "ED25519"}) {
    auto key = signer(kind);
    // Taken before the call to compare with the start of validity. The certificate holds whole
    // seconds, so its start may lie slightly before this moment; the check below therefore uses
    // the absolute difference and allows two seconds.
    base::Time before = base::Now();
    auto id = TakeSigningKey(base::Context::Background(), giving(key, {}), kPDFLike);
    ASSERT_THAT(id, IsOk()) << kind;
    ASSERT_TRUE(id->Ephemeral);
    X509* c = id->Cert.get();
    EXPECT_EQ(crypto::SerialDecimal(c), "1") << kind;
    EXPECT_EQ(crypto::SubjectRFC2253(c), "CN=ephemeral-pdf-signer") << kind;
    EXPECT_EQ(crypto::IssuerRFC2253(c), "CN=ephemeral-pdf-signer") << kind;
    auto nb = crypto::NotBefore(c), na = crypto::NotAfter(c);
    ASSERT_TRUE(nb && na);
    EXPECT_EQ(*na - *nb, std::chrono::hours(1)) << kind;
    EXPECT_LE(std::chrono::abs(*nb - before), std::chrono::seconds(2)) << kind;
    // Equality, not a bit test: any further usage bit would fail it. Together with the extension
    // count of 1, this pins key usage as the sole extension.
    EXPECT_EQ(X509_get_key_usage(c), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE)) << kind;
    EXPECT_EQ(X509_get_ext_count(c), 1) << kind;
    EXPECT_TRUE(crypto::CertPublicKey(c).Equal(key->Public())) << kind;
  }

  SignerConventions apple;
  apple.Format = "apple";
  apple.EphemeralCommonName = "tolvane";
  // 87600 hours is 3650 days, far from the one-hour default, so a lifetime that was ignored would
  // show up.
  apple.EphemeralLifetime = std::chrono::hours(87600);
  auto id = TakeSigningKey(base::Context::Background(), giving(signer("P-256"), {}), apple);
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(*crypto::NotAfter(id->Cert.get()) - *crypto::NotBefore(id->Cert.get()), std::chrono::hours(87600));
}

TEST(TakeSigningKey, ThrowAwayCertificateThatCannotBeMade) {
  auto broken = std::make_shared<BrokenSigner>(signer("P-256"));
  // With the default convention the signing error is swallowed, and the identity comes back with
  // its key but no certificate.
  auto id = TakeSigningKey(base::Context::Background(), giving(broken, {}), kPDFLike);
  ASSERT_THAT(id, IsOk());
  EXPECT_FALSE(id->Cert);  // left to the signature builder to report

  SignerConventions fails = kPDFLike;
  fails.EphemeralFailureFails = true;
  id = TakeSigningKey(base::Context::Background(), giving(broken, {}), fails);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Message(), StartsWith("pdf: generate ephemeral cert: "));
  // The cause has to survive the wrapping, so the signer's own text must still appear after the
  // prefix.
  EXPECT_THAT(id.error().Message(), HasSubstr("device removed"));
}

TEST(CertKeyTypeText, NamesCurveOrModulusOrAlgorithm) {
  struct Case {
    std::string_view kind, want;
  };
  for (const Case& tc : std::initializer_list<Case>{
           {"P-384", "ECDSA P-384"}, {"P-256", "ECDSA P-256"}, {"ED25519", "Ed25519"}}) {
    auto k = testing::GenerateKey(tc.kind);
    auto c = testing::MakeCert(k.get());
    EXPECT_EQ(CertKeyTypeText(c.get()), tc.want) << tc.kind;
  }
  // Made directly, because the expected text contains the modulus size and so the test has to fix
  // it.
  crypto::PKeyPtr rsa(EVP_RSA_gen(3072));
  EXPECT_EQ(CertKeyTypeText(testing::MakeCert(rsa.get()).get()), "RSA 3072");
}

TEST(DescribeSigner, FillsIdentityFromTheCertificate) {
  auto k = testing::GenerateKey("P-256");
  testing::CertOptions o;
  o.Serial = 4242;
  o.CommonName = "Release Signer";
  o.IssuerCommonName = "Release CA";
  // The two times fall at 22:13:20 and 08:00:00 UTC on their days; the expected texts hold the
  // date alone.
  o.NotBefore = 1700000000;  // 2023-11-14
  o.NotAfter = 1800000000;   // 2027-01-15
  auto c = testing::MakeCert(k.get(), o);

  VerifyResult r;
  DescribeSigner(r, c.get(), kPDFLike);
  EXPECT_EQ(r.Signer, "Release Signer");
  EXPECT_EQ(r.SignerIssuer, "Release CA");
  EXPECT_EQ(r.SignerSerial, "4242");
  EXPECT_EQ(r.SignerNotBefore, "2023-11-14");
  EXPECT_EQ(r.SignerNotAfter, "2027-01-15");
  EXPECT_EQ(r.SignerKeyType, "ECDSA P-256");
  EXPECT_EQ(r.SignerFingerprint, crypto::Fingerprint(crypto::CertDER(c.get())));
  EXPECT_EQ(r.SignerFingerprint.size(), 64u);

  // The tolerant reader's form says the same.
  auto x = keyring::xverify::ParseCertificate(crypto::CertDER(c.get()));
  ASSERT_TRUE(x);
  VerifyResult r2;
  SignerConventions noDates = kPDFLike;
  noDates.DescribeDates = false;
  DescribeSigner(r2, *x, noDates);
  EXPECT_EQ(r2.Signer, r.Signer);
  EXPECT_EQ(r2.SignerSerial, r.SignerSerial);
  EXPECT_EQ(r2.SignerFingerprint, r.SignerFingerprint);
  EXPECT_EQ(r2.SignerNotBefore, "");
  EXPECT_EQ(r2.SignerNotAfter, "");
}

TEST(VerifiedTimestampText, OnlyATokenOverTheSignature) {
  testing::TempDir dir;
  testing::TimestampAuthority tsa(dir.path());
  auto key = signer("P-256");
  auto cert = *crypto::ParseCertificate(certFor(*key, "Stamped"));
  const base::Bytes content = base::ToBytes("content");

  auto build = [&](bool stampOtherBytes) {
    cms::SignedData sd = cms::NewSignedData(content);
    sd.AddSigner(cert.get(), key.get());
    sd.SetDetached(true);
    sd.SetTimestamper([&, stampOtherBytes](base::ByteSpan sig) -> base::Result<base::Bytes> {
      base::Bytes what(sig.begin(), sig.end());
      // One extra byte changes the digest, so the authority issues a token in the normal way, but
      // over something other than this signature.
      if (stampOtherBytes) what.push_back(0);
      return tsa.TokenFor(EVP_sha256(), *crypto::Digest(crypto::Hash::SHA256, what));
    });
    return *sd.Finish();
  };
  std::string good = VerifiedTimestampText(build(false));
  EXPECT_TRUE(base::ParseRFC3339(good).has_value()) << good;
  EXPECT_TRUE(good.ends_with("Z")) << good;
  EXPECT_EQ(VerifiedTimestampText(build(true)), "");

  // No time-stamper is set, so there is no token to find; the result is the same empty string as
  // for a token that does not match.
  cms::SignedData plain = cms::NewSignedData(content);
  plain.AddSigner(cert.get(), key.get());
  EXPECT_EQ(VerifiedTimestampText(*plain.Finish()), "");
}

std::vector<trace::Entry> signEvents(std::string_view op) {
  std::vector<trace::Entry> out;
  // A log that cannot be read counts as empty. Filtering by operation keeps events of other
  // formats out of the counts.
  for (auto& e : trace::Read(0, {"sign"}).value_or(std::vector<trace::Entry>{})) {
    if (e.Op == op) out.push_back(e);
  }
  return out;
}

TEST(TracedSign, RecordsOneEventOnEveryWayOut) {
  // A format name of its own makes the operation "tracetest:sign", so exactly the two events of
  // this test are counted.
  SignerConventions c = kPDFLike;
  c.Format = "tracetest";
  auto ok = TracedSign(c, "/in/a.pdf", [] { return base::Result<SignResult>(SignResult{"tracetest", "/out", true}); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->File, "/out");
  auto failed = TracedSign(c, "/in/b.pdf", [] { return base::Result<SignResult>(base::Errorf("tracetest: boom")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "tracetest: boom");

  auto events = signEvents("tracetest:sign");
  // The entries are expected in the order of the calls: success first, then the failure with its
  // message.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Args, base::Json({{"file", "/in/a.pdf"}}));
  EXPECT_EQ(events[0].Result, base::Json({{"ok", true}}));
  EXPECT_EQ(events[0].Error, "");
  EXPECT_EQ(events[1].Args, base::Json({{"file", "/in/b.pdf"}}));
  EXPECT_EQ(events[1].Result, base::Json({{"ok", false}}));
  EXPECT_EQ(events[1].Error, "tracetest: boom");

  c.Format = "silenttest";
  c.TraceSign = false;
  (void)TracedSign(c, "/in/c", [] { return base::Result<SignResult>(SignResult{}); });
  // The name differs from the one above, so an empty list can only come from TraceSign being off
  // and not from filtering out earlier events.
  EXPECT_TRUE(signEvents("silenttest:sign").empty());
}

}  // namespace
}  // namespace tolvane::signing
