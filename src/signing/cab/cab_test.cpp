/*
 * Exercises parsing, preparing, signing, verifying and inspecting on cabinets that makeCab builds
 * byte by byte, so the expected offsets can be worked out by hand. The plain tests call Parse and
 * PrepareForSigning on bytes in memory; the fixture's tests write cabinets to a temporary
 * directory, pass them through Signer and read the files back. Signatures that Sign does not
 * produce come from signIndirect and are attached with InjectSignature. The literal offsets assume
 * the prepared layout: reserve sizes at 36, the 20-byte reserve at 40 to 59 and the folder table
 * from 60.
 */
#include "signing/cab/cab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "signing/cab/internal.h"
#include "signing/cms/cms.h"
#include "signing/spc/spc.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::cab {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using internal::le16;
using internal::le32;
using internal::putLE16;
using internal::putLE32;

// Namespace scope makes this exist before the first test runs and last until the program exits.
const tolvane::testing::ScopedHome kHome;

// A small cabinet: header, optional header reserve, `folders` folder entries,
// one file entry, and one data block per folder.
base::Bytes makeCab(int folders, uint16_t flags = 0, base::Bytes reserve = {}, bool reserveFlag = false) {
  // Without a reserve, makeCab(2) is 36 header bytes, 16 of folder table, a 22-byte file entry and
  // two 13-byte data blocks: 100 bytes in all.
  base::Bytes b(36, 0);
  std::memcpy(b.data(), "MSCF", 4);
  b[24] = 3;
  b[25] = 1;
  putLE16(b.data() + 26, static_cast<uint16_t>(folders));
  putLE16(b.data() + 28, 1);
  // Reserve bytes imply the flag. The separate parameter allows the other legal shape, a reserve
  // header whose size is 0.
  if (reserveFlag || !reserve.empty()) flags |= kFlagReservePresent;
  putLE16(b.data() + 30, flags);
  if (flags & kFlagReservePresent) {
    base::Bytes sizes(4, 0);
    // Only the header reserve's size is filled in; the per-folder and per-data sizes in the last
    // two bytes stay 0, which signing requires.
    putLE16(sizes.data(), static_cast<uint16_t>(reserve.size()));
    b.insert(b.end(), sizes.begin(), sizes.end());
    b.insert(b.end(), reserve.begin(), reserve.end());
  }
  // The table is reserved now and filled in later, because a folder's data offset is known only
  // once the bytes before its block have been appended.
  size_t folderAt = b.size();
  b.resize(b.size() + 8 * static_cast<size_t>(folders), 0);
  // The vector ends right after the folder table here, which is where the file entry will start:
  // 36 + 16 = 52 for two folders and no reserve. Taking the size any later would give a wrong
  // offset.
  putLE32(b.data() + 16, static_cast<uint32_t>(b.size()));  // coffFiles
  base::Bytes file = {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x21, 0x5A, 0, 0, 0x20, 0, 'a', '.', 't', 'x', 't', 0};
  b.insert(b.end(), file.begin(), file.end());
  for (int i = 0; i < folders; ++i) {
    // The current size is the start of the block about to be appended. With two folders and no
    // reserve the offsets are 74 and 87.
    putLE32(b.data() + folderAt + 8 * static_cast<size_t>(i), static_cast<uint32_t>(b.size()));
    putLE16(b.data() + folderAt + 8 * static_cast<size_t>(i) + 4, 1);
    // The last payload byte is the folder's number, so the blocks differ and a swap of two would
    // show.
    base::Bytes data = {0, 0, 0, 0, 5, 0, 5, 0, 'h', 'e', 'l', 'l', static_cast<uint8_t>('0' + i)};
    b.insert(b.end(), data.begin(), data.end());
  }
  // Has to come after the last append, since it records the finished length.
  putLE32(b.data() + 8, static_cast<uint32_t>(b.size()));  // cbCabinet
  return b;
}

// Makes a key callback that hands out the given certificates with `key`, or with a fresh P-256 key
// when none is passed. The lambda holds both by value, so the callback can outlive the arguments
// it was made from.
KeyFunc keyWith(std::vector<base::Bytes> certs, std::shared_ptr<crypto::DigestSigner> key = nullptr) {
  if (!key) key = std::shared_ptr<crypto::DigestSigner>(tolvane::testing::GenerateSigner("P-256").release());
  return [key, certs](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, certs}; };
}

