/*
 * Checks the code directory, the superblob, the page verifier and the cdhash against offsets and
 * hashes worked out by hand, so a changed layout fails even if builder and verifier still agree.
 * The tests read big-endian fields with be32, cut ranges out with at and recompute hashes with
 * sha. For cdhash, signedImage wraps given code directories in a superblob and a minimal image,
 * which then goes through the real parser.
 */
#include "signing/apple/codedir.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "signing/signing.h"

namespace tolvane::signing::apple {
namespace {

uint32_t be32(base::ByteSpan b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}
base::Bytes sha(base::ByteSpan b) {
  base::Bytes out(32);
  SHA256(b.data(), b.size(), out.data());
  return out;
}
base::Bytes at(base::ByteSpan b, size_t off, size_t n = 32) { return base::Bytes(b.begin() + off, b.begin() + off + n); }

// The 88-byte header is followed by "a" and its NUL, padded to 4 bytes, and two special slots of
// 32 bytes: 88 + 4 + 64 = 156, the hash offset. One page hash ends the blob at 188.
TEST(CodeDirectory, LayoutWithoutOptions) {
  base::Bytes data(4096, 0x5A);
  base::Bytes cd = BuildCodeDirectory(data, 4096, "a");
  EXPECT_EQ(be32(cd, 8), 0x20400u);
  EXPECT_EQ(be32(cd, 20), 88u);
  EXPECT_EQ(be32(cd, 24), 2u);
  EXPECT_EQ(be32(cd, 28), 1u);
  EXPECT_EQ(be32(cd, 16), 156u);
  EXPECT_EQ(cd.size(), 188u);
  EXPECT_EQ(be32(cd, 4), 188u);
  EXPECT_EQ(at(cd, 88, 4), (base::Bytes{'a', 0, 0, 0}));
  // Special slots are counted down from the hash offset, so slot 2 starts at 156 - 64 = 92. Slot 1
  // is zero because no Info.plist was given.
  EXPECT_EQ(at(cd, 156 - 64), sha(makeEmptyRequirements())) << "special slot 2";
  EXPECT_EQ(at(cd, 156 - 32), base::Bytes(32, 0)) << "special slot 1";
  EXPECT_EQ(at(cd, 156), sha(data));
  EXPECT_TRUE(verifyCodeDirectory(cd, data));
}

TEST(CodeDirectory, PagesVersionsTeamAndSlots) {
  base::Bytes data(4097, 1);
  base::Bytes cd = BuildCodeDirectory(data, 4097, "id");
  EXPECT_EQ(be32(cd, 28), 2u);
  EXPECT_EQ(at(cd, be32(cd, 16) + 32), sha(base::Bytes{1}));
  EXPECT_EQ(be32(BuildCodeDirectory(data, 0, "id"), 28), 0u);

  CodeDirOpts rt;
  rt.Runtime = 0x0B0000;
  rt.TeamID = "ABCDE12345";
  rt.Adhoc = true;
  base::Bytes v5 = BuildCodeDirectory(data, 4097, "id", rt);
  // A non-zero Runtime selects the longer header of 96 bytes, with the runtime at 88. "id" and its
  // NUL fill 96 to 98, so the team identifier starts at 99.
  EXPECT_EQ(be32(v5, 8), 0x20500u);
  EXPECT_EQ(be32(v5, 20), 96u);
  EXPECT_EQ(be32(v5, 88), 0x0B0000u);
  EXPECT_EQ(be32(v5, 48), 96u + 3);
  EXPECT_EQ(std::string(v5.begin() + 99, v5.begin() + 109), "ABCDE12345");
  EXPECT_EQ(be32(v5, 12) & 0x2, 0x2u);
  // "id\0" + "ABCDE12345\0" = 14 bytes, padded to 16.
  EXPECT_EQ(be32(v5, 16), 96u + 16 + 64);

  CodeDirOpts ent;
  ent.Entitlements = base::Bytes{0xFA, 0xDE, 0x71, 0x71, 0, 0, 0, 8};
  base::Bytes ce = BuildCodeDirectory(data, 4097, "id", ent);
  uint32_t ho = be32(ce, 16);
  // The highest slot in use sets the count, so entitlements in slot 5 bring in slots 3 and 4 as
  // zeros to keep the positions.
  EXPECT_EQ(be32(ce, 24), 5u);
  EXPECT_EQ(at(ce, ho - 5 * 32), sha(*ent.Entitlements));
  EXPECT_EQ(at(ce, ho - 3 * 32), base::Bytes(32, 0));
  EXPECT_EQ(at(ce, ho - 4 * 32), base::Bytes(32, 0));

  base::Bytes sb = buildSuperBlob(ce, base::Bytes{0xFA, 0xDE, 0x0B, 0x01, 0, 0, 0, 8}, ent);
  EXPECT_EQ(be32(sb, 8), 4u);
  EXPECT_EQ(be32(sb, 12), 0u);
  EXPECT_EQ(be32(sb, 20), 2u);
  EXPECT_EQ(be32(sb, 28), 5u);
  EXPECT_EQ(be32(sb, 36), 0x10000u);
  EXPECT_EQ(be32(buildSuperBlob(ce, {}, CodeDirOpts{}), 8), 2u);
}

TEST(CodeDirectory, VerifyReportsTheFirstBadPage) {
  base::Bytes data(3 * 4096, 7);
  base::Bytes cd = BuildCodeDirectory(data, uint32_t(data.size()), "x");
  base::Bytes changed = data;
  changed[2 * 4096 + 5] ^= 1;
  EXPECT_EQ(verifyCodeDirectory(cd, changed).error().Message(), "page hash mismatch at slot 2 (page offset 0x2000)");
  // More slots than pages: success once the data ends.
  EXPECT_TRUE(verifyCodeDirectory(cd, base::ByteSpan(data).first(4096)));
  base::Bytes h20 = cd;
  h20[36] = 20;
  EXPECT_EQ(verifyCodeDirectory(h20, data).error().Message(), "page hash mismatch at slot 0 (page offset 0x0)");
  // Byte 16 is the top byte of the big-endian hash offset: 156 becomes 0x7F00009C, far outside the
  // blob.
  base::Bytes oob = cd;
  oob[16] = 0x7F;
  EXPECT_EQ(verifyCodeDirectory(oob, data).error().Message(), "hash offset out of bounds at slot 0");
  EXPECT_EQ(verifyCodeDirectory(base::Bytes(43, 0), data).error().Message(), "CodeDirectory too small");
  base::Bytes magic = cd;
  magic[3] = 0x05;
  EXPECT_EQ(verifyCodeDirectory(magic, data).error().Message(), "bad CodeDirectory magic 0xFADE0C05");
}

// An image whose signature holds the given code directories.
MachOFile signedImage(const std::vector<std::pair<uint32_t, base::Bytes>>& cds) {
  // A 12-byte head and 8 index bytes per directory come first. A directory's offset is the size
  // before it is appended, and the total length is written last, once it is known.
  base::Bytes sb(12 + 8 * cds.size(), 0);
  auto put = [&](size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) sb[o + size_t(i)] = uint8_t(v >> (8 * (3 - i)));
  };
  put(0, 0xFADE0CC0), put(8, uint32_t(cds.size()));
  for (size_t i = 0; i < cds.size(); ++i) {
    put(12 + 8 * i, cds[i].first), put(16 + 8 * i, uint32_t(sb.size()));
    sb.insert(sb.end(), cds[i].second.begin(), cds[i].second.end());
  }
  put(4, uint32_t(sb.size()));
  auto img = std::make_shared<base::Bytes>(0x1000 + sb.size(), 0);
  base::Bytes& b = *img;
  auto le = [&](size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + size_t(i)] = uint8_t(v >> (8 * i));
  };
  // The header is little-endian. Its one command, at 32, is a 16-byte LC_CODE_SIGNATURE pointing
  // at 0x1000, where the superblob runs to the end of the image.
  le(0, 0xFEEDFACF), le(16, 1), le(20, 16), le(32, 0x1D), le(36, 16), le(40, 0x1000), le(44, uint32_t(sb.size()));
  std::copy(sb.begin(), sb.end(), b.begin() + 0x1000);
  return *parseMachOData("", img);
}

