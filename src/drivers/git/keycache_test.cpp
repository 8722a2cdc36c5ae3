// The pure parts of the key caches and discovery: addresses in signed text,
// the encodings of lookups, the domains a lookup may name, identities, the
// folders, and damaged key data.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/file.h"
#include "drivers/git/internal.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::drivers::git {
namespace {

namespace openpgp = signing::openpgp;
using ::testing::ElementsAre;
using tolvane::testing::ScopedHome;

// Checks the parsing, encoding and storage helpers with keys made in the process, so no key
// server, gpg or keyring is involved. ownKey builds a public key with one user ID from a new
// ED25519 signer and parses it back, which gives the tests the same Entity type that the folder
// readers return. Since each key is new, expectations compare against its own KeyID instead of a
// constant. Tests that touch the folders first create a ScopedHome, which decides where gpgKeysDir
// and gpgIssuersDir point.
openpgp::Entity ownKey(std::string_view uid) {
  auto signer = tolvane::testing::GenerateSigner("ED25519");
  uint8_t flags = 0x03;
  auto tpk = openpgp::BuildTransferablePublicKey(*signer, uid, openpgp::KeyEpoch, base::ByteSpan(&flags, 1));
  EXPECT_THAT(tpk, IsOk());
  auto ring = openpgp::ReadKeyRing(tpk->Data);
  EXPECT_TRUE(ring);
  return ring->front();
}

TEST(EmailsFromText, BracketedAddressesInOrderOnce) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"author A <a@example.test> 1 +0000\ncommitter B <b@example.test> 1 +0000\n\nmsg <a@example.test>",
            {"a@example.test", "b@example.test"}},
           {"<no at sign> < spaced@example.test >", {"spaced@example.test"}},
           {"<A@example.test> <a@example.test>", {"A@example.test", "a@example.test"}},
           {"<x@y.example", {}},
           {"<a <b@c.example> d>", {"a <b@c.example"}},
           {"<> <@> >x@y< <z@w.example>", {"@", "<z@w.example"}},
       }) {
    EXPECT_EQ(emailsFromText(c.text), c.want) << c.text;
  }
}

TEST(Encodings, ZBase32AndQueryEscape) {
  EXPECT_EQ(zbase32({}), "");
  // One byte fills two groups of five bits, the second padded with zeros: 0x00 gives 0 and 0
  // ("yy"), 0xFF gives 31 and 28 ("9h").
  EXPECT_EQ(zbase32(base::Bytes{0x00}), "yy");
  EXPECT_EQ(zbase32(base::Bytes{0xFF}), "9h");
  // 20 bytes are 160 bits, exactly 32 groups of five, so there is no padding. That is the size of
  // the SHA-1 digest a Web Key Directory lookup encodes.
  EXPECT_EQ(zbase32(base::Bytes(20, 0)).size(), 32u);
  EXPECT_EQ(queryEscape("a b@c/d~e.f-g_h"), "a+b%40c%2Fd~e.f-g_h");
  // Escaping works on bytes, so "é", two bytes in UTF-8, becomes two escapes.
  EXPECT_EQ(queryEscape("é&="), "%C3%A9%26%3D");
}

TEST(ValidMailDomain, HostNamesOnly) {
  for (std::string_view ok : {"example.test", "openpgpkey.Example.ORG", "a-b.c1.example", "xn--bcher-kva.example"}) {
    EXPECT_TRUE(validMailDomain(ok)) << ok;
  }
  for (std::string_view bad :
       {"", "localhost", "127.0.0.1", "10.0.0.1", "[::1]", "::1", "evil.example:8080", "evil.example/x",
        "evil.example:8080/x", "user:pw@evil.example", "evil.example.", ".evil.example", "a..example",
        "-a.example", "a-.example", "ex ample.test", "evil.example?x", "evil.example#x", "é.example",
        "evil.example%2F"}) {
    EXPECT_FALSE(validMailDomain(bad)) << bad;
  }
  // A DNS label may have at most 63 characters; this one has 64.
  EXPECT_FALSE(validMailDomain(std::string(64, 'a') + ".example"));
}

