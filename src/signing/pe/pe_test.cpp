/*
 * Checks PE signing from the header parser up to whole runs of Sign, Verify and Inspect on files
 * in a temporary directory. The images come from MakePE, often with a few bytes patched at fixed
 * offsets from the PE header at 0x80, and the expected digests and checksums are worked out here
 * independently of the signer. The streamed output is compared byte for byte with what
 * InjectSignature builds in memory, so the two ways of writing a signature must change together.
 * One test drives StagedImage directly in the order it needs: Create, the digest pass, Finish,
 * Written, Land. Error texts are compared literally in many places, so rewording a message in the
 * signer fails tests here.
 */
#include "signing/pe/pe.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/file.h"
#include "base/format.h"
#include "crypto/der/der.h"
#include "crypto/hash.h"
#include "crypto/selfsigned.h"
#include "crypto/x509.h"
#include "integration/pe_fixtures.h"
#include "signing/cms/cms.h"
#include "signing/pe/internal.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::pe {
namespace {

using ::testing::HasSubstr;
using testing::get32;
using testing::MakePE;

// A signing key with the DER of a self-signed certificate for it. The key is shared because each
// KeyResult handed to the signer holds a pointer to it as well.
struct TestKey {
  std::shared_ptr<crypto::DigestSigner> key;
  base::Bytes cert;
};

// Builds a fresh key and signs a certificate for `cn` with it. The serial is a single byte, and
// Verify reports the default as "1".
TestKey makeKey(bool rsa, const std::string& cn, uint8_t serial = 1) {
  TestKey k{std::shared_ptr<crypto::DigestSigner>(testing::GenerateSigner(rsa ? "RSA" : "P-256")), {}};
  crypto::SelfSignedOptions o;
  o.Serial = {serial};
  k.cert = *crypto::SelfSignedCert(*k.key, cn, o);
  return k;
}

// Built on first use and then kept for the whole run, so key generation is paid for once and a
// certificate compared in one place is the same one that signed in another.
const TestKey& ecKey() {
  static TestKey k = makeKey(false, "PE Test EC");
  return k;
}
const TestKey& rsaKey() {
  static TestKey k = makeKey(true, "PE Test RSA");
  return k;
}

// Options that allow a file which already carries a signature to be signed again; without Force,
// Sign answers ErrAlreadySigned.
SignOpts forceOpts() {
  SignOpts o;
  o.Force = true;
  return o;
}

// The returned function keeps a reference to `k`, not a copy, so the TestKey must outlive it; the
// static keys do. Without a certificate the result carries a key alone, and the signer has to
// supply a certificate itself.
KeyFunc keyFunc(const TestKey& k, bool withCert = true) {
  return [&k, withCert](const base::Context&) -> base::Result<KeyResult> {
    KeyResult r{k.key, {}};
    if (withCert) r.Certs.push_back(k.cert);
    return r;
  };
}

// The checksum as the word-by-word fold computes it.
uint32_t referenceChecksum(base::Bytes img, size_t checksumOffset) {
  // The checksum field counts as zero in its own sum. `img` is taken by value, so the caller's
  // image keeps its field.
  for (int i = 0; i < 4; ++i) img[checksumOffset + i] = 0;
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < img.size(); i += 2) {
    sum += img[i] | (img[i + 1] << 8);
    // The carry is added back in after each word, which keeps the sum within 16 bits: 0xFFFF +
    // 0x0001 = 0x10000 folds to 0x0001.
    sum = (sum >> 16) + (sum & 0xFFFF);
  }
  // An odd last byte counts as the low half of a word whose high half is zero.
  if (img.size() & 1) {
    sum += img.back();
    sum = (sum >> 16) + (sum & 0xFFFF);
  }
  // The file length is added after the fold and is not folded itself, so the result can exceed 16
  // bits.
  return static_cast<uint32_t>((sum & 0xFFFF) + (sum >> 16) + img.size());
}

