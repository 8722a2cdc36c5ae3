// OpenDocument signatures against xmlsec1: documents zipped by hand with a
// stored mimetype first, and real office-suite files from a Debian package,
// signed here; the unzipped tree verifies with xmlsec1, the mimetype entry stays
// first and stored, and one changed entry makes both xmlsec1 and our Verify
// refuse the document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glob.h>

#include <regex>

#include "base/file.h"
#include "base/strings.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "signing/allformats/allformats.h"
#include "signing/odf/odf.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using testing::KeyCert;

// Real documents written by office suites, shipped inside this jar.
constexpr const char* kSampleJarGlob = "/usr/share/java/jOpenDocument*.jar";
constexpr const char* kSamplePackage = "libjopendocument-java";

// The helpers form a chain: zipByHand makes an unsigned document, sign rewrites it in place,
// unzipTree unpacks the result, xmlsecVerify runs on that folder, and expectVerified judges the
// outcome. The signer's own Verify reads the archive itself, so a change made in an unpacked tree
// reaches it only after being zipped back in.
class OdfXmlsec1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    xmlsec1 = testing::RequireProgram("xmlsec1", "xmlsec1");
    zipTool = testing::RequireProgram("zip", "zip");
    unzip = testing::RequireProgram("unzip", "unzip");
  }

  // A document zipped as office suites do: mimetype first, stored, no extra field.
  std::string zipByHand(const std::string& name, bool utf8Names = true,
                        const std::string& mime = "application/vnd.oasis.opendocument.text") {
    // The source folder stays in place after the call, and the template test adds a file to it
    // later.
    std::string src = tmp.File(name + ".src");
    for (const char* d : {"META-INF", "Pictures", "Bilder"}) EXPECT_TRUE(base::MkdirAll(base::JoinPath(src, d)));
    // Written without a final newline, since the entry's whole content is the media type.
    testing::WriteText(base::JoinPath(src, "mimetype"), mime);
    testing::WriteText(base::JoinPath(src, "content.xml"),
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
                       "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"><office:body>"
                       "Hello</office:body></office:document-content>\n");
    testing::WriteText(base::JoinPath(src, "META-INF/manifest.xml"), "<?xml version=\"1.0\"?>\n<manifest/>\n");
    // The next names exercise URI escaping: a space has to become %20, '>' is expected unescaped,
    // and the UTF-8 bytes of ü and ß become %C3%BC and %C3%9F.
    testing::WriteText(base::JoinPath(src, "Pictures/a picture.png"), std::string(5000, 'p'));
    testing::WriteText(base::JoinPath(src, "x>y.xml"), "<gt/>");
    if (utf8Names) testing::WriteText(base::JoinPath(src, "Bilder/Grüße.txt"), "non-ASCII name\n");
    std::string out = tmp.File(name);
    testing::RunOptions o;
    o.Dir = src;
    // Two runs are needed. The first creates the archive with mimetype alone, stored because of
    // -0; the second appends the rest with compression. The second excludes mimetype, as zip would
    // otherwise update that entry and could compress it.
    auto r = testing::Run({zipTool, "-X", "-0", "-q", out, "mimetype"}, o);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    r = testing::Run({zipTool, "-X", "-r", "-q", out, ".", "-x", "mimetype"}, o);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return out;
  }

  base::Result<signing::SignResult> sign(const std::string& path, const KeyCert& kc, signing::SignOpts opts = {}) {
    // The signer's PKeyPtr will own the key alongside kc.key, so it needs a reference of its own;
    // otherwise both would free the same one.
    EVP_PKEY_up_ref(kc.key.get());
    std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(crypto::PKeyPtr(kc.key.get())));
    std::vector<base::Bytes> certs{crypto::CertDER(kc.cert.get()), crypto::CertDER(ca.cert.get())};
    // Holds the key and the certificates by value, with the leaf first and the root after it.
    signing::KeyFunc kf = [key, certs](const base::Context&) -> base::Result<signing::KeyResult> {
      return signing::KeyResult{key, certs};
    };
    return signer.Sign(base::Context::Background(), {path}, kf, opts);
  }

  // The archive unzipped into a new folder; unzip keeps the names' bytes, which
  // zip wrote as UTF-8 without the UTF-8 flag.
  std::string unzipTree(const std::string& archive) {
    // The counter gives each call a new folder. Unpacking over an existing tree would make unzip
    // ask about overwriting and could mix files of two documents.
    std::string dir = tmp.File("tree" + std::to_string(++trees));
    auto r = testing::Run({unzip, "-q", archive, "-d", dir});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return dir;
  }

  // xmlsec1 over the tree: references resolve against the working folder, the
  // tree's root. xmlsec1 counts every URI without "file://" as remote, the
  // relative entry names of a package included, so "remote" must be enabled;
  // the documents hold relative names only (checked in the tests).
  testing::RunResult xmlsecVerify(const std::string& tree) {
    testing::RunOptions o;
    o.Dir = tree;
    // With --insecure xmlsec1 does not check the certificate chain, and the test root is not
    // handed to it. Its verdict therefore covers the signature value and the reference digests
    // only.
    return testing::Run({xmlsec1, "--verify", "--insecure", "--enabled-reference-uris", "empty,same-doc,local,remote",
                         "META-INF/documentsignatures.xml"},
                        o);
  }

  // xmlsec1's verdict: "OK", and every reference of the SignedInfo checked.
  static void expectVerified(const testing::RunResult& v) {
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    // The status goes to stderr, either as the first line or after other messages, so both
    // positions are accepted. Matching the whole line keeps a longer word that contains OK from
    // counting.
    EXPECT_TRUE(v.Stderr.starts_with("OK\n") || v.Stderr.find("\nOK\n") != std::string::npos) << v.Stderr;
    std::smatch m;
    // A failed assertion here leaves only this helper. The failure is recorded, but the calling
    // test goes on.
    ASSERT_TRUE(std::regex_search(v.Stderr, m, std::regex("SignedInfo References \\(ok/all\\): (\\d+)/(\\d+)")))
        << v.Stderr;
    EXPECT_EQ(m[1], m[2]) << v.Stderr;
    // A count of 0/0 would satisfy the equality above while nothing had been checked.
    EXPECT_NE(m[1], "0");
  }

  // unzip -v: the first entry's line.
  std::string firstEntryLine(const std::string& archive) {
    auto r = testing::Run({unzip, "-v", archive});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    std::vector<std::string> lines = base::Split(r.Stdout, "\n");
    // The first dashed rule closes the column headings, so the line after it is the first entry.
    // The loop bound guarantees that such a line exists, and the rule above the totals is never
    // reached.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].starts_with("--------")) return lines[i + 1];
    }
    // Without a rule the result is empty, which fails the callers' checks on the entry name.
    return "";
  }

  testing::TempDir tmp;
  testing::ScopedHome home;
  KeyCert ca = testing::IssueCert({.cn = "ODF Test Root", .notAfterSecs = 86400 * 30, .ca = true});
  std::string xmlsec1, zipTool, unzip;
  signing::odf::Signer signer;
  int trees = 0;
};

