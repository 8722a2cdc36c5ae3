/*
 * Compound files are made in memory, mostly from a tree of nodes through the package's own writer
 * and once byte by byte, then parsed, and the result is compared with what went in. The writer's
 * output is judged by parsing it back or by reading header fields at fixed offsets. Refusals are
 * provoked by patching a copy of a sound file and matching part of the error text. A parsed file
 * only views its buffer, so the buffer has to outlive it, and a patched buffer is parsed again
 * before it is looked at.
 */
#include "signing/msi/cfb/cfb.h"

#include <pthread.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signing/msi/cfb/cfb_testing.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::msi::cfb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Build;
using testing::EntryOffset;
using testing::Get32;
using testing::Put32;
using testing::Storage;
using testing::Stream;

// The i / 251 term keeps sectors distinguishable: 512 * 7 is a multiple of 256, so without it
// bytes 0 and 512 would be equal and swapped sectors would go unnoticed. With it, byte 512 is seed
// + 2.
base::Bytes filled(size_t n, uint8_t seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// The directory index of the entry named `name`.
uint32_t indexOf(const CFB& c, const std::string& name) {
  // The first match in directory order wins. A miss records a failure but still returns 0, the
  // root's index, so the calling test runs on with the wrong entry.
  for (size_t i = 0; i < c.dirs.size(); ++i) {
    if (c.dirs[i].Name == name && c.dirs[i].ObjType != kTypeEmpty) return static_cast<uint32_t>(i);
  }
  ADD_FAILURE() << "no entry " << name;
  return 0;
}

// The order is that of the sibling tree walk, not of directory indices. An index that is no
// storage reached from the root makes `at` throw.
std::vector<std::string> childNames(const CFB& c, uint32_t storage) {
  std::vector<std::string> out;
  for (uint32_t i : c.children.at(storage)) out.push_back(c.dirs[i].Name);
  return out;
}

// Gathers the pieces in call order, which is the file itself because a sink is written front to
// back.
class VecSink : public Sink {
 public:
  base::Status Write(base::ByteSpan d) override {
    out.insert(out.end(), d.begin(), d.end());
    return {};
  }
  base::Bytes out;
};

// With `extra` empty the plan adds no stream, and DropAtRoot stays unset, so the tree is copied as
// it is. The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
base::Bytes rebuild(const CFB& c, const std::string& extra = "", base::ByteSpan data = {}) {
  VecSink s;
  RebuildPlan plan;
  plan.NewStreamName = extra;
  plan.NewStream = data;
  EXPECT_TRUE(Rebuild(c, plan, s).has_value());
  return s.out;
}

TEST(CFBNames, Utf16AndOrder) {
  EXPECT_EQ(utf16LEToString(stringToUTF16LE("\x05" "DigitalSignature")), "\x05" "DigitalSignature");
  // One control unit, 16 letters and the terminating zero make 18 units of 2 bytes each.
  EXPECT_EQ(stringToUTF16LE("\x05" "DigitalSignature").size(), 36u);
  EXPECT_EQ(utf16LEToString(base::Bytes{0x41}), "");
  EXPECT_EQ(utf16LEToString(base::Bytes{0x41, 0, 0, 0, 0, 0}), "A");
  EXPECT_EQ(utf16LEToString(base::Bytes{0x00, 0xD8, 0x41, 0x00}), "\xEF\xBF\xBD" "A");  // lone surrogate

  struct Case {
    std::string a, b;
    int want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"A", "b", -1},
           {"a", "B", -1},
           {"b", "A", 1},
           {"a", "A", 0},
           {"C", "AB", -1},    // shorter first
           {"BB", "A", 1},
           {"\xC3\xA9", "\xC3\x89", 0},  // é and É
           {"\xCF\x83", "\xCE\xA3", 0},  // σ and Σ
           {"\xC3\xBF", "Z", 1},         // ÿ is Ÿ (U+0178), after Z
       }) {
    int got = compareNames(stringToUTF16LE(c.a), stringToUTF16LE(c.b));
    // Callers may rely on the sign alone, so the result is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(upperUnit(u'a'), u'A');
  EXPECT_EQ(upperUnit(u'\u00FF'), u'\u0178');
  EXPECT_EQ(upperUnit(u'1'), u'1');
  // A surrogate half has no mapping of its own and comes back unchanged.
  EXPECT_EQ(upperUnit(0xD800), 0xD800);
}

