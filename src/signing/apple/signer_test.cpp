/*
 * Builds small synthetic Mach-O executables byte by byte, signs them through Signer or signFile,
 * then checks the result by parsing it, verifying it or comparing a digest of the whole output.
 * Thin inputs come from image and bigImage, and BuildFatBinary joins them into fat ones. Fixture
 * supplies a temporary directory, a key and a counting key callback; the two digest tests bring
 * their own key and pin the clock instead. Several tests flip one byte of a signed file, so the
 * page named in the error follows from that byte's offset.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/file.h"
#include "base/timeutil.h"
#include "crypto/hash.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "signing/apple/apple.h"
#include "signing/apple/internal.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::signing::apple {
namespace {

// At namespace scope, so it is constructed before the tests run and stays in place until the
// program exits.
const tolvane::testing::ScopedHome kHome;

// Writes in place with no bounds check: the buffer must already reach at + 4. The thin Mach-O
// headers built here are little-endian.
void le32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void le64(base::Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// The signature blobs are big-endian, unlike the image headers, so the tests read them with this:
// bytes 00 02 04 00 give 0x20400.
uint32_t be32(base::ByteSpan b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

// An unsigned 64-bit executable: __TEXT, a section at 0x200, __LINKEDIT to the end.
base::Bytes image(uint32_t cpu = 0x01000007, uint8_t fill = 0x90) {
  // The zero fill matters: it pads the 16-byte segment names and leaves 0x100 to 0x200 empty
  // between the last load command and the first section, which is room for the load command that
  // signing adds.
  base::Bytes b(0x3100, 0);
  // The pattern repeats every 256 bytes, so the pages at 0x1000 and 0x2000 hold the same bytes.
  // Another fill value gives another image, which tells the slices of a fat file apart.
  for (size_t i = 0x200; i < 0x3000; ++i) b[i] = uint8_t(fill + i);
  // Two load commands follow the 32-byte header: a segment with one section, 72 + 80 = 152 bytes,
  // and a bare segment of 72. They end at 32 + 224 = 0x100.
  le32(b, 0, 0xFEEDFACF), le32(b, 4, cpu), le32(b, 12, 2), le32(b, 16, 2), le32(b, 20, 152 + 72);
  le32(b, 32, 0x19), le32(b, 36, 152);
  std::memcpy(&b[40], "__TEXT", 6);
  // __TEXT covers file bytes 0 to 0x3000, headers included. Its single section header starts at 32
  // + 72 = 104.
  le64(b, 32 + 48, 0x3000), le32(b, 32 + 64, 1);
  le64(b, 104 + 40, 0x10), le32(b, 104 + 48, 0x200);
  le32(b, 184, 0x19), le32(b, 188, 72);
  std::memcpy(&b[192], "__LINKEDIT", 10);
  // File offset 0x3000 plus size 0x100 is exactly the buffer's length, so __LINKEDIT is the last
  // thing in the file and a signature can be appended to it.
  le64(b, 184 + 32, 0x4000), le64(b, 184 + 40, 0x3000), le64(b, 184 + 48, 0x100);
  return b;
}

// The same of `size` bytes: noise after the headers, __LINKEDIT to the end.
base::Bytes bigImage(size_t size, uint32_t x = 99, uint32_t cpu = 0x01000007, uint8_t fill = 0x90) {
  // The size must be at least 0x3100, or the resize below would cut into the segments that image
  // has laid out.
  base::Bytes b = image(cpu, fill);
  b.resize(size);
  // A linear congruential generator with a fixed start value: the same arguments give the same
  // bytes in each run, which the pinned digests need. Unlike the repeating pattern, it gives pages
  // different contents, so a misplaced page shows up.
  for (size_t i = 0x3100; i < size; ++i) b[i] = uint8_t((x = x * 1103515245 + 12345) >> 24);
  // The memory size is rounded up to 4 KiB while the file size stays exact: for 20 MiB + 4093
  // bytes the file size is 0x13FDFFD and the memory size 0x13FE000.
  le64(b, 184 + 32, (size - 0x3000 + 0xFFF) & ~size_t(0xFFF)), le64(b, 184 + 48, size - 0x3000);
  return b;
}

// Not to be copied or moved: keyFunc captures this, so a copy's callback would still use the first
// object's key, certs and calls.
struct Fixture {
  tolvane::testing::TempDir tmp;
  std::shared_ptr<crypto::DigestSigner> key{tolvane::testing::GenerateSigner("P-256")};
  // Left empty, signing uses a throw-away certificate. The callback reads this when it is called,
  // so a test may fill it after construction.
  std::vector<base::Bytes> certs;
  int calls = 0;
  KeyFunc keyFunc = [this](const base::Context&) -> base::Result<KeyResult> {
    ++calls;
    return KeyResult{key, certs};
  };
  // Writing the same name again replaces the file. The name is not just a label, since it ends up
  // as the identifier inside the signature.
  std::string write(const base::Bytes& b, const std::string& name = "tool") {
    std::string p = tmp.File(name);
    EXPECT_TRUE(base::WriteFile(p, b));
    return p;
  }
  // With a single path the file is signed in place, so the input is gone afterwards. Without
  // force, a file that already carries a signature is refused.
  base::Result<SignResult> sign(const std::string& path, bool force = false) {
    SignOpts o;
    o.Force = force;
    return Signer().Sign(base::Context::Background(), {path}, keyFunc, o);
  }
  // Separates an error from a negative verdict: if Verify itself fails, the test is marked failed
  // and an empty result comes back, so callers can read its fields without dereferencing an error.
  VerifyResult verify(const std::string& path) {
    auto v = Signer().Verify(base::Context::Background(), path, VerifyOpts{});
    EXPECT_THAT(v, IsOk());
    return v ? *v : VerifyResult{};
  }
};

TEST(AppleSign, ThinImageLayoutAndVerify) {
  Fixture fx;
  std::string path = fx.write(image());
  auto r = fx.sign(path);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Format, "apple");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto m = ParseMachO(path);
  ASSERT_TRUE(m);
  auto [off, size] = m->FindCodeSignatureLC();
  // The image's length, 0x3100, is already a multiple of 16, so the signature starts right at the
  // old end of the file.
  EXPECT_EQ(off, 0x3100u);
  EXPECT_EQ(m->data.size(), uint64_t(off) + size);
  // The two segments plus the added code signature command.
  EXPECT_EQ(m->ncmds, 3u);
  base::ByteSpan sb = m->data.subspan(off, size);
  // The superblob holds a magic, a length and a count at 8, then 8-byte index entries of type and
  // offset from 12. The types are therefore at 12, 20 and 28: code directory, requirements and CMS
  // signature.
  EXPECT_EQ(be32(sb, 8), 3u);
  EXPECT_EQ(be32(sb, 12), 0u);
  EXPECT_EQ(be32(sb, 20), 2u);
  EXPECT_EQ(be32(sb, 28), 0x10000u);
  auto cd = FindBlobInSuperBlob(sb, 0);
  ASSERT_TRUE(cd);
  // At this version the directory's fixed fields take 88 bytes, and the identifier, a
  // zero-terminated string, follows directly. Here it is the file's name.
  EXPECT_EQ(be32(*cd, 8), 0x20400u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cd->data() + 88)), "tool");

  VerifyResult v = fx.verify(path);
  EXPECT_TRUE(v.Valid) << v.Error;
  EXPECT_EQ(v.Signer, "tolvane") << "the throw-away certificate";
  EXPECT_EQ(v.SignerKeyType, "ECDSA P-256");
  // What the sign command shows instead of reading the output again.
  ASSERT_TRUE(r->Checked);
  // Must run before the file is signed again below, because Checked describes the output of the
  // first signing.
  EXPECT_EQ(r->Checked->ToJSON().dump(), v.ToJSON().dump());

  // One changed code byte fails on its page; the details still describe the signer.
  base::Bytes changed = *base::ReadFile(path);
  // 0x2345 divided by the 0x1000 page size is slot 2, whose page starts at 0x2000.
  changed[0x2345] ^= 1;
  VerifyResult bad = fx.verify(fx.write(changed, "bad"));
  EXPECT_FALSE(bad.Valid);
  EXPECT_EQ(bad.Error, "page hash mismatch at slot 2 (page offset 0x2000)");
  // The signature runs to the end of the file, so this byte lies behind the hashed code and no
  // page hash covers it. Only the verdict is checked, not the message.
  base::Bytes cmsChanged = *base::ReadFile(path);
  cmsChanged[cmsChanged.size() - 300] ^= 1;
  VerifyResult badCMS = fx.verify(fx.write(cmsChanged, "badcms"));
  EXPECT_FALSE(badCMS.Valid);

  auto again = fx.sign(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrAlreadySigned));
  // Forcing replaces the old signature instead of adding one behind it: Inspect still reports
  // 0x3100 below.
  ASSERT_TRUE(fx.sign(path, true));
  EXPECT_TRUE(fx.verify(path).Valid);

  auto in = Signer().Inspect(base::Context::Background(), path, InspectOpts{});
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->Signed);
  EXPECT_EQ(in->Details["csOffset"], 0x3100);
  auto unsignedIn = Signer().Inspect(base::Context::Background(), fx.write(image(), "u"), InspectOpts{});
  EXPECT_EQ(unsignedIn->Details.count("csOffset"), 0u);
  // An unsigned image is a successful call with a negative verdict, whereas a file that is no
  // image, on the next line, makes the call itself fail.
  EXPECT_EQ(fx.verify(fx.tmp.File("u")).Error, "not signed");
  EXPECT_FALSE(Signer().Verify(base::Context::Background(), fx.write(base::ToBytes("plain text, not an image at all"), "t.txt"), VerifyOpts{}));
}

TEST(AppleSign, AdHocSignaturesAreNotValid) {
  Fixture fx;
  auto m = parseMachOData("", std::make_shared<const base::Bytes>(image()));
  ASSERT_TRUE(m);
  // What a linker writes: a code directory and requirements, no CMS.
  CodeDirOpts o;
  o.Adhoc = true;
  uint32_t csOffset = 0x3100;
  // First pass, for the size only: the directory's length depends on the code's length, identifier
  // and options, not on the bytes hashed, so zeros will do.
  base::Bytes zeros(csOffset, 0);
  uint32_t csSize = uint32_t(buildSuperBlob(BuildCodeDirectory(zeros, csOffset, "x", o), {}, o).size());
  base::Bytes code = image();
  // Has to come before the real hashing: it writes the signature's offset and size into the
  // headers, and those lie in page 0, which the directory covers.
  ASSERT_TRUE(m->updateLoadCommands(code, csOffset, csSize));
  // Same length, identifier and options as in the first pass, so the blob has the size just
  // recorded in the load command.
  base::Bytes sb = buildSuperBlob(BuildCodeDirectory(code, csOffset, "x", o), {}, o);
  code.insert(code.end(), sb.begin(), sb.end());
  VerifyResult v = fx.verify(fx.write(code));
  EXPECT_FALSE(v.Valid);
  EXPECT_EQ(v.Error, kAdHocIntact);
}

TEST(AppleSign, FatFilesSignAndVerifyEverySlice) {
  Fixture fx;
  // The different fill values keep the slices' code distinct.
  base::Bytes x86 = image(0x01000007, 0x10), arm = image(0x0100000C, 0x20);
  // The last number of each record is the alignment as a power of two: 12 is 4 KiB, 14 is 16 KiB.
  auto fat = BuildFatBinary({FatArch{0x01000007, 3, 0, 0, 12}, FatArch{0x0100000C, 0, 0, 0, 14}}, {x86, arm});
  ASSERT_TRUE(fat);
  std::string path = fx.write(*fat, "fat");
  auto signedFat = fx.sign(path);
  ASSERT_TRUE(signedFat);
  // The key is fetched once for the whole file, not once per slice.
  EXPECT_EQ(fx.calls, 1);
  ASSERT_TRUE(signedFat->Checked);
  EXPECT_EQ(signedFat->Checked->ToJSON().dump(), fx.verify(path).ToJSON().dump());
  auto arches = ParseFatHeader(*base::ReadFile(path));
  ASSERT_TRUE(arches);
  ASSERT_EQ(arches->size(), 2u);
  // Signing lengthens the first slice, so the second one moves and has to land on a 16 KiB
  // boundary again.
  EXPECT_EQ((*arches)[1].Offset % 16384, 0u);
  EXPECT_TRUE(fx.verify(path).Valid);

  // A change in the second slice is found too.
  base::Bytes b = *base::ReadFile(path);
  // Slots count from the start of the slice, not of the file, so slice offset + 0x1000 is slot 1.
  b[(*arches)[1].Offset + 0x1000] ^= 1;
  VerifyResult v = fx.verify(fx.write(b, "fat2"));
  EXPECT_FALSE(v.Valid);
  EXPECT_EQ(v.Error, "fat slice 1: page hash mismatch at slot 1 (page offset 0x1000)");

  // A slice that cannot be signed names its number.
  base::Bytes bad = image();
  // Replaces only the magic with the 32-bit one and leaves the CPU field after it as it was.
  le32(bad, 0, 0xFEEDFACE);
  // The records name the slices' own CPUs (a record that does not is malformed).
  auto fat32 = BuildFatBinary({FatArch{0x01000007, 3, 0, 0, 12}, FatArch{0x01000007, 3, 0, 0, 12}}, {x86, bad});
  auto r = fx.sign(fx.write(*fat32, "fat32"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r, StatusIs(::testing::_,
      ::testing::HasSubstr("fat slice 1: input not supported: 32-bit Mach-O is not supported")));
}

TEST(AppleSign, KeyIntake) {
  Fixture fx;
  // The callback succeeds here; it is the signer that rejects the bytes, and the message carries
  // the certificate's index in the list.
  fx.certs = {base::ToBytes("not a certificate")};
  auto r = fx.sign(fx.write(image()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r, StatusIs(::testing::_, ::testing::StartsWith("apple: parse cert 0: ")));

  // The first organizational unit of the signer's subject becomes the team ID.
  Fixture ou;
  crypto::PKeyPtr k = tolvane::testing::GenerateKey("P-256");
  crypto::X509Ptr cert = tolvane::testing::MakeCert(k.get());
  X509_NAME* n = X509_get_subject_name(cert.get());
  // The -1 arguments take the length from the terminating zero and append the entry at the end of
  // the name, so TEAM123456 stays ahead of Second.
  X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("TEAM123456"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Second"), -1, -1, 0);
  // The subject was changed after MakeCert had signed the certificate, so it is signed again.
  // X509_sign returns the signature's size, or 0 on failure.
  ASSERT_GT(X509_sign(cert.get(), k.get(), EVP_sha256()), 0);
  struct KeySigner : crypto::DigestSigner {
    // Borrowed, not owned: the test's own k must outlive every signing call made through this
    // object.
    EVP_PKEY* k;
    crypto::PublicKey Public() const override { return crypto::PublicKey::FromEVP(k); }
    base::Result<base::Bytes> Sign(base::ByteSpan digest, crypto::Hash) override {
      crypto::PKeyCtxPtr c(EVP_PKEY_CTX_new(k, nullptr));
      size_t len = 0;
      // With a null output buffer, EVP_PKEY_sign only reports the largest size the signature can
      // have. The input is already a digest and is signed as it stands.
      if (EVP_PKEY_sign_init(c.get()) <= 0 || EVP_PKEY_sign(c.get(), nullptr, &len, digest.data(), digest.size()) <= 0) {
        return base::Fail("sign");
      }
      base::Bytes out(len);
      if (EVP_PKEY_sign(c.get(), out.data(), &len, digest.data(), digest.size()) <= 0) return base::Fail("sign");
      // A DER-encoded ECDSA signature varies in length: for P-256 up to 72 bytes are reserved,
      // often fewer are written, and the unused tail must go.
      out.resize(len);
      return out;
    }
  };
  auto ks = std::make_shared<KeySigner>();
  ks->k = k.get();
  ou.key = ks;
  ou.certs = {crypto::CertDER(cert.get())};
  std::string path = ou.write(image());
  ASSERT_TRUE(ou.sign(path));
  auto m = ParseMachO(path);
  auto [off, size] = m->FindCodeSignatureLC();
  auto cd = FindBlobInSuperBlob(m->data.subspan(off, size), 0);
  ASSERT_TRUE(cd);
  // The team ID's offset, counted from the start of the code directory; 0 means there is none.
  uint32_t team = be32(*cd, 48);
  ASSERT_NE(team, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cd->data() + team)), "TEAM123456");
  EXPECT_TRUE(ou.verify(path).Valid);
  EXPECT_EQ(ou.verify(path).Signer, "Test Signer");
}

// Signing reads the image's pages from the file and copies what it does not
// change: the bytes written must stay what the whole-image rebuild gave, for an
// image of several read chunks whose code ends off a page and off 16 bytes,
// signed afresh and then signed again over its old signature. A fixed Ed25519
// key, certificate and clock make the output one value.
TEST(AppleSign, OutputBytesStayTheSameForAFixedKeyAndTime) {
  uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = uint8_t(i * 3 + 11);
  crypto::PKeyPtr pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
  ASSERT_TRUE(pk);
  // Needs pk, so it has to come before the move into the signer on the next line.
  std::vector<base::Bytes> certs{crypto::CertDER(tolvane::testing::MakeCert(pk.get()).get())};
  // Ed25519 signatures are deterministic. ECDSA normally draws a random number for each signature,
  // and the digests below would then differ from run to run.
  std::shared_ptr<crypto::DigestSigner> key = crypto::NewMemorySigner(std::move(pk));
  KeyFunc keyFunc = [&](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, certs}; };
  base::ScopedClock clock([] { return base::FromUnix(1767225600); });

  // 4093 is 3 short of a page and leaves 13 when divided by 16, so both the last page and the
  // alignment are uneven.
  base::Bytes b = bigImage(20 * 1024 * 1024 + 4093);

  tolvane::testing::TempDir tmp;
  std::string in = tmp.File("tool"), once = tmp.File("once"), twice = tmp.File("twice");
  ASSERT_TRUE(base::WriteFile(in, b));
  SignOpts opts;
  auto res = Signer().Sign(base::Context::Background(), {in, once}, keyFunc, opts);
  ASSERT_THAT(res, IsOk());
  // The input of the second signing already has a signature and would be refused without this.
  opts.Force = true;
  res = Signer().Sign(base::Context::Background(), {once, twice}, keyFunc, opts);
  ASSERT_THAT(res, IsOk());
  auto hex = [](const std::string& p) { return base::HexEncode(*crypto::Digest(crypto::Hash::SHA256, *base::ReadFile(p))); };
  // These cover the whole file, so any change to the headers, padding, page hashes or CMS bytes
  // alters them.
  EXPECT_EQ(hex(once), "2bceb6964757688952641cf815a2af90a50951b0d190d10725a6af3c492378d4");
  EXPECT_EQ(hex(twice), "d5151a4fe81ca65ee96f50a66337b917dc2cc525c1cd23ccce30e2a5cce3a0d9");

  // Verify reads the code in chunks too: a change deep inside is found at its page.
  auto v = Signer().Verify(base::Context::Background(), twice, VerifyOpts{});
  ASSERT_THAT(v, IsOk());
  EXPECT_TRUE(v->Valid) << v->Error;
  base::Bytes changed = *base::ReadFile(twice);
  // 13 MiB is 0xD00000, and divided by 4096 that is slot 3328; the extra 5 bytes stay within the
  // page.
  changed[13 * 1024 * 1024 + 5] ^= 0x40;
  std::string bad = tmp.File("bad");
  ASSERT_TRUE(base::WriteFile(bad, changed));
  v = Signer().Verify(base::Context::Background(), bad, VerifyOpts{});
  ASSERT_THAT(v, IsOk());
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Error, "page hash mismatch at slot 3328 (page offset 0xD00000)");
}

// The same for a fat file whose slices each span several read chunks, the
// second at a 16 KiB alignment: every slice is rebuilt where the whole-file
// rebuild put it, the fat header last.
TEST(AppleSign, FatOutputBytesStayTheSameForAFixedKeyAndTime) {
  uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = uint8_t(i * 5 + 7);
  crypto::PKeyPtr pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
  ASSERT_TRUE(pk);
  std::vector<base::Bytes> certs{crypto::CertDER(tolvane::testing::MakeCert(pk.get()).get())};
  std::shared_ptr<crypto::DigestSigner> key = crypto::NewMemorySigner(std::move(pk));
  KeyFunc keyFunc = [&](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, certs}; };
  base::ScopedClock clock([] { return base::FromUnix(1767225600); });

  // Different start values and fills give the slices different contents, so data copied from the
  // wrong slice would change the digests.
  auto fat = BuildFatBinary({FatArch{0x01000007, 3, 0, 0, 12}, FatArch{0x0100000C, 0, 0, 0, 14}},
                            {bigImage(9 * 1024 * 1024 + 1001, 7, 0x01000007, 7), bigImage(6 * 1024 * 1024 + 333, 8, 0x0100000C, 8)});
  ASSERT_TRUE(fat);

  tolvane::testing::TempDir tmp;
  std::string in = tmp.File("fat"), once = tmp.File("once"), twice = tmp.File("twice");
  ASSERT_TRUE(base::WriteFile(in, *fat));
  SignOpts opts;
  auto res = Signer().Sign(base::Context::Background(), {in, once}, keyFunc, opts);
  ASSERT_THAT(res, IsOk());
  opts.Force = true;
  res = Signer().Sign(base::Context::Background(), {once, twice}, keyFunc, opts);
  ASSERT_THAT(res, IsOk());
  auto hex = [](const std::string& p) { return base::HexEncode(*crypto::Digest(crypto::Hash::SHA256, *base::ReadFile(p))); };
  EXPECT_EQ(hex(once), "21dc529b8c470e3ac441f667b0fb2060883f63850595b80e7c4deeddbca96153");
  EXPECT_EQ(hex(twice), "438207eaaf199ce107d0d2d9f08c74a6e880d391095933bae9c3b85febe25e0c");
  auto v = Signer().Verify(base::Context::Background(), twice, VerifyOpts{});
  ASSERT_THAT(v, IsOk());
  EXPECT_TRUE(v->Valid) << v->Error;
  base::Bytes changed = *base::ReadFile(twice);
  auto arches = ParseFatHeader(changed);
  ASSERT_TRUE(arches);
  // Uses the offset read from the signed file, since the slice may have moved. 5 MiB into it is
  // 0x500000, slot 1280, still inside the slice's 6 MiB of code.
  changed[(*arches)[1].Offset + 5 * 1024 * 1024] ^= 1;
  std::string bad = tmp.File("bad");
  ASSERT_TRUE(base::WriteFile(bad, changed));
  v = Signer().Verify(base::Context::Background(), bad, VerifyOpts{});
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Error, "fat slice 1: page hash mismatch at slot 1280 (page offset 0x500000)");
}

// The code is read after the headers, so another process can shorten or
// lengthen the file meanwhile: signing and verifying then fail, naming the
// change (reading past the new end never faults), and signing leaves nothing.
TEST(AppleSign, AFileThatChangesSizeWhileItIsReadIsAnError) {
  Fixture fx;
  const base::Bytes b = bigImage(12 * 1024 * 1024 + 100);
  struct Case {
    std::string what;
    off_t newSize;  // -1: the same size, a byte rewritten a second later
  };
  for (const Case& c : std::initializer_list<Case>{
           {"cut in the middle", 6 * 1024 * 1024},
           {"cut inside the first chunk", 40000},
           {"cut to nothing", 0},
           {"grown", off_t(b.size()) + 4096},
           {"rewritten in place", -1},
       }) {
    // A new directory for each case, so the listing at the end shows only what this case left
    // behind.
    tolvane::testing::TempDir dir;
    std::string in = dir.File("tool"), out = dir.File("signed");
    ASSERT_TRUE(base::WriteFile(in, b));
    // Opened before the file is changed and handed to signFile below, which puts the change
    // between the reading of the headers and that of the code. sparse must hold, or the case would
    // not test late reading.
    auto img = ImageFile::Open(in);
    ASSERT_THAT(img, IsOk());
    ASSERT_TRUE((*img)->sparse()) << c.what;
    if (c.newSize >= 0) {
      ASSERT_EQ(::truncate(in.c_str(), c.newSize), 0);
    } else {
      struct stat st {};
      // Taken before the rewrite, so the new modification time is the original one plus a second.
      // With the size unchanged, that time is what sets the file apart.
      ASSERT_EQ(::stat(in.c_str(), &st), 0);
      base::Bytes changed = b;
      changed[8 * 1024 * 1024] ^= 1;
      ASSERT_TRUE(base::WriteFile(in, changed));
      // Set apart from the write before, whatever the clock's granularity.
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      times[1].tv_sec += 1;
      ASSERT_EQ(::utimensat(AT_FDCWD, in.c_str(), times, 0), 0);
    }
    SignOpts o;
    auto r = signFile(base::Context::Background(), {in, out}, *img, fx.keyFunc, o);
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r, StatusIs(ErrFileChanged)) << c.what;
    EXPECT_FALSE(base::PathExists(out)) << c.what;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
    // Only the input may remain: neither the output nor a temporary file.
    EXPECT_EQ(left, std::vector<std::string>{"tool"}) << c.what;
  }

  std::string in = fx.write(b, "signed-tool");
  ASSERT_TRUE(fx.sign(in));
  const base::Bytes signedImg = *base::ReadFile(in);
  // One cut and the smallest possible growth: truncate to a larger size appends a zero byte.
  for (off_t newSize : {off_t(6 * 1024 * 1024), off_t(signedImg.size()) + 1}) {
    // Restores the full file, which the previous round left with another size.
    ASSERT_TRUE(base::WriteFile(in, signedImg));
    auto img = ImageFile::Open(in);
    ASSERT_TRUE(img);
    ASSERT_EQ(::truncate(in.c_str(), newSize), 0);
    auto v = verifyFile(in, in, *img);
    // A changed file has to be an error, not a result with Valid false, which would blame the
    // signature.
    ASSERT_FALSE(v) << newSize << ": " << (v ? v->Error : "");
    EXPECT_THAT(v, StatusIs(ErrFileChanged));
  }
}

}  // namespace
}  // namespace tolvane::signing::apple
