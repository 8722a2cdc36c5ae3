/*
 * Checks the helpers shared by the sign, verify and inspect commands against small tables of
 * inputs, then runs the sign command inside the test process. For the second part a fixture writes
 * a file keyring with one P-256 key under a scoped home folder. Its sign() puts a registry holding
 * only scriptedSigner into the run, calls Execute and returns the status with the captured output.
 * The signer really uses the keyring key, but answers verification with the result the test chose,
 * so a test can decide how the check after signing ends.
 */
#include "cmd/tolvane/cli/commands/signcmds.h"

#include <unistd.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>

#include "base/encoding.h"
#include "base/file.h"
#include "crypto/ossl.h"
#include "support/fdcapture.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::cli {
namespace {

using testing::FdCapture;

using ::testing::HasSubstr;
using ::testing::Not;

// Dereferences the decode result without testing it, so pass only well-formed hex with an even
// number of digits.
base::Bytes hex(std::string_view s) { return *base::HexDecode(s); }

// Blanks around a known name and its letter case don't matter: " PE " gives "authenticode". An
// unknown name must keep even its blanks, so " Bogus " comes back with both of them.
TEST(CanonicalFormat, SpellingsAndUnknownTextKeptAsGiven) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", ""},           {"auto", ""},         {" PE ", "authenticode"}, {"Windows", "authenticode"},
           {"mach-o", "apple"}, {"OpenPGP", "gpg"},  {"pgp", "gpg"},           {"debian", "deb"},
           {"cabinet", "cab"},  {"xpi", "jar"},      {"nupkg", "nuget"},       {"ods", "odf"},
           {"psd1", "powershell"}, {"android", "apk"}, {"RAW", "raw"},         {" Bogus ", " Bogus "},
       }) {
    EXPECT_EQ(canonicalFormat(c.in), c.want) << "'" << c.in << "'";
  }
}

TEST(ShellQuote, OnlyWhatAShellWouldChange) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/tmp/app.exe", "/tmp/app.exe"},
           {"rel/a-b_c,d@e%f+g=h:i.pdf", "rel/a-b_c,d@e%f+g=h:i.pdf"},
           {"/tmp/my app.exe", "'/tmp/my app.exe'"},
           {"it's.exe", "'it'\\''s.exe'"},
           {"$HOME/a", "'$HOME/a'"},
           {"a;rm -rf b", "'a;rm -rf b'"},
           {"~/a", "'~/a'"},
           {"", "''"},
       }) {
    EXPECT_EQ(shellQuote(c.in), c.want) << c.in;
  }
}

// In 3006020101020101 the tag 30 is followed by length 06 and exactly six bytes, two INTEGERs of
// value 1, so it counts as DER. Changing the tag to 31 (a SET) or the length byte to ff makes it
// "raw".
TEST(DetectSigEncoding, OneWellFormedSequenceAtTheStart) {
  struct Case {
    std::string_view hexIn, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "raw"},
           {"3000", "raw"},  // two bytes
           {"3006020101020101", "DER"},
           {"3006020101020101ffff", "DER"},  // bytes after the element are allowed
           {"3106020101020101", "raw"},
           {"30ff0201", "raw"},
           {"0102030405", "raw"},
       }) {
    EXPECT_EQ(detectSigEncoding(hex(c.hexIn)), c.want) << c.hexIn;
  }
}

TEST(DetachedSignatures, RecognisedOpenPGPFirstThenCMS) {
  // OpenPGP packet headers have the top bit set, as 0x89 and 0xc2 do; 0x30, the DER SEQUENCE tag,
  // does not.
  EXPECT_TRUE(isOpenPGPSignature(hex("8901")));
  EXPECT_TRUE(isOpenPGPSignature(hex("c2")));
  EXPECT_FALSE(isOpenPGPSignature(hex("30")));
  std::string mixed = "0 then -----BEGIN PGP SIGNATURE-----";
  // The text now starts with the SEQUENCE tag and also holds a PGP armour header, so it shows that
  // the armour is found even when the first byte looks like CMS.
  mixed[0] = 0x30;
  EXPECT_TRUE(isOpenPGPSignature(base::ToBytes(mixed)));
  EXPECT_TRUE(isCMSSignature(hex("3082")));
  EXPECT_TRUE(isCMSSignature(base::ToBytes("x\n-----BEGIN PKCS7-----\n")));
  EXPECT_FALSE(isCMSSignature(base::ToBytes("plain text")));
  EXPECT_FALSE(isCMSSignature({}));

  // Any PEM block type is unwrapped; bytes without one are taken as DER.
  EXPECT_EQ(decodeCMS(base::ToBytes("-----BEGIN ANYTHING-----\nMAYC\n-----END ANYTHING-----\n")), hex("300602"));
  EXPECT_EQ(decodeCMS(hex("3003020101")), hex("3003020101"));
  // Binary packets pass through the armour step unchanged.
  EXPECT_EQ(*dearmorOpenPGP(hex("8901ff")), hex("8901ff"));
  // The armour lines are in order but "!!!" is not base64, so the failure comes from decoding the
  // body and must carry the armour prefix in its message.
  auto broken = dearmorOpenPGP(base::ToBytes("-----BEGIN PGP SIGNATURE-----\n\n!!!\n-----END PGP SIGNATURE-----\n"));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("decode OpenPGP armor: "));
}

