// verify as a user runs it, on files the outside tools made: packages built by
// rpmbuild and signed by rpmsign, detached signatures made by gpg, and files
// named with a format they are not. Each answer is compared with what the peer
// (rpmkeys, gpg) says about the same file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "base/file.h"
#include "base/json.h"
#include "crypto/ossl.h"
#include "pe_fixtures.h"
#include "support/localserver.h"
#include "support/pki.h"
#include "support/support.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;

std::string program() { return testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

// Reads four bytes with the highest first, so 00 00 03 EA gives 1002. There is no bounds check:
// the caller must know that off + 3 lies inside the buffer. The casts matter, because a plain byte
// would be promoted to signed int and could overflow when shifted by 24.
uint32_t be32(const base::Bytes& b, size_t off) {
  return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}

// The named hex fields of the agent's key file ("(n #00C3...#)"), whitespace removed.
std::map<std::string, base::Bytes> agentKeyFields(const std::string& text) {
  std::map<std::string, base::Bytes> out;
  // Matches only names of a single lower-case letter that are followed by whitespace and a value
  // between # marks. The hex class also accepts whitespace, so a long number wrapped over several
  // lines is still caught as one field.
  static const std::regex field(R"(\(([a-z])\s+#([0-9A-Fa-f\s]+)#\))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), field); it != std::sregex_iterator(); ++it) {
    std::string hex;
    // Whitespace has to go before the digits are paired, or a line break inside a number would
    // shift or split the pairs. The cast keeps std::isspace defined for characters with a negative
    // value.
    for (char ch : (*it)[2].str()) {
      if (!std::isspace(static_cast<unsigned char>(ch))) hex += ch;
    }
    base::Bytes v;
    // Takes two digits per byte, so "00C3" becomes 0x00, 0xC3. The bound i + 1 drops an odd last
    // digit instead of reading past the end.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // If a letter appears twice in the text, the later value replaces the earlier one.
    out[(*it)[1].str()] = v;
  }
  return out;
}

// Reads the bytes as an unsigned big-endian number, so the leading 00 that the agent writes before
// a high bit does not change the value. BN_bin2bn allocates a new number, which the returned
// pointer then owns.
crypto::BNPtr bn(const base::Bytes& b) { return crypto::BNPtr(BN_bin2bn(b.data(), int(b.size()), nullptr)); }

// The RSA key of an unprotected key file of the GnuPG agent, as an OpenSSL key.
crypto::PKeyPtr rsaFromAgent(const std::string& keyFileText) {
  auto f = agentKeyFields(keyFileText);
  // All five are checked before use, because operator[] on the map would quietly add an empty
  // value for a missing letter and the key would be built from a zero. In a passphrase-protected
  // key file the private numbers are encrypted, so d, p and q would be missing here.
  for (const char* name : {"n", "e", "d", "p", "q"}) {
    if (!f.count(name)) {
      ADD_FAILURE() << "agent key file lacks " << name << ":\n" << keyFileText;
      return nullptr;
    }
  }
  crypto::BNPtr n = bn(f["n"]), e = bn(f["e"]), d = bn(f["d"]), p = bn(f["p"]), q = bn(f["q"]);
  // These hold the values for the Chinese remainder form of RSA, derived here from d, p and q: dp
  // = d mod (p-1), dq = d mod (q-1), qinv = the inverse of q modulo p. With p = 11, q = 3, d = 7
  // that gives dp = 7, dq = 1 and qinv = 4, since 3 * 4 = 12 = 1 mod 11. p and q are duplicated
  // because BN_sub_word changes its argument, and the originals are still needed below.
  crypto::BNPtr dp(BN_new()), dq(BN_new()), qinv(BN_new()), pm1(BN_dup(p.get())), qm1(BN_dup(q.get()));
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BN_sub_word(pm1.get(), 1);
  BN_sub_word(qm1.get(), 1);
  BN_mod(dp.get(), d.get(), pm1.get(), ctx.get());
  BN_mod(dq.get(), d.get(), qm1.get(), ctx.get());
  BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get());
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The numbering must stay consistent: factor 1 is p and goes with dp, factor 2 is q and goes
  // with dq, and the coefficient is the inverse of factor 2 modulo factor 1. Swapping p and q
  // alone would give a key whose parts disagree.
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  // The builder only keeps pointers to the numbers pushed into it and copies their values during
  // this call, so every BNPtr above has to live at least until here.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   EVP_PKEY_CTX_free);
  // EVP_PKEY_fromdata allocates the key into this raw pointer; ownership passes to the PKeyPtr at
  // the return.
  EVP_PKEY* key = nullptr;
  if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    ADD_FAILURE() << "RSA key from the agent's fields";
    return nullptr;
  }
  return crypto::PKeyPtr(key);
}

