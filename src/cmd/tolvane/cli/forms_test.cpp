/*
 * Drives forms without a terminal. The fixture replaces the hooks in a run's FormOptions, so a
 * fake dialog is built, left the way a scripted user would leave it and handed back, and the
 * result is flattened into code, message and hints for comparison. Other tests feed real streams
 * to the yes/no reader, send passwords through Execute to two commands registered here, and check
 * the interactive-terminal requirement, the spinner and the pick-list texts. Whatever must not be
 * printed is checked by capturing standard error.
 */
#include "cmd/tolvane/cli/forms.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cli/core/cli.h"
#include "cli/core/stdin_secret.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/spinner.h"
#include "support/fdcapture.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"
#include "trace/trace.h"
#include "tui/style/style.h"

using tolvane::testing::IsOk;

namespace tolvane::cli {

namespace {

using testing::FdCapture;
using testing::StdinFrom;
// Has static storage because the password flag of pwtest keeps its address, while each test run
// builds a new CliRun.
base::SecretString pwTarget;
}  // namespace

// A command with a password flag, as keyring add has one.
TOLVANE_CLI_COMMANDS(zz_forms_records) {
  auto& c = root.AddCommand("pwtest", "Takes a password");
  c.Flags().Secret("password", 0, &pwTarget, "the password");
  // Does nothing on purpose: the tests look at what was put into pwTarget before the command ran.
  c.Run = [](Command&, const std::vector<std::string>&) -> base::Status { return {}; };
  // Adds --password-stdin with the same target as --password, so either source ends up in
  // pwTarget.
  withPasswordStdin(c, &pwTarget);
  // The counterpart that skips withPasswordStdin; there the switch has to be an unknown flag.
  root.AddCommand("nopw", "Takes none").Run = [](Command&, const std::vector<std::string>&) -> base::Status {
    return {};
  };
}

namespace {

using tolvane::testing::ScopedEnv;

// The dialog as the fake screen leaves it.
struct FakeDialog : formDialog {
  // Shares the form's field objects, so writing through their str pointers changes the variables
  // the test bound.
  std::vector<fieldPtr> fields;
  std::function<std::string()> check;
  // Lets the fake runner refuse a dialog that was started without setInitialFocus().
  bool focused = false;
  bool submit = false;
  // Update and View exist for the interface only; the fake runner never drives the model.
  tui::Cmd Update(const tui::Msg&) override { return {}; }
  std::string View() override { return ""; }
  void setSubmitCheck(std::function<std::string()> c) override { check = std::move(c); }
  void setInitialFocus() override { focused = true; }
  bool submitted() const override { return submit; }
};

// What the user does in the dialog.
enum class User { Submit, FillAndSubmit, Cancel, ScreenFails, OtherScreen };

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Together with console being true, this makes each test start interactive; tests of flag-only
    // runs turn one of the two off.
    env.Set("TOLVANE_INTERACTIVE", "1");
    freshRun();
  }
  // A new run with the fakes in place.
  void freshRun() {
    // Replaces the old run along with the options stored in it, so nothing set by an earlier case
    // carries over and the hooks have to be installed again.
    run.emplace();
    formOpts(*run).stdinIsTerminal = [this] {
      // Counted so that a test can prove the console was not asked about at all.
      ++stdinAsked;
      return console;
    };
    formOpts(*run).newDialogModel = [this](const std::string& title, const std::vector<fieldPtr>& fields, int width) {
      auto d = std::make_unique<FakeDialog>();
      d->fields = fields;
      dialogTitle = title;
      dialogWidth = width;
      return d;
    };
    formOpts(*run).runProgram = [this](std::unique_ptr<tui::Model> m) -> base::Result<std::unique_ptr<tui::Model>> {
      ++shown;
      auto* d = dynamic_cast<FakeDialog*>(m.get());
      if (!d || !d->focused) return base::Fail(std::string("not a focused dialog"));
      // Noted in the fixture because the dialog is destroyed before form::run() returns.
      submitCheckGiven = static_cast<bool>(d->check);
      switch (user) {
        case User::FillAndSubmit:
          for (const fieldPtr& f : d->fields) {
            // Fills only text that is truly empty: " " stays blank, and headings and toggles have
            // no str to write to.
            if (f->str && f->str->empty()) *f->str = "filled";
          }
          d->submit = true;
          break;
        case User::Submit:
          d->submit = true;
          break;
        // A cancel is nothing more than a dialog handed back with submit still false.
        case User::Cancel:
          break;
        case User::ScreenFails:
          return base::Fail(std::string("screen broke"));
        case User::OtherScreen:
          // The dialog is marked submitted and then dropped for another model. The form must judge
          // only what it gets back, so this has to end as a cancel.
          d->submit = true;
          return std::unique_ptr<tui::Model>(std::make_unique<spinnerModel>("another screen"));
      }
      return m;
    };
  }