// The generator is seeded by the caller, so a failing length or case fails with the same bytes on
// the next run.
base::Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Gives each test an empty directory of its own, which lets listDir prove that no temporary file
// was left beside a target.
class PETest : public ::testing::Test {
 protected:
  // Writes or overwrites `name` in the test's directory and returns its full path, the form in
  // which Sign and Verify take it and in which their messages and JSON repeat it.
  std::string write(const std::string& name, const base::Bytes& data) {
    std::string p = tmp.File(name);
    EXPECT_TRUE(base::WriteFile(p, data));
    return p;
  }
  base::Bytes read(const std::string& p) { return *base::ReadFile(p); }
  // The names are sorted because readdir gives no order, and the tests compare the list with a
  // literal one.
  std::vector<std::string> listDir() {
    std::vector<std::string> out;
    DIR* d = opendir(tmp.path().c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  base::Result<VerifyResult> verify(const std::string& p) { return signer.Verify(ctx, p, {}); }

  testing::TempDir tmp;
  Signer signer;
  base::Context ctx = base::Context::Background();
};

// Most cases start from a valid image and spoil one field, so that the expected message can come
// from that check alone.
TEST(ParsePE, RefusesMalformedHeaders) {
  struct Case {
    std::string name;
    base::Bytes data;
    std::string want;
    bool unsupported = false;
  };
  std::vector<Case> cases;
  cases.push_back({"63 bytes", base::Bytes(63, 0), "pe: file too small"});
  base::Bytes short64(64, 0);
  short64[0] = 'M';
  short64[1] = 'Z';
  short64[60] = 0x3E;  // 62 + 4 > 64
  cases.push_back({"offset past end", short64, "pe: PE header offset out of bounds"});
  base::Bytes noMZ = MakePE();
  noMZ[0] = 'X';
  cases.push_back({"no MZ", noMZ, "pe: not a PE file (missing MZ)"});
  base::Bytes badSig = MakePE();
  // Byte 0x81 is the second of the four signature bytes. They become 'P' 'X' 0 0, which reads as
  // 0x00005850 in little-endian order.
  badSig[0x81] = 'X';
  cases.push_back({"bad signature", badSig, "pe: invalid PE signature 0x00005850"});
  base::Bytes badMagic = MakePE();
  // The optional header starts 24 bytes after the PE header: 4 bytes of signature and 20 of COFF
  // header. Its first two bytes are the magic, here 0x0107 instead of 0x010B or 0x020B.
  badMagic[0x80 + 24] = 0x07;
  badMagic[0x80 + 25] = 0x01;
  cases.push_back({"bad magic", badMagic, "pe: unknown optional header magic 0x0107"});
  base::Bytes truncated = MakePE();
  // Leaves one byte of the two-byte magic, so the optional header breaks off before its kind can
  // be read.
  truncated.resize(0x80 + 25);
  cases.push_back({"truncated", truncated, "pe: optional header truncated"});
  // The certificate table is the fifth data directory, index 4, so an image that declares four has
  // no entry to rewrite. That is a well-formed image the signer cannot handle, hence the
  // unsupported flag.
  cases.push_back({"four directories", MakePE({.dataDirs = 4}),
                   "pe: the optional header has 4 data directories and no certificate table entry: input not supported",
                   true});
  cases.push_back({"PE32+ with two directories", MakePE({.is64 = true, .dataDirs = 2}),
                   "pe: the optional header has 2 data directories and no certificate table entry: input not supported",
                   true});
  base::Bytes shortOpt = MakePE();
  // Sets SizeOfOptionalHeader. In PE32 the certificate entry takes bytes 128 to 136 of the
  // optional header (152 - 24 = 128), so a header of 120 bytes ends before it even though the
  // directory count still includes it.
  testing::put16(shortOpt, 0x80 + 20, 120);
  cases.push_back({"optional header too short", shortOpt,
                   "pe: the optional header (120 bytes) ends before the certificate table entry: input not supported",
                   true});
  base::Bytes outside = MakePE();
  // 0x3F8 + 0x10 = 1016 + 16 = 1032, which runs past the end of the image.
  testing::put32(outside, 0x80 + 152, 0x3F8);
  testing::put32(outside, 0x80 + 156, 0x10);
  cases.push_back({"table outside", outside, "pe: the certificate table (16 bytes at 1016) lies outside the file"});
  base::Bytes overlapping = MakePE();
  // These 16 bytes do lie within the file, but on top of the PE header itself. The parser must
  // refuse them too, since the digest and a new signature both treat the table's offset as the end
  // of the image proper.
  testing::put32(overlapping, 0x80 + 152, 0x80);
  testing::put32(overlapping, 0x80 + 156, 0x10);
  cases.push_back({"table over headers", overlapping, "pe: the certificate table (16 bytes at 128) lies outside the file"});

  for (const Case& c : cases) {
    auto f = ParsePE(c.data);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().Message(), c.want) << c.name;
    // Checked in both directions: malformed input must not be reported as merely unsupported, nor
    // the other way round.
    EXPECT_EQ(f.error().Is(ErrUnsupportedInput), c.unsupported) << c.name;
  }
}

TEST(ParsePE, ReadsBothKinds) {
  for (bool is64 : {false, true}) {
    base::Bytes img = MakePE({.is64 = is64});
    auto f = ParsePE(img);
    ASSERT_THAT(f, IsOk());
    EXPECT_EQ(f->Is64, is64);
    EXPECT_EQ(f->PEHeaderOffset, 0x80u);
    EXPECT_EQ(f->ChecksumOffset, 0x80u + 88);
    // The directories start 16 bytes later in PE32+ because four stack and heap sizes grow from 4
    // to 8 bytes each.
    EXPECT_EQ(f->CertTableOffset, 0x80u + (is64 ? 168 : 152));
    EXPECT_FALSE(f->HasSignature());
    // The same address, not just equal bytes: the parsed image is a view of the caller's buffer,
    // which must therefore stay alive.
    EXPECT_EQ(f->Data.data(), img.data());
  }
}

TEST(Checksum, MatchesTheWordFoldForAnyLengthAndSplit) {
  // Even and odd lengths, because an odd one ends in half a word.
  for (size_t n : {64u, 65u, 1000u, 1001u, 4097u, 100003u}) {
    base::Bytes img = randomBytes(n, static_cast<unsigned>(n));
    uint32_t want = referenceChecksum(img, 40);
    EXPECT_EQ(ImageChecksum(img, 40), want) << n;
    // A header at an odd offset puts the field across two words.
    EXPECT_EQ(ImageChecksum(img, 41), referenceChecksum(img, 41)) << n;
    // Pieces of odd sizes at odd offsets add up to the same.
    ChecksumSum s;
    for (size_t off = 0; off < n;) {
      // The piece length follows from the offset: 1 byte at 0, then 32 at 1, then 27 at 33, then
      // on from 60. Pieces thus begin at odd and even offsets, and the minimum of 1 makes the loop
      // end.
      size_t len = std::min<size_t>(n - off, 1 + (off * 31) % 997);
      s.Add(off, base::ByteSpan(img).subspan(off, len));
      off += len;
    }
    const uint8_t zeros[4] = {};
    // The pieces were added with the random bytes of the checksum field in them. Swapping those
    // four for zeros afterwards must give the same sum as never having added them, which is what
    // lets a signer patch headers it has already summed.
    s.Replace(40, base::ByteSpan(img).subspan(40, 4), zeros);
    EXPECT_EQ(s.Finish(n), want) << n;
  }
  // All zeros, and words that sum to a multiple of 0xFFFF.
  EXPECT_EQ(ImageChecksum(base::Bytes(100, 0), 40), 100u);
  // The only non-zero word is 0xFFFF, which is 0 modulo 0xFFFF. The word fold leaves it at 0xFFFF,
  // so the checksum is 65535 + 100 = 65635; a plain remainder would wrongly give 100.
  base::Bytes ff(100, 0);
  ff[0] = 0xFF;
  ff[1] = 0xFF;
  EXPECT_EQ(ImageChecksum(ff, 40), referenceChecksum(ff, 40));
}

TEST(AuthenticodeHash, UnsignedImageIsPaddedToEight) {
  base::Bytes img = MakePE({.length = 1001});
  auto f = ParsePE(img);
  ASSERT_TRUE(f.has_value());
  auto got = f->AuthenticodeHash();
  ASSERT_TRUE(got.has_value());
  // The digest input written out by hand: the image without the 4-byte checksum at +88 and the
  // 8-byte certificate entry at +152, the two header fields that signing changes.
  base::Bytes want;
  want.insert(want.end(), img.begin(), img.begin() + 0x80 + 88);
  want.insert(want.end(), img.begin() + 0x80 + 92, img.begin() + 0x80 + 152);
  want.insert(want.end(), img.begin() + 0x80 + 160, img.end());
  // 1001 rounds up to 1008, so seven zeros are hashed as though they were already in the file.
  want.insert(want.end(), 7, 0);
  EXPECT_EQ(*got, *crypto::Digest(crypto::Hash::SHA256, want));

  // A 1500-byte DER: four bytes of padding, dwLength 1512, table at 1008.
  base::Bytes der(1500, 0x42);
  auto out = f->InjectSignature(der);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1008u + 8 + 1504);
  EXPECT_EQ(base::Bytes(out->begin() + 1001, out->begin() + 1008), base::Bytes(7, 0));
  EXPECT_EQ(get32(*out, 1008), 1512u);
  // Revision and type read as one little-endian word: 0x0200 in the low half and 0x0002 in the
  // high half.
  EXPECT_EQ(get32(*out, 1012), 0x00020200u);
  EXPECT_EQ(base::Bytes(out->end() - 4, out->end()), base::Bytes(4, 0));
  EXPECT_EQ(get32(*out, 0x80 + 152), 1008u);
  EXPECT_EQ(get32(*out, 0x80 + 156), 1512u);
  EXPECT_EQ(get32(*out, 0x80 + 88), referenceChecksum(*out, 0x80 + 88));

