/*
 * Tests reading, header building, signing, verification and digest checks on small packages made
 * in memory. makePackage assembles the bytes, then a test either hands them to ParseReader or
 * writes them through Fixture to a temporary directory, where Signer works on the path. Signing
 * tests parse the result again and compare it with the package they started from. Most signature
 * values are filler bytes; tests that need real ones obtain them from Signer with the key of the
 * Fixture.
 */
#include "signing/rpm/rpm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/timeutil.h"
#include "crypto/hash.h"
#include "crypto/memsigner.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::rpm {
namespace {

// The first octet of an OpenPGP signature packet (tag 2), new or old form.
bool isSignaturePacket(uint8_t b) { return (b & 0x80) && ((b & 0x40) ? (b & 0x3F) == 2 : ((b >> 2) & 0xF) == 2); }

const tolvane::testing::ScopedHome kHome;

// The library's helper of this name has internal linkage, so the tests carry their own to write
// headers by hand.
void putBE32(base::Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// For BIN the count is the number of bytes, so count and data always agree in entries made here.
headerEntry bin(uint32_t tag, size_t n, uint8_t fill = 0xAA) { return headerEntry{tag, 7, uint32_t(n), base::Bytes(n, fill)}; }

// lead | signature header | padding | main header | payload
base::Bytes makePackage(const std::vector<headerEntry>& sig, bool region = true, base::Bytes payload = {},
                       const std::vector<headerEntry>& mainExtra = {}) {
  // Filler other than zero in the lead makes a lost or rebuilt lead visible when it is compared
  // after signing.
  base::Bytes out(96, 0x11);
  out[0] = 0xED, out[1] = 0xAB, out[2] = 0xEE, out[3] = 0xDB;
  base::Bytes sh = marshalHeader(sig, region);
  out.insert(out.end(), sh.begin(), sh.end());
  // The same rounding the reader applies; without it the main header would be looked for at the
  // wrong place.
  out.resize(out.size() + (8 - sh.size() % 8) % 8, 0);
  headerEntry name{1000, 6, 1, base::ToBytes(std::string("tiny") + '\0')};
  headerEntry size{1009, 4, 1, base::Bytes{0, 0, 0, 42}};
  std::vector<headerEntry> mainEntries{name, size};
  // Extra entries follow the two fixed ones, so a test can add payload digests without changing
  // the rest of the main header.
  mainEntries.insert(mainEntries.end(), mainExtra.begin(), mainExtra.end());
  base::Bytes mh = marshalHeader(mainEntries, true);
  out.insert(out.end(), mh.begin(), mh.end());
  // An empty argument selects this text, so a package without a payload has to be built by hand.
  if (payload.empty()) payload = base::ToBytes("payload bytes, compressed in a real package");
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::shared_ptr<const base::Bytes> share(base::Bytes b) { return std::make_shared<const base::Bytes>(std::move(b)); }

// Holds what a signing test needs: a directory, a key and a callback that hands the key out. The
// callback captures this, so a copied Fixture would still count and serve keys through the
// original.
struct Fixture {
  tolvane::testing::TempDir tmp;
  std::shared_ptr<crypto::DigestSigner> key;
  // Shows whether Signer asked for the key at all, which a refused signing should not do.
  int calls = 0;
  KeyFunc keyFunc = [this](const base::Context&) -> base::Result<KeyResult> {
    ++calls;
    return KeyResult{key, {}};
  };
  explicit Fixture(std::string_view kind) : key(tolvane::testing::GenerateSigner(kind)) {}
  // The default name is reused, so a second call without a name overwrites the first package.
  std::string write(const base::Bytes& b, const std::string& name = "p.rpm") {
    std::string p = tmp.File(name);
    EXPECT_TRUE(base::WriteFile(p, b));
    return p;
  }
};

// Lists tags in index order, the region's included, so comparisons also check how the rebuild
// sorts entries.
std::vector<uint32_t> tags(const RPM& r) {
  std::vector<uint32_t> t;
  for (const auto& e : r.SigHeader.Entries) t.push_back(e.Tag);
  return t;
}

TEST(RPMRead, AlignmentAfterTheSignatureHeader) {
  // 3 entries and 13 data bytes: 77 bytes, then 3 alignment bytes.
  base::Bytes sh;
  putBE32(sh, 0x8EADE801), putBE32(sh, 0), putBE32(sh, 3), putBE32(sh, 13);
  // The three one-byte values lie at offsets 0, 1 and 2; the remaining data bytes belong to no
  // entry, which reading allows.
  for (uint32_t i = 0; i < 3; ++i) putBE32(sh, 1000 + i), putBE32(sh, 7), putBE32(sh, i), putBE32(sh, 1);
  sh.resize(sh.size() + 13, 0x55);
  ASSERT_EQ(sh.size(), 77u);
  base::Bytes pkg(96, 0);
  pkg[0] = 0xED, pkg[1] = 0xAB, pkg[2] = 0xEE, pkg[3] = 0xDB;
  pkg.insert(pkg.end(), sh.begin(), sh.end());
  // Nonzero padding shows that the reader skips these bytes without checking them.
  pkg.insert(pkg.end(), {9, 9, 9});
  // A main header without a region is enough for parsing, since only the digest checks look at
  // regions.
  base::Bytes mh = marshalHeader({bin(1000, 4)}, false);
  pkg.insert(pkg.end(), mh.begin(), mh.end());
  auto r = ParseReader(share(pkg));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(base::Bytes(r->MainHeader.begin(), r->MainHeader.end()), mh);
  EXPECT_TRUE(r->Payload.empty());
}

TEST(RPMRead, Refusals) {
  base::Bytes good = makePackage({bin(1000, 8)});
  base::Bytes badMain = good;
  // The main header starts after 96 + 16 + 2*16 + 8 + 16 (trailer) = 168 bytes.
  size_t mainAt = 96 + marshalHeader({bin(1000, 8)}, true).size();
  // Changes the last byte of the magic word from 01 to 02, which the expected message shows.
  badMain[mainAt + 3] = 0x02;
  // Twenty bytes hold the whole intro but not the index it declares, so the failure is about the
  // header's data and not its intro.
  base::Bytes shortMain(good.begin(), good.begin() + ptrdiff_t(mainAt + 20));
  struct Case {
    base::Bytes in;
    std::string want;
  };
  // The inputs fail progressively later in the parse. Fifty bytes end inside the lead, while
  // exactly 96 end between two fields, hence the different wording of the two messages.
  for (const Case& c : std::initializer_list<Case>{
           {base::Bytes(50, 0xED), "rpm: read lead: unexpected end of input"},
           {base::Bytes(96, 0), "rpm: invalid lead magic"},
           {base::Bytes(good.begin(), good.begin() + 96), "rpm: signature header: read intro: end of input"},
           {badMain, "rpm: invalid main header magic 0x8EADE802"},
           {base::Bytes(good.begin(), good.begin() + ptrdiff_t(mainAt + 10)), "rpm: truncated main header"},
           {shortMain, "rpm: truncated main header data"},
       }) {
    auto r = ParseReader(share(c.in));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A huge declared index count does not make the reader reserve it.
  base::Bytes huge = good;
  // Sets the top byte of the index count, turning 2 into 0x7F000002. The read has to fail when the
  // real bytes run out.
  huge[96 + 8] = 0x7F;
  auto r = ParseReader(share(huge));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("rpm: signature header: read index entry"), std::string::npos);
}

TEST(RPMHeader, MarshalOrdersAlignsAndEndsWithTheRegionTrailer) {
  // Sizes are chosen to force alignment: three bytes put the INT32 at 4 after one zero, the INT16
  // follows at 8, and six zeros bring the INT64 to 16. The last byte is at 24, so the trailer
  // starts at 25.
  base::Bytes h = marshalHeader({headerEntry{1000, 1, 3, {1, 2, 3}}, headerEntry{1001, 4, 1, {0, 0, 0, 7}},
                                 headerEntry{1002, 3, 1, {0, 5}}, headerEntry{1003, 5, 1, base::Bytes(8, 1)},
                                 bin(1004, 1)},
                                true);
  // Index count 6 (region first), INT32 at offset 4, INT16 at 8, INT64 at 16.
  auto be = [&](size_t at) { return uint32_t(h[at]) << 24 | uint32_t(h[at + 1]) << 16 | uint32_t(h[at + 2]) << 8 | h[at + 3]; };
  ASSERT_EQ(be(8), 6u);
  // The first index entry begins right after the 16-byte intro, and further entries follow at
  // steps of 16, with the offset field 8 bytes into each.
  EXPECT_EQ(be(16), 62u);
  EXPECT_EQ(be(16 + 16 * 2 + 8), 4u);
  EXPECT_EQ(be(16 + 16 * 3 + 8), 8u);
  EXPECT_EQ(be(16 + 16 * 4 + 8), 16u);
  size_t store = 16 + 16 * 6;
  // The trailer's position comes from the region's own index entry, as a reader would find it. The
  // trailer itself is not aligned.
  size_t trailer = be(16 + 8);
  EXPECT_EQ(trailer, 25u);
  EXPECT_EQ(be(store + trailer), 62u);
  // This is -96 in two's complement: six entries of 16 bytes, the region counted.
  EXPECT_EQ(be(store + trailer + 8), 0xFFFFFFA0u);
  // The declared data size includes the trailer: 25 + 16 = 41.
  EXPECT_EQ(be(12), trailer + 16);
}

TEST(RPMHeader, EntryDataRefusals) {
  header h;
  // Two letters, one zero and a loose letter: enough for one ended string at offset 0 and one
  // without an end at offset 3.
  h.Data = {'a', 'b', 0, 'c'};
  h.HSize = 4;
  struct Case {
    indexEntry e;
    std::string want;
  };
  // Each entry breaks one rule of entryData. The last asks for two INT32 values, 8 bytes, from a
  // store of 4.
  for (const Case& c : std::initializer_list<Case>{
           {{1000, 6, 0, 2}, "rpm: signature tag 1000 is a string with count 2"},
           {{1000, 7, 0, 0}, "rpm: signature tag 1000 value of 0 bytes does not fit the data"},
           {{1000, 10, 0, 1}, "rpm: signature tag 1000 has unknown type 10"},
           {{1000, 8, 3, 1}, "rpm: signature tag 1000 has an unterminated string"},
           {{1000, 7, -1, 1}, "rpm: signature tag 1000 offset -1 outside the 4-byte data"},
           {{1000, 4, 0, 2}, "rpm: signature tag 1000 value of 8 bytes does not fit the data"},
       }) {
    auto v = h.entryData(c.e);
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(v.error().Message(), c.want);
  }
  // The returned value keeps its zero byte, and the loose letter after it is left out.
  EXPECT_EQ(*h.entryData({1000, 6, 0, 1}), (base::Bytes{'a', 'b', 0}));
}

// The expected lists give the header-only tag, the kept entry and the header+payload tag. RSA keys
// use 268 and 1002; both other kinds share 267 and 1005.
TEST(RPMSign, KeyKindChoosesTagsAndTheRestIsCopied) {
  for (auto [kind, want] : std::initializer_list<std::pair<std::string_view, std::vector<uint32_t>>>{
           {"RSA", {268, 1000, 1002}}, {"P-256", {267, 1000, 1005}}, {"ED25519", {267, 1000, 1005}}}) {
    SCOPED_TRACE(kind);
    Fixture fx(kind);
    base::Bytes in = makePackage({bin(1000, 8)});
    std::string path = fx.write(in);
    // With a single path the package is replaced in place, so the original has to be compared from
    // the bytes still held in memory.
    auto res = Signer().Sign(base::Context::Background(), {path}, fx.keyFunc, SignOpts{});
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->ToJSON().dump(), R"({"format":"rpm","file":")" + path + R"(","signed":true})");
    auto before = ParseReader(share(in));
    auto after = Parse(path);
    ASSERT_THAT(after, IsOk());
    // The region comes first, then the tags in ascending order, which puts the kept entry 1000
    // between the two signatures.
    EXPECT_EQ(tags(*after), (std::vector<uint32_t>{62, want[0], want[1], want[2]}));
    EXPECT_EQ(after->Lead, before->Lead);
    // Compares main header and payload as one run of bytes, so a change on either side of their
    // border is noticed.
    EXPECT_TRUE(std::equal(after->HeaderPayloadBytes().begin(), after->HeaderPayloadBytes().end(),
                           before->HeaderPayloadBytes().begin(), before->HeaderPayloadBytes().end()));
    for (uint32_t t : {want[0], want[2]}) {
      auto sig = after->GetSignatureTag(t);
      ASSERT_TRUE(sig);
      // Looks only at the packet's first octet; whether the signatures verify is tested with the
      // keys further down.
      EXPECT_TRUE(isSignaturePacket((*sig)[0]));
    }
  }
}

TEST(RPMSign, ForceReplacesEverySignatureAndWithoutItNothingChanges) {
  Fixture fx("RSA");
  // Carries all five signature tags and one ordinary entry, so a tag missed by the removal would
  // show up in the final list.
  base::Bytes in = makePackage({bin(267, 10), bin(268, 10), bin(278, 10), bin(1000, 8), bin(1002, 10), bin(1005, 10)});
  std::string path = fx.write(in);
  auto refused = Signer().Sign(base::Context::Background(), {path}, fx.keyFunc, SignOpts{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrAlreadySigned));
  // The refusal comes before the key is requested, so a key that needs a prompt or a device is not
  // used in vain.
  EXPECT_EQ(fx.calls, 0);
  EXPECT_EQ(*base::ReadFile(path), in);
  SignOpts force;
  force.Force = true;
  ASSERT_TRUE(Signer().Sign(base::Context::Background(), {path}, fx.keyFunc, force));
  // Old tags of the other key family and 278 are gone as well, not just the two that the RSA key
  // writes again.
  EXPECT_EQ(tags(*Parse(path)), (std::vector<uint32_t>{62, 268, 1000, 1002}));
}

TEST(RPMSign, ReservedSpaceAbsorbsGrowth) {
  Fixture fx("RSA");
  // A 1008 entry of 4096 bytes and no entries after it: the header keeps its length.
  base::Bytes in = makePackage({bin(1008, 4096, 0)});
  auto before = ParseReader(share(in));
  ASSERT_TRUE(before);
  std::string path = fx.write(in);
  ASSERT_TRUE(Signer().Sign(base::Context::Background(), {path}, fx.keyFunc, SignOpts{}));
  auto after = Parse(path);
  ASSERT_TRUE(after);
  // Equal stored size means the reserve shrank by exactly the bytes the signatures and their index
  // entries added.
  EXPECT_EQ(after->SigHeader.StoredSize(), before->SigHeader.StoredSize());
  // Offsets are compared, not pointers: one package lies in a mapping and the other in a memory
  // buffer.
  EXPECT_EQ(after->MainHeader.data() - after->mapped->bytes().data(), before->MainHeader.data() - before->file->data());
  // A reserve smaller than the growth stays whole and the header grows.
  base::Bytes small = makePackage({bin(1008, 16, 0)});
  std::string p2 = fx.write(small, "small.rpm");
  ASSERT_TRUE(Signer().Sign(base::Context::Background(), {p2}, fx.keyFunc, SignOpts{}));
  auto grown = Parse(p2);
  ASSERT_TRUE(grown);
  for (const auto& e : grown->SigHeader.Entries) {
    if (e.Tag == 1008) {
      EXPECT_EQ(e.Count, 16u);
    }
  }
}

TEST(RPMSign, BadRegionTagFailsSigningButNotReading) {
  Fixture fx("RSA");
  // The helper's own region is turned off so that this one comes first: tag 62 with type INT32,
  // where BIN is required. Its 64 bytes do fit, so only the type is wrong.
  base::Bytes in = makePackage({headerEntry{62, 4, 16, base::Bytes(64, 0)}, bin(268, 12)}, false);
  std::string path = fx.write(in);
  auto res = Signer().Sign(base::Context::Background(), {path}, fx.keyFunc, [] {
    SignOpts o;
    // The package also carries a signature entry, so without Force it could be refused as already
    // signed and the region would not be what is tested.
    o.Force = true;
    return o;
  }());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "rpm: " + path + ": not signing corrupt package: signature region tag: BAD (type 4, count 16)");
  EXPECT_EQ(*base::ReadFile(path), in);
  // A corrupt package is a verification result with Valid false, not an error of the call; signing
  // the same package is an error.
  auto v = Signer().Verify(base::Context::Background(), path, VerifyOpts{});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Error, "signature region tag: BAD (type 4, count 16)");
  EXPECT_TRUE(Signer().Inspect(base::Context::Background(), path, InspectOpts{}));
}