// Gives each test its own directory and a signer. The signer keeps no state between calls, so a
// test may sign, verify and sign again in any order.
class CabTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, base::ByteSpan data) {
    std::string p = dir.File(name);
    EXPECT_TRUE(base::WriteFile(p, data));
    return p;
  }
  // Signs with a new P-256 key and no certificates, which makes the signer use its throw-away
  // certificate. An empty `output` signs the file in place.
  base::Result<SignResult> sign(const std::string& p, bool force = false, std::string output = "") {
    SignOpts o;
    o.Force = force;
    return signer.Sign(base::Context::Background(), {p, std::move(output)}, keyWith({}), o);
  }
  tolvane::testing::TempDir dir;
  Signer signer;
};

TEST(Parse, SizeAndMagic) {
  // The fixed header is 36 bytes, so 35 is the largest size that is too small, and the 36 bytes
  // below get as far as the magic check.
  base::Bytes small(35, 0);
  EXPECT_EQ(Parse(small).error().Message(), "cab: file too small");
  base::Bytes notCab(36, 'x');
  EXPECT_EQ(Parse(notCab).error().Message(), "cab: invalid magic");
  base::Bytes truncated = makeCab(1);
  // With the flag set, four size bytes must follow at 36 to 39, but the file ends after two of
  // them.
  truncated.resize(38);
  putLE16(truncated.data() + 30, kFlagReservePresent);
  EXPECT_EQ(Parse(truncated).error().Message(), "cab: truncated reserve header");
}

TEST(PrepareForSigning, MovesEverythingBy24WithoutReserve) {
  base::Bytes in = makeCab(2);
  auto out = PrepareForSigning(in);
  ASSERT_THAT(out, IsOk());
  // The growth is the four reserve size bytes plus the 20-byte reserve. With two folders, 100
  // bytes become 124.
  ASSERT_EQ(out->size(), in.size() + 24);
  EXPECT_EQ(le16(out->data() + 30), kFlagReservePresent);
  EXPECT_EQ(le16(out->data() + 36), 20);
  EXPECT_EQ((*out)[38], 0);
  EXPECT_EQ((*out)[39], 0);
  EXPECT_EQ(base::Bytes(out->begin() + 40, out->begin() + 60), base::Bytes(20, 0));
  EXPECT_EQ(le32(out->data() + 8), le32(in.data() + 8) + 24);
  EXPECT_EQ(le32(out->data() + 16), le32(in.data() + 16) + 24);
  // The table itself moves from 36 to 60, and the offset stored in each entry grows by the same
  // 24.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(le32(out->data() + 60 + 8 * i), le32(in.data() + 36 + 8 * i) + 24) << i;
  // Beyond the offsets, the bytes are the input's.
  EXPECT_EQ(base::Bytes(out->begin() + 76, out->end()), base::Bytes(in.begin() + 52, in.end()));
}

TEST(PrepareForSigning, Refusals) {
  base::Bytes multi = makeCab(1, kFlagNextCabinet);
  base::Bytes perData = makeCab(1, 0, {}, true);
  // Byte 39 is the per-data reserve size; the header and folder sizes before it stay 0.
  perData[39] = 8;
  base::Bytes dirty6 = makeCab(1, 0, {0, 0, 0, 7, 0, 0});
  base::Bytes pastFolder = makeCab(1);
  // Without a reserve the folder table starts at 36, so this overwrites the first folder's data
  // offset in a cabinet of 79 bytes.
  putLE32(pastFolder.data() + 36, 5000);
  base::Bytes badFiles = makeCab(1);
  putLE32(badFiles.data() + 16, 3);
  // `unsupported` separates well-formed cabinets that signing declines, which carry
  // ErrUnsupportedInput, from malformed ones, which must not carry it.
  struct Case {
    std::string name;
    base::Bytes in;
    std::string want;
    bool unsupported;
  };
  for (const Case& c : std::vector<Case>{
           {"multi-volume", multi,
            "input not supported: the cabinet is part of a multi-volume set (flags 0x0002); Authenticode signing of "
            "spanned cabinets is not supported",
            true},
           {"per-data reserve", perData,
            "input not supported: the cabinet reserves 0 bytes in each folder entry and 8 in each data block; signing "
            "needs a cabinet without per-folder or per-data reserves",
            true},
           {"reserve data", dirty6, "input not supported: the 6-byte header reserve holds data that signing would overwrite",
            true},
           {"folder data past end", pastFolder, "cab: folder 0 data offset 5000 is outside the cabinet", false},
           {"coffFiles in header", badFiles, "cab: coffFiles offset 3 is outside the cabinet", false},
       }) {
    auto r = PrepareForSigning(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(r.error().Is(ErrUnsupportedInput), c.unsupported) << c.name;
  }
  // An all-zero 6-byte reserve makes way for the 20-byte one: a shift of 14.
  base::Bytes zero6 = makeCab(1, 0, base::Bytes(6, 0));
  // The four size bytes are already there, so only the reserve grows: 20 - 6 = 14.
  auto r = PrepareForSigning(zero6);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->size(), zero6.size() + 14);
  EXPECT_EQ(le32(r->data() + 16), le32(zero6.data() + 16) + 14);
}

