/*
 * Checks the ZIP writer, the reader and the parallel loop helper by round trips and by archives
 * built to be wrong. Writer tests fill a byte buffer through a sink, close the writer, then open
 * the buffer with the reader and compare headers, offsets and content. Reader tests lay out
 * headers byte by byte with Hand, where a test may edit the bytes or the pending directory records
 * before finish() turns those records into the central directory. Close() or finish() has to come
 * before the reader opens the bytes, because both put the end record last. One test works on a
 * sparse file instead of a buffer, to reach offsets above 4 GiB.
 */
#include "base/zip/zip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/zip/internal.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::base::zip {
namespace {

using detail::le16;
using detail::le32;

// A failed read is recorded as a non-fatal failure and gives empty bytes, so the test goes on.
// ASSERT macros cannot be used here, since they return void from the enclosing function.
Bytes contentOf(const Reader& r, const Entry& e) {
  auto b = r.ReadAll(e);
  EXPECT_THAT(b, IsOk()) << e.Header.Name;
  return b ? *b : Bytes{};
}

FileHeader named(std::string name, uint16_t method = kDeflate) {
  FileHeader h;
  h.Name = std::move(name);
  h.Method = method;
  return h;
}

// Mostly the seed value, with the low byte of the index at every seventh place: seed 3 puts it at
// i = 6, 13, 20 and so on (6 * 31 + 3 = 189 = 27 * 7). The data therefore deflates well without
// being one constant run, and different seeds give different content.
Bytes sample(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed) % 7 == 0 ? i : seed);
  return b;
}

// Mixes streamed, whole and raw entries in one archive, so each must also leave the offset right
// for the next. An entry's data is written in full before the following entry is started.
TEST(ZipWriter, EveryWayOfAddingAnEntryReadsBack) {
  Bytes out;
  BufferSink sink(out);
  Writer w(sink);
  ASSERT_TRUE(w.SetComment(AsBytes("archive comment")));
  Bytes big = sample(300000, 3);

  auto e1 = w.Create(named("deflated/streamed.txt"));
  ASSERT_THAT(e1, IsOk());
  // Two writes of unequal length: the content has to come out as one stream, wherever the caller
  // splits it.
  ASSERT_TRUE((*e1)->Write(ByteSpan(big).first(1000)));
  ASSERT_TRUE((*e1)->Write(ByteSpan(big).subspan(1000)));
  auto e2 = w.Create(named("stored/streamed.bin", kStore));
  ASSERT_THAT(e2, IsOk());
  ASSERT_TRUE((*e2)->Write(AsBytes("plain")));
  FileHeader mt = named("mimetype", kStore);
  // A non-zero date, so that a kept value can be told from the default zero checked on the first
  // entry.
  mt.ModifiedDate = 0x21;
  ASSERT_TRUE(w.Add(mt, AsBytes("application/vnd.oasis.opendocument.text")));
  ASSERT_TRUE(w.Add(named("whole/deflated"), big));
  FileHeader raw = named("raw.bin", kStore);
  // A raw entry takes CRC-32 and sizes from the caller's header, so they must be true here or
  // reading the content back fails.
  raw.CRC32 = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("xyz"), 3));
  raw.CompressedSize = raw.UncompressedSize = 3;
  // Same field id in both, but one data byte here and five in the local field (the length is the
  // little-endian 16-bit value after the id). A mix-up of the two extras would show in the
  // comparison below.
  raw.Extra = {0x55, 0x54, 0x01, 0x00, 0x07};
  raw.LocalExtra = {0x55, 0x54, 0x05, 0x00, 0x07, 1, 2, 3, 4};
  // A Unix file mode sits in the upper 16 bits; the creator version set next has 3, Unix, in its
  // high byte.
  raw.ExternalAttrs = 0100644u << 16;
  raw.CreatorVersion = 0x031E;
  auto e5 = w.CreateRaw(raw);
  ASSERT_THAT(e5, IsOk());
  ASSERT_TRUE((*e5)->Write(AsBytes("xyz")));
  ASSERT_TRUE(w.Add(named("été.txt", kStore), AsBytes("utf-8 name")));
  ASSERT_TRUE(w.Close());

  auto r = Reader::OpenBytes(out);
  ASSERT_THAT(r, IsOk());
  const auto& es = r->Entries();
  ASSERT_EQ(es.size(), 6u);
  EXPECT_EQ(ToString(r->Comment()), "archive comment");
  EXPECT_EQ(contentOf(*r, es[0]), big);
  EXPECT_EQ(es[0].Header.Method, kDeflate);
  EXPECT_EQ(es[0].Header.Flags & kFlagDataDescriptor, kFlagDataDescriptor);
  EXPECT_EQ(es[0].Header.ModifiedDate, 0);
  EXPECT_EQ(es[0].Header.CreatorVersion, 20);
  EXPECT_EQ(es[0].Header.ReaderVersion, 20);
  // The streamed size is known only after the data has been written, so this also shows that the
  // central record received the final value.
  EXPECT_LT(es[0].Header.CompressedSize, big.size());
  EXPECT_EQ(ToString(contentOf(*r, es[1])), "plain");
  EXPECT_EQ(es[2].Header.Flags & kFlagDataDescriptor, 0);
  EXPECT_EQ(es[2].Header.Method, kStore);
  EXPECT_EQ(es[2].Header.ModifiedDate, 0x21);
  // EndOffset counts the data descriptor of the streamed entry before it, so equality means no gap
  // and no stray bytes between the two.
  EXPECT_EQ(es[2].LocalOffset, es[1].EndOffset);
  EXPECT_EQ(ToString(contentOf(*r, es[2])), "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(contentOf(*r, es[3]), big);
  EXPECT_EQ(es[4].Header.Extra, raw.Extra);
  EXPECT_EQ(es[4].Header.LocalExtra, raw.LocalExtra);
  EXPECT_EQ(es[4].Header.ExternalAttrs, raw.ExternalAttrs);
  EXPECT_EQ(es[4].Header.CreatorVersion, 0x031E);
  EXPECT_EQ(ToString(contentOf(*r, es[4])), "xyz");
  EXPECT_EQ(es[5].Header.Flags & kFlagUTF8, 0) << "Add keeps the caller's flags";
  EXPECT_EQ(r->End().CentralOffset, es[5].EndOffset);
  EXPECT_FALSE(r->End().Zip64);
}

