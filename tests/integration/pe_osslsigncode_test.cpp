// The PE signer against osslsigncode: what we sign it verifies (digests and
// checksums agreeing), what it signs we verify, and a changed byte makes both
// refuse. Time-stamps come from a local authority whose tokens OpenSSL's TS API
// makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "crypto/x509.h"
#include "integration/authenticode_peer_fixtures.h"
#include "integration/pe_fixtures.h"
#include "signing/pe/pe.h"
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

struct Signing {
  std::string name;
  bool rsa;
  bool is64;
  bool stamp;
};

class PEOsslsigncodeTest : public testing::AuthenticodePeerTest<signing::pe::Signer> {
 protected:
  PEOsslsigncodeTest() : AuthenticodePeerTest("PE Test Root") {}

  KeyCert leaf(bool rsa, const std::string& cn) { return AuthenticodePeerTest::leaf(rsa ? "RSA" : "P-256", cn); }

  // osslsigncode accepts the file and agrees on its digest and checksum.
  void expectOsslAccepts(const std::string& path, const std::string& name, bool stamped) {
    std::string out = AuthenticodePeerTest::expectOsslAccepts(path, name, stamped);
    std::string cur = PeerField(out, "Current message digest"), calc = PeerField(out, "Calculated message digest");
    EXPECT_FALSE(cur.empty()) << name << "\n" << out;
    EXPECT_EQ(cur, calc) << name;
    // Newer peers print one "PE checksum" line when the stored and computed sums
    // agree, and both with MISMATCH otherwise; older ones (Debian 12's) always
    // print both, as "Current" and "Calculated".
    EXPECT_THAT(out, Not(HasSubstr("MISMATCH"))) << name << "\n" << out;
    base::Bytes img = *base::ReadFile(path);
    uint32_t stored = testing::get32(img, 0x80 + 88);
    char want[9];
    snprintf(want, sizeof want, "%08X", stored);
    std::string sum = PeerField(out, "PE checksum");
    if (sum.empty()) {
      sum = PeerField(out, "Current PE checksum");
      EXPECT_EQ(PeerField(out, "Calculated PE checksum"), sum) << name << "\n" << out;
    }
    EXPECT_EQ(sum, want) << name << "\n" << out;
    EXPECT_EQ(stored, signing::pe::ImageChecksum(img, 0x80 + 88)) << name;
  }

  std::string writePE(const std::string& name, const testing::PELayout& layout) {
    std::string p = tmp.File(name);
    EXPECT_TRUE(base::WriteFile(p, testing::MakePE(layout)));
    return p;
  }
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
    ASSERT_THAT(res, IsOk()) << c.name;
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
    writeSignerFiles("leaf", kc);
    std::vector<std::string> extra;
    if (c.stamp) extra = {"-ts", tsa.URL()};
    auto r = osslSign("leaf", in, out, extra);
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
  writeSignerFiles("leaf", kc);
  writeSignerFiles("second", second);
  std::string in = writePE("plain.exe", {.length = 0x1000});
  auto peerSign = [&](const std::string& hash, const std::string& from, const std::string& to, bool nest,
                      const std::string& who) {
    std::vector<std::string> extra;
    if (nest) extra.push_back("-nest");
    auto r = osslSign(who, from, to, extra, hash);
    ASSERT_EQ(r.ExitCode, 0) << hash << "\n" << r.Stdout << r.Stderr;
  };

  for (std::string hash : {"sha384", "sha512"}) {
    std::string out = tmp.File(hash + ".exe");
    peerSign(hash, in, out, false, "leaf");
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
  peerSign("sha1", in, sha1, false, "leaf");
  auto v = signer.Verify(base::Context::Background(), sha1, {});
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Error, "pe: SHA-1 Authenticode digests are not accepted");
  ASSERT_TRUE(v->Cause.has_value()) << "refused as not checked: exit 9";
  EXPECT_TRUE(v->Cause->Is(signing::ErrUnsupportedInput));

  // SHA-256 first, then a SHA-512 signature nested by another key: both hold.
  std::string first = tmp.File("first.exe"), dual = tmp.File("dual.exe");
  peerSign("sha256", in, first, false, "leaf");
  peerSign("sha512", first, dual, true, "second");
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
  peerSign("sha1", first, dualSHA1, true, "second");
  v = signer.Verify(base::Context::Background(), dualSHA1, {});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Valid);
  EXPECT_EQ(v->Error, "");
  EXPECT_THAT(v->Notes, ::testing::Contains("entry 1, nested 1: not valid: pe: SHA-1 Authenticode digests are not "
                                            "accepted"));
}

// The dual-signing check shared by the four formats: each entry and nested
// signature listed with its time-stamp.
TEST_F(PEOsslsigncodeTest, PeerDualSigningListedWithTimeStamps) {
  checkPeerDualSigning(writePE("dual-in.exe", {.length = 0x1000}), ".exe", "entry 1", "pe");
}

}  // namespace
}  // namespace tolvane