TEST(ECDSASignatures, FixedWidthBecomesDERAndDERStays) {
  base::Bytes rs(64);
  // The cast keeps the low eight bits, so values wrap: i = 7 gives 260, stored as 4. The first
  // byte is 1, so r has no leading zero byte.
  for (size_t i = 0; i < rs.size(); ++i) rs[i] = static_cast<uint8_t>(i * 37 + 1);
  rs[32] = 0x80;  // s needs a sign byte in DER
  base::Bytes der = ecdsaSignatureToDER(rs);
  ASSERT_TRUE(isDERECDSASignature(der));
  // d2i_ECDSA_SIG advances the pointer it is given, hence a separate variable instead of
  // der.data() itself.
  const unsigned char* p = der.data();
  crypto::ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(sig);
  const BIGNUM *r = nullptr, *s = nullptr;
  // r and s are borrowed from sig, so they are valid only while sig lives and must not be freed.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  base::Bytes back(64);
  // Padding each number to 32 bytes restores the fixed width. DER drops leading zeros and adds a
  // sign byte, so the INTEGER contents can't be compared with rs directly.
  BN_bn2binpad(r, back.data(), 32);
  BN_bn2binpad(s, back.data() + 32, 32);
  EXPECT_EQ(back, rs);
  EXPECT_EQ(ecdsaSignatureToDER(der), der);
  // Three bytes are neither a DER signature nor two halves of equal width, so they pass through.
  EXPECT_EQ(ecdsaSignatureToDER(hex("010203")), hex("010203"));
  // The SEQUENCE itself is well formed; the trailing ff alone makes the check fail.
  // detectSigEncoding, by contrast, accepts bytes after the element.
  EXPECT_FALSE(isDERECDSASignature(hex("3006020101020101ff")));
  EXPECT_TRUE(isECDSAParamSet("ECDSA P-256"));
  EXPECT_TRUE(isECDSAParamSet("Brainpool P-256r1"));
  EXPECT_TRUE(isECDSAParamSet("SEC P-256k1"));
  EXPECT_FALSE(isECDSAParamSet("ed25519"));
  EXPECT_FALSE(isECDSAParamSet("RSA 2048"));
}

// A record inside a single value is written as map[key:value ...] with its keys sorted, so "z"
// before "a" in the JSON still prints as map[a:b z:1].
TEST(DetailValueText, NaturalForms) {
  EXPECT_EQ(detailValueText(base::Json("0x0200")), "0x0200");
  EXPECT_EQ(detailValueText(base::Json(1912)), "1912");
  EXPECT_EQ(detailValueText(base::Json(false)), "false");
  EXPECT_EQ(detailValueText(base::Json::parse(R"(["a", 2, true])")), "[a 2 true]");
  EXPECT_EQ(detailValueText(base::Json::parse(R"({"z": 1, "a": "b"})")), "map[a:b z:1]");
}

