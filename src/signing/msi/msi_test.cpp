/*
 * Runs the MSI signer end to end on compound files that are built in memory and written to a
 * temporary directory. A test usually signs such a file through the fixture's helpers, parses the
 * result again and compares its content hash, its directory and the report from Verify with what
 * it expects. The key callback counts its calls, which shows whether a refusal came before the key
 * was asked for. Other tests call the content hash and the rebuild directly, to pin down the two
 * different name orders they use.
 */
#include "signing/msi/msi.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "crypto/hash.h"
#include "crypto/selfsigned.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/msi/cfb/cfb_testing.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::msi {
namespace {

using ::testing::HasSubstr;
using cfb::testing::Build;
using cfb::testing::Storage;
using cfb::testing::Stream;

struct TestKey {
  std::shared_ptr<crypto::DigestSigner> key;
  base::Bytes cert;
};

// The key pair and its certificate are made on the first call and then shared by the tests in this
// process, so the expected signer name is the same throughout.
const TestKey& ecKey() {
  static TestKey k = [] {
    TestKey t{std::shared_ptr<crypto::DigestSigner>(tolvane::testing::GenerateSigner("P-256")), {}};
    t.cert = *crypto::SelfSignedCert(*t.key, "MSI Test EC");
    return t;
  }();
  return k;
}

// A key callback that counts its calls.
struct Keys {
  int calls = 0;
  std::vector<base::Bytes> certs{ecKey().cert};
  // The callback captures this, so the Keys object must outlive it. The certificate list is read
  // when the callback runs: a test can change certs between two signings and the next one sees the
  // change.
  KeyFunc func() {
    return [this](const base::Context&) -> base::Result<KeyResult> {
      ++calls;
      return KeyResult{ecKey().key, certs};
    };
  }
};

// The root gets the installer package class identifier; without one of the three installer
// identifiers Sign refuses the file.
cfb::testing::Node package(std::vector<cfb::testing::Node> kids) {
  return Storage("Root Entry", std::move(kids), kCLSIDPackage);
}

// The two root streams lie on either side of the format's 4096-byte cutoff: 300 bytes go to the
// mini stream, 5000 bytes to regular sectors. The storage has a class identifier of its own, so
// the hash covers a nested identifier as well.
base::Bytes sampleFile() {
  return Build(package({Stream("\x05SummaryInformation", base::Bytes(300, 0x11)),
                        Stream("table", base::Bytes(5000, 0x22)),
                        Storage("sub", {Stream("inner", {1, 2, 3})}, {9, 9, 9})}));
}

class MSITest : public ::testing::Test {
 protected:
  // Writing under a name used before replaces that file, which the loops below rely on.
  std::string write(const std::string& name, const base::Bytes& data) {
    std::string p = tmp.File(name);
    EXPECT_TRUE(base::WriteFile(p, data));
    return p;
  }
  // An empty output signs in place, because Sign then takes the input path as its target.
  base::Result<SignResult> sign(const std::string& p, Keys& keys, SignOpts opts = {}, std::string output = "") {
    return signer.Sign(base::Context::Background(), {p, std::move(output)}, keys.func(), opts);
  }
  // Expects the call itself to succeed. A missing or wrong signature is still a value with Valid
  // unset, so tests of files that can't be parsed call signer.Verify directly.
  VerifyResult verify(const std::string& p) {
    auto v = signer.Verify(base::Context::Background(), p, {});
    EXPECT_THAT(v, IsOk());
    return v ? *v : VerifyResult{};
  }
  // The file's bytes go into a static list so that they outlive the returned CFB, whose streams
  // are read after this method has returned. A failed parse is reported and gives an empty CFB.
  cfb::CFB parse(const std::string& p) {
    static std::vector<base::Bytes> keep;
    keep.push_back(*base::ReadFile(p));
    auto c = cfb::ParseCFB(keep.back());
    EXPECT_THAT(c, IsOk());
    return c ? std::move(*c) : cfb::CFB{};
  }

