// The PowerShell signer against osslsigncode: scripts in every accepted encoding
// signed here pass its verify, scripts it signs verify here, and one changed
// character of the body makes both refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/utf8.h"
#include "crypto/x509.h"
#include "integration/authenticode_peer_fixtures.h"
#include "signing/powershell/powershell.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using testing::KeyCert;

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

class PowerShellOsslsigncodeTest : public testing::AuthenticodePeerTest<signing::powershell::Signer> {
 protected:
  PowerShellOsslsigncodeTest() : AuthenticodePeerTest("PS Test Root") {}

  void SetUp() override {
    AuthenticodePeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // osslsigncode learnt scripts in 2.6; Debian 12's own archive has 2.5,
    // which cannot judge them (backports has a later one).
    auto v = testing::Run({osslsigncode, "--version"});
    int major = 0, minor = 0;
    if (std::sscanf(v.Stdout.c_str(), "osslsigncode %d.%d", &major, &minor) == 2 &&
        (major < 2 || (major == 2 && minor < 6))) {
      GTEST_SKIP() << "osslsigncode " << major << "." << minor << " cannot sign or read PowerShell scripts (2.6 and later can)";
    }
  }

  void change(const std::string& path, size_t at) {
    base::Bytes b = *base::ReadFile(path);
    b[at] = b[at] == 'x' ? 'y' : 'x';
    ASSERT_TRUE(base::WriteFile(path, b));
  }
};

TEST_F(PowerShellOsslsigncodeTest, OurSignaturesPassOsslsigncode) {
  KeyCert kc = leaf("RSA", "Script Signer");
  signing::KeyFunc kf = keyFunc(kc);
  bool stamp = false;
  for (const Script& s : scripts()) {
    SCOPED_TRACE(s.name);
    std::string p = tmp.File(s.name);
    testing::WriteText(p, s.bytes);
    EXPECT_TRUE(signer.DetectFormat({}, p));
    signing::SignOpts opts;
    // One of them time-stamped.
    if ((stamp = !stamp && s.name == "bom-crlf.psd1")) opts.TimestampURL = tsa.URL();
    auto res = signer.Sign(base::Context::Background(), {p}, kf, opts);
    ASSERT_THAT(res, IsOk());
    std::string signedText = testing::ReadText(p);
    EXPECT_EQ(signedText.substr(0, s.bytes.size()), s.bytes);
    expectOsslAccepts(p, s.name, !opts.TimestampURL.empty());

    auto v = signer.Verify(base::Context::Background(), p, {});
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Valid) << v->Error;
    EXPECT_EQ(v->Signer, "Script Signer");
    EXPECT_EQ(v->Timestamp.empty(), opts.TimestampURL.empty());

    change(p, s.changeAt);
    auto r = osslVerify(p);
    EXPECT_NE(r.ExitCode, 0) << r.Stdout;
    v = signer.Verify(base::Context::Background(), p, {});
    EXPECT_FALSE(v->Valid);
    EXPECT_THAT(v->Error, HasSubstr("does not match its signature"));
  }
}

TEST_F(PowerShellOsslsigncodeTest, OsslsigncodeSignaturesVerifyHere) {
  KeyCert kc = leaf("P-256", "Peer Script Signer");
  writeSignerFiles("leaf", kc);
  for (const Script& s : scripts()) {
    SCOPED_TRACE(s.name);
    std::string in = tmp.File("in-" + s.name), out = tmp.File("out-" + s.name);
    testing::WriteText(in, s.bytes);
    auto r = osslSign("leaf", in, out);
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

// The peer's dual signing of a script: inspect lists both signatures with their
// time-stamps, verify names the nested one it refuses.
TEST_F(PowerShellOsslsigncodeTest, PeerDualSigningListedAndChecked) {
  std::string in = tmp.File("dual-in.ps1");
  testing::WriteText(in, "\xEF\xBB\xBF" + withCRLF(kScript));
  checkPeerDualSigning(in, ".ps1", "signature", "powershell");
}

// A script that signing refuses for its encoding (UTF-8 with non-ASCII text and
// no byte order mark) but the peer signs: it is signed, and neither verify nor
// inspect calls it unsigned; both give signing's reason.
TEST_F(PowerShellOsslsigncodeTest, PeerSignedScriptInARefusedEncoding) {
  const std::string reason =
      "powershell: input not supported: Windows reads a UTF-8 script without a byte order mark in the machine's "
      "code page, so the signature would not verify there; save it as UTF-8 with a BOM, or as UTF-16LE";
  KeyCert kc = leaf("P-256", "Peer Script Signer");
  writeSignerFiles("leaf", kc);
  std::string in = tmp.File("no-bom-in.ps1"), out = tmp.File("no-bom.ps1");
  testing::WriteText(in, kScript);
  auto r = osslSign("leaf", in, out);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  ASSERT_EQ(osslVerify(out).ExitCode, 0);

  // Signing gives the reason too.
  auto again = ourSign(out, kc, false, /*force=*/true);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr(reason.substr(std::string("powershell: ").size())));

  auto v = signer.Verify(base::Context::Background(), out, {});
  ASSERT_THAT(v, IsOk());
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Signer, "PowerShell signature present");
  EXPECT_EQ(v->Error, reason);
  auto i = signer.Inspect(base::Context::Background(), out, {});
  ASSERT_THAT(i, IsOk());
  EXPECT_TRUE(i->Signed);
  EXPECT_EQ(i->Details["error"], reason);

  // Without a block the same script is still simply unsigned.
  v = signer.Verify(base::Context::Background(), in, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Error, "not signed");
  EXPECT_FALSE(signer.Inspect(base::Context::Background(), in, {})->Signed);
}

}  // namespace
}  // namespace tolvane
