/*
 * Builds small Mach-O images, signature superblobs and fat files byte by byte in memory, then
 * checks what parsing, the signability check, the load command rewrite and the metadata reader
 * make of them. Most tests take the bytes of image, patch a copy at fixed offsets and hand it to
 * parse. Those offsets hold only while image keeps its layout: a 32-byte header, __TEXT at 32,
 * __LINKEDIT at 184, and the signature command or free space at 256. Signature tests nest blob
 * inside superblob inside withSignature. The bundle test alone works on disk, in a temporary
 * folder. Error messages are compared whole, so rewording one breaks its test.
 */
#include "signing/apple/macho.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "signing/signing.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::apple {
namespace {

// Writes the lowest byte first, whatever the host's byte order. Nothing checks the range, so the
// buffer must already hold at + 4 bytes.
void le32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void le64(base::Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// would overflow at << 24.
uint32_t rd32(base::ByteSpan b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Fat headers and signature blobs are big-endian even around a little-endian image, so their
// fields go through this one.
void be32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (3 - i)));
}

// A 64-bit little-endian executable: __TEXT (one section at `textOff`), __LINKEDIT
// at 0x1000 of `linkSize` bytes, `tail` bytes after it, and optionally an
// LC_CODE_SIGNATURE pointing at `sigOff`.
struct ImageSpec {
  // File offset of the one section, which bounds the room for a new load command: 0x200 leaves 256
  // bytes after commands that end at 256.
  uint32_t textOff = 0x200;
  uint32_t sectType = 0;
  uint32_t linkSize = 0x100;
  uint32_t tail = 0;
  bool withSig = false;
  // The defaults cover the last 0x80 bytes of the default __LINKEDIT, 0x1080 + 0x80 = 0x1100. A
  // test that changes linkSize with a signature present has to move these along with it.
  uint32_t sigOff = 0x1080, sigSize = 0x80;
};

// Everything not written here stays zero, including the padding after the commands, which
// checkSignable insists on. With the defaults the file is 0x1100 bytes long.
base::Bytes image(const ImageSpec& s) {
  base::Bytes b(0x1000 + s.linkSize + s.tail, 0);
  le32(b, 0, 0xFEEDFACF), le32(b, 4, 0x01000007), le32(b, 12, 2);
  size_t off = 32;
  uint32_t ncmds = 0;
  // __TEXT with one section
  le32(b, off, 0x19), le32(b, off + 4, 72 + 80);
  std::memcpy(&b[off + 8], "__TEXT", 6);
  le64(b, off + 40, 0), le64(b, off + 48, 0x1000), le32(b, off + 64, 1);
  std::memcpy(&b[off + 72], "__text", 6);
  std::memcpy(&b[off + 72 + 16], "__TEXT", 6);
  // Within the section record, +40 is the size, +48 the file offset and +64 the flags, whose low
  // byte holds the section type.
  le64(b, off + 72 + 40, 0x10), le32(b, off + 72 + 48, s.textOff), le32(b, off + 72 + 64, s.sectType);
  off += 152, ++ncmds;
  le32(b, off, 0x19), le32(b, off + 4, 72);
  std::memcpy(&b[off + 8], "__LINKEDIT", 10);
  le64(b, off + 32, 0x4000), le64(b, off + 40, 0x1000), le64(b, off + 48, s.linkSize);
  off += 72, ++ncmds;
  if (s.withSig) {
    le32(b, off, 0x1D), le32(b, off + 4, 16), le32(b, off + 8, s.sigOff), le32(b, off + 12, s.sigSize);
    off += 16, ++ncmds;
  }
  // Written last because both depend on withSig: 2 commands of 224 bytes in all without a
  // signature, 3 of 240 with one.
  le32(b, 16, ncmds), le32(b, 20, uint32_t(off - 32));
  return b;
}

// Copies the bytes into shared ownership, so the image returned outlives the buffer it came from,
// even a temporary.
base::Result<MachOFile> parse(const base::Bytes& b) { return parseMachOData("", std::make_shared<const base::Bytes>(b)); }

TEST(MachO, HeaderRefusals) {
  // 27 bytes is one short of the smaller, 32-bit header. The ELF input below has exactly 28, so it
  // passes the size check and is refused for its magic.
  auto small = parse(base::Bytes(27, 0xCF));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Message(), "apple: file too small for Mach-O header");
  base::Bytes elf(28, 0);
  elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F';
  auto e = parse(elf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "apple: not a Mach-O file (magic 0x7F454C46)");
}

