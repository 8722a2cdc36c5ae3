// SignedData against the real openssl cms: it must accept what we write, and we
// must accept what it writes (DER and streamed BER).

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "base/bytes.h"
#include "base/file.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/cms/internal.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using testing::RunResult;

RunResult runCmd(const std::vector<std::string>& argv) { return testing::Run(argv); }

// One kind of key the suite runs with. The name serves three ends: it is the suffix of the test's
// name, so it must be unique and hold only letters, digits or underscores; it ends the
// certificate's common name; and peerLacksCMSEdDSA compares it with "ed25519", so renaming that
// case would change which checks run.
struct KeyCase {
  const char* name;
  std::vector<std::string> genpkey;  // arguments after "openssl genpkey"
};

const std::vector<KeyCase>& keyCases() {
  static const std::vector<KeyCase> cases = {
      {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}},
      {"p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
      {"p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}},
      {"ed25519", {"-algorithm", "ED25519"}},
  };
  return cases;
}

// OpenSSL before 3.2 has no EdDSA in its CMS code: "openssl cms" refuses to sign
// and to verify with such keys (its EdDSA provider rejects the digest it passes).
bool peerLacksCMSEdDSA(const std::string& openssl, const char* key) {
  if (std::string_view(key) != "ed25519") return false;
  auto v = testing::Run({openssl, "version"});
  // The dot after the minor version matters: "OpenSSL 3.1." matches 3.1.4 but would not match a
  // 3.10.0.
  return v.Stdout.starts_with("OpenSSL 3.0.") || v.Stdout.starts_with("OpenSSL 3.1.");
}

std::string describe(const RunResult& r) { return "exit " + std::to_string(r.ExitCode) + ": " + r.Stderr + r.Error; }

// Each test gets a folder, key and certificate of its own, made by the peer's commands. The peer
// works from the files, our code from signer_, x509_ and content_ loaded from or written to those
// same files, so both sides use one key and one content.
class CMSOpenSSL : public ::testing::TestWithParam<KeyCase> {
 protected:
  void SetUp() override {
    env_.Set("TOLVANE_HOME", dir_.path());  // trace records stay in the test's folder
    openssl_ = testing::RequireProgram("openssl", "openssl");
    // A fatal failure here or further down in SetUp keeps the test body from running, so the tests
    // can take every member as filled.
    ASSERT_FALSE(openssl_.empty());
    key_ = dir_.File("key.pem");
    cert_ = dir_.File("cert.pem");
    data_ = dir_.File("data.bin");
    std::vector<std::string> gen = {openssl_, "genpkey"};
    for (const auto& a : GetParam().genpkey) gen.push_back(a);
    gen.push_back("-out");
    gen.push_back(key_);
    auto r = runCmd(gen);
    ASSERT_EQ(r.ExitCode, 0) << describe(r);
    // The peer makes the certificate, with a subject key identifier and an issuer
    // Name of its own encoding.
    r = runCmd({openssl_, "req", "-new", "-x509", "-key", key_, "-subj", "/O=Peer Test/CN=cms peer " +
                 std::string(GetParam().name), "-days", "30", "-out", cert_});
    ASSERT_EQ(r.ExitCode, 0) << describe(r);
    // The CR LF and the bytes outside ASCII would show any text conversion on either side, which
    // is why the openssl calls pass -binary. The space after \xff ends the hex escape; a "b"
    // directly behind it would be read as another hex digit.
    content_ = base::ToBytes("content signed by tolvane\r\nwith binary \x01\x02\xff bytes\n");
    ASSERT_TRUE(base::WriteFile(data_, content_));

    std::string keyPEM = testing::ReadText(key_);
    // The BIO reads from keyPEM's own memory without copying it, so the string has to outlive the
    // BIO.
    crypto::BIOPtr bio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
    signer_ = crypto::NewMemorySigner(crypto::PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)));
    ASSERT_TRUE(signer_);
    auto cert = crypto::ParseCertificateAny(base::AsBytes(testing::ReadText(cert_)));
    ASSERT_THAT(cert, IsOk());
    x509_ = std::move(*cert);
  }

  // Signs content_ with the fixture's key. A function that returns a value cannot use ASSERT, so a
  // failed Finish is recorded as a test failure and empty bytes come back; the caller carries on
  // with those.
  base::Bytes sign(bool detached) {
    auto sd = signing::cms::NewSignedData(content_);
    sd.AddSigner(x509_.get(), signer_.get());
    sd.SetDetached(detached);
    auto out = sd.Finish();
    EXPECT_THAT(out, IsOk());
    return out.value_or(base::Bytes{});
  }

  // Members are destroyed in reverse order, so env_ goes before the folder its TOLVANE_HOME value
  // points to.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::string openssl_, key_, cert_, data_;
  base::Bytes content_;
  std::unique_ptr<crypto::DigestSigner> signer_;
  crypto::X509Ptr x509_;
};

