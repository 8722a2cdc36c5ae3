// The JAR signer over damaged signed archives: Verify, Inspect and Sign return
// a value or an error, and a changed byte of a signed entry never verifies.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/zip/zip.h"
#include "signing/jar/jar.h"
#include "support/mutate.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane::signing::jar {
namespace {

namespace zip = base::zip;
using tolvane::testing::ChangedAny;
using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

TEST(JarRobustness, MutatedSignedArchivesAreReadOrRefused) {
  tolvane::testing::ScopedHome home;
  tolvane::testing::TempDir tmp;
  std::shared_ptr<crypto::DigestSigner> key(tolvane::testing::GenerateSigner("P-256"));
  ASSERT_TRUE(key);
  KeyFunc keyFunc = [key](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, {}}; };
  Signer signer;
  base::Context ctx = base::Context::Background();

  // Stored content entries, so that any changed data byte changes the content.
  base::Bytes unsignedZip;
  {
    zip::BufferSink sink(unsignedZip);
    zip::Writer w(sink);
    zip::FileHeader h;
    for (const char* n : {"a.class", "META-INF/services/s", "res/b.txt"}) {
      h.Name = n;
      EXPECT_TRUE(w.Add(h, base::AsBytes(std::string("content of ") + n)));
    }
    ASSERT_TRUE(w.Close());
  }
  std::string seedPath = tmp.File("seed.jar");
  ASSERT_TRUE(base::WriteFile(seedPath, unsignedZip));
  ASSERT_TRUE(signer.Sign(ctx, seedPath, keyFunc, {}).has_value());
  base::Bytes seed = *base::ReadFile(seedPath);
  auto r = zip::Reader::OpenBytes(seed);
  ASSERT_TRUE(r.has_value());
  std::vector<tolvane::testing::ByteRange> signedData;
  for (const zip::Entry& e : r->Entries()) {
    if (e.Header.Method == zip::kStore && !e.Header.IsDir()) {
      signedData.push_back({static_cast<size_t>(e.DataOffset), static_cast<size_t>(e.DataOffset + e.Header.CompressedSize)});
    }
  }
  ASSERT_EQ(signedData.size(), 3u);

  const std::string path = tmp.File("m.jar");
  int n = RobustnessIterations(300);
  int i = 0;
  ForEachMutation(
      seed, 0x1A40, n,
      [&](const Mutation& m) {
        SCOPED_TRACE(m.what);
        ASSERT_TRUE(base::WriteFile(path, m.data));
        auto v = signer.Verify(ctx, path, {});
        if (v && ChangedAny(m, seed, signedData)) {
          EXPECT_FALSE(v->Valid) << "a changed entry verified";
        }
        (void)signer.Inspect(ctx, path, {});
        // Signing is slower; every tenth case is enough to walk its paths.
        if (i++ % 10 == 0) {
          SignOpts o;
          o.Force = true;
          o.Output = tmp.File("out.jar");
          if (signer.Sign(ctx, path, keyFunc, o)) {
            auto again = signer.Verify(ctx, o.Output, {});
            ASSERT_TRUE(again.has_value());
            EXPECT_TRUE(again->Valid) << again->Error;
          }
        }
      },
      /*der=*/false, /*words=*/true, /*step=*/3);
}

}  // namespace
}  // namespace tolvane::signing::jar