TEST(ZipWriter, StreamedEntryWithNonASCIINameGetsTheUTF8Flag) {
  Bytes out;
  BufferSink sink(out);
  Writer w(sink);
  // No data is written: Close() ends the entry, which is valid with empty content.
  ASSERT_THAT(w.Create(named("données.xml")), IsOk());
  ASSERT_TRUE(w.Close());
  auto r = Reader::OpenBytes(out);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Entries()[0].Header.Flags & kFlagUTF8, kFlagUTF8);
}

TEST(ZipWriter, RawEntryMustGetExactlyItsDeclaredBytes) {
  Bytes out;
  BufferSink sink(out);
  Writer w(sink);
  FileHeader h = named("short", kStore);
  h.CompressedSize = h.UncompressedSize = 10;
  auto e = w.CreateRaw(h);
  ASSERT_THAT(e, IsOk());
  // A short write is no error in itself, as more could follow. The shortfall of 6 bytes shows only
  // when the entry is ended, here by Close().
  ASSERT_TRUE((*e)->Write(AsBytes("1234")));
  auto st = w.Close();
  ASSERT_THAT(st, StatusIs(::testing::_));
  EXPECT_THAT(st, StatusIs(::testing::_, ::testing::HasSubstr("4 bytes of data written, its header says 10")));
  EXPECT_THAT(w.Close(), StatusIs(::testing::_)) << "a failed writer stays failed";
}

TEST(ZipWriter, CommentOver65535BytesIsRefused) {
  Bytes out;
  BufferSink sink(out);
  Writer w(sink);
  EXPECT_THAT(w.SetComment(Bytes(65536, 'x')), StatusIs(::testing::_));
  // The length field has 16 bits, so 65535 is the largest value that fits and 65536 the first that
  // does not.
  EXPECT_THAT(w.SetComment(Bytes(65535, 'x')), IsOk());
}

// Writes an archive by hand from parts, so that readers meet forms our writer
// does not make.
struct Hand {
  Bytes b;
  // What the central directory will say about an entry, held apart from the bytes already in b.
  // Changing a record before finish() makes the directory disagree with the local header. Sizes
  // and offset go out in 32-bit fields, so they must fit those.
  struct Rec {
    std::string name;
    uint16_t flags, method;
    uint32_t crc;
    uint64_t cs, us, off;
  };
  std::vector<Rec> recs;