  tolvane::testing::ScopedHome home;
  tolvane::testing::TempDir tmp;
  Signer signer;
};

TEST_F(MSITest, Detection) {
  base::Bytes h(cfb::cfbMagic.begin(), cfb::cfbMagic.end());
  EXPECT_EQ(signer.DetectFormat(h, "letter.doc"), "msi");
  // One byte short of the eight-byte magic: the header is too short to decide, and the .msi name
  // does not help.
  EXPECT_EQ(signer.DetectFormat(base::ByteSpan(h).first(7), "x.msi"), std::nullopt);
  // Eight bytes, so the length check passes and the comparison itself has to fail.
  EXPECT_EQ(signer.DetectFormat(base::ToBytes("MZ......"), "x.msi"), std::nullopt);
  EXPECT_EQ(signer.Formats(), std::vector<Format>{"msi"});
}

TEST_F(MSITest, SignVerifyInspect) {
  std::string p = write("a.msi", sampleFile());
  cfb::CFB before = parse(p);
  // The content hash leaves out the root's signature streams, so it must be the same before and
  // after signing.
  auto hashBefore = ContentHash(before);
  Keys keys;
  auto res = sign(p, keys);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->Format, "msi");
  EXPECT_EQ(res->File, p);
  EXPECT_TRUE(res->Signed);
  EXPECT_FALSE(res->Timestamp);
  EXPECT_EQ(keys.calls, 1);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  cfb::CFB after = parse(p);
  EXPECT_TRUE(HasSignature(after));
  EXPECT_EQ(*ContentHash(after), *hashBefore);
  VerifyResult v = verify(p);
  EXPECT_TRUE(v.Valid) << v.Error;
  EXPECT_EQ(v.Signer, "MSI Test EC");
  EXPECT_EQ(v.SignerKeyType, "ECDSA P-256");
  EXPECT_EQ(v.SignerFingerprint.size(), 64u);

  auto insp = signer.Inspect(base::Context::Background(), p, {});
  ASSERT_TRUE(insp.has_value());
  EXPECT_TRUE(insp->Signed);
  EXPECT_EQ(insp->Details["sectorSize"], 512);
  EXPECT_EQ(insp->Details["directoryCount"], after.dirs.size());

  bool traced = false;
  // A trace that can't be read counts as empty, which leaves traced false and fails the test
  // below.
  for (const auto& e : trace::Read(0, {"sign"}).value_or(std::vector<trace::Entry>{})) {
    if (e.Op == "msi:sign" && e.Args["file"] == p && e.Result["ok"] == true) traced = true;
  }
  EXPECT_TRUE(traced);

  // A changed stream byte, and bytes appended after the package.
  base::Bytes f = *base::ReadFile(p);
  // The added bytes belong to no stream, so the digest still matches and the separate check for
  // data after the last sector has to catch them.
  base::Bytes grown = f;
  grown.insert(grown.end(), 100, 0);
  v = verify(write("grown.msi", grown));
  EXPECT_FALSE(v.Valid);
  EXPECT_THAT(v.Error, HasSubstr("100 bytes after its last sector are not signed"));
  uint32_t table = 0;
  for (const auto& [i, ref] : after.streams) {
    if (after.dirs[i].Name == "table") table = i;
  }
  // The header fills the first 512 bytes, so sector n starts at (n + 1) * 512: for sector 3 that
  // is 2048, and the changed byte is 2058. This works because "table" is large enough for regular
  // sectors; a mini stream's sector numbers count in another unit.
  f[(after.streams.at(table).Sectors[0] + 1) * 512 + 10] ^= 1;
  v = verify(write("changed.msi", f));
  EXPECT_FALSE(v.Valid);
  EXPECT_THAT(v.Error, HasSubstr("does not match its signature"));

  // Output elsewhere leaves the input alone.
  std::string in = write("in.msi", sampleFile());
  const std::string out = tmp.File("out.msi");
  // The input is compared with a newly built sample, so this also needs Build to give the same
  // bytes twice.
  ASSERT_TRUE(sign(in, keys, {}, out).has_value());
  EXPECT_EQ(*base::ReadFile(in), sampleFile());
  EXPECT_TRUE(verify(out).Valid);
}

