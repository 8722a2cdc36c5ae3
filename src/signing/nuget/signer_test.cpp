/*
 * Signs small packages built in memory and checks the result at two levels: the exact bytes of the
 * added zip records and CMS attributes, and what Verify and Inspect report. The fixture supplies
 * the signer, a temporary directory, key functions and the counter keyCalls, which shows whether a
 * refusal came before or after the key was requested. Helpers from the internal header are also
 * called directly for limits that are awkward to reach through a file. Failure cases compare the
 * file with its earlier bytes, to show that nothing was written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "base/encoding.h"
#include "base/file.h"
#include "crypto/hash.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/nuget/internal.h"
#include "signing/nuget/nuget.h"
#include "support/pki.h"
#include "support/signerfixtures.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::nuget {
namespace {

namespace zip = base::zip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The order matters: ChangesAfterSigningAreNotValid takes the entry at index 1 and needs it
// stored, so that its bytes in the file are its content. Expected counts are derived from size() +
// 1 for the signature.
const std::vector<testing::ZipItem> kPackage = {
    {"Example.nuspec", "<?xml version=\"1.0\"?><package><metadata><id>Example</id></metadata></package>"},
    {"lib/net8.0/Example.dll", std::string(4000, 'd'), zip::kStore},
    {"[Content_Types].xml", "<Types/>"},
};

// Separate readers are needed because those in package.cpp have internal linkage. They do not
// check bounds either.
uint16_t u16(const base::Bytes& d, size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); }
uint32_t u32(const base::Bytes& d, size_t at) {
  return static_cast<uint32_t>(d[at] | (d[at + 1] << 8) | (d[at + 2] << 16)) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

// Gives the offset of the first match, or npos, so tests can look for an encoded fragment without
// parsing the whole signature.
size_t find(base::ByteSpan hay, base::ByteSpan needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? std::string::npos : static_cast<size_t>(it - hay.begin());
}

using NuGetSignerTest = testing::SignerTest<Signer>;

TEST_F(NuGetSignerTest, DetectsNupkgNamesWithTheZipSignature) {
  const uint8_t zipMagic[] = {0x50, 0x4B, 0x03, 0x04, 0x14};
  // The suffix is matched in any letter case, and bytes after the four magic ones are ignored.
  EXPECT_EQ(signer.DetectFormat(zipMagic, "MyLib.1.0.0.NUPKG"), "nuget");
  EXPECT_FALSE(signer.DetectFormat(zipMagic, "MyLib.1.0.0.zip"));
  // Three bytes of a right beginning are still too few to decide.
  EXPECT_FALSE(signer.DetectFormat(base::ByteSpan(zipMagic, 3), "a.nupkg"));
  EXPECT_FALSE(signer.DetectFormat(base::AsBytes("MZ\x90\x00"), "a.nupkg"));
  EXPECT_THAT(signer.Formats(), ElementsAre("nuget"));
}

// The signed file is the unsigned one with 44 + n bytes inserted at the old
// central directory's offset and 60 bytes after it, then the new end record.
TEST_F(NuGetSignerTest, AppendsTheSignatureEntryByteForByte) {
  base::Bytes in = testing::MakeZip(kPackage, "package comment");
  // Taken from the input before signing, since the file is overwritten in place and these old
  // offsets are the base of the positions checked below.
  auto eocd = readEndOfCentralDir(in);
  ASSERT_THAT(eocd, IsOk());
  std::string path = write("Example.1.0.0.nupkg", in);

  // A time-stamp request is refused before any work: the file stays as it was.
  SignOpts withTS;
  withTS.TimestampURL = "http://127.0.0.1:1/never-asked";
  auto refused = signer.Sign(ctx, {path}, bareKey(), withTS);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrUnsupportedInput));
  EXPECT_THAT(refused.error().Message(), HasSubstr("--timestamp is not supported for NuGet packages"));
  EXPECT_EQ(*base::ReadFile(path), in);

  SignOpts opts;
  auto res = signer.Sign(ctx, {path}, bareKey(), opts);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->Format, "nuget");
  EXPECT_EQ(res->File, path);
  EXPECT_TRUE(res->Signed);
  EXPECT_FALSE(res->Timestamp);
  // The counter has not been reset since the refused call, so 1 also shows that the time-stamp
  // refusal asked for no key.
  EXPECT_EQ(keyCalls, 1);

  base::Bytes out = *base::ReadFile(path);
  const size_t cdOff = eocd->cdOffset, cdSize = eocd->cdSize;
  ASSERT_GT(out.size(), in.size());
  // Nothing before the old central directory may move or change, or the offsets in the old records
  // would be wrong.
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + static_cast<long>(cdOff), out.begin()));
  // The local entry.
  EXPECT_EQ(u32(out, cdOff), 0x04034B50u);
  EXPECT_EQ(u16(out, cdOff + 4), 20);
  EXPECT_EQ(u16(out, cdOff + 6), 0);
  EXPECT_EQ(u16(out, cdOff + 8), 0);
  EXPECT_EQ(u16(out, cdOff + 10), 0);
  EXPECT_EQ(u16(out, cdOff + 12), 0x0021);
  // The signature length is not known in advance, so it is read from the compressed size field and
  // used to find what follows.
  const uint32_t n = u32(out, cdOff + 18);
  // A stored entry has equal compressed and uncompressed sizes.
  EXPECT_EQ(u32(out, cdOff + 22), n);
  EXPECT_EQ(u16(out, cdOff + 26), 14);
  EXPECT_EQ(u16(out, cdOff + 28), 0);
  // The name starts after the 30 fixed bytes and is 14 long, so the data begins at 44.
  EXPECT_EQ(std::string(out.begin() + static_cast<long>(cdOff + 30), out.begin() + static_cast<long>(cdOff + 44)),
            ".signature.p7s");
  base::Bytes sig(out.begin() + static_cast<long>(cdOff + 44), out.begin() + static_cast<long>(cdOff + 44 + n));
  // The old central directory, unchanged, then the new record.
  const size_t newCD = cdOff + 44 + n;
  EXPECT_TRUE(std::equal(in.begin() + static_cast<long>(cdOff), in.begin() + static_cast<long>(cdOff + cdSize),
                         out.begin() + static_cast<long>(newCD)));
  // The new record comes directly after the old ones, which is what lets rebuildUnsigned cut it
  // off again.
  const size_t rec = newCD + cdSize;
  EXPECT_EQ(u32(out, rec), 0x02014B50u);
  EXPECT_EQ(u16(out, rec + 4), 20);
  EXPECT_EQ(u16(out, rec + 6), 20);
  EXPECT_EQ(u16(out, rec + 14), 0x0021);
  // The checksum stands at offset 14 in the local header and 16 in the central record, and both
  // copies must agree.
  EXPECT_EQ(u32(out, rec + 16), u32(out, cdOff + 14));
  EXPECT_EQ(u32(out, rec + 20), n);
  EXPECT_EQ(u16(out, rec + 28), 14);
  EXPECT_EQ(u32(out, rec + 38), 0u);
  // The entry's own header offset equals the place where the directory used to begin.
  EXPECT_EQ(u32(out, rec + 42), cdOff);
  // The end record.
  const size_t end = rec + 60;
  EXPECT_EQ(u32(out, end), 0x06054B50u);
  EXPECT_EQ(u16(out, end + 8), kPackage.size() + 1);
  EXPECT_EQ(u16(out, end + 10), kPackage.size() + 1);
  // One record of 46 + 14 = 60 bytes was added to the directory. Its start moved by the whole
  // local entry: with n = 2000, an offset of 5000 would become 7044.
  EXPECT_EQ(u32(out, end + 12), cdSize + 60);
  EXPECT_EQ(u32(out, end + 16), cdOff + 44 + n);
  // "package comment" has 15 characters; the comment must be carried over because it is part of
  // the hashed package.
  EXPECT_EQ(u16(out, end + 20), 15);
  EXPECT_EQ(std::string(out.begin() + static_cast<long>(end + 22), out.end()), "package comment");

  // The content names the SHA-256 of the package as it was.
  auto content = cms::EContent(sig);
  ASSERT_TRUE(content);
  // Hashes the input as it was before signing, so a match shows that the signature names the
  // unsigned bytes and not the file it ends up in.
  auto digest = crypto::Digest(crypto::Hash::SHA256, in);
  EXPECT_EQ(base::ToString(content->Content),
            "Version:1\n\n2.16.840.1.101.3.4.2.1-Hash:" + base::Base64Encode(*digest) + "\n\n");

  // Every entry opens with the ordinary reader; the signature is stored.
  auto r = zip::Reader::OpenBytes(out);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->Entries().size(), kPackage.size() + 1);
  // Reading the entries shows that the offsets and checksums hold for an ordinary zip reader,
  // beyond the fields compared above.
  for (const zip::Entry& e : r->Entries()) EXPECT_TRUE(r->ReadAll(e)) << e.Header.Name;
  EXPECT_EQ(r->Entries().back().Header.Method, zip::kStore);

  auto v = signer.Verify(ctx, path, {});
  ASSERT_THAT(v, IsOk());
  EXPECT_TRUE(v->Valid) << v->Error;
  // A bare key comes without a certificate, so one is made for the call; subject and issuer are
  // the same name.
  EXPECT_EQ(v->Signer, "ephemeral-nuget-signer");
  EXPECT_EQ(v->SignerIssuer, "ephemeral-nuget-signer");
  EXPECT_EQ(v->SignerSerial, "1");
  EXPECT_EQ(v->SignerKeyType, "ECDSA P-256");
  // A 32-byte fingerprint written in hexadecimal gives 64 characters.
  EXPECT_EQ(v->SignerFingerprint.size(), 64u);
  // The dates are empty because the signer's conventions turn their description off.
  EXPECT_EQ(v->SignerNotBefore, "");
  EXPECT_EQ(v->SignerNotAfter, "");

  auto insp = signer.Inspect(ctx, path, {});
  ASSERT_TRUE(insp);
  EXPECT_TRUE(insp->Signed);
  EXPECT_EQ(insp->Details["entries"], static_cast<int64_t>(kPackage.size() + 1));
}

// A certificate with a subject key identifier names the signer by it (version
// 3); the throw-away one, which has none, by issuer and serial. Both verify.
TEST_F(NuGetSignerTest, SignerIdentifierAndAttributes) {
  // A real issuer and leaf are needed here: the names differ, so a mix-up of subject and issuer
  // would show, and the leaf has a subject key identifier.
  testing::KeyCert ca = testing::IssueCert({.cn = "NuGet Test Root", .ca = true});
  testing::KeyCert leaf = testing::IssueCert({.cn = "Package Author", .eku = "codeSigning", .keyKind = "RSA"}, &ca);
  ASSERT_TRUE(crypto::SubjectKeyID(leaf.cert.get()));
  std::string path = write("a.nupkg", testing::MakeZip(kPackage));
  // The list holds the leaf first and then its issuer, the order in which they are expected back
  // below.
  auto res = signer.Sign(ctx, {path}, withCerts(leaf, {crypto::CertDER(leaf.cert.get()), crypto::CertDER(ca.cert.get())}), {});
  ASSERT_THAT(res, IsOk());

  auto r = zip::Reader::OpenFile(path);
  ASSERT_TRUE(r);
  base::Bytes sig = extractSig(*r);
  // SignerInfo: version 3, [0] subject key identifier.
  auto ski = crypto::SubjectKeyID(leaf.cert.get());
  // Version and identifier are searched for as one run, so a version 3 elsewhere in the signature
  // does not satisfy the test. The single length byte is enough for identifiers under 128 bytes;
  // one of 20 bytes gives 0x14.
  base::Bytes sid = {0x02, 0x01, 0x03, 0x80, static_cast<uint8_t>(ski->size())};
  sid.insert(sid.end(), ski->begin(), ski->end());
  EXPECT_NE(find(sig, sid), std::string::npos);
  // Certificates: the signer's, then the chain.
  auto certs = cms::ParseSignerCerts(sig);
  // Exactly two, so the signer's certificate is not added a second time along with the chain.
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(crypto::SubjectCommonName(certs[0].get()), "Package Author");
  EXPECT_EQ(crypto::SubjectCommonName(certs[1].get()), "NuGet Test Root");
  // commitment-type-indication: proof of origin.
  EXPECT_NE(find(sig, base::HexDecode("060b2a864886f70d010910021031"
                                      "0f300d060b2a864886f70d0109100601")
                          .value()),
            std::string::npos);
  // signing-certificate-v2 with the ESSCertIDv2 of the signer's certificate.
  auto id = essCertIDForCert(leaf.cert.get());
  ASSERT_TRUE(id);
  auto certHash = crypto::Digest(crypto::Hash::SHA256, crypto::CertDER(leaf.cert.get()));
  EXPECT_EQ(id->CertHash, *certHash);
  // The issuer name must be the CA's subject byte for byte, since readers may match the two
  // encodings directly.
  EXPECT_EQ(id->IssuerSerial.Issuer, crypto::SubjectDER(ca.cert.get()));
  auto essDER = marshalESSCertIDv2(*id);
  ASSERT_TRUE(essDER);
  EXPECT_NE(find(*essDER, crypto::IssuerDER(leaf.cert.get())), std::string::npos);
  // Index 2 is the first byte inside the outer SEQUENCE as long as its content is under 128 bytes,
  // where DER uses a single length byte.
  EXPECT_EQ((*essDER)[2], 0x30);  // SEQUENCE { OID sha256 } without parameters
  EXPECT_NE(find(*essDER, base::HexDecode("300b0609608648016503040201").value()), std::string::npos);
  base::Bytes scv2 = base::HexDecode("060b2a864886f70d010910022f").value();
  size_t at = find(sig, scv2);
  ASSERT_NE(at, std::string::npos);
  // The search starts at the attribute found above, so a match lying before it does not count.
  EXPECT_NE(find(base::ByteSpan(sig).subspan(at), *essDER), std::string::npos);

  auto v = signer.Verify(ctx, path, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_EQ(v->Signer, "Package Author");
  EXPECT_EQ(v->SignerIssuer, "NuGet Test Root");
  EXPECT_EQ(v->SignerKeyType, "RSA 2048");
  EXPECT_EQ(v->SignerNotBefore, "");

  // The throw-away certificate: version 1, issuer and serial.
  std::string path2 = write("b.nupkg", testing::MakeZip(kPackage));
  ASSERT_TRUE(signer.Sign(ctx, {path2}, bareKey("RSA"), {}));
  auto r2 = zip::Reader::OpenFile(path2);
  ASSERT_TRUE(r2);
  base::Bytes sig2 = extractSig(*r2);
  // Looks for the beginning of the version 3 form checked earlier in this test; its absence shows
  // that the other way of naming the signer was taken.
  EXPECT_EQ(find(sig2, base::HexDecode("02010380").value()), std::string::npos);
  auto v2 = signer.Verify(ctx, path2, {});
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->Valid) << v2->Error;
}

// RFC 8419 digests for EdDSA, SHA-256 for every other key.
TEST_F(NuGetSignerTest, TheDigestFollowsTheKey) {
  // This is the digest inside the CMS structure. The package hash in the content stays SHA-256
  // whatever the key is.
  struct Case {
    std::string key, digestAlgID;
  };
  for (const Case& c : std::vector<Case>{{"RSA", "300b0609608648016503040201"},
                                         {"P-256", "300b0609608648016503040201"},
                                         {"ED25519", "300b0609608648016503040203"}}) {
    // The same name is written again for each key, so every round starts from an unsigned package
    // and needs no Force.
    std::string path = write("d.nupkg", testing::MakeZip(kPackage));
    ASSERT_TRUE(signer.Sign(ctx, {path}, bareKey(c.key), {})) << c.key;
    auto r = zip::Reader::OpenFile(path);
    ASSERT_TRUE(r) << c.key;
    base::Bytes sig = extractSig(*r);
    // digestAlgorithms and the SignerInfo's digestAlgorithm.
    base::Bytes alg = base::HexDecode(c.digestAlgID).value();
    size_t first = find(sig, alg);
    ASSERT_NE(first, std::string::npos) << c.key;
    // The second search begins after the first match, so two separate occurrences are required,
    // one for each place named above.
    EXPECT_NE(find(base::ByteSpan(sig).subspan(first + alg.size()), alg), std::string::npos) << c.key;
    auto v = signer.Verify(ctx, path, {});
    ASSERT_TRUE(v) << c.key;
    EXPECT_TRUE(v->Valid) << c.key << ": " << v->Error;
  }
}

TEST_F(NuGetSignerTest, ResigningStripsTheOldSignatureInAnyCase) {
  // The old entry sits in the middle and holds "old", which is no CMS signature. It must still
  // count as signed, because the name alone decides that.
  base::Bytes in = testing::MakeZip({{"a.nuspec", "<package/>"}, {".SIGNATURE.P7S", "old"}, {"lib/a.dll", "dll"}}, "c");
  std::string path = write("a.nupkg", in);
  auto refused = signer.Sign(ctx, {path}, bareKey(), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrAlreadySigned));
  // The refusal comes before the key is requested, so a user is not asked to unlock one in vain.
  EXPECT_EQ(keyCalls, 0);
  EXPECT_EQ(*base::ReadFile(path), in);

  SignOpts force;
  force.Force = true;
  const std::string out = tmp.File("out.nupkg");
  // With a separate output the input must stay as it was, although its signature is stripped in
  // memory.
  auto res = signer.Sign(ctx, {path, out}, bareKey(), force);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->File, out);
  EXPECT_EQ(*base::ReadFile(path), in);
  auto r = zip::Reader::OpenFile(out);
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (const zip::Entry& e : r->Entries()) names.push_back(e.Header.Name);
  // The kept entries stay in order and the new signature goes last, where rebuildUnsigned requires
  // it.
  EXPECT_THAT(names, ElementsAre("a.nuspec", "lib/a.dll", ".signature.p7s"));
  EXPECT_EQ(base::ToString(r->Comment()), "c");

  // The new signature hashes the stripped package.
  auto orig = zip::Reader::OpenBytes(in);
  ASSERT_TRUE(orig);
  // Strips the same input again to get the bytes that were hashed. This relies on stripSignature
  // giving equal output for equal input.
  auto stripped = stripSignature(*orig);
  ASSERT_TRUE(stripped);
  auto content = cms::EContent(extractSig(*r));
  ASSERT_TRUE(content);
  auto digest = crypto::Digest(crypto::Hash::SHA256, *stripped);
  EXPECT_THAT(base::ToString(content->Content), HasSubstr("-Hash:" + base::Base64Encode(*digest) + "\n"));
  auto v = signer.Verify(ctx, out, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  // Two kept entries and one signature; the old signature would have made it four.
  EXPECT_EQ(signer.Inspect(ctx, out, {})->Details["entries"], 3);
}

TEST_F(NuGetSignerTest, RefusesZip64AndFullPackagesBeforeTheKey) {
  // A zip64 end locator right before the end record.
  base::Bytes z = testing::MakeZip(kPackage);
  auto at = findEOCD(z);
  ASSERT_TRUE(at);
  base::Bytes loc = {0x50, 0x4B, 0x06, 0x07};
  // The locator is 20 bytes long. The remaining 16 can be zero because the check reads just its
  // signature.
  loc.resize(20, 0);
  base::Bytes withLoc(z.begin(), z.begin() + static_cast<long>(*at));
  withLoc.insert(withLoc.end(), loc.begin(), loc.end());
  withLoc.insert(withLoc.end(), z.begin() + static_cast<long>(*at), z.end());
  auto e = readEndOfCentralDir(withLoc);
  ASSERT_FALSE(e);
  // The wrapped error adds its own text after the colon, so the full message is compared along
  // with the error kind.
  EXPECT_EQ(e.error().Message(), "Zip64 packages cannot be signed: input not supported");
  EXPECT_TRUE(e.error().Is(ErrUnsupportedInput));

  // 65534 records cannot take one more; 65533 can.
  for (size_t count : {65533u, 65534u}) {
    base::Bytes big;
    {
      // The inner scope ends the writer and its sink before the buffer they fill is used.
      zip::BufferSink sink(big);
      zip::Writer w(sink);
      zip::FileHeader h;
      for (size_t i = 0; i < count; ++i) {
        // Numbers serve as distinct names, and empty entries keep a package of this many records
        // small.
        h.Name = std::to_string(i);
        ASSERT_TRUE(w.Add(h, {}));
      }
      ASSERT_TRUE(w.Close());
    }
    std::string path = write("big.nupkg", big);
    // Reset in each round, because the first one signs successfully and would leave its call in
    // the count.
    keyCalls = 0;
    auto res = signer.Sign(ctx, {path}, bareKey(), {});
    if (count == 65533) {
      ASSERT_THAT(res, IsOk());
      // 65533 entries and the signature make 65534, the highest count accepted in a signed
      // package.
      EXPECT_EQ(signer.Inspect(ctx, path, {})->Details["entries"], 65534);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrUnsupportedInput));
    EXPECT_THAT(res.error().Message(),
                HasSubstr("package has 65534 entries; adding the signature would need Zip64, which tolvane does not "
                          "write: input not supported"));
    EXPECT_EQ(keyCalls, 0);
  }
}

TEST_F(NuGetSignerTest, Zip32Limits) {
  struct Case {
    uint64_t off, size, added;
    bool ok;
  };
  // The second and third cases sit on both sides of the limit: 0xFFFFFFFE passes and 0xFFFFFFFF
  // fails. The last two guard against 32-bit arithmetic: 0x80000000 + 0x7FFFFFFF + 1 would wrap to
  // 0, and three times 0xFFFFFFFF to 0xFFFFFFFD, and both would then pass.
  for (const Case& c : std::initializer_list<Case>{{0, 0, 0, true},
                                                   {0xFFFFFFF0u, 0, 0xE, true},
                                                   {0xFFFFFFF0u, 0, 0xF, false},
                                                   {0x80000000u, 0x7FFFFFFFu, 1, false},
                                                   {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, false}}) {
    auto st = fitsZip32(c.off, c.size, c.added);
    EXPECT_EQ(st.has_value(), c.ok) << c.off << " " << c.size << " " << c.added;
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrUnsupportedInput));
    }
  }
  // An end record pointing past the package.
  base::Bytes z = testing::MakeZip(kPackage);
  auto at = findEOCD(z);
  // These are the low bytes of the directory offset. Little-endian F0 FF is 0xFFF0, or 65520, well
  // beyond this package of a few kilobytes.
  z[*at + 16] = 0xF0;
  z[*at + 17] = 0xFF;
  auto out = appendZipEntry(z, ".signature.p7s", base::AsBytes("x"));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), HasSubstr("lies outside the package"));
  // The magic is right, but ten bytes cannot hold a 22-byte record, so the scan is not entered.
  EXPECT_EQ(findEOCD(base::AsBytes("PK\x05\x06 short")).error().Message(), "nuget: EOCD not found");
}

TEST_F(NuGetSignerTest, ChangesAfterSigningAreNotValid) {
  base::Bytes in = testing::MakeZip(kPackage);
  std::string path = write("a.nupkg", in);
  ASSERT_TRUE(signer.Sign(ctx, {path}, bareKey(), {}));
  base::Bytes good = *base::ReadFile(path);
  auto r = zip::Reader::OpenBytes(good);
  ASSERT_TRUE(r);
  // These references point into r, which must stay alive while the lambdas below use them.
  const zip::Entry& dll = r->Entries()[1];
  const zip::Entry& sig = r->Entries().back();
  ASSERT_EQ(dll.Header.Method, zip::kStore);

  // An empty want accepts any error text; it is used where the wording is not what the case is
  // about.
  struct Case {
    const char* what;
    std::function<base::Bytes()> make;
    const char* want;
  };
  // Works on a copy, so that each case differs from the good package by its own change alone.
  auto flip = [&](size_t at) {
    base::Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  std::vector<Case> cases = {
      // Bypass the CRC: the reader would refuse the entry, not the signature.
      {"an entry's bytes and CRC",
       [&] {
         // The entry is stored, so this changes a content byte without breaking any compressed
         // stream.
         base::Bytes b = flip(static_cast<size_t>(dll.DataOffset) + 10);
         auto crc = [&](size_t at) {
           uint32_t v = static_cast<uint32_t>(crc32_z(0, b.data() + dll.DataOffset, dll.Header.CompressedSize));
           for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
         };
         // Both copies of the checksum are renewed, in the local header and in the central record.
         // That leaves the hash comparison as the check that must notice the change.
         crc(static_cast<size_t>(dll.LocalOffset) + 14);
         crc(static_cast<size_t>(dll.CentralOffset) + 16);
         return b;
       },
       "the package does not match the hash in its signature"},
      {"the signature value", [&] { return flip(static_cast<size_t>(sig.EndOffset) - 5); }, ""},
      {"a byte after the end record",
       [&] {
         base::Bytes b = good;
         // The zip still opens with this byte, so it is Verify that has to account for it.
         b.push_back(0);
         return b;
       },
       ""},
      {"the signature moved first",
       [&] {
         base::Bytes b;
         zip::BufferSink sink(b);
         zip::Writer w(sink);
         zip::FileHeader h;
         h.Name = ".signature.p7s";
         // The signature bytes are unchanged and carry their own content, so the CMS check still
         // passes and the layout check in rebuildUnsigned has to refuse the package.
         EXPECT_TRUE(w.Add(h, extractSig(*r)));
         // The bound stops one short of the end to leave out the signature entry, which has
         // already been added in front.
         for (size_t i = 0; i + 1 < r->Entries().size(); ++i) {
           auto data = r->ReadAll(r->Entries()[i]);
           zip::FileHeader e = r->Entries()[i].Header;
           EXPECT_TRUE(w.Add(e, *data));
         }
         EXPECT_TRUE(w.Close());
         return b;
       },
       "the signature entry is not the last central-directory record"},
  };
  for (const Case& c : cases) {
    std::string p = write("t.nupkg", c.make());
    auto v = signer.Verify(ctx, p, {});
    // A package that fails verification is still a result and not an error, so each case expects a
    // value with Valid false and a reason.
    ASSERT_THAT(v, IsOk()) << c.what;
    EXPECT_FALSE(v->Valid) << c.what;
    EXPECT_FALSE(v->Error.empty()) << c.what;
    if (*c.want) {
      EXPECT_THAT(v->Error, HasSubstr(c.want)) << c.what;
    }
  }

  // Unsigned and not-a-package.
  std::string plain = write("plain.nupkg", in);
  auto v = signer.Verify(ctx, plain, {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  // A readable package without a signature is reported in the result as well.
  EXPECT_EQ(v->Error, "not signed");
  std::string junk = write("junk.nupkg", base::Bytes(100, 'x'));
  auto bad = signer.Verify(ctx, junk, {});
  ASSERT_FALSE(bad);
  // Bytes that are no zip at all give an error, and it must carry the format and path that
  // formatError adds.
  ASSERT_TRUE(bad.error().As<FormatError>());
}

TEST_F(NuGetSignerTest, KeyFailuresWriteNothing) {
  base::Bytes in = testing::MakeZip(kPackage);
  std::string path = write("a.nupkg", in);
  // The key function's own text must come through behind the prefix, so that the user sees the
  // cause.
  KeyFunc failing = [](const base::Context&) -> base::Result<KeyResult> { return base::Fail("no token"); };
  auto res = signer.Sign(ctx, {path}, failing, {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "nuget: get signing key: no token");
  // Succeeds but returns a result with no key in it, a case that has to be caught before anything
  // is signed.
  KeyFunc none = [](const base::Context&) -> base::Result<KeyResult> { return KeyResult{}; };
  res = signer.Sign(ctx, {path}, none, {});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Message(), HasSubstr("nuget: key does not implement"));
  // An unreadable signer certificate is refused, never replaced.
  testing::KeyCert kc = testing::IssueCert({.cn = "x"});
  // The three bytes are no certificate. Falling back to a throw-away one here would sign under a
  // name the user did not choose.
  res = signer.Sign(ctx, {path}, withCerts(kc, {base::Bytes{1, 2, 3}}), {});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Message(), HasSubstr("nuget: parse cert 0"));
  // One comparison after the three failed calls covers them together, since each was given the
  // same path and no separate output.
  EXPECT_EQ(*base::ReadFile(path), in);
  // Without a certificate at all the builder says so.
  auto sig = buildNuGetSignature(base::Bytes(32, 0), nullptr, nullptr, {});
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), "cms: signer not set");
}

}  // namespace
}  // namespace tolvane::signing::nuget
