// The MSI signer against outside peers: packages built by msitools (wixl from a
// small .wxs, msibuild with a stream large enough for DIFAT sectors) are signed
// here and judged by osslsigncode, msiinfo and python3-olefile; packages that
// osslsigncode signs (with and without the extended signature) are verified
// here; one changed byte in any stream makes both sides refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "crypto/x509.h"
#include "integration/authenticode_peer_fixtures.h"
#include "signing/msi/cfb/cfb.h"
#include "signing/msi/cfb/cfb_testing.h"
#include "signing/msi/msi.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::KeyCert;
using testing::PeerField;

namespace cfb = signing::msi::cfb;

constexpr const char* kWxs = R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tolvane Test" Language="1033" Version="1.0.0" Manufacturer="Test"
           UpgradeCode="6B1F4C3A-2D5E-4F60-8A71-92B3C4D5E6F7">
    <Package InstallerVersion="200" Compressed="yes" Comments="a package for signing tests"/>
    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="TolvaneTest">
          <Component Id="MainFile" Guid="6B1F4C3A-2D5E-4F60-8A71-92B3C4D5E6F8">
            <File Id="ReadMe" Source="readme.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="MainFile"/></Feature>
  </Product>
</Wix>
)";

// Reads every stream of the package and prints how many there were.
constexpr const char* kOlefileScript = R"(
import sys, olefile
ole = olefile.OleFileIO(sys.argv[1])
n = 0
for entry in ole.listdir(streams=True, storages=False):
    data = ole.openstream(entry).read()
    if len(data) != ole.get_size(entry):
        sys.exit("short stream %r" % entry)
    n += 1
print("streams", n, "clsid", ole.root.clsid)
)";

// Where the first byte of each stream of a package lies in the file.
std::vector<std::pair<std::string, size_t>> streamOffsets(const base::Bytes& file) {
  std::vector<std::pair<std::string, size_t>> out;
  auto c = cfb::ParseCFB(file);
  EXPECT_THAT(c, IsOk());
  if (!c) return out;
  std::vector<uint32_t> miniChain;
  for (uint32_t s = c->dirs[0].StartSector; s != cfb::kEndOfChain && miniChain.size() < c->fat.size(); s = c->fat[s]) {
    miniChain.push_back(s);
  }
  for (const auto& [idx, ref] : c->streams) {
    if (ref.Size == 0) continue;
    size_t at;
    if (!ref.InMini) {
      at = (static_cast<size_t>(ref.Sectors[0]) + 1) * c->sectorSize;
    } else {
      size_t inMini = static_cast<size_t>(ref.Sectors[0]) * 64;
      at = (static_cast<size_t>(miniChain[inMini / c->sectorSize]) + 1) * c->sectorSize + inMini % c->sectorSize;
    }
    out.emplace_back(c->dirs[idx].Name, at);
  }
  return out;
}

class MSIPeersTest : public testing::AuthenticodePeerTest<signing::msi::Signer> {
 protected:
  MSIPeersTest() : AuthenticodePeerTest("MSI Test Root") {}

  void SetUp() override {
    AuthenticodePeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    msiinfo = testing::RequireProgram("msiinfo", "msitools");
    msibuild = testing::RequireProgram("msibuild", "msitools");
    wixl = testing::RequireProgram("wixl", "wixl");
    // Debian's interpreter, which has the python3-olefile module.
    auto probe = testing::Run({"/usr/bin/python3", "-c", "import olefile"});
    ASSERT_EQ(probe.ExitCode, 0) << "python3-olefile is not installed (run scripts/setup.sh)\n" << probe.Stderr;
  }

  KeyCert leaf(bool rsa, const std::string& cn) { return AuthenticodePeerTest::leaf(rsa ? "RSA" : "P-256", cn); }

  std::string wixlPackage(const std::string& name) {
    std::string dir = tmp.File(name + "-src");
    EXPECT_TRUE(base::MkdirAll(dir));
    testing::WriteText(dir + "/readme.txt", "hello from the test package\n");
    testing::WriteText(dir + "/p.wxs", kWxs);
    std::string out = tmp.File(name + ".msi");
    testing::RunOptions o;
    o.Dir = dir;
    auto r = testing::Run({wixl, "-o", out, "p.wxs"}, o);
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    return out;
  }