TEST(CFBRoundTrip, StreamsStoragesAndSizes) {
  // The sizes sit on both sides of each boundary: 63, 64 and 65 around one mini sector, 4095, 4096
  // and 4097 around the cut-off. 4095 bytes fill 64 mini sectors, while 4096 bytes take 8 regular
  // ones.
  const std::vector<size_t> sizes = {0, 1, 63, 64, 65, 4095, 4096, 4097, 10000};
  std::vector<testing::Node> kids;
  for (size_t n : sizes) kids.push_back(Stream("s" + std::to_string(n), filled(n, static_cast<uint8_t>(n))));
  std::array<uint8_t, 16> clsid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  kids.push_back(Storage("sub", {Stream("inner", filled(5000, 3)), Storage("deeper", {Stream("x", {1})})}, clsid));
  kids.push_back(Storage("empty", {}));
  base::Bytes file = Build(Storage("Root Entry", kids, clsid));
  ASSERT_FALSE(file.empty());

  auto c = ParseCFB(file);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->sectorSize, 512u);
  EXPECT_TRUE(c->version3);
  EXPECT_EQ(c->dirs[0].CLSID, clsid);
  EXPECT_EQ(file.size() % 512, 0u);
  EXPECT_EQ(c->BytesAfterLastSector(), 0u);
  for (size_t n : sizes) {
    uint32_t i = indexOf(*c, "s" + std::to_string(n));
    const streamRef& ref = c->streams.at(i);
    EXPECT_EQ(ref.Size, n);
    // An empty stream is not in the mini stream although it is below the cut-off: it has no
    // sectors at all, and the reader returns before choosing between the two.
    EXPECT_EQ(ref.InMini, n > 0 && n < 4096) << n;
    if (n == 0) {
      EXPECT_EQ(c->dirs[i].StartSector, kEndOfChain);
    }
    auto bytes = c->StreamBytes(i);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, filled(n, static_cast<uint8_t>(n))) << n;
  }
  uint32_t sub = indexOf(*c, "sub"), empty = indexOf(*c, "empty");
  EXPECT_EQ(c->dirs[sub].CLSID, clsid);
  // Length decides here: "inner" is 12 raw bytes with its zero unit and "deeper" is 14, so "inner"
  // comes first although d sorts before i.
  EXPECT_THAT(childNames(*c, sub), ElementsAre("inner", "deeper"));  // same length: case-blind letters
  EXPECT_TRUE(c->children.at(empty).empty());
  EXPECT_EQ(c->dirs[empty].ChildID, kNoEntry);
  EXPECT_EQ(*c->StreamBytes(indexOf(*c, "inner")), filled(5000, 3));

  // Rewriting what was read, once laid out in tree order, gives the same file.
  base::Bytes once = rebuild(*c);
  auto again = ParseCFB(once);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(rebuild(*again), once);
}

TEST(CFBWriter, SiblingTreesAndColours) {
  // BB and A with one added stream: A (1) < BB (2) < the long name.
  base::Bytes file = Build(Storage("Root Entry", {Stream("BB", {1}), Stream("A", {2})}));
  auto c = ParseCFB(file);
  ASSERT_TRUE(c.has_value());
  base::Bytes sig(100, 0x30);
  auto out = ParseCFB(rebuild(*c, "\x05" "DigitalSignature", sig));
  ASSERT_THAT(out, IsOk());
  const dirEntry& root = out->dirs[0];
  uint32_t bb = indexOf(*out, "BB"), a = indexOf(*out, "A"), s = indexOf(*out, "\x05" "DigitalSignature");
  // Of three sorted names the middle one, index 3 / 2 = 1, is the top of the tree, with one
  // neighbour on each side. Colour 1 is black and 0 is red.
  EXPECT_EQ(root.ChildID, bb);
  EXPECT_EQ(out->dirs[bb].LeftSibling, a);
  EXPECT_EQ(out->dirs[bb].RightSibling, s);
  EXPECT_EQ(out->dirs[bb].Color, 1);
  EXPECT_EQ(out->dirs[a].Color, 0);
  EXPECT_EQ(out->dirs[s].Color, 0);
  EXPECT_EQ(*out->StreamBytes(s), sig);
  EXPECT_EQ(out->dirs[s].NameLen, 36);

  // One child black; two: the second on top, the first red; three: both outer red.
  struct Case {
    std::vector<std::string> names;
    std::string top;
    std::vector<std::pair<std::string, int>> colours;
  };
  for (const Case& k : std::initializer_list<Case>{
           {{"A"}, "A", {{"A", 1}}},
           {{"A", "B"}, "B", {{"A", 0}, {"B", 1}}},
           {{"A", "B", "C"}, "B", {{"A", 0}, {"B", 1}, {"C", 0}}},
       }) {
    std::vector<testing::Node> kids;
    for (const auto& n : k.names) kids.push_back(Stream(n, {}));
    auto f = ParseCFB(Build(Storage("Root Entry", kids)));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->dirs[f->dirs[0].ChildID].Name, k.top) << k.names.size();
    for (const auto& [n, colour] : k.colours) EXPECT_EQ(f->dirs[indexOf(*f, n)].Color, colour) << n;
  }
}