// A user's setup: a tolvane home whose file keyring "k" holds the key "packager",
// which is also the signing key of a GnuPG home (made by gpg, taken from its
// agent), so that the peers sign with the very key tolvane checks against.
class VerifyTruth : public ::testing::Test {
 protected:
  // The order matters: the directories come first, then gpg makes the key, then the private half
  // is lifted from the agent's file into the tolvane keyring, and last the public half is exported
  // for rpmkeys. An ASSERT that fails here keeps the test body from running.
  void SetUp() override {
    if (testing::RequireProgram("gpg", "gnupg").empty()) GTEST_SKIP();
    home = tmp.File("home");
    keys = tmp.File("keys");
    gnupg = tmp.File("gnupg");
    ASSERT_TRUE(base::MkdirAll(home + "/keyrings", 0700));
    ASSERT_TRUE(base::MkdirAll(keys, 0700));
    ASSERT_TRUE(base::MkdirAll(gnupg, 0700));
    // The keyring is a small JSON file that points at the keys directory. Its name "k" is what the
    // tests pass as --keyring.
    testing::WriteText(home + "/keyrings/k.json",
                       "{\n  \"name\": \"k\",\n  \"type\": \"file\",\n  \"path\": \"" + keys + "\"\n}", 0600);
    // Loopback mode with an empty passphrase avoids a prompt and leaves the agent's key file
    // unprotected, which rsaFromAgent depends on. The usage "sign" gives a lone primary key
    // without an encryption subkey, so exactly one private key file appears.
    RunResult gen = gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
                         "Packager <packager@example.org>", "rsa2048", "sign", "never"});
    ASSERT_EQ(gen.ExitCode, 0) << gen.Stderr;
    std::string keyFile;
    // The agent names the file by a hash of the key, so it is found by listing the directory. The
    // loop keeps the last entry it sees, which is right only while the home holds a single key.
    for (const auto& entry : std::filesystem::directory_iterator(gnupg + "/private-keys-v1.d")) {
      keyFile = entry.path().string();
    }
    ASSERT_FALSE(keyFile.empty());
    crypto::PKeyPtr key = rsaFromAgent(testing::ReadText(keyFile));
    ASSERT_TRUE(key);
    // The stem of the file name is the key name the tests give as --key packager.
    testing::WriteText(keys + "/packager.pem", testing::KeyPEM(key.get()), 0600);
    // No key is named, so gpg exports its whole public keyring, which here is the one key just
    // made. rpmkeys() imports this file later.
    RunResult arm = gpg({"--armor", "--export"});
    ASSERT_EQ(arm.ExitCode, 0) << arm.Stderr;
    testing::WriteText(tmp.File("pub.asc"), arm.Stdout);
  }
  // gpg starts an agent in the background for this home. Without the kill it would outlive the
  // test and keep using a directory that is about to be removed.
  void TearDown() override { testing::Run({"gpgconf", "--homedir", gnupg, "--kill", "gpg-agent"}); }

  // Puts the home in front of the caller's arguments, since gpg wants its options before commands
  // and file names. --batch makes it fail instead of asking a question.
  RunResult gpg(std::vector<std::string> args) {
    std::vector<std::string> argv = {"gpg", "--batch", "--homedir", gnupg};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv);
  }
  // Points the home, the configuration directory and the registry file into the temporary
  // directory, so that the settings of whoever runs the tests cannot change a result. NO_COLOR
  // keeps escape codes out of the output, which the tests match as plain text.
  RunResult tolvane(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    testing::RunOptions o;
    o.Timeout = std::chrono::seconds(60);
    o.Env["TOLVANE_HOME"] = home;
    o.Env["HOME"] = tmp.path();
    o.Env["XDG_CONFIG_HOME"] = tmp.File("xdg");
    o.Env["TOLVANE_REGISTRY_HKCU"] = tmp.File("hkcu.json");
    o.Env["NO_COLOR"] = "1";
    return testing::Run(args, o);
  }
  // Parses without exceptions: bad JSON yields a discarded value, which is recorded as a failure
  // along with the output. The test goes on with that value, so callers should still expect their
  // own checks to fail.
  base::Json jsonOf(const RunResult& r) {
    base::Json j = base::Json::parse(r.Stdout, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.Stdout;
    return j;
  }

  // Builds a package with one file of 3000 bytes and returns the path rpmbuild derives from name,
  // version, release and architecture: "peer" gives top/RPMS/noarch/peer-1.0-1.noarch.rpm. Being
  // noarch keeps that path the same on each host. A failed build is recorded, but the path is
  // returned all the same, because ASSERT cannot be used in a function that returns a value.
  std::string buildRPM(const std::string& name) {
    testing::WriteText(tmp.File(name + ".spec"), "Name: " + name + R"(
Version: 1.0
Release: 1
Summary: tiny test package
License: MIT
BuildArch: noarch
%description
A tiny package.
%install
mkdir -p %{buildroot}/usr/share/tiny
head -c 3000 /dev/zero | tr '\0' 'x' > %{buildroot}/usr/share/tiny/hello.txt
%files
/usr/share/tiny/hello.txt
)");
    RunResult b = testing::Run({"rpmbuild", "-bb", "--define", "_topdir " + tmp.File("top"), "--define",
                                "_tmppath " + tmp.File("rpmtmp"), tmp.File(name + ".spec")});
    EXPECT_EQ(b.ExitCode, 0) << b.Stderr;
    return tmp.File("top/RPMS/noarch/" + name + "-1.0-1.noarch.rpm");
  }
  // Asks the peer, with a private database that is created and given the public key on the first
  // call and reused by later calls in the same test. -v makes rpmkeys print a line per digest and
  // signature, which the tests search; without it there is only a summary.
  RunResult rpmkeys(const std::string& pkg) {
    const std::string db = tmp.File("rpmdb");
    if (!base::PathExists(db)) {
      EXPECT_TRUE(base::MkdirAll(db, 0700));
      RunResult imp = testing::Run({"rpmkeys", "--dbpath", db, "--import", tmp.File("pub.asc")});
      EXPECT_EQ(imp.ExitCode, 0) << imp.Stderr;
    }
    return testing::Run({"rpmkeys", "--dbpath", db, "-Kv", pkg});
  }

  // Everything the fixture writes lives under this directory. The paths below are set in SetUp and
  // stay empty if gpg is not available.
  testing::TempDir tmp;
  std::string home, keys, gnupg;
};

