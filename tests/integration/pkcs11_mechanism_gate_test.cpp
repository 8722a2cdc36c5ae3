// The module's mechanism gate, driven as a C host drives it: every mechanism the
// slot lists and a row of ones it does not (other hashes, raw RSA, PSS with
// SHA-1/SHA-224, HMAC, AES, DSA, OAEP, ECDH) against RSA, P-256 and Ed25519 keys.
// A mechanism that is not listed for signing is refused at C_SignInit and at
// C_VerifyInit; a listed one with a key of another type is refused; every other
// pair signs, openssl checks the signature with the mechanism's exact
// parameters, and C_Verify accepts it and refuses it altered.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "pkcs11_module_fixtures.h"
#include "pkcs11_module_host.h"

namespace tolvane::testing {
namespace {

// Crosses a table of mechanisms with three keys and derives the expected outcome of each pair from
// what the module itself reports and from the key's type. The fixture builds the installation and
// adds the Ed25519 key; for a pair that signs, input() prepares the bytes, and the same bytes go
// to the module and to openssl. The table does not say which mechanisms are listed, so a count of
// signing pairs pins that at the end. The pairs share one session, so each has to leave no
// operation open for the next.
struct mechRow {
  CK_MECHANISM_TYPE mech;
  const char* name;
  CK_KEY_TYPE key;    // the key type it signs with
  const char* hash;   // openssl's digest name; "" for none
  // How much the caller prepares: the text itself, its bare hash, or the hash behind a DigestInfo
  // header. It also picks the openssl command in opensslVerify.
  enum { Message, Digest, DigestInfo } input;
  bool pss = false;
};

// A new row that the module lists for signing also raises the total expected at the end of the
// first test.
const mechRow kRows[] = {
    {CKM_RSA_PKCS, "RSA_PKCS", CKK_RSA, "sha256", mechRow::DigestInfo},
    {CKM_SHA1_RSA_PKCS, "SHA1_RSA_PKCS", CKK_RSA, "sha1", mechRow::Message},
    {CKM_SHA224_RSA_PKCS, "SHA224_RSA_PKCS", CKK_RSA, "sha224", mechRow::Message},
    {CKM_SHA256_RSA_PKCS, "SHA256_RSA_PKCS", CKK_RSA, "sha256", mechRow::Message},
    {CKM_SHA384_RSA_PKCS, "SHA384_RSA_PKCS", CKK_RSA, "sha384", mechRow::Message},
    {CKM_SHA512_RSA_PKCS, "SHA512_RSA_PKCS", CKK_RSA, "sha512", mechRow::Message},
    {CKM_MD5_RSA_PKCS, "MD5_RSA_PKCS", CKK_RSA, "md5", mechRow::Message},
    {CKM_RSA_X_509, "RSA_X_509", CKK_RSA, "", mechRow::Message},
    {CKM_RSA_PKCS_PSS, "RSA_PKCS_PSS", CKK_RSA, "sha256", mechRow::Digest, true},
    {CKM_SHA1_RSA_PKCS_PSS, "SHA1_RSA_PKCS_PSS", CKK_RSA, "sha1", mechRow::Message, true},
    {CKM_SHA224_RSA_PKCS_PSS, "SHA224_RSA_PKCS_PSS", CKK_RSA, "sha224", mechRow::Message, true},
    {CKM_SHA256_RSA_PKCS_PSS, "SHA256_RSA_PKCS_PSS", CKK_RSA, "sha256", mechRow::Message, true},
    {CKM_SHA384_RSA_PKCS_PSS, "SHA384_RSA_PKCS_PSS", CKK_RSA, "sha384", mechRow::Message, true},
    {CKM_SHA512_RSA_PKCS_PSS, "SHA512_RSA_PKCS_PSS", CKK_RSA, "sha512", mechRow::Message, true},
    {CKM_RSA_PKCS_OAEP, "RSA_PKCS_OAEP", CKK_RSA, "", mechRow::Message},
    {CKM_ECDSA, "ECDSA", CKK_EC, "sha256", mechRow::Digest},
    {CKM_ECDSA_SHA1, "ECDSA_SHA1", CKK_EC, "sha1", mechRow::Message},
    {CKM_ECDSA_SHA224, "ECDSA_SHA224", CKK_EC, "sha224", mechRow::Message},
    {CKM_ECDSA_SHA256, "ECDSA_SHA256", CKK_EC, "sha256", mechRow::Message},
    {CKM_ECDSA_SHA384, "ECDSA_SHA384", CKK_EC, "sha384", mechRow::Message},
    {CKM_ECDSA_SHA512, "ECDSA_SHA512", CKK_EC, "sha512", mechRow::Message},
    {CKM_ECDH1_DERIVE, "ECDH1_DERIVE", CKK_EC, "", mechRow::Message},
    {CKM_EDDSA, "EDDSA", CKK_EC_EDWARDS, "", mechRow::Message},
    {CKM_SHA256_HMAC, "SHA256_HMAC", CKK_GENERIC_SECRET, "", mechRow::Message},
    {CKM_AES_CBC, "AES_CBC", CKK_AES, "", mechRow::Message},
    {CKM_DSA_SHA1, "DSA_SHA1", CKK_DSA, "", mechRow::Message},
};

// Doubles as the PSS salt length, so sha256 gives a salt of 32 bytes. Names outside the map, such
// as "md5" and "", give 0.
size_t hashLen(const std::string& h) {
  static const std::map<std::string, size_t> n = {{"sha1", 20}, {"sha224", 28}, {"sha256", 32}, {"sha384", 48},
                                                  {"sha512", 64}};
  auto it = n.find(h);
  return it == n.end() ? 0 : it->second;
}

// Names not handled here, "" and "md5" among them, fall through to SHA-256. That has no effect,
// since the result reaches the module only for rows marked pss, and those all name a hash.
CK_MECHANISM_TYPE ckHash(const std::string& h) {
  if (h == "sha1") return CKM_SHA_1;
  if (h == "sha224") return CKM_SHA224;
  if (h == "sha384") return CKM_SHA384;
  if (h == "sha512") return CKM_SHA512;
  return CKM_SHA256;
}

// Has to follow ckHash name for name: opensslVerify expects the mask to be generated with the
// row's own digest.
CK_RSA_PKCS_MGF_TYPE mgf(const std::string& h) {
  if (h == "sha1") return CKG_MGF1_SHA1;
  if (h == "sha224") return CKG_MGF1_SHA224;
  if (h == "sha384") return CKG_MGF1_SHA384;
  if (h == "sha512") return CKG_MGF1_SHA512;
  return CKG_MGF1_SHA256;
}

// gtest builds a fresh fixture for each test. A ModuleHost local to a test body is destroyed
// before the fixture, so C_Finalize runs before ModuleInstall stops the daemon.
class MechanismGate : public ::testing::Test {
 protected:
  ModuleInstall in;
  std::string msg = "signed through the module's mechanism gate\n";

