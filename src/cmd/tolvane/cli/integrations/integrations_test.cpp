// The integrations command in process: its list and menus, and the browser
// loop with a scripted list picker in place of the screen.
#include "cmd/tolvane/cli/integrations/integrations.h"

#include <deque>

#include <gtest/gtest.h>

#include "base/file.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::cli {
namespace {

// Checks the integrations command in process, on captured output and with the screens replaced.
// Two plain tests compare the printed list, the JSON and the menu entries with exact texts. The
// Browser tests answer each list screen from a script or a failing picker and also run menu
// actions directly. The Suggestions tests replace both the dialog model and the program that would
// run it, so a callback can flip switches and submit. Hooks are set on the fixture's own CliRun
// before the code under test is called.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(IntegrationsList, TextAndJSON) {
  // The expected strings contain no escape sequences, so colour has to be off before anything is
  // rendered.
  tolvane::testing::ScopedEnv env("NO_COLOR", "1");
  ::testing::internal::CaptureStdout();
  // An empty list still prints the heading, with a "none" line in place of entries.
  printIntegrationList({});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n  Integrations\n\n  · none\n\n");

  // The three rows cover a good status with details, a plain status without any, and a status that
  // merely begins like a good one. Empty details must drop the " · " separator in the text as well
  // as the JSON key.
  std::vector<integrationInfo> list = {{"Git Commit Signing", "git", "configured", "2 repositories"},
                                       {"PKCS#11", "pkcs11", "not installed", ""},
                                       {"KSP", "ksp", "registered — reboot required", ""}};
  ::testing::internal::CaptureStdout();
  printIntegrationList(list);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n  Integrations\n\n"
            "  ✓ Git Commit Signing  configured · 2 repositories\n"
            "  · PKCS#11  not installed\n"
            "  · KSP  registered — reboot required\n\n");
  EXPECT_EQ(list[0].ToJSON().dump(),
            R"({"name":"Git Commit Signing","type":"git","status":"configured","details":"2 repositories"})");
  EXPECT_EQ(list[1].ToJSON().dump(), R"({"name":"PKCS#11","type":"pkcs11","status":"not installed"})");
  for (std::string_view s : {"configured", "enabled", "installed", "ready"}) EXPECT_TRUE(integrationStatusOK(s)) << s;
  // The status is compared as a whole, so "registered" and the empty string both miss the success
  // mark.
  for (std::string_view s : {"available", "registered", "git not found", ""}) EXPECT_FALSE(integrationStatusOK(s)) << s;
}

TEST(IntegrationsMenu, EntriesPerType) {
  // Label and value are joined into one string, so a single comparison covers the wording, the
  // action name and the order of the entries.
  auto values = [](const std::string& type) {
    std::vector<std::string> v;
    for (const auto& o : integrationMenuFor(type)) v.push_back(o.Label + "=" + o.Value);
    return v;
  };
  using V = std::vector<std::string>;
  // The parentheses around V{…} are needed: the preprocessor does not treat braces as grouping, so
  // the commas inside would split the macro's arguments.
  EXPECT_EQ(values("git"), (V{"Configure repo…=git-install", "Remove repo…=git-remove", "Validate=git-validate",
                              "Validate and test=git-signverify"}));
  EXPECT_EQ(values("pkcs11"), (V{"Generate app config…=pkcs11-config", "Validate=pkcs11-test",
                                 "Validate and test=pkcs11-test-sv"}));
  EXPECT_EQ(values("gpg-scdaemon"), (V{"Add keyring…=gpg-install", "Sync keys=gpg-sync", "Validate=gpg-validate",
                                       "Validate and test=gpg-validate-sv", "Remove…=gpg-remove"}));
  EXPECT_EQ(values("ksp"), (V{"Install…=ksp-install", "Sync keys=ksp-sync", "Validate=ksp-validate",
                              "Validate and test=ksp-validate-sv", "Remove…=ksp-remove"}));
  // An unknown type yields an empty menu, not an error.
  EXPECT_TRUE(values("ctk").empty());
  // Validation prints its own report, so the browser must not cover it with the status view; a
  // sync has no such report and is followed by the view.
  EXPECT_TRUE(actionShowsResults("gpg-validate"));
  EXPECT_FALSE(actionShowsResults("gpg-sync"));
}

// Each test has its own run, home and GnuPG directory. The environment guard is declared after the
// directories and is therefore destroyed before them.
class Browser : public ::testing::Test {
 protected:
  tolvane::testing::ScopedHome home;
  tolvane::testing::TempDir gnupg;
  tolvane::testing::ScopedEnv env;
  CliRun cliRun;