TEST(RPMReport, VerifyAndInspectNameWhatIsPresentWithoutClaimingValidity) {
  Fixture fx("RSA");
  struct Case {
    std::vector<headerEntry> sig;
    std::string signer;
  };
  // With filler for signatures and no key given, Verify can name only what is present. Tag 278
  // alone gets the general wording, 268 the header-only one, and 1002 beside it the header+payload
  // one.
  for (const Case& c : std::initializer_list<Case>{
           {{bin(278, 8)}, "RPM signature present"},
           {{bin(268, 8)}, "RPM header-only signature present"},
           {{bin(268, 8), bin(1002, 8)}, "RPM header+payload signature present"},
       }) {
    std::string path = fx.write(makePackage(c.sig));
    auto v = Signer().Verify(base::Context::Background(), path, VerifyOpts{});
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->Valid);
    EXPECT_EQ(v->Signer, c.signer);
    EXPECT_EQ(v->Error, kNoSignerKey);
  }
  std::string unsignedPath = fx.write(makePackage({bin(1000, 8)}), "u.rpm");
  auto v = Signer().Verify(base::Context::Background(), unsignedPath, VerifyOpts{});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Error, "not signed");

  // Both header-only tags are present with different sizes, so the reported 9 bytes show that 267
  // was chosen over 268.
  std::string both = fx.write(makePackage({bin(267, 9), bin(268, 8), bin(1005, 7)}), "b.rpm");
  auto in = Signer().Inspect(base::Context::Background(), both, InspectOpts{});
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->Signed);
  EXPECT_EQ(in->Details["headerOnlySigTag"], "DSA (267)");
  EXPECT_EQ(in->Details["headerOnlySigSize"], 9);
  EXPECT_EQ(in->Details["headerPayloadSigTag"], "GPG (1005)");
  // Three signature entries plus the region entry give 4.
  EXPECT_EQ(in->Details["sigEntries"], 4);

  // Detection goes by the four magic bytes: they win over a foreign extension, and three of them
  // are not enough even with the right one.
  EXPECT_EQ(Signer().DetectFormat(base::Bytes{0xED, 0xAB, 0xEE, 0xDB}, "x.txt"), Format("rpm"));
  EXPECT_FALSE(Signer().DetectFormat(base::Bytes{0xED, 0xAB, 0xEE}, "x.rpm"));
}