TEST(CFBWriter, LargeFileUsesDIFAT) {
  // Over 109 FAT sectors (109 * 128 * 512 bytes) needs DIFAT sectors.
  const size_t n = 7200 * 1024 + 17;
  // 7200 * 1024 + 17 bytes are 14400 full sectors and one partly filled. At 128 entries to a FAT
  // sector, those 14401 sectors alone need 113 FAT sectors, four more than the header can list.
  base::Bytes big = filled(n, 9);
  base::Bytes file = Build(Storage("Root Entry", {Stream("big", big), Stream("small", {1, 2, 3})}));
  // Header offsets used here: 44 is the number of FAT sectors, 68 the first DIFAT sector, 72 the
  // number of DIFAT sectors, and 76 the start of the 109 FAT sector numbers kept in the header.
  ASSERT_GT(Get32(file, 44), 109u);
  EXPECT_EQ(Get32(file, 72), 1u);
  uint32_t difat = Get32(file, 68);
  EXPECT_NE(difat, kEndOfChain);
  // The DIFAT sector lists FAT sector 109 on and ends the chain.
  size_t at = (static_cast<size_t>(difat) + 1) * 512;
  // 76 + 4 * 108 is the header's last slot, so the first number in the DIFAT sector continues it.
  // The + 1 holds because the writer lays FAT sectors side by side.
  EXPECT_EQ(Get32(file, at), Get32(file, 76 + 4 * 108) + 1);
  // A 512-byte DIFAT sector has 127 FAT sector numbers and then, at 4 * 127 = 508, the link to the
  // next DIFAT sector.
  EXPECT_EQ(Get32(file, at + 508), kEndOfChain);
  auto c = ParseCFB(file);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(*c->StreamBytes(indexOf(*c, "big")), big);
  EXPECT_EQ(rebuild(*c), file);
}

