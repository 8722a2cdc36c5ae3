// NuGet author signatures against Info-ZIP and OpenSSL: a package zipped from a
// .nuspec and a file, signed here, tests clean with unzip, ends in a stored
// signature entry (zipinfo), carries a CMS signature that `openssl cms -verify`
// accepts and whose content names the SHA-256 of the unsigned package as
// `openssl dgst` computes it, with the ESS attributes `openssl asn1parse` shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "signing/nuget/nuget.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using testing::KeyCert;

// Builds a small unsigned package with zip, signs it in place with a certificate issued by the
// fixture's own root, and puts the result before outside tools and the signer's own Verify. The
// path given to makePackage is the one sign rewrites, so whatever concerns the unsigned bytes,
// such as the expected hash, has to be computed between the two calls. extractSignature then pulls
// the signature entry out for openssl. The tampering test starts from a package that verifies and
// alters copies of it.
class NuGetOpensslTest : public ::testing::Test {
 protected:
  // The second argument is the package that supplies the tool, which differs where a tool ships
  // with another one: zipinfo comes with unzip, and sh with dash.
  void SetUp() override {
    openssl = testing::RequireProgram("openssl", "openssl");
    zipTool = testing::RequireProgram("zip", "zip");
    unzip = testing::RequireProgram("unzip", "unzip");
    zipinfo = testing::RequireProgram("zipinfo", "unzip");
    sh = testing::RequireProgram("sh", "dash");
  }

  // Zip runs inside the source folder, so entry names are relative to the package root, such as
  // lib/net8.0/Example.dll. The name needs an extension, because zip appends .zip to an output
  // name without one and the returned path would then not exist.
  std::string makePackage(const std::string& name) {
    std::string src = tmp.File(name + ".src");
    EXPECT_TRUE(base::MkdirAll(base::JoinPath(src, "lib/net8.0")));
    testing::WriteText(base::JoinPath(src, "Example.nuspec"),
                       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package xmlns=\"http://schemas.microsoft.com/"
                       "packaging/2013/05/nuspec.xsd\"><metadata><id>Example</id><version>1.0.0</version>"
                       "<authors>Tester</authors><description>d</description></metadata></package>\n");
    testing::WriteText(base::JoinPath(src, "lib/net8.0/Example.dll"), std::string(20000, 'M'));
    std::string out = tmp.File(name);
    testing::RunOptions o;
    o.Dir = src;
    auto r = testing::Run({zipTool, "-X", "-r", "-q", out, "Example.nuspec", "lib"}, o);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return out;
  }

