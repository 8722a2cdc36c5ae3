// The raw entry copier against other ZIP tools: archives written by Info-ZIP
// (seekable, and piped so that every entry has a data descriptor) and by Python's
// zipfile on a non-seekable stream are copied entry by entry; Python sees the
// same header fields for every file entry, the folder entries become stored
// without a descriptor, and `unzip -t` and `zipdetails` accept the result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include "base/file.h"
#include "base/strings.h"
#include "base/zip/zip.h"
#include "signing/internal/zipcopy/zipcopy.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

namespace zip = base::zip;
using ::testing::HasSubstr;
using ::testing::Not;

// One line per entry: name, method, CRC, sizes, flags and central extra field,
// as Python's zipfile reads them; then "testzip <result>".
constexpr const char* kDescribe = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    print(repr(i.filename), i.compress_type, i.CRC, i.compress_size, i.file_size, hex(i.flag_bits), i.extra.hex(), i.external_attr)
print("testzip", z.testzip())
)";

// Python's zipfile writing to a pipe: every entry, the folder too, gets a
// data descriptor.
constexpr const char* kPythonStream = R"(
import sys, zipfile
with zipfile.ZipFile(sys.stdout.buffer, "w") as z:
    z.writestr(zipfile.ZipInfo("folder/"), b"")
    z.writestr("folder/deflated.txt", b"python deflated text " * 200, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("folder/stored.bin", bytes(range(256)) * 4, compress_type=zipfile.ZIP_STORED)
    z.writestr("empty.txt", b"", compress_type=zipfile.ZIP_DEFLATED)
)";

// The test programs are looked up before each test, and each test builds its archives inside its
// own temporary directory. describe() reduces an archive to lines that can be compared, and
// copyAll() produces the archive that is then judged, so a test only has to make an input and name
// what may differ.
class ZipCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zipTool = testing::RequireProgram("zip", "zip");
    unzip = testing::RequireProgram("unzip", "unzip");
    zipdetails = testing::RequireProgram("zipdetails", "perl");
    python = testing::RequireProgram("python3", "python3");
    std::string d = tmp.File("tree");
    // The nested and empty folders give the archives folder entries both with and without
    // children. The files cover long compressible text, a single byte and no content at all.
    ASSERT_TRUE(base::MkdirAll(d + "/sub/deeper"));
    ASSERT_TRUE(base::MkdirAll(d + "/emptydir"));
    std::string text;
    for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i) + " of a compressible file\n";
    testing::WriteText(d + "/sub/text.txt", text);
    testing::WriteText(d + "/sub/deeper/tiny", "x");
    std::string noise;
    // The bytes follow from the index alone, so each run builds the same file. The values stay
    // within 0 to 250 and the product stays below 32 million, well inside an int.
    for (int i = 0; i < 4000; ++i) noise.push_back(static_cast<char>((i * 7919) % 251));
    testing::WriteText(d + "/noise.bin", noise);
    testing::WriteText(d + "/zero.txt", "");
  }

  std::vector<std::string> describe(const std::string& path) {
    auto r = testing::Run({python, "-c", kDescribe, path});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    // Trimming removes the newline after the last print. Without it the split would end in an
    // empty element, and back() would no longer be the testzip line.
    return base::Split(base::TrimSpace(r.Stdout), "\n");
  }

  // Copies every entry of `in` to `out` through the copier.
  void copyAll(const std::string& in, const std::string& out) {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on to open
    // the output and fails there too. The reader has to live through the loop, because each copy
    // takes its bytes from it.
    auto r = zip::Reader::OpenFile(in);
    ASSERT_THAT(r, IsOk());
    auto f = base::AtomicFile::Create(out);
    ASSERT_TRUE(f.has_value());
    zip::FileSink sink(f->fd(), out);
    zip::Writer w(sink);
    ASSERT_TRUE(w.SetComment(r->Comment()));
    for (const zip::Entry& e : r->Entries()) ASSERT_TRUE(signing::internal::zipcopy::Entry(w, *r, e));
    // Close comes first because the central directory follows the last entry; only a finished
    // archive is committed and then opened by its path.
    ASSERT_TRUE(w.Close());
    ASSERT_TRUE(f->Commit());
  }

  testing::TempDir tmp;
  std::string zipTool, unzip, zipdetails, python;
};