// A file with 4096-byte sectors, made by hand: FAT in sector 0, directory in 1,
// one 5000-byte stream in sectors 2 and 3.
base::Bytes version4File() {
  // Five blocks of 4096 bytes: the header takes the whole first one, so sector n starts at (n + 1)
  // * 4096.
  base::Bytes f(4096 * 5, 0);
  std::copy(cfbMagic.begin(), cfbMagic.end(), f.begin());
  // Major version 4, then the byte order mark, then the shifts: 1 << 12 = 4096 for sectors and 1
  // << 6 = 64 for mini sectors.
  f[26] = 4;
  f[28] = 0xFE;
  f[29] = 0xFF;
  f[30] = 12;
  f[32] = 6;
  // One FAT sector, the directory starting at sector 1, no mini FAT and no DIFAT chain; the first
  // header slot names sector 0 as the FAT.
  Put32(f, 44, 1);
  Put32(f, 48, 1);
  Put32(f, 60, kEndOfChain);
  Put32(f, 68, kEndOfChain);
  Put32(f, 76, 0);
  for (int i = 1; i < 109; ++i) Put32(f, 76 + 4 * i, kFreeSect);
  size_t fat = 4096;
  for (size_t i = 0; i < 1024; ++i) Put32(f, fat + 4 * i, kFreeSect);
  // Entry 0 marks the FAT's own sector, entry 1 ends the one-sector directory, and entries 2 and 3
  // chain the stream: 4096 bytes in sector 2 and the other 904 in sector 3.
  Put32(f, fat, kFATSect);
  Put32(f, fat + 4, kEndOfChain);
  Put32(f, fat + 8, 3);
  Put32(f, fat + 12, kEndOfChain);
  // Writes one 128-byte entry into the directory at 8192, which is sector 1. Both siblings are set
  // to "none" because a zero link would point at the root. One byte is enough for the name length,
  // as the field holds at most 64 bytes.
  auto entry = [&](size_t i, const std::string& name, uint8_t type, uint32_t child, uint32_t start, uint64_t size) {
    size_t at = 8192 + 128 * i;
    base::Bytes n = stringToUTF16LE(name);
    std::copy(n.begin(), n.end(), f.begin() + at);
    f[at + 64] = static_cast<uint8_t>(n.size());
    f[at + 66] = type;
    Put32(f, at + 68, kNoEntry);
    Put32(f, at + 72, kNoEntry);
    Put32(f, at + 76, child);
    Put32(f, at + 116, start);
    Put32(f, at + 120, static_cast<uint32_t>(size));
    Put32(f, at + 124, static_cast<uint32_t>(size >> 32));
  };
  // The root starts at the end-of-chain mark, so there is no mini stream. That suits a 5000-byte
  // stream, which is above the cut-off.
  entry(0, "Root Entry", kTypeRoot, 1, kEndOfChain, 0);
  entry(1, "data", kTypeStream, kNoEntry, 2, 5000);
  base::Bytes d = filled(5000, 5);
  std::copy(d.begin(), d.end(), f.begin() + 4096 * 3);
  return f;
}

TEST(CFBReader, Version4AndWideSizes) {
  base::Bytes f = version4File();
  auto c = ParseCFB(f);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->sectorSize, 4096u);
  EXPECT_FALSE(c->version3);
  EXPECT_EQ(*c->StreamBytes(1), filled(5000, 5));
  // Rewritten with 512-byte sectors, version 3.
  base::Bytes out = rebuild(*c);
  EXPECT_EQ(out[26], 3);
  EXPECT_EQ(out[30], 9);
  auto again = ParseCFB(out);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->StreamBytes(1), filled(5000, 5));

  // In version 4 a high size word counts (and here asks for more than is there);
  // in version 3 it is ignored.
  f[8192 + 128 + 124] = 1;
  // The patched byte is the lowest of the high size word of entry 1, which makes the size 2^32 +
  // 5000 while the chain holds 8192 bytes.
  auto wide = ParseCFB(f);
  ASSERT_FALSE(wide.has_value());
  EXPECT_THAT(wide.error().Message(), HasSubstr("msi: stream \"data\""));
  base::Bytes v3 = Build(Storage("Root Entry", {Stream("data", filled(5000, 5))}));
  auto c3 = ParseCFB(v3);
  uint32_t i = indexOf(*c3, "data");
  v3[EntryOffset(v3, i) + 124] = 0x80;
  // The size was decoded when the file was first parsed, so the patch shows only after parsing
  // again.
  c3 = ParseCFB(v3);
  ASSERT_THAT(c3, IsOk());
  EXPECT_EQ(c3->streams.at(i).Size, 5000u);
}