// Where the peer's CMS code cannot judge an EdDSA signature, its primitives
// still can: it prints the structure, and checks the Ed25519 signature over the
// signed attributes (RFC 8419) with pkeyutl.
void CMSOpenSSLCheckEdDSAByParts(const std::string& openssl, const testing::TempDir& dir, const std::string& key,
                                 base::ByteSpan sig) {
  // Reads sig.der from the folder, so the caller must have written the same bytes there that it
  // passes as sig.
  auto printed = testing::Run({openssl, "cms", "-cmsout", "-print", "-inform", "DER", "-in", dir.File("sig.der")});
  ASSERT_EQ(printed.ExitCode, 0) << describe(printed);
  EXPECT_NE(printed.Stdout.find("algorithm: ED25519"), std::string::npos) << printed.Stdout;
  EXPECT_NE(printed.Stdout.find("messageDigest"), std::string::npos) << printed.Stdout;
  // RFC 8419: Ed25519 signers name SHA-512, nothing else.
  EXPECT_NE(printed.Stdout.find("algorithm: sha512"), std::string::npos) << printed.Stdout;
  EXPECT_EQ(printed.Stdout.find("algorithm: sha256"), std::string::npos) << printed.Stdout;

  auto content = signing::cms::parseContentInfo(sig);
  ASSERT_TRUE(content);
  auto sd = signing::cms::parseSignedData(*content);
  ASSERT_TRUE(sd);
  const auto& si = sd->signers.at(0);
  base::Bytes attrs(si.signedAttrs->begin(), si.signedAttrs->end());
  // In the message the signed attributes carry the implicit tag [0], but the signature is made
  // over them encoded as a SET OF, whose tag is 0x31 (RFC 5652). Only the tag byte differs; length
  // and contents stay. Without this change a good signature would fail. attrs is a copy, so the
  // parsed structure is not altered.
  attrs[0] = 0x31;
  ASSERT_TRUE(base::WriteFile(dir.File("attrs.bin"), attrs));
  ASSERT_TRUE(base::WriteFile(dir.File("sigvalue.bin"), si.signature));
  auto pub = testing::Run({openssl, "pkey", "-in", key, "-pubout", "-out", dir.File("pub.pem")});
  ASSERT_EQ(pub.ExitCode, 0) << describe(pub);
  // With -rawin the input is the message itself, not a digest of it: Ed25519 does its own hashing
  // over the whole message.
  auto r = testing::Run({openssl, "pkeyutl", "-verify", "-pubin", "-inkey", dir.File("pub.pem"), "-rawin", "-in",
                         dir.File("attrs.bin"), "-sigfile", dir.File("sigvalue.bin")});
  EXPECT_EQ(r.ExitCode, 0) << describe(r);
  EXPECT_NE(r.Stdout.find("Signature Verified Successfully"), std::string::npos) << r.Stdout;
}

TEST_P(CMSOpenSSL, OpenSSLVerifiesDetached) {
  base::Bytes sig = sign(true);
  ASSERT_TRUE(base::WriteFile(dir_.File("sig.der"), sig));
  // This comes after sig.der is written, since the check by parts reads that file.
  if (peerLacksCMSEdDSA(openssl_, GetParam().name)) {
    CMSOpenSSLCheckEdDSAByParts(openssl_, dir_, key_, sig);
    return;
  }
  // -noverify leaves out only the check of the certificate chain, which a self-signed certificate
  // in no trust store would fail; the signature and the content digest are still checked. -content
  // supplies the data that a detached signature does not hold.
  auto r = runCmd({openssl_, "cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in", dir_.File("sig.der"),
                "-content", data_, "-out", dir_.File("out.bin")});
  EXPECT_EQ(r.ExitCode, 0) << describe(r);
  EXPECT_NE(r.Stderr.find("Verification successful"), std::string::npos) << r.Stderr;
}

TEST_P(CMSOpenSSL, OpenSSLVerifiesEmbedded) {
  base::Bytes sig = sign(false);
  ASSERT_TRUE(base::WriteFile(dir_.File("sig.der"), sig));
  if (peerLacksCMSEdDSA(openssl_, GetParam().name)) {
    CMSOpenSSLCheckEdDSAByParts(openssl_, dir_, key_, sig);
    return;
  }
  // No -content here: what lands in out.bin can only come from the signature file, so the
  // comparison below shows that the content was embedded byte for byte.
  auto r = runCmd({openssl_, "cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in", dir_.File("sig.der"),
                "-out", dir_.File("out.bin")});
  EXPECT_EQ(r.ExitCode, 0) << describe(r);
  EXPECT_NE(r.Stderr.find("Verification successful"), std::string::npos) << r.Stderr;
  EXPECT_EQ(testing::ReadText(dir_.File("out.bin")), base::ToString(content_));
}

