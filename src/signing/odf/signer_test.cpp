/*
 * Runs the OpenDocument signer end to end on small ZIP packages built in memory and written to
 * files. The usual path is to build a package, sign it in place, read the signature document back
 * out of the archive and then let Verify judge the result. Helper functions are also tested alone
 * with fixed vectors, since an error in their escaping or number widths would otherwise show up
 * just as a digest or signature mismatch. Failure cases compare the file with its first bytes,
 * because a refused signing must leave it untouched. The change tests start from one signed
 * package and rebuild it with a single edit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "signing/odf/internal.h"
#include "signing/odf/odf.h"
#include "support/pki.h"
#include "support/signerfixtures.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::odf {
namespace {

namespace zip = base::zip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Also the exact content whose digest the layout test expects in the mimetype reference.
const std::string kMime = "application/vnd.oasis.opendocument.text";

// The base package for most tests. It holds a directory entry, which gets no reference, a name
// with a blank, which must be percent-encoded, and both stored and default-method entries. Tests
// that edit it take a copy and rely on the positions: 0 is mimetype, 1 is content.xml.
const std::vector<testing::ZipItem> kDocument = {
    {"mimetype", kMime, zip::kStore},
    {"content.xml", "<?xml version=\"1.0\"?><office:document-content xmlns:office=\"o\">text</office:document-content>"},
    {"Pictures/", "", zip::kStore},
    {"Pictures/a b.png", std::string(3000, 'p'), zip::kStore},
    {"META-INF/manifest.xml", "<manifest/>"},
};

// Returns the signature entry decompressed, or an empty string when the archive has none. The name
// must match kSignatureEntry exactly here, so a differently cased entry is not found.
std::string signatureDoc(const std::string& path) {
  auto r = zip::Reader::OpenFile(path);
  EXPECT_TRUE(r);
  for (const zip::Entry& e : r->Entries()) {
    if (e.Header.Name == kSignatureEntry) return base::ToString(*r->ReadAll(e));
  }
  return "";
}

using ODFSignerTest = testing::SignerTest<Signer>;

// Detection looks at both the leading bytes and the name. These cases keep the two apart: the
// magic with a known extension, the magic with other extensions, and real archive heads whose name
// says nothing.
TEST_F(ODFSignerTest, DetectsOpenDocumentNames) {
  const uint8_t zipMagic[] = {0x50, 0x4B, 0x03, 0x04};
  for (const char* ok : {"Report.ODT", "a.ods", "b.odp", "dir/c.odg"}) EXPECT_EQ(signer.DetectFormat(zipMagic, ok), "odf") << ok;
  for (const char* ok : {"t.ott", "s.ots", "p.otp", "g.otg", "f.odf", "b.odb", "c.odc", "m.odm"}) {
    EXPECT_EQ(signer.DetectFormat(zipMagic, ok), "odf") << ok;
  }
  for (const char* no : {"report.zip", "report.epub"}) EXPECT_FALSE(signer.DetectFormat(zipMagic, no)) << no;
  // Any name: a stored mimetype entry first names the kind.
  base::Bytes odt = testing::MakeZip({{"mimetype", "application/vnd.oasis.opendocument.text-template", zip::kStore}});
  // Detection has to work from a short head of the file. With no extra field, the local header
  // takes 30 bytes and the name mimetype 8, so 64 bytes leave 26 for the value: just
  // "application/vnd.oasis.open", which must be enough.
  odt.resize(std::min<size_t>(odt.size(), 64));
  EXPECT_EQ(signer.DetectFormat(odt, "no-extension"), "odf");
  base::Bytes epub = testing::MakeZip({{"mimetype", "application/epub+zip", zip::kStore}});
  epub.resize(std::min<size_t>(epub.size(), 64));
  EXPECT_FALSE(signer.DetectFormat(epub, "book"));
  // These bytes begin a central directory record, not a local file header, so the matching
  // extension alone must not be accepted.
  EXPECT_FALSE(signer.DetectFormat(base::AsBytes("PK\x01\x02"), "report.odt"));
  EXPECT_THAT(signer.Formats(), ElementsAre("odf"));
}

// The two encodings differ on purpose: xmlAttrEscape leaves blanks and percent signs, uriEncode
// leaves ampersands and quotes. Signing applies both, so each table row gives the result of each
// one alone.
TEST(ODFEscaping, AttributesAndURIs) {
  struct Case {
    std::string_view in, attr, uri;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"plain/name.xml", "plain/name.xml", "plain/name.xml"},
           {"a&b\"c.xml", "a&amp;b&quot;c.xml", "a&b\"c.xml"},
           {"x<y>z", "x&lt;y>z", "x<y>z"},
           {"tab\there\nlf\rcr", "tab&#x9;here&#xA;lf&#xD;cr", "tab%09here%0Alf%0Dcr"},
           {"a b%c", "a b%c", "a%20b%25c"},
           {"Bilder/Grüße.png", "Bilder/Grüße.png", "Bilder/Gr%C3%BC%C3%9Fe.png"},
           {"it's", "it's", "it's"},
           {"hash#1.png", "hash#1.png", "hash%231.png"},
           {"what?.xml", "what?.xml", "what%3F.xml"},
       }) {
    EXPECT_EQ(xmlAttrEscape(c.in), c.attr) << c.in;
    EXPECT_EQ(uriEncode(c.in), c.uri) << c.in;
    // Verify finds an entry by decoding its URI, so decoding must give back the exact name, byte
    // for byte, including the UTF-8 ones.
    EXPECT_EQ(uriDecode(uriEncode(c.in)), std::string(c.in)) << c.in;
  }
  // One escape is cut short and one has digits that are not hexadecimal; both give no value
  // instead of a partly decoded name.
  EXPECT_FALSE(uriDecode("bad%2"));
  EXPECT_FALSE(uriDecode("bad%zz"));
}

TEST(ODFECDSA, FixedWidthValues) {
  // SEQUENCE { INTEGER 01, INTEGER 00 FF } on a 16-bit curve.
  auto raw = ecdsaDERToRaw(base::HexDecode("300702010102020" "0ff").value(), 16);
  ASSERT_THAT(raw, IsOk());
  // 16 bits make each half two bytes wide: r = 01 is padded to 0001, and s = 00 FF fills its half
  // as 00FF.
  EXPECT_EQ(base::HexEncode(*raw), "000100ff");
  auto back = ecdsaRawToDER(*raw);
  ASSERT_TRUE(back);
  // The way back drops the padding of r, but s keeps a zero byte before FF, since a DER integer
  // with its top bit set would read as negative.
  EXPECT_EQ(base::HexEncode(*back), "300702010102020" "0ff");
  // The input starts with an OCTET STRING tag where a SEQUENCE is needed. Searching backwards from
  // position 0 makes this a test that the message starts with the prefix.
  EXPECT_EQ(ecdsaDERToRaw(base::HexDecode("0401").value(), 256).error().Message().rfind("odf: parse ECDSA signature: ", 0), 0u);
  EXPECT_FALSE(ecdsaDERToRaw(base::HexDecode("30080203010203020101").value(), 16));  // r wider than 2 bytes
}

TEST_F(ODFSignerTest, SignsEveryFileEntryAndKeepsTheLayout) {
  std::vector<testing::ZipItem> items = kDocument;
  items[0].method = zip::kDeflate;  // a deflated mimetype comes out stored
  // The blank, the ampersand and the quote need different encodings, and the greater-than sign
  // needs none, so this one name covers the order of the two escapes as well.
  items.insert(items.begin() + 2, testing::ZipItem{"Odd > & \" name.xml", "<a/>"});
  base::Bytes in = testing::MakeZip(items, "doc comment");
  std::string path = write("Report.odt", in);

  // A time-stamp request is refused before any work: the file stays as it was.
  SignOpts withTS;
  withTS.TimestampURL = "http://127.0.0.1:1/never-asked";
  auto refused = signer.Sign(ctx, {path}, bareKey(), withTS);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrUnsupportedInput));
  EXPECT_THAT(refused.error().Message(), HasSubstr("--timestamp is not supported for OpenDocument files"));
  EXPECT_EQ(*base::ReadFile(path), in);

  SignOpts opts;
  auto res = signer.Sign(ctx, {path}, bareKey(), opts);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->Format, "odf");
  EXPECT_EQ(res->File, path);
  EXPECT_TRUE(res->Signed);
  EXPECT_FALSE(res->Timestamp);

  auto out = zip::Reader::OpenFile(path);
  ASSERT_TRUE(out);
  // Existing entries keep their order and the signature entry is appended. The directory entry
  // stays in the archive although it is not referenced.
  EXPECT_THAT(testing::ZipNames(*out), ElementsAre("mimetype", "content.xml", "Odd > & \" name.xml", "Pictures/",
                                       "Pictures/a b.png", "META-INF/manifest.xml", "META-INF/documentsignatures.xml"));
  EXPECT_EQ(base::ToString(out->Comment()), "doc comment");
  const zip::Entry& mt = out->Entries()[0];
  // OpenDocument readers can recognise a package from its first bytes. That needs mimetype first,
  // stored, and with its sizes in the local header, hence no data descriptor.
  EXPECT_EQ(mt.LocalOffset, 0u);
  EXPECT_EQ(mt.Header.Method, zip::kStore);
  EXPECT_EQ(mt.LocalFlags & zip::kFlagDataDescriptor, 0);
  EXPECT_EQ(base::ToString(*out->ReadAll(mt)), kMime);
  const zip::Entry& sigEntry = out->Entries().back();
  EXPECT_EQ(sigEntry.Header.Method, zip::kDeflate);
  EXPECT_EQ(sigEntry.Header.ModifiedDate, 0);
  // The signature entry is written with its sizes after the data, unlike mimetype above.
  EXPECT_EQ(sigEntry.Header.Flags & zip::kFlagDataDescriptor, zip::kFlagDataDescriptor);

  std::string doc = signatureDoc(path);
  // One line break follows the XML declaration and one ends the document. All the rest is a single
  // line, so the base64 is not wrapped and SignedInfo has no whitespace between its elements.
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 2);
  EXPECT_TRUE(doc.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<document-signatures xmlns=\"urn:oasis:names:"
                              "tc:opendocument:xmlns:digitalsignature:1.0\" version=\"1.2\"><Signature xmlns=\"http://"
                              "www.w3.org/2000/09/xmldsig#\" Id=\"tolvane-odf-sig\"><SignedInfo xmlns=\"http://www.w3.org/"
                              "2000/09/xmldsig#\"><CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-"
                              "c14n-20010315\"></CanonicalizationMethod><SignatureMethod Algorithm=\"http://www.w3.org/"
                              "2001/04/xmldsig-more#ecdsa-sha256\"></SignatureMethod><Reference URI=\"mimetype\">"))
      << doc;
  // The blanks were percent-encoded first, then the ampersand and the quote became entities. The
  // other order would leave a raw quote out of reach of the XML escape's purpose only by luck, so
  // the exact text is fixed here.
  EXPECT_THAT(doc, HasSubstr("<Reference URI=\"Odd%20>%20&amp;%20&quot;%20name.xml\">"));
  EXPECT_THAT(doc, HasSubstr("<Reference URI=\"Pictures/a%20b.png\">"));
  EXPECT_THAT(doc, HasSubstr("<Reference URI=\"META-INF/manifest.xml\">"));
  EXPECT_THAT(doc, Not(HasSubstr("URI=\"Pictures/\"")));
  // The digest covers the uncompressed content, so storing an entry that came in deflated does not
  // change it.
  auto digest = crypto::Digest(crypto::Hash::SHA256, base::AsBytes(kMime));
  EXPECT_THAT(doc, HasSubstr("<Reference URI=\"mimetype\"><DigestMethod Algorithm=\"http://www.w3.org/2001/04/"
                             "xmlenc#sha256\"></DigestMethod><DigestValue>" +
                             base::Base64Encode(*digest) + "</DigestValue></Reference>"));
  EXPECT_TRUE(doc.ends_with("</X509Certificate></X509Data></KeyInfo></Signature></document-signatures>\n"));

  auto v = signer.Verify(ctx, path, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  // bareKey brings no certificate, so the name comes from the throw-away certificate made for the
  // signature.
  EXPECT_EQ(v->Signer, "ephemeral-odf-signer");
  EXPECT_EQ(v->SignerKeyType, "ECDSA P-256");
  EXPECT_FALSE(v->SignerNotBefore.empty());
  auto insp = signer.Inspect(ctx, path, {});
  ASSERT_TRUE(insp);
  EXPECT_TRUE(insp->Signed);
  // Five entries of kDocument, the odd name added above and the new signature entry make seven.
  EXPECT_EQ(insp->Details["entries"], 7);
}

// The value length shows which form was written. ECDSA values are r and s side by side at the
// curve's width: 2 * 48 = 96 bytes for P-384 and 2 * 66 = 132 for P-521, as 521 bits round up to
// 66 bytes. An RSA value has the length of the modulus. The hash stays SHA-256 for the larger
// curves too.
TEST_F(ODFSignerTest, KeysAndSignatureValues) {
  struct Case {
    std::string kind;
    size_t valueLen;
    std::string method;
  };
  for (const Case& c : std::vector<Case>{{"P-384", 96, "ecdsa-sha256"}, {"P-521", 132, "ecdsa-sha256"},
                                         {"RSA", 256, "rsa-sha256"}}) {
    std::string path = write("k.odt", testing::MakeZip(kDocument));
    auto res = signer.Sign(ctx, {path}, bareKey(c.kind), {});
    ASSERT_THAT(res, IsOk()) << c.kind;
    std::string doc = signatureDoc(path);
    EXPECT_THAT(doc, HasSubstr("xmldsig-more#" + c.method + "\"")) << c.kind;
    // 16 is the length of the opening tag, so the slice holds the base64 text alone.
    size_t a = doc.find("<SignatureValue>") + 16, b = doc.find("</SignatureValue>");
    EXPECT_EQ(base::Base64Decode(doc.substr(a, b - a))->size(), c.valueLen) << c.kind;
    auto v = signer.Verify(ctx, path, {});
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Valid) << c.kind << ": " << v->Error;
  }
  // Keys XML signatures here cannot carry.
  for (const char* kind : {"ED25519"}) {
    base::Bytes in = testing::MakeZip(kDocument);
    std::string path = write("e.odt", in);
    auto res = signer.Sign(ctx, {path}, bareKey(kind), {});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "odf: unsupported key type Ed25519 for XMLDSig (use RSA or ECDSA)");
    // The key type is refused before anything is written.
    EXPECT_EQ(*base::ReadFile(path), in);
  }
}

TEST_F(ODFSignerTest, CertificatesInKeyInfo) {
  testing::KeyCert ca = testing::IssueCert({.cn = "ODF Root", .ca = true});
  testing::KeyCert leaf = testing::IssueCert({.cn = "Document Author", .keyKind = "RSA"}, &ca);
  std::string path = write("c.odt", testing::MakeZip(kDocument));
  ASSERT_TRUE(signer.Sign(ctx, {path}, withCerts(leaf, {crypto::CertDER(leaf.cert.get()), crypto::CertDER(ca.cert.get())}), {}));
  std::string doc = signatureDoc(path);
  // The signer's certificate comes first and its issuer after it, within a single X509Data
  // element.
  EXPECT_THAT(doc, HasSubstr("<X509Data><X509Certificate>" + base::Base64Encode(crypto::CertDER(leaf.cert.get())) +
                             "</X509Certificate><X509Certificate>" +
                             base::Base64Encode(crypto::CertDER(ca.cert.get())) + "</X509Certificate></X509Data>"));
  auto v = signer.Verify(ctx, path, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_EQ(v->Signer, "Document Author");
  EXPECT_EQ(v->SignerIssuer, "ODF Root");

  // No certificate: the throw-away one alone.
  std::string path2 = write("d.odt", testing::MakeZip(kDocument));
  ASSERT_TRUE(signer.Sign(ctx, {path2}, bareKey(), {}));
  std::string doc2 = signatureDoc(path2);
  size_t first = doc2.find("<X509Certificate>");
  EXPECT_EQ(doc2.find("<X509Certificate>", first + 1), std::string::npos);
}

TEST_F(ODFSignerTest, AlreadySignedAndForce) {
  std::vector<testing::ZipItem> items = kDocument;
  // The name differs from kSignatureEntry in case alone. It still has to count as a signature,
  // both for the refusal and for the replacement below.
  items.push_back({"META-INF/DocumentSignatures.xml", "<old/>"});
  base::Bytes in = testing::MakeZip(items);
  std::string path = write("s.odt", in);
  auto v = signer.Verify(ctx, path, {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  // The old entry holds no usable signature, so there is no certificate to name and Verify reports
  // a fixed text instead.
  EXPECT_EQ(v->Signer, "ODF signature present");
  EXPECT_TRUE(signer.Inspect(ctx, path, {})->Signed);

  auto refused = signer.Sign(ctx, {path}, bareKey(), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrAlreadySigned));
  // The existing signature is noticed before the key is asked for, which matters when a key
  // prompts for a PIN or counts its uses.
  EXPECT_EQ(keyCalls, 0);

  SignOpts force;
  force.Force = true;
  ASSERT_TRUE(signer.Sign(ctx, {path}, bareKey(), force));
  auto out = zip::Reader::OpenFile(path);
  ASSERT_TRUE(out);
  // Forcing drops the old entry, whatever its case, and appends one under the standard name.
  // Keeping both would leave two entries that match as signatures.
  EXPECT_THAT(testing::ZipNames(*out), ElementsAre("mimetype", "content.xml", "Pictures/", "Pictures/a b.png",
                                       "META-INF/manifest.xml", "META-INF/documentsignatures.xml"));
  EXPECT_TRUE(signer.Verify(ctx, path, {})->Valid);

  // Without a mimetype entry the order stays and the signature comes last.
  std::string path2 = write("n.odt", testing::MakeZip({{"b.xml", "<b/>"}, {"a.xml", "<a/>"}}));
  ASSERT_TRUE(signer.Sign(ctx, {path2}, bareKey(), {}));
  auto out2 = zip::Reader::OpenFile(path2);
  EXPECT_THAT(testing::ZipNames(*out2), ElementsAre("b.xml", "a.xml", "META-INF/documentsignatures.xml"));
}

// A signed file rebuilt with one thing changed; Verify must refuse each.
TEST_F(ODFSignerTest, ChangesAreNotValid) {
  std::string path = write("t.odt", testing::MakeZip(kDocument));
  ASSERT_TRUE(signer.Sign(ctx, {path}, bareKey(), {}));
  auto signedZip = zip::Reader::OpenFile(path);
  ASSERT_TRUE(signedZip);
  std::string doc = signatureDoc(path);

  // Reads every entry of the signed package, lets the edit change the list and packs it again. The
  // digests cover uncompressed content, so repacking alone breaks nothing and a failure comes from
  // the edit.
  auto rebuild = [&](const std::string& name, const std::function<void(std::vector<testing::ZipItem>&)>& edit) {
    std::vector<testing::ZipItem> items;
    for (const zip::Entry& e : signedZip->Entries()) {
      items.push_back({e.Header.Name, base::ToString(*signedZip->ReadAll(e)), e.Header.Method});
    }
    edit(items);
    return write(name, testing::MakeZip(items));
  };
  // Does nothing when no entry has the name, so a misspelt name would leave the package valid and
  // fail the test.
  auto setEntry = [](std::vector<testing::ZipItem>& items, const std::string& name, const std::string& data) {
    for (testing::ZipItem& it : items) {
      if (it.name == name) it.data = data;
    }
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<testing::ZipItem>&)> edit;
    const char* want;
  };
  std::string sv = doc.substr(doc.find("<SignatureValue>") + 16, 8);
  // Each case expects a part of the message as well as a refusal, which shows that the intended
  // check caught the change and not an earlier one.
  std::vector<Case> cases = {
      {"content changed", [&](auto& items) { setEntry(items, "content.xml", "<changed/>"); },
       "the entry \"content.xml\" does not match its digest"},
      {"entry added", [&](auto& items) { items.insert(items.end() - 1, testing::ZipItem{"Scripts/evil.xml", "<x/>"}); },
       "the entry \"Scripts/evil.xml\" is not covered by the signature"},
      {"entry removed", [&](auto& items) { items.erase(items.begin() + 1); }, "which the archive does not hold"},
      {"digest changed in SignedInfo",
       [&](auto& items) {
         // Swapping the first base64 character keeps the text decodable. The signature value is
         // checked before the references, so the altered SignedInfo fails there and the digest
         // comparison is never reached.
         std::string d = doc;
         size_t at = d.find("<DigestValue>") + 13;
         d[at] = d[at] == 'A' ? 'B' : 'A';
         setEntry(items, std::string(kSignatureEntry), d);
       },
       "does not verify"},
      {"signature value changed",
       [&](auto& items) {
         // 16 characters of tag plus 4 reach into the value itself; again the text stays valid
         // base64.
         std::string d = doc;
         size_t at = d.find("<SignatureValue>") + 20;
         d[at] = d[at] == 'A' ? 'B' : 'A';
         setEntry(items, std::string(kSignatureEntry), d);
       },
       "does not verify"},
      {"not XML", [&](auto& items) { setEntry(items, std::string(kSignatureEntry), "<Signature"); }, "does not parse"},
      {"a DTD",
       [&](auto& items) {
         // The declaration goes after the first line break, behind the XML declaration, where a
         // DTD is well-formed. The parser therefore accepts the text and the separate DTD check
         // must refuse it.
         std::string d = doc;
         d.insert(d.find('\n') + 1, "<!DOCTYPE x [<!ENTITY e \"e\">]>");
         setEntry(items, std::string(kSignatureEntry), d);
       },
       "declares a DTD"},
      {"SHA-1 digests",
       [&](auto& items) {
         // Replacing the digest method changes SignedInfo, so the signature value fails before the
         // SHA-1 refusal for references can apply.
         setEntry(items, std::string(kSignatureEntry),
                  base::ReplaceAll(doc, "http://www.w3.org/2001/04/xmlenc#sha256", "http://www.w3.org/2000/09/xmldsig#sha1"));
       },
       "does not verify"},
  };
  for (const Case& c : cases) {
    std::string p = rebuild("x.odt", c.edit);
    auto v = signer.Verify(ctx, p, {});
    ASSERT_TRUE(v) << c.what;
    EXPECT_FALSE(v->Valid) << c.what;
    EXPECT_THAT(v->Error, HasSubstr(c.want)) << c.what;
  }
  // A method not listed is not checked: refused as unsupported (exit 9).
  std::string unknown = rebuild("m.odt", [&](auto& items) {
    // Both method names are replaced so that the edit works whichever key kind bareKey gives; the
    // one not present is left alone. The method is looked up before the value is checked, so the
    // broken signature does not hide the refusal.
    std::string d = base::ReplaceAll(doc, "xmldsig-more#ecdsa-sha256", "xmldsig-more#ecdsa-other");
    setEntry(items, std::string(kSignatureEntry), base::ReplaceAll(d, "xmldsig-more#rsa-sha256", "xmldsig-more#rsa-other"));
  });
  auto um = signer.Verify(ctx, unknown, {});
  ASSERT_TRUE(um);
  EXPECT_FALSE(um->Valid);
  EXPECT_THAT(um->Error, HasSubstr("unsupported signature method"));
  ASSERT_TRUE(um->Cause.has_value());
  // The cause lets a caller tell a method that was not checked from a document that was changed.
  EXPECT_TRUE(um->Cause->Is(ErrUnsupportedInput));
  auto plain = signer.Verify(ctx, write("u.odt", testing::MakeZip(kDocument)), {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Valid);
  // A readable package without a signature is a result that is not valid, whereas the bytes below
  // are not a package and give an error.
  EXPECT_EQ(plain->Error, "not signed");
  auto junk = signer.Verify(ctx, write("j.odt", base::Bytes(64, 'j')), {});
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().As<FormatError>());
}

TEST_F(ODFSignerTest, KeyFailuresWriteNothing) {
  base::Bytes in = testing::MakeZip(kDocument);
  std::string path = write("f.odt", in);
  // The key's own message must come through behind the prefix.
  KeyFunc failing = [](const base::Context&) -> base::Result<KeyResult> { return base::Fail("token gone"); };
  auto res = signer.Sign(ctx, {path}, failing, {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "odf: get signing key: token gone");
  // Success with an empty result: the signer must notice that there is no usable key and not go on
  // with it.
  KeyFunc none = [](const base::Context&) -> base::Result<KeyResult> { return KeyResult{}; };
  res = signer.Sign(ctx, {path}, none, {});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Message(), HasSubstr("odf: key does not implement"));
  // Compared after both failures, so neither left a partial file.
  EXPECT_EQ(*base::ReadFile(path), in);
}

}  // namespace
}  // namespace tolvane::signing::odf