TEST_F(CabTest, SignedFileIsThePreparedCabinetAndItsSignature) {
  base::Bytes in = makeCab(2);
  std::string a = write("a.cab", in);
  // Signing a raw cabinet and signing its prepared form must come to the same digest, which shows
  // that preparing an already prepared cabinet changes nothing that is hashed.
  auto prepared = PrepareForSigning(in);
  std::string b = write("b.cab", *prepared);
  ASSERT_TRUE(sign(a)) << "a";
  ASSERT_TRUE(sign(b)) << "b";
  base::Bytes sa = *base::ReadFile(a), sb = *base::ReadFile(b);
  auto ca = Parse(sa), cb = Parse(sb), cp = Parse(*prepared);
  EXPECT_EQ(*ca->AuthenticodeHash(), *cb->AuthenticodeHash());
  EXPECT_EQ(*ca->AuthenticodeHash(), *cp->AuthenticodeHash());
  // Prepared bytes, the reserve filled in, then the padded signature.
  EXPECT_EQ(le32(sa.data() + 40), 0x00100000u);
  // The signature starts right where the prepared bytes end, at 124 here. That position is not
  // rounded; only the signature's length is a multiple of 8.
  EXPECT_EQ(le32(sa.data() + 44), prepared->size());
  EXPECT_EQ(le32(sa.data() + 48) % 8, 0u);
  EXPECT_EQ(sa.size(), prepared->size() + le32(sa.data() + 48));
  base::Bytes blanked = sa;
  // Marker, position and length take up 40 to 51. With those 12 bytes cleared, the signed file's
  // front part has to equal the prepared cabinet.
  std::fill(blanked.begin() + 40, blanked.begin() + 52, 0);
  EXPECT_EQ(base::Bytes(blanked.begin(), blanked.begin() + static_cast<ptrdiff_t>(prepared->size())), *prepared);
  EXPECT_EQ(std::filesystem::status(a).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  auto v = signer.Verify(base::Context::Background(), a, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_EQ(v->Signer, "ephemeral-cab-signer");
  EXPECT_EQ(v->SignerKeyType, "ECDSA P-256");

  // Re-signing with Force moves nothing and signs the same digest.
  auto again = sign(a);
  // Without Force a signed file is refused. With it, the old signature is replaced, not added to,
  // so the recorded position stays the same.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "cab: " + a + ": file is already signed");
  ASSERT_TRUE(sign(a, true));
  base::Bytes re = *base::ReadFile(a);
  EXPECT_EQ(le32(re.data() + 44), prepared->size());
  EXPECT_EQ(*Parse(re)->AuthenticodeHash(), *cp->AuthenticodeHash());

  // A changed data byte fails; iCabinet and the reserve are outside the digest.
  for (size_t at : {size_t{34}, size_t{52}, size_t{57}, size_t{80}, prepared->size() - 1}) {
    base::Bytes m = re;
    m[at] ^= 0x01;
    std::string p = write("m.cab", m);
    auto mv = signer.Verify(base::Context::Background(), p, {});
    ASSERT_TRUE(mv);
    EXPECT_EQ(mv->Valid, at == 34 || at == 52) << at << ": " << mv->Error;
  }
  // Bytes after the signature are signed by nothing.
  base::Bytes extra = re;
  // The digest still matches after this append, so the failure has to come from the separate check
  // for trailing bytes.
  extra.insert(extra.end(), {1, 2, 3});
  auto ev = signer.Verify(base::Context::Background(), write("extra.cab", extra), {});
  EXPECT_FALSE(ev->Valid);
  EXPECT_EQ(ev->Error, "cab: data follows the signature: 3 bytes after it are not signed");
}

TEST_F(CabTest, CraftedLayoutsAreRefusedCleanly) {
  base::Bytes good = makeCab(1);
  std::string gp = write("good.cab", good);
  ASSERT_TRUE(sign(gp));
  base::Bytes signedCab = *base::ReadFile(gp);
  // Rewrites the reserve size, signature position and signature length of a properly signed
  // cabinet, so that in each case the layout alone is at fault. In the wrapping case, 0xFFFFFFF0 +
  // 0x20 would be 0x10 in 32 bits and look like a position inside the file. Position 52 lies
  // within the reserve, which runs to 60.
  auto withReserve = [&](uint16_t cb, uint32_t pos, uint32_t len) {
    base::Bytes b = signedCab;
    putLE16(b.data() + 36, cb);
    putLE32(b.data() + 44, pos);
    putLE32(b.data() + 48, len);
    return b;
  };
  const uint32_t n = static_cast<uint32_t>(signedCab.size());
  const uint32_t sigPos = le32(signedCab.data() + 44), sigLen = le32(signedCab.data() + 48);
  struct Case {
    std::string name;
    base::Bytes in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"reserve past the end", withReserve(60000, sigPos, sigLen), "cab: header reserve extends past end of file"},
           {"signature before the reserve", withReserve(20, 52, 8),
            "cab: signature at 52 (8 bytes) is outside the file"},
           {"signature past the end", withReserve(20, n + 8, 8),
            base::Sprintf("cab: signature at %d (8 bytes) is outside the file", n + 8)},
           {"length past the end", withReserve(20, sigPos, sigLen + 1),
            base::Sprintf("cab: signature at %d (%d bytes) is outside the file", sigPos, sigLen + 1)},
           {"offsets that wrap", withReserve(20, 0xFFFFFFF0, 0x20),
            "cab: signature at 4294967280 (32 bytes) is outside the file"},
       }) {
    std::string p = write("crafted.cab", c.in);
    auto v = signer.Verify(base::Context::Background(), p, {});
    ASSERT_TRUE(v) << c.name;
    EXPECT_FALSE(v->Valid) << c.name;
    // The placeholder name shows that verification stopped before a signer could be read, which is
    // also why the fingerprint is empty.
    EXPECT_EQ(v->Signer, "Authenticode signature present") << c.name;
    EXPECT_TRUE(v->SignerFingerprint.empty()) << c.name;
    EXPECT_EQ(v->Error, c.want) << c.name;
    auto i = signer.Inspect(base::Context::Background(), p, {});
    // Inspect reports the bad layout as an error, where Verify returns a result that is not valid.
    ASSERT_FALSE(i) << c.name;
    EXPECT_EQ(i.error().Message(), "cab: " + p + ": " + c.want) << c.name;
    auto s = sign(p, true);
    // Force lifts only the refusal of signed files. The layout is still checked, and the input
    // must come through unchanged.
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().Message(), StartsWith("cab: " + p + ": cab: ")) << c.name;
    EXPECT_EQ(*base::ReadFile(p), c.in) << c.name;
  }
}