  // A package whose one binary stream is over 7.2 MB: its FAT needs more than
  // the 109 sectors the header lists.
  std::string msibuildPackage(const std::string& name) {
    std::string payload = tmp.File(name + ".bin");
    base::Bytes b(7400 * 1024);
    uint32_t x = 12345;
    for (auto& v : b) {
      x = x * 1103515245 + 12345;
      v = static_cast<uint8_t>(x >> 24);
    }
    EXPECT_TRUE(base::WriteFile(payload, b));
    std::string out = tmp.File(name + ".msi");
    auto r = testing::Run({msibuild, out, "-s", "Big Test", "Tolvane", "Intel;1033",
                           "{6B1F4C3A-2D5E-4F60-8A71-92B3C4D5E6F9}"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    r = testing::Run({msibuild, out, "-a", "payload", payload});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return out;
  }

  // osslsigncode accepts the package and agrees on its digest.
  void expectOsslAccepts(const std::string& path, const std::string& name, bool stamped) {
    std::string out = AuthenticodePeerTest::expectOsslAccepts(path, name, stamped);
    std::string cur = PeerField(out, "Current DigitalSignature"), calc = PeerField(out, "Calculated DigitalSignature");
    EXPECT_FALSE(cur.empty()) << name << "\n" << out;
    EXPECT_EQ(cur, calc) << name;
  }

  // What msiinfo lists of a package: its streams, then its tables.
  std::string msiinfoListing(const std::string& path, const std::string& name) {
    auto streams = testing::Run({msiinfo, "streams", path});
    EXPECT_EQ(streams.ExitCode, 0) << name << "\n" << streams.Stderr;
    auto tables = testing::Run({msiinfo, "tables", path});
    EXPECT_EQ(tables.ExitCode, 0) << name << "\n" << tables.Stderr;
    EXPECT_THAT(tables.Stdout, HasSubstr("_SummaryInformation")) << name;
    return streams.Stdout + "--\n" + tables.Stdout;
  }

  // msiinfo lists the same streams and tables as before signing; olefile reads
  // every stream.
  void expectReadersAccept(const std::string& path, const std::string& name, const std::string& listingBefore) {
    std::string after = msiinfoListing(path, name);
    const std::string sigLine = signing::msi::kSignatureStream + "\n";
    size_t at = after.find(sigLine);
    ASSERT_NE(at, std::string::npos) << name << ": msiinfo does not list the signature\n" << after;
    EXPECT_EQ(after.erase(at, sigLine.size()), listingBefore) << name;
    testing::RunResult r;
    r = testing::Run({"/usr/bin/python3", "-c", kOlefileScript, path});
    EXPECT_EQ(r.ExitCode, 0) << name << "\n" << r.Stdout << r.Stderr;
    EXPECT_THAT(r.Stdout, HasSubstr("clsid 000C1084-0000-0000-C000-000000000046")) << name;
  }

  signing::VerifyResult ourVerify(const std::string& path) {
    auto v = signer.Verify(base::Context::Background(), path, {});
    EXPECT_THAT(v, IsOk());
    return v ? *v : signing::VerifyResult{};
  }

  // For each stream: a copy of `path` with its first byte changed.
  std::vector<std::pair<std::string, std::string>> tamperedCopies(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    base::Bytes file = *base::ReadFile(path);
    int n = 0;
    for (const auto& [name, at] : streamOffsets(file)) {
      if (signing::msi::isSignatureStream(name)) continue;
      base::Bytes f = file;
      f[at] ^= 0x01;
      std::string p = tmp.File("tampered-" + std::to_string(n++) + ".msi");
      EXPECT_TRUE(base::WriteFile(p, f));
      out.emplace_back(name, p);
    }
    return out;
  }

  std::string msiinfo, msibuild, wixl;
};

TEST_F(MSIPeersTest, OurSignaturesPassThePeers) {
  struct Case {
    std::string name;
    bool big, rsa, stamp;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"wixl-rsa", false, true, false},
           {"wixl-ec-stamped", false, false, true},
           {"msibuild-big-rsa", true, true, false},
       }) {
    SCOPED_TRACE(c.name);
    std::string p = c.big ? msibuildPackage(c.name) : wixlPackage(c.name);
    base::Bytes before = *base::ReadFile(p);
    std::string listing = msiinfoListing(p, c.name);
    if (c.big) {
      ASSERT_GT(before.size(), 7200u * 1024);
    }
    KeyCert kc = leaf(c.rsa, "Signer " + c.name);
    auto res = ourSign(p, kc, c.stamp);
    ASSERT_THAT(res, IsOk());
    base::Bytes after = *base::ReadFile(p);
    if (c.big) {
      // The rebuilt package lists FAT sectors in a DIFAT sector.
      EXPECT_GT(cfb::testing::Get32(after, 44), 109u);
      EXPECT_GE(cfb::testing::Get32(after, 72), 1u);
    }
    expectOsslAccepts(p, c.name, c.stamp);
    expectReadersAccept(p, c.name, listing);
    signing::VerifyResult v = ourVerify(p);
    EXPECT_TRUE(v.Valid) << v.Error;
    EXPECT_EQ(v.Signer, "Signer " + c.name);
    EXPECT_EQ(v.SignerIssuer, "MSI Test Root");
    EXPECT_EQ(v.Timestamp.empty(), !c.stamp);

    for (const auto& [stream, tampered] : tamperedCopies(p)) {
      SCOPED_TRACE(stream);
      signing::VerifyResult t = ourVerify(tampered);
      EXPECT_FALSE(t.Valid);
      EXPECT_THAT(t.Error, HasSubstr("does not match its signature"));
      auto r = osslVerify(tampered);
      EXPECT_NE(r.ExitCode, 0) << r.Stdout;
    }
  }
}

