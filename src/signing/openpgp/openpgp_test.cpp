/*
 * Checks the octets and error texts of the OpenPGP encoders: packet headers, MPIs, armour,
 * public-key bodies and detached signatures. Generated keys are used where the encoder must read a
 * real key, and FixedSigner where the signature value itself must be known in advance. The collect
 * helper stands in for the Writer and gathers what a signing call emits, so a test can check both
 * the status and that a refused request wrote nothing. Signature tests index straight into the
 * packet, which works because these bodies are under 192 octets and so have a two-octet header.
 */
#include "signing/openpgp/openpgp.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/memsigner.h"
#include "signing/openpgp/packet.h"
#include "support/status_matchers.h"
#include "support/testkeys.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::signing::openpgp {
namespace {

using tolvane::testing::GenerateSigner;

// A signer with a fixed public key and a fixed answer.
class FixedSigner : public crypto::DigestSigner {
 public:
  FixedSigner(crypto::PublicKey pub, base::Bytes sig) : pub_(std::move(pub)), sig_(std::move(sig)) {}
  crypto::PublicKey Public() const override { return pub_; }
  // Ignores the digest and returns the stored value, so a test decides which r and s, or R and S,
  // the encoder receives. The hash is recorded because it is how the caller tells the signer what
  // the digest was made with.
  base::Result<base::Bytes> Sign(base::ByteSpan, crypto::Hash h) override {
    lastHash = h;
    return sig_;
  }
  // Starts at a hash that the tests do not expect, so a call that never reached Sign cannot pass
  // as SHA512 or None.
  crypto::Hash lastHash = crypto::Hash::MD5;

 private:
  crypto::PublicKey pub_;
  base::Bytes sig_;
};

// Runs `f` with a Writer that appends to a buffer and returns that buffer even when `f` fails, so
// that refusals can be checked for empty output. The status is dropped when `st` is null.
base::Bytes collect(const std::function<base::Status(const Writer&)>& f, base::Status* st = nullptr) {
  base::Bytes out;
  auto s = f([&](base::ByteSpan b) -> base::Status {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  if (st) *st = s;
  return out;
}

// Each size sits on an edge between the length forms. One octet serves up to 191; two octets carry
// n - 192 on top of 0xC0, so 8383 leaves 8191 = 0x1FFF and gives DF FF; from 8384 = 0x20C0 on,
// 0xFF and four octets follow.
TEST(WrapPacket, LengthForms) {
  struct Case {
    size_t n;
    base::Bytes head;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, {0xC2, 0x00}},
           {191, {0xC2, 0xBF}},
           {192, {0xC2, 0xC0, 0x00}},
           {8383, {0xC2, 0xDF, 0xFF}},
           {8384, {0xC2, 0xFF, 0x00, 0x00, 0x20, 0xC0}},
       }) {
    base::Bytes body(c.n, 0xAA);
    auto p = internal::wrapPacket(2, body);
    EXPECT_EQ(base::Bytes(p.begin(), p.begin() + static_cast<ptrdiff_t>(c.head.size())), c.head) << c.n;
    EXPECT_EQ(p.size(), c.head.size() + c.n) << c.n;
  }
}

// The two-octet prefix counts significant bits, not octets: 01 00 01 has 17 bits, hence 0x11, and
// 00 7F shrinks to one octet of 7 bits. Zero has no bits, so an empty number and an all-zero one
// both become just 00 00.
TEST(EncodeMPI, DropsLeadingZeros) {
  EXPECT_EQ(internal::encodeMPI(base::Bytes{}), (base::Bytes{0, 0}));
  EXPECT_EQ(internal::encodeMPI(base::Bytes{0, 0}), (base::Bytes{0, 0}));
  EXPECT_EQ(internal::encodeMPI(base::Bytes{0x01, 0x00, 0x01}), (base::Bytes{0x00, 0x11, 0x01, 0x00, 0x01}));
  EXPECT_EQ(internal::encodeMPI(base::Bytes{0x00, 0x7F}), (base::Bytes{0x00, 0x07, 0x7F}));
}

// With no data the checksum line is still written and holds the CRC's starting value. 48 octets
// fill exactly one line of 64 characters, which makes five lines in all; the 49th octet, 0x01,
// moves to a line of its own as AQ==.
TEST(ArmorSignature, Layout) {
  EXPECT_EQ(ArmorSignature({}), "-----BEGIN PGP SIGNATURE-----\n\n=twTO\n-----END PGP SIGNATURE-----\n");
  std::string a48 = ArmorSignature(base::Bytes(48, 1));
  std::string a49 = ArmorSignature(base::Bytes(49, 1));
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(lines(a48), 5);
  EXPECT_EQ(lines(a49), 6);
  EXPECT_NE(a49.find("\nAQ==\n"), std::string::npos);
  EXPECT_EQ(a48.find('\r'), std::string::npos);
}

// The last two rows pin the fallback: these curve names get the RSA number 1, while the hash can
// still follow the size in the name, as 10 does for P-512r1. RefusesALabelThatDoesNotMatchTheKey
// builds on that last row.
TEST(KeyParam, Identifiers) {
  struct Case {
    std::string_view kp;
    uint8_t hash, pub;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ECDSA P-521", 10, 19},
           {"ECDSA P-384", 9, 19},
           {"RSA 3072", 8, 1},
           {"ed25519", 8, 22},
           {"SEC P-256k1", 8, 1},
           {"Brainpool P-512r1", 10, 1},
       }) {
    EXPECT_EQ(HashAlgoForKeyParam(c.kp), c.hash) << c.kp;
    EXPECT_EQ(PubKeyAlgoForKeyParam(c.kp), c.pub) << c.kp;
  }
}

