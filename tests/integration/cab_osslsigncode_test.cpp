// The cabinet signer against gcab-made cabinets and osslsigncode: what we sign
// osslsigncode verifies, what it signs we verify, a changed byte makes both
// refuse, and a cabinet carrying another tool's signature re-signs with Force.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "crypto/x509.h"
#include "integration/authenticode_peer_fixtures.h"
#include "signing/cab/cab.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using testing::KeyCert;

class CabOsslsigncodeTest : public testing::AuthenticodePeerTest<signing::cab::Signer> {
 protected:
  CabOsslsigncodeTest() : AuthenticodePeerTest("CAB Test Root") {}

  void SetUp() override {
    AuthenticodePeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    gcab = testing::RequireProgram("gcab", "gcab");
    if (gcab.empty()) GTEST_SKIP();
    // Payload files with some repetition, so compression has work to do.
    ASSERT_TRUE(base::MkdirAll(tmp.File("payload"), 0755));
    std::string a, b;
    for (int i = 0; i < 4000; ++i) a += "line " + std::to_string(i) + " of the first file\n";
    for (int i = 0; i < 70000; ++i) b.push_back(static_cast<char>((i * 7919) >> 3));
    testing::WriteText(tmp.File("payload/readme.txt"), a);
    testing::WriteText(tmp.File("payload/data.bin"), b);
  }

  KeyCert makeCert(const std::string& keyKind, const std::string& cn) { return leaf(keyKind, cn); }

  // A cabinet of the payload made by gcab (one folder).
  std::string makeCab(const std::string& name, bool compress) {
    std::string out = tmp.File(name);
    std::vector<std::string> argv{gcab, "-c"};
    if (compress) argv.push_back("-z");
    argv.insert(argv.end(), {out, "readme.txt", "data.bin"});
    testing::RunOptions o;
    o.Dir = tmp.File("payload");
    auto r = testing::Run(argv, o);
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    return out;
  }

  // The files gcab extracts from `path` equal the payload.
  void expectExtracts(const std::string& path) {
    std::string into = tmp.File("x-" + base::BaseName(path));
    ASSERT_TRUE(base::MkdirAll(into, 0755));
    auto r = testing::Run({gcab, "-x", "-C", into, path});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    for (const char* f : {"readme.txt", "data.bin"}) {
      EXPECT_EQ(testing::ReadText(into + "/" + f), testing::ReadText(tmp.File(std::string("payload/") + f))) << f;
    }
  }

  std::string gcab;
};

TEST_F(CabOsslsigncodeTest, OurSignaturesPassOsslsigncode) {
  struct Case {
    std::string name;
    bool compress, rsa, stamp;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"plain-rsa", false, true, false},
           {"mszip-ec", true, false, false},
           {"mszip-rsa-stamped", true, true, true},
       }) {
    SCOPED_TRACE(c.name);
    std::string p = makeCab(c.name + ".cab", c.compress);
    KeyCert kc = makeCert(c.rsa ? "RSA" : "P-256", "Signer " + c.name);
    auto res = ourSign(p, kc, c.stamp);
    ASSERT_THAT(res, IsOk());
    expectOsslAccepts(p, c.name, c.stamp);
    expectExtracts(p);

    auto v = signer.Verify(base::Context::Background(), p, {});
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->Valid) << v->Error;
    EXPECT_EQ(v->Signer, "Signer " + c.name);
    EXPECT_EQ(v->SignerIssuer, "CAB Test Root");
    EXPECT_EQ(v->SignerKeyType, c.rsa ? "RSA 2048" : "ECDSA P-256");
    EXPECT_EQ(v->Timestamp.empty(), !c.stamp);

    // A byte of the file data, inside the hashed range: both refuse.
    base::Bytes signedFile = *base::ReadFile(p);
    flipByte(p, 200);
    auto r = osslVerify(p);
    EXPECT_NE(r.ExitCode, 0) << r.Stdout;
    v = signer.Verify(base::Context::Background(), p, {});
    EXPECT_FALSE(v->Valid);
    EXPECT_THAT(v->Error, HasSubstr("does not match its signature"));
    // iCabinet is outside the digest.
    ASSERT_TRUE(base::WriteFile(p, signedFile));
    flipByte(p, 34);
    v = signer.Verify(base::Context::Background(), p, {});
    EXPECT_TRUE(v->Valid) << v->Error;
  }
}

TEST_F(CabOsslsigncodeTest, OsslsigncodeSignaturesVerifyAndReSignWithForce) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    std::string in = makeCab(compress ? "peer-z.cab" : "peer.cab", compress);
    std::string out = tmp.File(compress ? "peer-z-signed.cab" : "peer-signed.cab");
    KeyCert kc = makeCert("RSA", "Peer Signer");
    writeSignerFiles("leaf", kc);
    auto r = osslSign("leaf", in, out, {"-ts", tsa.URL()});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;

    auto v = signer.Verify(base::Context::Background(), out, {});
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->Valid) << v->Error;
    EXPECT_EQ(v->Signer, "Peer Signer");
    EXPECT_EQ(v->SignerFingerprint, crypto::CertFingerprint(kc.cert.get()));
    EXPECT_FALSE(v->Timestamp.empty());
    auto insp = signer.Inspect(base::Context::Background(), out, {});
    ASSERT_THAT(insp, IsOk());
    EXPECT_TRUE(insp->Signed);
    EXPECT_EQ(insp->Details["reservePresent"], true);

    // Its reserve and signature are replaced with ours under Force only.
    auto again = ourSign(out, makeCert("P-256", "Our Signer"), false);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(signing::ErrAlreadySigned));
    std::string ours = tmp.File("resigned.cab");
    ASSERT_TRUE(base::WriteFile(ours, *base::ReadFile(out)));
    auto forced = ourSign(ours, makeCert("P-256", "Our Signer"), false, true);
    ASSERT_THAT(forced, IsOk());
    r = osslVerify(ours);
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    v = signer.Verify(base::Context::Background(), ours, {});
    EXPECT_TRUE(v->Valid) << v->Error;
    EXPECT_EQ(v->Signer, "Our Signer");
    expectExtracts(ours);

    // A flipped byte in the peer's signed cabinet: both refuse.
    flipByte(out, 120);
    v = signer.Verify(base::Context::Background(), out, {});
    EXPECT_FALSE(v->Valid);
    r = osslVerify(out);
    EXPECT_NE(r.ExitCode, 0);
  }
}

// The peer's dual signing: inspect lists both signatures with their
// time-stamps, verify names the nested one it refuses.
TEST_F(CabOsslsigncodeTest, PeerDualSigningListedAndChecked) {
  checkPeerDualSigning(makeCab("dual-in.cab", true), ".cab", "signature", "cab");
}

}  // namespace
}  // namespace tolvane
