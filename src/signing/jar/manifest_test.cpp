/*
 * Checks the manifest code against exact expected bytes: header folding, parsing and splitting of
 * sections, the classing of META-INF names, and the manifest and signature file built from small
 * inputs. Archives are made in memory, opened with zip::Reader::OpenBytes and passed to
 * BuildManifest, and the expected text is put together with digestOf. Whole texts are compared
 * because the signature file hashes these very bytes, so a change in order, spelling or folding
 * matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "signing/jar/internal.h"
#include "signing/jar/jar.h"
#include "signing/signing.h"
#include "support/signerfixtures.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::jar {
namespace {

namespace zip = base::zip;
using ::testing::HasSubstr;

std::string text(const base::Bytes& b) { return base::ToString(b); }

std::string digestOf(std::string_view data) {
  return base::Base64Encode(*crypto::Digest(crypto::Hash::SHA256, base::AsBytes(data)));
}

// The counts include the header name: "Name: " takes 6 bytes, so 66 letters fill a 72-byte line
// and a 67th starts another. The two-byte character would take bytes 72 and 73, so the cut moves
// back to 71. With the name X, 3 + 69 bytes fill the first line, 71 the second, and 3 remain.
TEST(WriteHeader, FoldsAt72BytesWithoutSplittingCharacters) {
  struct Case {
    std::string what, name, value, want;
  };
  for (const Case& c : std::vector<Case>{
           {"72 bytes stay on one line", "Name", std::string(66, 'a'), "Name: " + std::string(66, 'a') + "\r\n"},
           {"73 bytes give a second line of one byte", "Name", std::string(67, 'a'),
            "Name: " + std::string(66, 'a') + "\r\n a\r\n"},
           {"a two-byte character at byte 72 moves whole", "Name", std::string(65, 'a') + "é",
            "Name: " + std::string(65, 'a') + "\r\n é\r\n"},
           {"continuation lines hold 71 bytes", "X", std::string(69 + 71 + 3, 'b'),
            "X: " + std::string(69, 'b') + "\r\n " + std::string(71, 'b') + "\r\n bbb\r\n"},
           {"stray continuation bytes stay with the byte before them", "N", std::string(69, 'c') + std::string(10, '\x80'),
            "N: " + std::string(68, 'c') + "\r\n c" + std::string(10, '\x80') + "\r\n"},
       }) {
    base::Bytes out;
    writeHeader(out, c.name, c.value);
    EXPECT_EQ(text(out), c.want) << c.what;
  }
  // A run of continuation bytes has no break point: it is cut at the limit.
  base::Bytes out;
  // The header is 203 bytes, cut after 72 and then 71, which leaves 60. Backing off three places
  // finds only continuation bytes, so both cuts stay at the limit.
  writeHeader(out, "N", std::string(200, '\x80'));
  EXPECT_EQ(text(out), "N: " + std::string(69, '\x80') + "\r\n " + std::string(71, '\x80') + "\r\n " +
                           std::string(60, '\x80') + "\r\n");
}

TEST(ParseManifest, LineEndsContinuationsAndSections) {
  for (std::string_view nl : {"\r\n", "\n", "\r"}) {
    // The bar stands for a line end. The folded value joins to 1b with the marking space removed,
    // and the four bars in a row make three blank lines, of which the first closes main and the
    // others add nothing.
    std::string in = base::ReplaceAll("Manifest-Version: 1.0|A: 1| b||||Name: x|SHA-256-Digest: d||name: y|K: |", "|", nl);
    auto m = parseManifest(base::AsBytes(in));
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->main.get("a"), "1b");
    ASSERT_EQ(m->entries.size(), 2u) << "several blank lines separate like one";
    EXPECT_EQ(m->entries[0].get("Name"), "x");
    EXPECT_EQ(m->entries[1].get("NAME"), "y") << "an attribute spelled name counts as Name";
    EXPECT_EQ(m->entries[1].get("K"), "");
  }
  // With no final line end and no blank line, the section is stored by the parser's last close
  // call, not by the loop.
  auto allMain = parseManifest(base::AsBytes("A: 1\r\nB: 2"));
  ASSERT_TRUE(allMain.has_value());
  EXPECT_EQ(allMain->main.attrs.size(), 2u);
  EXPECT_TRUE(allMain->entries.empty());

  struct Bad {
    std::string in, want;
  };
  // One case for each refusal in parseManifest: a continuation with no header before it, a header
  // lacking the space after its colon, and a later section that does not open with Name.
  for (const Bad& b : std::vector<Bad>{
           {" x: 1\r\n", "manifest continuation line \" x: 1\" follows no header"},
           {"A:1\r\n", "invalid manifest line \"A:1\""},
           {"A: 1\r\n\r\nName: a\r\n\r\nOther: b\r\n", "manifest section starts with \"Other\", not Name"},
       }) {
    auto m = parseManifest(base::AsBytes(b.in));
    ASSERT_FALSE(m.has_value()) << b.in;
    EXPECT_EQ(m.error().Message(), b.want);
  }
}

TEST(ManifestSections, SetGetSplitAndNames) {
  section s;
  s.attrs = {{"Name", "a"}, {"sha-256-digest", "old"}};
  s.set("SHA-256-Digest", "new");
  ASSERT_EQ(s.attrs.size(), 2u);
  EXPECT_EQ(s.attrs[1].name, "sha-256-digest") << "the name keeps its spelling";
  EXPECT_EQ(s.attrs[1].value, "new");
  s.set("X", "1");
  EXPECT_EQ(s.attrs.back().name, "X");

  manifest m;
  m.main.attrs = {{"Manifest-Version", "1.0"}};
  // The name header is 106 bytes long, so it is folded as 72 and 34; reading the name back below
  // shows that the parser joins it.
  m.entries = {s, section{{{"Name", std::string(100, 'n')}}}};
  base::Bytes b = m.marshal();
  auto pieces = splitManifestSections(b);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(text(pieces[0]), "Name: a\r\nsha-256-digest: new\r\nX: 1\r\n\r\n");
  EXPECT_EQ(extractSectionName(pieces[1]), std::string(100, 'n'));
  EXPECT_EQ(extractSectionName(base::AsBytes("garbage")), "");
}

TEST(SignatureNames, ManifestSignatureFilesAndBlocks) {
  struct Case {
    std::string name;
    bool manifest, sigFile, block;
  };
  // META-INF/sub/A.RSA separates the two signature tests: a block counts at any depth, a signature
  // file only directly under META-INF. A.RSA outside that folder is neither.
  for (const Case& c : std::vector<Case>{
           {"META-INF/MANIFEST.MF", true, false, false},
           {"meta-inf/manifest.mf", true, false, false},
           {"META-INF/A.RSA", false, true, true},
           {"meta-inf/sig-x", false, true, false},
           {"META-INF/X.SF", false, true, false},
           {"META-INF/x.ec", false, true, true},
           {"META-INF/sub/A.RSA", false, false, true},
           {"META-INF/", false, false, false},
           {"META-INF/services/x", false, false, false},
           {"A.RSA", false, false, false},
       }) {
    EXPECT_EQ(isManifest(c.name), c.manifest) << c.name;
    EXPECT_EQ(isSignatureFile(c.name), c.sigFile) << c.name;
    EXPECT_EQ(isSignatureBlock(c.name), c.block) << c.name;
  }
}

TEST(BuildManifest, NewManifestListsEveryContentEntryInArchiveOrder) {
  // Folders, the old manifest and OLD.SF must be missing from the result, while
  // META-INF/services/x is ordinary content. A.class and a.class show that entry names stay
  // case-sensitive although header names are not.
  base::Bytes z = testing::MakeZip({{"META-INF/", ""},
                           {"b.class", "bee"},
                           {"META-INF/services/x", "svc"},
                           {"meta-inf/manifest.mf", "Manifest-Version: 1.0\r\n\r\n"},
                           {"META-INF/OLD.SF", "sf"},
                           {"dir/", ""},
                           {"A.class", "A"},
                           {"a.class", "a", zip::kStore}});
  auto r = zip::Reader::OpenBytes(z);
  ASSERT_TRUE(r.has_value());
  // The old manifest parses and replaces the default: no Created-By is added.
  auto mf = BuildManifest(*r);
  ASSERT_THAT(mf, IsOk());
  EXPECT_EQ(text(*mf), "Manifest-Version: 1.0\r\n\r\n"
                       "Name: b.class\r\nSHA-256-Digest: " + digestOf("bee") + "\r\n\r\n"
                       "Name: META-INF/services/x\r\nSHA-256-Digest: " + digestOf("svc") + "\r\n\r\n"
                       "Name: A.class\r\nSHA-256-Digest: " + digestOf("A") + "\r\n\r\n"
                       "Name: a.class\r\nSHA-256-Digest: " + digestOf("a") + "\r\n\r\n");

  base::Bytes z2 = testing::MakeZip({{"x", "1"}});
  auto r2 = zip::Reader::OpenBytes(z2);
  ASSERT_TRUE(r2.has_value());
  auto mf2 = BuildManifest(*r2);
  ASSERT_TRUE(mf2.has_value());
  EXPECT_EQ(text(*mf2), "Manifest-Version: 1.0\r\nCreated-By: tolvane\r\n\r\nName: x\r\nSHA-256-Digest: " +
                            digestOf("1") + "\r\n\r\n");
}

TEST(BuildManifest, ExistingManifestKeepsItsSectionsAndPrunesVanishedEntries) {
  std::string old =
      "Manifest-Version: 1.0\r\nCreated-By: other tool\r\n\r\n"
      "Name: keep\r\nSHA1-Digest: sha1value\r\nsha-256-digest: stale\r\nX-Extra: yes\r\nSHA-512-Digest: stale\r\n"
      "SHA256-Digest: stale\r\n\r\n"
      "Name: gone-digests-only\r\nSHA-256-Digest: stale\r\nSHA1-Digest: x\r\n\r\n"
      "Name: gone-with-attr\r\nSHA-256-Digest: stale\r\nContent-Type: text/plain\r\n\r\n";
  // The entry new stands before keep in the archive, yet its section comes last: existing sections
  // hold their order and unlisted entries are appended. The section gone-digests-only is left with
  // Name alone and dropped.
  base::Bytes z = testing::MakeZip({{"META-INF/MANIFEST.MF", old}, {"new", "n"}, {"keep", "k"}});
  auto r = zip::Reader::OpenBytes(z);
  ASSERT_TRUE(r.has_value());
  auto mf = BuildManifest(*r);
  ASSERT_THAT(mf, IsOk());
  EXPECT_EQ(text(*mf), "Manifest-Version: 1.0\r\nCreated-By: other tool\r\n\r\n"
                       // A signed entry keeps no stale digest line: SHA-256 under Mozilla's
                       // spelling is refreshed, the others go.
                       "Name: keep\r\nsha-256-digest: " + digestOf("k") + "\r\nX-Extra: yes\r\nSHA256-Digest: " +
                           digestOf("k") + "\r\n\r\n"
                           "Name: gone-with-attr\r\nContent-Type: text/plain\r\n\r\n"
                           "Name: new\r\nSHA-256-Digest: " + digestOf("n") + "\r\n\r\n");

  // An empty manifest entry: Manifest-Version alone.
  base::Bytes z2 = testing::MakeZip({{"META-INF/MANIFEST.MF", ""}});
  auto r2 = zip::Reader::OpenBytes(z2);
  ASSERT_TRUE(r2.has_value());
  auto mf2 = BuildManifest(*r2);
  ASSERT_TRUE(mf2.has_value());
  // The empty file parses to an empty main section that replaces the defaults, so Manifest-Version
  // is put back but Created-By is not.
  EXPECT_EQ(text(*mf2), "Manifest-Version: 1.0\r\n\r\n");
}

TEST(BuildManifest, RefusesWhatAManifestCannotHold) {
  // The valid entry comes first, so its digest is applied before the second name is refused; no
  // partial manifest may come back.
  base::Bytes z = testing::MakeZip({{"ok", "1"}, {"bad\nname", "2"}});
  auto r = zip::Reader::OpenBytes(z);
  ASSERT_TRUE(r.has_value());
  auto mf = BuildManifest(*r);
  ASSERT_FALSE(mf.has_value());
  EXPECT_TRUE(mf.error().Is(ErrUnsupportedInput));
  EXPECT_EQ(mf.error().Message(),
            "jar: entry name \"bad\\nname\" has a line break or NUL, which a manifest cannot hold: input not supported");

  base::Bytes z2 = testing::MakeZip({{"META-INF/MANIFEST.MF", "broken line\r\n"}});
  auto r2 = zip::Reader::OpenBytes(z2);
  ASSERT_TRUE(r2.has_value());
  auto mf2 = BuildManifest(*r2);
  ASSERT_FALSE(mf2.has_value());
  EXPECT_EQ(mf2.error().Message(), "jar: META-INF/MANIFEST.MF: invalid manifest line \"broken line\"");
}

TEST(BuildSignatureFile, DigestsTheManifestAndEachExactSection) {
  std::string mf = "Manifest-Version: 1.0\r\n\r\nName: a\r\nSHA-256-Digest: x\r\n\r\nName: " + std::string(80, 'b') +
                   "\r\n\r\n";
  base::Bytes b;
  // This header is 86 bytes long, folded as 72 and 14. The section digest must be over the folded
  // form as it stands in the manifest, not over the joined name.
  writeHeader(b, "Name", std::string(80, 'b'));
  std::string folded = text(b);
  mf = "Manifest-Version: 1.0\r\n\r\nName: a\r\nSHA-256-Digest: x\r\n\r\n" + folded + "\r\n";
  base::Bytes sf = BuildSignatureFile(base::AsBytes(mf));
  base::Bytes mainAttrs;
  // The 39-character name, its separator and 44 Base64 characters make 85 bytes, so the expected
  // line goes through writeHeader to get the same fold. The digest includes the blank line after
  // the main section.
  writeHeader(mainAttrs, "SHA-256-Digest-Manifest-Main-Attributes", digestOf("Manifest-Version: 1.0\r\n\r\n"));
  std::string mainAttrsLine = text(mainAttrs);
  std::string want = "Signature-Version: 1.0\r\nSHA-256-Digest-Manifest: " + digestOf(mf) +
                     "\r\n" + mainAttrsLine + "Created-By: tolvane\r\n\r\n"
                     "Name: a\r\nSHA-256-Digest: " + digestOf("Name: a\r\nSHA-256-Digest: x\r\n\r\n") + "\r\n\r\n" +
                     folded + "SHA-256-Digest: " + digestOf(folded + "\r\n") + "\r\n\r\n";
  EXPECT_EQ(text(sf), want);
}

}  // namespace
}  // namespace tolvane::signing::jar