TEST(MarshalPublicKeyBody, Ed25519AndRSA) {
  auto ed = GenerateSigner("ED25519");
  auto body = MarshalPublicKeyBody(ed->Public(), KeyEpoch);
  ASSERT_THAT(body, IsOk());
  // 51 is 1 version octet, 4 of time, 1 algorithm, 1 identifier length, 9 identifier octets, 2 of
  // MPI length and 33 of point. The MPI length 0x0107 is 263 bits: 7 for the 0x40 prefix and 256
  // for the key.
  ASSERT_EQ(body->Body.size(), 51u);
  base::Bytes head = {0x04, 0, 0, 0, 0, 0x16, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01, 0x01, 0x07, 0x40};
  EXPECT_EQ(base::Bytes(body->Body.begin(), body->Body.begin() + 19), head);
  EXPECT_EQ(body->Algo, 22);

  auto rsa = GenerateSigner("RSA");
  auto rb = MarshalPublicKeyBody(rsa->Public(), KeyEpoch);
  ASSERT_TRUE(rb);
  // The exponent 65537 is the last MPI in an RSA body: 17 bits, then 01 00 01.
  base::Bytes tail(rb->Body.end() - 5, rb->Body.end());
  EXPECT_EQ(tail, (base::Bytes{0x00, 0x11, 0x01, 0x00, 0x01}));

  for (auto [curve, mpi] : std::initializer_list<std::pair<std::string, uint16_t>>{
           {"P-256", 515}, {"P-384", 771}, {"P-521", 1059}}) {
    auto ec = GenerateSigner("EC:" + curve);
    auto eb = MarshalPublicKeyBody(ec->Public(), KeyEpoch);
    ASSERT_TRUE(eb) << curve;
    // Octet 6 follows the version, the four time octets and the algorithm, so it is the
    // identifier's length, and the MPI bit count starts right behind the identifier. The leading
    // 0x04 of the point adds 3 bits to the two coordinates: P-256 gives 3 + 512 = 515, P-521 gives
    // 3 + 2 * 528 = 1059.
    size_t oidLen = eb->Body[6];
    uint16_t bits = static_cast<uint16_t>(eb->Body[7 + oidLen] << 8 | eb->Body[8 + oidLen]);
    EXPECT_EQ(bits, mpi) << curve;
  }
}

TEST(MarshalPublicKeyBody, RefusesOtherKinds) {
  // This key is of the ECDSA kind, so it gets as far as the curve lookup and fails there, while
  // the ML-DSA key below fails on its kind.
  auto bp = GenerateSigner("EC:brainpoolP256r1");
  auto r = MarshalPublicKeyBody(bp->Public(), KeyEpoch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "openpgp: unsupported ECDSA curve brainpoolP256r1");
  auto ml = MarshalPublicKeyBody(crypto::PublicKey::FromRaw(crypto::PublicKey::Kind::MLDSA, "ML-DSA-44", base::Bytes(1312)),
                                 KeyEpoch);
  ASSERT_FALSE(ml);
  EXPECT_EQ(ml.error().Message(), "openpgp: unsupported key type ML-DSA");
}