// A SignedData over a cabinet indirect data whose DigestInfo names `alg`.
base::Bytes signIndirect(const crypto::der::OID& alg, base::ByteSpan digest, crypto::DigestSigner& key, X509* cert) {
  // Builds the content to be signed: an empty cabinet data object, then a DigestInfo with the
  // algorithm and the digest. Sign hashes with SHA-256 alone, so the other algorithms need this
  // handmade form.
  crypto::der::Builder b;
  b.Sequence([&](crypto::der::Builder& s) {
    s.Sequence([&](crypto::der::Builder& data) {
      data.OIDValue(spc::OIDCABDataObjID);
      data.Sequence([](crypto::der::Builder&) {});
    });
    s.Sequence([&](crypto::der::Builder& di) {
      di.Sequence([&](crypto::der::Builder& a) {
        a.OIDValue(alg);
        a.Null();
      });
      di.OctetString(digest);
    });
  });
  base::Bytes indirect = *std::move(b).Finish();
  cms::SignedData sd = cms::NewSignedData(indirect);
  sd.SetContentType(spc::OIDIndirectDataContent);
  sd.SetRawContent(true);
  // The certificate and key are passed as plain pointers, so both must stay alive until Finish has
  // returned.
  sd.AddSigner(cert, &key);
  return *sd.Finish();
}