TEST(EntityIdentity, NameAndEmailOfThePrimaryUserID) {
  struct Case {
    std::string uid, name, email;
  };
  for (const Case& c : std::vector<Case>{
           {"Alice Example (work) <alice@example.test>", "Alice Example", "alice@example.test"},
           {"<bare@example.test>", "", "bare@example.test"},
           {"build key", "build key", ""},
       }) {
    openpgp::Entity e = ownKey(c.uid);
    gpgIdentity id = entityIdentity(e);
    EXPECT_EQ(id.Name, c.name) << c.uid;
    EXPECT_EQ(id.Email, c.email) << c.uid;
    // primaryUID returns the user ID unchanged, including the comment and brackets that
    // entityIdentity takes apart.
    EXPECT_EQ(primaryUID(e), c.uid);
  }
  openpgp::Entity bare = ownKey("x");
  // Removing the identities forces the path without a primary user ID: an empty identity, and the
  // key ID as the text.
  bare.Identities.clear();
  EXPECT_EQ(entityIdentity(bare).Name, "");
  EXPECT_EQ(primaryUID(bare), base::Sprintf("%016X", bare.PrimaryKey.KeyID));
}

TEST(KeyFolders, SavedKeysReadBackAndReplaceTheirFile) {
  ScopedHome home;
  openpgp::Entity a = ownKey("a"), b = ownKey("b");
  ASSERT_TRUE(saveEntityKey(gpgKeysDir(), a));
  ASSERT_TRUE(saveEntityKey(gpgKeysDir(), b));
  // The second save of the same key must reuse its file, so three saves leave two files. A
  // leftover temporary file would raise that count.
  ASSERT_TRUE(saveEntityKey(gpgKeysDir(), a));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(gpgKeysDir())) {
    ++files;
    EXPECT_TRUE(e.path().filename().string().ends_with(".asc"));
  }
  EXPECT_EQ(files, 2u) << "no temporary file is left";
  auto keys = loadKeyDir(gpgKeysDir());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(gpgKeysDir(), home.path() + "/gpg-keys");
  EXPECT_EQ(gpgIssuersDir(), home.path() + "/gpg-issuers");
  // A key saved to the signer-key cache must not turn up among the trusted issuers.
  EXPECT_TRUE(trustedIssuers().empty());
}

TEST(ParseGPGKeys, EmptyInputAndTheThreeForms) {
  auto empty = parseGPGKeys({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The three refusals are a text without a BEGIN line, a block without an END line, and a body
  // that is not base64.
  EXPECT_FALSE(dearmorLenient(base::AsBytes(std::string("no armour"))));
  EXPECT_FALSE(dearmorLenient(base::AsBytes(std::string("-----BEGIN PGP x-----\nAAAA\n"))));
  EXPECT_FALSE(dearmorLenient(base::AsBytes(std::string("-----BEGIN PGP x-----\n!!!!\n-----END PGP x-----\n"))));
  openpgp::Entity k = ownKey("k");
  base::Bytes raw = openpgp::SerializeEntity(k);
  std::string armour = openpgp::Armor("PGP PUBLIC KEY BLOCK", raw);
  // The replacement changes the label on both the BEGIN and END lines while the packets stay those
  // of a public key. The label must not stop the key from being read.
  std::string otherType = base::ReplaceAll(armour, "PUBLIC KEY BLOCK", "PRIVATE KEY BLOCK");
  for (const base::Bytes& in : {raw, base::ToBytes(armour), base::ToBytes(otherType)}) {
    auto keys = parseGPGKeys(in);
    ASSERT_THAT(keys, IsOk());
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ(keys->front().PrimaryKey.KeyID, k.PrimaryKey.KeyID);
  }
}

// Key server and directory answers are outside input: damage never crashes
// the lenient reader.
TEST(ParseGPGKeys, DamagedAnswersNeverCrash) {
  openpgp::Entity k = ownKey("Damaged <d@example.test>");
  std::string armour = openpgp::Armor("PGP PUBLIC KEY BLOCK", openpgp::SerializeEntity(k));
  // A fixed starting value makes a failing mutation repeatable, and the increment gives the
  // armoured and the raw seed different sequences.
  uint64_t rng = 0x776b64;
  for (const base::Bytes& seed : {base::ToBytes(armour), openpgp::SerializeEntity(k)}) {
    tolvane::testing::ForEachMutation(seed, rng++, tolvane::testing::RobustnessIterations(2000),
                                      [&](const tolvane::testing::Mutation& m) {
                                        auto r = parseGPGKeys(m.data);
                                        if (!r) {
                                          // Damage may be refused, but only with an error from the
                                          // OpenPGP reader, which the prefix shows.
                                          EXPECT_THAT(r.error().Message(), ::testing::StartsWith("openpgp: ")) << m.what;
                                          return;
                                        }
                                        // Damaged input can still parse, so the identity code also
                                        // runs over whatever user IDs and signatures came through.
                                        for (const auto& e : *r) (void)entityIdentity(e);
                                      },
                                      /*der=*/false);
  }
}

}  // namespace
}  // namespace tolvane::drivers::git