  // The signed image hashes the bytes up to the table, with no padding.
  auto signedF = ParsePE(*out);
  ASSERT_TRUE(signedF.has_value());
  EXPECT_TRUE(signedF->HasSignature());
  // The digests must agree: the seven zeros are now real bytes before the table, and the table
  // itself is left out. If they differed, no signature over an unaligned image could verify once
  // stored.
  EXPECT_EQ(*signedF->AuthenticodeHash(), *got);
}

TEST(AuthenticodeHash, AlignedImageGetsNoPadding) {
  base::Bytes img = MakePE({.length = 1024});
  auto f = ParsePE(img);
  base::Bytes want;
  want.insert(want.end(), img.begin(), img.begin() + 0x80 + 88);
  want.insert(want.end(), img.begin() + 0x80 + 92, img.begin() + 0x80 + 152);
  want.insert(want.end(), img.begin() + 0x80 + 160, img.end());
  EXPECT_EQ(*f->AuthenticodeHash(), *crypto::Digest(crypto::Hash::SHA256, want));
  // 1024 is already a multiple of 8, so the table starts right at the old end of the image.
  auto out = f->InjectSignature(base::Bytes(16, 1));
  EXPECT_EQ(get32(*out, 0x80 + 152), 1024u);
}

TEST_F(PETest, SignsAndVerifiesWithEveryKeyKind) {
  struct Case {
    std::string name;
    const TestKey& key;
    bool withCert;
    bool is64;
    uint32_t length;
    std::string signer, keyType;
  };
  // The last case passes a key without a certificate and expects the signer name "tolvane" from
  // the certificate the signer makes. Its length of 1001 also sends padding through the full
  // signing path.
  for (const Case& c : std::initializer_list<Case>{
           {"ec PE32", ecKey(), true, false, 0x400, "PE Test EC", "ECDSA P-256"},
           {"rsa PE32+", rsaKey(), true, true, 0x600, "PE Test RSA", "RSA 2048"},
           {"throw-away certificate", ecKey(), false, false, 1001, "tolvane", "ECDSA P-256"},
       }) {
    base::Bytes img = MakePE({.is64 = c.is64, .length = c.length});
    std::string p = write("a.exe", img);
    auto res = signer.Sign(ctx, {p}, keyFunc(c.key, c.withCert), {});
    ASSERT_THAT(res, IsOk()) << c.name;
    // Compared as text, so the order of the JSON keys is part of what is fixed here.
    EXPECT_EQ(res->ToJSON().dump(), R"({"format":"authenticode","file":")" + p + R"(","signed":true})");
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
    // Nothing but the target may remain; the staged file must have been renamed over it, not
    // copied.
    EXPECT_EQ(listDir(), std::vector<std::string>{"a.exe"}) << c.name;

    auto v = verify(p);
    ASSERT_TRUE(v.has_value()) << c.name;
    EXPECT_TRUE(v->Valid) << c.name << ": " << v->Error;
    EXPECT_EQ(v->Signer, c.signer) << c.name;
    EXPECT_EQ(v->SignerKeyType, c.keyType) << c.name;
    EXPECT_EQ(v->SignerSerial, "1") << c.name;
    EXPECT_EQ(v->SignerFingerprint.size(), 64u) << c.name;

    // The streamed output is exactly what the in-memory road builds.
    base::Bytes out = read(p);
    auto signedF = ParsePE(out);
    ASSERT_TRUE(signedF.has_value());
    auto sig = signedF->SignatureBytes();
    ASSERT_TRUE(sig.has_value() && sig->has_value());
    // SignatureBytes returns the DER together with its zero padding. The DER's own length tells
    // where it ends, so InjectSignature gets the bare signature and adds the padding itself.
    size_t derLen = crypto::der::ParseFirst(**sig)->full.size();
    auto again = ParsePE(img)->InjectSignature(base::ByteSpan(**sig).first(derLen));
    // Covers headers, body, padding, table and checksum at once. The signature bytes are taken
    // from the output rather than made anew, so the comparison does not depend on signing being
    // repeatable.
    EXPECT_EQ(*again, out) << c.name;
    EXPECT_EQ(get32(out, 0x80 + 88), referenceChecksum(out, 0x80 + 88)) << c.name;
  }
}