TEST_F(OdfXmlsec1Test, DocumentsZippedByHandVerifyWithXmlsec1) {
  for (const std::string kind : {"P-256", "RSA", "P-384"}) {
    SCOPED_TRACE(kind);
    std::string path = zipByHand("doc-" + kind + ".odt");
    KeyCert kc = testing::IssueCert({.cn = "ODF Author " + kind, .keyKind = kind}, &ca);
    auto res = sign(path, kc);
    ASSERT_THAT(res, IsOk());

    std::string first = firstEntryLine(path);
    EXPECT_THAT(first, HasSubstr("Stored"));
    // The leading blank separates the name column, so an entry whose name merely ends in mimetype
    // does not pass.
    EXPECT_TRUE(first.ends_with(" mimetype")) << first;

    std::string tree = unzipTree(path);
    expectVerified(xmlsecVerify(tree));
    std::string doc = testing::ReadText(base::JoinPath(tree, "META-INF/documentsignatures.xml"));
    EXPECT_THAT(doc, HasSubstr("URI=\"Pictures/a%20picture.png\""));
    EXPECT_THAT(doc, HasSubstr("URI=\"x>y.xml\""));
    EXPECT_THAT(doc, HasSubstr("URI=\"Bilder/Gr%C3%BC%C3%9Fe.txt\""));
    // Visits each URI attribute in turn. The offset 5 skips the characters URI=" and the value
    // runs to the next quote, so URI="mimetype" yields the eight characters of mimetype.
    for (size_t at = doc.find("URI=\""); at != std::string::npos; at = doc.find("URI=\"", at + 1)) {
      std::string uri = doc.substr(at + 5, doc.find('"', at + 5) - at - 5);
      // A URI with a scheme contains a colon, so its absence shows that xmlsec1 had nothing to
      // fetch from outside the tree, although remote references are enabled.
      EXPECT_EQ(uri.find(':'), std::string::npos) << "not a relative reference: " << uri;
      EXPECT_FALSE(uri.starts_with("/")) << uri;
    }

    auto ours = signer.Verify(base::Context::Background(), path, {});
    ASSERT_THAT(ours, IsOk());
    EXPECT_TRUE(ours->Valid) << ours->Error;
    EXPECT_EQ(ours->Signer, "ODF Author " + kind);
    EXPECT_EQ(ours->SignerIssuer, "ODF Test Root");
  }
}