  base::Result<signing::SignResult> sign(const std::string& path, const KeyCert& kc, signing::SignOpts opts = {}) {
    // PKeyPtr takes ownership of the raw pointer while kc.key keeps its own, so the reference
    // count goes up first. Without this the key would be freed twice.
    EVP_PKEY_up_ref(kc.key.get());
    std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(crypto::PKeyPtr(kc.key.get())));
    std::vector<base::Bytes> certs{crypto::CertDER(kc.cert.get()), crypto::CertDER(ca.cert.get())};
    // Key and certificates are captured by value, leaf before root, so the callback depends on no
    // local of this function.
    signing::KeyFunc kf = [key, certs](const base::Context&) -> base::Result<signing::KeyResult> {
      return signing::KeyResult{key, certs};
    };
    return signer.Sign(base::Context::Background(), {path}, kf, opts);
  }

  // The -p option writes only the entry's bytes to stdout, with no messages mixed in. Each call
  // overwrites the same sig.p7s, so a returned path holds the latest extraction only.
  std::string extractSignature(const std::string& path) {
    auto r = testing::Run({unzip, "-p", path, ".signature.p7s"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    std::string p = tmp.File("sig.p7s");
    testing::WriteText(p, r.Stdout);
    return p;
  }

  testing::TempDir tmp;
  testing::ScopedHome home;
  // Issues the leaf certificates, goes into the chain that sign passes along, and is the trust
  // root for the chained openssl check.
  KeyCert ca = testing::IssueCert({.cn = "NuGet Test Root", .notAfterSecs = 86400 * 30, .ca = true});
  std::string openssl, zipTool, unzip, zipinfo, sh;
  signing::nuget::Signer signer;
};

TEST_F(NuGetOpensslTest, PackagesSignedHereCheckWithUnzipAndOpenssl) {
  for (const std::string kind : {"RSA", "P-256"}) {
    SCOPED_TRACE(kind);
    std::string path = makePackage("Example.1.0.0-" + kind + ".nupkg");
    // The hash the signature must name, as openssl computes it.
    auto dg = testing::Run({sh, "-c", "\"$0\" dgst -sha256 -binary \"$1\" | \"$0\" base64 -A", openssl, path});
    ASSERT_EQ(dg.ExitCode, 0) << dg.Stderr;
    const std::string wantHash = std::string(base::TrimSpace(dg.Stdout));
    // A SHA-256 digest is 32 bytes, which base64 turns into 11 groups of 4, or 44 characters. The
    // length is checked because the shell reports only the exit code of the last command in the
    // pipe: a failed dgst would leave empty text and still exit with 0.
    ASSERT_EQ(wantHash.size(), 44u);

    KeyCert kc = testing::IssueCert({.cn = "Package Author " + kind, .eku = "codeSigning", .keyKind = kind}, &ca);
    auto res = sign(path, kc);
    ASSERT_THAT(res, IsOk());

    auto t = testing::Run({unzip, "-t", path});
    EXPECT_EQ(t.ExitCode, 0) << t.Stdout << t.Stderr;
    EXPECT_THAT(t.Stdout, HasSubstr("No errors detected"));
    EXPECT_THAT(t.Stdout, HasSubstr("testing: .signature.p7s"));

    // The last entry is the signature, stored, dated 1980-01-01 00:00.
    auto zi = testing::Run({zipinfo, "-v", path});
    ASSERT_EQ(zi.ExitCode, 0) << zi.Stderr;
    // The verbose listing has one such heading per entry, so the text from the last heading onward
    // describes the final entry.
    size_t last = zi.Stdout.rfind("Central directory entry #");
    ASSERT_NE(last, std::string::npos);
    std::string lastEntry = zi.Stdout.substr(last);
    EXPECT_THAT(lastEntry, HasSubstr(".signature.p7s"));
    EXPECT_THAT(lastEntry, HasSubstr("compression method:                             none (stored)"));
    EXPECT_THAT(lastEntry, HasSubstr("1980 Jan 1 00:00:00"));

    std::string sig = extractSignature(path);
    // With -noverify openssl skips the certificate chain but still checks the signature and
    // digest. With -binary it does no text conversion, so stdout can be compared byte for byte
    // with the signed content.
    auto cms = testing::Run({openssl, "cms", "-verify", "-inform", "DER", "-in", sig, "-noverify", "-binary"});
    EXPECT_EQ(cms.ExitCode, 0) << cms.Stderr;
    EXPECT_THAT(cms.Stderr, HasSubstr("Verification successful"));
    EXPECT_EQ(cms.Stdout, "Version:1\n\n2.16.840.1.101.3.4.2.1-Hash:" + wantHash + "\n\n");
    // And with the chain checked against the test root.
    std::string caFile = tmp.File("ca.pem");
    testing::WriteText(caFile, testing::CertPEM(ca.cert.get()));
    // By default openssl cms demands a certificate fit for S/MIME signing. This leaf is limited to
    // codeSigning, so the purpose check is widened to any.
    auto chained = testing::Run({openssl, "cms", "-verify", "-inform", "DER", "-in", sig, "-CAfile", caFile,
                                 "-purpose", "any", "-binary", "-out", "/dev/null"});
    EXPECT_EQ(chained.ExitCode, 0) << chained.Stderr;

    auto asn1 = testing::Run({openssl, "asn1parse", "-inform", "DER", "-in", sig, "-i"});
    ASSERT_EQ(asn1.ExitCode, 0) << asn1.Stderr;
    EXPECT_THAT(asn1.Stdout, HasSubstr(":id-smime-aa-signingCertificateV2"));
    EXPECT_THAT(asn1.Stdout, HasSubstr(":id-smime-aa-ets-commitmentType"));
    EXPECT_THAT(asn1.Stdout, HasSubstr(":id-smime-cti-ets-proofOfOrigin"));
    EXPECT_THAT(asn1.Stdout, HasSubstr(":sha256"));
    // Signer named by subject key identifier: version 3 and [0].
    auto cmsPrint = testing::Run({openssl, "cms", "-cmsout", "-print", "-inform", "DER", "-in", sig});
    ASSERT_EQ(cmsPrint.ExitCode, 0) << cmsPrint.Stderr;
    EXPECT_THAT(cmsPrint.Stdout, HasSubstr("d.subjectKeyIdentifier:"));
    EXPECT_THAT(cmsPrint.Stdout, HasSubstr("signingCertificateV2"));

    auto ours = signer.Verify(base::Context::Background(), path, {});
    ASSERT_THAT(ours, IsOk());
    EXPECT_TRUE(ours->Valid) << ours->Error;
    EXPECT_EQ(ours->Signer, "Package Author " + kind);
    EXPECT_EQ(ours->SignerIssuer, "NuGet Test Root");
  }
}

TEST_F(NuGetOpensslTest, PackageChangedAfterSigningIsRefused) {
  std::string path = makePackage("Changed.1.0.0.nupkg");
  KeyCert kc = testing::IssueCert({.cn = "Package Author"}, &ca);
  ASSERT_TRUE(sign(path, kc));
  // Establishes that the package verifies before it is altered, so the refusals below can be put
  // down to the changes.
  ASSERT_TRUE(signer.Verify(base::Context::Background(), path, {})->Valid);

  // zip adds an entry: the signature stays inside but is no longer the last.
  std::string added = tmp.File("added.nupkg");
  ASSERT_TRUE(base::WriteFile(added, *base::ReadFile(path)));
  testing::WriteText(tmp.File("extra.txt"), "appended later\n");
  testing::RunOptions o;
  o.Dir = tmp.path();
  ASSERT_EQ(testing::Run({zipTool, "-X", "-q", added, "extra.txt"}, o).ExitCode, 0);
  auto v = signer.Verify(base::Context::Background(), added, {});
  // A refused package is still an OK result: the verdict is in Valid and the reason in Error.
  ASSERT_THAT(v, IsOk());
  EXPECT_FALSE(v->Valid);
  EXPECT_THAT(v->Error, HasSubstr("not the last central-directory record"));

  // zip deletes an entry: everything moves and the hash no longer holds.
  std::string removed = tmp.File("removed.nupkg");
  ASSERT_TRUE(base::WriteFile(removed, *base::ReadFile(path)));
  // The signature entry itself is left in place here, so the refusal has to come from the content.
  // Only a non-empty reason is required, not its wording.
  ASSERT_EQ(testing::Run({zipTool, "-q", "-d", removed, "lib/net8.0/Example.dll"}).ExitCode, 0);
  v = signer.Verify(base::Context::Background(), removed, {});
  ASSERT_THAT(v, IsOk());
  EXPECT_FALSE(v->Valid);
  EXPECT_FALSE(v->Error.empty());
}

}  // namespace
}  // namespace tolvane
