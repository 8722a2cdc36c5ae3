// The JAR signer over damaged signed archives: Verify, Inspect and Sign return
// a value or an error, and a changed byte of a signed entry never verifies.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/zip/zip.h"
#include "signing/jar/jar.h"
#include "support/signerfixtures.h"

namespace tolvane::signing::jar {
namespace {

namespace zip = base::zip;

TEST(JarRobustness, MutatedSignedArchivesAreReadOrRefused) {
  testing::ScopedHome home;
  testing::TempDir tmp;
  int calls = 0;
  KeyFunc key = testing::BareKey(&calls);
  Signer signer;
  // Stored content entries, so that any changed data byte changes the content.
  std::vector<testing::ZipItem> items;
  for (const char* n : {"a.class", "META-INF/services/s", "res/b.txt"}) {
    items.push_back({n, std::string("content of ") + n, zip::kStore});
  }
  base::Bytes seed = testing::SignedSeed(signer, testing::MakeZip(items), ".jar", key, tmp);
  auto r = zip::Reader::OpenBytes(seed);
  ASSERT_TRUE(r.has_value());
  testing::SignedMutations run;
  for (const zip::Entry& e : r->Entries()) {
    if (e.Header.Method == zip::kStore && !e.Header.IsDir()) {
      run.covered.push_back({static_cast<size_t>(e.DataOffset), static_cast<size_t>(e.DataOffset + e.Header.CompressedSize)});
    }
  }
  ASSERT_EQ(run.covered.size(), 3u);
  run.rngSeed = 0x1A40;
  run.ext = ".jar";
  run.step = 3;
  testing::CheckSignedMutations(signer, seed, key, run, tmp);
}

}  // namespace
}  // namespace tolvane::signing::jar
