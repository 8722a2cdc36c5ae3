// The Mach-O reader, thin and fat: an image parses or fails, and every query
// of a parsed slice (load commands, segments, the old signature's metadata,
// the cdhash, the signature check, the rewrite of the load commands) answers.
#include <cstring>

#include "crypto/memsigner.h"
#include "fuzz.h"
#include "signing/apple/internal.h"
#include "support/testkeys.h"

namespace tolvane::fuzz {

namespace apple = signing::apple;

namespace {

void le32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void le64(base::Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A 64-bit image of two segments, __TEXT with one section and __LINKEDIT.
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

}  // namespace

std::vector<base::Bytes> Seeds() {
  std::vector<base::Bytes> out = {image()};
  crypto::PKeyPtr pk = tolvane::testing::GenerateKey("P-256");
  if (!pk) return out;
  apple::signingKey key;
  key.cert = tolvane::testing::MakeCert(pk.get());
  key.signer = crypto::NewMemorySigner(std::move(pk));
  auto signedImg = apple::signImage(base::Context::Background(), std::make_shared<const base::Bytes>(image()), key,
                                    "tool", apple::CodeDirOpts{}, signing::SignOpts{});
  if (!signedImg) return out;
  out.push_back(*signedImg);
  if (auto fat = apple::BuildFatBinary({apple::FatArch{7, 3, 0, 0, 12}, apple::FatArch{0x0100000C, 0, 0, 0, 12}},
                                       {*signedImg, image()})) {
    out.push_back(std::move(*fat));
  }
  return out;
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  namespace apple = fuzz::apple;
  auto p = apple::parseImage(std::make_shared<const base::Bytes>(data, data + size));
  if (!p) return 0;
  for (const apple::MachOFile& f : p->images) {
    (void)f.HasCodeSignature();
    auto [off, len] = f.FindCodeSignatureLC();
    (void)off, (void)len;
    (void)f.textSegment();
    (void)f.firstDataOffset();
    (void)f.checkSignable();
    (void)f.existingMetadata();
    (void)apple::cdhash(f);
    (void)apple::checkSignedImage(f, std::nullopt, std::nullopt, false, nullptr);
    base::Bytes copy(f.data.begin(), f.data.end());
    (void)f.updateLoadCommands(copy, uint32_t(copy.size()), 16);
  }
  return 0;
}
