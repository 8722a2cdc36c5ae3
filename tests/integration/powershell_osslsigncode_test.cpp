// The PowerShell signer against osslsigncode: scripts in every accepted encoding
// signed here pass its verify, scripts it signs verify here, and one changed
// character of the body makes both refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/utf8.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "integration/https_fixtures.h"
#include "signing/powershell/powershell.h"
#include "support/pki.h"
#include "support/support.h"
#include "support/tsa.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using testing::KeyCert;

KeyCert makeCert(const std::string& keyKind, const std::string& cn, const KeyCert* issuer, const std::string& eku) {
  return testing::IssueCert({.cn = cn, .notAfterSecs = 86400 * 30, .ca = !issuer, .eku = eku, .keyKind = keyKind},
                            issuer);
}

const std::string kScript =
    "# Greets the caller.\nparam([string]$Name = 'Wörld')\n\nWrite-Output \"Hello, $Name\"\n";

std::string withCRLF(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string utf16le(const std::string& s) {
  std::vector<uint8_t> b = base::Utf8ToUtf16LE(s);
  return std::string("\xFF\xFE", 2) + std::string(b.begin(), b.end());
}

struct Script {
  std::string name;
  std::string bytes;
  size_t changeAt;  // a byte of the body to change, whatever the encoding
};

std::vector<Script> scripts() {
  std::string bom = "\xEF\xBB\xBF";
  std::string ascii = "Write-Output 'plain ASCII'\nGet-Date\n";
  return {
      {"ascii-lf.ps1", ascii, 6},
      {"bom-lf.psm1", bom + kScript, 8},
      {"bom-crlf.psd1", bom + withCRLF(kScript), 8},
      {"ascii-crlf.ps1", withCRLF(ascii), 6},
      {"utf16-crlf.ps1", utf16le(withCRLF(kScript)), 10},
      {"utf16-lf.ps1", utf16le(kScript), 10},
  };
}

class PowerShellOsslsigncodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    osslsigncode = testing::RequireProgram("osslsigncode", "osslsigncode");
    if (osslsigncode.empty()) GTEST_SKIP();
    testing::IsolateHTTPClient(tmp, env);
    ca = makeCert("P-256", "PS Test Root", nullptr, "");
    ASSERT_TRUE(base::WriteFile(tmp.File("ca.pem"), testing::CertPEM(ca.cert.get())));
  }

  testing::RunResult osslVerify(const std::string& path) {
    return testing::Run(
        {osslsigncode, "verify", "-CAfile", tmp.File("ca.pem"), "-TSA-CAfile", tsa.CAFile(), "-in", path});
  }

  void change(const std::string& path, size_t at) {
    base::Bytes b = *base::ReadFile(path);
    b[at] = b[at] == 'x' ? 'y' : 'x';
    ASSERT_TRUE(base::WriteFile(path, b));
  }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  testing::TimestampAuthority tsa{tmp.path()};
  std::string osslsigncode;
  KeyCert ca;
  signing::powershell::Signer signer;
};

TEST_F(PowerShellOsslsigncodeTest, OurSignaturesPassOsslsigncode) {
  KeyCert kc = makeCert("RSA", "Script Signer", &ca, "codeSigning");
  EVP_PKEY_up_ref(kc.key.get());
  std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(crypto::PKeyPtr(kc.key.get())));
  std::vector<base::Bytes> certs{crypto::CertDER(kc.cert.get()), crypto::CertDER(ca.cert.get())};
  signing::KeyFunc kf = [key, certs](const base::Context&) -> base::Result<signing::KeyResult> {
    return signing::KeyResult{key, certs};
  };
  bool stamp = false;
  for (const Script& s : scripts()) {
    SCOPED_TRACE(s.name);
    std::string p = tmp.File(s.name);
    testing::WriteText(p, s.bytes);
    EXPECT_TRUE(signer.DetectFormat({}, p));
    signing::SignOpts opts;
    // One of them time-stamped.
    if ((stamp = !stamp && s.name == "bom-crlf.psd1")) opts.TimestampURL = tsa.URL();
    auto res = signer.Sign(base::Context::Background(), p, kf, opts);
    ASSERT_TRUE(res) << res.error().Message();
    std::string signedText = testing::ReadText(p);
    EXPECT_EQ(signedText.substr(0, s.bytes.size()), s.bytes);
    auto r = osslVerify(p);
    std::string out = r.Stdout + r.Stderr;
    EXPECT_EQ(r.ExitCode, 0) << out;
    EXPECT_THAT(out, HasSubstr("Signature verification: ok"));
    if (!opts.TimestampURL.empty()) {
      EXPECT_THAT(out, HasSubstr("Timestamp Server Signature verification: ok"));
    }

    auto v = signer.Verify(base::Context::Background(), p, {});
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Valid) << v->Error;
    EXPECT_EQ(v->Signer, "Script Signer");
    EXPECT_EQ(v->Timestamp.empty(), opts.TimestampURL.empty());

    change(p, s.changeAt);
    r = osslVerify(p);
    EXPECT_NE(r.ExitCode, 0) << r.Stdout;
    v = signer.Verify(base::Context::Background(), p, {});
    EXPECT_FALSE(v->Valid);
    EXPECT_THAT(v->Error, HasSubstr("does not match its signature"));
  }
}

TEST_F(PowerShellOsslsigncodeTest, OsslsigncodeSignaturesVerifyHere) {
  KeyCert kc = makeCert("P-256", "Peer Script Signer", &ca, "codeSigning");
  ASSERT_TRUE(base::WriteFile(tmp.File("leaf.pem"), testing::CertPEM(kc.cert.get()) + testing::CertPEM(ca.cert.get())));
  ASSERT_TRUE(base::WriteFile(tmp.File("leaf.key"), testing::KeyPEM(kc.key.get()), 0600));
  for (const Script& s : scripts()) {
    SCOPED_TRACE(s.name);
    std::string in = tmp.File("in-" + s.name), out = tmp.File("out-" + s.name);
    testing::WriteText(in, s.bytes);
    auto r = testing::Run({osslsigncode, "sign", "-h", "sha256", "-certs", tmp.File("leaf.pem"), "-key",
                           tmp.File("leaf.key"), "-in", in, "-out", out});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    auto v = signer.Verify(base::Context::Background(), out, {});
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Valid) << v->Error;
    EXPECT_EQ(v->Signer, "Peer Script Signer");
    EXPECT_EQ(v->SignerFingerprint, crypto::CertFingerprint(kc.cert.get()));
    auto i = signer.Inspect(base::Context::Background(), out, {});
    EXPECT_TRUE(i->Signed);

    change(out, s.changeAt);
    v = signer.Verify(base::Context::Background(), out, {});
    EXPECT_FALSE(v->Valid);
    EXPECT_NE(osslVerify(out).ExitCode, 0);
  }
}

}  // namespace
}  // namespace tolvane
