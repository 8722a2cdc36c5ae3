// The daemon's conversation, line by line, over a provider that records what
// it is asked.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstring>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/ossl.h"
#include "drivers/gpg/cardkeys.h"
#include "drivers/gpg/gpg.h"
#include "keyring/file/file.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;

namespace tolvane::drivers::gpg {
namespace {

// Built during static initialisation, so it is in place before the first test body and is shared
// by all the tests here.
const tolvane::testing::ScopedHome kHome;

using keyring::CryptokiObject;
using keyring::CryptokiObjectRef;

// One Sign request as the keyring received it, for a test to inspect after the conversation is
// over.
struct SignCall {
  CryptokiObjectRef Ref;
  // An owned copy: the span passed to Sign is only borrowed for the call, and the tests read this
  // after Serve has returned.
  base::Bytes Data;
  keyring::SignOpts Opts;
  std::optional<keyring::CallerInfo> Caller;
};

// The public fields are both the controls and the record. A test sets Objects, the errors and the
// canned results before a run, then reads Signs, Decrypts, DecryptOptions and Derives. Listing,
// signing, decrypting and deriving are scripted; operations that answer with unsupported() would
// surface as errors if a command reached them.
class FakeProvider : public keyring::Provider {
 public:
  std::vector<CryptokiObject> Objects;
  std::optional<base::Error> ListErr;
  std::optional<base::Error> SignErr;
  // The canned results hold no percent sign, CR or LF, so they appear unescaped in a D line. 0x42
  // prints as B and 0x5E as ^, which is how they show up in the expected strings below.
  base::Bytes SignResult = {0xA1, 0xB2};
  base::Bytes Plaintext = {0x42};
  base::Bytes Shared = {0x5E, 0xC2};
  std::vector<SignCall> Signs;
  std::vector<std::pair<CryptokiObjectRef, base::Bytes>> Decrypts;
  std::vector<keyring::DecryptOpts> DecryptOptions;
  std::vector<crypto::PublicKey> Derives;

  keyring::Capabilities Capabilities() override { return {}; }
  base::Status Close() override { return {}; }
  base::Result<base::Bytes> Decrypt(const base::Context&, const CryptokiObjectRef& ref, base::ByteSpan ct,
                                    const keyring::DecryptOpts& opts) override {
    // Both vectors grow together, so index i in Decrypts and in DecryptOptions describes the same
    // call.
    Decrypts.emplace_back(ref, base::Bytes(ct.begin(), ct.end()));
    DecryptOptions.push_back(opts);
    return Plaintext;
  }
  base::Status DeleteObject(const base::Context&, const CryptokiObjectRef&) override { return unsupported(); }
  base::Result<base::Bytes> DeriveKey(const base::Context&, const CryptokiObjectRef&, const crypto::PublicKey& peer,
                                      const keyring::DeriveOpts&) override {
    Derives.push_back(peer);
    return Shared;
  }
  base::Result<CryptokiObject> GenerateKey(const base::Context&, const keyring::GenerateKeyOpts&) override {
    return unsupported();
  }
  base::Result<CryptokiObject> GetObject(const base::Context&, const CryptokiObjectRef&) override {
    return unsupported();
  }
  base::Result<CryptokiObject> ImportKey(const base::Context&, const keyring::ImportKeyOpts&) override {
    return unsupported();
  }
  base::Result<std::vector<CryptokiObject>> ListObjects(const base::Context&) override {
    // The error wins over Objects, so a test can give a keyring keys and still have its listing
    // fail.
    if (ListErr) return base::Fail(*ListErr);
    return Objects;
  }
  std::string Name() override { return "fake"; }
  base::Result<base::Bytes> Sign(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                                 const keyring::SignOpts& opts) override {
    // Recorded before SignErr is looked at, so failed attempts count too. The test that signs
    // twice against a failing keyring relies on it.
    Signs.push_back({ref, base::Bytes(data.begin(), data.end()), opts, keyring::CallerInfoFromContext(ctx)});
    if (SignErr) return base::Fail(*SignErr);
    return SignResult;
  }
  bool Supports(const keyring::Feature&) override { return false; }
  base::Status Verify(const base::Context&, const CryptokiObjectRef&, base::ByteSpan, base::ByteSpan,
                      const keyring::SignOpts&) override {
    return unsupported();
  }