TEST(RPMVerify, WithTheSignersKeyBothSignaturesAreChecked) {
  for (std::string_view kind : {"RSA", "P-256", "ED25519"}) {
    SCOPED_TRACE(kind);
    Fixture fx(kind);
    // The main header here names no payload digest, so a changed payload has to be caught by the
    // header+payload signature.
    base::Bytes in = makePackage({bin(1000, 8)}, true, base::Bytes(5000, 0x42));
    std::string path = fx.write(in);
    ASSERT_TRUE(Signer().Sign(base::Context::Background(), {path}, fx.keyFunc, SignOpts{}));
    VerifyOpts withKey;
    withKey.SignerKey = fx.key->Public();
    auto v = Signer().Verify(base::Context::Background(), path, withKey);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Valid) << v->Error;
    EXPECT_EQ(v->Signer, "RPM header+payload signature present");

    base::Bytes signedPkg = *base::ReadFile(path);
    base::Bytes payloadChanged = signedPkg;
    // The last byte lies in the payload, which the header-only signature does not cover. The error
    // therefore has to name the header+payload signature.
    payloadChanged.back() ^= 1;
    auto bad = Signer().Verify(base::Context::Background(), fx.write(payloadChanged, "bad.rpm"), withKey);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->Valid);
    EXPECT_TRUE(bad->Error.starts_with("header+payload signature: ")) << bad->Error;

    VerifyOpts otherKey;
    // A fresh key of the same kind, so the failure comes from the signature and not from an
    // unsuitable key type. The header-only signature is the one named.
    otherKey.SignerKey = tolvane::testing::GenerateSigner(kind)->Public();
    auto wrong = Signer().Verify(base::Context::Background(), path, otherKey);
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->Valid);
    EXPECT_TRUE(wrong->Error.starts_with("header-only signature: ")) << wrong->Error;
  }
}