TEST(DetachedSignature, KeyIDMatchesTransferableKey) {
  auto ec = GenerateSigner("EC:P-384");
  auto tpk = BuildTransferablePublicKey(*ec, "", KeyEpoch, {});
  ASSERT_THAT(tpk, IsOk());
  base::Status st;
  // Key ID 0 asks for the ID derived at KeyEpoch, which matches the transferable key only because
  // that was built with the same creation time.
  auto pkt = collect([&](const Writer& w) { return CreateDetachedSignature(w, base::AsBytes("hello"), *ec, 0); }, &st);
  ASSERT_THAT(st, IsOk());
  // C2 len 04 00 13 09 | 00 06 05 02 t4 | 00 0A 09 10 keyid8
  ASSERT_GT(pkt.size(), 24u);
  EXPECT_EQ(pkt[3], 0x00);
  EXPECT_EQ(pkt[4], 19);
  EXPECT_EQ(pkt[5], 9);
  uint64_t issuer = 0;
  for (int i = 0; i < 8; ++i) issuer = issuer << 8 | pkt[static_cast<size_t>(18 + i)];
  EXPECT_EQ(issuer, tpk->KeyID);

  // Empty user ID packet, and the certification's hash for P-384.
  const auto& d = tpk->Data;
  // The one-octet length form holds here: a P-384 body has 111 octets.
  size_t pkLen = d[1];
  EXPECT_EQ(d[2 + pkLen], 0xCD);
  EXPECT_EQ(d[3 + pkLen], 0x00);
  EXPECT_EQ(d[4 + pkLen], 0xC2);
  size_t s = 6 + pkLen;  // signature body
  EXPECT_EQ(d[s + 1], 0x13);
  EXPECT_EQ(d[s + 3], 9);
  // Offset 12 skips six fixed octets and the six of the creation-time subpacket. What follows is
  // the key-flags subpacket with 0x03, the default used when no flags are passed.
  EXPECT_EQ(base::Bytes(d.begin() + static_cast<ptrdiff_t>(s + 12), d.begin() + static_cast<ptrdiff_t>(s + 15)),
            (base::Bytes{0x02, 0x1B, 0x03}));
}

TEST(TransferablePublicKey, KeyFlags) {
  auto ed = GenerateSigner("ED25519");
  uint8_t f = 0x0F;
  auto tpk = BuildTransferablePublicKey(*ed, "me", KeyEpoch, base::ByteSpan(&f, 1));
  ASSERT_TRUE(tpk);
  // A non-zero flags octet must come through unchanged: length 2, type 0x1B, value 0x0F.
  std::string hex = base::HexEncode(tpk->Data);
  EXPECT_NE(hex.find("021b0f"), std::string::npos);
}

TEST(DetachedSignature, RefusesKindsWithoutALabel) {
  for (auto kind : {crypto::PublicKey::Kind::MLDSA, crypto::PublicKey::Kind::SLHDSA, crypto::PublicKey::Kind::Ed448}) {
    // The signer would answer happily, so the refusal can only come from the key's kind.
    FixedSigner s(crypto::PublicKey::FromRaw(kind, "x", base::Bytes(32)), base::Bytes(64, 1));
    base::Status st;
    auto out = collect([&](const Writer& w) { return CreateDetachedSignature(w, {}, s, 0); }, &st);
    ASSERT_FALSE(st);
    EXPECT_THAT(st, StatusIs(::testing::_, ::testing::StartsWith("openpgp: unsupported key type ")));
    EXPECT_TRUE(out.empty());
  }
}

TEST(DetachedSignature, RefusesALabelThatDoesNotMatchTheKey) {
  // "Brainpool P-512r1" gives the RSA number; an ECDSA key cannot carry it.
  auto bp = GenerateSigner("EC:brainpoolP512r1");
  base::Status st;
  auto out = collect(
      [&](const Writer& w) {
        return CreateDetachedSignatureAlgo(w, {}, *bp, 0, HashAlgoForKeyParam("Brainpool P-512r1"),
                                           PubKeyAlgoForKeyParam("Brainpool P-512r1"));
      },
      &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "openpgp: unsupported key type ECDSA for public-key algorithm 1");
  EXPECT_TRUE(out.empty());
  // Its own label works, with issuer key ID 0 (no OpenPGP body for the curve).
  auto pkt = collect([&](const Writer& w) { return CreateDetachedSignature(w, {}, *bp, 0); }, &st);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(pkt[4], 19);
  EXPECT_EQ(pkt[5], 10);
  EXPECT_EQ(base::Bytes(pkt.begin() + 18, pkt.begin() + 26), base::Bytes(8, 0));
}