 private:
  // Returns the bare failure and not a Result, because that converts to the Status and to each
  // Result type the overrides return.
  static base::Failure unsupported() { return base::Fail(keyring::ErrUnsupported); }
};

// The kind decides which real key is generated, while kp is only the text stored as KeyParam;
// nothing checks that the two agree. An empty kind gives an object without a public key.
CryptokiObject keyObj(std::string id, std::string label, std::string_view kind, std::string kp, bool sign,
                      bool encipher) {
  CryptokiObject o;
  o.ID = std::move(id);
  o.Label = std::move(label);
  o.Type = "keypair";
  o.KeyParam = std::move(kp);
  o.Usage.Signing = sign;
  o.Usage.Encipherment = encipher;
  if (!kind.empty()) {
    crypto::PKeyPtr k = tolvane::testing::GenerateKey(kind);
    o.PublicKey = crypto::PublicKey::FromEVP(k.get());
  }
  return o;
}

// One conversation: the daemon's output after its greeting.
struct Session {
  // Holds the same objects as entries, but under their concrete type, and keeps them alive for the
  // references that add hands out.
  std::vector<std::shared_ptr<FakeProvider>> fakes;
  std::vector<ProviderEntry> entries;

  // The order of the calls matters: it fixes the serial number and the X509.n numbering. The
  // returned reference survives later calls, since a growing vector moves the shared pointers and
  // not the fakes.
  FakeProvider& add(std::string name, std::vector<CryptokiObject> objs) {
    auto f = std::make_shared<FakeProvider>();
    f->Objects = std::move(objs);
    fakes.push_back(f);
    entries.push_back({f, std::move(name)});
    return *f;
  }

  // Each call builds a new daemon over the same entries, so a SETDATA buffer or a SETKEY choice
  // has to be made within one input, while the fakes keep their records from run to run. Without a
  // status pointer the conversation is expected to end cleanly.
  std::string run(const std::string& input, base::Status* status = nullptr) {
    size_t pos = 0;
    std::string out;
    auto d = NewSCDaemonMulti(
        entries,
        [&](std::span<uint8_t> buf) -> base::Result<size_t> {
          // Hands over as much as fits. Once pos reaches the end n is 0, which the daemon takes as
          // end of input. Because pos never passes input.size(), the subtraction cannot wrap.
          size_t n = std::min(buf.size(), input.size() - pos);
          std::memcpy(buf.data(), input.data() + pos, n);
          pos += n;
          return n;
        },
        [&](base::ByteSpan b) -> base::Status {
          out.append(base::AsText(b));
          return {};
        });
    base::Status st = d->Serve(base::Context::Background());
    if (status) *status = st;
    else EXPECT_THAT(st, IsOk());
    const std::string greeting = "OK tolvane scdaemon ready\n";
    EXPECT_TRUE(out.starts_with(greeting)) << out;
    // The check above does not stop the test, and substr throws if its start lies past the end;
    // the min turns output shorter than the greeting into an empty string.
    return out.substr(std::min(out.size(), greeting.size()));
  }
};

std::string hexOf(const base::Bytes& b) { return base::HexEncodeUpper(b); }

// Works the serial out independently of cardSerial: 12 fixed digits, then the first 10 bytes of
// the SHA-256 as 20 hex digits, 32 characters in all.
std::string sha256Serial(std::string_view text) {
  uint8_t md[32];
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), md);
  return "D27600012401" + base::HexEncodeUpper(base::ByteSpan(md, 10));
}

// A card with an RSA key that signs and decrypts, and an ECDSA key that signs.
struct TwoKeyCard : Session {
  // Points at the fake owned by the base class, so it is valid for as long as the card itself.
  FakeProvider* fake;
  TwoKeyCard() {
    // k1 signs and decrypts, so it takes slots 1 and 2; k2 is the second signing key and takes
    // slot 3. The tests below count on this layout.
    fake = &add("main", {keyObj("k1", "rsa key", "RSA", "RSA 2048", true, true),
                         keyObj("k2", "ec key", "P-256", "ECDSA P-256", true, false)});
  }
};

TEST(SCDaemonSerial, FromTheKeyringNamesInOrder) {
  EXPECT_EQ(cardSerial({"a"}), sha256Serial("a"));
  EXPECT_EQ(cardSerial({"a", "b"}), sha256Serial("a+b"));
  // The names are joined in keyring order, so swapping two keyrings gives a different card.
  EXPECT_NE(cardSerial({"a", "b"}), cardSerial({"b", "a"}));
  EXPECT_EQ(cardSerial({"a"}).size(), 32u);
  Session s;
  s.add("a", {});
  EXPECT_EQ(s.run("SERIALNO\n"), "S SERIALNO " + sha256Serial("a") + "\nOK\n");
}

