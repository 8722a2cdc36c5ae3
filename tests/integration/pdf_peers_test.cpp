// The PDF signer against outside readers: documents made by qpdf (classic
// tables, object and cross-reference streams, linearised), mutool and
// ghostscript, signed here, are judged by pdfsig and `qpdf --check`; a
// document signed by pdfsig with an NSS database verifies here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

#include "base/file.h"
#include "base/format.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "integration/https_fixtures.h"
#include "signing/pdf/pdf.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/tsa.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::KeyCert;

// The search resumes one character after each match's start, so overlapping matches count: "aa" is
// found twice in "aaa".
int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// GoogleTest builds a new fixture for each test, so the certificates, the key and the folder of
// generated documents are not shared between tests.
class PDFPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pdfsig = testing::RequireProgram("pdfsig", "poppler-utils");
    qpdf = testing::RequireProgram("qpdf", "qpdf");
    testing::IsolateHTTPClient(tmp, env);
    ca = testing::IssueCert({.cn = "PDF Test Root", .notAfterSecs = 86400 * 30, .ca = true});
    // The root is passed as issuer, so `ca` must be filled in first. The lifetime is in seconds:
    // 86400 * 30 is thirty days.
    leaf = testing::IssueCert({.cn = "PDF Peer Signer", .notAfterSecs = 86400 * 30, .keyKind = "P-256"}, &ca);
    // `leaf.key` keeps its own reference to the key while the signer's pointer takes over another.
    // Without the up-ref both would release the same one.
    key = std::shared_ptr<crypto::DigestSigner>(crypto::NewMemorySigner(
        crypto::PKeyPtr([&] { EVP_PKEY_up_ref(leaf.key.get()); return leaf.key.get(); }())));
  }

  // A two-page document made by ghostscript, then rewritten by qpdf as `mode` asks.
  std::string makeDocument(const std::string& mode) {
    std::string gs = testing::RequireProgram("gs", "ghostscript");
    std::string base = tmp.File("gs.pdf");
    // The ghostscript file is made once per test and reused. A test that goes through five modes
    // runs gs for the first and starts the other four from the same `gs.pdf`.
    if (!base::PathExists(base)) {
      auto r = testing::Run({gs, "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOutputFile=" + base, "-c",
                             "/Helvetica findfont 20 scalefont setfont 72 720 moveto (Page one) show showpage "
                             "72 720 moveto (Page two) show showpage"});
      // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value
      // and so don't compile in a function returning a string.
      EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    }
    // This hands out the shared base file itself, not a copy. A caller that changed it in place
    // would change the source of each mode made afterwards.
    if (mode == "gs") return base;
    std::string out = tmp.File(mode + ".pdf");
    std::vector<std::string> argv = {qpdf};
    if (mode == "qdf") argv.push_back("--qdf");
    if (mode == "objstreams") argv.push_back("--object-streams=generate");
    if (mode == "linearized") argv.push_back("--linearize");
    // mutool does its own rewrite from the ghostscript file, so the qpdf command line begun above
    // goes unused here.
    if (mode == "mutool") {
      std::string mutool = testing::RequireProgram("mutool", "mupdf-tools");
      auto r = testing::Run({mutool, "clean", "-gg", base, out});
      EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
      return out;
    }
    argv.push_back(base);
    argv.push_back(out);
    auto r = testing::Run(argv);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return out;
  }

  // The certificates go leaf first, then issuer. The lambda reads the fixture through `this`, so
  // it must not be called after the test ends.
  signing::KeyFunc keyFunc() {
    return [this](const base::Context&) -> base::Result<signing::KeyResult> {
      return signing::KeyResult{key, {crypto::CertDER(leaf.cert.get()), crypto::CertDER(ca.cert.get())}};
    };
  }

  // The test root is in no trust store that pdfsig knows. `-nocert` leaves out certificate
  // validation, and the signature and its coverage are still judged.
  testing::RunResult check(const std::string& path) { return testing::Run({pdfsig, "-nocert", path}); }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  std::string pdfsig, qpdf;
  KeyCert ca, leaf;
  // Shared, because each result of `keyFunc` holds the same signer while the fixture keeps it for
  // the next call.
  std::shared_ptr<crypto::DigestSigner> key;
  signing::pdf::Signer signer;
  base::Context ctx = base::Context::Background();
};