// A copy of `pkg` with its last payload byte changed.
std::string changedPayload(const std::string& pkg, const std::string& out) {
  base::Bytes b = *base::ReadFile(pkg);
  // Flips the lowest bit of the byte 30 places from the end; in a file of 5000 bytes that is
  // offset 4970. The payload is the last part of a package, so the headers and the length stay as
  // they were and only a check over the payload can notice. The file must have at least 30 bytes.
  b[b.size() - 30] ^= 0x01;
  EXPECT_TRUE(base::WriteFile(out, b));
  return out;
}

// Renames every signature-header entry with `from` to `to`, in place.
void renameSignatureTag(const std::string& pkg, uint32_t from, uint32_t to) {
  base::Bytes b = *base::ReadFile(pkg);
  // An RPM file starts with a lead of 96 bytes, then the signature header: 8 bytes of magic and
  // reserved space, the entry count and the data size, 4 bytes each. The count is therefore at
  // offset 104.
  const uint32_t n = be32(b, 96 + 8);
  bool found = false;
  for (uint32_t i = 0; i < n; ++i) {
    // The index follows the 16-byte header intro, with 16 bytes per entry and the tag in the first
    // four: entry 0 is at offset 112, entry 1 at 128.
    size_t off = 96 + 16 + 16 * size_t(i);
    if (be32(b, off) != from) continue;
    // Writes the new tag with the highest byte first, so 1999 becomes 00 00 07 CF. Only the number
    // changes; sizes and data offsets stay valid.
    for (int k = 0; k < 4; ++k) b[off + k] = uint8_t(to >> (24 - 8 * k));
    found = true;
  }
  // A failed ASSERT leaves only this function, not the test that called it. Without the check, a
  // package lacking the tag would pass through unchanged and the case would test something else.
  ASSERT_TRUE(found) << "no signature tag " << from;
  ASSERT_TRUE(base::WriteFile(pkg, b));
}

