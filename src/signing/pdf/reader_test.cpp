/*
 * Checks the PDF reader and the signing update against small documents written as text. Object
 * texts go through the parser and back out through the serializer, while whole documents are built
 * from numbered objects, with a classic table or a cross-reference stream, and then loaded. The
 * update tests run PrepareForSigning on such a document, search the result for the exact appended
 * text, and load it again to show that the new revision can be read. Parsers and documents read
 * from the caller's bytes, so each text has to outlive what was made from it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/format.h"
#include "signing/pdf/internal.h"
#include "signing/pdf/pdf.h"
#include "signing/pdf/testpdf.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::pdf {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The result is only a view of `s`. A temporary passed here lives until the end of the full
// expression, which is enough for a call that returns its own data but not for a document that is
// kept.
base::ByteSpan span(const std::string& s) { return base::AsBytes(s); }

std::string ser(const Value& v) {
  std::string out;
  serialize(out, v);
  return out;
}

base::Result<Value> parse(const std::string& s) {
  // The parser works on a view, so the text is held in a static that outlives the call. The next
  // call overwrites it.
  static std::string keep;
  keep = s;
  Parser p(span(keep));
  return p.object();
}

TEST(PDFObjects, ParseAndSerialize) {
  struct Case {
    std::string in, out;
  };
  // Strings are written back as hex whatever their input form. In "(\101\7777)" the escape \101 is
  // 0x41, \777 is 511 and keeps its low byte ff, and the last 7 is plain text, 0x37. An odd hex
  // digit is padded with zero, so "41 4" gives 4140. The incomplete escape in "/A#2" leaves "#" as
  // an ordinary character, which is then written as "#23".
  for (const Case& c : std::vector<Case>{
           {"(ab)", "<6162>"},
           {"(a\\(b\\)c (d))", "<612862296320286429>"},
           {"(\\101\\7777)", "<41ff37>"},
           {"(a\r\nb)", "<610a62>"},
           {"<41 4>", "<4140>"},
           {"<>", "<>"},
           {"/A#20B", "/A#20B"},
           {"/A#2", "/A#232"},
           {"/", "/"},
           {"[1 0 R 2]", "[1 0 R 2]"},
           {"[1 0 2]", "[1 0 2]"},
           {"<< /Type /Sig /N 3 >>", "<< /Type /Sig /N 3 >>"},
           {"<<>>", "<< >>"},
           {"[-1.5 +2 .5]", "[-1.5 +2 .5]"},
           {"true", "true"},
           {"null", "null"},
       }) {
    auto v = parse(c.in);
    ASSERT_THAT(v, IsOk()) << c.in;
    EXPECT_EQ(ser(*v), c.out) << c.in;
  }
}

TEST(PDFObjects, SyntaxErrors) {
  struct Case {
    std::string in, want;
  };
  // Both runs of 1000 openings must end in an error at the depth limit of 256, before recursion
  // can exhaust the stack.
  for (const Case& c : std::vector<Case>{
           {"", "pdf: offset 0: unexpected end of data"},
           {"<< /K >>", "unexpected token \"\""},
           {"<4G>", "bad hex string"},
           {"<41", "unterminated hex string"},
           {"(abc", "unterminated string"},
           {"<< 1 2 >>", "expected a name as dictionary key"},
           {"99999999999999999999 0 R", ""},
           {std::string(1000, '['), "nested deeper than 256"},
           {[] {
              std::string s;
              for (int i = 0; i < 1000; ++i) s += "<< /K ";
              return s;
            }(),
            "nested deeper than 256"},
       }) {
    auto v = parse(c.in);
    // An empty `want` marks the reference whose object number does not fit in 64 bits.
    if (c.want.empty()) {
      // Past 64 bits: a number, never an integer.
      ASSERT_FALSE(v) << c.in;
      EXPECT_THAT(v.error().Message(), HasSubstr("bad reference"));
      continue;
    }
    ASSERT_FALSE(v) << c.in;
    EXPECT_THAT(v.error().Message(), HasSubstr(c.want)) << c.in;
  }
  // Standing alone, the same twenty digits are still a valid number; only the conversion to an
  // integer yields nothing.
  auto big = parse("99999999999999999999");
  ASSERT_TRUE(big);
  EXPECT_FALSE(asInt(*big));
}

TEST(PDFObjects, DictGetAndWith) {
  auto v = parse("<< /A 1 /B 2 /A 3 >>");
  ASSERT_TRUE(v);
  const Dict& d = *v->dict();
  // With duplicate keys, get returns the first entry, while with() replaces the value of both /A
  // entries where they stand. A key not yet there is appended. The last check shows that `d`
  // itself is left unchanged.
  EXPECT_EQ(ser(d.get("A")), "1");
  Dict w = d.with("A", Value(int64_t{9}));
  EXPECT_EQ(ser(Value(w)), "<< /A 9 /B 2 /A 9 >>");
  EXPECT_EQ(ser(Value(d.with("C", Value(true)))), "<< /A 1 /B 2 /A 3 /C true >>");
  EXPECT_EQ(ser(Value(d)), "<< /A 1 /B 2 /A 3 >>");
}

TEST(PDFDocument, LoadsTablesAndStreams) {
  for (const std::string& f : {testpdf::classic(testpdf::onePage()), testpdf::xrefStream(testpdf::onePage())}) {
    auto doc = loadDocument(span(f));
    ASSERT_THAT(doc, IsOk());
    auto page = (*doc)->resolve(Ref{3, 0});
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->dict()->get("Type").isName("Page"));
    // A wrong generation and an absent object number both resolve to null, not to an error.
    EXPECT_TRUE((*doc)->resolve(Ref{3, 1})->isNull());
    EXPECT_TRUE((*doc)->resolve(Ref{77, 0})->isNull());
  }
}

TEST(PDFDocument, LoadFailures) {
  std::string good = testpdf::classic(testpdf::onePage());
  struct Case {
    std::string name, file, want;
  };
  // "startxref\n" is 10 characters long, so sx + 10 is the first digit of the table's offset.
  size_t sx = good.rfind("startxref\n");
  std::string noRoot = testpdf::classic(testpdf::onePage());
  // The replacement has the same 11 characters as the text it removes, so that no byte after it
  // moves and only the reference is broken.
  noRoot.replace(noRoot.find("/Root 1 0 R"), 11, "/Root 1    ");
  std::string loop = good;
  // /Prev is given the offset of this very table, so following the chain returns to a section
  // already read. The insertion comes after the table, which leaves the startxref offset right.
  loop.replace(loop.find("trailer\n<<"), 10, "trailer\n<< /Prev " + good.substr(sx + 10, good.find('\n', sx + 10) - sx - 10));
  for (const Case& c : std::vector<Case>{
           {"noeof", "%PDF-1.4\n", "pdf: no %%EOF found"},
           {"nostartxref", "%PDF-1.4\n%%EOF", "pdf: no startxref found"},
           {"badstartxref", "%PDF-1.4\nstartxref\n12a\n%%EOF", "pdf: parse startxref: "},
           {"outside", "%PDF-1.4\nstartxref\n999\n%%EOF", "pdf: cross-reference offset 999 is outside the file"},
           {"noroot", noRoot, "pdf: the newest trailer has no /Root reference"},
           {"loop", loop, "pdf: cross-reference /Prev chain loops at offset"},
       }) {
    auto doc = loadDocument(span(c.file));
    ASSERT_FALSE(doc) << c.name;
    EXPECT_THAT(doc.error().Message(), HasSubstr(c.want)) << c.name;
  }
}

TEST(PDFDocument, SelfReferringLengthIsACycle) {
  auto objs = testpdf::onePage();
  // Reading the stream needs its /Length, which is a reference to the same object 4.
  objs[4] = "<< /Length 4 0 R >>\nstream\nabcd\nendstream";
  // The document reads from the caller's bytes, which must outlive it.
  const std::string file = testpdf::classic(objs);
  auto doc = loadDocument(span(file));
  ASSERT_TRUE(doc);
  auto v = (*doc)->resolve(Ref{4, 0});
  ASSERT_FALSE(v);
  // The message carries both the outer step that failed and the cause beneath it.
  EXPECT_THAT(v.error().Message(), HasSubstr("pdf: read object 4 0: "));
  EXPECT_THAT(v.error().Message(), HasSubstr("pdf: object 4 0 refers to itself while being read"));
}

TEST(PDFDocument, PNGPredictorAndObjectStreams) {
  // Rows of type 2 (up) decode to running column sums.
  std::string rows;
  // Each row is a filter byte and four data bytes, matching /Columns 4. The last column, 04 in
  // every row, therefore decodes to 04, 08 and 0c.
  for (int r = 0; r < 3; ++r) rows += std::string("\x02\x01\x02\x03\x04", 5);
  Dict parms;
  parms.entries.push_back({"Predictor", Value(Number{"12"})});
  parms.entries.push_back({"Columns", Value(Number{"4"})});
  auto out = unpredictPNG(span(rows), parms);
  ASSERT_TRUE(out);
  EXPECT_EQ(base::HexEncode(*out), "01020304020406080306090c");
  // The estimate is 10 + 20 - 15 = 15, at distances 5, 5 and 0 from the three neighbours, so the
  // third is chosen.
  EXPECT_EQ(paeth(10, 20, 15), 15);

  // Object 5 inside object stream 6, listed twice: the first offset wins.
  std::string body = "5 0 5 7 (right) (wrong)";
  auto objs = testpdf::onePage();
  // /First 8 is the length of the header "5 0 5 7 ", two pairs of object number and offset, and
  // the offsets count from there.
  objs[6] = "<< /Type /ObjStm /N 2 /First 8 /Length " + std::to_string(body.size()) + " >>\nstream\n" + body +
            "\nendstream";
  std::string f = testpdf::classic(objs);
  // Make object 5 a compressed entry by hand: a cross-reference stream is
  // simpler than patching the table, so check objStm directly.
  auto doc = loadDocument(span(f));
  ASSERT_TRUE(doc);
  auto os = (*doc)->objStm(6);
  ASSERT_THAT(os, IsOk());
  EXPECT_EQ((*os)->offsets.at(5), 0);
}

TEST(PDFUpdate, PrepareAddsFieldPageAndTable) {
  std::string f = testpdf::classic(testpdf::onePage(), " /ID [<01> <02>]", 10);
  // The highest number (12) beats /Size: S = 13, F = 14, new /Size 15.
  auto objs = testpdf::onePage();
  objs[12] = "<< >>";
  f = testpdf::classic(objs, " /ID [<01> <02>]", 10);
  auto p = PrepareForSigning(span(f));
  ASSERT_THAT(p, IsOk());
  std::string out(p->File.begin(), p->File.end());
  EXPECT_THAT(out, HasSubstr("13 0 obj\n<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached\n   /ByteRange ["));
  EXPECT_THAT(out, HasSubstr("14 0 obj\n<< /Type /Annot /Subtype /Widget /FT /Sig /T (tolvane_sig) /V 13 0 R /F 132 /Rect [0 0 0 0] /P 3 0 R >>"));
  EXPECT_THAT(out, HasSubstr("1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [14 0 R] /SigFlags 3 >> >>"));
  EXPECT_THAT(out, HasSubstr("/Annots [14 0 R]"));
  // The table lists only objects written by the update, one subsection per run of consecutive
  // numbers: 1, then 3, then 13 and 14 together.
  EXPECT_THAT(out, HasSubstr("xref\n1 1\n"));
  EXPECT_THAT(out, HasSubstr("3 1\n"));
  EXPECT_THAT(out, HasSubstr("13 2\n"));
  EXPECT_THAT(out, HasSubstr("/Size 15"));
  EXPECT_TRUE(out.ends_with("%%EOF\n"));

  const ByteRange& r = p->Range;
  EXPECT_EQ(r.Offset1, 0);
  // The hole left out of the ranges includes "<" and ">", so it spans 16384 + 2 bytes, and the
  // first range ends just before "<".
  EXPECT_EQ(r.Length1 + static_cast<int64_t>(kHoleSize), r.Offset2);
  EXPECT_EQ(r.Offset2 + r.Length2, static_cast<int64_t>(p->File.size()));
  EXPECT_EQ(p->File[static_cast<size_t>(r.Length1)], '<');
  EXPECT_EQ(*FindByteRange(p->File), r);
  // The slot is 85 bytes, the array left-aligned in it.
  size_t slot = out.find("/ByteRange ") + 11;
  std::string arr = base::Sprintf("[%d %d %d %d]", r.Offset1, r.Length1, r.Offset2, r.Length2);
  // Filling the slot with spaces keeps its length fixed however many digits the offsets take, so
  // writing them moves nothing that they describe.
  EXPECT_EQ(out.substr(slot, 85), arr + std::string(85 - arr.size(), ' '));

  // The prepared file loads, and its newest section names the old one.
  auto doc = loadDocument(p->File);
  ASSERT_THAT(doc, IsOk());
  EXPECT_TRUE((*doc)->resolve(Ref{13, 0})->dict()->get("Type").isName("Sig"));
  const Array* id = (*doc)->trailer.get("ID").array();
  ASSERT_TRUE(id);
  // The input's second /ID string was the single byte 02; the update has put a 16-byte one in its
  // place.
  EXPECT_EQ((*id)[1].string()->bytes.size(), 16u);

  // CMS values of 8192 bytes fit; 8193 do not.
  EXPECT_TRUE(InjectSignature(p->File, r, base::Bytes(8192, 0x30)));
  auto tooBig = InjectSignature(p->File, r, base::Bytes(8193, 0x30));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "pdf: signature too large (16386 hex chars, max 16384)");
  // The gap between the ranges is now 16387 bytes, one more than the hole, and the call must
  // refuse it.
  ByteRange off = r;
  off.Offset2 += 1;
  EXPECT_EQ(InjectSignature(p->File, off, base::Bytes(10, 1)).error().Message(), "pdf: /Contents placeholder not found");
}

TEST(PDFUpdate, ExistingFormsFieldsAndStreams) {
  // An indirect form with /SigFlags 1, an indirect /Fields already holding
  // tolvane_sig and tolvane_sig_2, and an indirect /Annots.
  testpdf::Objects objs = {
      {1, "<< /Type /Catalog /Pages 2 0 R /AcroForm 4 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {3, "<< /Type /Page /Parent 2 0 R /Annots 8 0 R >>"},
      {4, "<< /Fields 5 0 R /SigFlags 1 >>"},
      {5, "[6 0 R 7 0 R]"},
      {6, "<< /T (tolvane_sig) >>"},
      {7, "<< /T <746f6c76616e655f7369675f32> >>"},
      {8, "[]"},
  };
  for (bool stream : {false, true}) {
    std::string f = stream ? testpdf::xrefStream(objs) : testpdf::classic(objs);
    auto p = PrepareForSigning(span(f));
    ASSERT_THAT(p, IsOk());
    std::string out(p->File.begin(), p->File.end());
    // Only the appended bytes are searched, so an object of the input cannot satisfy a check.
    std::string tail = out.substr(f.size());
    // The cross-reference stream of the input takes a number of its own.
    const int sig = stream ? 10 : 9, field = sig + 1;
    auto has = [&](const std::string& want) { EXPECT_NE(tail.find(want), std::string::npos) << want; };
    // One taken name is stored as a literal string and the other as hex; both must count when a
    // free name is sought.
    has("/T (tolvane_sig_3)");
    // Changes go into the objects that hold the form, the field list and the annotations, and the
    // references to them stay as they were.
    has("4 0 obj\n<< /Fields 5 0 R /SigFlags 3 >>");
    has(base::Sprintf("5 0 obj\n[6 0 R 7 0 R %d 0 R]", field));
    has(base::Sprintf("8 0 obj\n[%d 0 R]", field));
    // The page refers to its /Annots array, so only object 8 is rewritten and the page is not.
    EXPECT_EQ(tail.find("\n3 0 obj"), std::string::npos) << tail.substr(0, 200);
    if (stream) {
      // An unfiltered stream of its own kind, pointing back at the old one.
      has("12 0 obj\n<< /Type /XRef /Size 13 /Root 1 0 R /Prev ");
      // The new stream's data is plain, so a filter key on it would make a reader decode bytes
      // that were never encoded.
      EXPECT_EQ(tail.find("/FlateDecode"), std::string::npos);
      EXPECT_EQ(tail.find("/DecodeParms"), std::string::npos);
      // The index names objects 4 and 5, then 8, then 10 to 12: six entries of 1 + 2 + 2 bytes,
      // which makes 30.
      has("/W [1 2 2] /Index [4 2 8 1 10 3] /Length 30 >>");
    }
    auto doc = loadDocument(p->File);
    ASSERT_THAT(doc, IsOk());
    EXPECT_EQ((*doc)->xrefIsStm, stream);
  }
}

TEST(PDFUpdate, AnObjectChangedTwiceIsWrittenOnce) {
  // A catalog that is its own first page gets both changes in one object, and
  // the table lists it once.
  testpdf::Objects objs = {{1, "<< /Type /Catalog /Pages 1 0 R >>"}};
  auto p = PrepareForSigning(span(testpdf::classic(objs)));
  ASSERT_THAT(p, IsOk());
  std::string out(p->File.begin(), p->File.end());
  EXPECT_NE(out.find("1 0 obj\n<< /Type /Catalog /Pages 1 0 R /AcroForm << /Fields [3 0 R] /SigFlags 3 >> /Annots [3 0 R] >>"),
            std::string::npos);
  // The catalog 1, the signature 2 and the field 3 form a single run.
  EXPECT_NE(out.find("xref\n1 3\n"), std::string::npos);
  // The input has no /Annots, so the first one found lies in the rewritten catalog, and a second
  // copy after it would show here.
  EXPECT_EQ(out.find("1 0 obj", out.find("/Annots")), std::string::npos);
  auto doc = loadDocument(p->File);
  ASSERT_THAT(doc, IsOk());
}

TEST(PDFUpdate, PageTreeDepth) {
  // `depth` counts the /Pages nodes above the page. With 63 they are objects 2 to 64 and the page
  // is 65, which is accepted; one more level is refused.
  for (int depth : {63, 64}) {
    testpdf::Objects objs = {{1, "<< /Type /Catalog /Pages 2 0 R >>"}};
    for (int i = 0; i < depth; ++i) objs[2 + i] = base::Sprintf("<< /Type /Pages /Kids [%d 0 R] >>", 3 + i);
    objs[2 + depth] = "<< /Type /Page >>";
    auto p = PrepareForSigning(span(testpdf::classic(objs)));
    if (depth == 63) {
      EXPECT_THAT(p, IsOk());
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), "pdf: the page tree is too deep");
    }
  }
}

TEST(PDFUpdate, RecognisingSignedFiles) {
  EXPECT_TRUE(IsPDF(span("%PDF-1.7")));
  EXPECT_FALSE(IsPDF(span("%PDF-a.7")));
  EXPECT_FALSE(IsPDF(span(" %PDF-1.7")));
  EXPECT_TRUE(IsSigned(span("/Type/Sig /Contents <00>")));
  // A failed match has to start again at the second /Type. The name needs only to begin with /Sig,
  // and an empty hex string counts as contents.
  EXPECT_TRUE(IsSigned(span("/Type /Type\n/SigFieldLock x /Contents\n<>")));
  EXPECT_FALSE(IsSigned(span("/Type /Sig /Contents (x)")));
  EXPECT_FALSE(IsSigned(span("/Type /Annot /Contents <00>")));
  // Streamed in one-byte chunks, the scanner agrees.
  for (std::string s : {"/Type/Type /Sig/Contents/Contents <ab>", "/Type /Si/Contents <0g>", "x/Type /S/Sig"}) {
    SignedScanner sc;
    for (char c : s) sc.Feed(base::AsBytes(std::string(1, c)));
    EXPECT_EQ(sc.Signed(), IsSigned(span(s))) << s;
  }
  // Of two signatures the last one counts, for the range and for the contents alike.
  std::string two = "/ByteRange [1 2 3 4] /Contents <41> /ByteRange[5 6 7 8] /Contents <4243>";
  EXPECT_EQ(*FindByteRange(span(two)), (ByteRange{5, 6, 7, 8}));
  EXPECT_EQ(base::AsText(*ExtractContents(span(two))), "BC");
  // A long hex run does not trouble the scanner.
  std::string longHex = "/Contents <" + std::string(1 << 20, 'a') + ">";
  EXPECT_EQ(ExtractContents(span(longHex))->size(), size_t{1} << 19);
}

}  // namespace
}  // namespace tolvane::signing::pdf