TEST_F(CabTest, DigestAlgorithmIsTheOneTheSignatureNames) {
  auto prepared = *PrepareForSigning(makeCab(1));
  auto pc = *Parse(prepared);
  struct Case {
    crypto::der::OID alg;
    crypto::Hash hash;
    bool valid;
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {crypto::der::oid::SHA256, crypto::Hash::SHA256, true, ""},
           {crypto::der::oid::SHA384, crypto::Hash::SHA384, true, ""},
           {crypto::der::oid::SHA512, crypto::Hash::SHA512, true, ""},
           {crypto::der::oid::SHA1, crypto::Hash::SHA1, false, "cab: SHA-1 Authenticode digests are not accepted"},
       }) {
    crypto::PKeyPtr k = tolvane::testing::GenerateKey("P-256");
    // The certificate is made from the key before the key is moved into the signer on the next
    // line; `k` is empty after that.
    crypto::X509Ptr cert = tolvane::testing::MakeCert(k.get());
    auto ds = crypto::NewMemorySigner(std::move(k));
    // The digest is the true one for each algorithm, so the SHA-1 case is refused for its
    // algorithm and not for a mismatch.
    base::Bytes digest = *pc.AuthenticodeHash(c.hash);
    base::Bytes sig = signIndirect(c.alg, digest, *ds, cert.get());
    std::string p = write("alg.cab", *InjectSignature(prepared, sig));
    auto v = signer.Verify(base::Context::Background(), p, {});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Valid, c.valid) << crypto::der::ToString(c.alg) << ": " << v->Error;
    EXPECT_EQ(v->Error, c.error);
  }
}

TEST_F(CabTest, Certificates) {
  base::Bytes in = makeCab(1);
  // A signer certificate that does not parse never falls back to a throw-away one.
  std::string p = write("c.cab", in);
  // The bytes cannot be parsed as a certificate. As this is the first entry, the signer's own,
  // signing must fail and leave the file as it was.
  auto bad = signer.Sign(base::Context::Background(), {p}, keyWith({base::Bytes{0x30, 0x03, 1, 2, 3}}), {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("cab: parse cert 0: "));
  EXPECT_EQ(*base::ReadFile(p), in);

  crypto::PKeyPtr k = tolvane::testing::GenerateKey("RSA");
  crypto::X509Ptr cert = tolvane::testing::MakeCert(k.get(), {.CommonName = "Given Signer"});
  crypto::PKeyPtr other = tolvane::testing::GenerateKey("P-256");
  crypto::X509Ptr chain = tolvane::testing::MakeCert(other.get(), {.CommonName = "Chain CA"});
  std::shared_ptr<crypto::DigestSigner> ds(crypto::NewMemorySigner(std::move(k)));
  SignOpts o;
  const std::string out = dir.File("out.cab");
  // Entry 0 belongs to the key. The single byte after it cannot be parsed, but in a later position
  // that does not stop signing.
  auto r = signer.Sign(base::Context::Background(), {p, out}, keyWith({crypto::CertDER(cert.get()), {0x01},
                                                                     crypto::CertDER(chain.get())}, ds), o);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->File, out);
  EXPECT_EQ(*base::ReadFile(p), in);
  auto v = signer.Verify(base::Context::Background(), out, {});
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_EQ(v->Signer, "Given Signer");
  EXPECT_EQ(v->SignerKeyType, "RSA 2048");
  auto sig = Parse(*base::ReadFile(out))->SignatureBytes();
  // Two of the three entries remain, the signer and the chain certificate; the unreadable one was
  // left out.
  EXPECT_EQ(cms::ParseSignerCerts(*sig).size(), 2u);
}

