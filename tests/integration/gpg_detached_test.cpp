// The "gpg" format against real GnuPG: what we sign with file keyring keys gpg
// verifies after importing the key the keyring exports, and what gpg signs
// (old-format headers, text mode, expired signatures) our verifier judges alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "base/file.h"
#include "crypto/ossl.h"
#include "keyring/file/file.h"
#include "signing/openpgp/openpgp.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using testing::RunResult;
using testing::TempDir;

// Signatures cross between the two implementations in both directions, under a fixture that gives
// each test its own GnuPG home. In one direction the file keyring makes the key, gpg imports its
// export, and gpg judges our signature files. In the other, gpg makes the key and signs, and
// primaryKey takes the public key straight out of gpg's exported packet, so VerifyDetached is
// tested without our own exporter. Gpg's verdict is read from its exit code and from the status
// lines in its stdout. The home has to exist before the first gpg call.
const testing::ScopedHome kHome;

class GpgDetachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::RequireProgram("gpg", "gnupg").empty()) GTEST_SKIP();
    ASSERT_TRUE(base::MkdirAll(dir.File("g"), 0700));
  }
  void TearDown() override {
    // The agent that gpg starts for this home outlives the gpg process, so without this it would
    // keep running after the test. GoogleTest calls TearDown after a skipped SetUp too, so the
    // result is ignored.
    testing::Run({"gpgconf", "--homedir", dir.File("g"), "--kill", "gpg-agent"});
  }
  RunResult gpg(std::vector<std::string> args) {
    // Status lines go to descriptor 1 and so land in Stdout among gpg's other output. Loopback
    // mode with an empty passphrase lets key generation and signing run without a prompt.
    std::vector<std::string> argv = {"gpg", "--batch", "--homedir", dir.File("g"), "--status-fd", "1",
                                     "--pinentry-mode", "loopback", "--passphrase", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv);
  }
  crypto::PublicKey exportedKey(const std::string& uid);
  TempDir dir;
};