TEST_F(MSITest, AlreadySignedAndForce) {
  // Both signature streams already there (stale bytes) and one in a storage.
  base::Bytes f = Build(package({Stream("\x05" "DigitalSignature", {0x30, 0x00}),
                                 Stream("\x05" "MsiDigitalSignatureEx", base::Bytes(32, 7)), Stream("data", {1}),
                                 Storage("sub", {Stream("\x05" "DigitalSignature", {5})})}));
  std::string p = write("s.msi", f);
  Keys keys;
  auto res = sign(p, keys);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrAlreadySigned));
  EXPECT_EQ(res.error().Message(), "msi: " + p + ": file is already signed");
  // The one error answers to both the sentinel and the format wrapper, so callers can test for
  // either.
  EXPECT_NE(res.error().As<FormatError>(), nullptr);
  // The check for an existing signature comes before the key is taken.
  EXPECT_EQ(keys.calls, 0);

  VerifyResult v = verify(p);
  EXPECT_FALSE(v.Valid);
  // The stale bytes are an empty DER SEQUENCE with no signer to name, so the general text that
  // Verify sets beforehand stays in place.
  EXPECT_EQ(v.Signer, "MSI Authenticode signature present");
  EXPECT_TRUE(v.SignerFingerprint.empty());

  SignOpts force;
  force.Force = true;
  ASSERT_TRUE(sign(p, keys, force).has_value());
  cfb::CFB c = parse(p);
  // Exactly one at the root means that the old stream was dropped and the new one added, not put
  // beside it.
  int sigs = 0;
  for (uint32_t i : c.children.at(0)) {
    if (c.dirs[i].Name == kSignatureStream) ++sigs;
  }
  EXPECT_EQ(sigs, 1);
  // The extended stream goes too: a forced signing removes both names and writes back just the
  // plain one.
  EXPECT_LT(signatureExIndex(c), 0);
  // The one inside the storage is an ordinary stream.
  bool inner = false;
  for (const auto& [idx, kids] : c.children) {
    for (uint32_t k : kids) inner |= idx != 0 && c.dirs[k].Name == kSignatureStream;
  }
  EXPECT_TRUE(inner);
  EXPECT_TRUE(verify(p).Valid);
}

TEST_F(MSITest, RefusedInputs) {
  // The counter runs across the three refused cases and is checked before the accepted ones start
  // to raise it.
  Keys keys;
  struct Case {
    std::string name;
    base::Bytes file;
    std::string want;
  };
  // Stored form of the identifier in the expected message, with its first three groups
  // little-endian.
  std::array<uint8_t, 16> word{0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  for (const Case& c : std::vector<Case>{
           {"empty storage", Build(package({Stream("a", {1}), Storage("Nothing", {})})),
            "input not supported: storage \"Nothing\" is empty, and Windows can't sign or verify an MSI that contains "
            "an empty storage"},
           {"a .doc", Build(Storage("Root Entry", {Stream("WordDocument", {1})}, word)),
            "input not supported: the root storage's class identifier {00020906-0000-0000-C000-000000000046} is not "
            "that of an installer package, patch or transform"},
           {"no class", Build(Storage("Root Entry", {Stream("a", {1})})), "{00000000-0000-0000-0000-000000000000}"},
       }) {
    std::string p = write("r.msi", c.file);
    auto res = sign(p, keys);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_TRUE(res.error().Is(ErrUnsupportedInput)) << c.name;
    EXPECT_THAT(res.error().Message(), HasSubstr(c.want)) << c.name;
    // The refusals come before the target file is created, so the input must still be byte for
    // byte the same.
    EXPECT_EQ(*base::ReadFile(p), c.file) << c.name;
  }
  EXPECT_EQ(keys.calls, 0);

  // An empty root is fine, and so are patches and transforms.
  for (const auto& clsid : {kCLSIDPackage, kCLSIDPatch, kCLSIDTransform}) {
    // The search for empty storages skips directory entry 0, which is why a root without children
    // passes. The digest then covers just the class identifier.
    std::string p = write("ok.msi", Build(Storage("Root Entry", {}, clsid)));
    auto res = sign(p, keys);
    EXPECT_THAT(res, IsOk());
    EXPECT_TRUE(verify(p).Valid);
  }

  // A signer certificate that does not parse fails instead of signing under a
  // throw-away certificate.
  keys.certs = {base::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}};
  std::string p = write("bad.msi", sampleFile());
  auto res = sign(p, keys);
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(), HasSubstr("msi: parse cert 0: "));

  // Not a compound file at all.
  res = sign(write("x.msi", base::Bytes(600, 1)), keys);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "msi: " + tmp.File("x.msi") + ": msi: invalid OLE magic");
}