TEST_F(PDFPeersTest, DocumentsOfEveryLayoutSignedHerePassThePeers) {
  for (std::string mode : {"gs", "qdf", "objstreams", "linearized", "mutool"}) {
    std::string in = makeDocument(mode);
    // Signing goes to a second path because "gs" yields the base file. Signed in place, it would
    // make the later modes start from a document that already has a signature.
    std::string out = tmp.File(mode + "-signed.pdf");
    signing::SignOpts o;
    auto r = signer.Sign(ctx, {in, out}, keyFunc(), o);
    ASSERT_THAT(r, IsOk()) << mode;

    auto sig = check(out);
    EXPECT_THAT(sig.Stdout, HasSubstr("Signature is Valid.")) << mode << "\n" << sig.Stdout << sig.Stderr;
    // A signature can be valid and still cover only an earlier part of the file. This line of the
    // report shows that it reaches the end.
    EXPECT_THAT(sig.Stdout, HasSubstr("Total document signed")) << mode << "\n" << sig.Stdout;
    EXPECT_THAT(sig.Stdout, HasSubstr("PDF Peer Signer")) << mode;
    auto q = testing::Run({qpdf, "--check", out});
    // qpdf exits with 3 for mere warnings, so 0 also rules out damage that it could repair by
    // itself.
    EXPECT_EQ(q.ExitCode, 0) << mode << "\n" << q.Stdout << q.Stderr;
    EXPECT_THAT(q.Stdout, HasSubstr("No syntax or stream encoding errors")) << mode;

    auto v = signer.Verify(ctx, out, {});
    ASSERT_TRUE(v) << mode;
    EXPECT_TRUE(v->Valid) << mode << ": " << v->Error;
    EXPECT_EQ(v->Signer, "PDF Peer Signer");
    EXPECT_EQ(v->SignerIssuer, "PDF Test Root");
  }
}

TEST_F(PDFPeersTest, SigningTwiceWithForceGivesTwoValidSignatures) {
  std::string path = tmp.File("twice.pdf");
  // The input is copied because a single path in the request means signing in place.
  ASSERT_TRUE(base::WriteFile(path, *base::ReadFile(makeDocument("qdf"))));
  ASSERT_TRUE(signer.Sign(ctx, {path}, keyFunc(), {}));
  signing::SignOpts force;
  force.Force = true;
  ASSERT_TRUE(signer.Sign(ctx, {path}, keyFunc(), force));
  auto sig = check(path);
  EXPECT_EQ(count(sig.Stdout, "Signature is Valid."), 2) << sig.Stdout << sig.Stderr;
  // The second signature is added behind the first, whose byte range ends with its own revision.
  // Both are valid, but only the newer one covers the total file.
  EXPECT_EQ(count(sig.Stdout, "Total document signed"), 1) << sig.Stdout;
  EXPECT_EQ(testing::Run({qpdf, "--check", path}).ExitCode, 0);
}