TEST(SCDaemonLoop, CommandWordsLinesAndEndings) {
  struct Case {
    std::string in, want;
  };
  // Commands match in any case, but the GETINFO argument does not: PID is unknown. A tab does not
  // end the command word, and a lone space leaves an empty one, which is unknown, while blank
  // lines get no answer. NOP without a line feed is dropped at end of input. After BYE or KILLSCD
  // the next line goes unanswered. An overlong line costs one error, and the line after it is read
  // normally.
  for (const Case& c : std::vector<Case>{
           {"bye\nNOP\n", "OK closing connection\n"},
           {"KILLSCD\nNOP\n", "OK dying\n"},
           {"PKSIGN\tOPENPGP.1\n", "ERR 275 Unknown command\n"},
           {"\n\r\n", ""},
           {" \n", "ERR 275 Unknown command\n"},
           {"NOP", ""},
           {"nop\nOption foo=bar\nRESTART\nCHECKPIN x\nSETATTR A B\n", "OK\nOK\nOK\nOK\nOK\n"},
           {"D 41\nEND\nCAN\n", "ERR 275 Unknown command\nERR 275 Unknown command\nERR 275 Unknown command\n"},
           {std::string(1200, 'N') + "\nNOP\n", "ERR 263 Line passed to IPC too long\nOK\n"},
           {"GETINFO PID\nGETINFO socket_name\n", "ERR 280 Unknown info request\nD -\nOK\n"},
       }) {
    Session s;
    s.add("a", {});
    // The message shows only the first 40 characters, so that the 1200-character row does not
    // flood a failure report.
    EXPECT_EQ(s.run(c.in), c.want) << c.in.substr(0, 40);
  }
  Session s;
  s.add("a", {});
  // The daemon runs inside the test process, so both sides see the same pid.
  EXPECT_EQ(s.run("GETINFO pid\n"), "D " + std::to_string(::getpid()) + "\nOK\n");
  std::string help = s.run("HELP\n");
  auto lines = base::Split(help, "\n");
  ASSERT_EQ(lines.size(), 26u);  // 24 names, OK, and the empty tail
  EXPECT_EQ(lines[0], "# SERIALNO");
  EXPECT_EQ(lines[23], "# SHUTDOWN");
  EXPECT_EQ(lines[24], "OK");
}

TEST(SCDaemonLoop, GetInfoVersion) {
  Session s;
  s.add("a", {});
  // This answer depends on the machine, so only the major version is checked.
  std::string installed = s.run("GETINFO version\n");
  EXPECT_TRUE(installed.starts_with("D 2.")) << installed;
  // With a PATH that leads nowhere no installed program can be found, and the answer becomes the
  // fixed 2.4.0.
  tolvane::testing::ScopedEnv noGPG("PATH", "/nonexistent");
  EXPECT_EQ(s.run("GETINFO version\n"), "D 2.4.0\nOK\n");
}

TEST(SCDaemonLoop, ReadErrorEndsWithThatError) {
  Session s;
  s.add("a", {});
  // Built by hand because the reader in Session::run cannot fail. A read of 0 bytes is a normal
  // end, while an error has to come out of Serve unchanged.
  auto d = NewSCDaemonMulti(
      s.entries, [](std::span<uint8_t>) -> base::Result<size_t> { return base::Errorf("read: gone"); },
      [](base::ByteSpan) -> base::Status { return {}; });
  auto st = d->Serve(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "read: gone");
}

TEST(SCDaemonSetData, ReplaceAppendAndBadHex) {
  TwoKeyCard s;
  // One or two spaces after --append are both accepted. ABC has an odd number of digits and zz is
  // not hex; each is refused without touching the buffer, so the signature covers FF 0A 0A.
  EXPECT_EQ(s.run("SETDATA FF\nSETDATA --append 0A\nSETDATA --append  0a\nSETDATA ABC\nSETDATA zz\n"
                  "PKSIGN --hash=sha1 k1\n"),
            "OK\nOK\nOK\nERR 79 Invalid hex data\nERR 79 Invalid hex data\nD \xA1\xB2\nOK\n");
  ASSERT_EQ(s.fake->Signs.size(), 1u);
  EXPECT_EQ(s.fake->Signs[0].Data, (base::Bytes{0xFF, 0x0A, 0x0A}));
  EXPECT_EQ(s.fake->Signs[0].Opts.HashFunc, crypto::Hash::SHA1);
  // Empty arguments empty the buffer.
  EXPECT_EQ(s.run("SETDATA FF\nSETDATA\nPKSIGN\n"), "OK\nOK\nERR 58 SETDATA must be called first\n");
}

