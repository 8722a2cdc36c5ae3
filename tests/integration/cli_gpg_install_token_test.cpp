// `tolvane gpg install` over a PKCS#11 keyring (a SoftHSM2 token), whose
// objects carry no OpenPGP keys of their own: the keys gpg imports are built
// and self-certified through the token, gpg lists them as card stubs with our
// grips, and a detached signature made through the card verifies.
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "drivers/gpg/gpg.h"
#include "support/softhsm.h"
#include "gpg_home_fixtures.h"
#include "support/support.h"

namespace tolvane::drivers::gpg {
namespace {

using tolvane::testing::RequireProgram;
using tolvane::testing::RunOptions;
using tolvane::testing::RunResult;
using tolvane::testing::TempDir;
using tolvane::testing::WriteText;

constexpr const char* kPIN = "7531-pin";

class GpgInstallToken : public GnuPGHomeTest {
 protected:
  std::optional<tolvane::testing::SoftHSM> hsm;

  void SetUp() override {
    if (!requirePrograms({{"pkcs11-tool", "opensc"}})) GTEST_SKIP();
    hsm.emplace();
    ASSERT_TRUE(hsm->InitToken("gpgtok", kPIN));
    ASSERT_TRUE(hsm->GenerateKeyPair("gpgtok", kPIN, "rsa:2048", "01", "token rsa"));
    ASSERT_TRUE(hsm->GenerateKeyPair("gpgtok", kPIN, "EC:prime256v1", "02", "token ec"));
    makeHomes();
    WriteText(home + "/keyrings/t.json",
              "{\"name\":\"t\",\"type\":\"pkcs11\",\"libraryPath\":\"" + hsm->Module() +
                  "\",\"tokenLabel\":\"gpgtok\",\"password\":\"" + kPIN + "\"}",
              0600);
  }
};

TEST_F(GpgInstallToken, TokenKeysBecomeCardStubsThatSign) {
  RunResult inst = tolvane({"gpg", "install", "--keyring", "t", "--yes"});
  ASSERT_EQ(inst.ExitCode, 0) << inst.Stdout << inst.Stderr;

  // Both token keys were imported, each under its label, self-certified
  // (gpg drops a user ID without a valid self-signature).
  RunResult pub = gpg({"--with-colons", "--list-keys"});
  ASSERT_EQ(pub.ExitCode, 0) << pub.Stderr;
  std::set<std::string> uids;
  for (const auto& l : lines(pub.Stdout)) {
    auto f = base::Split(l, ":");
    if (f[0] == "uid" && f.size() > 9) uids.insert(f[9]);
  }
  EXPECT_EQ(uids, (std::set<std::string>{"token rsa", "token ec"})) << pub.Stdout;
  RunResult check = gpg({"--check-signatures", "token rsa"});
  EXPECT_EQ(check.ExitCode, 0) << check.Stdout << check.Stderr;
  EXPECT_NE(check.Stdout.find("sig!"), std::string::npos) << check.Stdout << check.Stderr;

  std::string learned;
  std::set<std::string> ours = learnedGrips(&learned);
  ASSERT_FALSE(ours.empty()) << learned;

  const std::string serial = cardSerial({"t"});
  RunResult k = gpg({"--with-colons", "--with-keygrip", "-K"});
  ASSERT_EQ(k.ExitCode, 0) << k.Stderr;
  std::vector<std::string> cardFprs = cardKeyFingerprints(k.Stdout, serial);
  ASSERT_FALSE(cardFprs.empty()) << k.Stdout;
  bool lastWasStub = false;
  size_t stubGrips = 0;
  for (const auto& l : lines(k.Stdout)) {
    auto f = base::Split(l, ":");
    if (f[0] == "sec" || f[0] == "ssb") lastWasStub = f.size() >= 15 && base::ToUpperASCII(f[14]) == serial;
    if (f[0] == "grp" && lastWasStub) {
      EXPECT_TRUE(ours.count(base::ToUpperASCII(f[9]))) << l;
      stubGrips++;
    }
  }
  EXPECT_GE(stubGrips, 1u) << k.Stdout;

  // A detached signature through the card, checked by gpg.
  WriteText(root.File("msg.txt"), "signed through the token\n");
  RunResult sig = gpg({"--local-user", cardFprs[0], "--output", root.File("msg.sig"), "--detach-sign",
                       root.File("msg.txt")});
  ASSERT_EQ(sig.ExitCode, 0) << sig.Stdout << sig.Stderr << k.Stdout << tolvane::testing::ReadText(home + "/trace.jsonl");
  RunResult ver = gpg({"--status-fd", "1", "--verify", root.File("msg.sig"), root.File("msg.txt")});
  EXPECT_EQ(ver.ExitCode, 0) << ver.Stdout << ver.Stderr;
  EXPECT_NE(ver.Stdout.find("[GNUPG:] GOODSIG"), std::string::npos) << ver.Stdout << ver.Stderr;
  EXPECT_NE(ver.Stdout.find("VALIDSIG " + cardFprs[0]), std::string::npos) << ver.Stdout;

  RunResult rm = tolvane({"gpg", "rm", "--yes"});
  EXPECT_EQ(rm.ExitCode, 0) << rm.Stdout << rm.Stderr;
}

}  // namespace
}  // namespace tolvane::drivers::gpg
