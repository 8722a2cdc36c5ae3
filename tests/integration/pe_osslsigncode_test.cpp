// The PE signer against osslsigncode: what we sign it verifies (digests and
// checksums agreeing), what it signs we verify, and a changed byte makes both
// refuse. Time-stamps come from a local authority whose tokens OpenSSL's TS API
// makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/file.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "integration/https_fixtures.h"
#include "integration/pe_fixtures.h"
#include "signing/pe/pe.h"
#include "support/pki.h"
#include "support/support.h"
#include "support/tsa.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::KeyCert;

// A certificate valid for thirty days: a CA when self-signed, else a code-signing leaf.
KeyCert makeCert(const std::string& keyKind, const std::string& cn, const KeyCert* issuer, const std::string& eku) {
  return testing::IssueCert({.cn = cn, .notAfterSecs = 86400 * 30, .ca = !issuer, .eku = eku, .keyKind = keyKind},
                            issuer);
}

// The value after "<label>:" on the line that starts with `label`.
std::string field(const std::string& out, const std::string& label) {
  std::smatch m;
  std::regex re("(^|\n)" + label + "\\s*:\\s*([^\n]*)");
  if (!std::regex_search(out, m, re)) return "";
  return m[2];
}

struct Signing {
  std::string name;
  bool rsa;
  bool is64;
  bool stamp;
};

class PEOsslsigncodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    osslsigncode = testing::RequireProgram("osslsigncode", "osslsigncode");
    testing::IsolateHTTPClient(tmp, env);
    ca = makeCert("P-256", "PE Test Root", nullptr, "");
    ASSERT_TRUE(base::WriteFile(tmp.File("ca.pem"), testing::CertPEM(ca.cert.get())));
  }

  KeyCert leaf(bool rsa, const std::string& cn) {
    return makeCert(rsa ? "RSA" : "P-256", cn, &ca, "codeSigning");
  }

  // Signs `path` with our signer, the leaf and the root as its chain.
  base::Result<signing::SignResult> ourSign(const std::string& path, const KeyCert& kc, bool stamp) {
    EVP_PKEY_up_ref(kc.key.get());
    std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(crypto::PKeyPtr(kc.key.get())));
    std::vector<base::Bytes> certs{crypto::CertDER(kc.cert.get()), crypto::CertDER(ca.cert.get())};
    signing::KeyFunc kf = [key, certs](const base::Context&) -> base::Result<signing::KeyResult> {
      return signing::KeyResult{key, certs};
    };
    signing::SignOpts opts;
    if (stamp) opts.TimestampURL = tsa.URL();
    return signer.Sign(base::Context::Background(), path, kf, opts);
  }

  testing::RunResult osslVerify(const std::string& path) {
    return testing::Run({osslsigncode, "verify", "-CAfile", tmp.File("ca.pem"), "-TSA-CAfile", tsa.CAFile(), "-in", path});
  }

  // osslsigncode accepts the file and agrees on its digest and checksum.
  void expectOsslAccepts(const std::string& path, const std::string& name, bool stamped) {
    auto r = osslVerify(path);
    std::string out = r.Stdout + r.Stderr;
    EXPECT_EQ(r.ExitCode, 0) << name << "\n" << out;
    EXPECT_THAT(out, HasSubstr("Signature verification: ok")) << name;
    std::string cur = field(out, "Current message digest"), calc = field(out, "Calculated message digest");
    EXPECT_FALSE(cur.empty()) << name << "\n" << out;
    EXPECT_EQ(cur, calc) << name;
    // The peer prints one "PE checksum" line when the stored and computed sums
    // agree, and both with MISMATCH otherwise.
    EXPECT_THAT(out, Not(HasSubstr("MISMATCH"))) << name << "\n" << out;
    base::Bytes img = *base::ReadFile(path);
    uint32_t stored = testing::get32(img, 0x80 + 88);
    char want[9];
    snprintf(want, sizeof want, "%08X", stored);
    EXPECT_EQ(field(out, "PE checksum"), want) << name << "\n" << out;
    EXPECT_EQ(stored, signing::pe::ImageChecksum(img, 0x80 + 88)) << name;
    if (stamped) {
      EXPECT_THAT(out, HasSubstr("Timestamp Server Signature verification: ok")) << name << "\n" << out;
    } else {
      EXPECT_THAT(out, HasSubstr("Timestamp is not available")) << name;
    }
  }

  std::string writePE(const std::string& name, const testing::PELayout& layout) {
    std::string p = tmp.File(name);
    EXPECT_TRUE(base::WriteFile(p, testing::MakePE(layout)));
    return p;
  }

  void flipByte(const std::string& path, size_t at) {
    base::Bytes b = *base::ReadFile(path);
    b[at] ^= 0x10;
    ASSERT_TRUE(base::WriteFile(path, b));
  }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  testing::TimestampAuthority tsa{tmp.path()};
  std::string osslsigncode;
  KeyCert ca;
  signing::pe::Signer signer;
};