TEST_F(GpgDetachedTest, GpgVerifiesOurSignatures) {
  auto p = keyring::file::Provider::New(dir.File("keys"), "");
  ASSERT_TRUE(p);
  ASSERT_TRUE(base::WriteFile(dir.File("empty"), ""));
  std::string mib(1 << 20, '\0');
  // The product i * 131 alone repeats every 256 bytes; adding i >> 9 shifts the pattern every 512.
  // Byte 0 and byte 256 are both 0, while byte 512 is 1, so blocks at different offsets differ.
  for (size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>(i * 131 + (i >> 9));
  ASSERT_TRUE(base::WriteFile(dir.File("big.bin"), mib));
  signing::openpgp::Signer signer;
  for (std::string kp : {"RSA 3072", "ECDSA P-256", "ed25519"}) {
    SCOPED_TRACE(kp);
    keyring::GenerateKeyOpts o;
    o.Label = "Signer " + kp;
    o.KeyParam = kp;
    o.Usage.Signing = true;
    auto obj = (*p)->GenerateKey(base::Context::Background(), o);
    ASSERT_THAT(obj, IsOk());
    keyring::CryptokiObjectRef ref;
    ref.ID = obj->ID;
    auto key = (*p)->GPGPublicKey(base::Context::Background(), ref);
    ASSERT_THAT(key, IsOk());
    ASSERT_TRUE(base::WriteFile(dir.File("key.gpg"), *key));
    RunResult imp = gpg({"--import", dir.File("key.gpg")});
    ASSERT_EQ(imp.ExitCode, 0) << imp.Stdout << imp.Stderr;

    std::shared_ptr<crypto::DigestSigner> ds = std::make_shared<keyring::ProviderSigner>(
        base::Context::Background(), **p, keyring::CryptokiObjectRef{obj->ID, "", ""},
        keyring::DefaultSignOpts(obj->KeyParam));
    // The lambda holds its own shared_ptr, so the signer lives as long as any copy of the key
    // function.
    signing::KeyFunc kf = [ds](const base::Context&) -> base::Result<signing::KeyResult> {
      return signing::KeyResult{ds, {}};
    };
    for (std::string file : {"empty", "big.bin"}) {
      signing::SignOpts so;
      // Each key signs the same two files, so the second and third rounds meet the .sig files of
      // the round before.
      so.Force = true;
      auto r = signer.Sign(base::Context::Background(), {dir.File(file)}, kf, so);
      ASSERT_THAT(r, IsOk());
      ASSERT_EQ(r->File, dir.File(file + ".sig"));
      RunResult v = gpg({"--verify", r->File, dir.File(file)});
      EXPECT_EQ(v.ExitCode, 0) << file << "\n" << v.Stdout << v.Stderr;
      EXPECT_THAT(v.Stdout, HasSubstr("[GNUPG:] GOODSIG ")) << file;
      EXPECT_THAT(v.Stdout, HasSubstr("[GNUPG:] VALIDSIG ")) << file;
      auto sig = base::ReadFile(r->File);
      EXPECT_TRUE(signing::openpgp::VerifyDetached(base::AsBytes(file == "empty" ? std::string() : mib), *sig,
                                                   obj->PublicKey))
          << file;
    }
    // A changed byte: gpg refuses.
    std::string changed = mib;
    // Flipping one bit keeps the length the same. By now big.bin.sig is the signature made with
    // this round's key.
    changed[777] ^= 1;
    ASSERT_TRUE(base::WriteFile(dir.File("changed.bin"), changed));
    RunResult bad = gpg({"--verify", dir.File("big.bin.sig"), dir.File("changed.bin")});
    EXPECT_NE(bad.ExitCode, 0);
    // BADSIG means that gpg had the key and the check failed; a missing key would also give a
    // non-zero exit, but with a different status line.
    EXPECT_THAT(bad.Stdout, HasSubstr("[GNUPG:] BADSIG ")) << bad.Stdout;
  }
}

// The public key of gpg's primary key, taken from its exported key packet.
crypto::PublicKey primaryKey(base::ByteSpan exported) {
  // Old or new header, then version 4, created(4), algorithm, fields.
  size_t pos = 0, len = 0;
  uint8_t h = exported[0];
  // Bit 0x40 tells the new packet header from the old one; the two encode the body length
  // differently.
  if (h & 0x40) {
    uint8_t l1 = exported[1];
    if (l1 < 192) {
      len = l1, pos = 2;
    } else {
      // Two-octet form, for first octets 192 to 223 and lengths 192 to 8383. Octets 193 and 13
      // give (1 << 8) + 13 + 192 = 461.
      len = ((l1 - 192) << 8) + exported[2] + 192, pos = 3;
    }
  } else {
    // The low two bits give the size of the length field: 0 is one octet, 1 is two, 2 is four. An
    // RSA 3072 key starting 99 01 8D has type 1, so pos is 3 and len is 0x18D = 397.
    int lt = h & 3;
    pos = 1 + (lt == 0 ? 1 : lt == 1 ? 2 : 4);
    for (size_t i = 1; i < pos; ++i) len = (len << 8) | exported[i];
  }
  // Cutting at len leaves out the user ID and self-signature packets that follow the key in the
  // export.
  base::ByteSpan body = exported.subspan(pos, len);
  uint8_t algo = body[5];
  size_t at = 6;
  auto mpi = [&]() {
    // An MPI starts with its length in bits as two big-endian octets, rounded up here to bytes:
    // the exponent 65537 has 17 bits, so (17 + 7) / 8 = 3 bytes. Each call moves the cursor on, so
    // fields must be read in packet order.
    size_t n = ((static_cast<size_t>(body[at]) << 8 | body[at + 1]) + 7) / 8;
    base::ByteSpan v = body.subspan(at + 2, n);
    at += 2 + n;
    return v;
  };
  if (algo == 1) {
    base::ByteSpan n = mpi(), e = mpi();
    crypto::BNPtr bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    crypto::BNPtr be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    // The builder keeps pointers to the pushed numbers until OSSL_PARAM_BLD_to_param copies their
    // values, so bn and be must live until that call.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pk = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pk, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    crypto::PublicKey out = crypto::PublicKey::FromEVP(pk);
    // FromEVP does not take over the caller's reference; it is released here, and by PKeyPtr in
    // the Ed25519 branch.
    EVP_PKEY_free(pk);
    return out;
  }
  // Elliptic-curve keys put a one-octet length and the curve's OID before the point. For P-256 the
  // OID has 8 bytes, so the point's MPI starts at 6 + 1 + 8 = 15.
  size_t oidLen = body[at];
  at += 1 + oidLen;
  base::ByteSpan point = mpi();
  if (algo == 22) {
    // The point is 33 bytes, a 0x40 prefix and then the 32-byte raw key that OpenSSL expects,
    // hence the + 1.
    crypto::PKeyPtr pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, point.data() + 1, 32));
    return crypto::PublicKey::FromEVP(pk.get());
  }
  auto ec = keyring::xverify::ECDSAPublicKey("ECDSA P-256", point);
  return ec ? *ec : crypto::PublicKey();
}

crypto::PublicKey GpgDetachedTest::exportedKey(const std::string& uid) {
  std::string out = dir.File("export.gpg");
  // The output name is the same for each key, and --yes lets gpg overwrite the previous export.
  RunResult exp = gpg({"--yes", "--output", out, "--export", uid});
  EXPECT_EQ(exp.ExitCode, 0) << exp.Stderr;
  auto b = base::ReadFile(out);
  // primaryKey indexes into the packet directly, so a missing or tiny export becomes an empty key
  // before it gets there.
  if (!b || b->size() < 8) return {};
  return primaryKey(*b);
}