  void local(std::string name, uint16_t flags, uint16_t method, uint32_t crc, uint32_t cs, uint32_t us) {
    // Recorded before the signature is appended, so that b.size() is still the offset of the
    // header itself. The fixed part that follows is 30 bytes: version at 4, flags at 6, name at
    // 30. Tests patch bytes by these positions.
    recs.push_back({name, flags, method, crc, cs, us, b.size()});
    detail::put32(b, detail::kLocalSig);
    detail::put16(b, 20);
    detail::put16(b, flags);
    detail::put16(b, method);
    detail::put32(b, 0);
    detail::put32(b, crc);
    detail::put32(b, cs);
    detail::put32(b, us);
    detail::put16(b, name.size());
    detail::put16(b, 0);
    b.insert(b.end(), name.begin(), name.end());
  }
  void data(ByteSpan d) { b.insert(b.end(), d.begin(), d.end()); }
  // Appends one record of 46 bytes plus the name for each entry, then the 22-byte end record and
  // the comment. Call it once, after all edits to recs; offsets of earlier bytes do not move.
  void finish(std::string_view comment = "") {
    uint64_t cd = b.size();
    for (const Rec& r : recs) {
      detail::put32(b, detail::kCentralSig);
      detail::put16(b, 20);
      detail::put16(b, 20);
      detail::put16(b, r.flags);
      detail::put16(b, r.method);
      detail::put32(b, 0);
      detail::put32(b, r.crc);
      detail::put32(b, r.cs);
      detail::put32(b, r.us);
      detail::put16(b, r.name.size());
      detail::put16(b, 0);
      detail::put16(b, 0);
      detail::put16(b, 0);
      detail::put16(b, 0);
      detail::put32(b, 0);
      detail::put32(b, r.off);
      b.insert(b.end(), r.name.begin(), r.name.end());
    }
    // Taken before the end record is appended, which is not part of the directory's size.
    uint64_t size = b.size() - cd;
    detail::put32(b, detail::kEndSig);
    detail::put32(b, 0);
    detail::put16(b, recs.size());
    detail::put16(b, recs.size());
    detail::put32(b, size);
    detail::put32(b, cd);
    detail::put16(b, comment.size());
    b.insert(b.end(), comment.begin(), comment.end());
  }
};

uint32_t crcOf(std::string_view s) { return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size())); }

// The three entries fill 52, 44 and 61 bytes, with descriptors of 16, 12 and 24 bytes. Entry "a"
// is 31 of header, 5 of data and 16 of descriptor, so "b/" must start at 52, "c" at 96 and the
// directory at 157. A misjudged descriptor length would break these equalities.
TEST(ZipReader, DataDescriptorsOfEveryForm) {
  // With and without signature, 32-bit sizes; the reader finds where each ends.
  Hand h;
  std::string a = "first", c = "third!";
  h.local("a", kFlagDataDescriptor, kStore, 0, 0, 0);
  // The local header holds zeros because the values follow in the descriptor; the directory record
  // must hold the real ones.
  h.recs.back() = {"a", kFlagDataDescriptor, kStore, crcOf(a), a.size(), a.size(), 0};
  h.data(AsBytes(a));
  detail::put32(h.b, detail::kDescriptorSig);
  detail::put32(h.b, crcOf(a));
  detail::put32(h.b, a.size());
  detail::put32(h.b, a.size());
  uint64_t off = h.b.size();
  h.local("b/", kFlagDataDescriptor, kStore, 0, 0, 0);
  h.recs.back().off = off;
  detail::put32(h.b, 0);  // no signature: CRC 0, sizes 0
  detail::put32(h.b, 0);
  detail::put32(h.b, 0);
  // Saved before local() appends the header, because the whole record is replaced below and its
  // offset with it.
  off = h.b.size();
  h.local("c", kFlagDataDescriptor, kStore, 0, 0, 0);
  h.recs.back() = {"c", kFlagDataDescriptor, kStore, crcOf(c), c.size(), c.size(), off};
  h.data(AsBytes(c));
  detail::put32(h.b, detail::kDescriptorSig);  // zip64-sized descriptor
  detail::put32(h.b, crcOf(c));
  // Sizes take 8 bytes each though the entry has no zip64 extra field, so the reader has to
  // recognise this form from the descriptor itself.
  detail::put64(h.b, c.size());
  detail::put64(h.b, c.size());
  h.finish("tail");
  auto r = Reader::OpenBytes(h.b);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->Entries().size(), 3u);
  EXPECT_EQ(r->Entries()[0].EndOffset, r->Entries()[1].LocalOffset);
  EXPECT_EQ(r->Entries()[1].EndOffset, r->Entries()[2].LocalOffset);
  EXPECT_EQ(r->Entries()[2].EndOffset, r->End().CentralOffset);
  EXPECT_TRUE(r->Entries()[1].Header.IsDir());
  EXPECT_EQ(ToString(contentOf(*r, r->Entries()[2])), c);
  EXPECT_EQ(ToString(r->Comment()), "tail");
}

