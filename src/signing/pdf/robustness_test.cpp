// Damaged PDFs: the reader and the update never crash, hang or allocate far
// beyond the input, and no change to signed bytes verifies.
#include <gtest/gtest.h>

#include "base/file.h"
#include "crypto/selfsigned.h"
#include "signing/pdf/internal.h"
#include "signing/pdf/pdf.h"
#include "signing/pdf/testpdf.h"
#include "support/mutate.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane::signing::pdf {
namespace {

// Builds one document in both cross-reference forms. It has a form field, a compressed content
// stream whose /Length is a reference, and a compressed object stream, so that mutations can reach
// the code for each.
std::vector<std::string> seeds() {
  auto objs = testpdf::onePage();
  objs[1] = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>";
  objs[4] = "<< /T (field one) /Kids [] >>";
  std::string content = testpdf::zlibCompress("BT /F1 12 Tf 72 720 Td (Hello) Tj ET");
  objs[5] = "<< /Length 6 0 R /Filter /FlateDecode >>\nstream\n" + content + "\nendstream";
  objs[6] = std::to_string(content.size());
  // An object stream holding object 8.
  std::string os = "8 0 << /Inside true /A [1 2 (x)] >>";
  std::string z = testpdf::zlibCompress(os);
  // /First 4 is the length of the header "8 0 " before compression, while /Length counts the
  // compressed bytes.
  objs[7] = "<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length " + std::to_string(z.size()) + " >>\nstream\n" +
            z + "\nendstream";
  return {testpdf::classic(objs, " /ID [<0102> <0304>]"), testpdf::xrefStream(objs, " /ID [<0102> <0304>]")};
}

TEST(PDFRobustness, ReaderAndUpdate) {
  // A fixed start value, raised once per seed, lets a failing run be repeated.
  uint64_t rng = 20;
  for (const std::string& seed : seeds()) {
    // If the seed itself were refused, the mutations might all return early and prove nothing.
    ASSERT_TRUE(PrepareForSigning(testpdf::bytes(seed))) << "seed must prepare";
    testing::ForEachMutation(
        testpdf::bytes(seed), ++rng, testing::RobustnessIterations(600),
        [](const testing::Mutation& m) {
          auto doc = loadDocument(m.data);
          if (doc) {
            // The numbers go past the seed's objects on purpose. Results are ignored, since an
            // error is a fine answer to damage.
            for (int64_t n = 0; n <= 12; ++n) (void)(*doc)->resolve(Ref{n, 0});
          }
          auto p = PrepareForSigning(m.data);
          if (!p) return;
          // A prepared file always frames its hole and ends where its ranges end.
          ASSERT_EQ(p->Range.Offset2 + p->Range.Length2, static_cast<int64_t>(p->File.size())) << m.what;
          ASSERT_TRUE(InjectSignature(p->File, p->Range, base::Bytes(16, 0x30))) << m.what;
        },
        /*der=*/false);
  }
}

TEST(PDFRobustness, SignedBytesNeverVerifyWhenChanged) {
  testing::TempDir dir;
  std::shared_ptr<crypto::DigestSigner> key(testing::GenerateSigner("P-256"));
  base::Bytes cert = *crypto::SelfSignedCert(*key, "Robust Signer");
  KeyFunc kf = [&](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, {cert}}; };
  Signer s;
  std::string path = dir.File("seed.pdf");
  ASSERT_TRUE(base::WriteFile(path, base::AsBytes(seeds()[0])));
  // The request names no output, so the file is signed in place and is read back from the same
  // path below.
  ASSERT_TRUE(s.Sign(base::Context::Background(), {path}, kf, {}));
  base::Bytes signedFile = *base::ReadFile(path);
  auto br = *FindByteRange(signedFile);
  // These pairs hold a start and an end, whereas the /ByteRange holds an offset and a length.
  std::vector<testing::ByteRange> ranges = {
      {static_cast<size_t>(br.Offset1), static_cast<size_t>(br.Offset1 + br.Length1)},
      {static_cast<size_t>(br.Offset2), static_cast<size_t>(br.Offset2 + br.Length2)}};

  std::string mpath = dir.File("m.pdf");
  int checked = 0;
  testing::ForEachMutation(
      signedFile, 2020, testing::RobustnessIterations(300),
      [&](const testing::Mutation& m) {
        ASSERT_TRUE(base::WriteFile(mpath, m.data));
        auto v = s.Verify(base::Context::Background(), mpath, {});
        // Damage must be reported in the result, not as a failure of the call.
        ASSERT_TRUE(v) << m.what;
        (void)s.Inspect(base::Context::Background(), mpath, {});
        // A same-length change inside the hole alone is left out, because it may keep the
        // signature's value: hex digits "a" and "A" decode alike.
        if (!m.inPlace || testing::ChangedAny(m, signedFile, ranges) || m.data.size() != signedFile.size()) {
          // A mutation can also reproduce the original bytes, which rightly still verify.
          if (m.data != signedFile) {
            EXPECT_FALSE(v->Valid) << m.what;
            ++checked;
          }
        }
      },
      /*der=*/false);
  // Guards against a run in which nearly every mutation was skipped and the test passed without
  // checking much.
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace tolvane::signing::pdf