TEST_F(PETest, LargeImageStreamsInChunks) {
  // Two whole chunks (written with direct I/O where the file system allows it)
  // and an unaligned tail.
  base::Bytes img = MakePE({.length = static_cast<uint32_t>(2 * kChunkSize + 1001)});
  std::string p = write("big.exe", img);
  ASSERT_TRUE(signer.Sign(ctx, {p}, keyFunc(rsaKey()), {}).has_value());
  base::Bytes out = read(p);
  auto sig = **ParsePE(out)->SignatureBytes();
  size_t derLen = crypto::der::ParseFirst(sig)->full.size();
  EXPECT_EQ(*ParsePE(img)->InjectSignature(base::ByteSpan(sig).first(derLen)), out);
  EXPECT_EQ(get32(out, 0x80 + 88), referenceChecksum(out, 0x80 + 88));
  EXPECT_TRUE(verify(p)->Valid);
  EXPECT_EQ(listDir(), std::vector<std::string>{"big.exe"});
}

TEST_F(PETest, ChangedBytesBreakTheSignatureButTheChecksumDoesNot) {
  std::string p = write("a.exe", MakePE());
  ASSERT_TRUE(signer.Sign(ctx, {p}, keyFunc(ecKey()), {}).has_value());
  base::Bytes good = read(p);

  base::Bytes section = good;
  // 0x300 lies after the certificate entry, which ends at 0x120, and before the table at 0x400, so
  // this bit is covered by the digest.
  section[0x300] ^= 0x01;
  auto v = verify(write("section.exe", section));
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->Valid);
  EXPECT_THAT(v->Error, HasSubstr("does not match its signature"));
  EXPECT_EQ(v->Signer, "PE Test EC");  // the signature itself still verifies

  base::Bytes checksum = good;
  // The checksum field is left out of the digest, and Verify does not hold a wrong checksum
  // against the file either.
  checksum[0x80 + 88] ^= 0xFF;
  v = verify(write("checksum.exe", checksum));
  EXPECT_TRUE(v->Valid) << v->Error;
}

TEST_F(PETest, DataAfterTheTableIsNeverValid) {
  std::string p = write("a.exe", MakePE());
  ASSERT_TRUE(signer.Sign(ctx, {p}, keyFunc(ecKey()), {}).has_value());
  // Zeros are refused as firmly as other bytes. Verify is stricter here than re-signing, which
  // drops trailing zeros and goes on.
  for (uint8_t extra : {0x00, 0x4D}) {
    base::Bytes img = read(p);
    img.insert(img.end(), 16, extra);
    auto v = verify(write("trailing.exe", img));
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->Valid);
    EXPECT_EQ(v->Error, "pe: data follows the signature: 16 bytes after the certificate table are not signed");
  }
}