TEST(SCDaemonPKSign, DigestInfoDecidesTheHash) {
  const std::string sha256Prefix = "3031300D060960864801650304020105000420";
  const std::string digest32 = std::string(64, 'A');
  struct Case {
    std::string data, args;
    crypto::Hash wantHash;
    size_t wantLen;
  };
  // The prefix is 19 bytes, so with a 32-byte digest the data is 51 bytes. That exact form is
  // stripped to 32 bytes and its SHA-256 overrides --hash=sha512. One extra byte makes 52, which
  // is no longer recognised: the data goes through whole and the option decides. With neither
  // prefix nor option the hash is SHA-256.
  for (const Case& c : std::vector<Case>{
           {sha256Prefix + digest32, "--hash=sha512 OPENPGP.1", crypto::Hash::SHA256, 32},
           {digest32, "--hash=sha512 OPENPGP.1", crypto::Hash::SHA512, 32},
           {sha256Prefix + digest32 + "00", "--hash:SHA384", crypto::Hash::SHA384, 52},
           {digest32, "", crypto::Hash::SHA256, 32},
       }) {
    TwoKeyCard s;
    EXPECT_EQ(s.run("SETDATA " + c.data + "\nPKSIGN " + c.args + "\n"), "OK\nD \xA1\xB2\nOK\n") << c.args;
    ASSERT_EQ(s.fake->Signs.size(), 1u);
    const SignCall& call = s.fake->Signs[0];
    EXPECT_EQ(call.Opts.HashFunc, c.wantHash) << c.args;
    EXPECT_EQ(call.Data.size(), c.wantLen) << c.args;
    // The digest-taking form, so the hash above decides the DigestInfo on a token too.
    EXPECT_EQ(call.Opts.Mechanism, keyring::CKM_RSA_PKCS);
    EXPECT_EQ(call.Ref.ID, "k1");
    EXPECT_EQ(call.Ref.Label, "rsa key");
    EXPECT_TRUE(call.Ref.Fingerprint.empty());
  }
}

TEST(SCDaemonPKSign, KeyChoiceBufferAndFailures) {
  TwoKeyCard s;
  // Slot 3 is the second signing key; a name that finds nothing signs with slot 1.
  s.run("SETDATA 00\nPKSIGN OPENPGP.3\nSETDATA 00\nPKSIGN nothing-like-this\nSETDATA 00\nPKSIGN EC KEY\n");
  ASSERT_EQ(s.fake->Signs.size(), 3u);
  EXPECT_EQ(s.fake->Signs[0].Ref.ID, "k2");
  EXPECT_EQ(s.fake->Signs[1].Ref.ID, "k1");
  EXPECT_EQ(s.fake->Signs[2].Ref.ID, "k1");  // the last word, "KEY", names nothing

  // A failure keeps the buffer and its text cannot forge a line.
  s.fake->SignErr = base::Error("service said:\nOK\r\nS KEY-FPR 1 00 100%");
  // Drops the three signatures recorded above, so the count below covers only the failing run.
  s.fake->Signs.clear();
  std::string out = s.run("SETDATA 0102\nPKSIGN\nPKSIGN\n");
  EXPECT_EQ(out, "OK\nERR 1 service said:%0AOK%0D%0AS KEY-FPR 1 00 100%25\n"
                 "ERR 1 service said:%0AOK%0D%0AS KEY-FPR 1 00 100%25\n");
  ASSERT_EQ(s.fake->Signs.size(), 2u);
  // The second attempt carries the same two bytes, which shows that the first failure left the
  // buffer alone.
  EXPECT_EQ(s.fake->Signs[1].Data, (base::Bytes{1, 2}));
  s.fake->SignErr.reset();
  // A successful signature uses up the buffer, so the second PKSIGN has nothing to sign.
  EXPECT_EQ(s.run("SETDATA 0102\nPKSIGN\nPKSIGN\n"), "OK\nD \xA1\xB2\nOK\nERR 58 SETDATA must be called first\n");

  // A card without keys: each operation reports its own missing key, even though SETDATA has
  // filled the buffer.
  Session empty;
  empty.add("none", {});
  EXPECT_EQ(empty.run("SETDATA 00\nPKSIGN\nPKDECRYPT\nPKAUTH\n"),
            "OK\nERR 27 No signing key\nERR 27 No encryption key\nERR 27 No auth key\n");
}

TEST(SCDaemonPKSign, ECDSASignatureGoesRaw) {
  TwoKeyCard s;
  crypto::ECDSASigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_new();
  BIGNUM* sv = BN_new();
  // r is one byte shorter than the 32-byte field, so the raw form must pad it on the left. Plain
  // concatenation would give 63 bytes instead of 64.
  base::Bytes rb(31, 0x11), sb(32, 0x22);
  BN_bin2bn(rb.data(), 31, r);
  BN_bin2bn(sb.data(), 32, sv);
  // On success the signature takes ownership of r and sv, so they must not be freed here.
  ECDSA_SIG_set0(sig.get(), r, sv);
  s.fake->SignResult = crypto::EncodeDER(i2d_ECDSA_SIG, sig.get());
  std::string out = s.run("SETDATA " + std::string(64, '1') + "\nPKSIGN OPENPGP.3\n");
  // The zero byte is built by count, because a string literal holding it would be cut off there
  // when converted to std::string.
  std::string want = "OK\nD " + std::string(1, '\0') + std::string(31, '\x11') + std::string(32, '\x22') + "\nOK\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(s.fake->Signs[0].Opts.Mechanism, keyring::CKM_ECDSA);
}