// Both cases end with a package whose signature covers just the header, so the payload is vouched
// for only through the digest stored in that header. The intact package is checked first, to show
// that the later BAD comes from the one changed byte.
TEST_F(VerifyTruth, RPMWithAChangedPayloadIsNotValidWhereRpmkeysSaysBAD) {
  if (testing::RequireProgram("rpmbuild", "rpm").empty() || testing::RequireProgram("rpmsign", "rpm").empty()) return;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> sign;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"rpmsign (header only)",
            [&](const std::string& pkg) {
              // The macros point rpmsign at the fixture's GnuPG home and select the key by its
              // user ID, so the package is signed with the same key that tolvane holds as
              // "packager".
              RunResult s = testing::Run({"rpmsign", "--define", "__gpg /usr/bin/gpg", "--define",
                                          "_gpg_name Packager", "--define", "_gpg_path " + gnupg, "--addsign", pkg});
              // In a lambda, ASSERT returns from the lambda only; the rest of the loop body still
              // runs after a failure here.
              ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
            }},
           {"tolvane, header+payload signature renamed away",
            [&](const std::string& pkg) {
              RunResult s = tolvane({"sign", pkg, "--keyring", "k", "--key", "packager"});
              ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
              // Once tag 1002 is gone from the index, a reader looking for the header+payload
              // signature finds none and has to rely on the header-only one, as in the first case.
              renameSignatureTag(pkg, 1002, 1999);
            }},
       }) {
    SCOPED_TRACE(c.name);
    // Each case gets its own package name, so the second build does not overwrite the signed
    // package of the first.
    std::string pkg = buildRPM(c.name[0] == 'r' ? "peer" : "ours");
    c.sign(pkg);
    // (Our signature names the key by tolvane's own OpenPGP form of it, which
    // the database does not hold: rpmkeys says NOKEY there, so its digests judge.)
    RunResult k = rpmkeys(pkg);
    EXPECT_THAT(k.Stdout, Not(HasSubstr("BAD")));
    EXPECT_THAT(k.Stdout, HasSubstr("Payload SHA256 digest: OK"));
    RunResult good = tolvane({"verify", pkg, "--keyring", "k", "--key", "packager"});
    EXPECT_EQ(good.ExitCode, 0) << good.Stdout << good.Stderr;
    EXPECT_THAT(good.Stdout, HasSubstr("Signature Valid"));

    std::string bad = changedPayload(pkg, tmp.File("changed.rpm"));
    RunResult kb = rpmkeys(bad);
    EXPECT_NE(kb.ExitCode, 0);
    EXPECT_THAT(kb.Stdout, HasSubstr("Payload SHA256 digest: BAD"));
    RunResult v = tolvane({"verify", bad, "--keyring", "k", "--key", "packager"});
    // Exit code 6 is the answer for a signature that does not verify, as opposed to 4 for a key
    // that is not found and 2 for wrong usage, which other tests here expect.
    EXPECT_EQ(v.ExitCode, 6) << v.Stdout << v.Stderr;
    EXPECT_THAT(v.Stdout, HasSubstr("Verification Failed\n"));
    EXPECT_THAT(v.Stdout, HasSubstr("payload SHA256 digest: BAD"));
    EXPECT_THAT(v.Stdout, Not(HasSubstr("Signature Valid")));
    RunResult j = tolvane({"verify", bad, "--keyring", "k", "--key", "packager", "--json"});
    EXPECT_EQ(j.ExitCode, 6);
    base::Json env = jsonOf(j);
    // dump() without arguments writes compact JSON with no space after the colon, so this match
    // does not depend on how tolvane laid out its own output.
    EXPECT_THAT(env.dump(), HasSubstr("\"valid\":false")) << j.Stdout;
    EXPECT_THAT(env.dump(), HasSubstr("payload SHA256 digest: BAD")) << j.Stdout;
  }
}