TEST_F(PETest, VerifyNamesTheCertificateThatVerified) {
  // A signature whose first carried certificate is not the signer's.
  TestKey other = makeKey(false, "Not The Signer", 2);
  base::Bytes img = MakePE();
  std::string p = write("a.exe", img);
  KeyFunc withChain = [&](const base::Context&) -> base::Result<KeyResult> {
    return KeyResult{ecKey().key, {ecKey().cert, other.cert}};
  };
  ASSERT_TRUE(signer.Sign(ctx, {p}, withChain, {}).has_value());
  auto sig = **ParsePE(read(p))->SignatureBytes();
  // Cuts off the zero padding so that `sig` is exactly one DER element, to be edited and injected
  // again.
  sig.resize(crypto::der::ParseFirst(sig)->full.size());

  namespace der = crypto::der;
  // Walks ContentInfo to the certificates: the content type OID, then the explicit [0], then
  // SignedData, whose version, digest algorithms and encapsulated content are skipped to reach the
  // certificate set, also tagged [0].
  der::Reader ci(sig);
  auto seq = ci.ReadSequence();
  ASSERT_TRUE(seq->ReadOID().has_value());
  auto explicit0 = seq->Enter(der::ContextConstructed(0));
  auto sd = explicit0->ReadSequence();
  ASSERT_TRUE(sd->Skip() && sd->Skip() && sd->Skip());
  auto certs = sd->Read(der::ContextConstructed(0));
  ASSERT_TRUE(certs.has_value());
  der::Reader cr(certs->content);
  auto first = cr.Read(), second = cr.Read();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Both certificates go back in the opposite order. Their total length is unchanged, so the
  // lengths of the enclosing elements still hold and the bytes can be overwritten in place.
  base::Bytes swapped(second->full.begin(), second->full.end());
  swapped.insert(swapped.end(), first->full.begin(), first->full.end());
  base::Bytes changed = sig;
  // The reader's content points into `sig`, so the difference of the two pointers is the offset of
  // the set, and it holds for `changed`, a copy of the same size. The certificates are not among
  // the bytes the signer signed, so the signature survives the swap.
  std::copy(swapped.begin(), swapped.end(), changed.begin() + (certs->content.data() - sig.data()));
  ASSERT_EQ(cms::ParseSignerCerts(changed).size(), 2u);
  ASSERT_EQ(crypto::SubjectCommonName(cms::ParseSignerCerts(changed)[0].get()), "Not The Signer");

  auto v = verify(write("swapped.exe", *ParsePE(img)->InjectSignature(changed)));
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Valid) << v->Error;
  // The name and fingerprint must come from the certificate whose key verified, not from the first
  // in the set.
  EXPECT_EQ(v->Signer, "PE Test EC");
  EXPECT_EQ(v->SignerFingerprint, crypto::Fingerprint(ecKey().cert));
}

TEST_F(PETest, BrokenTablesAreReportedNotFailed) {
  base::Bytes img = MakePE();
  // dwLength below 8.
  base::Bytes signedImg = *ParsePE(img)->InjectSignature(base::Bytes(32, 0x30));
  // The table of this image starts at 0x400, so this overwrites dwLength with a value smaller than
  // the 8-byte header it has to include.
  testing::put32(signedImg, 0x400, 4);
  auto v = verify(write("short.exe", signedImg));
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->Valid);
  // Stands in for a signer name when no certificate could be read. Verify still returns a result
  // rather than an error, so a caller sees a file that is signed but not valid.
  EXPECT_EQ(v->Signer, "Authenticode signature present");
  EXPECT_TRUE(v->SignerFingerprint.empty());
  EXPECT_FALSE(v->Error.empty());

  // Garbage in the table.
  v = verify(write("junk.exe", *ParsePE(img)->InjectSignature(base::Bytes(32, 0x30))));
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->Valid);
  EXPECT_THAT(v->Error, HasSubstr("cms econtent:"));

  v = verify(write("plain.exe", img));
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Error, "not signed");
  EXPECT_EQ(v->ToJSON().dump(), R"({"format":"authenticode","file":")" + tmp.File("plain.exe") +
                                    R"(","valid":false,"error":"not signed"})");
}

// `img` (signed, PE32) with its certificate table replaced by `entries`, each a
// whole WIN_CERTIFICATE padded to 8.
base::Bytes withEntries(base::Bytes img, const std::vector<base::Bytes>& entries) {
  uint32_t table = get32(img, 0x80 + 152);
  img.resize(table);
  for (const auto& e : entries) {
    img.insert(img.end(), e.begin(), e.end());
    img.resize((img.size() + 7) & ~size_t{7}, 0);
  }
  // Only the size word is updated. The table's offset stays, and the stale checksum does no harm,
  // since Verify accepts a wrong one; the digest leaves out both fields, so the first signature
  // remains valid.
  testing::put32(img, 0x80 + 156, static_cast<uint32_t>(img.size() - table));
  return img;
}

// The first WIN_CERTIFICATE of a signed image, without its padding.
base::Bytes firstEntry(const base::Bytes& img) {
  uint32_t table = get32(img, 0x80 + 152);
  // dwLength counts the 8-byte header and also the zeros that InjectSignature puts after the DER,
  // so callers that need the end of the DER must still parse it.
  return base::Bytes(img.begin() + table, img.begin() + table + get32(img, table));
}