  ScopedEnv env;
  std::optional<CliRun> run;
  bool console = true;
  int stdinAsked = 0;
  int shown = 0;
  bool submitCheckGiven = false;
  User user = User::Submit;
  std::string dialogTitle;
  int dialogWidth = 0;
};

// The texts stay empty on success, so a passing case needs only the two flags. ok without proceed
// is a cancelled prompt: no error, but nothing to carry on with.
struct Outcome {
  bool ok = false;
  bool proceed = false;
  std::string code{}, msg{};
  std::vector<std::string> hint{};
};

Outcome outcomeOf(const base::Result<bool>& r) {
  Outcome o;
  o.ok = r.has_value();
  if (r) {
    o.proceed = *r;
    return o;
  }
  o.code = classify(r.error());
  o.msg = r.error().Message();
  o.hint = hintFor(r.error());
  return o;
}

TEST_F(FormsTest, ResolutionFollowsThePolicy) {
  struct Case {
    std::string name;
    bool interactive;  // TOLVANE_INTERACTIVE and a console
    bool yes, json;
    bool action, destructive;
    std::string file, key;  // bound values
    User user;
    // How often the fake runner must have been called; 0 shows that the values came from flags
    // alone.
    int shown;
    Outcome want;
  };
  // The ending for a run with neither --yes nor --json and no console; the --yes case expects no
  // ending at all.
  const std::string sfx = " (run in a terminal, or pass them as flags)";
  const std::vector<std::string> rerun = {"tolvane sign ... --yes"};
  // Two rows to trace. With key " " and User::Submit the dialog changes nothing, the text trims to
  // nothing, and "Key" alone is reported after the dialog. With --yes the run is not interactive
  // in spite of its console, so the runner is not called and the flag-only message appears.
  for (const Case& c : std::vector<Case>{
           {"prompt, all given: no dialog", true, false, false, false, false, "f", "k", User::Cancel, 0, {true, true}},
           {"prompt, missing, filled in", true, false, false, false, false, "", "", User::FillAndSubmit, 1,
            {true, true}},
           {"prompt, missing, cancelled", true, false, false, false, false, "", "", User::Cancel, 1, {true, false}},
           {"confirm, cancelled", true, false, false, true, false, "f", "k", User::Cancel, 1,
            {false, false, "CANCELLED", "cancelled"}},
           {"confirm, submitted with a value missing", true, false, false, true, false, "f", " ", User::Submit, 1,
            {false, false, "USAGE", "missing required: Key"}},
           {"confirm destructive, submitted: no console question", true, false, false, true, true, "f", "k",
            User::Submit, 1, {true, true}},
           {"screen fails", true, false, false, true, false, "f", "k", User::ScreenFails, 1,
            {false, false, "ERROR", "screen broke"}},
           {"final screen not the dialog", true, false, false, true, false, "f", "k", User::OtherScreen, 1,
            {false, false, "CANCELLED", "cancelled"}},
           {"flags only, two missing", false, false, false, true, false, "", "", User::Submit, 0,
            {false, false, "USAGE", "missing required flag(s): File, Key" + sfx, {}}},
           {"--yes, one missing", true, true, false, true, false, "f", "", User::Submit, 0,
            {false, false, "USAGE", "missing required flag(s): Key", {}}},
           {"--json, destructive", true, false, true, true, true, "f", "k", User::Submit, 0,
            {false, false, "NOTHING_DONE", "this removes state and cannot be undone; pass --yes to confirm", rerun}},
           {"--yes, destructive", false, true, false, true, true, "f", "k", User::Submit, 0, {true, true}},
           {"flags only, prompt of a destructive form asks nothing", false, false, false, false, true, "f", "k",
            User::Submit, 0, {true, true}},
       }) {
    freshRun();
    // The hint of the destructive case is built from this path: "tolvane sign" becomes "tolvane
    // sign ... --yes".
    run->commandPath = "tolvane sign";
    console = c.interactive;
    env.Set("TOLVANE_INTERACTIVE", c.interactive ? "1" : "0");
    run->assumeYes = c.yes;
    run->jsonOutput = c.json;
    user = c.user;
    shown = 0;
    // Copies, because the form writes into its bound variables and the case is const.
    std::string file = c.file, key = c.key;
    bool toggle = false;
    form f(*run);
    f.title = "Sign a file";
    f.destructive = c.destructive;
    auto t = boolField("Timestamp", &toggle);
    t->required = true;  // a toggle is never missing
    f.fields = {headingField("Input"), fileField("File", &file, {}), textField("Key", &key, true), t};
    // Standard input is not a console here: the destructive question is never reached.
    StdinFrom in("y\n");
    // The same form goes through either entry; they differ only in the action flag passed to
    // resolve().
    Outcome got = outcomeOf(c.action ? f.confirm() : f.prompt());
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_EQ(got.ok, c.want.ok) << c.name << ": " << got.msg;
    EXPECT_EQ(got.proceed, c.want.proceed) << c.name;
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.msg, c.want.msg) << c.name;
    EXPECT_EQ(got.hint, c.want.hint) << c.name;
  }
}