TEST(MachO, CodeSizeAndSignability) {
  auto plain = parse(image({}));
  ASSERT_TRUE(plain);
  // Without a signature the code runs to the end of __LINKEDIT, 0x1000 + 0x100. With one, as
  // below, it stops at the signature's offset.
  EXPECT_EQ(plain->codeSize, 0x1100u);
  EXPECT_EQ(plain->textSegment(), (std::pair<uint64_t, uint64_t>{0, 0x1000}));
  EXPECT_TRUE(plain->checkSignable());

  ImageSpec sig;
  sig.withSig = true;
  auto signedImg = parse(image(sig));
  ASSERT_TRUE(signedImg);
  EXPECT_EQ(signedImg->codeSize, 0x1080u);
  EXPECT_EQ(signedImg->FindCodeSignatureLC(), (std::pair<uint32_t, uint32_t>{0x1080, 0x80}));

  struct Case {
    ImageSpec s;
    std::string want;  // "" = signable
  };
  // The load commands end at 32 + 152 + 72 = 256.
  ImageSpec exact, short15, dirty, tail, zeroFill;
  // A new LC_CODE_SIGNATURE takes 16 bytes, so a section starting at 272 just leaves room for it
  // and one at 271 does not.
  exact.textOff = 256 + 16;
  short15.textOff = 256 + 15;
  dirty.textOff = 256 + 16;
  tail.tail = 100;
  // Offset 260 would leave 4 bytes, but a zero-fill section (type 1) occupies no file bytes, so
  // its offset must not count as the start of data.
  zeroFill.textOff = 260;
  zeroFill.sectType = 1;
  for (const Case& c : std::initializer_list<Case>{
           {exact, ""},
           {short15, "input not supported: only 15 bytes free after the load commands, LC_CODE_SIGNATURE needs 16 "
                     "(relink with a larger -headerpad)"},
           {tail, "input not supported: 100 bytes follow the __LINKEDIT segment and would be lost"},
           {zeroFill, ""},
       }) {
    auto m = parse(image(c.s));
    ASSERT_TRUE(m);
    auto st = m->checkSignable();
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_TRUE(st.error().Is(ErrUnsupportedInput));
    }
  }
  base::Bytes d = image(dirty);
  // Offset 259 lies inside the 16 bytes a new command would overwrite; a non-zero byte there may
  // be data in use, so room alone is not enough.
  d[256 + 3] = 1;
  auto m = parse(d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->checkSignable().error().Message(), "input not supported: the space after the load commands is not zero padding");
  base::Bytes b32 = image({});
  le32(b32, 0, 0xFEEDFACE);
  EXPECT_EQ(parse(b32)->checkSignable().error().Message(), "input not supported: 32-bit Mach-O is not supported");
}

TEST(MachO, WalkEndsOnZeroSizesAndHugeCounts) {
  base::Bytes b = image({});
  // A step of 0 would keep the walk on the same command, and the count below would let it repeat
  // over four billion times. The walk has to end on the bad size, not on ncmds.
  le32(b, 32 + 4, 0);            // the first command's cmdsize
  le32(b, 16, 0xFFFFFFFF);       // ncmds
  auto m = parse(b);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->HasCodeSignature());
  EXPECT_EQ(m->codeSize, b.size());
}

TEST(MachO, UpdateLoadCommands) {
  base::Bytes b = image({});
  auto m = parse(b);
  ASSERT_TRUE(m);
  base::Bytes code = b;
  // The signature is to start at 0x1100, where this buffer ends: the call rewrites load commands
  // and needs no room for the signature itself.
  ASSERT_TRUE(m->updateLoadCommands(code, 0x1100, 0x2F01));
  EXPECT_EQ(rd32(code, 16), 3u);
  EXPECT_EQ(rd32(code, 20), 152u + 72 + 16);
  EXPECT_EQ(rd32(code, 256), 0x1Du);
  EXPECT_EQ(rd32(code, 256 + 8), 0x1100u);
  EXPECT_EQ(rd32(code, 256 + 12), 0x2F01u);
  // __LINKEDIT: filesize 0x1100 + 0x2F01 - 0x1000 = 0x3001, vmsize rounded to 0x4000.
  EXPECT_EQ(rd32(code, 184 + 48), 0x3001u);
  EXPECT_EQ(rd32(code, 184 + 32), 0x4000u);
  // The copy already carries the new command, while m still describes the unsigned image.
  base::Bytes again = code;
  ASSERT_TRUE(m->updateLoadCommands(again, 0x1100, 0x3F01));
  EXPECT_EQ(rd32(again, 184 + 32), 0x8000u) << "0x4001 rounds up to 0x8000";

  ImageSpec sig;
  sig.withSig = true;
  base::Bytes s = image(sig);
  auto ms = parse(s);
  base::Bytes sc = s;
  ASSERT_TRUE(ms->updateLoadCommands(sc, 0x1080, 0x200));
  EXPECT_EQ(rd32(sc, 16), 3u) << "no new command";
  EXPECT_EQ(rd32(sc, 256 + 12), 0x200u);

  // The commands end at 256, so only 4 of the 16 bytes a new command needs are inside the buffer.
  base::Bytes tiny(base::Bytes(b.begin(), b.begin() + 260));
  auto mt = parse(tiny);
  ASSERT_TRUE(mt);
  base::Bytes tc = tiny;
  EXPECT_FALSE(mt->updateLoadCommands(tc, 0x1100, 16));
  EXPECT_EQ(tc, tiny) << "a refusal writes nothing";
}