TEST(SCDaemonPKDecrypt, RSAKeyChoiceAndLeadingZeros) {
  TwoKeyCard s;
  // Leading zero bytes are dropped from the ciphertext, so 00 00 12 reaches the keyring as the
  // single byte 12.
  EXPECT_EQ(s.run("SETDATA 000012\nPKDECRYPT\n"), "OK\nS PADDING 0\nD B\nOK\n");
  ASSERT_EQ(s.fake->Decrypts.size(), 1u);
  EXPECT_EQ(s.fake->Decrypts[0].first.ID, "k1");
  EXPECT_EQ(s.fake->Decrypts[0].second, base::Bytes{0x12});
  EXPECT_EQ(s.fake->DecryptOptions[0].Mechanism, keyring::CKM_RSA_PKCS);
  EXPECT_EQ(s.fake->DecryptOptions[0].HashFunc, crypto::Hash::None);
  s.fake->Plaintext.clear();
  // An empty plaintext gives no D line at all, yet it is a success and uses up the buffer like any
  // other.
  EXPECT_EQ(s.run("SETDATA 00\nPKDECRYPT OPENPGP.2\nPKDECRYPT\n"),
            "OK\nS PADDING 0\nOK\nERR 58 SETDATA must be called first\n");
  // Stripping stops at the last byte: a ciphertext of 00 stays 00 and does not become empty.
  EXPECT_EQ(s.fake->Decrypts[1].second, base::Bytes{0x00});
}

TEST(SCDaemonPKDecrypt, ECDHThroughDeriveAndOtherKindsRefused) {
  Session s;
  crypto::PKeyPtr peer = tolvane::testing::GenerateKey("P-256");
  auto peerEC = nistECKey(crypto::PublicKey::FromEVP(peer.get()));
  ASSERT_TRUE(peerEC);
  FakeProvider& f = s.add("ec", {keyObj("e1", "ecdh key", "P-256", "ECDSA P-256", false, true),
                                 keyObj("d1", "ed key", "ED25519", "ed25519", true, false)});
  // The point sent is the other party's public key. The keyring is asked to derive with it, not to
  // decrypt, and the shared bytes 5E C2 come back as the data.
  EXPECT_EQ(s.run("SETDATA " + hexOf(peerEC->Point) + "\nPKDECRYPT\n"), "OK\nS PADDING 0\nD ^\xC2\nOK\n");
  ASSERT_EQ(f.Derives.size(), 1u);
  EXPECT_TRUE(f.Derives[0].Equal(crypto::PublicKey::FromEVP(peer.get())));
  EXPECT_TRUE(f.Decrypts.empty());

  // A point off the curve never reaches the keyring; an Ed25519 key never gets an RSA mechanism.
  base::Bytes off = peerEC->Point;
  // An uncompressed P-256 point is 65 bytes: a tag byte, X, then Y. Index 64 is the last byte of
  // Y, so the length and tag stay right and only the curve equation fails.
  off[64] ^= 1;
  // SETKEY looks up the whole rest of the line, so it finds the label "ed key", and the PKDECRYPT
  // after it, which names no key, uses that choice.
  std::string out = s.run("SETDATA " + hexOf(off) + "\nPKDECRYPT\nSETKEY ed key\nPKDECRYPT\n");
  EXPECT_TRUE(out.starts_with("OK\nERR 1 invalid ECDH ephemeral point")) << out;
  EXPECT_TRUE(out.ends_with("OK\nERR 84 Unsupported algorithm: decryption with ed25519 keys is not supported\n"))
      << out;
  // The one derivation is the one from the first run, so neither refused command added another.
  EXPECT_EQ(f.Derives.size(), 1u);
  EXPECT_TRUE(f.Decrypts.empty());
}

TEST(SCDaemonPKAuth, SlotThreeThenSlotOneRawData) {
  TwoKeyCard s;
  // Authentication prefers slot 3, here k2, and passes the bytes on with mechanism 0 and no hash,
  // so nothing is treated as a digest.
  EXPECT_EQ(s.run("SETDATA 0A0B\nPKAUTH\n"), "OK\nD \xA1\xB2\nOK\n");
  ASSERT_EQ(s.fake->Signs.size(), 1u);
  EXPECT_EQ(s.fake->Signs[0].Ref.ID, "k2");
  EXPECT_EQ(s.fake->Signs[0].Opts.Mechanism, 0u);
  EXPECT_EQ(s.fake->Signs[0].Opts.HashFunc, crypto::Hash::None);
  // With a single signing key slot 3 is empty, and authentication falls back to slot 1.
  Session one;
  FakeProvider& f = one.add("one", {keyObj("k1", "only", "RSA", "RSA 2048", true, false)});
  one.run("SETDATA 0A\nPKAUTH\n");
  ASSERT_EQ(f.Signs.size(), 1u);
  EXPECT_EQ(f.Signs[0].Ref.ID, "k1");
}