// Each line is flattened to "depth|label|value". In the nested case the list heads depth 0, its
// records "[1]" and "[2]" sit at depth 1 and their members at depth 2. The list under "nested"
// then starts again at "[1]" on depth 3, which puts "digest" at depth 4.
TEST(DetailLines, ListsAndRecordsSpreadOverIndentedLines) {
  struct Case {
    std::string_view name, json;
    std::vector<std::string> want;  // depth|label|value
  };
  for (const Case& c : std::initializer_list<Case>{
           {"scalar", "7", {"0|k:|7"}},
           {"list", R"(["a", 2])", {"0|k:|", "1|-|a", "1|-|2"}},
           {"record", R"({"z": 1, "a": "b"})", {"0|k:|", "1|a:|b", "1|z:|1"}},
           {"empty", "[]", {"0|k:|(none)"}},
           {"records in a list",
            R"([{"signer": "S", "nested": [{"digest": "SHA-256"}]}, {"signer": "T", "tags": []}])",
            {"0|k:|", "1|[1]|", "2|nested:|", "3|[1]|", "4|digest:|SHA-256", "2|signer:|S", "1|[2]|", "2|signer:|T",
             "2|tags:|(none)"}},
       }) {
    std::vector<std::string> got;
    for (const DetailLine& l : detailLines("k", base::Json::parse(c.json))) {
      got.push_back(std::to_string(l.Depth) + "|" + l.Label + "|" + l.Value);
      // Records must be spread over lines of their own, so the one-line map[...] form of
      // detailValueText may not show up in a value.
      EXPECT_EQ(l.Value.find("map["), std::string::npos) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(KeyMatchResult, OnlyADifferentKeyOrALoadFailureFails) {
  keyMatchResult none;
  EXPECT_TRUE(none.failure());
  keyMatchResult matched{std::string(kMatchesSelectedKey), true, false, std::nullopt};
  EXPECT_TRUE(matched.failure());
  keyMatchResult undetermined{std::string(kCouldNotCompare), false, true, std::nullopt};
  EXPECT_TRUE(undetermined.failure());
  // This error is the one exception among load errors: a key without a certificate leaves nothing
  // to compare, so the command still succeeds.
  keyMatchResult noCert{"", false, false, errKeyHasNoCertificate};
  EXPECT_TRUE(noCert.failure());

  // A message with both flags false and no error is what marks a different key; setting either
  // flag, as in the cases above, turns it into success.
  keyMatchResult different{std::string(kDifferentKey) + " (X)", false, false, std::nullopt};
  auto st = different.failure();
  ASSERT_FALSE(st);
  EXPECT_EQ(classify(st.error()), kCodeInvalidSignature);
  EXPECT_EQ(st.error().Message(), "Signature was made by a different key (X)");
  // The %w keeps ErrKeyNotFound as the cause, which is how classify still reports "not found"
  // after failure() has added its own prefix.
  keyMatchResult failed{"", false, false, base::Errorf("resolve: %w", keyring::ErrKeyNotFound)};
  st = failed.failure();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "couldn't compare with the selected key: resolve: key not found");
  EXPECT_EQ(classify(st.error()), kCodeNotFound);

  EXPECT_EQ(verificationFailed("").Message(), "verification failed: signature is invalid");
  EXPECT_EQ(classify(verificationFailed("bad")), kCodeInvalidSignature);
}

// ---------------------------------------------------------------------------
// The sign command in-process, over a format whose outcome the test decides.

// Signs by asking for the key, and verifies as the test says.
class scriptedSigner final : public signing::Signer {
 public:
  explicit scriptedSigner(signing::VerifyResult v) : verify_(std::move(v)) {}
  // Recognises no file, so the tests have to select this signer with --format scripted.
  std::optional<signing::Format> DetectFormat(base::ByteSpan, std::string_view) const override { return std::nullopt; }
  std::vector<signing::Format> Formats() const override { return {"scripted"}; }
  base::Result<signing::InspectResult> Inspect(const base::Context&, const std::string& path,
                                               const signing::InspectOpts&) const override {
    signing::InspectResult r;
    r.Format = "scripted";
    r.File = path;
    return r;
  }
  // Fetches the key through the callback and signs with it, so a key that can't be loaded or used
  // fails the command as it would in a real format. The signature bytes are dropped and no file is
  // written.
  base::Result<signing::SignResult> Sign(const base::Context& ctx, const signing::SignRequest& req,
                                         const signing::KeyFunc& key, const signing::SignOpts&) const override {
    auto k = key(ctx);
    if (!k) return base::Fail(k.error());
    // The digest is 32 bytes of value 7, the length SHA-256 calls for; its content doesn't matter.
    if (auto sig = k->Key->Sign(base::Bytes(32, 7), crypto::Hash::SHA256); !sig) return base::Fail(sig.error());
    return signing::SignResult{"scripted", req.Input, true, false};
  }
  base::Result<signing::VerifyResult> Verify(const base::Context&, const std::string&,
                                             const signing::VerifyOpts&) const override {
    return verify_;
  }

 private:
  signing::VerifyResult verify_;
};

// The command files this binary runs (parts_test.cpp installs them).
base::Status (*volatile const linkSignCommands[])(Command&, const std::vector<std::string>&) = {&runSign, &runVerify,
                                                                                                &runInspect};

// Holds the home folder, environment and input file for one test. SetUp must write the keyring
// before sign() is called, because sign() refers to it by the name "k" and to its key as "signer".
class SignCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(linkSignCommands[0], nullptr);
    std::string keys = home.path() + "/keys";
    ASSERT_TRUE(base::MkdirAll(home.path() + "/keyrings", 0700));
    ASSERT_TRUE(base::MkdirAll(keys, 0700));
    tolvane::testing::WriteText(home.path() + "/keyrings/k.json",
                                R"({"name": "k", "type": "file", "path": ")" + keys + "\"}", 0600);
    auto key = tolvane::testing::GenerateKey("P-256");
    tolvane::testing::WriteText(keys + "/signer.pem", tolvane::testing::KeyPEM(key.get()), 0600);
    tolvane::testing::WriteText(file, "content");
    // A keyring chosen in the developer's environment must not influence the run.
    env.Set("TOLVANE_KEYRING", std::nullopt);
    // The tests compare output text exactly, so it must not contain colour codes.
    env.Set("NO_COLOR", "1");
  }

  struct Outcome {
    base::Status st;
    std::string out, err;
  };
  // Uses a new CliRun for each call, so flags such as --json from an earlier call can't carry
  // over. The registry hook has to be set before Execute runs the command.
  Outcome sign(signing::VerifyResult scripted, std::vector<std::string> extra = {}) {
    CliRun run;
    signOpts(run).registryForTest = [scripted] {
      signing::Registry r;
      r.Register(std::make_shared<scriptedSigner>(scripted));
      return r;
    };
    std::vector<std::string> args{"sign", file, "--keyring", "k", "--key", "signer", "--format", "scripted"};
    // The extra flags go in front of "sign", so {"--json"} yields "--json sign ...".
    args.insert(args.begin(), extra.begin(), extra.end());
    FdCapture out(STDOUT_FILENO), err(STDERR_FILENO);
    Outcome o;
    o.st = Execute(run, args);
    o.out = out.Stop();
    o.err = err.Stop();
    return o;
  }

  tolvane::testing::ScopedHome home;
  tolvane::testing::ScopedEnv env;
  // Built from home.path(), so it must stay declared after home: members are initialised in order
  // of declaration.
  std::string file = home.path() + "/app.bin";
};