  void SetUp() override {
    // Without GnuPG the probe would answer "gpg not found", while the browser test expects
    // "available".
    tolvane::testing::RequireProgram("gpg", "gnupg");
    // GnuPG reads its configuration from this directory, which keeps the user's own smart-card
    // setup out of the result and unchanged.
    env.Set("GNUPGHOME", gnupg.path());
    env.Set("NO_COLOR", "1");
    // The flag test below counts on a run that is not interactive, so a value inherited from the
    // caller's environment must not decide it.
    env.Set("TOLVANE_INTERACTIVE", std::nullopt);
    (void)cliRun.root();
  }
  void TearDown() override {
    // GnuPG's background daemons outlive the command that started them; they are stopped while
    // their home directory still exists.
    tolvane::testing::Run({"gpgconf", "--homedir", gnupg.path(), "--kill", "all"});
    screenHooks(cliRun).listPickerScreen = nullptr;
    integrationsOpts(cliRun).pkcs11StatusPrinter = nullptr;
    formOpts(cliRun).stdinIsTerminal = stdinIsConsole;
  }
};

// Walks both levels of the browser. Leaving the actions by pickBack or pickAborted returns to the
// list, pickDone on the list shows it again, and pickBack on the list ends the loop with success.
TEST_F(Browser, StatusViewAfterActionsButNotAfterThoseThatShowResults) {
  // The title names the screen that is expected to ask, so an answer given to the wrong level
  // shows up as a mismatch.
  struct Step {
    std::string title;
    pickResult answer;
  };
  std::deque<Step> script = {
      {"Integrations", {"gpg-scdaemon", pickChosen}},
      {"Actions", {"gpg-sync", pickChosen}},
      {"Actions", {"gpg-validate", pickChosen}},
      {"Actions", {"", pickBack}},
      {"Integrations", {"pkcs11", pickChosen}},
      {"Actions", {"", pickAborted}},
      {"Integrations", {"", pickDone}},  // nothing chosen: the list again
      {"Integrations", {"", pickBack}},
  };
  std::vector<selOption> firstList;
  screenHooks(cliRun).listPickerScreen = [&](const std::string& title, const std::vector<selOption>& opts) -> base::Result<pickResult> {
    // A loop that asks once too often gets an error, which ends the browser, instead of hanging
    // the test.
    if (script.empty()) return base::Fail(std::string("script ran out"));
    EXPECT_EQ(title, script.front().title);
    // Kept from the first call only: later calls also bring action menus, which would overwrite
    // the integration list.
    if (firstList.empty()) firstList = opts;
    // The answer is copied before pop_front destroys the step that holds it.
    pickResult r = script.front().answer;
    script.pop_front();
    return r;
  };
  int pkcs11Views = 0;
  // Counting replaces the real module view, so its text does not depend on what is installed on
  // the machine.
  integrationsOpts(cliRun).pkcs11StatusPrinter = [&](CliRun&) { ++pkcs11Views; };

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  base::Status st = browseIntegrationsScreen(cliRun);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_THAT(st, IsOk());
  // An empty script proves that each scripted screen was really asked for.
  EXPECT_TRUE(script.empty());
  ASSERT_EQ(firstList.size(), 4u);
  EXPECT_EQ(firstList[0].Label, "Git Commit Signing");
  EXPECT_EQ(firstList[0].Value, "git");
  EXPECT_EQ(firstList[2].Value, "gpg-scdaemon");
  // The picker's description carries the status; a fresh GnuPG home has no keyring set up for the
  // daemon, hence "available".
  EXPECT_EQ(firstList[2].Desc, "available");
  EXPECT_EQ(firstList[3].Value, "ksp");
  // The view on entry, after "Sync keys", and "Validate" itself.
  EXPECT_EQ(count(out, "GPG scdaemon\n"), 3u) << out;
  // The view appears once on entry, and aborting the action menu does not draw it again.
  EXPECT_EQ(pkcs11Views, 1);
  // The sync without a configured keyring failed: one error line, and the browser went on.
  EXPECT_NE(err.find("✗ no keyring configured"), std::string::npos) << err;
}

// A picker that returns an error is different from a user who leaves: the browser stops and passes
// the message on unchanged.
TEST_F(Browser, ScreenFailureEndsTheBrowser) {
  screenHooks(cliRun).listPickerScreen = [](const std::string&, const std::vector<selOption>&) -> base::Result<pickResult> {
    return base::Fail(std::string("no terminal"));
  };
  base::Status st = browseIntegrationsScreen(cliRun);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no terminal");
}