TEST(SCDaemonCard, LearnSlotsAndCertificateReferences) {
  Session s;
  crypto::PKeyPtr certKey = tolvane::testing::GenerateKey("P-384");
  CryptokiObject withCert;
  withCert.ID = "c1";
  withCert.Label = "cert key";
  withCert.KeyParam = "ECDSA P-384";
  withCert.PublicKey = crypto::PublicKey::FromEVP(certKey.get());
  // release() gives up the certificate and the shared pointer takes it over, with X509_free as its
  // deleter.
  withCert.Certificate = keyring::CertificatePtr(tolvane::testing::MakeCert(certKey.get()).release(), X509_free);
  CryptokiObject slotCert = keyObj("k1", "rsa key", "RSA", "RSA 2048", true, true);
  crypto::PKeyPtr rsa = tolvane::testing::GenerateKey("RSA");
  // Replaces the key that keyObj generated, because the certificate must be made from the pair
  // whose public half the object shows.
  slotCert.PublicKey = crypto::PublicKey::FromEVP(rsa.get());
  slotCert.Certificate = keyring::CertificatePtr(tolvane::testing::MakeCert(rsa.get()).release(), X509_free);
  CryptokiObject pq;
  pq.ID = "pq";
  pq.Label = "post-quantum";
  pq.KeyParam = "ML-DSA44";
  pq.Usage.Signing = true;
  // 1312 bytes is the length of an ML-DSA-44 public key; the content is filler.
  pq.PublicKey = crypto::PublicKey::FromRaw(crypto::PublicKey::Kind::MLDSA, "ML-DSA-44", base::Bytes(1312, 7));
  // X509.n counts from 0 across the keyrings in order: pq is 0, slotCert 1, the two fillers 2 and
  // 3, and withCert 4.
  s.add("first", {pq, slotCert});
  s.add("second", {keyObj("x", "filler", "", "", false, false), keyObj("y", "filler2", "", "", false, false),
                   withCert});
  std::string grip1 = keygrip(slotCert);
  std::string out = s.run("LEARN\n");
  const std::string serial = sha256Serial("first+second");
  // slotCert signs and decrypts, so it fills slots 1 and 2 with the same keygrip and fingerprint.
  // Its certificate adds no X509 line, since the key is already listed by slot. withCert has no
  // usage set and so no slot, and is listed only as X509.4.
  std::string want = "S PROGRESS learncard k 0 0\nS SERIALNO " + serial +
                     "\nS READER Quessel\nS APPTYPE OPENPGP\nS DISP-NAME first, second\n"
                     "S KEY-ATTR 1 1 rsa2048\nS KEY-FPR 1 " + openpgpFingerprint(slotCert, "") +
                     "\nS KEYPAIRINFO " + grip1 + " OPENPGP.1\n"
                     "S KEY-ATTR 2 1 rsa2048\nS KEY-FPR 2 " + openpgpFingerprint(slotCert, "") +
                     "\nS KEYPAIRINFO " + grip1 + " OPENPGP.2\n"
                     "S KEYPAIRINFO " + keygrip(withCert) + " X509.4\n"
                     "S CHV-STATUS 1 1 1 1 1 1 1\n"
                     "S EXTCAP gc=1+ki=1+fc=1+pd=0+mcl3=2048+aac=0+sm=0+si=5+dec=0+bt=0+kdf=0\nOK\n";
  EXPECT_EQ(out, want);
  // The post-quantum key took no slot (it would have posed as rsa2048), but X509.0 still reaches it.
  EXPECT_EQ(s.run("READKEY X509.0\n"), "ERR 1 unsupported key type ML-DSA-44\n");
  std::string cert = s.run("READCERT X509.4\n");
  // A DER certificate is a SEQUENCE and begins with byte 0x30, which is the character 0.
  EXPECT_TRUE(cert.starts_with("D 0")) << cert.substr(0, 10);
  EXPECT_EQ(s.run("READCERT X509.2\n"), "ERR 27 No certificate\n");
}