TEST(ZipReader, BadArchivesAreRefusedWithAReason) {
  // Builds two stored entries and applies the tweak after their bytes are laid down but before the
  // directory is written. Editing h.recs thus changes only the directory, editing h.b only the
  // local side. "a" lies at 0 and takes 31 + 5 bytes, "b" starts at 36, and the directory starts
  // at 71.
  auto good = [](auto tweak) {
    Hand h;
    std::string a = "alpha", b = "beta";
    h.local("a", 0, kStore, crcOf(a), a.size(), a.size());
    h.data(AsBytes(a));
    h.local("b", 0, kStore, crcOf(b), b.size(), b.size());
    h.data(AsBytes(b));
    tweak(h);
    h.finish();
    return h.b;
  };
  // `want` is a part of the error message, so a case passes only when the archive is refused for
  // the intended reason.
  struct Case {
    std::string what;
    Bytes data;
    std::string want;
  };
  Bytes bomb;
  {
    // Deflate data that inflates far past its declared size.
    Bytes zeros(1 << 20, 0), packed(compressBound(zeros.size()));
    // Negative window bits give raw deflate data with no zlib header or trailer, the form ZIP
    // entries hold. The output buffer has room for the whole result, so one Z_FINISH call ends the
    // stream.
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    Hand h;
    // Both headers declare 10 bytes for content of 1 MiB. They agree with each other, so Open()
    // accepts the archive and the excess appears only while inflating.
    h.local("bomb", 0, kDeflate, 0, static_cast<uint32_t>(packed.size()), 10);
    h.data(packed);
    h.finish();
    bomb = h.b;
  }
  // Each case breaks one rule and keeps other fields consistent where they would fail first. For
  // the overlap, the second record repeats the first one's name, CRC-32, sizes and offset, so it
  // matches the local header it points at. The missing descriptor sets bit 3 in both headers,
  // leaving only the absent bytes to complain about. The version byte 0x76 is 118, reported as
  // 11.8.
  std::vector<Case> cases = {
      {"not a zip", ToBytes("hello, world, this is not a zip archive"), "no end-of-central-directory record"},
      {"directory past the end",
       [&] {
         Bytes b = good([](Hand&) {});
         // With no comment, the end record is the last 22 bytes.
         size_t end = b.size() - 22;
         // Low byte of the directory offset: 71 becomes 240, past the archive's 187 bytes.
         b[end + 16] = 0xF0;
         return b;
       }(),
       "lies outside the archive"},
      {"count too large",
       [&] {
         Bytes b = good([](Hand&) {});
         // Both counts, at 10 and 8, become 255 so that they still agree. That many records need
         // at least 255 * 46 = 11730 bytes, while the directory has 94.
         b[b.size() - 22 + 10] = 0xFF;
         b[b.size() - 22 + 8] = 0xFF;
         return b;
       }(),
       "cannot fit a central directory"},
      {"overlap", good([](Hand& h) { h.recs[1].off = h.recs[0].off; h.recs[1].name = "a"; h.recs[1].crc = h.recs[0].crc; h.recs[1].cs = h.recs[1].us = 5; }),
       "overlap"},
      {"sizes contradict local header", good([](Hand& h) { h.recs[0].cs = h.recs[0].us = 4; h.recs[0].crc = crcOf("alph"); }),
       "contradict the central directory"},
      {"name differs", good([](Hand& h) { h.recs[1].name = "c"; }), "the local header names it"},
      {"stored bytes past the area", good([](Hand& h) { h.recs[1].cs = h.recs[1].us = 5000; }), "run past"},
      {"missing descriptor", good([](Hand& h) { h.recs[1].flags = kFlagDataDescriptor; h.b[h.recs[1].off + 6] = 8; }),
       "data descriptor is missing"},
      // unzip refuses these: the data is not what a reader of stored and
      // deflated entries reads, or the headers disagree on it.
      {"strong encryption in the local header only", good([](Hand& h) { h.b[h.recs[1].off + 6] = 0x40; }),
       "the local header's flags 0x0040 contradict the directory's 0x0000"},
      {"local header needs a later version", good([](Hand& h) { h.b[h.recs[0].off + 4] = 0x76; }),
       "zip: entry \"a\" needs version 11.8 of the format to extract (4.6 is read)"},
  };
  for (const Case& c : cases) {
    auto r = Reader::OpenBytes(c.data);
    ASSERT_THAT(r, StatusIs(::testing::_)) << c.what;
    EXPECT_THAT(r, StatusIs(::testing::_, ::testing::HasSubstr(c.want))) << c.what;
  }

  auto r = Reader::OpenBytes(bomb);
  ASSERT_THAT(r, IsOk());
  auto all = r->ReadAll(r->Entries()[0]);
  ASSERT_THAT(all, StatusIs(::testing::_));
  EXPECT_THAT(all, StatusIs(::testing::_, ::testing::HasSubstr("longer than its declared 10 bytes")));

  // Patched data, said in both headers: read by no reader here.
  Bytes patched = good([](Hand& h) {
    h.recs[1].flags = 0x0020;
    h.b[h.recs[1].off + 6] = 0x20;
  });
  auto rp = Reader::OpenBytes(patched);
  // Flags that agree in both headers do not stop the archive from opening; the refusal comes when
  // the entry's content is asked for.
  ASSERT_THAT(rp, IsOk());
  EXPECT_THAT(rp->ReadAll(rp->Entries()[1]), StatusIs(::testing::_, ::testing::HasSubstr("flags 0x0020")));

  // Skips the 30 fixed bytes and the one-byte name to reach the first stored byte. Flipping one
  // bit keeps the length, so only the checksum can catch it.
  Bytes badCRC = good([](Hand& h) { h.b[h.recs[0].off + 30 + 1] ^= 1; });
  auto r2 = Reader::OpenBytes(badCRC);
  ASSERT_THAT(r2, IsOk());
  auto all2 = r2->ReadAll(r2->Entries()[0]);
  ASSERT_THAT(all2, StatusIs(::testing::_));
  EXPECT_NE(all2.error().Message().find("checksum error"), std::string::npos);
  // Entry "beta" is intact and has 4 bytes, so the cap of 3 is the only cause of failure.
  EXPECT_THAT(r2->ReadAll(r2->Entries()[1], 3), StatusIs(::testing::_)) << "the size cap holds";
}