TEST_F(MSITest, EphemeralCertificate) {
  std::string p = write("e.msi", sampleFile());
  Keys keys;
  // With no certificate from the callback, the signer makes its own around the given key.
  keys.certs.clear();
  ASSERT_TRUE(sign(p, keys).has_value());
  VerifyResult v = verify(p);
  EXPECT_TRUE(v.Valid) << v.Error;
  EXPECT_EQ(v.Signer, "ephemeral-msi-signer");
  auto sig = GetSignatureStream(parse(p));
  auto certs = cms::ParseSignerCerts(**sig);
  ASSERT_EQ(certs.size(), 1u);
  // The lifetime must match EphemeralLifetime in the signer's conventions exactly.
  EXPECT_EQ(*crypto::NotAfter(certs[0].get()) - *crypto::NotBefore(certs[0].get()), std::chrono::hours(1));
}

TEST_F(MSITest, HashAndDirectoryOrders) {
  // Raw byte order for the hash (B before a; AB before C), the directory's own
  // order for the rebuilt tree (a before B; C before AB).
  struct Case {
    std::string x, y;
    std::string hashFirst, dirFirst;
  };
  for (const Case& k : std::initializer_list<Case>{{"a", "B", "B", "a"}, {"AB", "C", "AB", "C"}}) {
    // The two contents differ in length and value, so hashing them in the wrong order gives
    // another digest. For "a" and "B" the expected input is 2 2 1 1 1, for "AB" and "C" it is 1 1
    // 1 2 2, each followed by the root's class identifier.
    base::Bytes xs{1, 1, 1}, ys{2, 2};
    std::string p = write("o.msi", Build(package({Stream(k.x, xs), Stream(k.y, ys)})));
    cfb::CFB c = parse(p);
    base::Bytes want;
    const base::Bytes& first = k.hashFirst == k.x ? xs : ys;
    const base::Bytes& second = k.hashFirst == k.x ? ys : xs;
    want.insert(want.end(), first.begin(), first.end());
    want.insert(want.end(), second.begin(), second.end());
    want.insert(want.end(), kCLSIDPackage.begin(), kCLSIDPackage.end());
    EXPECT_EQ(*ContentHash(c), *crypto::Digest(crypto::Hash::SHA256, want)) << k.x << "/" << k.y;

    auto out = WriteMSIWithSignature(c, base::Bytes{0x30, 0x00});
    ASSERT_TRUE(out.has_value());
    auto r = cfb::ParseCFB(*out);
    ASSERT_TRUE(r.has_value());
    // The added signature stream can't be first here: the directory puts shorter names first, and
    // its name is longer than both of these.
    EXPECT_EQ(r->dirs[r->children.at(0).front()].Name, k.dirFirst) << k.x << "/" << k.y;
    EXPECT_EQ(*ContentHash(*r), *ContentHash(c));
  }

  // A root storage named like the signature is no signature, but it is neither
  // hashed nor kept.
  base::Bytes f = Build(package({Stream("a", {1}), Storage("\x05" "DigitalSignature", {Stream("x", {2})})}));
  cfb::CFB c = parse(write("st.msi", f));
  EXPECT_FALSE(HasSignature(c));
  // Neither the byte 2 inside the storage nor that storage's own class identifier is part of the
  // expected input.
  base::Bytes want{1};
  want.insert(want.end(), kCLSIDPackage.begin(), kCLSIDPackage.end());
  EXPECT_EQ(*ContentHash(c), *crypto::Digest(crypto::Hash::SHA256, want));
  auto out = WriteMSIWithSignature(c, base::Bytes{0x30, 0x00});
  auto r = cfb::ParseCFB(*out);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->streams.size(), 2u);  // a and the new signature
  EXPECT_TRUE(HasSignature(*r));

  // No directory entries hash nothing.
  EXPECT_EQ(*ContentHash(cfb::CFB{}), *crypto::Digest(crypto::Hash::SHA256, {}));
}

TEST_F(MSITest, VerifyReports) {
  VerifyResult v = verify(write("u.msi", sampleFile()));
  EXPECT_FALSE(v.Valid);
  EXPECT_EQ(v.Error, "not signed");
  EXPECT_EQ(v.Format, "msi");

  // A file that can't be parsed is an error, while the unsigned package above gave a result. The
  // doubled prefix comes from the format wrapper and the parser's own message.
  auto bad = signer.Verify(base::Context::Background(), write("t.msi", base::Bytes(100, 0)), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "msi: " + tmp.File("t.msi") + ": msi: file too small");
  auto missing = signer.Inspect(base::Context::Background(), tmp.File("none.msi"), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().As<FormatError>(), nullptr);
}

}  // namespace
}  // namespace tolvane::signing::msi