TEST_F(PETest, EveryCertificateEntryIsCheckedAndCounts) {
  std::string p = write("a.exe", MakePE());
  ASSERT_TRUE(signer.Sign(ctx, {p}, keyFunc(ecKey()), {}).has_value());
  base::Bytes img = read(p);
  base::Bytes good = firstEntry(img);
  base::Bytes broken = good;
  // Inside the signature value, the last element of the DER (padding follows it).
  size_t derLen = crypto::der::ParseFirst(base::ByteSpan(good).subspan(8))->full.size();
  // Flips bits five bytes before the end of the DER. That alters a value and no length, so the
  // entry still parses and fails only when the signature is checked.
  broken[8 + derLen - 5] ^= 0x55;
  base::Bytes otherType = good;
  otherType[6] = 0x01;  // wCertificateType 0x0001: X.509, not PKCS#7 signed data

  // Every entry counts: a failing second makes the file not valid, named
  // beside the first's signer.
  auto v = verify(write("two.exe", withEntries(img, {good, broken})));
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Signer, "PE Test EC");
  EXPECT_THAT(v->Error, HasSubstr("other signatures not valid: entry 2: "));

  // A zero length ends the table only where zero padding fills the rest.
  base::Bytes lost = good;
  // The length is 0 but the rest of the entry is still there, so this cannot pass for the zero
  // padding that may end a table.
  testing::put32(lost, 0, 0);
  base::Bytes tail = withEntries(img, {good});
  // The table is enlarged by the four bytes appended next, so they count as part of it and not as
  // data after it. They are too few for a header, and the final 7 keeps them from being padding.
  testing::put32(tail, 0x80 + 156, get32(tail, 0x80 + 156) + 4);
  tail.insert(tail.end(), {0, 0, 0, 7});
  struct Table {
    std::string name;
    base::Bytes file;
    std::string error;  // empty: valid
  };
  const std::vector<Table> tables = {
      {"zero padding", withEntries(img, {good, base::Bytes(16, 0)}), ""},
      {"second entry's length lost", withEntries(img, {good, lost}),
       "other signatures not valid: entry 2: pe: certificate-table entry 2 (at "},
      {"bytes after the last entry", tail,
       "other signatures not valid: entry 2: pe: the certificate table ends with 4 bytes that are neither an entry "
       "nor zero padding"},
  };
  for (const Table& t : tables) {
    v = verify(write("table.exe", t.file));
    ASSERT_TRUE(v.has_value()) << t.name;
    EXPECT_EQ(v->Valid, t.error.empty()) << t.name << ": " << v->Error;
    EXPECT_EQ(v->Signer, "PE Test EC") << t.name;
    if (!t.error.empty()) {
      EXPECT_THAT(v->Error, HasSubstr(t.error)) << t.name;
    }
  }
  // Inspect lists the entries one by one with a verdict on each, so the broken one and the one of
  // another type must appear beside the valid one instead of ending the list.
  auto insp = signer.Inspect(ctx, write("two.exe", withEntries(img, {good, broken, otherType})), {});
  ASSERT_TRUE(insp.has_value());
  const base::Json& sigs = insp->Details["signatures"];
  ASSERT_EQ(sigs.size(), 3u) << sigs.dump();
  EXPECT_EQ(sigs[0]["where"], "entry 1");
  EXPECT_EQ(sigs[0]["digestAlgorithm"], "SHA-256");
  EXPECT_EQ(sigs[0]["signer"], "PE Test EC");
  EXPECT_EQ(sigs[0]["valid"], true);
  EXPECT_EQ(sigs[1]["valid"], false);
  EXPECT_EQ(sigs[2]["type"], "0x0001");
  EXPECT_EQ(sigs[2]["valid"], false);

  // An entry of another type is never a valid signature, whatever follows.
  for (const auto& entries : {std::vector<base::Bytes>{otherType}, std::vector<base::Bytes>{otherType, good}}) {
    v = verify(write("type.exe", withEntries(img, entries)));
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->Valid);
    EXPECT_THAT(v->Error, HasSubstr("certificate-table entry 1 is of type 0x0001, not PKCS#7 signed data"));
  }

  // An entry that runs past the table.
  base::Bytes overrun = withEntries(img, {good});
  uint32_t table = get32(overrun, 0x80 + 152);
  // The entry claims 64 bytes more than it has while the table's size stays the same. The entry
  // was the only one, so its end now lies beyond the table.
  testing::put32(overrun, table, get32(overrun, table) + 64);
  v = verify(write("overrun.exe", overrun));
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->Valid);
  EXPECT_THAT(v->Error, HasSubstr("runs past the table"));
}

// The check made from the digest taken on the way out says what a verifier
// reading the written file says: small (one chunk, no threads) and chunked
// images, fresh and re-signed ones.
TEST_F(PETest, CheckOnTheWayOutAgreesWithVerify) {
  struct Case {
    std::string name;
    uint32_t length;
    bool resign;
  };
  // kChunkSize + 4097 is 8392705 bytes, one full chunk and a short second one. The last case is
  // signed with the RSA key first, so the check must describe the new EC signature and not the one
  // it replaced.
  for (const Case& c : std::initializer_list<Case>{{"small", 1001, false},
                                                   {"chunked", static_cast<uint32_t>(kChunkSize + 4097), false},
                                                   {"re-signed", 0x400, true}}) {
    std::string p = write("c.exe", MakePE({.length = c.length}));
    if (c.resign) {
      ASSERT_TRUE(signer.Sign(ctx, {p}, keyFunc(rsaKey()), {}).has_value()) << c.name;
    }
    auto res = signer.Sign(ctx, {p}, keyFunc(ecKey()), forceOpts());
    ASSERT_THAT(res, IsOk()) << c.name;
    ASSERT_TRUE(res->Checked) << c.name;
    auto v = verify(p);
    ASSERT_TRUE(v.has_value()) << c.name;
    EXPECT_TRUE(res->Checked->Valid) << c.name << ": " << res->Checked->Error;
    // Comparing the JSON holds the whole reported verdict together, signer details included, not
    // just the Valid flag.
    EXPECT_EQ(res->Checked->ToJSON().dump(), v->ToJSON().dump()) << c.name;
  }
}