  void SetUp() override {
    if (RequireProgram("openssl", "openssl").empty()) GTEST_SKIP();
    in.AddFileKeyring();
    // Qualified because gtest's Test class has a member named Run that would hide the helper.
    // k.pem and c.pem are the scratch names AddFileKeyring used too; its keys are already copied
    // into the keyring by now.
    auto gen = testing::Run({"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", in.dir.File("k.pem"), "-out",
                    in.dir.File("c.pem"), "-subj", "/CN=ed test", "-days", "30"});
    ASSERT_EQ(gen.ExitCode, 0) << gen.Stderr;
    // The test finds this key by the label "ed", which matches the file name and not the
    // certificate's CN.
    WriteText(in.keys + "/ed.pem", ReadText(in.dir.File("k.pem")) + ReadText(in.dir.File("c.pem")), 0600);
    ASSERT_EQ(testing::Run({"openssl", "x509", "-in", in.dir.File("c.pem"), "-pubkey", "-noout", "-out", in.dir.File("ed.pub")})
                  .ExitCode,
              0);
    WriteText(in.dir.File("msg"), msg);
  }

  // What the host hands C_Sign for the row.
  std::string input(const mechRow& r) {
    if (r.input == mechRow::Message) return msg;
    // openssl does the hashing, so the module is handed a digest it had no part in; -binary gives
    // raw bytes, 32 for sha256.
    auto d = testing::Run({"openssl", "dgst", std::string("-") + r.hash, "-binary", in.dir.File("msg")});
    EXPECT_EQ(d.ExitCode, 0) << d.Stderr;
    if (r.input == mechRow::Digest) return d.Stdout;
    // DigestInfo of SHA-256.
    return std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19) + d.Stdout;
  }