// A template, found by its mimetype entry (no --format), with entry names a URI
// must escape ('#' would start a fragment): every reference resolves for xmlsec1.
TEST_F(OdfXmlsec1Test, TemplatesAreDetectedAndNamesWithHashesResolve) {
  std::string path = zipByHand("letter.ott", true, "application/vnd.oasis.opendocument.text-template");
  // Goes into the source folder that zipByHand left behind; the zip run below then adds it to the
  // existing archive under its relative name.
  testing::WriteText(tmp.File("letter.ott.src/Pictures/hash#1.png"), std::string(300, 'h'));
  testing::RunOptions o;
  o.Dir = tmp.File("letter.ott.src");
  ASSERT_EQ(testing::Run({zipTool, "-X", "-q", path, "Pictures/hash#1.png"}, o).ExitCode, 0);
  signing::Registry reg = signing::allformats::NewRegistry();
  auto detected = reg.DetectFormat(path);
  ASSERT_THAT(detected, IsOk());
  EXPECT_EQ(*detected, "odf");
  // Any name: the mimetype entry decides.
  std::string renamed = tmp.File("letter-without-extension");
  ASSERT_TRUE(base::WriteFile(renamed, *base::ReadFile(path)));
  // A failed detection turns into an empty string here, so it shows up as a plain mismatch.
  EXPECT_EQ(reg.DetectFormat(renamed).value_or(""), "odf");

  KeyCert kc = testing::IssueCert({.cn = "ODF Template Author", .keyKind = "P-256"}, &ca);
  ASSERT_THAT(sign(path, kc), IsOk());
  std::string tree = unzipTree(path);
  std::string doc = testing::ReadText(base::JoinPath(tree, "META-INF/documentsignatures.xml"));
  // An unescaped '#' would end the path at Pictures/hash and turn the rest into a fragment, so it
  // has to appear as %23.
  EXPECT_THAT(doc, HasSubstr("URI=\"Pictures/hash%231.png\""));
  expectVerified(xmlsecVerify(tree));
  auto v = signer.Verify(base::Context::Background(), path, {});
  ASSERT_THAT(v, IsOk());
  EXPECT_TRUE(v->Valid) << v->Error;
}