// What the check on the way out reads is the file that lands, byte for byte:
// the headers and table kept from the writes, the rest read from the file.
TEST_F(PETest, TheCheckReadsTheFileAsWritten) {
  // 0x12000 is 73728 bytes, enough to place the PE header at 0x11000. The copy at 0x80 stays
  // behind as plain data, since the offset at byte 60 no longer leads to it.
  base::Bytes far(0x12000, 0);
  {
    // Headers beyond what is kept in memory.
    base::Bytes img = MakePE();
    std::copy(img.begin(), img.end(), far.begin());
    // These 0x180 bytes take in the PE header and the data directories, which end well before
    // 0x200.
    std::copy(img.begin() + 0x80, img.begin() + 0x200, far.begin() + 0x11000);
    testing::put32(far, 60, 0x11000);
  }
  struct Case {
    std::string name;
    base::Bytes img;
    bool resign;
  };
  const uint32_t chunked = static_cast<uint32_t>(kChunkSize + 4097);
  for (const Case& c : std::initializer_list<Case>{{"small", MakePE({.length = 1001}), false},
                                                   {"chunked", MakePE({.length = chunked}), false},
                                                   {"re-signed", MakePE(), true},
                                                   {"far headers", far, false}}) {
    std::string p = write("w.exe", c.img);
    if (c.resign) {
      ASSERT_TRUE(signer.Sign(ctx, {p}, keyFunc(rsaKey()), {}).has_value()) << c.name;
    }
    auto f = OpenPE(p);
    ASSERT_THAT(f, IsOk()) << c.name;
    std::string out = tmp.File("w-out.exe");
    auto staged = StagedImage::Create(*f, out, {});
    ASSERT_THAT(staged, IsOk()) << c.name;
    // The digest is not used; this pass is what feeds the image to `staged`, and Finish needs all
    // of it written. A null context means that nothing can cancel the pass.
    ASSERT_THAT(digestImage(*f, nullptr, staged->get()), IsOk()) << c.name;
    // The content is never parsed as a signature here, so random bytes do. 301 is not a multiple
    // of 8 and gives a table of 8 + 304 = 312 bytes.
    ASSERT_THAT((*staged)->Finish(randomBytes(301, 7)), IsOk()) << c.name;

    auto view = (*staged)->Written();
    base::Bytes whole(static_cast<size_t>(view->Size())), pieces(whole.size());
    ASSERT_THAT(view->ReadAt(0, whole), IsOk()) << c.name;
    // Small odd-sized reads start at changing alignments and can straddle the places where kept
    // bytes give way to the file, which the single read above cannot show separately.
    for (size_t at = 0; at < pieces.size(); at += 97) {
      size_t n = std::min<size_t>(97, pieces.size() - at);
      ASSERT_THAT(view->ReadAt(at, std::span(pieces.data() + at, n)), IsOk()) << c.name << " at " << at;
    }
    uint8_t past[2];
    // Asks for two bytes where one is left. The view must fail rather than return a short read.
    EXPECT_FALSE(view->ReadAt(whole.size() - 1, past)) << c.name;
    // Parsing and reading the entries must happen before Land, because the view is valid only
    // until then. What is compared afterwards was already copied out of it.
    auto seen = ParsePESource(view);
    ASSERT_THAT(seen, IsOk()) << c.name;
    auto entries = certEntries(*seen);
    ASSERT_THAT(entries, IsOk()) << c.name;

    ASSERT_THAT((*staged)->Land(), IsOk()) << c.name;
    base::Bytes landed = read(out);
    EXPECT_EQ(whole, landed) << c.name;
    EXPECT_EQ(pieces, landed) << c.name;
    auto onDisk = OpenPE(out);
    ASSERT_THAT(onDisk, IsOk()) << c.name;
    EXPECT_EQ(seen->CertTableRVA, onDisk->CertTableRVA) << c.name;
    EXPECT_EQ(seen->CertTableSize, onDisk->CertTableSize) << c.name;
    EXPECT_EQ(entries->size(), certEntries(*onDisk)->size()) << c.name;
    ::unlink(out.c_str());
  }
}

TEST_F(PETest, ReSigning) {
  std::string p = write("a.exe", MakePE({.length = 1001}));
  ASSERT_TRUE(signer.Sign(ctx, {p}, keyFunc(ecKey()), {}).has_value());
  base::Bytes once = read(p);
  uint32_t table = get32(once, 0x80 + 152);
  EXPECT_EQ(table, 1008u);

  auto again = signer.Sign(ctx, {p}, keyFunc(rsaKey()), {});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrAlreadySigned));
  ASSERT_NE(again.error().As<FormatError>(), nullptr);
  EXPECT_EQ(again.error().Message(), "authenticode: " + p + ": file is already signed");

  // Zero bytes after the table are dropped; the bytes before it are kept.
  base::Bytes padded = once;
  // Verify would reject this file for its trailing bytes, but signing again with Force may drop
  // them because they are zeros.
  padded.insert(padded.end(), 24, 0);
  ASSERT_TRUE(base::WriteFile(p, padded));
  auto forced = signer.Sign(ctx, {p}, keyFunc(rsaKey()), forceOpts());
  ASSERT_THAT(forced, IsOk());
  base::Bytes twice = read(p);
  EXPECT_EQ(get32(twice, 0x80 + 152), table);
  // Starts after the certificate entry because that entry and the checksum before it are
  // rewritten. Up to the old table the bytes must be the same, the seven zeros of the first
  // padding included.
  EXPECT_TRUE(std::equal(once.begin() + 0x80 + 160, once.begin() + table, twice.begin() + 0x80 + 160));
  auto v = verify(p);
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_EQ(v->Signer, "PE Test RSA");

  // A non-zero byte after the table refuses.
  twice.push_back(1);
  ASSERT_TRUE(base::WriteFile(p, twice));
  auto refused = signer.Sign(ctx, {p}, keyFunc(ecKey()), forceOpts());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrUnsupportedInput));
  EXPECT_THAT(refused.error().Message(), HasSubstr("data follows the certificate table, and signing again would drop it"));
  EXPECT_EQ(read(p), twice);
}