// Separates two situations for both package formats: a key that was named but does not exist (exit
// 4, with the name in the error), and no key named at all (exit 6, with the flags to add).
TEST_F(VerifyTruth, PackagesWithAnUnknownKeyAreNotFoundAndWithoutAKeyNameTheFlags) {
  if (testing::RequireProgram("rpmbuild", "rpm").empty() || testing::RequireProgram("dpkg-deb", "dpkg").empty()) return;
  std::string rpmPkg = buildRPM("keyed");
  std::string root = tmp.File("debroot");
  ASSERT_TRUE(base::MkdirAll(root + "/DEBIAN", 0755));
  testing::WriteText(root + "/DEBIAN/control",
                     "Package: demo\nVersion: 1.0\nArchitecture: all\nMaintainer: T <t@example.org>\n"
                     "Description: demo\n");
  std::string debPkg = tmp.File("demo.deb");
  // --root-owner-group records root as the owner of the files, so the build does not need root
  // rights.
  ASSERT_EQ(testing::Run({"dpkg-deb", "--root-owner-group", "--build", root, debPkg}).ExitCode, 0);
  for (const std::string& pkg : {rpmPkg, debPkg}) {
    SCOPED_TRACE(pkg);
    // Signs in place: the same path is verified below.
    RunResult s = tolvane({"sign", pkg, "--keyring", "k", "--key", "packager"});
    ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
    RunResult unknown = tolvane({"verify", pkg, "--keyring", "k", "--key", "nosuchkey"});
    EXPECT_EQ(unknown.ExitCode, 4) << unknown.Stdout << unknown.Stderr;
    EXPECT_THAT(unknown.Stderr, HasSubstr("nosuchkey"));
    EXPECT_THAT(unknown.Stdout, Not(HasSubstr("requires the signer's public key")));
    RunResult none = tolvane({"verify", pkg});
    EXPECT_EQ(none.ExitCode, 6) << none.Stdout;
    EXPECT_THAT(none.Stdout, HasSubstr("--keyring"));
    EXPECT_THAT(none.Stdout, HasSubstr("--key"));
    // The advice must be about tolvane's own flags and must not send the user to another tool.
    EXPECT_THAT(none.Stdout, Not(HasSubstr("rpmkeys")));
    EXPECT_THAT(none.Stdout, Not(HasSubstr("gpgv")));
    // Verifying with the right key shows that the two refusals above came from the key options and
    // not from a badly signed package.
    RunResult good = tolvane({"verify", pkg, "--keyring", "k", "--key", "packager"});
    EXPECT_EQ(good.ExitCode, 0) << good.Stdout << good.Stderr;
  }
}

