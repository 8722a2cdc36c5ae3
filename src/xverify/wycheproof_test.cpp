// Verify against the published Wycheproof verification vectors. These files
// hold only "valid" and "invalid" results; an "acceptable" case, should one
// appear, is counted but not judged (Verify may take it or refuse it).

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/hash.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::keyring::xverify {
namespace {

using Kind = crypto::PublicKey::Kind;

// A bad string marks the test failed and yields empty bytes, so the run goes on to the next case.
base::Bytes hex(const std::string& s) {
  auto b = base::HexDecode(s);
  EXPECT_THAT(b, IsOk()) << s;
  return b.value_or(base::Bytes{});
}

// Tallies by the result the file states, not by what Verify answered, so that the caller can tell
// whether a file really supplied cases.
struct Counts {
  int valid = 0, invalid = 0, acceptable = 0;
};

// Runs every case of `file` with the key `makeKey` gives for each group.
// ECDSA cases pass SHA-256(msg), EdDSA cases the message itself.
Counts runFile(const std::string& file, bool ecdsa,
               const std::function<base::Result<crypto::PublicKey>(const base::Json&)>& makeKey,
               Kind wantKind) {
  Counts n;
  auto j = base::ParseJSON(tolvane::testing::ReadText(tolvane::testing::DataPath("xverify/" + file)));
  EXPECT_THAT(j, IsOk()) << file;
  // The counts stay zero, so the caller's lower limits fail as well.
  if (!j) return n;
  for (const auto& g : (*j)["testGroups"]) {
    auto key = makeKey(g);
    EXPECT_THAT(key, IsOk()) << file;
    // A group whose key cannot be read is skipped after the failure is recorded; the other groups
    // still run.
    if (!key) continue;
    // Verify chooses its code by kind. A key that came back with another kind could pass each case
    // and yet leave the intended path untested.
    EXPECT_EQ(key->kind(), wantKind) << file;
    for (const auto& t : g["tests"]) {
      base::Bytes msg = hex(t["msg"].get<std::string>());
      base::Bytes sig = hex(t["sig"].get<std::string>());
      std::string result = t["result"].get<std::string>();
      base::Bytes data = msg;
      // Verify does not hash for ECDSA keys, so the digest is made here. EdDSA needs the message
      // as it stands.
      if (ecdsa) data = crypto::Digest(crypto::Hash::SHA256, msg).value();
      auto st = Verify(*key, ecdsa ? CKM_ECDSA : CKM_EDDSA,
                       ecdsa ? crypto::Hash::SHA256 : crypto::Hash::None, data, sig);
      int id = t["tcId"].get<int>();
      if (result == "valid") {
        ++n.valid;
        EXPECT_THAT(st, IsOk()) << file << " tcId " << id;
      } else if (result == "invalid") {
        ++n.invalid;
        // Any error will do for an invalid case; its text is not compared, since a bad encoding
        // and a wrong value may be refused in different places.
        EXPECT_THAT(st, StatusIs(::testing::_)) << file << " tcId " << id << " " << t["comment"];
      } else {
        ++n.acceptable;
      }
    }
  }
  return n;
}

// Goes through the package's own SPKI reader, which chooses the kind; runFile then compares that
// with the kind in the table.
base::Result<crypto::PublicKey> fromSPKI(const base::Json& g) {
  return PublicKeyFromSPKI(hex(g["publicKeyDer"].get<std::string>()));
}

// The same point as OpenSSL's own EC key (the file keyring's form of these keys).
base::Result<crypto::PublicKey> platformForm(const base::Json& g) {
  // ParsePKIX gives an OpenSSL key, and wrapping that key directly makes it Kind::ECDSA even on an
  // extra curve. The same vectors therefore reach verifyECDSA, where fromSPKI sends them to
  // ECPublicKey::verify.
  auto k = crypto::ParsePKIX(hex(g["publicKeyDer"].get<std::string>()));
  if (!k) return base::Fail(k.error());
  return crypto::PublicKey::FromEVP(k->get());
}

// Returns a key maker bound to one parameter-set name. The name is captured by value because the
// returned function outlives this parameter.
std::function<base::Result<crypto::PublicKey>(const base::Json&)> fromPoint(std::string paramSet) {
  return [paramSet](const base::Json& g) {
    return ECDSAPublicKey(paramSet, hex(g["publicKey"]["uncompressed"].get<std::string>()));
  };
}

// Runs the same vectors through different ways of making the key. The secp256k1 file is used three
// times: from its SPKI, from the bare point, and as an OpenSSL key, which covers both ECDSA paths
// in Verify.
TEST(XVerifyWycheproof, AllFiles) {
  struct Case {
    std::string file;
    bool ecdsa;
    std::function<base::Result<crypto::PublicKey>(const base::Json&)> key;
    Kind kind;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"ed25519_test.json", false, fromSPKI, Kind::Ed25519, "spki"},
      {"ed448_test.json", false, fromSPKI, Kind::Ed448, "spki"},
      {"ed448_test.json", false,
       [](const base::Json& g) {
         return Ed448PublicKeyFromBytes(hex(g["publicKey"]["pk"].get<std::string>()));
       },
       Kind::Ed448, "raw"},
      {"ecdsa_secp256r1_sha256_test.json", true, fromSPKI, Kind::ECDSA, "spki"},
      {"ecdsa_secp256r1_sha256_test.json", true, fromPoint("ECDSA P-256"), Kind::ECDSA, "point"},
      {"ecdsa_secp256k1_sha256_test.json", true, fromSPKI, Kind::ECExtra, "spki"},
      {"ecdsa_secp256k1_sha256_test.json", true, fromPoint("SEC P-256k1"), Kind::ECExtra, "point"},
      {"ecdsa_secp256k1_sha256_test.json", true, platformForm, Kind::ECDSA, "platform"},
      {"ecdsa_brainpoolP256r1_sha256_test.json", true, fromSPKI, Kind::ECExtra, "spki"},
      {"ecdsa_brainpoolP256r1_sha256_test.json", true, fromPoint("Brainpool P-256r1"),
       Kind::ECExtra, "point"},
      {"ecdsa_brainpoolP256r1_sha256_test.json", true, platformForm, Kind::ECDSA, "platform"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.label);
    Counts n = runFile(c.file, c.ecdsa, c.key, c.kind);
    // More than ten cases of each sort are required, so a file that parses but holds no usable
    // groups cannot pass by doing nothing.
    EXPECT_GT(n.valid, 10);
    EXPECT_GT(n.invalid, 10);
    // Fails as soon as a data file brings such a case, because runFile itself would let either
    // answer through.
    EXPECT_EQ(n.acceptable, 0) << "new acceptable cases: decide how Verify treats them";
  }
}

}  // namespace
}  // namespace tolvane::keyring::xverify