TEST(ZipWriter, MoreThan65535EntriesUseZip64EndRecords) {
  Bytes out;
  BufferSink sink(out);
  Writer w(sink);
  // Above 65535, the most the end record's 16-bit count can hold. The entries are empty, so the
  // count alone calls for zip64.
  const size_t n = 70000;
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(w.Add(named(std::to_string(i), kStore), {}));
  ASSERT_TRUE(w.Close());
  auto r = Reader::OpenBytes(out);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->End().Zip64);
  ASSERT_EQ(r->Entries().size(), n);
  EXPECT_EQ(r->Entries()[n - 1].Header.Name, std::to_string(n - 1));
  // The classic record keeps the marker, as readers expect.
  EXPECT_EQ(le16(&out[out.size() - 22 + 10]), 0xFFFF);
}

// An archive that starts 5 GiB into a sparse file: offsets past 4 GiB need the
// zip64 field in the central directory; a copy to offset 0 must drop it again.
TEST(ZipWriter, OffsetsPast4GiBGetZip64FieldsAndCopiesNeverDoubleThem) {
  testing::TempDir dir;
  std::string path = dir.File("far.zip");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const uint64_t start = 5ull << 30;
  // Seeking past the end of an empty file leaves a hole that takes little disk space where sparse
  // files are supported. The writer gets the same start value, since it cannot learn the sink's
  // position by itself.
  ASSERT_EQ(::lseek(fd, static_cast<off_t>(start), SEEK_SET), static_cast<off_t>(start));
  {
    // Writer and buffered sink live only in this block, so both are gone before the descriptor
    // they use is closed.
    FileSink sink(fd, path);
    Writer w(sink, start);
    ASSERT_TRUE(w.Add(named("one.txt"), AsBytes("first entry, deflated")));
    FileHeader h = named("two.txt", kStore);
    h.Extra = {0x55, 0x54, 0x01, 0x00, 0x01};
    ASSERT_TRUE(w.Add(h, AsBytes("second")));
    ASSERT_TRUE(w.Close());
  }
  ::close(fd);
  auto r = Reader::OpenFile(path);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->End().Zip64);
  ASSERT_EQ(r->Entries().size(), 2u);
  const Entry& two = r->Entries()[1];
  EXPECT_GT(two.LocalOffset, start);
  auto z = FindExtra(two.Header.Extra, kZip64ExtraID);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->size(), 8u) << "only the offset needs it";
  EXPECT_EQ(ToString(contentOf(*r, two)), "second");

  Bytes out;
  BufferSink sink(out);
  Writer w(sink);
  for (const Entry& e : r->Entries()) {
    // The header read back still carries the zip64 field made for an offset above 4 GiB. Near
    // offset 0 neither offset nor sizes need it, so the copy must end up with the caller's 5 extra
    // bytes alone.
    auto ew = w.CreateRaw(e.Header);
    ASSERT_THAT(ew, IsOk());
    ASSERT_TRUE((*ew)->CopyFrom(r->source(), e.DataOffset, e.Header.CompressedSize));
  }
  ASSERT_TRUE(w.Close());
  auto r2 = Reader::OpenBytes(out);
  ASSERT_THAT(r2, IsOk());
  EXPECT_FALSE(r2->End().Zip64);
  EXPECT_EQ(r2->Entries()[1].Header.Extra, (Bytes{0x55, 0x54, 0x01, 0x00, 0x01}));
  EXPECT_EQ(ToString(contentOf(*r2, r2->Entries()[0])), "first entry, deflated");
}