TEST_F(PEOsslsigncodeTest, OurSignaturesPassOsslsigncode) {
  for (const Signing& c : std::initializer_list<Signing>{
           {"rsa-pe32", true, false, false},
           {"ec-pe32plus", false, true, false},
           {"rsa-pe32plus-stamped", true, true, true},
           {"ec-pe32-stamped", false, false, true},
       }) {
    KeyCert kc = leaf(c.rsa, "Signer " + c.name);
    std::string p = writePE(c.name + ".exe", {.is64 = c.is64, .length = 0x1000});
    auto res = ourSign(p, kc, c.stamp);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->Timestamp, c.stamp);
    expectOsslAccepts(p, c.name, c.stamp);

    auto v = signer.Verify(base::Context::Background(), p, {});
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->Valid) << c.name << ": " << v->Error;
    EXPECT_EQ(v->Signer, "Signer " + c.name);
    EXPECT_EQ(v->SignerIssuer, "PE Test Root");
    EXPECT_EQ(v->SignerKeyType, c.rsa ? "RSA 2048" : "ECDSA P-256");
    EXPECT_EQ(v->Timestamp.empty(), !c.stamp) << c.name;

    // One changed byte in the section: both refuse.
    flipByte(p, 0x800);
    auto r = osslVerify(p);
    EXPECT_NE(r.ExitCode, 0) << c.name << "\n" << r.Stdout;
    EXPECT_THAT(r.Stdout + r.Stderr, HasSubstr("MISMATCH")) << c.name;
    v = signer.Verify(base::Context::Background(), p, {});
    EXPECT_FALSE(v->Valid) << c.name;
    EXPECT_THAT(v->Error, HasSubstr("does not match its signature"));
  }
  EXPECT_EQ(tsa.Requests(), 2);
}

TEST_F(PEOsslsigncodeTest, OsslsigncodeSignaturesVerifyHere) {
  for (const Signing& c : std::initializer_list<Signing>{
           {"rsa-pe32", true, false, false},
           {"ec-pe32plus-stamped", false, true, true},
       }) {
    KeyCert kc = leaf(c.rsa, "Peer " + c.name);
    std::string in = writePE(c.name + ".exe", {.is64 = c.is64, .length = 0x1000});
    std::string out = tmp.File(c.name + "-signed.exe");
    ASSERT_TRUE(base::WriteFile(tmp.File("leaf.pem"), testing::CertPEM(kc.cert.get()) + testing::CertPEM(ca.cert.get())));
    ASSERT_TRUE(base::WriteFile(tmp.File("leaf.key"), testing::KeyPEM(kc.key.get()), 0600));
    std::vector<std::string> argv{osslsigncode, "sign", "-h", "sha256", "-certs", tmp.File("leaf.pem"),
                                  "-key", tmp.File("leaf.key"), "-in", in, "-out", out};
    if (c.stamp) {
      argv.push_back("-ts");
      argv.push_back(tsa.URL());
    }
    auto r = testing::Run(argv);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;

    auto v = signer.Verify(base::Context::Background(), out, {});
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->Valid) << c.name << ": " << v->Error;
    // The certificate set is sorted by the peer; the report names the signer.
    EXPECT_EQ(v->Signer, "Peer " + c.name);
    EXPECT_EQ(v->SignerFingerprint, crypto::CertFingerprint(kc.cert.get()));
    EXPECT_EQ(v->Timestamp.empty(), !c.stamp) << c.name;
    auto insp = signer.Inspect(base::Context::Background(), out, {});
    EXPECT_EQ(insp->Details["winCertRevision"], "0x0200");
    EXPECT_EQ(insp->Details["winCertType"], "0x0002");

    flipByte(out, 0x900);
    v = signer.Verify(base::Context::Background(), out, {});
    EXPECT_FALSE(v->Valid) << c.name;
    r = osslVerify(out);
    EXPECT_NE(r.ExitCode, 0) << c.name;
  }
}