TEST(RPMVerify, KeysToTryAreTriedAndTheOneThatVerifiesIsNamed) {
  Fixture fx("P-256");
  std::string path = fx.write(makePackage({bin(1000, 8)}, true, base::Bytes(5000, 0x42)));
  ASSERT_TRUE(Signer().Sign(base::Context::Background(), {path}, fx.keyFunc, SignOpts{}));
  const crypto::PublicKey other = tolvane::testing::GenerateSigner("P-256")->Public();
  VerifyOpts o;
  // The right key comes last, after one of the same kind and one of another kind, so neither may
  // end the search.
  o.SignerKeys = {other, tolvane::testing::GenerateSigner("RSA")->Public(), fx.key->Public()};
  auto v = Signer().Verify(base::Context::Background(), path, o);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_TRUE(v->SignerPublicKey.Equal(fx.key->Public()));
  // With a single candidate the error names the failed signature, just as it does for SignerKey.
  o.SignerKeys = {other};
  v = Signer().Verify(base::Context::Background(), path, o);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  EXPECT_TRUE(v->Error.starts_with("header-only signature: ")) << v->Error;
  // With two candidates and no match the error gives the number tried and the issuer key ID
  // instead.
  o.SignerKeys = {other, tolvane::testing::GenerateSigner("P-256")->Public()};
  v = Signer().Verify(base::Context::Background(), path, o);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  EXPECT_TRUE(v->Error.starts_with("no key of the 2 tried made it (issuer key ID ")) << v->Error;
}