  // openssl's verdict on `sig` for the row, with the mechanism's exact parameters.
  RunResult opensslVerify(const mechRow& r, const std::string& pub, const std::string& in0, std::string sig) {
    // The module returns r and s as two equal halves, while openssl reads DER. sig is a copy, so
    // the caller keeps the raw form for C_Verify.
    if (r.key == CKK_EC) sig = ECDSARawToDER(sig);
    std::string sigFile = in.dir.File("sig"), inFile = in.dir.File("in");
    WriteText(sigFile, sig);
    WriteText(inFile, in0);
    std::string salt = std::to_string(hashLen(r.hash));
    // Comes before the tests on input: this row is a Message with no digest name, and would
    // otherwise reach the dgst command below.
    if (r.mech == CKM_EDDSA) {
      return testing::Run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-in", inFile, "-sigfile", sigFile});
    }
    // The input already carries its DigestInfo header, so no digest option is given; naming one
    // would make openssl expect a bare hash.
    if (r.input == mechRow::DigestInfo) {
      return testing::Run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", inFile, "-sigfile", sigFile});
    }
    if (r.input == mechRow::Digest) {
      std::vector<std::string> argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", inFile,
                                       "-sigfile", sigFile, "-pkeyopt", std::string("digest:") + r.hash};
      // No MGF1 digest is named here, as openssl then uses the signature's digest.
      if (r.pss) argv.insert(argv.end(), {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:" + salt});
      return testing::Run(argv);
    }
    std::vector<std::string> argv = {"openssl", "dgst", std::string("-") + r.hash, "-verify", pub, "-signature", sigFile};
    if (r.pss) {
      argv.insert(argv.end(), {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:" + salt, "-sigopt",
                               std::string("rsa_mgf1_md:") + r.hash});
    }
    argv.push_back(inFile);
    return testing::Run(argv);
  }
};

TEST_F(MechanismGate, UnlistedRefusedListedSignAsDefinedAndOpenSSLAgrees) {
  ModuleHost host(in.module);
  ASSERT_NE(host.f, nullptr);
  auto slots = host.Slots();
  ASSERT_EQ(slots.size(), 1u);
  auto listed = host.Mechanisms(slots[0]);
  ASSERT_FALSE(listed.empty());
  CK_SESSION_HANDLE s = host.Open(slots[0]);
  struct key {
    const char* label;
    CK_KEY_TYPE type;
    std::string pub;
  };
  const key keys[] = {{"rsa", CKK_RSA, in.dir.File("rsa.pub")},
                      {"ec", CKK_EC, in.dir.File("ec.pub")},
                      {"ed", CKK_EC_EDWARDS, in.dir.File("ed.pub")}};
  // Without this count, a mechanism that vanished from the module's list would just be expected to
  // be refused, and the test would still pass.
  int signedCount = 0;
  for (const key& k : keys) {
    CK_OBJECT_HANDLE priv = host.Find(s, CKO_PRIVATE_KEY, k.label);
    CK_OBJECT_HANDLE pubH = host.Find(s, CKO_PUBLIC_KEY, k.label);
    ASSERT_NE(priv, 0u) << k.label;
    ASSERT_NE(pubH, 0u) << k.label;
    for (const mechRow& r : kRows) {
      SCOPED_TRACE(std::string(r.name) + " with the " + k.label + " key");
      CK_RSA_PKCS_PSS_PARAMS pss{ckHash(r.hash), mgf(r.hash), hashLen(r.hash)};
      CK_MECHANISM m{r.mech, nullptr, 0};
      // m points at pss, which must stay alive until the second C_VerifyInit below.
      if (r.pss) m = CK_MECHANISM{r.mech, &pss, sizeof(pss)};
      CK_MECHANISM_INFO info{};
      CK_RV infoRV = host.f->C_GetMechanismInfo(slots[0], r.mech, &info);
      bool isListed = std::find(listed.begin(), listed.end(), r.mech) != listed.end();
      bool signs = isListed && infoRV == CKR_OK && (info.flags & CKF_SIGN) != 0;
      if (!isListed) {
        EXPECT_EQ(infoRV, CKR_OK);
        EXPECT_EQ(info.flags, 0u);
      }
      CK_RV rv = host.f->C_SignInit(s, &m, priv);
      CK_RV vrv = host.f->C_VerifyInit(s, &m, pubH);
      // Checked before the key type, so an unlisted mechanism is expected to be invalid even with
      // the wrong key: CKM_ECDSA_SHA1 with the RSA key gives CKR_MECHANISM_INVALID,
      // CKM_ECDSA_SHA256 gives CKR_KEY_TYPE_INCONSISTENT.
      if (!signs) {
        EXPECT_EQ(rv, CKR_MECHANISM_INVALID);
        EXPECT_EQ(vrv, CKR_MECHANISM_INVALID);
        continue;
      }
      if (r.key != k.type) {
        EXPECT_EQ(rv, CKR_KEY_TYPE_INCONSISTENT);
        EXPECT_EQ(vrv, CKR_KEY_TYPE_INCONSISTENT);
        continue;
      }
      ASSERT_EQ(rv, CKR_OK);
      ASSERT_EQ(vrv, CKR_OK);
      std::string data = input(r), sig;
      ASSERT_EQ(host.Sign(s, data, sig), CKR_OK);
      auto v = opensslVerify(r, k.pub, data, sig);
      EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
      // Finishes the verification begun before signing, so the two operations have to coexist in
      // one session. It also ends that operation, hence the new C_VerifyInit below.
      EXPECT_EQ(host.Verify(s, data, sig), CKR_OK);
      std::string bad = sig;
      // Flips one bit and keeps the length, so the refusal is about the value and not the size. In
      // a 64-byte ECDSA signature this is byte 32, the first of s.
      bad[bad.size() / 2] ^= 0x01;
      ASSERT_EQ(host.f->C_VerifyInit(s, &m, pubH), CKR_OK);
      EXPECT_EQ(host.Verify(s, data, bad), CKR_SIGNATURE_INVALID);
      ++signedCount;
    }
  }
  // The file keyring's list: PKCS#1 v1.5 raw and with SHA-2, PSS raw and with
  // SHA-2, ECDSA raw and with SHA-2, EdDSA.
  EXPECT_EQ(signedCount, 4 + 4 + 4 + 1);
}

// pkcs11-tool's SHA-1 mechanisms, which the file keyring does not list: refused
// at C_SignInit, never a signature that openssl would refuse.
TEST_F(MechanismGate, PkcsToolSHA1MechanismsAreRefused) {
  if (RequireProgram("pkcs11-tool", "opensc").empty()) GTEST_SKIP();
  auto objs = in.Tool({"-O", "--type", "privkey"});
  ASSERT_EQ(objs.ExitCode, 0) << objs.Stderr;
  for (auto [label, mech] : {std::pair{"ec", "ECDSA-SHA1"}, std::pair{"rsa", "SHA1-RSA-PKCS"}}) {
    std::string id = PrivateKeyID(objs.Stdout, label);
    ASSERT_FALSE(id.empty()) << objs.Stdout;
    auto r = in.Tool({"--sign", "--id", id, "-m", mech, "--signature-format", "openssl", "-i", in.dir.File("msg"), "-o",
                      in.dir.File("sig")});
    EXPECT_NE(r.ExitCode, 0) << mech;
    // A non-zero exit alone could come from a wrong id or a bad option; the text ties the failure
    // to the gate.
    EXPECT_NE(r.Stderr.find("C_SignInit failed: rv = CKR_MECHANISM_INVALID"), std::string::npos) << mech << r.Stderr;
  }
}

}  // namespace
}  // namespace tolvane::testing
