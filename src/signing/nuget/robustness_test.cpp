// The NuGet signer over damaged signed packages: Verify, Inspect and Sign return
// a value or an error, and a change to any byte of the package the signature
// covers never verifies.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/zip/zip.h"
#include "signing/nuget/nuget.h"
#include "support/mutate.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane::signing::nuget {
namespace {

namespace zip = base::zip;
using tolvane::testing::ChangedAny;
using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

TEST(NuGetRobustness, MutatedSignedPackagesAreReadOrRefused) {
  tolvane::testing::ScopedHome home;
  tolvane::testing::TempDir tmp;
  std::shared_ptr<crypto::DigestSigner> key(tolvane::testing::GenerateSigner("P-256"));
  ASSERT_TRUE(key);
  KeyFunc keyFunc = [key](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, {}}; };
  Signer signer;
  base::Context ctx = base::Context::Background();

  base::Bytes unsignedPkg;
  {
    zip::BufferSink sink(unsignedPkg);
    zip::Writer w(sink);
    zip::FileHeader h;
    for (const char* n : {"Example.nuspec", "lib/net8.0/Example.dll"}) {
      h.Name = n;
      EXPECT_TRUE(w.Add(h, base::AsBytes(std::string("content of ") + n)));
    }
    ASSERT_TRUE(w.SetComment(base::AsBytes("c")));
    ASSERT_TRUE(w.Close());
  }
  std::string seedPath = tmp.File("seed.nupkg");
  ASSERT_TRUE(base::WriteFile(seedPath, unsignedPkg));
  ASSERT_TRUE(signer.Sign(ctx, seedPath, keyFunc, {}).has_value());
  base::Bytes seed = *base::ReadFile(seedPath);
  auto r = zip::Reader::OpenBytes(seed);
  ASSERT_TRUE(r.has_value());
  const zip::Entry& sig = r->Entries().back();
  // The package before the signature entry and the old central directory.
  std::vector<tolvane::testing::ByteRange> covered = {
      {0, static_cast<size_t>(sig.LocalOffset)},
      {static_cast<size_t>(r->End().CentralOffset), static_cast<size_t>(sig.CentralOffset)}};

  const std::string path = tmp.File("m.nupkg");
  int i = 0;
  ForEachMutation(
      seed, 0x4E47, RobustnessIterations(300),
      [&](const Mutation& m) {
        SCOPED_TRACE(m.what);
        ASSERT_TRUE(base::WriteFile(path, m.data));
        auto v = signer.Verify(ctx, path, {});
        if (v && ChangedAny(m, seed, covered)) {
          EXPECT_FALSE(v->Valid) << "a changed package verified";
        }
        (void)signer.Inspect(ctx, path, {});
        if (i++ % 10 == 0) {
          SignOpts o;
          o.Force = true;
          o.Output = tmp.File("out.nupkg");
          if (signer.Sign(ctx, path, keyFunc, o)) {
            auto again = signer.Verify(ctx, o.Output, {});
            ASSERT_TRUE(again.has_value());
            EXPECT_TRUE(again->Valid) << again->Error;
          }
        }
      },
      /*der=*/true, /*words=*/true, /*step=*/5);
}

}  // namespace
}  // namespace tolvane::signing::nuget