// A mapped package cut short while it is read: its checks read zeros past the
// cut instead of ending the process, and the mapping says the file changed.
TEST(RPMVerify, APackageCutShortWhileReadIsAChange) {
  Fixture fx("P-256");
  // The payload spans six blocks of 4096 bytes, so the cut below removes mapped pages that the
  // checks still read.
  std::string path = fx.write(makePackage({bin(1000, 8)}, true, base::Bytes(6 * 4096, 0x42)));
  ASSERT_TRUE(Signer().Sign(base::Context::Background(), {path}, fx.keyFunc, SignOpts{}));
  auto pkg = Parse(path);
  ASSERT_TRUE(pkg);
  // Cut after Parse, so the spans keep their old lengths while the file behind them is shorter.
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  (void)pkg->CheckDigests();
  // Hashing still returns a value, so a successful digest alone does not prove the file was
  // intact; Intact has to be asked afterwards.
  EXPECT_TRUE(crypto::Digest(crypto::Hash::SHA256, pkg->HeaderPayloadBytes()));
  EXPECT_THAT(pkg->mapped->Intact(), tolvane::testing::StatusIs(base::ErrFileChanged));
}

// The zero byte is added here and the count is 1 for STRING and STRING_ARRAY alike, which is what
// entryData needs to find one string.
headerEntry str(uint32_t tag, uint32_t type, const std::string& v) {
  return headerEntry{tag, type, 1, base::ToBytes(v + '\0')};
}

