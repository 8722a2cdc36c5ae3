// The git command group in process with scripted screens, over real git: the
// action menu of the bare command, the interactive install with its "another
// repository" loop, and the integration installer and uninstaller entries.
#include <deque>

#include <gmock/gmock.h>
#include <optional>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/git/gitcmd.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "drivers/git/git.h"
#include "git_fixtures.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::gittest {
namespace {

using namespace tolvane::cli;  // NOLINT: the command line's own names

// A dialog that the scripted runner fills in and submits, or closes.
struct ScriptedDialog : formDialog {
  std::string title;
  std::vector<fieldPtr> fields;
  // Stays false when the dialog is closed, which is how the form tells a cancel from a submit.
  bool submit = false;
  tui::Cmd Update(const tui::Msg&) override { return {}; }
  std::string View() override { return ""; }
  void setSubmitCheck(std::function<std::string()>) override {}
  void setInitialFocus() override {}
  bool submitted() const override { return submit; }
};

class GitMenu : public GitWorld {
 protected:
  // Optional so that the run is built in SetUp, after the environment below is set, and not
  // together with the fixture.
  std::optional<CliRun> cliRun;
  void SetUp() override {
    GitWorld::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked before going on.
    if (HasFatalFailure()) return;
    menuEnv.Set("TOLVANE_INTERACTIVE", "1");
    menuEnv.Set("NO_COLOR", "1");
    cliRun.emplace();
    formOpts(*cliRun).stdinIsTerminal = [] { return true; };
    // Stands in for the list screen. Each call records the title and takes the next scripted pick;
    // once the picks run out it answers "back", which is what ends the action menu's loop.
    screenHooks(*cliRun).listPickerScreen = [this](const std::string& title, const std::vector<selOption>& opts) -> base::Result<pickResult> {
      screens.push_back("list " + title);
      lastOptions = opts;
      if (picks.empty()) return pickResult{"", pickBack};
      std::string v = picks.front();
      picks.pop_front();
      return pickResult{v, pickChosen};
    };
    // The field pointers are shared with the form that asked, so whatever the runner writes
    // through them lands in the form's own variables. The title is logged here, when the dialog is
    // built, in one sequence with the list screens.
    formOpts(*cliRun).newDialogModel = [this](const std::string& title, const std::vector<fieldPtr>& fields, int) {
      auto d = std::make_unique<ScriptedDialog>();
      d->title = title;
      d->fields = fields;
      screens.push_back("dialog " + title);
      return d;
    };
    formOpts(*cliRun).runProgram = [this](std::unique_ptr<tui::Model> m) -> base::Result<std::unique_ptr<tui::Model>> {
      auto* d = dynamic_cast<ScriptedDialog*>(m.get());
      if (!d) return base::Fail(std::string("not a form dialog"));
      // No scripted answer left means the dialog returns unsubmitted. An empty map in the queue is
      // different: it submits the dialog with every field as the form preset it.
      if (answers.empty()) return m;  // closed with Esc
      auto fill = answers.front();
      answers.pop_front();
      for (const fieldPtr& f : d->fields) {
        auto it = fill.find(f->label);
        // A label that the script does not mention keeps its preset value.
        if (it == fill.end()) continue;
        if (f->kind == fieldKeyPicker) {
          // A key picker sets two variables from one answer: "test/alice" gives keyring "test" and
          // key "alice". The answer must therefore contain a slash.
          auto kr = base::Split(it->second, "/");
          *f->keyringStr = kr[0];
          *f->str = kr[1];
        } else {
          *f->str = it->second;
        }
        // Runs after the value is stored, so that the callback sees the new choice.
        if (f->onSelect) f->onSelect();
      }
      d->submit = true;
      return m;
    };
  }
  void TearDown() override {
    formOpts(*cliRun).stdinIsTerminal = stdinIsConsole;
    formOpts(*cliRun).runProgram = runProgramDefault;
    formOpts(*cliRun).newDialogModel = nullptr;
    screenHooks(*cliRun).listPickerScreen = nullptr;
    cliRun.reset();
    GitWorld::TearDown();
  }