TEST_F(FormsTest, DialogGetsTitleWidthAndSubmitCheckAndMarksTheRun) {
  std::string v;
  form f(*run);
  f.title = "Add keyring";
  f.fields = {textField("Name", &v, true)};
  // Has no objection to make; what counts is that a check is set, so the fake can see whether it
  // was passed on.
  f.submitCheck = [] { return std::string(); };
  // Name is empty and required, so prompt() has a reason to show the dialog.
  user = User::FillAndSubmit;
  auto r = f.prompt();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(v, "filled");
  EXPECT_EQ(dialogTitle, "Add keyring");
  // Repeats the form's own formula, as the terminal width depends on where the tests run.
  EXPECT_EQ(dialogWidth, terminalWidth() <= 0 ? 72 : std::clamp(terminalWidth() - 8, 30, 96));
  EXPECT_TRUE(submitCheckGiven);
  EXPECT_TRUE(run->usedInteractivePrompt);
}

TEST_F(FormsTest, ValidatorsRunBeforeTheSubmitCheckAndWrapTheirCause) {
  // Without a console the form takes the flag-only path, where resolve() calls both the validators
  // and the submit check itself.
  console = false;
  // Neither text is blank, so missing() passes and the validators are reached.
  std::string name = "bad name", other = "x";
  base::Error cause("spaces are not allowed");
  form f(*run);
  f.fields = {textField("Name", &name, true), textField("Other", &other, false)};
  f.fields[0]->validate = [&](const std::string&) -> base::Status { return base::Fail(cause); };
  f.submitCheck = [] { return std::string("pick a slot first"); };
  auto r = f.confirm();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Name: spaces are not allowed");
  // The label is put in front without losing the original error, which is still found in the
  // chain.
  EXPECT_TRUE(r.error().Is(cause));
  // Wrapping adds no code of its own, so a validator's plain error stays "ERROR", while a refusal
  // by submitCheck below is "USAGE".
  EXPECT_EQ(classify(r.error()), "ERROR");
  // The form is otherwise unchanged. That the other message now appears shows the validator had
  // been stopping it before submitCheck was called.
  f.fields[0]->validate = nullptr;
  r = f.confirm();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pick a slot first");
  EXPECT_EQ(classify(r.error()), "USAGE");
}