TEST(RPMDigests, EveryDigestThatIsPresentIsChecked) {
  const base::Bytes payload = base::ToBytes("the compressed payload of the package");
  auto hex = [](crypto::Hash h, base::ByteSpan b) { return base::HexEncode(*crypto::Digest(h, b)); };
  struct Case {
    std::string name;
    uint32_t algo;
    bool badHeaderSHA256, badMD5, changePayload;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"all hold", 8, false, false, false, ""},
           {"payload changed", 8, false, false, true, "payload SHA256 digest: BAD"},
           {"header SHA-256 wrong", 8, true, false, false, "header SHA256 digest: BAD"},
           {"header+payload MD5 wrong", 8, false, true, false, "header+payload MD5 digest: BAD"},
           {"payload digest algorithm unknown", 99, false, false, false, "payload digest algorithm 99 is not supported"},
       }) {
    SCOPED_TRACE(c.name);
    // The payload digest is a one-element string array, and its algorithm is the last byte of a
    // big-endian INT32, so 8 selects SHA-256 and 99 nothing known.
    std::vector<headerEntry> mainExtra{str(5092, 8, hex(crypto::Hash::SHA256, payload)),
                                       headerEntry{5093, 4, 1, base::Bytes{0, 0, 0, uint8_t(c.algo)}}};
    // The main header as makePackage writes it, for the signature header's digests.
    base::Bytes probe = makePackage({bin(1000, 4)}, true, payload, mainExtra);
    auto parsed = ParseReader(share(probe));
    ASSERT_THAT(parsed, IsOk());
    base::Bytes main(parsed->MainHeader.begin(), parsed->MainHeader.end());
    base::Bytes whole = main;
    whole.insert(whole.end(), payload.begin(), payload.end());
    std::string sha256 = hex(crypto::Hash::SHA256, main);
    // Swaps one hex digit for another valid one, so the failure is a mismatch and not unreadable
    // hex.
    if (c.badHeaderSHA256) sha256[0] = sha256[0] == '0' ? '1' : '0';
    base::Bytes md5 = *crypto::Digest(crypto::Hash::MD5, whole);
    if (c.badMD5) md5[0] ^= 1;
    // Covers both encodings: the SHA digests as hex strings and the MD5 as 16 raw bytes.
    base::Bytes pkg = makePackage({str(273, 6, sha256), str(269, 6, hex(crypto::Hash::SHA1, main)),
                                   headerEntry{1004, 7, 16, md5}},
                                  true, payload, mainExtra);
    // Done after all digests are computed. The MD5 is now wrong too, but the payload digest is
    // checked first and is the one reported.
    if (c.changePayload) pkg.back() ^= 1;
    auto r = ParseReader(share(pkg));
    ASSERT_THAT(r, IsOk());
    DigestCheck d = r->CheckDigests();
    // Holds for the unknown algorithm as well: the flag says that a digest is named, not that it
    // was verified.
    EXPECT_TRUE(d.PayloadDigest);
    // An algorithm outside the list is not checked (exit 9), not tampering.
    EXPECT_EQ(d.Cause && d.Cause->Is(ErrUnsupportedInput), c.algo == 99);
    if (c.want.empty()) {
      EXPECT_EQ(d.Failure, "");
    } else {
      EXPECT_TRUE(d.Failure.starts_with(c.want)) << d.Failure;
    }
  }
  // No digests at all: nothing to find, and no payload digest to vouch for the payload.
  auto bare = ParseReader(share(makePackage({bin(268, 8)})));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->CheckDigests().Failure, "");
  EXPECT_FALSE(bare->CheckDigests().PayloadDigest);
  // So a header-only signature there leaves the payload unchecked, whatever the key.
  Fixture fx("RSA");
  VerifyOpts withKey;
  // The signature is filler, yet the expected error is about the missing payload digest, without
  // which a header-only signature says nothing about the payload.
  withKey.SignerKey = fx.key->Public();
  auto v = Signer().Verify(base::Context::Background(), fx.write(makePackage({bin(268, 8)})), withKey);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Error, "the header-only signature does not cover the payload: the header holds no payload digest");
}