TEST_F(MSIPeersTest, PeerSignaturesVerifyHere) {
  std::string in = wixlPackage("peer");
  KeyCert kc = leaf(true, "Peer Signer");
  writeSignerFiles("leaf", kc);
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool dse;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"plain", {}, false},
           {"stamped", {"-ts", tsa.URL()}, false},
           {"dse", {"-add-msi-dse"}, true},
           {"sha384", {"-h", "sha384"}, false},
           {"sha1", {"-h", "sha1"}, false},
       }) {
    SCOPED_TRACE(c.name);
    std::string out = tmp.File("peer-" + c.name + ".msi");
    auto r = osslSign("leaf", in, out, c.extra);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    ASSERT_EQ(osslVerify(out).ExitCode, 0);

    signing::VerifyResult v = ourVerify(out);
    if (c.name == "sha1") {
      // Refused before any check, so no certificate speaks for it.
      EXPECT_FALSE(v.Valid);
      EXPECT_EQ(v.Error, "msi: SHA-1 Authenticode digests are not accepted");
      EXPECT_EQ(v.Signer, "MSI Authenticode signature present");
      continue;
    }
    EXPECT_EQ(v.Signer, "Peer Signer");
    EXPECT_EQ(v.SignerFingerprint, crypto::CertFingerprint(kc.cert.get()));
    if (c.dse) {
      // Not valid, and not for tampering.
      EXPECT_FALSE(v.Valid);
      EXPECT_EQ(v.Error, "the extended MsiDigitalSignatureEx digest is not checked");
    } else {
      EXPECT_TRUE(v.Valid) << v.Error;
    }
    EXPECT_EQ(v.Timestamp.empty(), c.name != "stamped");

    for (const auto& [stream, tampered] : tamperedCopies(out)) {
      SCOPED_TRACE(stream);
      signing::VerifyResult t = ourVerify(tampered);
      EXPECT_FALSE(t.Valid);
      EXPECT_THAT(t.Error, HasSubstr("does not match its signature"));
      EXPECT_NE(osslVerify(tampered).ExitCode, 0);
    }

    // Signed again here: one signature stream, no extended one, and the peer agrees.
    ASSERT_TRUE(ourSign(out, kc, false, /*force=*/true).has_value());
    auto again = cfb::ParseCFB(*base::ReadFile(out));
    ASSERT_TRUE(again.has_value());
    EXPECT_LT(signing::msi::signatureExIndex(*again), 0);
    expectOsslAccepts(out, c.name + " re-signed", false);
    EXPECT_TRUE(ourVerify(out).Valid);
  }
}

// The peer's dual signing of a package: inspect lists both signatures with
// their time-stamps, verify names the nested one it refuses.
TEST_F(MSIPeersTest, PeerDualSigningListedAndChecked) {
  checkPeerDualSigning(wixlPackage("dual-in"), ".msi", "signature", "msi");
}

}  // namespace
}  // namespace tolvane