TEST_F(OdfXmlsec1Test, OneChangedEntryIsRefusedByBoth) {
  std::string path = zipByHand("tamper.odt");
  KeyCert kc = testing::IssueCert({.cn = "Tamper Test"}, &ca);
  ASSERT_TRUE(sign(path, kc));
  std::string tree = unzipTree(path);
  // Confirms that the untouched tree verifies, so the failure after the edit comes from the edit.
  expectVerified(xmlsecVerify(tree));

  testing::WriteText(base::JoinPath(tree, "content.xml"), "<changed/>");
  auto v = xmlsecVerify(tree);
  EXPECT_NE(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_THAT(v.Stderr, HasSubstr("FAIL"));

  // The same change in the archive: zip's update replaces the one entry.
  std::string changed = tmp.File("changed.odt");
  ASSERT_TRUE(base::WriteFile(changed, *base::ReadFile(path)));
  testing::RunOptions o;
  // Zip runs in the tree edited above, so the content.xml it picks up is the changed one.
  o.Dir = tree;
  auto r = testing::Run({zipTool, "-X", "-q", changed, "content.xml"}, o);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  auto ours = signer.Verify(base::Context::Background(), changed, {});
  ASSERT_THAT(ours, IsOk());
  EXPECT_FALSE(ours->Valid);
  // The message must name the altered entry, which shows that the refusal comes from that entry's
  // digest and not from some other defect of the archive.
  EXPECT_THAT(ours->Error, HasSubstr("\"content.xml\" does not match its digest"));
}

TEST_F(OdfXmlsec1Test, RealOfficeDocumentsSignAndVerify) {
  // Zero-initialised so that the path count and the later globfree are well defined even when
  // nothing matches.
  glob_t g{};
  int rc = glob(kSampleJarGlob, 0, nullptr, &g);
  // Copies the first match into a string, because globfree releases the paths. No match leaves it
  // empty, and the assertion below then names the package to install.
  std::string jar = rc == 0 && g.gl_pathc > 0 ? g.gl_pathv[0] : "";
  globfree(&g);
  ASSERT_FALSE(jar.empty()) << "no " << kSampleJarGlob << ": install the Debian package " << kSamplePackage
                            << " (scripts/setup.sh)";
  for (const std::string sample : {"org/jopendocument/dom/test.odt", "org/jopendocument/sample/invoice.ods",
                                   "org/jopendocument/dom/spreadsheet/rowscolumns-gnumeric.ods"}) {
    SCOPED_TRACE(sample);
    // The document is read straight out of the jar through stdout and written under its base name,
    // so the jar itself is never modified.
    auto r = testing::Run({unzip, "-p", jar, sample});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    std::string path = tmp.File(base::BaseName(sample));
    testing::WriteText(path, r.Stdout);
    KeyCert kc = testing::IssueCert({.cn = "Office Signer"}, &ca);
    auto res = sign(path, kc);
    ASSERT_THAT(res, IsOk());
    std::string first = firstEntryLine(path);
    EXPECT_THAT(first, HasSubstr("Stored"));
    EXPECT_TRUE(first.ends_with(" mimetype")) << first;
    // Checks the CRC of every entry after signing, as the signer has rewritten an archive that zip
    // did not make here.
    auto t = testing::Run({unzip, "-tq", path});
    EXPECT_EQ(t.ExitCode, 0) << t.Stdout << t.Stderr;
    expectVerified(xmlsecVerify(unzipTree(path)));
    auto ours = signer.Verify(base::Context::Background(), path, {});
    ASSERT_THAT(ours, IsOk());
    EXPECT_TRUE(ours->Valid) << ours->Error;
  }
}

// A signature as office suites write them, made by xmlsec1 from a template:
// line breaks inside SignedInfo, C14N transforms on the XML entries and a
// same-document reference to signature properties. Our Verify checks it
// through the transforms; an unsupported transform is refused by name.
TEST_F(OdfXmlsec1Test, SignaturesWithTransformsMadeByXmlsec1Verify) {
  std::string path = zipByHand("other.odt");
  std::string tree = unzipTree(path);
  // The key has to be RSA because the template below fixes the signature method to rsa-sha256.
  KeyCert kc = testing::IssueCert({.cn = "Office Suite User", .keyKind = "RSA"}, &ca);
  std::string keyFile = tmp.File("key.pem"), certFile = tmp.File("cert.pem");
  testing::WriteText(keyFile, testing::KeyPEM(kc.key.get()), 0600);
  testing::WriteText(certFile, testing::CertPEM(kc.cert.get()));

  // Builds one reference with an empty DigestValue, which xmlsec1 fills in when it signs. An empty
  // transform leaves out the Transforms element altogether, so the entry's raw bytes are digested.
  auto ref = [](const std::string& uri, const std::string& transform) {
    std::string t = transform.empty() ? "" : "<Transforms><Transform Algorithm=\"" + transform + "\"/></Transforms>";
    return "  <Reference URI=\"" + uri + "\">" + t +
           "<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/></Reference>\n";
  };
  const std::string c14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  // Covers each file of the unsigned tree plus the properties element inside the signature. Only
  // the picture's transform varies between cases, so a different verdict can be traced to it.
  auto templateWith = [&](const std::string& pictureTransform) {
    std::string refs = ref("mimetype", "") + ref("content.xml", c14n) +
                       ref("Pictures/a%20picture.png", pictureTransform) + ref("x>y.xml", c14n) +
                       ref("Bilder/Gr%C3%BC%C3%9Fe.txt", "") + ref("META-INF/manifest.xml", c14n) +
                       ref("#props", c14n);
    // SignatureValue and X509Certificate are left empty for xmlsec1 to fill. The line breaks and
    // indentation within SignedInfo survive canonicalisation and are part of what is signed, so a
    // verifier has to keep them.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<document-signatures xmlns=\"urn:oasis:names:tc:opendocument:xmlns:digitalsignature:1.0\" "
           "version=\"1.2\">\n"
           "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"office-sig\">\n"
           " <SignedInfo>\n"
           "  <CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>\n"
           "  <SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>\n" +
           refs +
           " </SignedInfo>\n"
           " <SignatureValue/>\n"
           " <KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo>\n"
           " <Object><SignatureProperties><SignatureProperty Id=\"props\" Target=\"#office-sig\">"
           "<dc:date xmlns:dc=\"http://purl.org/dc/elements/1.1/\">2024-05-01T10:00:00</dc:date>"
           "</SignatureProperty></SignatureProperties></Object>\n"
           "</Signature>\n"
           "</document-signatures>\n";
  };

  struct Case {
    std::string transform;  // of the picture's reference
    bool valid;
  };
  // In the second case xmlsec1 can still sign: the picture is 5000 letters p, which is valid
  // base64 with a length divisible by four. The refusal must therefore come from our Verify.
  for (const Case& c : std::vector<Case>{{"", true}, {"http://www.w3.org/2000/09/xmldsig#base64", false}}) {
    SCOPED_TRACE(c.transform);
    testing::WriteText(tmp.File("template.xml"), templateWith(c.transform));
    testing::RunOptions o;
    o.Dir = tree;
    // The certificate follows the key after a comma so that it can be embedded in the signature.
    // The --id-attr option declares Id on SignatureProperty as an identifier; without a DTD,
    // xmlsec1 could not resolve #props otherwise. The relative output path lands in the tree, the
    // working folder, and replaces the signature of an earlier pass.
    auto s = testing::Run({xmlsec1, "--sign", "--privkey-pem", keyFile + "," + certFile, "--id-attr:Id",
                           "http://www.w3.org/2000/09/xmldsig#:SignatureProperty", "--enabled-reference-uris",
                           "empty,same-doc,local,remote", "--output", "META-INF/documentsignatures.xml",
                           tmp.File("template.xml")},
                          o);
    ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
    std::string signedCopy = tmp.File("signed-by-xmlsec1.odt");
    // Starts again from the unsigned document in each pass, which drops the altered manifest that
    // the first case zips into the copy.
    ASSERT_TRUE(base::WriteFile(signedCopy, *base::ReadFile(path)));
    ASSERT_EQ(testing::Run({zipTool, "-X", "-q", signedCopy, "META-INF/documentsignatures.xml"}, o).ExitCode, 0);

    auto ours = signer.Verify(base::Context::Background(), signedCopy, {});
    ASSERT_THAT(ours, IsOk());
    EXPECT_EQ(ours->Valid, c.valid) << ours->Error;
    // Expected in both cases: the signer is still reported when the document is refused.
    EXPECT_EQ(ours->Signer, "Office Suite User");
    if (c.valid) {
      // A changed XML entry fails through its transform as well.
      testing::WriteText(base::JoinPath(tree, "META-INF/manifest.xml"), "<?xml version=\"1.0\"?>\n<manifest x=\"1\"/>\n");
      ASSERT_EQ(testing::Run({zipTool, "-X", "-q", signedCopy, "META-INF/manifest.xml"}, o).ExitCode, 0);
      auto changed = signer.Verify(base::Context::Background(), signedCopy, {});
      ASSERT_TRUE(changed);
      EXPECT_FALSE(changed->Valid);
      EXPECT_THAT(changed->Error, HasSubstr("\"META-INF/manifest.xml\" does not match its digest"));
      // Puts the original manifest back for the next pass. Otherwise xmlsec1 would digest the
      // altered one while the archive holds the original, and Verify could fail on that digest
      // instead of on the transform.
      testing::WriteText(base::JoinPath(tree, "META-INF/manifest.xml"), "<?xml version=\"1.0\"?>\n<manifest/>\n");
    } else {
      EXPECT_THAT(ours->Error, HasSubstr("unsupported transform http://www.w3.org/2000/09/xmldsig#base64"));
    }
  }
}

}  // namespace
}  // namespace tolvane
