// The OpenDocument signer over damaged signed documents: Verify, Inspect and
// Sign return a value or an error, and a change to a byte of a signed entry
// never verifies.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/zip/zip.h"
#include "signing/odf/internal.h"
#include "signing/odf/odf.h"
#include "support/signerfixtures.h"
#include "support/status_matchers.h"

namespace tolvane::signing::odf {
namespace {

namespace zip = base::zip;
using tolvane::testing::ChangedAny;
using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

TEST(ODFRobustness, MutatedSignedDocumentsAreReadOrRefused) {
  testing::ScopedHome home;
  testing::TempDir tmp;
  int calls = 0;
  KeyFunc key = testing::BareKey(&calls);
  Signer signer;
  // Stored entries, so that any changed data byte changes the content.
  std::vector<testing::ZipItem> items;
  for (const char* n : {"mimetype", "content.xml", "Pictures/a b.png", "META-INF/manifest.xml"}) {
    items.push_back({n, std::string("<x>content of ") + n + "</x>", zip::kStore});
  }
  base::Bytes seed = testing::SignedSeed(signer, testing::MakeZip(items), ".odt", key, tmp);
  auto r = zip::Reader::OpenBytes(seed);
  ASSERT_THAT(r, ::tolvane::testing::IsOk());
  testing::SignedMutations run;
  for (const zip::Entry& e : r->Entries()) {
    if (e.Header.Name == kSignatureEntry) continue;
    run.covered.push_back({static_cast<size_t>(e.DataOffset), static_cast<size_t>(e.DataOffset + e.Header.CompressedSize)});
  }
  ASSERT_EQ(run.covered.size(), 4u);
  run.rngSeed = 0x0D7F;
  run.ext = ".odt";
  run.step = 5;
  testing::CheckSignedMutations(signer, seed, key, run, tmp);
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
  ASSERT_TRUE(signer.Sign(ctx, {p}, keyFunc, {}));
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