  tolvane::testing::ScopedEnv menuEnv;
  // Both queues are consumed from the front, one entry per screen: picks by the action list,
  // answers by the dialogs.
  std::deque<std::string> picks;
  std::deque<std::map<std::string, std::string>> answers;
  std::vector<std::string> screens;
  std::vector<selOption> lastOptions;
};

TEST_F(GitMenu, ActionsRunUntilTheUserLeaves) {
  std::string second = path("second");
  ASSERT_EQ(run({git_, "init", "-q", second}).ExitCode, 0);
  // The self-test is left out: git would run this test program as its
  // signing program.
  picks = {"git-install", "git-validate", "git-remove"};
  // The first three answers belong to the install: the first repository, the second one through
  // the "another" loop, then a submit that names no repository and so ends the loop. The fourth
  // goes to the remove dialog. Validation takes none, since it opens no dialog.
  answers = {{{"Repository", repo()}, {"Signing key", "test/alice"}, {"Format", "x509"}},
             {{"Repository", second}},
             {},
             {{"Repository", second}}};
  base::Status st = Execute(*cliRun, {"git"});
  ASSERT_THAT(st, IsOk());
  // The two neighbouring "list Actions" entries are the validation: it ran between them without a
  // screen of its own. The final list is the one answered with "back".
  EXPECT_EQ(screens, (std::vector<std::string>{"list Actions", "dialog Configure git signing",
                                               "dialog Add another repository (Esc to finish)",
                                               "dialog Add another repository (Esc to finish)", "list Actions",
                                               "list Actions", "dialog Remove git signing", "list Actions"}));
  // The menu seen last is compared in full, so a new, renamed or reordered action has to be
  // entered here as well.
  EXPECT_EQ(lastOptions, (std::vector<selOption>{{"Configure repo…", "git-install", ""},
                                                 {"Remove repo…", "git-remove", ""},
                                                 {"Validate", "git-validate", ""},
                                                 {"Validate and test", "git-signverify", ""}}));
  auto list = drivers::git::ListInstances();
  ASSERT_TRUE(list);
  // Both were configured; the second was removed again.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Repo, repo());
  EXPECT_EQ((*list)[0].Format, "x509");
  EXPECT_NE(run({git_, "-C", second, "config", "--local", "--get", "tolvane.keyring"}).ExitCode, 0);
  // git config --get exits with 1 when the key is not set, which tells an absent setting from a
  // git that failed for another reason.
  EXPECT_EQ(run({git_, "-C", second, "config", "--local", "--get", "user.signingkey"}).ExitCode, 1);
  // The stored key is the label alone; the picker's "test/" went into the keyring.
  EXPECT_EQ((*list)[0].Key, "alice");
}

TEST_F(GitMenu, IntegrationEntries) {
  (void)cliRun->root();  // the command files register their entries
  // The tables are keyed by integration name and are filled while the command tree is built, hence
  // the root() call first.
  ASSERT_TRUE(cliRun->driverInstallers.count("git"));
  ASSERT_TRUE(cliRun->driverUninstallers.count("git"));
  // Without a console the entry cannot ask for a key: the form's usage error.
  formOpts(*cliRun).stdinIsTerminal = [] { return false; };
  // With the global setup no repository is needed, which leaves the signing key as the one value
  // missing from the message.
  gitOpts(*cliRun).gitGlobal = true;
  base::Status st = cliRun->driverInstallers.at("git")("test");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("missing required flag(s): Signing key"));
  // The entry's argument reaches the command's options even though the install then fails.
  EXPECT_EQ(gitOpts(*cliRun).gitKeyring, "test");
  // These options belong to the run and outlive a call, so the global choice would otherwise carry
  // over into the uninstaller calls below.
  gitOpts(*cliRun).gitGlobal = false;

  drivers::git::Instance inst;
  inst.Repo = repo();
  inst.Keyring = "test";
  inst.Key = "alice";
  // Installed through the driver, not the menu entry, so the uninstaller is tested against a known
  // setup.
  ASSERT_TRUE(drivers::git::Install(inst, tolvaneProgram()));
  auto other = cliRun->driverUninstallers.at("git")("another");
  ASSERT_TRUE(other);
  // The result tells whether anything was removed. A keyring with no git setup is a success with
  // false, and the setup of "test" must survive that call.
  EXPECT_FALSE(*other);
  auto removed = cliRun->driverUninstallers.at("git")("test");
  ASSERT_THAT(removed, IsOk());
  EXPECT_TRUE(*removed);
  auto list = drivers::git::ListInstances();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_NE(git({"config", "--local", "--get", "tolvane.keyring"}).ExitCode, 0);
}

}  // namespace
}  // namespace tolvane::gittest
