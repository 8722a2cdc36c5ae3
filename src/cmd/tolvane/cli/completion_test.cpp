/*
 * Calls the completion functions directly, with no shell in between, and compares the entries and
 * the directive they return. Fixed lists are compared whole and in order. The lists that depend on
 * configuration run under a temporary home, with the command tied to its run through SetOwner and
 * its flags bound to local strings that the test sets by hand.
 */
#include "cmd/tolvane/cli/completion.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace tolvane::cli {
namespace {

using command::kDirectiveNoFileComp;
using Fn = Completions (*)(Command&, const std::vector<std::string>&, std::string_view);

TEST(Completion, FixedListsInOrderWithoutFiles) {
  struct Case {
    const char* name;
    Fn fn;
    std::vector<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"keyring type",
            completeKeyringType,
            {"file\tLocal PKCS#12/PEM/PKCS#8 key files", "zolhsm\tSablewick (cloud or on-prem HSM)",
             "pkcs11\tHardware token or HSM"}},
           {"git format", completeGitFormat, {"x509\tX.509 / CMS signature", "openpgp\tOpenPGP signature"}},
           {"auth method",
            completeAuthMethod,
            {"device\tDevice Authorization (OAuth)", "password\tPassword (OAuth)", "jwt\tService Account (JWT)",
             "apikey\tAPI Key"}},
           {"trace category", completeTraceCategory, {"api", "http", "sign", "keyring", "git", "gpg"}},
           {"vector algo", completeVectorAlgo, {"RSA", "ECDSA", "EdDSA", "ML-DSA", "SLH-DSA"}},
       }) {
    // No owner and no flags are set: these five lists must come out without a run or a
    // configuration behind them.
    Command cmd("x", "");
    // The words typed and the partial word change nothing: the shell filters.
    Completions got = c.fn(cmd, {"a", "b"}, "zz");
    EXPECT_EQ(got.Entries, c.want) << c.name;
    EXPECT_EQ(got.Directive, kDirectiveNoFileComp) << c.name;
  }
}

TEST(Completion, FormatsAreTheTwelveWithoutAutoDetection) {
  Command cmd("sign", "");
  Completions got = completeFormat(cmd, {}, "");
  // The option list has 13 entries, the first being auto-detection with an empty value; without it
  // 12 remain and "apple" moves to the front.
  ASSERT_EQ(got.Entries.size(), 12u);
  EXPECT_EQ(got.Entries.front(), "apple\tCodeDirectory + embedded CMS");
  EXPECT_EQ(got.Entries[1], "pe\tCertificate Table signature");
  EXPECT_EQ(got.Entries.back(), "powershell\t.ps1 / .psm1 / .psd1");
  EXPECT_EQ(got.Directive, kDirectiveNoFileComp);
}

TEST(Completion, OptionsBecomeValueTabDescriptionAndEmptyValuesAreSkipped) {
  // Three options give two entries: the first is dropped for its empty value although it has a
  // description, and "a" gets no tab because its description is empty. Labels never appear.
  EXPECT_EQ(selOptionsToCompletions({{"Auto", "", "detect"}, {"A", "a", ""}, {"B", "b", "bee"}}),
            (std::vector<std::string>{"a", "b\tbee"}));
  EXPECT_TRUE(selOptionsToCompletions({}).empty());
}

TEST(Completion, KeyringFromTheKeyringFlagElseTheNameFlag) {
  std::string keyring, name;
  Command both("both", "");
  both.Flags().String("keyring", 0, &keyring, "", "");
  both.Flags().String("name", 0, &name, "", "");
  // Both flags exist, but an empty text counts as not typed.
  EXPECT_EQ(keyringFromFlags(both), "");
  // The flags write to these variables, so assigning one stands in for parsing a command line.
  name = "by-name";
  EXPECT_EQ(keyringFromFlags(both), "by-name");
  keyring = "by-keyring";
  EXPECT_EQ(keyringFromFlags(both), "by-keyring");

  // Lacking the flags altogether must give an empty name too, not a failure.
  Command none("none", "");
  EXPECT_EQ(keyringFromFlags(none), "");
}

TEST(Completion, KeysWithoutAKeyringNamedOfferNothing) {
  testing::ScopedHome home;
  testing::ScopedEnv env("TOLVANE_KEYRING", "somewhere");  // the keyring in use is not consulted
  CliRun run;
  std::string keyring;
  Command sign("sign", "");
  sign.SetOwner(&run);
  sign.Flags().String("keyring", 0, &keyring, "", "");
  for (Fn fn : {completeKeyNames, completeSigningKeyNames, completeAlgorithm}) {
    Completions got = fn(sign, {}, "");
    EXPECT_TRUE(got.Entries.empty());
    EXPECT_EQ(got.Directive, kDirectiveNoFileComp);
  }
  EXPECT_TRUE(keyringCompletions(run).empty());
  EXPECT_EQ(completeKeyringNames(sign, {}, "").Directive, kDirectiveNoFileComp);
}

TEST(Completion, NoTrustQuestionWhileCompleting) {
  testing::ScopedHome home;
  CliRun run;
  bool saved = pickOpts(run).addTrustCert;
  // The checks before and after the completion need cliTrustPrompt to give something callable, so
  // the switch is on.
  pickOpts(run).addTrustCert = true;
  std::string keyring;
  Command cmd("x", "");
  cmd.SetOwner(&run);
  cmd.Flags().String("keyring", 0, &keyring, "", "");
  // The decision is the usual one outside completion and restored after it.
  EXPECT_TRUE(static_cast<bool>(cliTrustPrompt(run)));
  (void)completeKeyringNames(cmd, {}, "");
  // Left set, neverAskTrust would outlast the completion and silence later questions of the same
  // run.
  EXPECT_FALSE(pickOpts(run).neverAskTrust);
  EXPECT_TRUE(static_cast<bool>(cliTrustPrompt(run)));
  pickOpts(run).addTrustCert = saved;
}

}  // namespace
}  // namespace tolvane::cli