TEST(CFBReader, Refusals) {
  // "a" is small enough for the mini stream and "b" lies in regular sectors, so the cases below
  // can damage either kind of chain.
  base::Bytes good = Build(Storage("Root Entry", {Stream("a", filled(100, 1)), Stream("b", filled(6000, 2))}));
  auto c = ParseCFB(good);
  ASSERT_TRUE(c.has_value());
  const uint32_t a = indexOf(*c, "a"), b = indexOf(*c, "b");
  base::Bytes header512(good.begin(), good.begin() + 512);

  struct Case {
    std::string name;
    std::function<void(base::Bytes&)> damage;
    std::string want;
  };
  for (const Case& k : std::vector<Case>{
           {"511 bytes", [](base::Bytes& f) { f.resize(511); }, "msi: file too small"},
           {"magic", [](base::Bytes& f) { f[0] = 0; }, "msi: invalid OLE magic"},
           {"shift", [](base::Bytes& f) { f[30] = 10; }, "msi: sector shift 10 is neither 9 nor 12"},
           {"header only, FAT listed", [&](base::Bytes& f) { f = header512; },
            "msi: FAT: sector " + std::to_string(Get32(good, 76)) + " is past the end of the file"},
           {"header only, no FAT",
            [&](base::Bytes& f) {
              // With no FAT sector listed the FAT has no entries, so even sector 0 is outside it
              // and the first chain walked, the directory's, fails at once.
              f = header512;
              Put32(f, 44, 0);
              Put32(f, 48, 0);
            },
            "msi: directory: sector chain from 0 loops or leaves the FAT at 0x0"},
           {"FAT listed twice", [](base::Bytes& f) {
              // Offset 80 is the second header slot. It repeats the first, and the count of 2
              // makes the reader look at both.
              Put32(f, 44, 2);
              Put32(f, 80, Get32(f, 76));
            }, "msi: FAT: sector " + std::to_string(Get32(good, 76)) + " is listed twice"},
           {"name length", [&](base::Bytes& f) { f[EntryOffset(f, a) + 64] = 3; },
            "msi: directory entry " + std::to_string(a) + " has a name length of 3 bytes"},
           {"root", [](base::Bytes& f) { f[EntryOffset(f, 0) + 66] = 1; }, "msi: first directory entry is not the root"},
           {"link to itself",
            [&](base::Bytes& f) { Put32(f, EntryOffset(f, a) + testing::kLeft, a); },
            "is linked twice or does not exist"},
           {"link past the directory", [&](base::Bytes& f) { Put32(f, EntryOffset(f, a) + testing::kRight, 999); },
            "msi: directory entry 999 is linked twice or does not exist"},
           {"root linked as a child", [&](base::Bytes& f) { f[EntryOffset(f, a) + testing::kType] = 5; },
            "msi: directory entry " + std::to_string(a) + " of type 5 is linked into the tree"},
           {"huge large stream", [&](base::Bytes& f) { Put32(f, EntryOffset(f, b) + testing::kSize, 0xFFFFFFF0); },
            "msi: stream \"b\" is 4294967280 bytes but its sectors hold"},
           {"small stream past its chain", [&](base::Bytes& f) { Put32(f, EntryOffset(f, a) + testing::kSize, 4000); },
            "msi: stream \"a\" is 4000 bytes but its sectors hold"},
           {"start past the end", [&](base::Bytes& f) { Put32(f, EntryOffset(f, b) + testing::kStart, 0x7FFFFFF0); },
            "msi: stream \"b\": sector chain from 2147483632 loops or leaves the FAT at 0x7ffffff0"},
           {"no mini stream",
            [&](base::Bytes& f) { Put32(f, EntryOffset(f, 0) + testing::kStart, kEndOfChain); },
            "msi: stream \"a\" is 100 bytes, so in the mini stream, but the file has none"},
       }) {
    base::Bytes f = good;
    k.damage(f);
    auto r = ParseCFB(f);
    ASSERT_FALSE(r.has_value()) << k.name;
    // Only part of the text is compared: the number of bytes a chain holds is left out. With its
    // size patched to 4000, "a" still counts as small, but its chain has just two mini sectors,
    // 128 bytes.
    EXPECT_THAT(r.error().Message(), HasSubstr(k.want)) << k.name;
  }
}