TEST_P(CMSOpenSSL, OpenSSLVerifiesSubjectKeyIDForm) {
  // Built by hand rather than with sign(), because the identifier form has to be chosen before
  // Finish.
  auto sd = signing::cms::NewSignedData(content_);
  sd.AddSigner(x509_.get(), signer_.get());
  sd.SetDetached(true);
  sd.SetUseSubjectKeyID(true);
  auto sig = sd.Finish();
  ASSERT_THAT(sig, IsOk());
  ASSERT_TRUE(base::WriteFile(dir_.File("sig.der"), *sig));
  if (peerLacksCMSEdDSA(openssl_, GetParam().name)) {
    // Our readers take only the issuer-and-serial form; the peer reads this one.
    auto printed = runCmd({openssl_, "cms", "-cmsout", "-print", "-inform", "DER", "-in", dir_.File("sig.der")});
    ASSERT_EQ(printed.ExitCode, 0) << describe(printed);
    EXPECT_NE(printed.Stdout.find("subjectKeyIdentifier"), std::string::npos) << printed.Stdout;
    EXPECT_NE(printed.Stdout.find("algorithm: ED25519"), std::string::npos) << printed.Stdout;
    return;
  }
  auto r = runCmd({openssl_, "cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in", dir_.File("sig.der"),
                   "-content", data_, "-out", dir_.File("out.bin")});
  EXPECT_EQ(r.ExitCode, 0) << describe(r);
  EXPECT_NE(r.Stderr.find("Verification successful"), std::string::npos) << r.Stderr;
}

TEST_P(CMSOpenSSL, VerifyDetachedAcceptsOpenSSLSignatures) {
  if (peerLacksCMSEdDSA(openssl_, GetParam().name)) {
    GTEST_SKIP() << "this openssl cannot make CMS signatures with EdDSA keys";
  }
  struct Mode {
    const char* name;
    std::vector<std::string> extra;
  };
  // "openssl cms -sign" writes detached signatures unless given -nodetach. The embedded modes are
  // also verified against content_ as passed in.
  for (const Mode& m : std::initializer_list<Mode>{
           {"detached", {}},
           {"embedded", {"-nodetach"}},
           {"streamed", {"-stream"}},
           {"streamed embedded", {"-stream", "-nodetach"}},
       }) {
    std::string out = dir_.File("peer.der");
    std::vector<std::string> argv = {openssl_, "cms", "-sign", "-binary", "-in", data_, "-signer", cert_,
                                     "-inkey", key_, "-outform", "DER", "-out", out};
    argv.insert(argv.end(), m.extra.begin(), m.extra.end());
    auto r = runCmd(argv);
    ASSERT_EQ(r.ExitCode, 0) << m.name << ": " << describe(r);
    auto sig = base::ReadFile(out);
    ASSERT_TRUE(sig);
    if (std::string_view(m.name).starts_with("streamed")) {
      // The peer really wrote indefinite lengths.
      ASSERT_GE(sig->size(), 2u);
      // The byte after the outer tag is the length: 0x80 means indefinite, which BER allows and
      // DER does not. A definite long length would begin with 0x81 or 0x82, for instance.
      EXPECT_EQ((*sig)[1], 0x80) << m.name;
    }
    auto cert = signing::cms::VerifyDetached(*sig, content_);
    ASSERT_THAT(cert, IsOk()) << m.name;
    // The certificate returned must be the signer's own, for example "cms peer rsa".
    EXPECT_EQ(crypto::SubjectCommonName(cert->get()), "cms peer " + std::string(GetParam().name));
    auto any = signing::cms::VerifyDetachedAny(*sig, content_);
    EXPECT_THAT(any, IsOk()) << m.name;

    base::Bytes changed = content_;
    // Flips one bit, turning the leading "c" (0x63) into "b" (0x62) at the same length. The
    // signature over the attributes still holds, so the error has to come from comparing digests,
    // and for the embedded modes this shows that the content passed in is what counts.
    changed[0] ^= 1;
    auto bad = signing::cms::VerifyDetached(*sig, changed);
    ASSERT_FALSE(bad) << m.name;
    EXPECT_EQ(bad.error().Message(), "cms verify: content does not match signed messageDigest");
  }
}

// The generator puts the key's name in place of an index, giving names such as
// Keys/CMSOpenSSL.OpenSSLVerifiesDetached/rsa.
INSTANTIATE_TEST_SUITE_P(Keys, CMSOpenSSL, ::testing::ValuesIn(keyCases()),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolvane
