// The key ring reader against keys made by gpg and by our own encoder, its
// refusals, the armour, and deterministic damage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "signing/openpgp/openpgp.h"
#include "signing/openpgp/packet.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::openpgp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Serves both the armoured and the binary key files; the caller picks the reader that fits.
base::Bytes fixture(const std::string& name) { return base::ToBytes(testing::ReadText(testing::DataPath(name))); }

std::string hexUpper(base::ByteSpan b) { return base::HexEncodeUpper(b); }

// Builds a complete public key with a newly generated signer, so key octets differ from run to run
// and tests must compare against values read from the key itself. A failed build is reported here
// and yields empty bytes, since GoogleTest's ASSERT macros cannot be used in a function that
// returns a value.
base::Bytes ownKey(std::string_view kind, std::string_view uid) {
  auto signer = testing::GenerateSigner(kind);
  EXPECT_TRUE(signer);
  uint8_t flags = 0x03;
  auto tpk = BuildTransferablePublicKey(*signer, uid, KeyEpoch, base::ByteSpan(&flags, 1));
  EXPECT_THAT(tpk, IsOk());
  return tpk ? tpk->Data : base::Bytes{};
}

// The expected values are fixed, so an error in the fingerprint computation shows up here, where a
// round trip through our own code could hide it.
TEST(ReadKeyRing, ReadsGpgKeysWithUserIDsAndSubkeys) {
  auto ring = ReadArmoredKeyRing(fixture("openpgp/gpg-ed25519-two-uids.asc"));
  ASSERT_THAT(ring, IsOk());
  ASSERT_EQ(ring->size(), 1u);
  const Entity& e = ring->front();
  EXPECT_EQ(hexUpper(e.PrimaryKey.Fingerprint), "025E4E9A2167182EF403EBD88A81811D20FD1C85");
  // The key ID is the last eight octets of the fingerprint above.
  EXPECT_EQ(e.PrimaryKey.KeyID, 0x8A81811D20FD1C85u);
  EXPECT_EQ(e.PrimaryKey.Algo, PubKeyAlgoEdDSA);
  EXPECT_EQ(base::ToUnix(e.PrimaryKey.Created), 1798386596);
  // In the order gpg wrote them.
  EXPECT_THAT(e.UserIDs, ElementsAre("Second Identity <second@example.test>", "Test Signer <signer@example.test>"));
  ASSERT_EQ(e.Subkeys.size(), 1u);
  EXPECT_EQ(hexUpper(e.Subkeys[0].Fingerprint), "C554470FFCCA4160DA268E2776C9F24F6418E11F");
  // Algorithm 18 is ECDH, so this subkey takes the branch of checkKeyFields that reads an OID, a
  // point and KDF parameters.
  EXPECT_EQ(e.Subkeys[0].Algo, 18);

  // This fixture is binary and goes straight to ReadKeyRing, without the armour step.
  auto rsa = ReadKeyRing(fixture("openpgp/gpg-rsa2048.gpg"));
  ASSERT_THAT(rsa, IsOk());
  EXPECT_EQ(hexUpper(rsa->front().PrimaryKey.Fingerprint), "8F30EB68131108DFD5AE9A826C2A2F3CFB7AAFF0");
  EXPECT_THAT(rsa->front().UserIDs, ElementsAre("RSA Key <rsa@example.test>"));
}

TEST(ReadKeyRing, ReadsOurOwnTransferableKeys) {
  for (std::string_view kind : {"RSA", "P-256", "P-384", "ED25519"}) {
    base::Bytes data = ownKey(kind, "build key");
    auto ring = ReadKeyRing(data);
    ASSERT_THAT(ring, IsOk()) << kind;
    const Entity& e = ring->front();
    // Computed again from the stored Body, which shows that Body is the complete input of the
    // fingerprint.
    EXPECT_EQ(e.PrimaryKey.Fingerprint, V4Fingerprint(e.PrimaryKey.Body)) << kind;
    // The creation time comes from the KeyEpoch that ownKey passes in, not from the clock.
    EXPECT_EQ(base::ToUnix(e.PrimaryKey.Created), 0) << kind;
    EXPECT_THAT(e.UserIDs, ElementsAre("build key")) << kind;
    // Written out again, the key is the same bytes: our packets use the new format.
    EXPECT_EQ(SerializeEntity(e), data) << kind;
  }
}

TEST(ReadKeyRing, WrittenOutAgainAGpgKeyReadsTheSame) {
  auto bin = Dearmor(fixture("openpgp/gpg-ed25519-two-uids.asc"), "PGP PUBLIC KEY BLOCK");
  ASSERT_TRUE(bin);
  auto first = ReadKeyRing(*bin);
  ASSERT_TRUE(first);
  // The key goes through SerializeEntity, Armor, Dearmor and ReadKeyRing in turn. Parsed fields
  // are compared below instead of bytes, because headers are written anew and may take another
  // form than gpg's.
  auto again = ReadArmoredKeyRing(base::AsBytes(Armor("PGP PUBLIC KEY BLOCK", SerializeEntity(first->front()))));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->front().PrimaryKey.Fingerprint, first->front().PrimaryKey.Fingerprint);
  EXPECT_EQ(again->front().UserIDs, first->front().UserIDs);
  EXPECT_EQ(again->front().Packets.size(), first->front().Packets.size());
}

// A packet with an old-format header (one length octet).
base::Bytes oldPacket(uint8_t tag, base::Bytes body) {
  // The low two bits stay zero, which nextPacket reads as a one-octet length: tag 6 gives 0x98 and
  // tag 13 gives 0xB4. The tag must therefore fit in four bits and the body in 255 octets.
  base::Bytes out = {static_cast<uint8_t>(0x80 | (tag << 2)), static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Bytes concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ReadKeyRing, RefusesBadStructure) {
  base::Bytes key = ownKey("ED25519", "k");
  auto ring = ReadKeyRing(key);
  ASSERT_TRUE(ring);
  // Bad inputs are made from a body known to be valid, so each differs in one place and the error
  // can be put down to that change.
  base::Bytes body = ring->front().PrimaryKey.Body;
  base::Bytes v3Body = body;
  v3Body[0] = 3;
  base::Bytes longBody = body;
  longBody.push_back(0x00);
  // With its last octet gone, the final MPI announces one octet more than remains.
  base::Bytes shortMPI(body.begin(), body.end() - 1);
  struct Case {
    std::string name;
    base::Bytes data;
    std::string want;
  };
  // 0xC6 is a new-format header for tag 6. After it, 0xE1 (225) lies in the partial-length range,
  // 0x20 promises 32 octets where one follows, and 0xFF needs four length octets where one
  // follows. The short signature has a single octet left where the first subpacket area needs two
  // for its length.
  for (const Case& c : std::vector<Case>{
           {"empty", {}, "no version 4 public key found"},
           {"not a packet", {0x00, 0x01}, "not an OpenPGP packet at offset 0"},
           {"partial length", {0xC6, 0xE1, 0x00}, "partial-length packet (tag 6)"},
           {"length past the end", {0xC6, 0x20, 0x04}, "packet (tag 6) length exceeds data"},
           {"truncated header", {0xC6, 0xFF, 0x00}, "truncated packet header"},
           {"user ID first", internal::wrapPacket(13, base::ToBytes("x")), "packet (tag 13) before the first public key"},
           {"secret key", internal::wrapPacket(5, body), "secret key packet where a public key was expected"},
           {"literal data in a key", concat({internal::wrapPacket(6, body), internal::wrapPacket(11, base::Bytes{0x62})}),
            "unexpected packet (tag 11) in a public key"},
           {"only a version 3 key", internal::wrapPacket(6, v3Body), "no version 4 public key found"},
           {"octets after the key", internal::wrapPacket(6, longBody), "1 unexpected octets after the key material"},
           {"truncated MPI", internal::wrapPacket(6, shortMPI), "truncated MPI"},
           {"short signature", concat({internal::wrapPacket(6, body), internal::wrapPacket(2, base::Bytes{0x04, 0x13, 22, 8, 0xFF})}),
            "truncated signature"},
       }) {
    auto r = ReadKeyRing(c.data);
    // Stops the test if a case was accepted, because there would be no error to read a message
    // from below.
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("openpgp: ")) << c.name;
  }
}

TEST(ReadKeyRing, SkipsKeysOfOtherVersionsAndIgnorableHeaders) {
  base::Bytes key = ownKey("ED25519", "k");
  base::Bytes body = ReadKeyRing(key)->front().PrimaryKey.Body;
  base::Bytes v3Body = body;
  // Changing the version octet is enough: readKeyBody returns before it looks at the rest, so the
  // body need not be a real version 3 key.
  v3Body[0] = 3;
  // A version 3 key with its user ID, a marker packet, then our key in old-format headers.
  base::Bytes data = concat({internal::wrapPacket(6, v3Body), internal::wrapPacket(13, base::ToBytes("old")),
                             internal::wrapPacket(10, base::ToBytes("PGP")), oldPacket(6, body),
                             oldPacket(13, base::ToBytes("k")), internal::wrapPacket(12, base::Bytes{0x00, 0x00})});
  auto r = ReadKeyRing(data);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->size(), 1u);
  // The user ID "old" is gone along with the key it followed; it is not passed on to the next key.
  EXPECT_THAT(r->front().UserIDs, ElementsAre("k"));
  // The two are the key and its user ID.
  EXPECT_EQ(r->front().Packets.size(), 2u);  // the trust packet is not kept
}

TEST(Dearmor, ChecksTheChecksumAndSkipsHeaders) {
  base::Bytes data = ownKey("P-256", "armoured");
  std::string armour = Armor("PGP PUBLIC KEY BLOCK", data);
  EXPECT_TRUE(armour.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"));
  EXPECT_TRUE(armour.ends_with("\n-----END PGP PUBLIC KEY BLOCK-----\n"));
  EXPECT_EQ(Dearmor(base::AsBytes(armour), "PGP PUBLIC KEY BLOCK").value_or(base::Bytes{}), data);

  // Works on a fresh copy of `armour` each time and changes the first match only. `from` must
  // occur in the text, since std::string::replace throws when given the npos of a failed find.
  auto replace = [&](std::string from, std::string to) {
    std::string s = armour;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Takes the equals sign and the four characters after it. Searching from the end finds the
  // checksum line, as the END line below it holds no equals sign.
  std::string crcLine = armour.substr(armour.rfind("\n=") + 1, 5);
  std::string withHeaders = replace("-----\n\n", "-----\nComment: made by a test\nVersion: 1\n\n");
  std::string crlf;
  // Covers two things at once: text ahead of the BEGIN line is ignored, and CRLF line ends read
  // like plain ones.
  for (char ch : "text before\n" + armour) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  std::string noCRC = replace(crcLine + "\n", "");
  for (const std::string& ok : {withHeaders, crlf, noCRC}) {
    EXPECT_EQ(Dearmor(base::AsBytes(ok), "PGP PUBLIC KEY BLOCK").value_or(base::Bytes{}), data) << ok;
  }

  // Swaps the first checksum character for a different valid base64 one. The line still decodes to
  // three octets, so the failure is a mismatch and not a malformed checksum line.
  std::string badCRC = replace(crcLine, crcLine[1] == 'A' ? "=B" + crcLine.substr(2) : "=A" + crcLine.substr(2));
  struct Case {
    std::string text, want;
  };
  // The inserted lines test position as well as content: "AAAA" is good base64 but comes after the
  // checksum, while "!!!!" comes after the blank line and so counts as body, failing only once the
  // END line starts the decoding.
  for (const Case& c : std::vector<Case>{
           {badCRC, "openpgp: armour checksum mismatch"},
           {replace("-----END PGP PUBLIC KEY BLOCK-----\n", ""), "openpgp: armour not terminated"},
           {"no armour here", "openpgp: no PGP PUBLIC KEY BLOCK armour found"},
           {replace(crcLine + "\n", crcLine + "\nAAAA\n"), "openpgp: text after the armour checksum"},
           {replace("-----\n\n", "-----\n\n!!!!\n"), "openpgp: bad armour body"},
       }) {
    auto r = Dearmor(base::AsBytes(c.text), "PGP PUBLIC KEY BLOCK");
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
  }
  // Another block type is not this one.
  EXPECT_FALSE(Dearmor(base::AsBytes(ArmorSignature(data)), "PGP PUBLIC KEY BLOCK"));
}

// Damaged keys and armour never crash the reader, and whatever it accepts it
// writes out again into bytes it reads back as the same key.
TEST(KeyRingRobustness, DamagedInputIsRefusedOrReadConsistently) {
  auto gpgBin = Dearmor(fixture("openpgp/gpg-ed25519-two-uids.asc"), "PGP PUBLIC KEY BLOCK");
  ASSERT_TRUE(gpgBin);
  std::vector<base::Bytes> seeds = {*gpgBin, fixture("openpgp/gpg-rsa2048.gpg"), ownKey("P-384", "seed")};
  int iterations = testing::RobustnessIterations(4000);
  // A fixed start value lets a failing mutation be reproduced on the fixtures. It goes up by one
  // per seed, so each seed, and the armoured text at the end, gets a value of its own.
  uint64_t rng = 0x6b657972;
  for (const base::Bytes& seed : seeds) {
    testing::ForEachMutation(seed, rng++, iterations, [&](const testing::Mutation& m) {
      auto r = ReadKeyRing(m.data);
      if (!r) {
        EXPECT_THAT(r.error().Message(), ::testing::StartsWith("openpgp: ")) << m.what;
        // Leaves the lambda only, so the run goes on with the next mutation. The ASSERT macros
        // below do the same when they fail.
        return;
      }
      ASSERT_FALSE(r->empty()) << m.what;
      for (const Entity& e : *r) {
        // Each Entity is written out alone and must be a valid ring by itself. The fingerprint is
        // compared with that of the damaged key as read, not with the seed's, because a changed
        // key body can still be well formed.
        auto again = ReadKeyRing(SerializeEntity(e));
        ASSERT_THAT(again, IsOk()) << m.what;
        EXPECT_EQ(again->front().PrimaryKey.Fingerprint, e.PrimaryKey.Fingerprint) << m.what;
        EXPECT_EQ(again->front().UserIDs, e.UserIDs) << m.what;
      }
    }, /*der=*/false);
  }
  std::string armour = testing::ReadText(testing::DataPath("openpgp/gpg-ed25519-two-uids.asc"));
  // Damage here can hit the BEGIN and END lines, the base64 or the checksum, so errors may come
  // from Dearmor or from ReadKeyRing. Both must carry the same prefix; accepted input is not
  // examined further.
  testing::ForEachMutation(base::AsBytes(armour), rng, iterations, [&](const testing::Mutation& m) {
    auto r = ReadArmoredKeyRing(m.data);
    if (!r) {
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith("openpgp: ")) << m.what;
    }
  }, /*der=*/false);
}

}  // namespace
}  // namespace tolvane::signing::openpgp