TEST(CodeDirectory, CdhashPrefersSHA256) {
  base::Bytes data(100, 3);
  base::Bytes sha256cd = BuildCodeDirectory(data, 100, "x");
  base::Bytes sha1cd = sha256cd;
  // Byte 37 is the hash type. The directory marked SHA-1 sits in slot 0, ahead of the SHA-256 one
  // in slot 0x1000, so the choice has to go by type and not by position.
  sha1cd[37] = 1;
  auto h = cdhash(signedImage({{0, sha1cd}, {0x1000, sha256cd}}));
  ASSERT_TRUE(h);
  EXPECT_EQ(base::Bytes(h->begin(), h->end()), at(sha(sha256cd), 0, 20));
  base::Bytes sha384cd = sha256cd;
  sha384cd[37] = 3;
  auto none = cdhash(signedImage({{0, sha384cd}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "input not supported: signature has no SHA-1 or SHA-256 CodeDirectory");
  base::Bytes unsignedImg(0x1000, 0);
  unsignedImg[0] = 0xCF, unsignedImg[1] = 0xFA, unsignedImg[2] = 0xED, unsignedImg[3] = 0xFE;
  auto u = cdhash(*parseMachOData("", std::make_shared<const base::Bytes>(unsignedImg)));
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().Is(ErrNotSigned));
}

}  // namespace
}  // namespace tolvane::signing::apple