TEST(SCDaemonCard, GetAttrKeyInfoReadKeyExport) {
  Session s;
  CryptokiObject enc = keyObj("e", "enc", "RSA", "RSA 3072", false, true);
  CryptokiObject ed = keyObj("ed", "ed", "ED25519", "ed25519", false, false);
  // enc only decrypts, so it sits in slot 2 and slots 1 and 3 stay empty. ed has no usage and gets
  // no slot.
  s.add("k", {enc, ed});
  const std::string serial = sha256Serial("k");
  const std::string g = keygrip(enc);
  EXPECT_EQ(s.run("GETATTR KEY-FPR\n"), "S KEY-FPR 2 " + openpgpFingerprint(enc, "") + "\nOK\n");
  // Attribute names are case-sensitive, and an unknown one is answered with a plain OK and no
  // status line.
  EXPECT_EQ(s.run("GETATTR key-fpr\nGETATTR NOPE\n"), "OK\nOK\n");
  EXPECT_EQ(s.run("GETATTR $ENCRKEYID\nGETATTR $SIGNKEYID\n"), "S $ENCRKEYID OPENPGP.2\nOK\nOK\n");
  EXPECT_EQ(s.run("GETATTR $DISPSERIALNO\n"),
            "S $DISPSERIALNO " + serial.substr(16, 4) + " " + serial.substr(20, 8) + "\nOK\n");
  EXPECT_EQ(s.run("GETATTR KEY-ATTR\n"), "S KEY-ATTR 2 1 rsa2048\nOK\n");  // the key is 2048 bits whatever its label
  EXPECT_EQ(s.run("KEYINFO\n"), "ERR 27 Key not found\n");
  EXPECT_EQ(s.run("KEYINFO --list\n"), "S KEYINFO " + g + " T " + serial + " 2 - - -\nOK\n");
  // The keygrip is accepted in lower case and printed in upper case. The field after the serial is
  // the slot number under --list but 0 when the key is named by its keygrip.
  EXPECT_EQ(s.run("KEYINFO --data " + base::ToLowerASCII(g) + "\n"), "S KEYINFO " + g + " T " + serial + " 0 - - -\nOK\n");
  EXPECT_EQ(s.run("READKEY\n"), "ERR 27 Key not found\n");  // no signing key in slot 1

  auto rsaSx = publicKeyToSExp(enc.PublicKey, "");
  auto edSx = publicKeyToSExp(ed.PublicKey, "");
  std::string readkey = s.run("READKEY --advanced OPENPGP.2\n");
  // Joins the payload of the D lines, however many the answer was split into. Line feeds inside
  // the data are escaped, so splitting on them is unambiguous.
  std::string data;
  for (const auto& line : base::Split(readkey, "\n")) {
    if (line.starts_with("D ")) data += line.substr(2);
  }
  EXPECT_TRUE(readkey.ends_with("\nOK\n"));
  // The S-expression's bytes went out escaped; undo that to compare.
  data = base::ReplaceAll(base::ReplaceAll(base::ReplaceAll(data, "%0A", "\n"), "%0D", "\r"), "%25", "%");
  EXPECT_EQ(data, std::string(base::AsText(*rsaSx)));

  std::string exp = s.run("EXPORT\n");
  std::string all;
  for (const auto& line : base::Split(exp, "\n")) {
    if (line.starts_with("D ")) all += line.substr(2);
  }
  all = base::ReplaceAll(base::ReplaceAll(base::ReplaceAll(all, "%0A", "\n"), "%0D", "\r"), "%25", "%");
  // EXPORT writes the keys one after another in listing order, including ed, which has no slot.
  EXPECT_EQ(all, std::string(base::AsText(*rsaSx)) + std::string(base::AsText(*edSx)));
}

TEST(SCDaemonCard, KeyLookupRules) {
  Session s;
  CryptokiObject a = keyObj("id-a", "Alpha", "RSA", "RSA 2048", true, true);
  a.Fingerprint = "abcdef";
  CryptokiObject b = keyObj("id-b", "Beta\nS KEY-FPR 1 forged", "ED25519", "ed25519", true, false);
  FakeProvider& f = s.add("k", {a, b});
  // Returns the ID of the key that signed, or an empty string if none did. A name that finds
  // nothing falls back to slot 1, which is id-a, so an id-b answer shows that the name really
  // matched.
  auto signer = [&](const std::string& name) {
    f.Signs.clear();
    s.run("SETDATA 00\nPKSIGN " + name + "\n");
    return f.Signs.empty() ? std::string() : f.Signs[0].Ref.ID;
  };
  EXPECT_EQ(signer("openpgp.3"), "id-b");
  EXPECT_EQ(signer("3"), "id-b");
  EXPECT_EQ(signer("X509.1"), "id-b");
  EXPECT_EQ(signer("X509.9"), "id-a");  // out of range: slot 1
  EXPECT_EQ(signer("alpha"), "id-a");
  EXPECT_EQ(signer("ID-B"), "id-b");
  EXPECT_EQ(signer("ABCDEF"), "id-a");
  // An Ed25519 key answers to two keygrips, and either one finds it in either case.
  auto grips = keygrips(b);
  ASSERT_EQ(grips.size(), 2u);
  EXPECT_EQ(signer(grips[0]), "id-b");
  EXPECT_EQ(signer(base::ToLowerASCII(grips[1])), "id-b");
  // A label with a line feed stays inside the table and never reaches a line.
  std::string learn = s.run("LEARN\nKEYINFO " + grips[1] + "\n");
  EXPECT_EQ(learn.find("forged"), std::string::npos);
  EXPECT_NE(learn.find("S KEYINFO " + grips[1] + " T "), std::string::npos);
}