// Signing is streamed from the file: the bytes written must stay what the
// whole-package rebuild gave, over a payload of several read chunks. A fixed
// Ed25519 key and clock make the output one value per package.
TEST(RPMSign, OutputBytesStayTheSameForAFixedKeyAndTime) {
  uint8_t seed[32];
  // A fixed pattern for the private key; the largest value, 31 * 7 + 1 = 218, still fits in a
  // byte.
  for (int i = 0; i < 32; ++i) seed[i] = uint8_t(i * 7 + 1);
  crypto::PKeyPtr pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
  ASSERT_TRUE(pk);
  std::shared_ptr<crypto::DigestSigner> key = crypto::NewMemorySigner(std::move(pk));
  KeyFunc keyFunc = [&](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, {}}; };
  // Signatures carry their creation time, so the clock has to stand still for the output to
  // repeat.
  base::ScopedClock clock([] { return base::FromUnix(1767225600); });

  // The extra 17 bytes keep the length from being a multiple of a round chunk size, so the short
  // last read is covered too.
  base::Bytes payload(3 * 1024 * 1024 + 17);
  uint32_t x = 12345;
  // A simple generator whose unsigned arithmetic wraps in a defined way gives the same payload on
  // each run. Varied bytes make a swapped or repeated chunk change the hash.
  for (auto& b : payload) b = uint8_t((x = x * 1103515245 + 12345) >> 24);
  struct Case {
    const char* name;
    std::vector<headerEntry> sig;
    const char* sha256;
  };
  // The first package has room to absorb the signatures, the second has to grow, so both paths of
  // the rebuild are pinned. Any change to the bytes written, even to padding, changes these
  // hashes.
  const Case cases[] = {
      {"digests and reserved space", {bin(1000, 4), bin(1004, 16), bin(1008, 4128, 0)},
       "184980e34f0257edc0d92004e8be1c191a0f313bfc068c5406fd80114c95d0a0"},
      {"digests only", {bin(1000, 4), bin(1004, 16)},
       "a4d1e2ad77c89600e579ade7e75a754aa63cf18cff00df330254a2f094ac3471"},
  };
  tolvane::testing::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = tmp.File("in.rpm"), out = tmp.File("out.rpm");
    ASSERT_TRUE(base::WriteFile(in, makePackage(c.sig, true, payload)));
    SignOpts opts;
    // Input and output are separate paths here, unlike the in-place signing of the other tests.
    auto res = Signer().Sign(base::Context::Background(), {in, out}, keyFunc, opts);
    ASSERT_THAT(res, IsOk());
    auto got = base::ReadFile(out);
    ASSERT_TRUE(got);
    EXPECT_EQ(base::HexEncode(*crypto::Digest(crypto::Hash::SHA256, *got)), c.sha256);
  }
}

}  // namespace
}  // namespace tolvane::signing::rpm