TEST(DetachedSignature, UnsupportedHash) {
  auto ed = GenerateSigner("ED25519");
  base::Status st;
  // Algorithm 22 fits the key, which leaves the hash identifier as the one thing to refuse.
  auto out = collect([&](const Writer& w) { return CreateDetachedSignatureAlgo(w, {}, *ed, 0, 2, 22); }, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "openpgp: unsupported hash algorithm 2");
  EXPECT_TRUE(out.empty());
}

TEST(DetachedSignature, ExtraCurveRawSignature) {
  // A 512-bit field: hash 10, algorithm 19, issuer ID zero (no OpenPGP body).
  base::Bytes point(129, 0x11);
  point[0] = 0x04;
  // Raw r||s with 64 octets each. Since r begins with 0x01, nothing is dropped from it and its bit
  // length is 63 * 8 + 1 = 505 = 0x01F9.
  base::Bytes raw(128, 0);
  raw[0] = 0x01;
  raw[64] = 0x02;
  FixedSigner s(crypto::PublicKey::FromRaw(crypto::PublicKey::Kind::ECExtra, "brainpoolP512t1", point), raw);
  base::Status st;
  auto pkt = collect([&](const Writer& w) { return CreateDetachedSignature(w, {}, s, 0); }, &st);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(pkt[4], 19);
  EXPECT_EQ(pkt[5], 10);
  EXPECT_EQ(base::Bytes(pkt.begin() + 18, pkt.begin() + 26), base::Bytes(8, 0));
  EXPECT_EQ(s.lastHash, crypto::Hash::SHA512);
  // MPI(r) = 02 00 01 ..., after the two digest octets.
  base::Bytes tailWant = {0x01, 0xF9, 0x01};  // bit length 505 then the first octet of r
  EXPECT_EQ(base::Bytes(pkt.begin() + 28, pkt.begin() + 31), tailWant);
}

TEST(DecodeECDSASig, Forms) {
  auto bad = internal::decodeECDSASig(base::Bytes{0x01, 0x02, 0x03});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "openpgp: cannot decode ECDSA signature (3 bytes)");
  // A SEQUENCE of the integers 5 and 7 with one stray octet behind it, which the decoder must
  // tolerate.
  base::Bytes der = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07, 0xFF};
  auto d = internal::decodeECDSASig(der);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, base::Bytes{5});
  EXPECT_EQ(d->second, base::Bytes{7});
}

TEST(DetachedSignature, EdDSASignsWithoutHashAndDropsZeros) {
  base::Bytes sig(64, 0);
  sig[1] = 0x80;   // R: leading zero octet dropped, 31 octets, 248 bits
  sig[32] = 0x01;  // S: 249 bits
  auto ed = GenerateSigner("ED25519");
  FixedSigner s(ed->Public(), sig);
  base::Status st;
  auto pkt = collect([&](const Writer& w) { return CreateDetachedSignature(w, {}, s, 0); }, &st);
  ASSERT_TRUE(st);
  // Ed25519 signs the digest as its message, so the signer is told that no hash applies.
  EXPECT_EQ(s.lastHash, crypto::Hash::None);
  // The value starts at offset 28, after the issuer key ID and two digest octets; 31 octets of R
  // with the top bit set make 248 = 0xF8.
  EXPECT_EQ(pkt[28], 0x00);
  EXPECT_EQ(pkt[29], 0xF8);

  FixedSigner shortSig(ed->Public(), base::Bytes(63, 1));
  collect([&](const Writer& w) { return CreateDetachedSignature(w, {}, shortSig, 0); }, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "openpgp: unexpected Ed25519 signature size 63");
}

TEST(DetachedSignature, WriterErrorUnchanged) {
  auto ed = GenerateSigner("ED25519");
  base::Error boom("boom");
  auto st = CreateDetachedSignature([&](base::ByteSpan) -> base::Status { return base::Fail(boom); }, {}, *ed, 0);
  ASSERT_FALSE(st);
  // SameAs asks for the very error the Writer returned, so wrapping it with more text would fail
  // here.
  EXPECT_TRUE(st.error().SameAs(boom));
}

}  // namespace
}  // namespace tolvane::signing::openpgp