TEST_F(FormsTest, HelpIsPrintedForMissingValuesNeitherOnACancelNorFromAMenu) {
  Command cmd("rm <name>", "Remove a keyring");
  std::string name;
  form f(*run);
  f.help = &cmd;
  // The cancelled dialogs leave name empty, so the flag-only run at the end still finds it
  // missing.
  f.fields = {textField("Name", &name, true)};
  user = User::Cancel;
  {
    // Cancelling is the user's choice: no usage text follows it.
    FdCapture err(STDERR_FILENO);
    auto r = f.confirm();
    ASSERT_FALSE(r);
    EXPECT_TRUE(isCancelled(r.error()));
    EXPECT_EQ(err.Stop().find("Remove a keyring"), std::string::npos);
  }
  {
    FdCapture err(STDERR_FILENO);
    base::Status st = runFromMenu(*run, [&]() -> base::Status {
      auto r = f.confirm();
      // runFromMenu works with a Status, so the value is dropped and only the error is passed on.
      return r ? base::Status() : base::Status(base::Fail(r.error()));
    });
    EXPECT_TRUE(isCancelled(st.error()));
    EXPECT_EQ(err.Stop(), "");
    // The setting must be back to false although the action ended in an error.
    EXPECT_FALSE(formOpts(*run).suppressCancelHelp);
  }
  // Flag-only runs print it whatever the menu says.
  console = false;
  FdCapture err(STDERR_FILENO);
  base::Status st = runFromMenu(*run, [&]() -> base::Status {
    auto r = f.prompt();
    return r ? base::Status() : base::Status(base::Fail(r.error()));
  });
  EXPECT_EQ(classify(st.error()), "USAGE");
  EXPECT_NE(err.Stop().find("Remove a keyring"), std::string::npos);
}

TEST_F(FormsTest, InteractivityTestsInOrderAndReadsTheOptIn) {
  // Surrounding spaces and letter case do not matter: " OFF " is a no just like "False".
  for (const char* v : {"", "0", "no", " OFF ", "False"}) {
    env.Set("TOLVANE_INTERACTIVE", std::string(v));
    EXPECT_FALSE(isInteractive(*run)) << v;
    EXPECT_FALSE(truthyEnv(v)) << v;
  }
  // Whatever is not one of the recognised refusals turns the form on, even "n" and "00".
  for (const char* v : {"1", "y", "n", "00", "TRUE", " yes "}) {
    env.Set("TOLVANE_INTERACTIVE", std::string(v));
    EXPECT_TRUE(isInteractive(*run)) << v;
  }
  // nullopt removes the variable, and unset must count as no.
  env.Set("TOLVANE_INTERACTIVE", std::nullopt);
  EXPECT_FALSE(interactiveOptIn(formOpts(*run)));
  env.Set("TOLVANE_INTERACTIVE", "1");
  // The loops above have already asked about the console many times.
  stdinAsked = 0;
  run->assumeYes = true;
  EXPECT_FALSE(isInteractive(*run));
  run->assumeYes = false;
  run->jsonOutput = true;
  EXPECT_FALSE(isInteractive(*run));
  EXPECT_EQ(stdinAsked, 0);  // later tests are not made once one fails
  run->jsonOutput = false;
  console = false;
  EXPECT_FALSE(isInteractive(*run));
  // With the switches off and the opt-in on, the console test is finally reached, exactly once.
  EXPECT_EQ(stdinAsked, 1);
}

TEST(AnswerIsYes, TakesOneTrimmedLine) {
  struct Case {
    std::string in;
    bool want;
  };
  // "YES" ends at end of input instead of a line end. "\ny\n" is a no because only the empty first
  // line is read, and "yes please" because the whole line has to match.
  for (const Case& c : std::vector<Case>{
           {"y\n", true}, {"Y\n", true}, {" yes \n", true}, {"YES", true}, {"ye\n", false}, {"\n", false},
           {"", false}, {"n\n", false}, {"yes please\n", false}, {"\ny\n", false}}) {
    std::FILE* f = fmemopen(const_cast<char*>(c.in.data()), c.in.size(), "r");
    // fmemopen may refuse a size of zero, so the empty input comes from an empty temporary file.
    if (c.in.empty()) f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(answerIsYes(f), c.want) << ::testing::PrintToString(c.in);
    std::fclose(f);
  }
}

// --password-stdin through the whole pre-run hook.
class PasswordStdinTest : public ::testing::Test {
 protected:
  base::Status run(std::vector<std::string> args, const std::string& input) {
    // The secret outlives each run, so a value left by the previous case could otherwise pass for
    // one just read.
    pwTarget.clear();
    CliRun fresh;
    // Must stay in scope until Execute has returned, since the password is read inside that call.
    StdinFrom in(input);
    FdCapture err(STDERR_FILENO);
    base::Status st = Execute(fresh, args);
    errText = err.Stop();
    return st;
  }
  tolvane::testing::ScopedHome home;
  std::string errText;
};