// A superblob of (slot, blob) entries.
base::Bytes superblob(const std::vector<std::pair<uint32_t, base::Bytes>>& blobs) {
  // A 12-byte header (magic, total length, count) comes first, then 8 bytes per entry (slot,
  // offset).
  base::Bytes sb(12 + 8 * blobs.size(), 0);
  be32(sb, 0, 0xFADE0CC0), be32(sb, 8, uint32_t(blobs.size()));
  for (size_t i = 0; i < blobs.size(); ++i) {
    // The offset is the size before the blob is appended, so this must precede the insert. With
    // two blobs the first lands at 12 + 16 = 28.
    be32(sb, 12 + 8 * i, blobs[i].first), be32(sb, 16 + 8 * i, uint32_t(sb.size()));
    sb.insert(sb.end(), blobs[i].second.begin(), blobs[i].second.end());
  }
  // The total length is known only once the last blob is in.
  be32(sb, 4, uint32_t(sb.size()));
  return sb;
}

// The length field counts the 8-byte header too, so len must be at least 8.
base::Bytes blob(uint32_t magic, size_t len) {
  base::Bytes b(len, 0);
  be32(b, 0, magic), be32(b, 4, uint32_t(len));
  return b;
}

// Places the superblob at 0x1000 and makes __LINKEDIT exactly as long, so the signature ends where
// the segment and the file end.
MachOFile withSignature(const base::Bytes& sb) {
  ImageSpec s;
  s.withSig = true;
  s.sigOff = 0x1000;
  s.sigSize = uint32_t(sb.size());
  s.linkSize = uint32_t(sb.size());
  base::Bytes b = image(s);
  std::copy(sb.begin(), sb.end(), b.begin() + 0x1000);
  return *parse(b);
}

TEST(MachO, ExistingMetadata) {
  base::Bytes cd = blob(0xFADE0C02, 92);
  // Flags go in as 0x30002 and come out as 0x10000: the 0x20002 bits describe the old signature
  // and are not passed on.
  be32(cd, 8, 0x20400), be32(cd, 12, 0x20002 | 0x10000);
  // These are the low bytes of big-endian fields: execSegFlags at 80 becomes 5, and the 7 at 88
  // must be ignored because this version ends before that field.
  cd[80 + 7] = 0x05, cd[88 + 3] = 0x07;
  base::Bytes ents = blob(0xFADE7171, 20);
  // Slots 0x1000 and 2 are there to show that they do not cause a refusal.
  auto md = withSignature(superblob({{0, cd}, {5, ents}, {0x1000, blob(0xFADE0C02, 44)}, {2, blob(0xFADE0C01, 12)}}))
                .existingMetadata();
  ASSERT_THAT(md, IsOk());
  EXPECT_EQ(md->flags, 0x10000u);
  EXPECT_EQ(md->execSegFlags, 5u);
  EXPECT_EQ(md->runtime, 0u) << "version 0x20400 has no runtime field";
  EXPECT_EQ(md->entitlements, ents);
  EXPECT_FALSE(md->entitlementsDER);

  for (auto [slot, want] : std::initializer_list<std::pair<uint32_t, std::string>>{
           {8, "a launch constraint on itself"}, {3, "an unknown blob in slot 3"}}) {
    auto r = withSignature(superblob({{slot, blob(0xFADE0000, 16)}})).existingMetadata();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "input not supported: the existing signature carries " + want +
                                       ", which re-signing would drop");
  }
}

TEST(MachO, FindBlobInSuperBlob) {
  base::Bytes sb = superblob({{7, blob(1, 8)}, {7, blob(2, 12)}});
  // The first blob starts at 28, so its length is at 32. The lookup must skip this entry and go on
  // to the second one under the same slot, 12 bytes long.
  be32(sb, 12 + 8 * 2 + 4, 0xFFFFFFF0);  // the first blob's length runs past the end
  auto b = FindBlobInSuperBlob(sb, 7);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 12u);
  EXPECT_FALSE(FindBlobInSuperBlob(base::Bytes(11, 0), 0));
}

