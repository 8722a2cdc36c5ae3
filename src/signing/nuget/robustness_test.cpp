// The NuGet signer over damaged signed packages: Verify, Inspect and Sign return
// a value or an error, and a change to any byte of the package the signature
// covers never verifies.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/zip/zip.h"
#include "signing/nuget/nuget.h"
#include "support/signerfixtures.h"
#include "support/status_matchers.h"

namespace tolvane::signing::nuget {
namespace {

namespace zip = base::zip;

TEST(NuGetRobustness, MutatedSignedPackagesAreReadOrRefused) {
  testing::ScopedHome home;
  testing::TempDir tmp;
  int calls = 0;
  KeyFunc key = testing::BareKey(&calls);
  Signer signer;
  std::vector<testing::ZipItem> items;
  for (const char* n : {"Example.nuspec", "lib/net8.0/Example.dll"}) {
    items.push_back({n, std::string("content of ") + n, zip::kStore});
  }
  base::Bytes seed = testing::SignedSeed(signer, testing::MakeZip(items, "c"), ".nupkg", key, tmp);
  auto r = zip::Reader::OpenBytes(seed);
  ASSERT_THAT(r, ::tolvane::testing::IsOk());
  const zip::Entry& sig = r->Entries().back();
  testing::SignedMutations run;
  // The package before the signature entry and the old central directory.
  run.covered = {{0, static_cast<size_t>(sig.LocalOffset)},
                 {static_cast<size_t>(r->End().CentralOffset), static_cast<size_t>(sig.CentralOffset)}};
  run.rngSeed = 0x4E47;
  run.ext = ".nupkg";
  run.step = 5;
  run.der = true;
  testing::CheckSignedMutations(signer, seed, key, run, tmp);
}

}  // namespace
}  // namespace tolvane::signing::nuget