TEST_F(PasswordStdinTest, ReadsAllOfStandardInputLessTrailingLineEnds) {
  struct Case {
    std::string in, want;
  };
  // Only carriage returns and line feeds at the very end are removed. The space in "pw " and the
  // leading tab belong to the password, and so does the line feed between "line1" and "line2". The
  // 10000 characters show that a long value is not cut off.
  for (const Case& c : std::vector<Case>{{"pw\r\n", "pw"},
                                         {"pw\n\n\n", "pw"},
                                         {"pw \n", "pw "},
                                         {"\tpw\n", "\tpw"},
                                         {"line1\nline2\r\n\r", "line1\nline2"},
                                         {std::string(10000, 'x') + "\n", std::string(10000, 'x')}}) {
    base::Status st = run({"pwtest", "--password-stdin"}, c.in);
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(pwTarget, c.want) << ::testing::PrintToString(c.in);
  }
}

TEST_F(PasswordStdinTest, RefusalsAreUsageErrorsWithoutTheSecret) {
  struct Case {
    std::vector<std::string> args;
    std::string in, msg;
  };
  // The first two rows differ in cause: no input at all, against "\r\n\n", which is input but
  // leaves nothing once its line ends are removed. The third gives both sources at once, and the
  // last uses a command that never took the switch.
  for (const Case& c : std::vector<Case>{
           {{"pwtest", "--password-stdin"}, "", "--password-stdin was given but standard input was empty"},
           {{"pwtest", "--password-stdin"}, "\r\n\n", "--password-stdin read an empty password from standard input"},
           {{"pwtest", "--password", "s3cret-flag", "--password-stdin"}, "s3cret-stdin\n",
            "--password and --password-stdin are mutually exclusive"},
           {{"nopw", "--password-stdin"}, "s3cret-stdin\n", "unknown flag: --password-stdin"},
       }) {
    base::Status st = run(c.args, c.in);
    ASSERT_FALSE(st) << c.msg;
    EXPECT_EQ(classify(st), "USAGE") << c.msg;
    EXPECT_EQ(errMessage(st.error()), c.msg);
    EXPECT_EQ(ExitCode(st), 2);
    // Holds for every row: even a refused run must not repeat on standard error what was piped in.
    EXPECT_EQ(errText.find("s3cret-stdin"), std::string::npos);
  }
  // Without the flag, standard input is left alone.
  base::Status st = run({"pwtest"}, "s3cret-stdin\n");
  ASSERT_TRUE(st);
  // The input was there to be read, so an empty target shows that nothing touched it.
  EXPECT_EQ(pwTarget, "");
  // Nothing of a password read reached the trace.
  ASSERT_TRUE(run({"pwtest", "--password-stdin"}, "s3cret-stdin\n"));
  // Checked after a run that accepted the password, so the secret did pass through the program
  // before the trace is searched.
  EXPECT_EQ(tolvane::testing::ReadText(trace::FilePath()).find("s3cret-stdin"), std::string::npos);
}

TEST(RequireInteractive, NeedsAConsoleAndNoScriptingSwitch) {
  CliRun run;
  // Removed so that a build machine's own setting cannot decide the outcome; the missing console
  // has to.
  ScopedEnv ci("CI", std::nullopt);
  // The tests' standard input is not a console.
  StdinFrom in("");
  base::Status st = requireInteractive(run, "the terminal interface");
  ASSERT_FALSE(st);
  EXPECT_EQ(classify(st), "UNSUPPORTED");
  EXPECT_EQ(ExitCode(st), 9);
  EXPECT_EQ(errMessage(st.error()), "the terminal interface needs an interactive terminal");
  EXPECT_EQ(hintFor(st.error()), (std::vector<std::string>{"tolvane schema        # the commands to script instead",
                                                           "tolvane mcp           # drive tolvane as MCP tools"}));
}

TEST(Spinner, WithoutATerminalTheActionRunsInLineAndReportsNothing) {
  FdCapture err(STDERR_FILENO);
  std::thread::id ran;
  base::Error boom("boom");
  base::Status st = withSpinnerProgress("Loading keys…", [&](const base::Context& ctx, const statusReporter& report) {
    // Compared below with the test's own thread, which shows that no worker thread was started for
    // the action.
    ran = std::this_thread::get_id();
    report("step one");
    stopSpinner();  // outside a live spinner: nothing
    EXPECT_FALSE(ctx.Done());
    return base::Status(base::Fail(boom));
  });
  EXPECT_EQ(err.Stop(), "");
  EXPECT_EQ(ran, std::this_thread::get_id());
  ASSERT_FALSE(st);
  // The action's error comes back with its identity kept, not as a new one with the same text.
  EXPECT_TRUE(st.error().Is(boom));
  EXPECT_TRUE(withSpinner("Working…", [](const base::Context&) { return base::Status(); }));
  // With no spinner running this must be harmless, as callers may stop one without knowing whether
  // it was shown.
  stopSpinner();
}

