/*
 * Runs the PDF signer end to end on small generated documents: one is written into a temporary
 * directory and signed through Sign with a key callback, then the bytes on disk are compared,
 * parsed and given to Verify and Inspect. The tests share one P-256 key with its self-signed
 * certificate, while the directory and the Signer are new for each fixture test. Several tests
 * alter a file after signing it, so that a failed Verify can be put down to that one change. Where
 * a refusal is expected before the key is needed, a counter in the callback shows that it was not
 * asked for.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "crypto/selfsigned.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/pdf/pdf.h"
#include "signing/pdf/testpdf.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::pdf {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds TOLVANE_HOME at a temporary directory for the whole test program, so all tests share one
// home. Members are destroyed in reverse order, so env_ goes before the directory it names.
class TraceHome : public ::testing::Environment {
 public:
  void SetUp() override { env_.Set("TOLVANE_HOME", dir_.path()); }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};
// Registering from a namespace-scope initializer gets this in before the tests start without a
// main of its own. GoogleTest owns the object and deletes it, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kTraceHome = ::testing::AddGlobalTestEnvironment(new TraceHome);

struct TestKey {
  std::shared_ptr<crypto::DigestSigner> key;
  base::Bytes cert;
};

// The local static is built on first use and then kept, so a certificate compared late in a test
// is the one that went into the signature earlier.
const TestKey& ecKey() {
  static TestKey k = [] {
    TestKey t{std::shared_ptr<crypto::DigestSigner>(testing::GenerateSigner("P-256")), {}};
    t.cert = *crypto::SelfSignedCert(*t.key, "PDF Test Signer");
    return t;
  }();
  return k;
}

// The certificates are captured by value, so the callback may outlive the argument, but the
// counter is a bare pointer and must outlive the callback. The key is ecKey() whatever list is
// passed; an empty list stands for a key without a certificate.
KeyFunc keyWith(std::vector<base::Bytes> certs, int* calls = nullptr) {
  return [certs, calls](const base::Context&) -> base::Result<KeyResult> {
    if (calls) ++*calls;
    return KeyResult{ecKey().key, certs};
  };
}

class PDFSignerTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::string p = dir.File(name);
    // EXPECT and not ASSERT, because ASSERT macros return without a value and so can't be used in
    // a function that returns a string.
    EXPECT_TRUE(base::WriteFile(p, base::AsBytes(content)));
    return p;
  }
  // The result is dereferenced unchecked, so the file must exist.
  base::Bytes read(const std::string& p) { return *base::ReadFile(p); }

  testing::TempDir dir;
  Signer s;
  base::Context ctx = base::Context::Background();
};

TEST_F(PDFSignerTest, SignsAndVerifiesWithTheCertificate) {
  std::string in = write("a.pdf", testpdf::classic(testpdf::onePage()));
  base::Bytes before = read(in);
  SignOpts o;
  const std::string output = dir.File("out.pdf");
  // With two paths the result goes to the second; the tests that pass one path sign the file in
  // place.
  auto r = s.Sign(ctx, {in, output}, keyWith({ecKey().cert}), o);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Format, "pdf");
  EXPECT_EQ(r->File, output);
  EXPECT_TRUE(r->Signed);
  EXPECT_FALSE(r->Timestamp);
  EXPECT_EQ(read(in), before);  // the input stays as it was

  struct stat st {};
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  base::Bytes out = read(output);
  ASSERT_GT(out.size(), before.size());
  // The original must be an exact prefix of the output: signing appends, so byte offsets recorded
  // in the old cross-reference data still hold.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), out.begin()));

  auto v = s.Verify(ctx, output, {});
  ASSERT_THAT(v, IsOk());
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_EQ(v->Signer, "PDF Test Signer");
  EXPECT_EQ(v->SignerKeyType, "ECDSA P-256");
  EXPECT_EQ(v->SignerFingerprint, crypto::Fingerprint(ecKey().cert));
  EXPECT_EQ(v->Error, "");

  auto i = s.Inspect(ctx, output, {});
  ASSERT_TRUE(i);
  EXPECT_TRUE(i->Signed);
  auto br = FindByteRange(out);
  ASSERT_TRUE(br);
  // The expected text is built from a separate parse of the output, so Inspect has to agree with
  // FindByteRange on all four numbers.
  EXPECT_EQ(i->Details["byteRange"], base::Sprintf("[%d %d %d %d]", br->Offset1, br->Length1, br->Offset2, br->Length2));
  EXPECT_EQ(i->Details["fileSize"], static_cast<int64_t>(out.size()));
}

TEST_F(PDFSignerTest, StreamedOutputEqualsTheInMemorySteps) {
  // The signed file is the prepared file with the CMS value in its hole, and
  // that value verifies over HashByteRange of it.
  std::string in = write("a.pdf", testpdf::xrefStream(testpdf::onePage(), " /ID [<01> <02>]"));
  auto r = s.Sign(ctx, {in}, keyWith({ecKey().cert}), {});
  ASSERT_THAT(r, IsOk());
  base::Bytes signedFile = read(in);
  // The input is built a second time because signing in place has overwritten the file. The
  // comparison below needs preparation to give the same bytes for the same input.
  auto prepared = PrepareForSigning(testpdf::bytes(testpdf::xrefStream(testpdf::onePage(), " /ID [<01> <02>]")));
  ASSERT_THAT(prepared, IsOk());
  ASSERT_EQ(prepared->File.size(), signedFile.size());
  auto contents = ExtractContents(signedFile);
  ASSERT_TRUE(contents);
  // The whole hole comes back, not just the CMS value at its start. That lets it be injected again
  // byte for byte, and VerifyDetached has to cope with the fill after the value.
  EXPECT_EQ(contents->size(), 8192u);
  auto injected = InjectSignature(prepared->File, prepared->Range, *contents);
  ASSERT_THAT(injected, IsOk());
  EXPECT_EQ(*injected, signedFile);
  auto cert = cms::VerifyDetached(*contents, HashByteRange(signedFile, prepared->Range));
  EXPECT_THAT(cert, IsOk());
}

TEST_F(PDFSignerTest, AlreadySignedNeedsForceAndAddsASecondField) {
  std::string in = write("a.pdf", testpdf::classic(testpdf::onePage()));
  ASSERT_TRUE(s.Sign(ctx, {in}, keyWith({ecKey().cert}), {}));
  base::Bytes once = read(in);
  int calls = 0;
  auto again = s.Sign(ctx, {in}, keyWith({ecKey().cert}, &calls), {});
  ASSERT_FALSE(again);
  // The error answers to both tests: Is finds the specific reason and As finds the FormatError
  // around it.
  EXPECT_TRUE(again.error().Is(ErrAlreadySigned));
  EXPECT_NE(again.error().As<FormatError>(), nullptr);
  // A count of zero shows that the refusal comes before the key is requested, so a user would not
  // be asked to unlock a key for nothing.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(read(in), once);

  SignOpts force;
  force.Force = true;
  ASSERT_TRUE(s.Sign(ctx, {in}, keyWith({ecKey().cert}), force));
  base::Bytes twice = read(in);
  // The first signature covers bytes by position, so the second may only append. Rewriting
  // anything before it would break the first.
  EXPECT_TRUE(std::equal(once.begin(), once.end(), twice.begin()));
  EXPECT_THAT(base::AsText(twice), HasSubstr("/T (tolvane_sig_2)"));
  auto v = s.Verify(ctx, in, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
}

// Ranges of earlier signatures are outside input: each is checked, bounded in
// number, and numbers at the edge of 64 bits neither overflow nor pass.
// Signatures are those of the form's signature fields: text between two
// signatures that reads like a /ByteRange (a comment here, page text in the
// wild) is no signature, whatever numbers it holds.
TEST_F(PDFSignerTest, TextThatReadsLikeASignatureIsNone) {
  struct Case {
    std::string name, added;
  };
  std::string fakes;
  // Seventy well-formed lookalikes, so a plain text search would count far more signatures than
  // the two real fields.
  for (int i = 0; i < 70; ++i) fakes += "% /ByteRange [0 1 2 3]\n";
  // The first number has 20 digits and does not fit in 64 signed bits. The second case uses the
  // largest value that does, 9223372036854775807, so adding its offset and length would overflow.
  // The decoy has plausible numbers and a /Contents beside them.
  for (const Case& c : std::vector<Case>{
           {"too large", "% /ByteRange [0 99999999999999999999 1 1]\n"},
           {"at the edge", "% /ByteRange [0 9223372036854775807 9223372036854775807 9223372036854775807]\n"},
           {"decoy", "% /ByteRange [0 840 960 240] and /Contents <3082ABCD>\n"},
           {"many", fakes},
       }) {
    // Each case starts again from an unsigned document; otherwise the first Sign, which has no
    // Force, would be refused.
    std::string in = write("e.pdf", testpdf::classic(testpdf::onePage()));
    ASSERT_TRUE(s.Sign(ctx, {in}, keyWith({ecKey().cert}), {})) << c.name;
    // The text goes in after the first signature and before the second, so it lies outside the
    // first one's range and inside the second's. Added after both, it would count as uncovered
    // bytes.
    ASSERT_TRUE(base::WriteFile(in, base::AsBytes(std::string(base::AsText(read(in))) + c.added))) << c.name;
    SignOpts force;
    force.Force = true;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(s.Sign(ctx, {in}, keyWith({ecKey().cert}), force)) << c.name;
    std::string warned = ::testing::internal::GetCapturedStderr();
    // Success alone is not enough: a warning about a lookalike would mean that it had been taken
    // for a signature.
    EXPECT_EQ(warned, "") << c.name;
    auto v = s.Verify(ctx, in, {});
    ASSERT_TRUE(v) << c.name;
    EXPECT_TRUE(v->Valid) << c.name << ": " << v->Error;
  }
}

TEST_F(PDFSignerTest, BareKeyGetsTheThrowAwayCertificate) {
  std::string in = write("a.pdf", testpdf::classic(testpdf::onePage()));
  ASSERT_TRUE(s.Sign(ctx, {in}, keyWith({}), {}));
  auto v = s.Verify(ctx, in, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_EQ(v->Signer, "ephemeral-pdf-signer");
  // Issuer and signer are equal because the certificate is signed with the very key it certifies.
  EXPECT_EQ(v->SignerIssuer, "ephemeral-pdf-signer");
  EXPECT_EQ(v->SignerSerial, "1");

  auto c = generateEphemeralCert(*ecKey().key);
  ASSERT_TRUE(c);
  // The difference of the two dates is compared, so the check does not depend on when the test
  // runs.
  EXPECT_EQ(*crypto::NotAfter(c->get()) - *crypto::NotBefore(c->get()), std::chrono::hours(1));
  EXPECT_EQ(pdfCertKeyType(c->get()), "ECDSA P-256");
}

TEST_F(PDFSignerTest, KeyFailuresAndUnreadableCertificates) {
  std::string in = write("a.pdf", testpdf::classic(testpdf::onePage()));
  base::Bytes before = read(in);
  KeyFunc failing = [](const base::Context&) -> base::Result<KeyResult> { return base::Errorf("token locked"); };
  auto r = s.Sign(ctx, {in}, failing, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pdf: get signing key: token locked");
  // An empty result is a success without a key, so Sign has to check the key itself and not just
  // the callback's error.
  KeyFunc none = [](const base::Context&) -> base::Result<KeyResult> { return KeyResult{}; };
  r = s.Sign(ctx, {in}, none, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("pdf: key does not implement"));
  // An unreadable signer certificate is an error, never a silent throw-away one.
  r = s.Sign(ctx, {in}, keyWith({base::Bytes{0x30, 0x01}, ecKey().cert}), {});
  ASSERT_FALSE(r);
  // The bytes 30 01 announce a DER sequence with one byte of content that is not there. The number
  // in the message is the position in the list, and the good certificate at position 1 does not
  // make up for it.
  EXPECT_THAT(r.error().Message(), StartsWith("pdf: parse cert 0: "));
  EXPECT_EQ(read(in), before);
  // Nothing is left beside the input.
  int files = 0;
  // The -A flag lists dot files too, so a hidden temporary file would be counted. Output to a pipe
  // has one name per line, which makes newlines a count of entries; the one expected is a.pdf.
  std::string ls = testing::Run({"ls", "-A", dir.path()}).Stdout;
  for (char ch : ls) files += ch == '\n';
  EXPECT_EQ(files, 1) << ls;
}

TEST_F(PDFSignerTest, PreparationFailuresAreFormatErrors) {
  struct Case {
    std::string name, content, want;
  };
  // The space case shows that the header must stand at the very first byte. The deep case opens
  // 100000 arrays, enough to exhaust the stack of an unbounded recursive parser, so it has to end
  // in an error and not a crash.
  for (const Case& c : std::vector<Case>{
           {"letter.pdf", "%PDF-x.y\n", "pdf: not a PDF file"},
           {"space.pdf", " %PDF-1.4\n", "pdf: not a PDF file"},
           {"noeof.pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n", "pdf: no %%EOF found"},
           {"enc.pdf", testpdf::classic(testpdf::onePage(), " /Encrypt << /Filter /Standard >>"),
            "pdf: encrypted PDFs are not supported"},
           {"deep.pdf", testpdf::classic(testpdf::onePage(), " /X " + std::string(100000, '[')), "nested deeper than"},
       }) {
    std::string in = write(c.name, c.content);
    int calls = 0;
    auto r = s.Sign(ctx, {in}, keyWith({ecKey().cert}, &calls), {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.name;
    // The path is put in front of the inner error, which keeps its own prefix, so "pdf: " can
    // occur twice in one message.
    EXPECT_THAT(r.error().Message(), StartsWith("pdf: " + in + ": ")) << c.name;
    EXPECT_EQ(calls, 0) << c.name;
  }
  auto missing = s.Sign(ctx, {dir.File("missing.pdf")}, keyWith({}), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
  EXPECT_NE(missing.error().As<FormatError>(), nullptr);
}

TEST_F(PDFSignerTest, VerifyFindsChangesAndAppendedUpdates) {
  std::string in = write("a.pdf", testpdf::classic(testpdf::onePage()));
  ASSERT_TRUE(s.Sign(ctx, {in}, keyWith({ecKey().cert}), {}));
  base::Bytes good = read(in);
  auto br = *FindByteRange(good);

  // One byte changed in either range.
  for (int64_t at : {int64_t{20}, br.Offset2 + 5}) {
    base::Bytes bad = good;
    // Byte 20 lies before the signature's hole and Offset2 + 5 after it, so both digested ranges
    // are covered. Flipping one bit is sure to change the byte, which writing a fixed value is
    // not.
    bad[static_cast<size_t>(at)] ^= 0x01;
    std::string p = dir.File("changed.pdf");
    ASSERT_TRUE(base::WriteFile(p, bad));
    auto v = s.Verify(ctx, p, {});
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->Valid) << at;
    EXPECT_THAT(v->Error, HasSubstr("content does not match signed messageDigest")) << at;
    // The signer is still named, since the change did not touch the CMS value that holds the
    // certificate.
    EXPECT_EQ(v->Signer, "PDF Test Signer") << at;
  }

  // An incremental update appended after signing.
  std::string appended(good.begin(), good.end());
  std::string upd = "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] >>\nendobj\n";
  appended += upd;
  std::string p = write("appended.pdf", appended);
  auto v = s.Verify(ctx, p, {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  // The signed ranges are intact here and the digest would still match. What fails is coverage:
  // the count is the file size less the end of the second range, which is the length of the
  // appended text.
  EXPECT_EQ(v->Error, base::Sprintf("pdf: %d bytes of the file are not covered by the signature", upd.size()));
  EXPECT_EQ(v->Signer, "PDF Test Signer");

  // A /ByteRange of another dictionary than the /Contents.
  std::string moved(good.begin(), good.end());
  // The copied numbers are the signature's own, so the refusal rests on where the range stands and
  // not on its values.
  moved += "9 0 obj\n<< /ByteRange " + base::Sprintf("[%d %d %d %d]", br.Offset1, br.Length1, br.Offset2, br.Length2) +
           " >>\nendobj\n";
  v = s.Verify(ctx, write("moved.pdf", moved), {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  EXPECT_THAT(v->Error, HasSubstr("not from the same signature dictionary"));
}

// A signature's /SubFilter is one of the detached CMS forms, or the signature
// is not checked (exit 9) naming it, whether newest or earlier; the names are
// written over the signed one at its length, so the listed one no longer
// matches its digest.
TEST_F(PDFSignerTest, OnlyTheDetachedCMSSubFiltersAreChecked) {
  std::string in = write("sf.pdf", testpdf::classic(testpdf::onePage()));
  ASSERT_TRUE(s.Sign(ctx, {in}, keyWith({ecKey().cert}), {}));
  const std::string good = testing::ReadText(in);
  const std::string ours = "/adbe.pkcs7.detached";
  ASSERT_NE(good.find(ours), std::string::npos);
  struct Case {
    std::string subFilter;
    bool checked;
  };
  for (const Case& c : std::vector<Case>{{"/adbe.pkcs7.sha1", false},
                                         {"/adbe.x509.rsa_sha1", false},
                                         {"/ETSI.RFC3161", false},
                                         {"/ETSI.CAdES.detached", true}}) {
    SCOPED_TRACE(c.subFilter);
    ASSERT_LE(c.subFilter.size(), ours.size());
    std::string name = c.subFilter;
    // Padding with spaces keeps the offsets in /ByteRange and the cross-reference data right.
    // "/ETSI.RFC3161" has 13 characters and gets 7 spaces to reach 20; white space ends a PDF
    // name, so the parser reads the short one.
    name.resize(ours.size(), ' ');
    std::string changed = good;
    changed.replace(changed.find(ours), ours.size(), name);
    auto v = s.Verify(ctx, write("sf-changed.pdf", changed), {});
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->Valid);
    if (c.checked) {
      EXPECT_THAT(v->Error, HasSubstr("content does not match signed messageDigest"));
      // Cause tells the two outcomes apart: it is empty when a checked signature is wrong, and set
      // when the signature could not be judged.
      EXPECT_FALSE(v->Cause);
      continue;
    }
    EXPECT_EQ(v->Error, "pdf: the signature is not checked: its /SubFilter " + c.subFilter.substr(1) +
                            " is not checked (adbe.pkcs7.detached and ETSI.CAdES.detached are)");
    ASSERT_TRUE(v->Cause);
    EXPECT_TRUE(v->Cause->Is(ErrUnsupportedInput));
  }

  // An earlier signature of an unchecked kind is named with it.
  std::string twice = write("sf-twice.pdf", good);
  SignOpts force;
  force.Force = true;
  std::string earlier = good;
  earlier.replace(earlier.find(ours), ours.size(), "/adbe.pkcs7.sha1    ");
  ASSERT_EQ(earlier.size(), good.size());
  ASSERT_TRUE(base::WriteFile(twice, base::AsBytes(earlier)));
  // The new signature is made over the already altered bytes, so it holds by itself, and the
  // result is invalid because of the earlier one alone.
  ASSERT_TRUE(s.Sign(ctx, {twice}, keyWith({ecKey().cert}), force));
  auto v = s.Verify(ctx, twice, {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  EXPECT_THAT(v->Error, HasSubstr("signature 1 of 2 is not valid: its /SubFilter adbe.pkcs7.sha1 is not checked"));
}

TEST_F(PDFSignerTest, VerifyOfUnsignedAndHalfSignedDocuments) {
  std::string plain = write("plain.pdf", testpdf::classic(testpdf::onePage()));
  auto v = s.Verify(ctx, plain, {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  // An unsigned file is a normal result with Valid false, while the missing file at the end of
  // this test gives an error.
  EXPECT_EQ(v->Error, "not signed");
  auto i = s.Inspect(ctx, plain, {});
  ASSERT_TRUE(i);
  EXPECT_FALSE(i->Signed);
  EXPECT_EQ(i->Details.size(), 1u);

  auto objs = testpdf::onePage();
  // A signature dictionary with /Contents but no /ByteRange; 3000 is an empty DER sequence, so
  // there is no certificate to read a name from. That is why Signer is expected to hold a general
  // text.
  objs[4] = "<< /Type /Sig /Contents <3000> >>";
  v = s.Verify(ctx, write("nobr.pdf", testpdf::classic(objs)), {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Error, "pdf: no /ByteRange found");
  EXPECT_EQ(v->Signer, "PDF signature present");

  EXPECT_FALSE(s.Verify(ctx, dir.File("missing.pdf"), {}));
}

TEST_F(PDFSignerTest, SignEventIsTraced) {
  std::string missing = dir.File("nothere.pdf");
  (void)s.Sign(ctx, {missing}, keyWith({}), {});
  auto all = trace::Read(0, {"sign"});
  ASSERT_TRUE(all);
  bool found = false;
  for (const auto& e : *all) {
    // The trace home is shared by the whole program, so events of other tests may turn up here.
    // The path in this test's own directory picks out the right one, and an event without a file
    // argument compares as empty and is skipped.
    if (e.Op != "pdf:sign" || e.Args.value("file", "") != missing) continue;
    found = true;
    // The whole value is compared, so a failed signing may record nothing else in its result.
    EXPECT_EQ(e.Result, base::Json({{"ok", false}}));
    EXPECT_THAT(e.Error, HasSubstr("nothere.pdf"));
  }
  EXPECT_TRUE(found);
}

// The first four bytes decide and the name counts for nothing: "%PDF" without a version is enough
// even under x.txt, while "%PD" is refused although the name ends in .pdf.
TEST(PDFDetect, HeaderOnly) {
  Signer s;
  EXPECT_EQ(s.DetectFormat(base::AsBytes("%PDF-1.7"), "x.txt"), Format("pdf"));
  EXPECT_EQ(s.DetectFormat(base::AsBytes("%PDF"), ""), Format("pdf"));
  EXPECT_FALSE(s.DetectFormat(base::AsBytes("%PD"), "a.pdf"));
  EXPECT_EQ(s.Formats(), std::vector<Format>{"pdf"});
}

}  // namespace
}  // namespace tolvane::signing::pdf
