/*
 * Tests detached signatures from both sides: packets are made with freshly generated keys, then
 * verified as they are, reframed, altered or cut short. Most cases go through VerifyDetached and
 * pin the exact error text, while the fixture tests drive Signer on files in a temporary
 * directory. The helpers at the top either take the packet the production signer writes or build
 * one around a hashed area chosen by the test. Many tests index straight into packets, so they
 * depend on the header length and on the order of the fields in a version 4 body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "signing/openpgp/openpgp.h"
#include "signing/openpgp/packet.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::openpgp {
namespace {

using ::testing::HasSubstr;
using tolvane::testing::GenerateSigner;
using internal::putU16;
using internal::putU32;

const tolvane::testing::ScopedHome kHome;

// The callback replaces `out` each time it runs, so this expects the whole packet to arrive in one
// call. A signing failure is recorded by EXPECT, and the test goes on with whatever was captured.
base::Bytes detached(base::ByteSpan data, crypto::DigestSigner& s) {
  base::Bytes out;
  auto st = CreateDetachedSignature(
      [&](base::ByteSpan b) -> base::Status {
        out.assign(b.begin(), b.end());
        return {};
      },
      data, s, 0);
  EXPECT_THAT(st, IsOk());
  return out;
}

// A signature with a hashed area of our choosing (and the issuer subpacket
// unhashed), signed for real.
base::Bytes craft(base::ByteSpan data, crypto::DigestSigner& s, uint8_t sigType, base::ByteSpan hashedArea,
                  uint8_t hashAlgo = HashAlgoSHA256) {
  uint8_t pk = PubKeyAlgoForSigner(s);
  // These are the octets verifySignature hashes as body.first(6 + h): four fixed octets, the
  // area's length and the area itself. Both sides must agree on them bit for bit, or no crafted
  // signature verifies.
  base::Bytes trailer = {0x04, sigType, pk, hashAlgo};
  putU16(trailer, static_cast<uint32_t>(hashedArea.size()));
  trailer.insert(trailer.end(), hashedArea.begin(), hashedArea.end());
  base::Bytes final = {0x04, 0xFF};
  putU32(final, static_cast<uint32_t>(trailer.size()));
  // Every algorithm number other than the SHA-384 one is hashed with SHA-256, so `hashAlgo` should
  // be one of these two for a packet that is meant to verify.
  crypto::Hash h = hashAlgo == HashAlgoSHA384 ? crypto::Hash::SHA384 : crypto::Hash::SHA256;
  auto hasher = crypto::Hasher::New(h);
  // The data goes in raw even when `sigType` is text, so a text signature must be crafted over
  // bytes that already have CR LF line endings.
  hasher->Update(data);
  hasher->Update(trailer);
  hasher->Update(final);
  base::Bytes digest = hasher->Finish();
  auto value = internal::signDigest(s, digest, h, pk);
  EXPECT_THAT(value, IsOk());
  return internal::wrapPacket(2, internal::signatureBody(trailer, 0, digest, *value));
}

base::Bytes timeSub(uint8_t type, uint32_t v) {
  base::Bytes d;
  putU32(d, v);
  return internal::buildSubpacket(type, d);
}

base::Bytes concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The packet's body under an old-format header of `lenType` (0, 1, 2).
base::Bytes reframeOld(base::ByteSpan pkt, int lenType) {
  // The old header's size follows from its first length octet, by the same ranges firstPacketBody
  // uses: up to 191 it is two octets in all, up to 223 three, otherwise six.
  size_t hdr = pkt[1] < 192 ? 2 : pkt[1] <= 223 ? 3 : 6;
  base::ByteSpan body = pkt.subspan(hdr);
  // 0x88 is bit 7 plus tag 2 shifted left by two; the low two bits carry the length type. Type 1
  // thus gives 0x89.
  base::Bytes out = {static_cast<uint8_t>(0x88 | lenType)};
  size_t n = body.size();
  // The cast keeps only the low octet, so length type 0 is right only for bodies of at most 255
  // octets.
  if (lenType == 0) out.push_back(static_cast<uint8_t>(n));
  if (lenType == 1) putU16(out, static_cast<uint32_t>(n));
  if (lenType == 2) putU32(out, static_cast<uint32_t>(n));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(VerifyDetached, EveryKeyKindAndHeaderForm) {
  const std::string data = "release 1.2.3\n";
  for (std::string_view kind : {"RSA", "P-256", "P-384", "EC:brainpoolP256r1", "ED25519"}) {
    auto s = GenerateSigner(kind);
    ASSERT_TRUE(s) << kind;
    base::Bytes sig = detached(base::AsBytes(data), *s);
    EXPECT_TRUE(VerifyDetached(base::AsBytes(data), sig, s->Public())) << kind;
    // What follows the first packet is not read.
    base::Bytes junk = concat({sig, sig, {0x00, 0xFF, 0x13}});
    EXPECT_TRUE(VerifyDetached(base::AsBytes(data), junk, s->Public())) << kind;
    // Larger packets are left out because length type 0 has a single length octet. A packet under
    // 200 octets always fits.
    if (sig.size() < 200) {
      for (int lt : {0, 1, 2}) {
        auto st = VerifyDetached(base::AsBytes(data), reframeOld(sig, lt), s->Public());
        EXPECT_THAT(st, IsOk()) << kind << " old " << lt;
      }
    }
    // The digest prefix is not signed and not compared.
    base::Bytes prefix = sig;
    // Body: version, type, key and hash algorithms, then the two-octet hashed length.
    size_t hdr = sig[1] < 192 ? 2 : 3;
    size_t h = (static_cast<size_t>(sig[hdr + 4]) << 8) | sig[hdr + 5];
    size_t u = (static_cast<size_t>(sig[hdr + 6 + h]) << 8) | sig[hdr + 7 + h];
    // After the fixed eight octets and both areas comes the first of the two digest octets.
    // Flipping it must change nothing, since verifySignature steps over them.
    prefix[hdr + 8 + h + u] ^= 0xFF;
    EXPECT_TRUE(VerifyDetached(base::AsBytes(data), prefix, s->Public())) << kind;
    // A changed data byte or hashed subpacket fails.
    std::string other = data;
    other[0] = 'R';
    EXPECT_FALSE(VerifyDetached(base::AsBytes(other), sig, s->Public())) << kind;
    base::Bytes sub = sig;
    // Body offset 6 holds the first subpacket's length, 7 its type and 8 its first data octet.
    // This relies on the creation time coming first with a one-octet length. The flip leaves the
    // area well formed, so the failure must come from the digest and not from parsing.
    sub[hdr + 6 + 2] ^= 0x01;  // inside the creation time
    EXPECT_FALSE(VerifyDetached(base::AsBytes(data), sub, s->Public())) << kind;
  }
  auto empty = GenerateSigner("P-256");
  // Empty data is a valid document: the digest then covers only the packet's own octets and the
  // closing six.
  EXPECT_TRUE(VerifyDetached({}, detached({}, *empty), empty->Public()));
}

TEST(VerifyDetached, FramingAndKeyErrors) {
  auto rsa = GenerateSigner("RSA");
  auto ec = GenerateSigner("P-256");
  auto ed = GenerateSigner("ED25519");
  auto otherEC = GenerateSigner("P-256"), otherEd = GenerateSigner("ED25519"), otherRSA = GenerateSigner("RSA");
  const base::Bytes data = {'x'};
  base::Bytes good = detached(data, *ec);
  base::Bytes edSig = detached(data, *ed);
  base::Bytes rsaSig = detached(data, *rsa);
  base::Bytes sha1 = good;
  // Offset 2 skips the header and 3 is the hash algorithm's place in the body, which holds while
  // the packet has a one-octet length. The algorithm is refused before any signature values are
  // read, so the now wrong signature does not matter.
  sha1[2 + 3] = 2;
  base::Bytes v3 = good;
  // The version is the first body octet, right behind the two-octet header.
  v3[2] = 3;
  struct Case {
    std::string name;
    base::Bytes sig;
    // A plain pointer to one of the signers above, which own the keys and outlive the table.
    const crypto::DigestSigner* key;
    std::string want;
  };
  // The rows follow the order of the checks, from header to body to key. 0xC2 is a new-form
  // signature header, 0xCD has tag 13, and 0xAC is old form with (0xAC >> 2) & 0x0F = 11. In "mpi
  // cut" the number claims 0x0100 = 256 bits, so 32 octets, while none are left. In the hand-made
  // bodies the fourth octet, 8, must be a hash the reader supports, or the later checks would not
  // be reached.
  for (const Case& c : std::vector<Case>{
           {"one octet", {0xC2}, ec.get(), "openpgp: not an OpenPGP packet"},
           {"bit 7 clear", {0x42, 0x00}, ec.get(), "openpgp: not an OpenPGP packet"},
           {"user id packet", {0xCD, 0x00}, ec.get(), "openpgp: expected a signature packet, got tag 13"},
           {"old literal", {0xAC, 0x00}, ec.get(), "openpgp: expected a signature packet, got tag 11"},
           {"indeterminate", {0x8B, 0x00}, ec.get(), "openpgp: indeterminate packet length not supported"},
           {"partial", {0xC2, 0xE0, 0x00}, ec.get(), "openpgp: partial-length packets not supported"},
           {"two-octet cut", {0xC2, 0xC0}, ec.get(), "openpgp: truncated packet length"},
           {"five-octet cut", {0xC2, 0xFF, 0, 0}, ec.get(), "openpgp: truncated packet length"},
           {"old two-octet cut", {0x89, 0x00}, ec.get(), "openpgp: truncated packet length"},
           {"too long", {0xC2, 0x10, 0x04}, ec.get(), "openpgp: signature packet length exceeds data"},
           {"huge", {0xC2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x04}, ec.get(), "openpgp: signature packet length exceeds data"},
           {"short body", {0xC2, 0x05, 4, 0, 19, 8, 0}, ec.get(), "openpgp: not a v4 signature packet"},
           {"version 3", v3, ec.get(), "openpgp: not a v4 signature packet"},
           {"hashed cut", {0xC2, 0x06, 4, 0, 19, 8, 0, 9}, ec.get(), "openpgp: truncated hashed subpackets"},
           {"unhashed len cut", {0xC2, 0x07, 4, 0, 19, 8, 0, 0, 0}, ec.get(), "openpgp: truncated unhashed subpackets"},
           {"unhashed cut", {0xC2, 0x08, 4, 0, 19, 8, 0, 0, 0, 4}, ec.get(), "openpgp: truncated unhashed subpackets"},
           {"prefix cut", {0xC2, 0x09, 4, 0, 19, 8, 0, 0, 0, 0, 0xAB}, ec.get(), "openpgp: truncated hash prefix"},
           {"sha-1", sha1, ec.get(), "openpgp: unsupported hash algorithm 2"},
           {"mpi cut", {0xC2, 0x0C, 4, 0, 19, 8, 0, 0, 0, 0, 0xAB, 0xCD, 0x01, 0x00}, ec.get(), "openpgp: truncated MPI"},
           {"dsa", {0xC2, 0x0A, 4, 0, 17, 8, 0, 0, 0, 0, 0xAB, 0xCD}, ec.get(), "openpgp: unsupported public key algorithm 17"},
           {"rsa sig, ec key", rsaSig, ec.get(), "openpgp: signature is RSA but the key is not"},
           {"ec sig, rsa key", good, rsa.get(), "openpgp: signature is ECDSA but the key is not"},
           {"eddsa sig, ec key", edSig, ec.get(), "openpgp: signature is EdDSA but the key is not Ed25519"},
           {"ec sig, other ec key", good, otherEC.get(), "openpgp: ECDSA signature verification failed"},
           {"ed sig, other ed key", edSig, otherEd.get(), "openpgp: EdDSA signature verification failed"},
           {"rsa sig, other rsa key", rsaSig, otherRSA.get(), "openpgp: RSA signature verification failed: "},
       }) {
    auto st = VerifyDetached(data, c.sig, c.key->Public());
    ASSERT_FALSE(st) << c.name;
    // Compares only the start of the message, because some errors go on with their cause, as the
    // RSA failure does after its colon.
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.want)) << c.name;
  }
}

TEST(VerifyDetached, CriticalSubpacketsAndExpiry) {
  auto s = GenerateSigner("P-256");
  const base::Bytes data = {'d', 'a', 't', 'a'};
  const uint32_t now = static_cast<uint32_t>(base::ToUnix(base::Now()));
  auto critical = [](uint8_t type, base::Bytes payload) {
    base::Bytes sp = internal::buildSubpacket(type, payload);
    // The subpacket's first octet is its length, so the type, whose top bit marks it critical, is
    // at index 1. This holds for payloads short enough for a one-octet length.
    sp[1] |= 0x80;
    return sp;
  };
  // The creation time lies an hour back so that the lifetimes below fall clearly on either side of
  // now: 60 seconds ended 59 minutes ago, and 7200 seconds leave an hour to run.
  base::Bytes created = timeSub(2, now - 3600);
  struct Case {
    std::string name;
    base::Bytes hashed;
    std::string want;  // "" when valid
  };
  // Type 99 appears with and without the critical bit to show that the bit alone decides. Type 20
  // is refused when critical because knownSubpacket does not list it. The last row announces nine
  // octets where one is left. A critical creation time of 1 passes, since age matters only when a
  // lifetime is given.
  for (const Case& c : std::vector<Case>{
           {"plain", created, ""},
           {"critical creation time", critical(2, base::Bytes{0, 0, 0, 1}), ""},
           {"unknown, not critical", concat({created, internal::buildSubpacket(99, base::Bytes{1, 2})}), ""},
           {"unknown critical", concat({created, critical(99, {1, 2})}), "openpgp: unknown critical subpacket 99"},
           {"critical notation", concat({created, critical(20, base::Bytes(12, 0))}), "openpgp: unknown critical subpacket 20"},
           {"expiry never", concat({created, timeSub(3, 0)}), ""},
           {"expiry ahead", concat({created, timeSub(3, 7200)}), ""},
           {"expired", concat({created, timeSub(3, 60)}), "openpgp: signature expired at "},
           {"critical expired", concat({created, critical(3, base::Bytes{0, 0, 0, 60})}), "openpgp: signature expired at "},
           {"bad subpacket length", concat({created, base::Bytes{0x09, 0x20}}), "openpgp: malformed subpacket area"},
       }) {
    // Each area is covered by a real signature, so a refusal comes from reading the subpackets or
    // from the expiry and not from a digest mismatch.
    base::Bytes sig = craft(data, *s, 0x00, c.hashed);
    auto st = VerifyDetached(data, sig, s->Public());
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().Message(), HasSubstr(c.want)) << c.name;
    }
  }
}

TEST(VerifyDetached, TextSignaturesUseCRLF) {
  auto s = GenerateSigner("ED25519");
  const std::string canonical = "line one\r\nline two\r\n\r\nlast";
  // The crafted text signature hashes these bytes as they stand, so they have to be in the form
  // hashCanonicalText produces.
  base::Bytes sig = craft(base::AsBytes(canonical), *s, 0x01, timeSub(2, 1700000000));
  // All four forms reduce to the canonical bytes: bare LF gains its CR, a run of CRs before LF
  // shrinks to one, and the CR at the very end is dropped.
  for (std::string form : {canonical, std::string("line one\nline two\n\nlast"),
                           std::string("line one\r\nline two\n\r\nlast"), std::string("line one\r\r\nline two\n\nlast\r")}) {
    EXPECT_TRUE(VerifyDetached(base::AsBytes(form), sig, s->Public())) << base::HexEncode(base::AsBytes(form));
  }
  // Here the blank line is missing. Canonicalisation changes line endings only and does not remove
  // or add lines, so this is a different text.
  EXPECT_FALSE(VerifyDetached(base::AsBytes(std::string("line one\nline two\nlast")), sig, s->Public()));
  // A binary signature over the same bytes is not canonicalised.
  base::Bytes bin = craft(base::AsBytes(canonical), *s, 0x00, timeSub(2, 1700000000));
  EXPECT_FALSE(VerifyDetached(base::AsBytes(std::string("line one\nline two\n\nlast")), bin, s->Public()));
}

TEST(VerifyDetached, MutationsNeverCrashAndSignedBytesNeverVerify) {
  auto s = GenerateSigner("P-256");
  const std::string data = "mutation seed";
  base::Bytes sig = detached(base::AsBytes(data), *s);
  // The hashed part: header, version .. hashed area; the rest may change freely.
  size_t hashedEnd = 2 + 6 + ((static_cast<size_t>(sig[6]) << 8) | sig[7]);
  // The signed part of the packet ends at hashedEnd: two header octets, six fixed body octets and
  // the hashed area, whose length is at packet offsets 6 and 7. A hashed area of 6 octets would
  // put the end at 14.
  tolvane::testing::Mutator m(sig, 2110, false, false);
  for (int i = 0; i < tolvane::testing::RobustnessIterations(3000); ++i) {
    tolvane::testing::Mutation mu = m.Next();
    auto st = VerifyDetached(base::AsBytes(data), mu.data, s->Public());
    // Only changes that keep every octet in its place can be judged by offset. The other mutations
    // are still run through the verifier, to show that it returns and does not crash.
    if (st && mu.inPlace && mu.data != sig) {
      // A changed packet that still verifies must have its first change at or after the end of the
      // hashed part, for example in the unhashed area or the digest octets.
      EXPECT_GE(mu.first, hashedEnd) << mu.what;
    }
  }
}

class GpgSignerTest : public ::testing::Test {
 protected:
  // Each call to keyFunc() makes a new key, while the returned function hands out that same key
  // every time it runs. The lambda shares ownership, so the key lives as long as the function
  // does.
  KeyFunc keyFunc() {
    std::shared_ptr<crypto::DigestSigner> k(GenerateSigner("P-256").release());
    return [k](const base::Context&) -> base::Result<KeyResult> { return KeyResult{k, {}}; };
  }
  tolvane::testing::TempDir dir;
  Signer signer;
};

TEST_F(GpgSignerTest, SignsBesideTheFileAndRefusesToReplaceWithoutForce) {
  std::string in = dir.File("a.txt");
  ASSERT_TRUE(base::WriteFile(in, "payload\n"));
  // The key is fetched once and wrapped in a function of its own, so the test holds the public
  // half it needs to verify the written file.
  KeyResult kr = *keyFunc()(base::Context::Background());
  KeyFunc kf = [kr](const base::Context&) -> base::Result<KeyResult> { return kr; };
  auto r = signer.Sign(base::Context::Background(), {in}, kf, {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->File, in + ".sig");
  EXPECT_TRUE(r->Signed);
  EXPECT_FALSE(r->Timestamp);
  auto sig = base::ReadFile(in + ".sig");
  EXPECT_TRUE(VerifyDetached(base::AsBytes(std::string("payload\n")), *sig, kr.Key->Public()));

  // The first run left a.txt.sig behind, and without Force an existing output must stop the
  // signer.
  auto again = signer.Sign(base::Context::Background(), {in}, kf, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrAlreadySigned));
  EXPECT_EQ(again.error().Message(), "gpg: " + in + ".sig: file is already signed");
  SignOpts force;
  force.Force = true;
  EXPECT_TRUE(signer.Sign(base::Context::Background(), {in}, kf, force));
  // Shows that Force really rewrote the file. It relies on two ECDSA signatures over the same data
  // differing.
  EXPECT_NE(*base::ReadFile(in + ".sig"), *sig);

  SignOpts out;
  const std::string other = dir.File("other.sig");
  // A second path names the output file in place of the default with .sig added. The repeat below
  // must then name that path in its error.
  ASSERT_TRUE(signer.Sign(base::Context::Background(), {in, other}, kf, out));
  auto third = signer.Sign(base::Context::Background(), {in, other}, kf, out);
  ASSERT_FALSE(third);
  EXPECT_THAT(third.error().Message(), HasSubstr("other.sig"));

  KeyFunc failing = [](const base::Context&) -> base::Result<KeyResult> { return base::Errorf("no token"); };
  // Force is set so that the existing .sig cannot be the reason for the failure, which leaves the
  // key function's error to come through with its prefix.
  auto bad = signer.Sign(base::Context::Background(), {in}, failing, force);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "openpgp: get signing key: no token");
  auto missing = signer.Sign(base::Context::Background(), {dir.File("missing")}, kf, {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("gpg: " + dir.File("missing") + ": "));
}

TEST_F(GpgSignerTest, DetectInspectAndVerify) {
  struct Case {
    std::string name;
    bool want;
  };
  // The extension is matched without regard to case and only at the end of the name:
  // "notes.sig.txt" does not count, nor does "asc" without a dot.
  for (const Case& c : std::initializer_list<Case>{
           {"NOTES.ASC", true}, {"a.sig", true}, {"x.gpg", true}, {"notes.sig.txt", false}, {"asc", false}}) {
    EXPECT_EQ(signer.DetectFormat({}, c.name).has_value(), c.want) << c.name;
  }
  struct Insp {
    base::Bytes content;
    bool isSigned;
    // Empty when no packet details are expected, in which case `tag` is not compared.
    std::string format;
    int tag;
  };
  // An empty file is the one row reported as unsigned. The two dashes have bit 7 clear, so they
  // are no packet header: the file still counts as signed, but only its size is given.
  for (const Insp& c : std::initializer_list<Insp>{
           {{0xC2, 0x00}, true, "new", 2}, {{0x89, 0x00, 0x01}, true, "old", 2}, {{}, false, "", 0},
           {{'-', '-'}, true, "", 0}}) {
    ASSERT_TRUE(base::WriteFile(dir.File("f.sig"), c.content));
    auto r = signer.Inspect(base::Context::Background(), dir.File("f.sig"), {});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Signed, c.isSigned);
    EXPECT_EQ(r->Details["size"], c.content.size());
    if (c.format.empty()) {
      EXPECT_EQ(r->Details.size(), 1u);
    } else {
      EXPECT_EQ(r->Details["packetFormat"], c.format);
      EXPECT_EQ(r->Details["packetTag"], c.tag);
    }
  }
  // f.sig still holds the two dashes from the last row. Verifying without a key gives a result
  // that is not valid and says why, rather than a failed call.
  auto v = signer.Verify(base::Context::Background(), dir.File("f.sig"), {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Format, "gpg");
  EXPECT_EQ(v->Error, kNoSignerKey);
}

}  // namespace
}  // namespace tolvane::signing::openpgp

namespace tolvane::signing::openpgp {
namespace {

// A file read in pieces signs to the very packet the whole buffer gives: sizes
// around the read size, Ed25519 (deterministic) so the signature value is
// comparable, the creation time taken from the written packet. The signer's
// own check of its output agrees with a verifier reading the file.
TEST_F(GpgSignerTest, StreamedFileSignsLikeTheWholeBuffer) {
  std::shared_ptr<crypto::DigestSigner> k(GenerateSigner("Ed25519").release());
  KeyFunc kf = [k](const base::Context&) -> base::Result<KeyResult> { return KeyResult{k, {}}; };
  constexpr size_t kMiB = 1 << 20;
  // The sizes cover empty input, a single octet, one octet either side of 1 MiB, exactly 1 MiB,
  // and several pieces with a short rest of 17.
  for (size_t size : {size_t{0}, size_t{1}, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 17}) {
    base::Bytes data(size);
    // The second term shifts the pattern every 512 octets, so it does not simply repeat every 256:
    // index 0 gives 0, while index 512 gives 0 ^ 1 = 1.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    std::string in = dir.File("f" + std::to_string(size));
    ASSERT_TRUE(base::WriteFile(in, data));
    auto r = signer.Sign(base::Context::Background(), {in}, kf, {});
    ASSERT_THAT(r, IsOk()) << size;
    auto got = base::ReadFile(in + ".sig");
    ASSERT_TRUE(got);
    auto info = ReadSignaturePacket(*got);
    // The creation time is optional in the result, so its presence is asserted before it is read
    // below.
    ASSERT_TRUE(info && info->Created) << size;

    SignaturePacket pkt;
    pkt.PubKeyAlgo = PubKeyAlgoForSigner(*k);
    pkt.HashAlgo = HashAlgoForSigner(*k);
    // The time comes from the written packet because a second signing could fall in another second
    // and change the signed octets.
    pkt.CreationTime = *info->Created;
    auto body = MarshalPublicKeyBody(k->Public(), KeyEpoch);
    ASSERT_TRUE(body);
    // The key ID is part of the packet, so it has to be derived from the same public key body the
    // signer uses, KeyEpoch included, or the packets differ even with the right signature.
    pkt.IssuerKeyID = V4KeyID(body->Body);
    auto want = pkt.Build(data, *k);
    ASSERT_TRUE(want);
    // Compares whole packets, so the header, both areas and the digest octets must match as well
    // as the signature value.
    EXPECT_EQ(*got, *want) << size;

    // The signer's own check is optional in the result, so its presence is asserted before its
    // fields are read.
    ASSERT_TRUE(r->Checked) << size;
    EXPECT_TRUE(r->Checked->Valid) << size << ": " << r->Checked->Error;
    EXPECT_TRUE(VerifyDetached(data, *got, k->Public())) << size;
  }
}

}  // namespace
}  // namespace tolvane::signing::openpgp