// The peer's digests of every width verify here with the algorithm the indirect
// data names; SHA-1 is refused for what it is, not as tampering; a signature
// nested by the peer (dual signing) is listed and checked, and a failing one is
// named while the first signature decides.
TEST_F(PEOsslsigncodeTest, PeerDigestsAndNestedSignatures) {
  KeyCert kc = leaf(false, "Peer digests");
  KeyCert second = leaf(true, "Peer nested");
  ASSERT_TRUE(base::WriteFile(tmp.File("leaf.pem"), testing::CertPEM(kc.cert.get()) + testing::CertPEM(ca.cert.get())));
  ASSERT_TRUE(base::WriteFile(tmp.File("leaf.key"), testing::KeyPEM(kc.key.get()), 0600));
  ASSERT_TRUE(
      base::WriteFile(tmp.File("second.pem"), testing::CertPEM(second.cert.get()) + testing::CertPEM(ca.cert.get())));
  ASSERT_TRUE(base::WriteFile(tmp.File("second.key"), testing::KeyPEM(second.key.get()), 0600));
  std::string in = writePE("plain.exe", {.length = 0x1000});
  auto osslSign = [&](const std::string& hash, const std::string& from, const std::string& to, bool nest,
                      const std::string& who) {
    std::vector<std::string> argv{osslsigncode, "sign", "-h", hash, "-certs", tmp.File(who + ".pem"),
                                  "-key", tmp.File(who + ".key"), "-in", from, "-out", to};
    if (nest) argv.push_back("-nest");
    auto r = testing::Run(argv);
    ASSERT_EQ(r.ExitCode, 0) << hash << "\n" << r.Stdout << r.Stderr;
  };

  for (std::string hash : {"sha384", "sha512"}) {
    std::string out = tmp.File(hash + ".exe");
    osslSign(hash, in, out, false, "leaf");
    auto r = osslVerify(out);
    ASSERT_EQ(r.ExitCode, 0) << hash << "\n" << r.Stdout << r.Stderr;
    auto v = signer.Verify(base::Context::Background(), out, {});
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->Valid) << hash << ": " << v->Error;
    EXPECT_EQ(v->Signer, "Peer digests");
    auto insp = signer.Inspect(base::Context::Background(), out, {});
    EXPECT_EQ(insp->Details["signatures"][0]["digestAlgorithm"], hash == "sha384" ? "SHA-384" : "SHA-512") << hash;
    flipByte(out, 0x900);
    v = signer.Verify(base::Context::Background(), out, {});
    EXPECT_FALSE(v->Valid) << hash;
    EXPECT_THAT(v->Error, HasSubstr("does not match its signature")) << hash;
  }

  std::string sha1 = tmp.File("sha1.exe");
  osslSign("sha1", in, sha1, false, "leaf");
  auto v = signer.Verify(base::Context::Background(), sha1, {});
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Error, "pe: SHA-1 Authenticode digests are not accepted");

  // SHA-256 first, then a SHA-512 signature nested by another key: both hold.
  std::string first = tmp.File("first.exe"), dual = tmp.File("dual.exe");
  osslSign("sha256", in, first, false, "leaf");
  osslSign("sha512", first, dual, true, "second");
  auto r = osslVerify(dual);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_THAT(r.Stdout, HasSubstr("Number of verified signatures: 2"));
  v = signer.Verify(base::Context::Background(), dual, {});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_EQ(v->Signer, "Peer digests");
  EXPECT_EQ(v->Error, "");
  auto insp = signer.Inspect(base::Context::Background(), dual, {});
  const base::Json& sigs = insp->Details["signatures"];
  ASSERT_EQ(sigs.size(), 2u) << sigs.dump();
  EXPECT_EQ(sigs[1]["where"], "entry 1, nested 1");
  EXPECT_EQ(sigs[1]["digestAlgorithm"], "SHA-512");
  EXPECT_EQ(sigs[1]["signer"], "Peer nested");
  EXPECT_EQ(sigs[1]["valid"], true);

  // A SHA-1 signature nested under a SHA-256 one: the first decides, the other is named.
  std::string dualSHA1 = tmp.File("dual-sha1.exe");
  osslSign("sha1", first, dualSHA1, true, "second");
  v = signer.Verify(base::Context::Background(), dualSHA1, {});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Valid);
  EXPECT_EQ(v->Error,
            "other signatures not valid: entry 1, nested 1: pe: SHA-1 Authenticode digests are not accepted");
}

}  // namespace
}  // namespace tolvane
