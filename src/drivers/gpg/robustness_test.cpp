// Damaged conversations and configuration files: the daemon answers or ends,
// never crashes, and keeps every line it writes within Assuan's limits.
#include <gtest/gtest.h>

#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "drivers/gpg/gpg.h"
#include "support/mutate.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane::drivers::gpg {
namespace {

// Lives at namespace scope, so it is in place before the first test and stays until the last one
// is done.
const tolvane::testing::ScopedHome kHome;

using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

// A keyring that signs and decrypts with fixed answers.
class Echo : public keyring::Provider {
 public:
  // Must be filled before Serve, which asks ListObjects for the keys before it greets.
  std::vector<keyring::CryptokiObject> Objects;
  keyring::Capabilities Capabilities() override { return {}; }
  base::Status Close() override { return {}; }
  base::Result<base::Bytes> Decrypt(const base::Context&, const keyring::CryptokiObjectRef&, base::ByteSpan ct,
                                    const keyring::DecryptOpts&) override {
    return base::Bytes(ct.begin(), ct.end());
  }
  base::Status DeleteObject(const base::Context&, const keyring::CryptokiObjectRef&) override { return no(); }
  base::Result<base::Bytes> DeriveKey(const base::Context&, const keyring::CryptokiObjectRef&,
                                      const crypto::PublicKey&, const keyring::DeriveOpts&) override {
    // The same 32 bytes for any peer point, so an ECDH answer depends on the daemon's own handling
    // alone.
    return base::Bytes(32, 1);
  }
  base::Result<keyring::CryptokiObject> GenerateKey(const base::Context&, const keyring::GenerateKeyOpts&) override {
    return no();
  }
  base::Result<keyring::CryptokiObject> GetObject(const base::Context&, const keyring::CryptokiObjectRef&) override {
    return no();
  }
  base::Result<keyring::CryptokiObject> ImportKey(const base::Context&, const keyring::ImportKeyOpts&) override {
    return no();
  }
  base::Result<std::vector<keyring::CryptokiObject>> ListObjects(const base::Context&) override { return Objects; }
  std::string Name() override { return "echo"; }
  base::Result<base::Bytes> Sign(const base::Context&, const keyring::CryptokiObjectRef&, base::ByteSpan data,
                                 const keyring::SignOpts&) override {
    // Lengths divisible by 3 are refused with a message that holds a line feed. The seed's PKAUTH
    // over the three bytes 0a0b0c lands here, and unless the daemon escapes the message, "OK
    // forged" would show up as a reply line of its own.
    if (data.size() % 3 == 0) return base::Fail(base::Error("refused\nOK forged"));
    return base::Bytes(data.begin(), data.end());
  }
  bool Supports(const keyring::Feature&) override { return false; }
  base::Status Verify(const base::Context&, const keyring::CryptokiObjectRef&, base::ByteSpan, base::ByteSpan,
                      const keyring::SignOpts&) override {
    return no();
  }

 private:
  static base::Failure no() { return base::Fail(keyring::ErrUnsupported); }
};

// Each key may both sign and encipher, so the first one the card can describe takes slots 1 and 2
// and the second takes slot 3.
keyring::CryptokiObject key(std::string_view kind, std::string kp) {
  keyring::CryptokiObject o;
  o.ID = "id-" + kp;
  o.Label = kp;
  o.KeyParam = kp;
  o.Usage.Signing = o.Usage.Encipherment = true;
  crypto::PKeyPtr k = tolvane::testing::GenerateKey(kind);
  o.PublicKey = crypto::PublicKey::FromEVP(k.get());
  return o;
}

TEST(SCDaemonRobustness, DamagedConversations) {
  auto echo = std::make_shared<Echo>();
  // One RSA, one EC and one Ed25519 key, so that PKDECRYPT can reach its RSA branch, its ECDH
  // branch and its refusal of other kinds.
  echo->Objects = {key("RSA", "RSA 2048"), key("P-256", "ECDSA P-256"), key("ED25519", "ed25519")};
  std::vector<ProviderEntry> entries = {{echo, "k"}};
  // A full session: the 64 letters are the hex of a 32-byte digest behind its header, SETDATA is
  // used with and without --append, and 04ab is too short to be a curve point. If damage removes
  // BYE, the end of the input ends the session instead.
  const std::string seed =
      "SERIALNO openpgp\nLEARN --force\nGETATTR KEY-FPR\nKEYINFO --list\nREADKEY OPENPGP.1\nREADCERT X509.0\n"
      "SETDATA 3031300d060960864801650304020105000420" + std::string(64, 'a') + "\n"
      "PKSIGN --hash=sha256 OPENPGP.1\nSETDATA 0000ff\nSETDATA --append 0102\nPKDECRYPT OPENPGP.2\n"
      "SETKEY ed25519\nSETDATA 04ab\nPKDECRYPT\nSETDATA 0a0b0c\nPKAUTH OPENPGP.3\nEXPORT\nHELP\nNOP\nBYE\n";
  // Counts the rounds, so that the test cannot pass by running hardly any.
  int n = 0;
  ForEachMutation(base::ToBytes(seed), 0x5CD, RobustnessIterations(150), [&](const Mutation& m) {
    n++;
    // Both are captured by reference in the daemon's callbacks; they are declared before the
    // daemon and so outlive it.
    size_t pos = 0;
    std::string out;
    auto d = NewSCDaemonMulti(
        entries,
        [&](std::span<uint8_t> buf) -> base::Result<size_t> {
          // Once the text is used up this gives 0, which the daemon takes as the end of input.
          size_t k = std::min(buf.size(), m.data.size() - pos);
          if (k > 0) std::memcpy(buf.data(), m.data.data() + pos, k);
          pos += k;
          return k;
        },
        [&](base::ByteSpan b) -> base::Status {
          out.append(base::AsText(b));
          return {};
        });
    // However damaged the conversation is, it has to end as a success: bad commands are answered
    // with ERR lines and do not fail Serve.
    ASSERT_TRUE(d->Serve(base::Context::Background())) << m.what;
    for (const std::string& line : base::Split(out, "\n")) {
      // Split has removed the line feed, so the 1000 bytes count the line's content alone.
      ASSERT_LE(line.size(), 1000u) << m.what;
      ASSERT_EQ(line.find('\r'), std::string::npos) << m.what;
      ASSERT_FALSE(line.starts_with("OK forged")) << m.what;
    }
  });
  EXPECT_GT(n, 100);  // each signing command scans the process list, so the count stays small
}

TEST(SCDConfRobustness, DamagedFiles) {
  tolvane::testing::TempDir dir;
  // Holds a comment, a CR LF ending, an indented line and a value with an inner and a trailing
  // space. Undamaged, it yields the keyrings "a" and "b c".
  const std::string seed = "# comment\ntolvane-keyring a\r\ntolvane-home /x\n  tolvane-keyring b c \n";
  ForEachMutation(base::ToBytes(seed), 0xC0F, RobustnessIterations(300), [&](const Mutation& m) {
    // Overwrites the same file in each round, which works because ReadSCDConfAll reads it afresh
    // on each call.
    tolvane::testing::WriteText(dir.File("scdaemon.conf"), std::string(base::AsText(m.data)));
    SCDConf c = ReadSCDConfAll(dir.path());
    // Values come from single lines, so a line feed in one would mean that the splitting had
    // failed. Beyond that, finishing without a crash is the test.
    for (const auto& k : c.Keyrings) ASSERT_EQ(k.find('\n'), std::string::npos) << m.what;
  });
}

}  // namespace
}  // namespace tolvane::drivers::gpg
