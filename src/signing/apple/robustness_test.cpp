// The Mach-O, signature and property-list readers over damaged input: each call
// returns a value or an error, and a change to signed code never verifies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "signing/apple/apple.h"
#include "signing/apple/internal.h"
#include "signing/apple/plist.h"
#include "support/mutate.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane::signing::apple {
namespace {

const tolvane::testing::ScopedHome kHome;

// Writes the lowest byte first, as the image's header fields are stored: 0x19 becomes 19 00 00 00.
// The index is not checked, so four bytes must exist from `at` on.
void le32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void le64(base::Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Builds a small 64-bit Mach-O image of 0x2100 bytes: a 32-byte header, a __TEXT segment command
// with one section (72 + 80 = 152 bytes) at offset 32, and a __LINKEDIT command of 72 bytes at
// 184. The offsets written below follow from these sizes, so a change to one command moves what
// comes after it.
base::Bytes image() {
  base::Bytes b(0x2100, 0);
  for (size_t i = 0x200; i < 0x2000; ++i) b[i] = uint8_t(i * 7);
  le32(b, 0, 0xFEEDFACF), le32(b, 4, 0x01000007), le32(b, 12, 2), le32(b, 16, 2), le32(b, 20, 152 + 72);
  le32(b, 32, 0x19), le32(b, 36, 152);
  std::memcpy(&b[40], "__TEXT", 6);
  le64(b, 32 + 48, 0x2000), le32(b, 32 + 64, 1);
  // The section's data starts at 0x200 while the commands end at 32 + 224 = 0x100. The gap leaves
  // room for the load command that signing adds.
  le64(b, 104 + 40, 0x10), le32(b, 104 + 48, 0x200);
  le32(b, 184, 0x19), le32(b, 188, 72);
  std::memcpy(&b[192], "__LINKEDIT", 10);
  // __LINKEDIT starts at 0x2000 and holds 0x100 bytes, so it ends exactly where the file does.
  le64(b, 184 + 32, 0x4000), le64(b, 184 + 40, 0x2000), le64(b, 184 + 48, 0x100);
  return b;
}

// Runs the readers over one damaged image. Most results are thrown away, because returning at all
// is what is being tested. A codeEnd of 0 turns off the check that changed code does not verify.
void readAll(const tolvane::testing::Mutation& m, base::ByteSpan seed, uint64_t codeEnd) {
  auto p = parseImage(std::make_shared<const base::Bytes>(m.data));
  // Refusing the image is as good an outcome as reading it.
  if (!p) return;
  for (const MachOFile& f : p->images) {
    (void)f.HasCodeSignature();
    auto [off, size] = f.FindCodeSignatureLC();
    (void)off, (void)size;
    (void)f.textSegment();
    (void)f.firstDataOffset();
    (void)f.checkSignable();
    (void)f.existingMetadata();
    (void)cdhash(f);
    imageCheck c = checkSignedImage(f, std::nullopt, std::nullopt, false, nullptr);
    // Damage confined to the signature may leave it valid, for instance in the zeros that pad it,
    // so only a change before codeEnd counts as a failure.
    if (c.valid && codeEnd > 0 && tolvane::testing::ChangedSome(m, seed, 0, codeEnd)) {
      ADD_FAILURE() << "changed code verified after " << m.what;
    }
    // updateLoadCommands writes in place, so it gets a copy and the shared image stays as it was
    // for the next slice.
    base::Bytes copy(f.data.begin(), f.data.end());
    (void)f.updateLoadCommands(copy, uint32_t(copy.size()), 16);
  }
}

TEST(AppleRobustness, MutatedImagesAreReadOrRefused) {
  tolvane::testing::TempDir tmp;
  std::string path = tmp.File("img");
  ASSERT_TRUE(base::WriteFile(path, image()));
  std::shared_ptr<crypto::DigestSigner> key(tolvane::testing::GenerateSigner("P-256"));
  KeyFunc kf = [&](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, {}}; };
  // The request names no output, so the file is signed in place and read back below.
  ASSERT_TRUE(Signer().Sign(base::Context::Background(), {path}, kf, SignOpts{}));
  base::Bytes signedImg = *base::ReadFile(path);
  // The signed code ends where the signature starts.
  tolvane::testing::ForEachMutation(signedImg, 0xA991E, tolvane::testing::RobustnessIterations(1500),
                                    [&](const tolvane::testing::Mutation& m) { readAll(m, signedImg, 0x2100); }, false, true);
  // The same signed image serves as both slices. An alignment of 12 means 2^12, so the first slice
  // starts at 4096, after 48 bytes of header and a gap.
  auto fat = BuildFatBinary({FatArch{7, 3, 0, 0, 12}, FatArch{0x0100000C, 0, 0, 0, 12}}, {signedImg, signedImg});
  ASSERT_TRUE(fat);
  // The code check is off here: the fat header and the gaps between slices are not covered by the
  // page hashes, so a change there may rightly leave the slices valid.
  tolvane::testing::ForEachMutation(*fat, 0xFA7, tolvane::testing::RobustnessIterations(800),
                                    [&](const tolvane::testing::Mutation& m) { readAll(m, *fat, 0); }, false, true);
}

// Everything the queries answer, and what checking the signature says.
std::string summary(const base::Result<parsedImage>& p) {
  // A refusal is reduced to its message, so two parses agree only if they fail with the same
  // words.
  if (!p) return "error: " + p.error().Message();
  std::string out;
  for (const MachOFile& f : p->images) {
    auto [off, size] = f.FindCodeSignatureLC();
    auto [textOff, textSize] = f.textSegment();
    out += base::Sprintf("code %d cmds %d signed %v sig %d+%d text %d+%d data %d extent %d/%d reach %d; ", f.codeSize,
                         f.ncmds, f.HasCodeSignature(), off, size, textOff, textSize, f.firstDataOffset(),
                         f.commandsExtent().first, f.commandsExtent().second, f.headerReach(UINT64_MAX));
    auto st = f.checkSignable();
    out += st ? "signable; " : st.error().Message() + "; ";
    auto md = f.existingMetadata();
    out += md ? base::Sprintf("flags %d runtime %d exec %d ent %d/%d; ", md->flags, md->runtime, md->execSegFlags,
                              md->entitlements ? md->entitlements->size() : 0,
                              md->entitlementsDER ? md->entitlementsDER->size() : 0)
              : md.error().Message() + "; ";
    auto h = cdhash(f);
    out += h ? base::HexEncode(*h) + "; " : h.error().Message() + "; ";
    imageCheck c = checkSignedImage(f, std::nullopt, std::nullopt, false, nullptr);
    // A failure to read the code is marked apart from a verdict on the signature, so the two
    // cannot compare equal.
    out += base::Sprintf("valid %v %s%s\n", c.valid, c.error, c.readError ? " (read error)" : "");
  }
  return out;
}

// Parsing reads only the headers, load commands and old signature of a file
// into memory and the code from the file: damage to those parts must give the
// answers that parsing the whole file in memory gives, and the same signed
// bytes (or the same error). The images are larger than what is read first.
TEST(AppleRobustness, DamagedFilesReadInPartsAnswerAsWhole) {
  // A fixed Ed25519 key gives the same signature for the same input, which the byte comparison of
  // two separate signings relies on.
  uint8_t seedKey[32];
  for (int i = 0; i < 32; ++i) seedKey[i] = uint8_t(i + 1);
  crypto::PKeyPtr pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seedKey, sizeof seedKey));
  ASSERT_TRUE(pk);
  // Has to come before the next statement, which moves the private key into the signer.
  std::vector<base::Bytes> certs{crypto::CertDER(tolvane::testing::MakeCert(pk.get()).get())};
  std::shared_ptr<crypto::DigestSigner> key = crypto::NewMemorySigner(std::move(pk));
  KeyFunc kf = [&](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, certs}; };
  // Holds the time still, so signing twice at different moments does not change the output.
  base::ScopedClock clock([] { return base::FromUnix(1767225600); });
  // signImage takes a loaded key, whereas signFile loads its own through kf; both end up with the
  // same key and certificate.
  auto signingKey = loadKey(base::Context::Background(), kf);
  ASSERT_TRUE(signingKey);

  tolvane::testing::TempDir tmp;
  const std::string path = tmp.File("tool"), out = tmp.File("signed");
  base::Bytes unsignedThin;
  auto big = [&](size_t size) {
    base::Bytes b = image();
    b.resize(size);
    // The second term changes every 512 bytes, so neighbouring pages differ and a chunk read from
    // the wrong place would show.
    for (size_t i = 0x2100; i < size; ++i) b[i] = uint8_t(i * 13 + (i >> 9));
    // The segment runs from 0x2000 to the end, with its memory size rounded up to whole pages: for
    // 204807 bytes the file size is 196615 and the memory size 200704.
    le64(b, 184 + 32, (size - 0x2000 + 0xFFF) & ~size_t(0xFFF)), le64(b, 184 + 48, size - 0x2000);
    EXPECT_TRUE(base::WriteFile(path, b));
    // Kept from the first call, before signing; the smaller image built later leaves it alone.
    if (unsignedThin.empty()) unsignedThin = b;
    EXPECT_TRUE(Signer().Sign(base::Context::Background(), {path}, kf, SignOpts{}));
    return *base::ReadFile(path);
  };
  const base::Bytes thin = big(200 * 1024 + 7);
  auto fat = BuildFatBinary({FatArch{7, 3, 0, 0, 12}, FatArch{0x0100000C, 0, 0, 0, 14}}, {thin, big(90 * 1024)});
  ASSERT_TRUE(fat);
  const uint32_t sigOff = parseMachOData("", std::make_shared<const base::Bytes>(thin))->FindCodeSignatureLC().first;
  ASSERT_GT(sigOff, 64u * 1024) << "the old signature lies past what is read first";

  int signs = 0;
  // An ASSERT in here leaves the lambda, not the test, so the remaining mutations still run.
  auto check = [&](const base::Bytes& data, const std::string& what) {
    // A new file each time: rewriting one in place makes the file system
    // flush it on close.
    ::unlink(path.c_str());
    ASSERT_TRUE(base::WriteFile(path, data));
    auto whole = std::make_shared<const base::Bytes>(data);
    auto img = ImageFile::Open(path);
    ASSERT_TRUE(img) << what;
    // One side reads parts of the file on demand, the other has the bytes in memory; even their
    // error texts must agree.
    EXPECT_EQ(summary(parseImage(*img)), summary(parseImage(whole))) << what;
    // Signing costs a flush of the output: a few of the damaged images that
    // still sign.
    if (signs >= 6) return;
    SignOpts force;
    // Several of the inputs already carry a signature and would otherwise be refused with
    // ErrAlreadySigned.
    force.Force = true;
    if (!checkImage(whole, force)) return;
    ++signs;
    // The identifier "tool" has to match the base name of `path`, since signFile derives it from
    // there and it becomes part of the signed bytes.
    auto inMemory = signImage(base::Context::Background(), whole, *signingKey, "tool", CodeDirOpts{}, force);
    auto streamed = signFile(base::Context::Background(), {path, out}, *img, kf, force);
    ASSERT_EQ(bool(inMemory), bool(streamed)) << what << ": " << (inMemory ? streamed.error() : inMemory.error()).Message();
    if (!inMemory) {
      // signFile puts the format and path in front of the message and signImage does not, so just
      // the tail can be compared.
      EXPECT_TRUE(streamed.error().Message().ends_with(inMemory.error().Message())) << what;
      return;
    }
    EXPECT_EQ(*base::ReadFile(out), *inMemory) << what;
  };
  // Damage where parsing reads: the headers and commands of a thin image
  // (unsigned and signed) and of a fat file's slices, the fat records, and an
  // old signature.
  struct Region {
    // `from` and `to` are a half-open range in `file`, which is borrowed and must outlive the
    // loop.
    const base::Bytes* file;
    size_t from, to;
    uint64_t rngSeed;
    bool der;
  };
  const uint64_t slice1 = ParseFatHeader(*fat)->at(1).Offset;
  for (const Region& r : std::initializer_list<Region>{
           {&unsignedThin, 0, 0x400, 0x5EED0, false},
           {&thin, 0, 0x400, 0x5EED1, false},
           {&thin, sigOff, thin.size(), 0x5EED2, true},
           {&*fat, 0, 0x400, 0x5EED3, false},
           {&*fat, slice1, slice1 + 0x400, 0x5EED4, false},
       }) {
    base::ByteSpan part = base::ByteSpan(*r.file).subspan(r.from, r.to - r.from);
    tolvane::testing::Mutator mut(part, r.rngSeed, r.der, true);
    for (int i = 0; i < tolvane::testing::RobustnessIterations(250); ++i) {
      tolvane::testing::Mutation m = mut.Next();
      // The file is put together again from the part before the region, the damaged piece and the
      // part after it, so the piece may have a different length.
      base::Bytes data(r.file->begin(), r.file->begin() + ptrdiff_t(r.from));
      data.insert(data.end(), m.data.begin(), m.data.end());
      data.insert(data.end(), r.file->begin() + ptrdiff_t(r.to), r.file->end());
      check(data, base::Sprintf("%s in [%d, %d)", m.what, r.from, r.to));
    }
  }
  // The early return in check caps the count at 6. Fewer would mean that too few damaged images
  // could still be signed for the comparison to say much.
  EXPECT_EQ(signs, 6);
}

TEST(AppleRobustness, MutatedPropertyListsAreReadOrRefused) {
  // Holds nested containers, text, numbers, a boolean and data, so damage can land in different
  // branches of the reader.
  std::string seed = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>App</string>
<key>list</key><array><integer>1</integer><true/><data>aGVsbG8=</data><dict><key>k</key><real>1.5</real></dict></array>
</dict></plist>)";
  // Nothing is asserted about the results: a value, an error or an empty string will do, as long
  // as both calls return.
  tolvane::testing::ForEachMutation(base::AsBytes(seed), 0x9115, tolvane::testing::RobustnessIterations(3000),
                                    [](const tolvane::testing::Mutation& m) {
                                      (void)parsePlist(m.data);
                                      (void)infoPlistString(m.data, "CFBundleExecutable");
                                    },
                                    false, false);
}

}  // namespace
}  // namespace tolvane::signing::apple
