// PKCS#11 keyrings over SoftHSM2 tokens as a user adds and uses them: the PIN
// is checked once at `keyring add` and never spent again once refused (a shim
// module counts every C_Login), the token's PIN flags are read first, a module
// loads only from a safe place, a token is pinned by its serial, keys are found
// by ID and fingerprint, and signatures are judged by openssl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/encoding.h"
#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli_keyring_fixtures.h"
#include "pe_fixtures.h"
#include "support/softhsm.h"

namespace tolvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPIN = "1234";
constexpr unsigned long kCountLow = 0x10000, kFinalTry = 0x20000, kLocked = 0x40000;

std::string shimModule() { return BuiltProgram("tests/integration/libpkcs11_login_shim.so"); }
std::string plantedModule() { return BuiltProgram("tests/integration/libpkcs11_planted.so"); }

class TokenKeyring : public ::testing::Test {
 protected:
  clitest::Home home;
  std::optional<SoftHSM> hsm;

  void SetUp() override {
    if (RequireProgram("openssl", "openssl").empty()) GTEST_SKIP();
    hsm.emplace();
    home.SetEnv("SOFTHSM2_CONF", base::Getenv("SOFTHSM2_CONF"));
    home.SetEnv("PKCS11_SHIM_TARGET", hsm->Module());
    home.SetEnv("PKCS11_SHIM_LOG", home.File("logins"));
    home.SetEnv("PKCS11_SHIM_FLAGS", home.File("flags"));
    home.SetEnv("PKCS11_PLANTED_MARK", home.File("planted-ran"));
    ASSERT_TRUE(hsm->InitToken("tokA", std::string(kPIN)));
  }

  // The C_Login calls made so far with this PIN.
  int logins(std::string_view pin) const {
    std::ifstream f(home.File("logins"));
    int n = 0;
    for (std::string line; std::getline(f, line);) {
      auto parts = base::Split(line, " ");
      if (parts.size() == 4 && parts[2] == pin) ++n;
    }
    return n;
  }
  void setFlags(unsigned long flags) const { WriteText(home.File("flags"), std::to_string(flags) + "\n"); }

  RunResult add(const std::string& name, const std::string& pin, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"keyring", "add", "--type", "pkcs11"};
    if (std::find(extra.begin(), extra.end(), "--library") == extra.end()) {
      args.insert(args.end(), {"--library", shimModule()});
    }
    if (extra.empty()) extra = {"--token-label", "tokA"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!pin.empty()) args.push_back("--password-stdin");
    args.push_back(name);
    return home.Run(args, pin.empty() ? "" : pin + "\n");
  }

  base::Json keyringFile(const std::string& name) const {
    return base::Json::parse(ReadText(home.KeyringFile(name)), nullptr, false);
  }

  // `sign --format raw` of `data` with `key`; the signature, judged by openssl
  // against the token's public key of CKA_ID `id`.
  void signAndCheck(const std::string& keyring, const std::string& key, const std::string& id) const {
    const std::string data = "the data that is signed";
    WriteText(home.File("data.bin"), data);
    auto r = home.Run({"sign", "--format", "raw", "--keyring", keyring, "--key", key, "--data", base::HexEncode(base::AsBytes(data))});
    ASSERT_EQ(r.ExitCode, 0) << key << "\n" << r.Stdout << r.Stderr;
    auto sig = base::HexDecode(std::string(base::TrimSpace(r.Stdout)));
    ASSERT_TRUE(sig) << r.Stdout;
    ASSERT_TRUE(base::WriteFile(home.File("sig.bin"), *sig));
    auto v = testing::Run({"openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", hsm->ReadPublicKey("tokA", id), "-signature",
                  home.File("sig.bin"), home.File("data.bin")});
    EXPECT_EQ(v.ExitCode, 0) << key << ": " << v.Stdout << v.Stderr;
  }

  // The serials of the tokens with this label, as softhsm2-util shows them.
  std::vector<std::string> serials(const std::string& label) const {
    auto r = testing::Run({"softhsm2-util", "--show-slots"});
    std::vector<std::string> out;
    std::string serial;
    for (const std::string& line : base::Split(r.Stdout, "\n")) {
      std::string_view l = base::TrimSpace(line);
      if (l.starts_with("Serial number:")) serial = std::string(base::TrimSpace(l.substr(14)));
      if (l.starts_with("Label:") && base::TrimSpace(l.substr(6)) == label) out.push_back(serial);
    }
    return out;
  }

  // A keyring file as an older version or a hand wrote it.
  void writeKeyring(const std::string& name, const std::string& json) const {
    ASSERT_TRUE(base::MkdirAll(home.ConfigHome() + "/keyrings", 0700));
    WriteText(home.KeyringFile(name), json, 0600);
  }
};