TEST_F(CabTest, OutputPast4GiBIsRefusedBeforeWriting) {
  // A sparse cabinet just under 4 GiB: the signed form would not fit.
  base::Bytes head = makeCab(1);
  std::string p = dir.File("huge.cab");
  {
    auto f = base::File::Open(p, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->WriteAll(head));
    // The file ends 4096 bytes short of 4 GiB. The 24 added bytes and the signer's 1 MiB signature
    // allowance take the estimate over the limit. Extending with ftruncate avoids writing
    // gigabytes to disk.
    ASSERT_EQ(::ftruncate(f->fd(), 0xFFFFF000), 0);
  }
  auto r = sign(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnsupportedInput));
  EXPECT_THAT(r.error().Message(), HasSubstr("past the 4 GiB that its 32-bit offsets can address"));
  // Nothing was written beside it.
  size_t entries = 0;
  // Counts whatever is in the directory besides the input, so a leftover temporary file would show
  // up.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path() != p;
  EXPECT_EQ(entries, 0u);
}

TEST_F(CabTest, DetectAndInspect) {
  // The four magic bytes decide and the file name does not: a foreign extension is accepted, and
  // three bytes are too few even with the right one.
  EXPECT_EQ(signer.DetectFormat(base::AsBytes(std::string_view("MSCF")), "x.bin"), "cab");
  EXPECT_FALSE(signer.DetectFormat(base::AsBytes(std::string_view("MSC")), "x.cab"));
  std::string p = write("i.cab", makeCab(3));
  auto i = signer.Inspect(base::Context::Background(), p, {});
  ASSERT_TRUE(i);
  EXPECT_FALSE(i->Signed);
  EXPECT_EQ(i->Details["cFolders"], 3);
  EXPECT_EQ(i->Details["reservePresent"], false);
  // The signature's offset is left out entirely for an unsigned cabinet, not reported as 0.
  EXPECT_EQ(i->Details.count("sigOffset"), 0u);
  auto v = signer.Verify(base::Context::Background(), p, {});
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Error, "not signed");
  ASSERT_TRUE(sign(p));
  i = signer.Inspect(base::Context::Background(), p, {});
  EXPECT_TRUE(i->Signed);
  EXPECT_EQ(i->Details["reservePresent"], true);
  EXPECT_EQ(i->Details["sigOffset"], le32(base::ReadFile(p)->data() + 44));
}

TEST_F(CabTest, MutationsNeverCrashAndSignedBytesNeverVerify) {
  std::string p = write("seed.cab", makeCab(2));
  ASSERT_TRUE(sign(p));
  base::Bytes seed = *base::ReadFile(p);
  const uint32_t sigPos = le32(seed.data() + 44);
  // Lists the offsets the digest covers. The gaps are 4 to 7, then 34 to 55, which hold iCabinet,
  // the reserve sizes and the first 16 reserve bytes, and the signature itself.
  auto hashed = [&](size_t at) { return at < 4 || (at >= 8 && at < 34) || (at >= 56 && at < sigPos); };
  tolvane::testing::Mutator m(seed, 2111, false, true);
  std::string mp = dir.File("mut.cab");
  for (int i = 0; i < tolvane::testing::RobustnessIterations(600); ++i) {
    tolvane::testing::Mutation mu = m.Next();
    ASSERT_TRUE(base::WriteFile(mp, mu.data));
    auto v = signer.Verify(base::Context::Background(), mp, {});
    (void)signer.Inspect(base::Context::Background(), mp, {});
    (void)PrepareForSigning(mu.data);
    // Only changes made in place keep the seed's offsets, so other mutations serve just to show
    // that nothing crashes. Failed verifications need no further look.
    if (!v || !v->Valid || !mu.inPlace || mu.data == seed) continue;
    for (size_t at = mu.first; at <= mu.last; ++at) {
      // The range may include bytes that ended up with their old value. Only real differences
      // count, and none may lie in the digest if the file still verifies.
      if (mu.data[at] != seed[at]) {
        EXPECT_FALSE(hashed(at)) << mu.what;
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::signing::cab