// Only the signature is named on the command line, so the signed file has to be found from its
// name: notes.txt.sig and notes.txt.asc both lead to notes.txt. One signature is binary and the
// other armored, to cover both encodings.
TEST_F(VerifyTruth, DetachedSignatureNamedAloneIsCheckedAgainstItsFile) {
  testing::WriteText(tmp.File("notes.txt"), "the signed notes\n");
  testing::WriteText(tmp.File("other.txt"), "other notes\n");
  ASSERT_EQ(gpg({"--detach-sign", "-o", tmp.File("notes.txt.sig"), tmp.File("notes.txt")}).ExitCode, 0);
  ASSERT_EQ(gpg({"--armor", "--detach-sign", "-o", tmp.File("notes.txt.asc"), tmp.File("notes.txt")}).ExitCode, 0);
  for (std::string sig : {"notes.txt.sig", "notes.txt.asc"}) {
    SCOPED_TRACE(sig);
    RunResult peer = gpg({"--verify", tmp.File(sig), tmp.File("notes.txt")});
    EXPECT_EQ(peer.ExitCode, 0) << peer.Stderr;
    RunResult v = tolvane({"verify", tmp.File(sig), "--keyring", "k", "--key", "packager"});
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    EXPECT_THAT(v.Stdout, HasSubstr("Signature Valid"));
  }
  // The same signature moved beside another file's name says so.
  ASSERT_TRUE(base::WriteFile(tmp.File("other.txt.sig"), *base::ReadFile(tmp.File("notes.txt.sig"))));
  // other.txt exists but has different contents, so the file is found and the signature fails over
  // it: exit 6.
  RunResult wrong = tolvane({"verify", tmp.File("other.txt.sig"), "--keyring", "k", "--key", "packager"});
  EXPECT_EQ(wrong.ExitCode, 6) << wrong.Stdout << wrong.Stderr;
  // Without the signed file there is nothing to check it over.
  ASSERT_TRUE(base::WriteFile(tmp.File("gone.txt.sig"), *base::ReadFile(tmp.File("notes.txt.sig"))));
  // gone.txt was never written, so this is a usage error (exit 2) and not a failed verification.
  // The message must name --signature, the flag that pairs a signature with its file explicitly.
  RunResult lone = tolvane({"verify", tmp.File("gone.txt.sig"), "--keyring", "k", "--key", "packager"});
  EXPECT_EQ(lone.ExitCode, 2) << lone.Stdout << lone.Stderr;
  EXPECT_THAT(lone.Stderr, HasSubstr("--signature"));
}

TEST_F(VerifyTruth, GpgSignaturesOfEveryAcceptedDigestVerify) {
  testing::WriteText(tmp.File("data.bin"), "data signed with several digests\n");
  for (std::string algo : {"SHA224", "SHA256", "SHA384", "SHA512"}) {
    SCOPED_TRACE(algo);
    std::string sig = tmp.File("data-" + algo + ".sig");
    // --digest-algo overrides gpg's own choice of hash, so each round really uses the digest it is
    // named for.
    RunResult s = gpg({"--digest-algo", algo, "--detach-sign", "-o", sig, tmp.File("data.bin")});
    ASSERT_EQ(s.ExitCode, 0) << s.Stderr;
    // gpg has to accept the signature first; a later failure then lies in how tolvane reads that
    // digest.
    RunResult peer = gpg({"--verify", sig, tmp.File("data.bin")});
    ASSERT_EQ(peer.ExitCode, 0) << peer.Stderr;
    // A name such as data-SHA256.sig does not lead back to data.bin, so the signature is passed
    // with --signature.
    RunResult v = tolvane({"verify", tmp.File("data.bin"), "--signature", sig, "--keyring", "k", "--key", "packager"});
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    EXPECT_THAT(v.Stdout, HasSubstr("Signature Valid"));
  }
}

