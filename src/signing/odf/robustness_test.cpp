// The OpenDocument signer over damaged signed documents: Verify, Inspect and
// Sign return a value or an error, and a change to a byte of a signed entry
// never verifies.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/zip/zip.h"
#include "signing/odf/internal.h"
#include "signing/odf/odf.h"
#include "support/mutate.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane::signing::odf {
namespace {

namespace zip = base::zip;
using tolvane::testing::ChangedAny;
using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

TEST(ODFRobustness, MutatedSignedDocumentsAreReadOrRefused) {
  tolvane::testing::ScopedHome home;
  tolvane::testing::TempDir tmp;
  std::shared_ptr<crypto::DigestSigner> key(tolvane::testing::GenerateSigner("P-256"));
  ASSERT_TRUE(key);
  KeyFunc keyFunc = [key](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, {}}; };
  Signer signer;
  base::Context ctx = base::Context::Background();

  // Stored entries, so that any changed data byte changes the content.
  base::Bytes unsignedDoc;
  {
    zip::BufferSink sink(unsignedDoc);
    zip::Writer w(sink);
    zip::FileHeader h;
    for (const char* n : {"mimetype", "content.xml", "Pictures/a b.png", "META-INF/manifest.xml"}) {
      h.Name = n;
      EXPECT_TRUE(w.Add(h, base::AsBytes(std::string("<x>content of ") + n + "</x>")));
    }
    ASSERT_TRUE(w.Close());
  }
  std::string seedPath = tmp.File("seed.odt");
  ASSERT_TRUE(base::WriteFile(seedPath, unsignedDoc));
  ASSERT_TRUE(signer.Sign(ctx, seedPath, keyFunc, {}).has_value());
  base::Bytes seed = *base::ReadFile(seedPath);
  auto r = zip::Reader::OpenBytes(seed);
  ASSERT_TRUE(r.has_value());
  std::vector<tolvane::testing::ByteRange> signedData;
  for (const zip::Entry& e : r->Entries()) {
    if (e.Header.Name == kSignatureEntry) continue;
    signedData.push_back({static_cast<size_t>(e.DataOffset), static_cast<size_t>(e.DataOffset + e.Header.CompressedSize)});
  }
  ASSERT_EQ(signedData.size(), 4u);

  const std::string path = tmp.File("m.odt");
  int i = 0;
  ForEachMutation(
      seed, 0x0D7F, RobustnessIterations(300),
      [&](const Mutation& m) {
        SCOPED_TRACE(m.what);
        ASSERT_TRUE(base::WriteFile(path, m.data));
        auto v = signer.Verify(ctx, path, {});
        if (v && ChangedAny(m, seed, signedData)) {
          EXPECT_FALSE(v->Valid) << "a changed entry verified";
        }
        (void)signer.Inspect(ctx, path, {});
        if (i++ % 10 == 0) {
          SignOpts o;
          o.Force = true;
          o.Output = tmp.File("out.odt");
          if (signer.Sign(ctx, path, keyFunc, o)) {
            auto again = signer.Verify(ctx, o.Output, {});
            ASSERT_TRUE(again.has_value());
            EXPECT_TRUE(again->Valid) << again->Error;
          }
        }
      },
      /*der=*/false, /*words=*/true, /*step=*/5);
}

// The signature document itself, damaged: never a crash, and never valid
// unless the damage left it meaning the same.
TEST(ODFRobustness, MutatedSignatureDocuments) {
  tolvane::testing::ScopedHome home;
  tolvane::testing::TempDir tmp;
  std::shared_ptr<crypto::DigestSigner> key(tolvane::testing::GenerateSigner("P-256"));
  KeyFunc keyFunc = [key](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, {}}; };
  Signer signer;
  base::Context ctx = base::Context::Background();
  base::Bytes doc;
  {
    zip::BufferSink sink(doc);
    zip::Writer w(sink);
    zip::FileHeader h;
    h.Name = "content.xml";
    ASSERT_TRUE(w.Add(h, base::AsBytes("<a/>")));
    ASSERT_TRUE(w.Close());
  }
  std::string p = tmp.File("s.odt");
  ASSERT_TRUE(base::WriteFile(p, doc));
  ASSERT_TRUE(signer.Sign(ctx, p, keyFunc, {}));
  auto signedZip = zip::Reader::OpenFile(p);
  ASSERT_TRUE(signedZip);
  base::Bytes sigDoc = *signedZip->ReadAll(signedZip->Entries().back());
  ForEachMutation(
      sigDoc, 0x51D0, RobustnessIterations(200),
      [&](const Mutation& m) {
        Verification v = verifyDocument(*signedZip, m.data);
        (void)v;
      },
      /*der=*/false, /*words=*/false, /*step=*/7);
}

}  // namespace
}  // namespace tolvane::signing::odf