TEST_F(TokenKeyring, AWrongPINIsRefusedAtAddAndNotSaved) {
  ASSERT_TRUE(hsm->GenerateKeyPair("tokA", std::string(kPIN), "EC:prime256v1", "01", "ec"));
  auto r = add("k", "9999");
  EXPECT_EQ(r.ExitCode, 3) << r.Stdout << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("CKR_PIN_INCORRECT"));
  EXPECT_THAT(r.Stdout + r.Stderr, Not(HasSubstr("Added keyring")));
  EXPECT_FALSE(base::PathExists(home.KeyringFile("k")));
  EXPECT_EQ(logins("9999"), 1);
  // The right PIN: the token pinned by its serial.
  r = add("k", std::string(kPIN));
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // One login for the whole add: the integrations suggested after it are
  // judged from what that login listed.
  EXPECT_EQ(logins(kPIN), 1);
  // ... and still judged by the token's key, as a second login's listing would.
  EXPECT_THAT(r.Stdout,
              HasSubstr("tolvane gpg install --keyring k   # recommended: a signing key without a certificate"));
  auto j = keyringFile("k");
  EXPECT_EQ(j["tokenSerial"], serials("tokA").at(0));
  EXPECT_EQ(j["libraryPath"], shimModule());
}

TEST_F(TokenKeyring, APINTheTokenRefusedIsNeverTriedAgain) {
  ASSERT_EQ(add("k", std::string(kPIN)).ExitCode, 0);
  ASSERT_TRUE(hsm->GenerateKeyPair("tokA", std::string(kPIN), "EC:prime256v1", "01", "ec"));
  // The PIN changes on the token; the stored one is now wrong.
  auto ch = testing::Run({"pkcs11-tool", "--module", hsm->Module(), "--token-label", "tokA", "--login", "--pin", "1234",
                 "--change-pin", "--new-pin", "5678"});
  ASSERT_EQ(ch.ExitCode, 0) << ch.Stderr;
  const int before = logins(kPIN);
  auto first = home.Run({"keys", "--keyring", "k"});
  EXPECT_EQ(first.ExitCode, 3) << first.Stdout << first.Stderr;
  EXPECT_EQ(logins(kPIN), before + 1);
  // Every later command and completion: no login at all, and it says why.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"keys", "--keyring", "k"},
           {"keys", "show", "01", "--keyring", "k"},
           {"health", "--name", "k"},
           {"sign", "--format", "raw", "--keyring", "k", "--key", "01", "--data", "00"},
           {"__complete", "sign", "--keyring", "k", "--key", ""},
           {"__complete", "sign", "--keyring", "k", "--key", ""},
           {"__complete", "sign", "--keyring", "k", "--key", ""}}) {
    auto r = home.Run(args);
    if (args[0] != "__complete") {
      EXPECT_NE(r.ExitCode, 0) << base::JoinStrings(args, " ");
      EXPECT_THAT(r.Stdout + r.Stderr, HasSubstr("refused this keyring's PIN before (CKR_PIN_INCORRECT"))
          << base::JoinStrings(args, " ");
    }
  }
  EXPECT_EQ(logins(kPIN), before + 1);
  // A new PIN given at add clears it.
  ASSERT_EQ(add("k", "5678", {"--token-label", "tokA", "--yes"}).ExitCode, 0);
  auto r = home.Run({"keys", "--keyring", "k"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_THAT(r.Stdout, HasSubstr("ec  key"));
}

TEST_F(TokenKeyring, TokenPINFlagsAreReadBeforeAnyLogin) {
  ASSERT_EQ(add("k", std::string(kPIN)).ExitCode, 0);
  ASSERT_TRUE(hsm->GenerateKeyPair("tokA", std::string(kPIN), "EC:prime256v1", "01", "ec"));
  int n = logins(kPIN);
  // Count low: a warning, then the login.
  setFlags(kCountLow);
  auto r = home.Run({"keys", "--keyring", "k"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("few tries are left"));
  EXPECT_EQ(logins(kPIN), ++n);
  // Final try: a stored PIN does not spend it, neither a listing nor a completion.
  setFlags(kFinalTry);
  r = home.Run({"keys", "--keyring", "k"});
  EXPECT_EQ(r.ExitCode, 3) << r.Stderr;
  EXPECT_THAT(r.Stdout + r.Stderr, HasSubstr("one PIN try left"));
  (void)home.Run({"__complete", "sign", "--keyring", "k", "--key", ""});
  EXPECT_EQ(logins(kPIN), n);
  // Locked: no login at all, at add neither.
  setFlags(kLocked);
  r = home.Run({"keys", "--keyring", "k"});
  EXPECT_EQ(r.ExitCode, 3) << r.Stderr;
  EXPECT_THAT(r.Stdout + r.Stderr, HasSubstr("user PIN is locked"));
  r = add("k2", std::string(kPIN));
  EXPECT_EQ(r.ExitCode, 3) << r.Stderr;
  EXPECT_FALSE(base::PathExists(home.KeyringFile("k2")));
  EXPECT_EQ(logins(kPIN), n);
}

TEST_F(TokenKeyring, ATokenThatNeedsAPINSaysSo) {
  auto r = add("k", "");
  EXPECT_EQ(r.ExitCode, 3) << r.Stdout << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("needs a PIN"));
  EXPECT_THAT(r.Stderr, HasSubstr("--password-stdin"));
  EXPECT_FALSE(base::PathExists(home.KeyringFile("k")));
  // A keyring file written without one (older versions) says the same.
  writeKeyring("old", "{\"name\":\"old\",\"type\":\"pkcs11\",\"libraryPath\":\"" + hsm->Module() +
                          "\",\"tokenLabel\":\"tokA\"}");
  r = home.Run({"keys", "--keyring", "old"});
  EXPECT_EQ(r.ExitCode, 3) << r.Stdout << r.Stderr;
  EXPECT_THAT(r.Stdout + r.Stderr, HasSubstr("needs a PIN"));
}

// Modules that are not there or are no module: refused at add with the reason
// and the exit class, nothing saved.
TEST_F(TokenKeyring, ModulesThatDoNotLoadAreRefusedAtAdd) {
  WriteText(home.File("text.so"), std::string(200, '#') + "\nnot a library\n", 0644);
  struct Case {
    std::string library;
    int exit;
    std::string says;
  } cases[] = {
      {home.File("missing.so"), 4, "not found"},
      {home.File("text.so"), 2, "invalid ELF header"},
      {"libm.so.6", 2, "not a PKCS#11 module (no C_GetFunctionList)"},
      {"libnosuchmodule.so", 4, "not found on the loader's search path"},
  };
  for (const Case& c : cases) {
    auto r = home.Run({"keyring", "add", "--type", "pkcs11", "--library", c.library, "--token-label", "tokA",
                       "--password-stdin", "m"},
                      std::string(kPIN) + "\n");
    EXPECT_EQ(r.ExitCode, c.exit) << c.library << "\n" << r.Stderr;
    EXPECT_THAT(r.Stderr, HasSubstr(c.says)) << c.library;
    EXPECT_FALSE(base::PathExists(home.KeyringFile("m"))) << c.library;
  }
  // No such slot, no such label.
  for (std::vector<std::string> sel : {std::vector<std::string>{"--slot", "12345"}, {"--token-label", "nosuch"}}) {
    auto r = add("m", std::string(kPIN), sel);
    EXPECT_EQ(r.ExitCode, 4) << sel[1] << r.Stderr;
    EXPECT_THAT(r.Stderr, HasSubstr("tokA")) << "names the tokens present";
  }
  // Neither: the one token present.
  auto r = add("m", std::string(kPIN), {"--name", "m"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(keyringFile("m")["tokenSerial"], serials("tokA").at(0));
}

// A module anyone else may change is never loaded: its constructor does not run.
TEST_F(TokenKeyring, ModulesFromUnsafePlacesAreRefusedBeforeLoading) {
  const std::string open = home.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string mine = home.File("mine");
  ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
  auto copy = [&](const std::string& to, mode_t mode) {
    WriteText(to, ReadText(plantedModule()), 0755);
    ASSERT_EQ(::chmod(to.c_str(), mode), 0);
  };
  copy(open + "/m.so", 0755);
  copy(mine + "/ww.so", 0777);
  copy(mine + "/gw.so", 0775);
  struct Case {
    std::string library, fix;
  } cases[] = {
      {open + "/m.so", "chmod go-w " + base::ShellQuoteAlways(open)},
      {mine + "/ww.so", "chmod go-w " + base::ShellQuoteAlways(mine + "/ww.so")},
      {mine + "/gw.so", "chmod g-w " + base::ShellQuoteAlways(mine + "/gw.so")},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (::geteuid() == 0) {
    // Owned by another user: only root can make one.
    copy(mine + "/other.so", 0755);
    struct passwd* nobody = ::getpwnam("nobody");
    if (nobody != nullptr && ::chown((mine + "/other.so").c_str(), nobody->pw_uid, nobody->pw_gid) == 0) {
      all.push_back({mine + "/other.so", "chown "});
    }
  }
  for (const Case& c : all) {
    auto r = home.Run({"keyring", "add", "--type", "pkcs11", "--library", c.library, "--token-label", "tokA",
                       "--password-stdin", "m"},
                      std::string(kPIN) + "\n");
    EXPECT_EQ(r.ExitCode, 2) << c.library << "\n" << r.Stderr;
    EXPECT_THAT(r.Stderr, HasSubstr("refusing to load")) << c.library;
    EXPECT_THAT(r.Stderr, HasSubstr(c.fix)) << c.library;
    EXPECT_FALSE(base::PathExists(home.File("planted-ran"))) << c.library << ": its constructor ran";
    EXPECT_FALSE(base::PathExists(home.KeyringFile("m")));
  }
  // A keyring file that names one (written by hand or an older version): refused the same way.
  writeKeyring("hand", "{\"name\":\"hand\",\"type\":\"pkcs11\",\"libraryPath\":\"" + open +
                           "/m.so\",\"tokenLabel\":\"tokA\",\"password\":\"1234\"}");
  auto r = home.Run({"keys", "--keyring", "hand"});
  EXPECT_EQ(r.ExitCode, 2) << r.Stderr;
  EXPECT_THAT(r.Stdout + r.Stderr, HasSubstr("refusing to load"));
  EXPECT_THAT(r.Stdout + r.Stderr, HasSubstr("chmod go-w " + base::ShellQuoteAlways(open)));
  EXPECT_FALSE(base::PathExists(home.File("planted-ran")));
}

TEST_F(TokenKeyring, ARelativeLibraryIsStoredAbsolute) {
  const std::string mods = home.File("mods");
  ASSERT_EQ(::mkdir(mods.c_str(), 0755), 0);
  WriteText(mods + "/m.so", ReadText(shimModule()), 0755);
  // The fixture runs the program in its home folder.
  auto r = add("k", std::string(kPIN), {"--library", "./mods/m.so", "--token-label", "tokA"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(keyringFile("k")["libraryPath"], mods + "/m.so");
  // A bare name: found once, as the loader would, and kept absolute.
  WriteText(mods + "/libshimmed.so", ReadText(shimModule()), 0755);
  home.SetEnv("LD_LIBRARY_PATH", mods);
  r = add("b", std::string(kPIN), {"--library", "libshimmed.so", "--token-label", "tokA"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(keyringFile("b")["libraryPath"], mods + "/libshimmed.so");
}

TEST_F(TokenKeyring, TwoTokensWithOneLabelAreRefusedAndTheSerialPinsTheToken) {
  ASSERT_TRUE(hsm->InitToken("dup", std::string(kPIN)));
  ASSERT_TRUE(hsm->InitToken("dup", std::string(kPIN)));
  auto ser = serials("dup");
  ASSERT_EQ(ser.size(), 2u);
  auto r = add("d", std::string(kPIN), {"--token-label", "dup"});
  EXPECT_EQ(r.ExitCode, 2) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("2 tokens are labelled \"dup\""));
  EXPECT_THAT(r.Stderr, HasSubstr(ser[0]));
  EXPECT_THAT(r.Stderr, HasSubstr(ser[1]));
  EXPECT_FALSE(base::PathExists(home.KeyringFile("d")));
  EXPECT_EQ(logins(kPIN), 0);

  // A keyring pinned to tokA's serial: a token that takes its label is not it.
  ASSERT_EQ(add("a", std::string(kPIN)).ExitCode, 0);
  auto j = keyringFile("a");
  j["tokenSerial"] = "0000000000000000";
  WriteText(home.KeyringFile("a"), j.dump(), 0600);
  r = home.Run({"keys", "--keyring", "a"});
  EXPECT_EQ(r.ExitCode, 4) << r.Stderr;
  EXPECT_THAT(r.Stdout + r.Stderr, HasSubstr("with serial 0000000000000000 is not present"));
}

// Keys by label, by the CKA_ID a listing shows (also without a label), and by
// fingerprint, which is the digest of the public key as file keyrings give it.
TEST_F(TokenKeyring, KeysAreFoundByIDAndFingerprint) {
  ASSERT_TRUE(hsm->GenerateKeyPair("tokA", std::string(kPIN), "EC:prime256v1", "01", "ec"));
  ASSERT_TRUE(hsm->GenerateKeyPair("tokA", std::string(kPIN), "rsa:2048", "02", ""));
  ASSERT_EQ(add("k", std::string(kPIN)).ExitCode, 0);
  RunResult lr;
  auto list = home.RunJSON({"keys", "--keyring", "k"}, &lr);
  ASSERT_EQ(lr.ExitCode, 0) << lr.Stderr;
  std::map<std::string, std::string> fpByID;
  for (const auto& k : list["data"]) fpByID[k.value("id", "")] = k.value("fingerprint", "");
  ASSERT_TRUE(fpByID.contains("01") && fpByID.contains("02")) << list.dump();

  // The fingerprint: SHA-256 of the public key's SubjectPublicKeyInfo.
  auto dgst = testing::Run({"openssl", "dgst", "-sha256", "-r", hsm->ReadPublicKey("tokA", "01")});
  ASSERT_EQ(dgst.ExitCode, 0);
  EXPECT_EQ(fpByID["01"], dgst.Stdout.substr(0, 64));

  for (auto [ref, id] : {std::pair<std::string, std::string>{"ec", "01"}, {"01", "01"}, {"02", "02"},
                          {fpByID["02"], "02"}}) {
    signAndCheck("k", ref, id);
  }
}

// A key that asks for the PIN at each use signs, and openssl accepts it.
TEST_F(TokenKeyring, AnAlwaysAuthenticateKeySigns) {
  auto g = hsm->Tool("tokA", std::string(kPIN),
                     {"--keypairgen", "--key-type", "EC:prime256v1", "--id", "03", "--label", "card", "--always-auth"});
  ASSERT_EQ(g.ExitCode, 0) << g.Stderr;
  ASSERT_EQ(add("k", std::string(kPIN)).ExitCode, 0);
  signAndCheck("k", "card", "03");
  // The second login is the context-specific one (user type 2).
  EXPECT_THAT(ReadText(home.File("logins")), HasSubstr("login 2 1234 0x0"));
}

// A token key without a certificate signs PE and PDF files under a throw-away
// self-signed certificate: the text and the envelope say so, the selected key
// is the one that verified, and the peers accept the signatures.
TEST_F(TokenKeyring, AKeyWithoutACertificateSaysItSignsUnderAThrowAwayOne) {
  std::string gs = RequireProgram("gs", "ghostscript"), pdfsig = RequireProgram("pdfsig", "poppler-utils");
  std::string osslsigncode = RequireProgram("osslsigncode", "osslsigncode");
  if (gs.empty() || pdfsig.empty() || osslsigncode.empty()) return;
  ASSERT_TRUE(hsm->GenerateKeyPair("tokA", std::string(kPIN), "rsa:2048", "05", "nocert"));
  ASSERT_EQ(add("k", std::string(kPIN)).ExitCode, 0);
  const std::string pdf = home.File("doc.pdf"), exe = home.File("app.exe");
  auto g = testing::Run({gs, "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOutputFile=" + pdf, "-c",
                         "/Helvetica findfont 20 scalefont setfont 72 720 moveto (One page) show showpage"});
  ASSERT_EQ(g.ExitCode, 0) << g.Stderr;
  PELayout l;
  l.length = 0x1000;
  ASSERT_TRUE(base::WriteFile(exe, MakePE(l)));
  for (const std::string& f : {pdf, exe}) {
    auto r = home.Run({"sign", f, "--keyring", "k", "--key", "nocert"});
    ASSERT_EQ(r.ExitCode, 0) << f << "\n" << r.Stdout << r.Stderr;
    EXPECT_THAT(r.Stdout, HasSubstr("Certificate: throw-away, self-signed (the key has none)")) << r.Stdout;
    EXPECT_THAT(r.Stdout, HasSubstr("Signature cryptographically verified against selected key")) << r.Stdout;
    RunResult jr;
    auto j = home.RunJSON({"sign", f, "--keyring", "k", "--key", "nocert", "--force", "--output", f + ".2"}, &jr);
    ASSERT_EQ(jr.ExitCode, 0) << jr.Stderr;
    EXPECT_EQ(j["data"]["throwAwayCertificate"], true) << jr.Stdout;
  }
  auto pv = testing::Run({pdfsig, "-nocert", pdf});
  EXPECT_THAT(pv.Stdout, HasSubstr("Signature Validation: Signature is Valid.")) << pv.Stdout << pv.Stderr;
  // The throw-away certificate is its own anchor.
  ASSERT_EQ(testing::Run({osslsigncode, "extract-signature", "-in", exe, "-out", home.File("sig.p7")}).ExitCode, 0);
  ASSERT_EQ(testing::Run({"openssl", "pkcs7", "-inform", "DER", "-in", home.File("sig.p7"), "-print_certs", "-out",
                          home.File("anchor.pem")})
                .ExitCode,
            0);
  auto ov = testing::Run({osslsigncode, "verify", "-CAfile", home.File("anchor.pem"), "-in", exe});
  EXPECT_THAT(ov.Stdout + ov.Stderr, HasSubstr("Signature verification: ok")) << ov.Stdout << ov.Stderr;
}

}  // namespace
}  // namespace tolvane::testing