TEST_F(VerifyTruth, AFileNamedWithAFormatItIsNotIsAMismatch) {
  ASSERT_TRUE(base::WriteFile(tmp.File("signed.exe"), testing::MakePE()));
  RunResult s = tolvane({"sign", tmp.File("signed.exe"), "--keyring", "k", "--key", "packager"});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  testing::WriteText(tmp.File("doc.pdf"), "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
  // Taken after signing, for comparison once the loop is done: the sign case with --force and the
  // wrong format must leave the file byte for byte as it was.
  base::Bytes exe = *base::ReadFile(tmp.File("signed.exe"));
  struct Case {
    std::vector<std::string> args;
    std::string file;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"verify", tmp.File("signed.exe"), "--format", "pdf"}, "signed.exe"},
           {{"verify", tmp.File("signed.exe"), "--format", "rpm"}, "signed.exe"},
           {{"inspect", tmp.File("signed.exe"), "--format", "pdf"}, "signed.exe"},
           {{"verify", tmp.File("doc.pdf"), "--format", "authenticode"}, "doc.pdf"},
           {{"sign", tmp.File("signed.exe"), "--format", "pdf", "--force", "--keyring", "k", "--key", "packager"},
            "signed.exe"},
       }) {
    // Relies on the order command, file, --format, value in each case: args[3] is the requested
    // format, giving a trace such as "verify pdf".
    SCOPED_TRACE(c.args[0] + " " + c.args[3]);
    RunResult r = tolvane(c.args);
    EXPECT_EQ(r.ExitCode, 2) << r.Stdout << r.Stderr;
    EXPECT_THAT(r.Stderr, HasSubstr("file format does not match requested format"));
    // The file may well carry a signature of its real format, so "not signed" would be a
    // misleading answer to a wrong --format.
    EXPECT_THAT(r.Stdout, Not(HasSubstr("not signed")));
  }
  EXPECT_EQ(*base::ReadFile(tmp.File("signed.exe")), exe);
  // The format it is, named, still works; so does a detached signature of it.
  EXPECT_EQ(tolvane({"verify", tmp.File("signed.exe"), "--format", "authenticode"}).ExitCode, 0);
  ASSERT_TRUE(base::WriteFile(tmp.File("plain.exe"), testing::MakePE()));
  // Naming gpg for an executable is no mismatch, because a detached signature can be made over any
  // file whatever its contents.
  RunResult d = tolvane({"sign", tmp.File("plain.exe"), "--format", "gpg", "--keyring", "k", "--key", "packager"});
  EXPECT_EQ(d.ExitCode, 0) << d.Stdout << d.Stderr;
}

// A minimal installer with one file. Source is a relative path, so wixl has to run in the
// directory that holds readme.txt, and EmbedCab puts the cabinet inside the .msi, leaving a single
// file to sign.
constexpr const char* kWxs = R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Truth Test" Language="1033" Version="1.0.0" Manufacturer="Test"
           UpgradeCode="6B1F4C3A-2D5E-4F60-8A71-92B3C4D5E6A1">
    <Package InstallerVersion="200" Compressed="yes"/>
    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="TruthTest">
          <Component Id="MainFile" Guid="6B1F4C3A-2D5E-4F60-8A71-92B3C4D5E6A2">
            <File Id="ReadMe" Source="readme.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="MainFile"/></Feature>
  </Product>
</Wix>
)";