// Bytes of the document that read like a signature (page text, a comment) are
// none: the form's fields name the signatures. Signed twice, it stays valid for
// both verifiers.
TEST_F(PDFPeersTest, ADecoyThatReadsLikeASignatureIsNone) {
  std::string path = tmp.File("decoy.pdf");
  std::string text = testing::ReadText(makeDocument("qdf"));
  // The decoy goes in before signing, so the signature covers it like the rest of the document and
  // the digests hold.
  text += "% /Type /Sig /ByteRange [0 840 960 240] and /Contents <3082010a0282010100>\n";
  ASSERT_TRUE(base::WriteFile(path, base::AsBytes(text)));
  // No `Force` here: the call succeeds only if the decoy isn't taken for an existing signature.
  ASSERT_THAT(signer.Sign(ctx, {path}, keyFunc(), {}), IsOk());
  auto v = signer.Verify(ctx, path, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_THAT(check(path).Stdout, HasSubstr("Signature is Valid."));
  signing::SignOpts force;
  force.Force = true;
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(signer.Sign(ctx, {path}, keyFunc(), force), IsOk());
  // Signing again checks the earlier signatures and warns on stderr about broken ones. Silence
  // means the decoy was not among those checked.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  v = signer.Verify(ctx, path, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_EQ(count(check(path).Stdout, "Signature is Valid."), 2);
}

// A document whose first signature broke before it was signed again: the new
// signature holds, the old one does not, and both verifiers say so.
TEST_F(PDFPeersTest, ABrokenEarlierSignatureIsNamed) {
  std::string path = tmp.File("earlier.pdf");
  ASSERT_TRUE(base::WriteFile(path, *base::ReadFile(makeDocument("qdf"))));
  ASSERT_TRUE(signer.Sign(ctx, {path}, keyFunc(), {}));
  std::string text = testing::ReadText(path);
  // The qdf form leaves page content uncompressed, so the text can be found in the raw bytes.
  // Offset 6 from the parenthesis is the `o` of "one", which turns the string into "(Page 0ne)"
  // and leaves all later offsets in place.
  size_t at = text.find("(Page one)");
  ASSERT_NE(at, std::string::npos);
  text[at + 6] = '0';  // same length: only the first signature's digest breaks
  ASSERT_TRUE(base::WriteFile(path, base::AsBytes(text)));

  signing::SignOpts force;
  force.Force = true;
  ::testing::internal::CaptureStderr();
  // A broken earlier signature doesn't stop the signing, it only causes a warning. The warning
  // says "1 of 1" because it counts the signatures present beforehand, while Verify below says "1
  // of 2".
  auto res = signer.Sign(ctx, {path}, keyFunc(), force);
  std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(warned, "warning: pdf: " + path +
                        ": signature 1 of 1 is not valid: cms verify: content does not match signed messageDigest\n");

  auto sig = check(path);
  EXPECT_EQ(count(sig.Stdout, "Signature is Valid."), 1) << sig.Stdout << sig.Stderr;
  // pdfsig reports signatures in number order, so the text before this heading belongs to the
  // first one. The one valid result counted above must then be the second's.
  size_t second = sig.Stdout.find("Signature #2");
  ASSERT_NE(second, std::string::npos) << sig.Stdout;
  EXPECT_THAT(sig.Stdout.substr(0, second), Not(HasSubstr("Signature is Valid."))) << sig.Stdout;

  auto v = signer.Verify(ctx, path, {});
  ASSERT_TRUE(v);
  // One broken earlier signature makes the whole result invalid, even though the newest one holds.
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Error,
            "pdf: earlier signature 1 of 2 is not valid: cms verify: content does not match signed messageDigest");
  EXPECT_EQ(v->Signer, "PDF Peer Signer") << "the identity is the newest signer's";

  // Intact earlier signatures say nothing.
  std::string twice = tmp.File("intact.pdf");
  // This starts again from a fresh rewrite of the ghostscript file, which the edit above did not
  // touch.
  ASSERT_TRUE(base::WriteFile(twice, *base::ReadFile(makeDocument("qdf"))));
  ASSERT_TRUE(signer.Sign(ctx, {twice}, keyFunc(), {}));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(signer.Sign(ctx, {twice}, keyFunc(), force));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto ok = signer.Verify(ctx, twice, {});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Valid) << ok->Error;
}