TEST_F(ZipCopyTest, CopiesKeepEveryFileEntryAsOtherToolsSeeIt) {
  struct Source {
    std::string name;
    std::vector<std::string> argv;  // run in tmp with a shell
    // Whether at least one entry of the source archive must carry a data descriptor.
    bool descriptors;
  };
  std::string tree = tmp.File("tree");
  // Each command leaves its archive as in.zip. The first one deletes the old file, since zip would
  // otherwise add to an existing archive, while the other two truncate it by redirection. The
  // Python script sits inside single quotes for the shell, so it must not contain a single quote
  // itself.
  std::vector<Source> sources = {
      {"info-zip seekable", {"sh", "-c", "rm -f in.zip && cd tree && echo 'archive comment' | zip -qr ../in.zip . -z"}, false},
      {"info-zip piped", {"sh", "-c", "cd tree && zip -qr - . | cat > ../in.zip"}, true},
      {"python non-seekable", {"sh", "-c", std::string("'") + python + "' -c '" + kPythonStream + "' | cat > in.zip"}, true},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    testing::RunOptions o;
    // The commands use relative paths, so they have to run in the directory that tmp.File() points
    // into.
    o.Dir = tmp.path();
    auto made = testing::Run(s.argv, o);
    ASSERT_EQ(made.ExitCode, 0) << made.Stderr;
    std::string in = tmp.File("in.zip"), out = tmp.File("out.zip");

    auto src = zip::Reader::OpenFile(in);
    ASSERT_THAT(src, IsOk());
    // These flags prove that the source really has the feature under test. If a tool stopped
    // writing descriptors, the comparison below could pass without exercising that path.
    bool sawDescriptor = false, sawFolderDescriptor = false;
    for (const zip::Entry& e : src->Entries()) {
      if (e.Header.Flags & zip::kFlagDataDescriptor) {
        sawDescriptor = true;
        if (e.Header.Name.ends_with("/")) sawFolderDescriptor = true;
      }
    }
    // The check works both ways: the seekable archive must have no descriptor at all, and the
    // piped ones at least one.
    EXPECT_EQ(sawDescriptor, s.descriptors);
    if (s.name.starts_with("python")) {
      EXPECT_TRUE(sawFolderDescriptor) << "the case the copier must mend";
    }

    copyAll(in, out);
    std::vector<std::string> before = describe(in), after = describe(out);
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ(after.back(), "testzip None");
    // The bound leaves out the last line, the testzip result checked above. Adding one to i
    // instead of subtracting from size() avoids unsigned wraparound.
    for (size_t i = 0; i + 1 < before.size(); ++i) {
      // The fields are name, method, CRC, compressed size, size, flags, extra and attributes, at
      // indexes 0 to 7. An empty extra field still counts, as the empty string between two spaces.
      // Names with spaces would shift the indexes, so the sources use none.
      std::vector<std::string> b = base::Split(before[i], " "), a = base::Split(after[i], " ");
      ASSERT_EQ(a.size(), 8u) << after[i];
      // The name was printed with repr, so a folder ends in a slash followed by the closing quote.
      bool folder = b[0].ends_with("/'");
      if (!folder) {
        EXPECT_EQ(after[i], before[i]) << "a file entry keeps method, CRC, sizes, flags, extra and attributes";
        continue;
      }
      EXPECT_EQ(a[0], b[0]);
      EXPECT_EQ(a[1], "0") << after[i];
      EXPECT_EQ(a[2], "0");
      EXPECT_EQ(a[3], "0");
      EXPECT_EQ(a[4], "0");
      // The flags are compared as numbers because they are printed in hex with a 0x prefix. For
      // example, 0x808 before the copy must be 0x800 after it.
      EXPECT_EQ(std::stoul(a[5], nullptr, 16), std::stoul(b[5], nullptr, 16) & ~0x8ul) << "bit 3 cleared, rest kept";
      EXPECT_EQ(a[6], b[6]);
      EXPECT_EQ(a[7], b[7]);
    }

    auto t = testing::Run({unzip, "-t", out});
    EXPECT_EQ(t.ExitCode, 0) << t.Stdout << t.Stderr;
    EXPECT_THAT(t.Stdout, HasSubstr("No errors detected"));
    auto d = testing::Run({zipdetails, out});
    EXPECT_EQ(d.ExitCode, 0) << d.Stdout << d.Stderr;
    // Both output streams are searched as well, so that an error reported only as text also fails
    // the test.
    EXPECT_THAT(d.Stdout + d.Stderr, Not(HasSubstr("Error")));
    EXPECT_THAT(d.Stdout, HasSubstr("END CENTRAL HEADER"));

    // Raw bytes unchanged: the content read through our reader is the same too.
    auto dst = zip::Reader::OpenFile(out);
    ASSERT_THAT(dst, IsOk());
    ASSERT_EQ(dst->Entries().size(), src->Entries().size());
    for (size_t i = 0; i < src->Entries().size(); ++i) {
      const zip::Entry &x = src->Entries()[i], &y = dst->Entries()[i];
      // Python shows only the central extra field, so the local one is compared here, for folders
      // too.
      EXPECT_EQ(y.Header.LocalExtra, x.Header.LocalExtra) << x.Header.Name;
      // A folder's data may change when it becomes a stored entry of size zero, so only file data
      // is compared.
      if (x.Header.Name.ends_with("/")) continue;
      base::Bytes rx(x.Header.CompressedSize), ry(y.Header.CompressedSize);
      // Each side is read at its own data offset, since an entry may start elsewhere in the copy.
      // The bytes are compared still compressed, which shows that nothing was deflated again.
      ASSERT_TRUE(src->source().ReadAt(x.DataOffset, rx));
      ASSERT_TRUE(dst->source().ReadAt(y.DataOffset, ry));
      EXPECT_EQ(rx, ry) << x.Header.Name;
    }
  }
}