// Goes through failures that must end in different exit codes: 9 for something not supported, 1
// for a corrupt file, 5 for the network. The corrupt file is the telling one, as its message says
// "does not exist" and yet it must not be classed as something not found.
TEST_F(VerifyTruth, ExitClassesFollowWhatTheFailureIsNotItsWords) {
  std::string wixl = testing::RequireProgram("wixl", "wixl");
  std::string osslsigncode = testing::RequireProgram("osslsigncode", "osslsigncode");
  if (wixl.empty() || osslsigncode.empty()) return;
  std::string src = tmp.File("msi-src");
  ASSERT_TRUE(base::MkdirAll(src, 0700));
  testing::WriteText(src + "/readme.txt", "hello\n");
  testing::WriteText(src + "/p.wxs", kWxs);
  std::string msi = tmp.File("p.msi");
  testing::RunOptions o;
  o.Dir = src;
  ASSERT_EQ(testing::Run({wixl, "-o", msi, "p.wxs"}, o).ExitCode, 0);

  // A signature whose extended digest is not checked here: unsupported, not invalid.
  testing::IssueOptions io;
  io.cn = "MSI Peer";
  io.eku = "codeSigning";
  testing::KeyCert kc = testing::IssueCert(io);
  testing::WriteText(tmp.File("peer.pem"), testing::CertPEM(kc.cert.get()));
  testing::WriteText(tmp.File("peer.key"), testing::KeyPEM(kc.key.get()), 0600);
  std::string dse = tmp.File("dse.msi");
  // -add-msi-dse makes osslsigncode add the MsiDigitalSignatureEx stream, the extended digest that
  // the expected message refers to.
  RunResult s = testing::Run({osslsigncode, "sign", "-h", "sha256", "-add-msi-dse", "-certs", tmp.File("peer.pem"),
                              "-key", tmp.File("peer.key"), "-in", msi, "-out", dse});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  RunResult ex = tolvane({"verify", dse});
  EXPECT_EQ(ex.ExitCode, 9) << ex.Stdout << ex.Stderr;
  EXPECT_THAT(ex.Stdout, HasSubstr("MsiDigitalSignatureEx digest is not checked"));

  // A compound file whose root names a directory entry that is not there: a
  // corrupt file (ERROR), not a missing one.
  base::Bytes b = *base::ReadFile(msi);
  // Bytes 30 and 31 of a compound file hold the sector size as a power of two, lowest byte first:
  // a value of 9 means 512 bytes.
  const uint32_t sectorSize = 1u << (b[30] | b[31] << 8);
  const uint32_t dirSector = b[48] | b[49] << 8 | b[50] << 16 | uint32_t(b[51]) << 24;
  // Sector 0 begins after the header, which takes up one sector, hence the + 1. The root is the
  // first directory entry, and its child ID is 76 bytes into it. With 512-byte sectors and a
  // directory at sector 2 the offset is 3 * 512 + 76 = 1612.
  const size_t rootChild = size_t(dirSector + 1) * sectorSize + 76;
  // Stores 00 00 7F 00, lowest byte first, which is entry 8323072. That is far beyond the
  // directory of this small file, yet it is not the all-ones value that means "no child", so a
  // reader has to try to follow it.
  for (int k = 0; k < 4; ++k) b[rootChild + k] = k == 2 ? 0x7F : 0x00;
  ASSERT_TRUE(base::WriteFile(tmp.File("corrupt.msi"), b));
  RunResult corrupt = tolvane({"verify", tmp.File("corrupt.msi")});
  EXPECT_EQ(corrupt.ExitCode, 1) << corrupt.Stdout << corrupt.Stderr;
  EXPECT_THAT(corrupt.Stderr, HasSubstr("does not exist"));

  // A time-stamp server that answers 500 is a network failure, as a refused connection is.
  testing::LocalServer tsa;
  tsa->Post("/ts", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("down", "text/plain");
  });
  // The route is registered before the server starts, and the port is known only from here on, so
  // the URL is put together afterwards.
  const int port = tsa.Start();
  testing::WriteText(tmp.File("script.ps1"), "Write-Output 'hello'\r\n");
  RunResult stamp = tolvane({"sign", tmp.File("script.ps1"), "--keyring", "k", "--key", "packager", "--timestamp",
                             "http://127.0.0.1:" + std::to_string(port) + "/ts"});
  EXPECT_EQ(stamp.ExitCode, 5) << stamp.Stdout << stamp.Stderr;
  EXPECT_THAT(stamp.Stderr, HasSubstr("TSA returned status 500"));
  // Nothing is expected to listen on port 1 of the local host, so the connection itself is
  // refused, and this must give the same exit code as the answer 500 did.
  RunResult refused = tolvane({"sign", tmp.File("script.ps1"), "--keyring", "k", "--key", "packager", "--timestamp",
                               "http://127.0.0.1:1/ts"});
  EXPECT_EQ(refused.ExitCode, 5) << refused.Stdout << refused.Stderr;
}

}  // namespace
}  // namespace tolvane