// A signature its own check refuses is a failure, never "Signed successfully".
TEST_F(SignCommand, AFailedCheckOfTheSignedFileIsAFailure) {
  // Valid is not set here; the error text is what must reach the user in the command's message.
  signing::VerifyResult broken;
  broken.Format = "scripted";
  broken.Error = "digest mismatch";
  Outcome o = sign(broken);
  ASSERT_FALSE(o.st);
  EXPECT_EQ(classify(o.st), kCodeInvalidSignature);
  EXPECT_THAT(o.st.error().Message(), HasSubstr("its signature does not verify: digest mismatch"));
  EXPECT_THAT(o.out, Not(HasSubstr("Signed successfully")));

  // The envelope says so too: no "signed": true.
  o = sign(broken, {"--json"});
  ASSERT_FALSE(o.st);
  // This env is the parsed output and hides the fixture's member of the same name.
  auto env = base::ParseJSON(o.out);
  ASSERT_TRUE(env) << o.out;
  EXPECT_FALSE(env->contains("data")) << o.out;
  EXPECT_EQ((*env)["error"]["code"], "INVALID_SIGNATURE");
}

// The scripted result has a signer name but neither a certificate nor a key to compare. The
// command must then succeed and say the comparison was impossible, without claiming that another
// key signed.
TEST_F(SignCommand, ASignerThatCannotBeComparedIsNotCalledAnotherKey) {
  signing::VerifyResult fine;
  fine.Format = "scripted";
  fine.Valid = true;
  fine.Signer = "Somebody";
  Outcome o = sign(fine);
  ASSERT_THAT(o.st, IsOk()) << o.err;
  EXPECT_THAT(o.out, HasSubstr("  Verified\n  Signer: Somebody\n  Could not compare with the selected key\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("different key")));
  EXPECT_THAT(o.err, Not(HasSubstr("does not verify")));
}

}  // namespace
}  // namespace tolvane::cli