TEST_F(GpgDetachedTest, WeVerifyGpgSignatures) {
  // Trailing blanks, a bare LF, a CRLF, an empty line and a missing final newline: text mode
  // hashes with CRLF line ends and binary mode hashes the raw bytes, so the two signatures cover
  // different input.
  std::string text = "first line \t\nsecond line\r\n\nlast line without end";
  ASSERT_TRUE(base::WriteFile(dir.File("notes.txt"), text));
  for (std::string algo : {"rsa3072", "nistp256", "ed25519"}) {
    SCOPED_TRACE(algo);
    // The three keys share an address, and the algorithm in the name is what lets -u and --export
    // pick the right one.
    std::string uid = "Peer " + algo + " <peer@example.invalid>";
    RunResult gen = gpg({"--quick-gen-key", uid, algo, "sign", "never"});
    ASSERT_EQ(gen.ExitCode, 0) << gen.Stdout << gen.Stderr;
    crypto::PublicKey pub = exportedKey(uid);
    ASSERT_FALSE(pub.empty());

    std::string bin = dir.File(algo + ".sig"), txt = dir.File(algo + ".txt.sig");
    RunResult s1 = gpg({"-u", uid, "--digest-algo", "SHA256", "--output", bin, "--detach-sign", dir.File("notes.txt")});
    ASSERT_EQ(s1.ExitCode, 0) << s1.Stderr;
    RunResult s2 = gpg({"-u", uid, "--digest-algo", "SHA256", "--textmode", "--output", txt, "--detach-sign",
                        dir.File("notes.txt")});
    ASSERT_EQ(s2.ExitCode, 0) << s2.Stderr;
    base::Bytes binSig = *base::ReadFile(bin), txtSig = *base::ReadFile(txt);
    // gpg 2.2 writes old-format packet headers.
    EXPECT_EQ(binSig[0] & 0xC0, 0x80) << std::hex << int(binSig[0]);

    auto st = signing::openpgp::VerifyDetached(base::AsBytes(text), binSig, pub);
    EXPECT_THAT(st, IsOk());
    st = signing::openpgp::VerifyDetached(base::AsBytes(text), txtSig, pub);
    EXPECT_THAT(st, IsOk()) << "textmode";
    std::string changed = text;
    // A changed letter survives line-end conversion, so both the binary and the text signature
    // must fail.
    changed[3] = 'X';
    EXPECT_FALSE(signing::openpgp::VerifyDetached(base::AsBytes(changed), binSig, pub));
    EXPECT_FALSE(signing::openpgp::VerifyDetached(base::AsBytes(changed), txtSig, pub));
  }
}

TEST_F(GpgDetachedTest, ExpiredGpgSignatureIsNotValid) {
  std::string data = "signed long ago\n";
  ASSERT_TRUE(base::WriteFile(dir.File("old.txt"), data));
  std::string uid = "Old <old@example.invalid>";
  // "!" stops gpg's faked clock, so the expiry is exactly seven days on.
  const std::string past = "20200101T000000!";
  // The key itself never expires, which leaves the signature's own lifetime as the only expiry in
  // play.
  RunResult gen = gpg({"--faked-system-time", past, "--quick-gen-key", uid, "ed25519", "sign", "never"});
  ASSERT_EQ(gen.ExitCode, 0) << gen.Stdout << gen.Stderr;
  crypto::PublicKey pub = exportedKey(uid);
  RunResult s = gpg({"--faked-system-time", past, "--default-sig-expire", "7d", "-u", uid, "--output",
                     dir.File("old.sig"), "--detach-sign", dir.File("old.txt")});
  ASSERT_EQ(s.ExitCode, 0) << s.Stderr;
  // gpg itself calls it expired.
  RunResult v = gpg({"--verify", dir.File("old.sig"), dir.File("old.txt")});
  EXPECT_THAT(v.Stdout, HasSubstr("[GNUPG:] EXPSIG ")) << v.Stdout;

  auto st = signing::openpgp::VerifyDetached(base::AsBytes(data), *base::ReadFile(dir.File("old.sig")), pub);
  // This must stop the test, because the next line reads the error, which exists only on failure.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("openpgp: signature expired at 2020-01-08T00:00:00Z"));

  // The same key's signature without expiry holds.
  RunResult s2 = gpg({"--faked-system-time", past, "-u", uid, "--output", dir.File("ok.sig"), "--detach-sign",
                      dir.File("old.txt")});
  ASSERT_EQ(s2.ExitCode, 0) << s2.Stderr;
  st = signing::openpgp::VerifyDetached(base::AsBytes(data), *base::ReadFile(dir.File("ok.sig")), pub);
  EXPECT_THAT(st, IsOk());
}

}  // namespace
}  // namespace tolvane