TEST(Spinner, ModelDrawsTitleAndStatusAndEndsEmpty) {
  spinnerModel m("Loading keys…");
  // Strip takes the styling out, so the comparison covers only the text and the first frame.
  EXPECT_EQ(tui::style::Strip(m.View()), "  ⠋ Loading keys…");
  // A status changes the text only; the empty command returned means the program has nothing
  // further to do for it.
  EXPECT_FALSE(m.Update(spinnerStatusMsg{"keyring one"}));
  EXPECT_EQ(tui::style::Strip(m.View()), "  ⠋ Loading keys… · keyring one");
  // Ordinary keys must not end the spinner while the action is still at work.
  EXPECT_FALSE(m.Update(tui::KeyMsg{"q"}));
  EXPECT_FALSE(m.quitting);
  bool cancelled = false;
  m.onInterrupt = [&] { cancelled = true; };
  // Ctrl+C has to do three things at once: call the hook that cancels the work, mark the model as
  // interrupted and return a command.
  EXPECT_TRUE(m.Update(tui::KeyMsg{"ctrl+c"}));
  EXPECT_TRUE(cancelled && m.interrupted && m.quitting);
  // An empty last frame leaves no spinner line behind on the terminal.
  EXPECT_EQ(m.View(), "");
  spinnerModel d("x");
  EXPECT_TRUE(d.Update(spinnerDoneMsg{}));
  EXPECT_EQ(d.View(), "");
}

TEST(PickLists, FormatListAndKeyDescriptions) {
  auto formats = signingFormatOptions();
  ASSERT_EQ(formats.size(), 13u);
  EXPECT_EQ(formats[0], (selOption{"Auto-detect", "", "Detect from the file contents"}));
  EXPECT_EQ(formats[12], (selOption{"PowerShell", "powershell", ".ps1 / .psm1 / .psd1"}));
  // Changes this copy only; the next call must still return the original label.
  formats[0].Label = "changed";
  EXPECT_EQ(signingFormatOptions()[0].Label, "Auto-detect");

  keyring::CryptokiObject o;
  // With neither a certificate nor a key parameter there is nothing to describe, and no separator
  // may be left over.
  EXPECT_EQ(keyDescription(o), "");
  o.KeyParam = "ECDSA P-256";
  EXPECT_EQ(keyDescription(o), "ECDSA P-256");
  auto key = tolvane::testing::GenerateKey("P-256");
  tolvane::testing::CertOptions co;
  co.CommonName = "Release Signing";
  // This is noon UTC, so a time zone up to eleven hours off would still give the same day.
  co.NotAfter = 1806494400;  // 2027-03-31
  auto cert = tolvane::testing::MakeCert(key.get(), co);
  // The object gets its own duplicate with X509_free as deleter, so cert keeps ownership of the
  // first one and can be reassigned below.
  o.Certificate = keyring::CertificatePtr(X509_dup(cert.get()), X509_free);
  EXPECT_EQ(keyDescription(o), "Release Signing · ECDSA P-256 · expires 2027-03-31");
  co.Organization = "Example Org";
  cert = tolvane::testing::MakeCert(key.get(), co);
  X509_NAME* subj = X509_get_subject_name(cert.get());
  // Deleting an entry only detaches it from the name and hands it to the caller, so it is freed
  // here. The name itself belongs to cert and must not be. Editing after signing is fine for this
  // test, which reads only the subject and the expiry.
  X509_NAME_ENTRY_free(X509_NAME_delete_entry(subj, X509_NAME_get_index_by_NID(subj, NID_commonName, -1)));
  o.Certificate = keyring::CertificatePtr(X509_dup(cert.get()), X509_free);
  o.KeyParam = "";
  // Without a common name the organisation appears with its "O=" prefix, and the empty KeyParam
  // takes its separator with it.
  EXPECT_EQ(keyDescription(o), "O=Example Org · expires 2027-03-31");
}

}  // namespace
}  // namespace tolvane::cli