// The ordinary end record counts entries in 16 bits, so 70000 entries need the zip64 end record,
// both in the input and in the copy.
TEST_F(ZipCopyTest, ArchivesWithMoreThan65535EntriesCopyAndOthersReadThem) {
  std::string in = tmp.File("many.zip"), out = tmp.File("many-out.zip");
  {
    // The block closes the writer and the file before copyAll opens the archive by its path.
    auto f = base::AtomicFile::Create(in);
    ASSERT_TRUE(f.has_value());
    zip::FileSink sink(f->fd(), in);
    zip::Writer w(sink);
    for (int i = 0; i < 70000; ++i) {
      zip::FileHeader h;
      h.Name = "e/" + std::to_string(i);
      // Each entry holds its own index as text, so reading the last one, e/69999, must give 69999.
      // A wrong offset would show up as other content.
      ASSERT_TRUE(w.Add(h, base::AsBytes(std::to_string(i))));
    }
    ASSERT_TRUE(w.Close());
    ASSERT_TRUE(f->Commit());
  }
  copyAll(in, out);
  auto r = testing::Run({python, "-c",
                         "import sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1]); n = z.namelist()\n"
                         "print(len(n), n[-1], z.read(n[-1]).decode(), z.testzip())",
                         out});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(base::TrimSpace(r.Stdout), "70000 e/69999 69999 None");
  auto t = testing::Run({unzip, "-tq", out});
  EXPECT_EQ(t.ExitCode, 0) << t.Stdout << t.Stderr;
}

// Entries past 4 GiB: the archive is written 5 GiB into a sparse file, so every
// offset needs the zip64 field and the end records are zip64 ones.
TEST_F(ZipCopyTest, OffsetsPast4GiBAreReadByOtherTools) {
  std::string path = tmp.File("far.zip");
  {
    base::File f = *base::File::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    // The start is 5368709120, above the 32-bit limit of 4294967295. The ull suffix is needed
    // because the shift would overflow an int.
    const uint64_t start = 5ull << 30;
    // Seeking past the end leaves a hole instead of writing 5 GiB. The position of the descriptor
    // and the start given to the writer must agree, or the recorded offsets would not point at the
    // entries.
    ASSERT_EQ(::lseek(f.fd(), static_cast<off_t>(start), SEEK_SET), static_cast<off_t>(start));
    zip::FileSink sink(f.fd(), path);
    zip::Writer w(sink, start);
    zip::FileHeader h;
    h.Name = "far/deflated.txt";
    h.Method = zip::kDeflate;
    ASSERT_TRUE(w.Add(h, base::AsBytes(std::string(5000, 'z'))));
    h.Name = "far/streamed.txt";
    // Unlike Add, Create starts an entry before its content is known, so the sizes can only follow
    // the data. No separate call ends the entry; the writer's Close does.
    auto e = w.Create(h);
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE((*e)->Write(base::AsBytes("streamed with a descriptor")));
    ASSERT_TRUE(w.Close());
  }
  // Reading the streamed entry back shows that its offset is followed correctly, beyond merely
  // being listed as larger than 4 GiB.
  auto r = testing::Run({python, "-c",
                         "import sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "print([(i.filename, i.header_offset > 2**32) for i in z.infolist()], z.testzip(),"
                         " z.read('far/streamed.txt').decode())",
                         path});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(base::TrimSpace(r.Stdout),
            "[('far/deflated.txt', True), ('far/streamed.txt', True)] None streamed with a descriptor");
  auto t = testing::Run({unzip, "-tq", path});
  EXPECT_EQ(t.ExitCode, 0) << t.Stdout << t.Stderr;
}

}  // namespace
}  // namespace tolvane