// Menu actions run the same Command objects as the command line, and their flag values live on in
// the run. An action must therefore clear old values before the handler starts and put its own
// switches back afterwards.
TEST_F(Browser, ActionsResetTheHandlersFlagValuesAndSwitches) {
  Command* install = cliRun.root().FindChild("gpg")->FindChild("install");
  ASSERT_NE(install, nullptr);
  // Plants a value as an earlier use of the command would leave it.
  ASSERT_TRUE(install->Flags().Lookup("keyring")->Val->Set("left-over"));
  // Not interactive: the cleared keyring is a missing value, not "left-over".
  base::Status st = runIntegrationAction(cliRun, "gpg-install", "gpg-scdaemon");
  ASSERT_FALSE(st);
  EXPECT_THAT(st, StatusIs(::testing::_, ::testing::HasSubstr("missing required flag: --keyring")));
  // The value stays cleared although the handler failed.
  EXPECT_EQ(install->Flags().Lookup("keyring")->Val->String(), "");

  Command* validate = cliRun.root().FindChild("gpg")->FindChild("validate");
  ::testing::internal::CaptureStdout();
  (void)runIntegrationAction(cliRun, "gpg-validate-sv", "gpg-scdaemon");
  std::string out = ::testing::internal::GetCapturedStdout();
  // This heading shows that the handler really ran with its test switch on.
  EXPECT_NE(out.find("GPG scdaemon — test"), std::string::npos) << out;
  // If the switch stayed on, a later plain "Validate" in the same browser session would run the
  // test as well.
  EXPECT_EQ(validate->Flags().Lookup("test")->Val->String(), "false");

  // Unknown action names count as success and do nothing, in both dispatchers.
  EXPECT_TRUE(runIntegrationAction(cliRun, "no-such-action", "git"));
  EXPECT_TRUE(runPlatformAction(cliRun, "ksp-unknown"));
}

// The suggestions dialog as a fake screen leaves it: the test plays the user.
struct FakeDialog : formDialog {
  std::vector<fieldPtr> fields;
  // While this is false the form treats the dialog as cancelled; the fake program runner sets it
  // after the user callback.
  bool submit = false;
  tui::Cmd Update(const tui::Msg&) override { return {}; }
  std::string View() override { return ""; }
  // The fake drops the submit check and the focus request, so a test decides alone whether the
  // dialog is submitted.
  void setSubmitCheck(std::function<std::string()>) override {}
  void setInitialFocus() override {}
  bool submitted() const override { return submit; }
};

// Sets up a file keyring "k" with one key and routes the form through the fixture: newDialogModel
// records title and fields, runProgram plays the user.
class Suggestions : public ::testing::Test {
 protected:
  tolvane::testing::ScopedHome home;
  tolvane::testing::TempDir keys;
  tolvane::testing::ScopedEnv env;
  CliRun cliRun;
  std::string title;
  std::vector<fieldPtr> fields;
  std::function<void(std::vector<fieldPtr>&)> user;  // empty: cancel
  // One value per field, in field order; the heading has no switch behind it and is recorded as
  // false.
  std::vector<bool> shown;

  void SetUp() override {
    env.Set("TOLVANE_INTERACTIVE", "1");
    env.Set("NO_COLOR", "1");
    // One bare signing key: the smart-card daemon is recommended, git only
    // applicable, the key storage provider unavailable.
    tolvane::testing::WriteText(keys.File("release.pem"),
                                tolvane::testing::KeyPEM(tolvane::testing::GenerateKey("P-256").get()), 0600);
    ASSERT_TRUE(base::MkdirAll(home.path() + "/keyrings", 0700));
    tolvane::testing::WriteText(home.path() + "/keyrings/k.json",
                                "{\"name\":\"k\",\"type\":\"file\",\"path\":\"" + keys.path() + "\"}", 0600);
    (void)cliRun.root();
    formOpts(cliRun).stdinIsTerminal = [] { return true; };
    formOpts(cliRun).newDialogModel = [this](const std::string& t, const std::vector<fieldPtr>& f, int) {
      title = t;
      fields = f;
      auto d = std::make_unique<FakeDialog>();
      d->fields = f;
      return d;
    };
    formOpts(cliRun).runProgram = [this](std::unique_ptr<tui::Model> m) -> base::Result<std::unique_ptr<tui::Model>> {
      // The runner gets the base model type, so the cast is needed to reach the fields and the
      // submit mark. The same object is handed back for the form to question.
      auto* d = dynamic_cast<FakeDialog*>(m.get());
      // The switches as the dialog opens (they die with the call).
      for (const fieldPtr& f : fields) shown.push_back(f->boolp ? *f->boolp : false);
      if (d && user) {
        user(d->fields);
        d->submit = true;
      }
      return m;
    };
  }
  // The hooks capture the fixture by pointer, so they are taken out before its members are
  // destroyed.
  void TearDown() override {
    formOpts(cliRun).stdinIsTerminal = stdinIsConsole;
    formOpts(cliRun).runProgram = runProgramDefault;
    formOpts(cliRun).newDialogModel = nullptr;
  }
  // Returns what went to stdout and leaves stderr in err, which each call overwrites.
  std::string run() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    suggestDriversAfterAdd(cliRun, "k");
    err = ::testing::internal::GetCapturedStderr();
    return ::testing::internal::GetCapturedStdout();
  }
  std::string err;
};

