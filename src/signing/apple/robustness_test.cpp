// The Mach-O, signature and property-list readers over damaged input: each call
// returns a value or an error, and a change to signed code never verifies.
#include <gtest/gtest.h>

#include "base/file.h"
#include "signing/apple/apple.h"
#include "signing/apple/internal.h"
#include "signing/apple/plist.h"
#include "support/mutate.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane::signing::apple {
namespace {

const tolvane::testing::ScopedHome kHome;

void le32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void le64(base::Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

base::Bytes image() {
  base::Bytes b(0x2100, 0);
  for (size_t i = 0x200; i < 0x2000; ++i) b[i] = uint8_t(i * 7);
  le32(b, 0, 0xFEEDFACF), le32(b, 4, 0x01000007), le32(b, 12, 2), le32(b, 16, 2), le32(b, 20, 152 + 72);
  le32(b, 32, 0x19), le32(b, 36, 152);
  std::memcpy(&b[40], "__TEXT", 6);
  le64(b, 32 + 48, 0x2000), le32(b, 32 + 64, 1);
  le64(b, 104 + 40, 0x10), le32(b, 104 + 48, 0x200);
  le32(b, 184, 0x19), le32(b, 188, 72);
  std::memcpy(&b[192], "__LINKEDIT", 10);
  le64(b, 184 + 32, 0x4000), le64(b, 184 + 40, 0x2000), le64(b, 184 + 48, 0x100);
  return b;
}

void readAll(const tolvane::testing::Mutation& m, base::ByteSpan seed, uint64_t codeEnd) {
  auto p = parseImage(std::make_shared<const base::Bytes>(m.data));
  if (!p) return;
  for (const MachOFile& f : p->images) {
    (void)f.HasCodeSignature();
    auto [off, size] = f.FindCodeSignatureLC();
    (void)off, (void)size;
    (void)f.textSegment();
    (void)f.firstDataOffset();
    (void)f.checkSignable();
    (void)f.existingMetadata();
    (void)cdhash(f);
    imageCheck c = checkSignedImage(f, std::nullopt, std::nullopt, false, nullptr);
    if (c.valid && codeEnd > 0 && tolvane::testing::ChangedSome(m, seed, 0, codeEnd)) {
      ADD_FAILURE() << "changed code verified after " << m.what;
    }
    base::Bytes copy(f.data.begin(), f.data.end());
    (void)f.updateLoadCommands(copy, uint32_t(copy.size()), 16);
  }
}

TEST(AppleRobustness, MutatedImagesAreReadOrRefused) {
  tolvane::testing::TempDir tmp;
  std::string path = tmp.File("img");
  ASSERT_TRUE(base::WriteFile(path, image()));
  std::shared_ptr<crypto::DigestSigner> key(tolvane::testing::GenerateSigner("P-256"));
  KeyFunc kf = [&](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, {}}; };
  ASSERT_TRUE(Signer().Sign(base::Context::Background(), path, kf, SignOpts{}));
  base::Bytes signedImg = *base::ReadFile(path);
  // The signed code ends where the signature starts.
  tolvane::testing::ForEachMutation(signedImg, 0xA991E, tolvane::testing::RobustnessIterations(1500),
                                    [&](const tolvane::testing::Mutation& m) { readAll(m, signedImg, 0x2100); }, false, true);
  auto fat = BuildFatBinary({FatArch{7, 3, 0, 0, 12}, FatArch{0x0100000C, 0, 0, 0, 12}}, {signedImg, signedImg});
  ASSERT_TRUE(fat);
  tolvane::testing::ForEachMutation(*fat, 0xFA7, tolvane::testing::RobustnessIterations(800),
                                    [&](const tolvane::testing::Mutation& m) { readAll(m, *fat, 0); }, false, true);
}

TEST(AppleRobustness, MutatedPropertyListsAreReadOrRefused) {
  std::string seed = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>App</string>
<key>list</key><array><integer>1</integer><true/><data>aGVsbG8=</data><dict><key>k</key><real>1.5</real></dict></array>
</dict></plist>)";
  tolvane::testing::ForEachMutation(base::AsBytes(seed), 0x9115, tolvane::testing::RobustnessIterations(3000),
                                    [](const tolvane::testing::Mutation& m) {
                                      (void)parsePlist(m.data);
                                      (void)infoPlistString(m.data, "CFBundleExecutable");
                                    },
                                    false, false);
}

}  // namespace
}  // namespace tolvane::signing::apple