// One entry comes from Add and one from Create, so the copy covers sizes in the local header as
// well as a trailing descriptor. Source and copy both start at offset 0, so even the directory's
// offsets must match.
TEST(ZipWriter, RawCopyKeepsStoredBytesAndHeader) {
  Bytes src;
  {
    BufferSink sink(src);
    Writer w(sink);
    ASSERT_TRUE(w.Add(named("a.txt"), sample(5000, 1)));
    auto e = w.Create(named("b.txt"));
    ASSERT_THAT(e, IsOk());
    ASSERT_TRUE((*e)->Write(sample(7000, 2)));
    ASSERT_TRUE(w.Close());
  }
  auto r = Reader::OpenBytes(src);
  ASSERT_THAT(r, IsOk());
  Bytes out;
  BufferSink sink(out);
  Writer w(sink);
  for (const Entry& e : r->Entries()) {
    auto ew = w.CreateRaw(e.Header);
    ASSERT_THAT(ew, IsOk());
    ASSERT_TRUE((*ew)->CopyFrom(r->source(), e.DataOffset, e.Header.CompressedSize));
  }
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(out, src) << "copying every entry of our own archive reproduces it";
}

TEST(ForEachParallel, RunsEveryIndexBelowTheFirstFailureAndNoneFarPastIt) {
  // One worker, several, and 0 for the machine's own choice.
  for (unsigned workers : {1u, 4u, 0u}) {
    std::mutex mu;
    std::set<size_t> seen;
    ForEachParallel(1000, workers, [&](size_t i) {
      {
        // Calls may run on several threads at once and std::set does not synchronise itself. The
        // lock ends before the sleep, so that workers do not wait on each other's delay.
        std::lock_guard lk(mu);
        seen.insert(i);
      }
      // Work past the failure is slow, so a worker that is preempted between
      // returning false and recording it cannot let the rest finish meanwhile.
      if (i > 500) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return i != 500;
    });
    // No lock is needed here: the call returns only after every started call is done.
    for (size_t i = 0; i <= 500; ++i) ASSERT_TRUE(seen.count(i)) << i << " workers " << workers;
    if (workers == 1) {
      // A single worker goes in order, so it runs 0 to 500 and stops: 501 calls.
      EXPECT_EQ(seen.size(), 501u);
    } else {
      EXPECT_LT(seen.size(), 1000u) << "workers " << workers;
    }
  }
  // Atomic because three workers may add at once. Running each index exactly once gives 99 * 100 /
  // 2 = 4950; a skipped index other than 0, or a repeated one, would change the sum.
  std::atomic<size_t> sum{0};
  ForEachParallel(100, 3, [&](size_t i) {
    sum += i;
    return true;
  });
  EXPECT_EQ(sum.load(), 4950u);
}

}  // namespace
}  // namespace tolvane::base::zip