TEST(SCDaemonDiscovery, FailingKeyringHidesOnlyItsKeys) {
  Session s;
  // Were this key to leak through, it would take slots 1 and 2 and push the good key to slot 3.
  // Slot 1 showing nistp256 proves it is absent, while DISP-NAME still lists both keyrings.
  FakeProvider& bad = s.add("bad", {keyObj("b1", "lost", "RSA", "RSA 2048", true, true)});
  bad.ListErr = base::Errorf("401 unauthorized");
  s.add("good", {keyObj("g1", "kept", "P-256", "ECDSA P-256", true, false)});
  EXPECT_EQ(s.run("GETATTR KEY-ATTR\nGETATTR DISP-NAME\n"), "S KEY-ATTR 1 19 nistp256\nOK\nS DISP-NAME bad, good\nOK\n");
  auto entries = trace::Read(0, {"api"});
  ASSERT_TRUE(entries);
  bool seen = false;
  // Looks for any matching entry and not one at a fixed place, since the trace can hold other
  // discoveries as well. Both keyrings count as providers, but only the one readable key counts as
  // found.
  for (const auto& e : *entries) {
    if (e.Op == "scdaemon:discover-keys" && e.Args["providers"] == 2 && e.Result["keys"] == 1) seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST(SCDaemonDiscovery, DisplayNameIsEscaped) {
  Session s;
  s.add("50%", {});
  EXPECT_EQ(s.run("GETATTR DISP-NAME\n"), "S DISP-NAME 50%25\nOK\n");
}

}  // namespace
}  // namespace tolvane::drivers::gpg

namespace tolvane::drivers::gpg {
namespace {

// The shared secret of ECDH between `priv` and `peer`, by OpenSSL.
base::Bytes ecdh(EVP_PKEY* priv, EVP_PKEY* peer) {
  // Derivation takes a fixed order: init, then the peer, then a call without a buffer to learn the
  // maximum length, then the real one, which sets the length written. Any failure returns an empty
  // result, which the caller's 32-byte check catches.
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(priv, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return {};
  }
  base::Bytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return {};
  out.resize(len);
  return out;
}

TEST(SCDaemonPKDecrypt, ECDHWithAFileKeyringKey) {
  tolvane::testing::TempDir dir;
  // A real file keyring, so the secret comes from an actual private key and not from a canned
  // value.
  auto p = keyring::file::Provider::New(dir.File("keys"), "");
  ASSERT_THAT(p, IsOk());
  keyring::GenerateKeyOpts g;
  g.Label = "ecdh";
  g.KeyParam = "ECDSA P-256";
  // The key is requested for signing only, so PKDECRYPT below names it by its label and does not
  // rely on a decryption slot.
  g.Usage.Signing = true;
  auto obj = (*p)->GenerateKey(base::Context::Background(), g);
  ASSERT_THAT(obj, IsOk());
  crypto::PKeyPtr eph = tolvane::testing::GenerateKey("P-256");
  auto ephPoint = nistECKey(crypto::PublicKey::FromEVP(eph.get()));
  ASSERT_TRUE(ephPoint);
  // ECDH gives both sides the same value. The test combines the ephemeral private key with the
  // stored public key, the daemon does the reverse, and the stored private key never has to leave
  // the keyring.
  base::Bytes want = ecdh(eph.get(), obj->PublicKey.evp());
  ASSERT_EQ(want.size(), 32u);

  // The provider moves into the entry here, so p must not be used afterwards; the generated object
  // was needed before this point.
  std::vector<ProviderEntry> entries = {{std::shared_ptr<keyring::Provider>(std::move(*p)), "file"}};
  std::string input = "SETDATA " + hexOf(ephPoint->Point) + "\nPKDECRYPT ecdh\n";
  size_t pos = 0;
  std::string out;
  auto d = NewSCDaemonMulti(
      entries,
      [&](std::span<uint8_t> buf) -> base::Result<size_t> {
        size_t n = std::min(buf.size(), input.size() - pos);
        std::memcpy(buf.data(), input.data() + pos, n);
        pos += n;
        return n;
      },
      [&](base::ByteSpan b) -> base::Status {
        out.append(base::AsText(b));
        return {};
      });
  ASSERT_TRUE(d->Serve(base::Context::Background()));
  std::string data;
  for (const auto& line : base::Split(out, "\n")) {
    if (line.starts_with("D ")) data += line.substr(2);
  }
  // The secret is random, so it may contain any of the three escaped bytes, and skipping this step
  // would make the comparison fail now and then.
  data = base::ReplaceAll(base::ReplaceAll(base::ReplaceAll(data, "%0A", "\n"), "%0D", "\r"), "%25", "%");
  // The leading line feed ensures that the padding status starts a line of its own.
  EXPECT_NE(out.find("\nS PADDING 0\n"), std::string::npos) << out;
  EXPECT_EQ(base::ToBytes(data), want);
}

}  // namespace
}  // namespace tolvane::drivers::gpg