// One pass covers three outcomes: a chosen entry without an installer, a chosen one whose
// installer fails, and an unavailable one that must not run at all.
TEST_F(Suggestions, DialogPresetsTheRecommendedAndRunsTheChosenInstallers) {
  std::vector<std::string> ran;
  // Removing the installer forces the branch that prints the command for the user to run.
  cliRun.driverInstallers.erase("gpg-scdaemon");
  // The failure must end as a warning on stderr and not as an aborted dialog.
  cliRun.driverInstallers["git"] = [&](const std::string& kr) -> base::Status {
    ran.push_back("git " + kr);
    return base::Fail(std::string("boom"));
  };
  cliRun.driverInstallers["ksp"] = [&](const std::string& kr) -> base::Status {
    ran.push_back("ksp " + kr);
    return {};
  };
  // Only the git switch is turned on here; the daemon stays on from its preset, so two entries are
  // chosen.
  user = [](std::vector<fieldPtr>& f) {
    for (fieldPtr& x : f) {
      if (x->label == "Git commit & tag signing") *x->boolp = true;
    }
  };
  std::string out = run();

  EXPECT_EQ(title, "Recommended integrations");
  // One heading and three recommendations.
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0]->kind, fieldHeading);
  EXPECT_EQ(fields[0]->label, "Set up integrations for this keyring");
  EXPECT_EQ(fields[1]->label, "GPG smartcard daemon (gpg, rpm, yum)");
  EXPECT_EQ(fields[1]->note, "recommended — a signing key without a certificate was found");
  // In field order: heading, daemon preset on, git merely applicable, key storage provider
  // unavailable.
  EXPECT_EQ(shown, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(fields[2]->label, "Git commit & tag signing");
  EXPECT_EQ(fields[2]->note, "");
  EXPECT_FALSE(fields[2]->disabled());
  EXPECT_EQ(fields[3]->note, "needs a signing certificate for Authenticode");
  EXPECT_TRUE(fields[3]->noteWarn);
  EXPECT_TRUE(fields[3]->disabled());
  for (size_t i = 1; i < fields.size(); ++i) EXPECT_TRUE(fields[i]->spaceBefore) << i;

  // Result order; no installer for the daemon here, so its command is shown.
  EXPECT_EQ(out,
            "\n  To set up GPG smartcard daemon (gpg, rpm, yum), run:\n      tolvane gpg install --keyring k\n"
            "\n  Setting up Git commit & tag signing…\n");
  // The provider's installer is registered but absent here, because its switch was disabled and
  // off.
  EXPECT_EQ(ran, (std::vector<std::string>{"git k"}));
  EXPECT_NE(err.find("⚠ Git commit & tag signing setup: boom"), std::string::npos) << err;
}

// The user callback is empty, so the dialog is never submitted. The daemon's switch is preset on
// at that moment, yet its installer must not run and nothing may be printed.
TEST_F(Suggestions, CancelledDialogSetsUpNothing) {
  bool ran = false;
  cliRun.driverInstallers["gpg-scdaemon"] = [&](const std::string&) -> base::Status {
    ran = true;
    return {};
  };
  std::string out = run();
  EXPECT_EQ(title, "Recommended integrations");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(ran);
}

// A keyring that does not load gives unknown objects, which is not the same as an empty keyring:
// all three commands are offered, without a recommendation or an "unavailable" line.
TEST_F(Suggestions, AKeyringThatCannotBeListedStillGetsSuggestions) {
  env.Set("TOLVANE_INTERACTIVE", std::nullopt);
  ::testing::internal::CaptureStdout();
  suggestDriversAfterAdd(cliRun, "missing");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\nSet up integrations to use this keyring:\n"
            "  tolvane git install --keyring missing\n"
            "  tolvane ksp install --keyring missing\n"
            "  tolvane gpg install --keyring missing\n");
  EXPECT_FALSE(listKeyringObjects(cliRun, "missing").has_value());
  auto objs = listKeyringObjects(cliRun, "k");
  ASSERT_TRUE(objs.has_value());
  // The directory holds one PEM file, which is listed as one object.
  EXPECT_EQ(objs->size(), 1u);
}

}  // namespace
}  // namespace tolvane::cli