TEST(MachO, FatFiles) {
  base::Bytes thin = image({});
  // The records end at 48, so the first slice goes to 4096 and ends at 8448; alignment 2^14 then
  // moves the second to 16384.
  auto fat = BuildFatBinary({FatArch{0x01000007, 3, 0, 0, 12}, FatArch{0x0100000C, 0, 0, 0, 14}}, {thin, thin});
  ASSERT_TRUE(fat);
  auto arches = ParseFatHeader(*fat);
  ASSERT_TRUE(arches);
  ASSERT_EQ(arches->size(), 2u);
  EXPECT_EQ((*arches)[0].Offset % 4096, 0u);
  EXPECT_EQ((*arches)[1].Offset % 16384, 0u);
  EXPECT_EQ((*arches)[1].Align, 14u);
  // An exponent of 40 cannot be met with 32-bit offsets, and the slice is placed at a page
  // boundary instead.
  auto a40 = BuildFatBinary({FatArch{7, 3, 0, 0, 40}}, {thin});
  EXPECT_EQ((*ParseFatHeader(*a40))[0].Offset, 4096u);
  // Positions past 4 GiB cannot be written: refused before any byte is laid out.
  auto huge = BuildFatBinary({FatArch{7, 3, 0, 0, 31}, FatArch{7, 3, 0, 0, 31}}, {thin, thin});
  ASSERT_FALSE(huge);

  base::Bytes swapped = *fat;
  // Only the magic is reversed; the count and records stay big-endian and must still be read that
  // way.
  swapped[0] = 0xBE, swapped[1] = 0xBA, swapped[2] = 0xFE, swapped[3] = 0xCA;
  auto first = parse(swapped);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->data.size(), thin.size());

  struct Case {
    base::Bytes in;
    std::string want;
  };
  // A record takes 20 bytes after the 8-byte header, so a cut at 40 falls inside the second one,
  // which spans 28 to 48.
  base::Bytes none = *fat, truncated(fat->begin(), fat->begin() + 40), beyond = *fat, wrap = *fat;
  be32(none, 4, 0);
  be32(beyond, 8 + 12, 0x7FFFFFFF);
  // In 32 bits 0xFFFFF000 + 0x2000 wraps to 0x1000, which is inside the file, so the end has to be
  // computed in 64 bits.
  be32(wrap, 8 + 8, 0xFFFFF000), be32(wrap, 8 + 12, 0x2000);
  truncated.resize(40);
  for (const Case& c : std::initializer_list<Case>{
           {none, "apple: fat binary: fat binary has no architectures"},
           {truncated, "apple: fat binary: fat arch entry truncated"},
           {beyond, "apple: fat binary: fat slice extends beyond file"},
           {wrap, "apple: fat binary: fat slice extends beyond file"},
       }) {
    auto r = parse(c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(MachO, ResolveAppBundle) {
  tolvane::testing::TempDir tmp;
  std::string app = tmp.File("X.app");
  ASSERT_TRUE(base::MkdirAll(app + "/Contents/MacOS", 0755));
  ASSERT_TRUE(base::WriteFile(app + "/Contents/MacOS/X", image({})));
  // With no Info.plist yet, the executable's name comes from the folder's, less ".app". This has
  // to run before a plist is written below.
  EXPECT_EQ(*ResolveAppBundle(app), app + "/Contents/MacOS/X");
  auto plistWith = [](std::string exe) {
    return "<?xml version=\"1.0\"?><plist><dict><key>CFBundleExecutable</key><string>" + exe +
           "</string></dict></plist>";
  };
  // Both names contain a separator and would lead out of Contents/MacOS or deeper into it.
  for (std::string bad : {"../evil", "a/b"}) {
    ASSERT_TRUE(base::WriteFile(app + "/Contents/Info.plist", plistWith(bad)));
    auto r = ResolveAppBundle(app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "not a valid .app bundle: CFBundleExecutable \"" + bad + "\" is not a file name");
  }
  ASSERT_TRUE(base::WriteFile(app + "/Contents/Info.plist", plistWith("Tool")));
  // The named file exists but is a script, so the refusal comes from its contents; the valid X
  // beside it is not used instead.
  ASSERT_TRUE(base::WriteFile(app + "/Contents/MacOS/Tool", std::string("#!/bin/sh\n")));
  auto notMacho = ResolveAppBundle(app);
  ASSERT_FALSE(notMacho);
  EXPECT_EQ(notMacho.error().Message(), "not a valid .app bundle: main executable " + app +
                                            "/Contents/MacOS/Tool is not Mach-O");
  ASSERT_TRUE(base::WriteFile(tmp.File("plain"), std::string("x")));
  // A path that is not an .app folder comes back unchanged, with no look at whether it is Mach-O.
  EXPECT_EQ(*ResolveAppBundle(tmp.File("plain")), tmp.File("plain"));
}

}  // namespace
}  // namespace tolvane::signing::apple