TEST_F(PETest, FailuresLeaveTheInputUntouched) {
  base::Bytes img = MakePE();
  std::string p = write("a.exe", img);

  // Gives out a working public key and fails only when asked to sign. The run therefore gets as
  // far as building the signature, when the digest pass has already been made and a staged file
  // may need removing.
  class FailingKey : public crypto::DigestSigner {
   public:
    explicit FailingKey(std::shared_ptr<crypto::DigestSigner> k) : k_(std::move(k)) {}
    crypto::PublicKey Public() const override { return k_->Public(); }
    base::Result<base::Bytes> Sign(base::ByteSpan, crypto::Hash) override { return base::Errorf("the token went away"); }

   private:
    std::shared_ptr<crypto::DigestSigner> k_;
  };
  auto failing = std::make_shared<FailingKey>(ecKey().key);
  KeyFunc k = [&](const base::Context&) -> base::Result<KeyResult> { return KeyResult{failing, {ecKey().cert}}; };
  auto res = signer.Sign(ctx, {p}, k, {});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "authenticode: build CMS: cms: sign: the token went away");
  EXPECT_EQ(read(p), img);
  EXPECT_EQ(listDir(), std::vector<std::string>{"a.exe"});

  KeyFunc noKey = [](const base::Context&) -> base::Result<KeyResult> { return base::Errorf("locked"); };
  EXPECT_EQ(signer.Sign(ctx, {p}, noKey, {}).error().Message(), "authenticode: get signing key: locked");
  // The function succeeds but its key is null, which must end in an error and not in a crash.
  KeyFunc nullKey = [](const base::Context&) -> base::Result<KeyResult> { return KeyResult{}; };
  EXPECT_EQ(signer.Sign(ctx, {p}, nullKey, {}).error().Message(), "authenticode: key does not implement DigestSigner");
  // The second certificate is an empty SEQUENCE. The message counts from zero, so it is named cert
  // 1.
  KeyFunc badCert = [](const base::Context&) -> base::Result<KeyResult> {
    return KeyResult{ecKey().key, {ecKey().cert, base::Bytes{0x30, 0x00}}};
  };
  EXPECT_THAT(signer.Sign(ctx, {p}, badCert, {}).error().Message(), HasSubstr("authenticode: parse cert 1: "));

  // A cancelled context stops the digest pass.
  auto [cctx, cancel] = base::Context::WithCancel(ctx);
  // Cancelled before Sign starts, so even an image of a single chunk must notice it.
  cancel();
  EXPECT_THAT(signer.Sign(cctx, {p}, keyFunc(ecKey()), {}).error().Message(), HasSubstr("authenticode: compute hash: "));

  EXPECT_EQ(read(p), img);
  EXPECT_EQ(listDir(), std::vector<std::string>{"a.exe"});

  // 19 bytes that begin with MZ: enough to be detected as this format, too few for the 64-byte DOS
  // header. The parser's message arrives with the format and the path in front.
  auto notPE = signer.Sign(ctx, {write("b.txt", base::ToBytes("MZ but nothing else"))}, keyFunc(ecKey()), {});
  ASSERT_FALSE(notPE.has_value());
  EXPECT_EQ(notPE.error().Message(), "authenticode: " + tmp.File("b.txt") + ": pe: file too small");
}

// The check runs before the file lands; a landing that fails still fails the
// run, and nothing is left beside the target.
TEST_F(PETest, AFailedLandingFailsTheRun) {
  std::string p = write("a.exe", MakePE());
  std::string dir = tmp.File("out.exe");
  // A directory stands at the target's path. A file cannot be renamed over a directory, so the run
  // gets through signing and fails at the last step.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  auto res = signer.Sign(ctx, {p, dir}, keyFunc(ecKey()), {});
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(), HasSubstr("authenticode: write output: "));
  EXPECT_EQ(listDir(), (std::vector<std::string>{"a.exe", "out.exe"}));
}

TEST_F(PETest, OutputGoesWhereAsked) {
  base::Bytes img = MakePE();
  std::string p = write("a.exe", img);
  std::string out = tmp.File("signed.exe");
  auto res = signer.Sign(ctx, {p, out}, keyFunc(ecKey()), {});
  ASSERT_TRUE(res.has_value());
  // The result names the file that was written, not the one that was read.
  EXPECT_EQ(res->File, out);
  EXPECT_EQ(read(p), img);
  EXPECT_TRUE(verify(out)->Valid);
}

TEST_F(PETest, InspectReportsTheTable) {
  std::string p = write("a.exe", MakePE({.is64 = true}));
  auto r = signer.Inspect(ctx, p, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ToJSON().dump(), R"({"format":"authenticode","file":")" + p +
                                    R"(","signed":false,"details":{"is64":true,"peHeaderOffset":128}})");
  ASSERT_TRUE(signer.Sign(ctx, {p}, keyFunc(ecKey()), {}).has_value());
  r = signer.Inspect(ctx, p, {});
  ASSERT_TRUE(r->Signed);
  EXPECT_EQ(r->Details["certTableOffset"], 1024);
  // dwLength includes the padding, so with a single entry it equals the size of the whole table.
  EXPECT_EQ(r->Details["winCertLength"], r->Details["certTableSize"]);
  EXPECT_EQ(r->Details["winCertRevision"], "0x0200");
  EXPECT_EQ(r->Details["winCertType"], "0x0002");
}

TEST(Signer, DetectsMZ) {
  Signer s;
  EXPECT_EQ(s.Formats(), std::vector<Format>{"authenticode"});
  const uint8_t mz[] = {'M', 'Z'};
  const uint8_t m[] = {'M'};
  // The first two bytes decide and the extension has no say: x.txt is accepted here, while x.exe
  // with one byte or none is not.
  EXPECT_EQ(s.DetectFormat(mz, "x.txt"), Format("authenticode"));
  EXPECT_EQ(s.DetectFormat(m, "x.exe"), std::nullopt);
  EXPECT_EQ(s.DetectFormat({}, "x.exe"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::signing::pe