TEST(CFBReader, CyclesAndSharedChainsAreBounded) {
  base::Bytes big = filled(20000, 4);
  base::Bytes good = Build(Storage("Root Entry", {Stream("a", big), Stream("b", filled(8192, 1)),
                                                  Stream("c", filled(100, 2)), Stream("d", filled(100, 3))}));
  auto c = ParseCFB(good);
  ASSERT_TRUE(c.has_value());
  const uint32_t a = indexOf(*c, "a"), b = indexOf(*c, "b"), cc = indexOf(*c, "c"), d = indexOf(*c, "d");
  const uint32_t aStart = c->dirs[a].StartSector;

  // A FAT entry pointing back into its own chain.
  base::Bytes f = good;
  // The 20000 bytes take 40 consecutive sectors. The walk goes from the first to the eleventh, is
  // sent back to the fourth and stops there, so the error names aStart + 3.
  Put32(f, testing::FATOffset(f, aStart + 10), aStart + 3);
  auto r = ParseCFB(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("loops or leaves the FAT at " + std::string("0x") +
                                             [&] { char s[16]; snprintf(s, sizeof s, "%x", aStart + 3); return std::string(s); }()));

  // Two streams on one chain.
  f = good;
  // "a" comes first in tree order and claims the chain, so "b" is the one refused, at its first
  // sector.
  Put32(f, EntryOffset(f, b) + testing::kStart, aStart);
  r = ParseCFB(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("msi: stream \"b\": sector " + std::to_string(aStart) +
                                             " belongs to another chain as well"));

  // Two small streams on one mini chain.
  f = good;
  Put32(f, EntryOffset(f, d) + testing::kStart, c->dirs[cc].StartSector);
  r = ParseCFB(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("belongs to another stream as well"));

  // A mini chain looping onto itself.
  f = good;
  // Offset 60 of the header is the first mini FAT sector. The formula holds for its 128 entries,
  // and since `f` is captured by reference it reads the current copy.
  auto miniFATAt = [&](uint32_t n) { return (Get32(f, 60) + 1) * 512 + 4 * n; };
  // The stream needs two mini sectors for its 100 bytes, so the link is followed and meets the
  // same sector again. A stream of 64 bytes or fewer would stop before following it.
  Put32(f, miniFATAt(c->dirs[cc].StartSector), c->dirs[cc].StartSector);
  r = ParseCFB(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("mini sector chain from"));
}

// Runs `fn` on a thread with a large stack: the test's own builder and its
// nodes recurse once per nesting level (the reader does not), and a sanitizer
// build's frames are large.
void onLargeStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 512 MiB.
  pthread_attr_setstacksize(&attr, size_t(512) << 20);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  // The thread uses `fn` through a plain pointer, so it has to finish before this function
  // returns.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(CFBReader, DegenerateSiblingChain) {
  onLargeStack([] {
    // 20000 entries, each the right sibling of the one before: a list, not a tree.
    std::vector<testing::Node> kids;
    // Empty streams take no sectors, so the file is little more than its directory.
    for (int i = 0; i < 20000; ++i) kids.push_back(Stream("n" + std::to_string(i), {}));
    base::Bytes f = Build(Storage("Root Entry", kids));
    auto c = ParseCFB(f);
    ASSERT_TRUE(c.has_value());
    std::vector<uint32_t> order = c->children.at(0);
    // Each entry loses its left link and gets the next one as its right sibling. Walking such a
    // list in tree order gives the list itself, so the order noted before the patch must come out
    // again.
    for (size_t i = 0; i < order.size(); ++i) {
      size_t at = EntryOffset(f, order[i]);
      Put32(f, at + testing::kLeft, kNoEntry);
      Put32(f, at + testing::kRight, i + 1 < order.size() ? order[i + 1] : kNoEntry);
    }
    Put32(f, EntryOffset(f, 0) + testing::kChild, order[0]);
    auto chain = ParseCFB(f);
    ASSERT_THAT(chain, IsOk());
    EXPECT_EQ(chain->children.at(0), order);

    // Nested storages as deep as the directory.
    testing::Node deep = Stream("leaf", {7});
    // Each level moves the tree built so far into its new parent; copying it would cost more at
    // every level.
    for (int i = 0; i < 5000; ++i) {
      std::vector<testing::Node> one;
      one.push_back(std::move(deep));
      deep = Storage("s" + std::to_string(i), std::move(one));
    }
    auto nested = ParseCFB(Build(Storage("Root Entry", {deep})));
    ASSERT_THAT(nested, IsOk());
    EXPECT_EQ(*nested->StreamBytes(indexOf(*nested, "leaf")), base::Bytes{7});
    EXPECT_FALSE(rebuild(*nested).empty());

  });
}

TEST(CFBReader, BytesAfterLastSector) {
  base::Bytes f = Build(Storage("Root Entry", {Stream("a", filled(5000, 1))}));
  auto c = ParseCFB(f);
  EXPECT_EQ(c->BytesAfterLastSector(), 0u);
  // 700 bytes reach over two sector positions, neither in use in the FAT. Counting just the
  // remainder past a sector boundary would give 188. The insertion may also move the buffer, so
  // the earlier result must not be used again before the next parse.
  f.insert(f.end(), 700, 0x41);
  c = ParseCFB(f);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->BytesAfterLastSector(), 700u);
}

}  // namespace
}  // namespace tolvane::signing::msi::cfb