// Ed25519 in the document's CMS value: pdfsig judges it where its NSS knows the
// algorithm; the CMS fields themselves are checked in the CMS package's tests.
TEST_F(PDFPeersTest, Ed25519SignatureForThePeer) {
  KeyCert ed = testing::IssueCert({.cn = "PDF Ed25519 Signer", .notAfterSecs = 86400 * 30, .keyKind = "ED25519"}, &ca);
  // As in SetUp, the signer's pointer needs a reference of its own beside the one `ed` holds.
  EVP_PKEY_up_ref(ed.key.get());
  std::shared_ptr<crypto::DigestSigner> edKey(crypto::NewMemorySigner(crypto::PKeyPtr(ed.key.get())));
  // The lambda captures `ed` and `edKey` by reference, so it may only be used while both are in
  // scope.
  signing::KeyFunc kf = [&](const base::Context&) -> base::Result<signing::KeyResult> {
    return signing::KeyResult{edKey, {crypto::CertDER(ed.cert.get()), crypto::CertDER(ca.cert.get())}};
  };
  std::string path = tmp.File("ed.pdf");
  signing::SignOpts o;
  ASSERT_TRUE(signer.Sign(ctx, {makeDocument("qdf"), path}, kf, o));
  auto v = signer.Verify(ctx, path, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  auto sig = check(path);
  // Printed whatever the outcome, since the test passes on either path below and the log is what
  // shows which one pdfsig took.
  std::cout << "pdfsig on an Ed25519 signature:\n" << sig.Stdout << sig.Stderr << std::endl;
  if (sig.Stdout.find("Signature is Valid.") == std::string::npos) {
    // NSS before 3.99 has no Ed25519: it must at least not call the digest wrong.
    EXPECT_THAT(sig.Stdout, Not(HasSubstr("Digest Mismatch"))) << sig.Stdout;
  }
}

TEST_F(PDFPeersTest, TimeStampedSigning) {
  testing::TimestampAuthority tsa(tmp.path());
  std::string out = tmp.File("stamped.pdf");
  signing::SignOpts o;
  o.TimestampURL = tsa.URL();
  auto r = signer.Sign(ctx, {makeDocument("objstreams"), out}, keyFunc(), o);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->Timestamp);
  EXPECT_EQ(tsa.Requests(), 1);
  auto sig = check(out);
  EXPECT_THAT(sig.Stdout, HasSubstr("Signature is Valid.")) << sig.Stdout << sig.Stderr;
  auto v = signer.Verify(ctx, out, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  auto when = base::ParseRFC3339(v->Timestamp);
  ASSERT_TRUE(when) << v->Timestamp;
  // The absolute difference allows the stamp to lie on either side of the local clock, by less
  // than five minutes.
  EXPECT_LT(std::chrono::abs(*when - base::Now()), std::chrono::minutes(5));

  // A refusing authority fails the whole signing and writes nothing.
  const std::string refusedOut = tmp.File("refused.pdf");
  o.TimestampURL = tsa.URL("reject");
  auto refused = signer.Sign(ctx, {makeDocument("objstreams"), refusedOut}, keyFunc(), o);
  ASSERT_FALSE(refused);
  // The message names each layer the refusal passed through, from the PDF signer down to the time
  // stamp. Signing does not fall back to a signature without a stamp.
  EXPECT_THAT(refused.error().Message(), HasSubstr("pdf: build CMS: cms: timestamp: "));
  EXPECT_FALSE(base::PathExists(refusedOut));
}

TEST_F(PDFPeersTest, DocumentSignedByPdfsigVerifiesHere) {
  std::string certutil = testing::RequireProgram("certutil", "libnss3-tools");
  std::string pk12util = testing::RequireProgram("pk12util", "libnss3-tools");
  std::string openssl = testing::RequireProgram("openssl", "openssl");
  std::string db = tmp.File("nss");
  ASSERT_TRUE(base::MkdirAll(db, 0700));
  auto r = testing::Run({certutil, "-N", "-d", "sql:" + db, "--empty-password"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // RSA: poppler sizes the hole by a trial signature, which an ECDSA
  // signature a byte longer than the trial one overflows.
  KeyCert rsa = testing::IssueCert({.cn = "PDF Peer RSA", .notAfterSecs = 86400 * 30, .keyKind = "RSA"}, &ca);
  // Certificate and key share one PEM file because `openssl pkcs12 -export` reads both from its
  // single input.
  ASSERT_TRUE(base::WriteFile(tmp.File("leaf.pem"), testing::CertPEM(rsa.cert.get()) + testing::KeyPEM(rsa.key.get())));
  // The `-name` given here becomes the nickname in the NSS database, and pdfsig picks its signing
  // key by it. The two must stay the same.
  r = testing::Run({openssl, "pkcs12", "-export", "-in", tmp.File("leaf.pem"), "-out", tmp.File("leaf.p12"), "-name",
                    "pdfpeer", "-passout", "pass:"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  r = testing::Run({pk12util, "-i", tmp.File("leaf.p12"), "-d", "sql:" + db, "-W", ""});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;

  std::string out = tmp.File("by-pdfsig.pdf");
  r = testing::Run({pdfsig, "-nssdir", "sql:" + db, "-add-signature", "-nick", "pdfpeer", makeDocument("qdf"), out});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;

  auto v = signer.Verify(ctx, out, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_EQ(v->Signer, "PDF Peer RSA");
  EXPECT_EQ(v->SignerKeyType, "RSA 2048");

  base::Bytes good = *base::ReadFile(out);
  auto br = signing::pdf::FindByteRange(good);
  ASSERT_TRUE(br);
  // One position on each side of the hole for the signature: byte 40 near the start, and the third
  // byte from the end of the second range. With offset 960 and length 240 that would be 960 + 240
  // - 3 = 1197.
  for (int64_t at : {int64_t{40}, br->Offset2 + br->Length2 - 3}) {
    base::Bytes changed = good;
    // Flipping a bit always changes the byte and keeps the length, so coverage stays whole and
    // only the digest can fail. Each pass starts from a clean copy of `good`.
    changed[static_cast<size_t>(at)] ^= 0x01;
    ASSERT_TRUE(base::WriteFile(tmp.File("changed.pdf"), changed));
    // A signature that doesn't match is no failed call: Verify still returns a result, with
    // `Valid` false and the reason in `Error`.
    v = signer.Verify(ctx, tmp.File("changed.pdf"), {});
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->Valid) << at;
    EXPECT_THAT(v->Error, HasSubstr("does not match")) << at;
  }

  // Signed again here: both signatures hold for both verifiers (the peer's is
  // BER), and the first is said to cover its revision only.
  std::string again = tmp.File("by-pdfsig-again.pdf");
  signing::SignOpts force;
  force.Force = true;
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(signer.Sign(ctx, {out, again}, keyFunc(), force), IsOk());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the earlier signature holds";
  auto both = check(again);
  EXPECT_EQ(count(both.Stdout, "Signature is Valid."), 2) << both.Stdout << both.Stderr;
  auto twice = signer.Verify(ctx, again, {});
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->Valid) << twice->Error;
  // One note per signature, oldest first, even though the result is valid.
  ASSERT_EQ(twice->Notes.size(), 2u);
  EXPECT_THAT(twice->Notes[0], ::testing::StartsWith("signature 1 of 2 (PDF Peer RSA) covers bytes 0 to "));
  EXPECT_THAT(twice->Notes[1], ::testing::StartsWith("signature 2 of 2 (PDF Peer Signer) covers the whole file ("));

  // An incremental update after signing: the peer says the document is only
  // partly signed, and Verify says not valid.
  std::string appended(good.begin(), good.end());
  // The signed bytes are unchanged, so the digest still matches. The refusal has to come from
  // comparing the end of the byte range with the file's length, hence a different message from the
  // one for changed bytes.
  appended += "1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  ASSERT_TRUE(base::WriteFile(tmp.File("appended.pdf"), base::AsBytes(appended)));
  v = signer.Verify(ctx, tmp.File("appended.pdf"), {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  EXPECT_THAT(v->Error, HasSubstr("bytes of the file are not covered by the signature"));
}

}  // namespace
}  // namespace tolvane
