// The console question before a destructive action, on a real terminal: the
// question's text, the answers that proceed and those that cancel.
#include "cli/core/cli.h"
#include "cmd/tolvane/cli/forms.h"
#include "integration/pty_fixtures.h"

namespace tolvane {
namespace {

using testing::PtyChild;

// The form runs in a child process whose terminal is a pseudo-terminal. The parent plays the user:
// it waits for the question, types an answer and then compares what the child reported. Report is
// a channel apart from the screen, so the prompt and the echoed answer never mix with the result.
TEST(CliForms, DestructiveFormAsksOnTheConsoleWithoutAnOptIn) {
  struct Case {
    std::string answer;
    std::string want;
  };
  // Case and surrounding blanks do not matter, so "  yes " proceeds, but "ye" shows that a mere
  // prefix of "yes" does not. An empty line takes the default, N. The last answer is Ctrl-D, which
  // a terminal turns into end of input.
  for (const Case& c : std::vector<Case>{{"y\n", "PROCEED"},
                                         {"Y\n", "PROCEED"},
                                         {"  yes \n", "PROCEED"},
                                         {"ye\n", "CANCELLED cancelled"},
                                         {"n\n", "CANCELLED cancelled"},
                                         {"\n", "CANCELLED cancelled"},
                                         {"\x04", "CANCELLED cancelled"}}) {
    PtyChild child([](int rep) {
      // An inherited opt-in would hide what is tested here: the question must appear without it.
      unsetenv("TOLVANE_INTERACTIVE");
      cli::CliRun run;
      run.commandPath = "tolvane keyring rm";
      std::string name = "work";
      cli::form f(run);
      f.title = "Remove keyring";
      f.destructive = true;
      f.fields = {cli::textField("Name", &name, true)};
      auto r = f.confirm();
      if (r && *r) {
        testing::Report(rep, "PROCEED");
      } else if (r) {
        // No case expects this branch. A declined question comes back as an error of class
        // CANCELLED, not as a false value.
        testing::Report(rep, "NO");
      } else {
        testing::Report(rep, cli::classify(r.error()) + " " + r.error().Message());
      }
      return 0;
    });
    // The answer is typed only once the whole prompt is on screen.
    ASSERT_TRUE(child.ReadUntil("  Remove keyring. Continue? [y/N] ")) << ::testing::PrintToString(child.Output());
    child.Write(c.answer);
    ASSERT_EQ(child.Wait(), 0) << ::testing::PrintToString(c.answer);
    EXPECT_EQ(child.Report(), c.want + "\n") << ::testing::PrintToString(c.answer);
  }
}

TEST(CliForms, UnderJSONOrWithYesNothingIsAsked) {
  for (bool json : {true, false}) {
    PtyChild child([json](int rep) {
      cli::CliRun run;
      run.commandPath = "tolvane keyring rm";
      run.jsonOutput = json;
      // Exactly one of the two switches is on in each round: JSON output without consent, then
      // consent without JSON.
      run.assumeYes = !json;
      cli::form f(run);
      f.title = "Remove keyring";
      f.destructive = true;
      auto r = f.confirm();
      if (r) {
        testing::Report(rep, *r ? "PROCEED" : "NO");
      } else {
        // The hint is part of the contract: it repeats the command path with --yes added, so a
        // script's author sees what to run.
        testing::Report(rep, cli::classify(r.error()) + " " + r.error().Message() + " | " + cli::hintFor(r.error())[0]);
      }
      return 0;
    });
    ASSERT_EQ(child.Wait(), 0);
    EXPECT_EQ(child.Output().find("Continue?"), std::string::npos);
    EXPECT_EQ(child.Report(), json ? "NOTHING_DONE this removes state and cannot be undone; pass --yes to confirm | "
                                     "tolvane keyring rm ... --yes\n"
                                   : "PROCEED\n");
  }
}

}  // namespace
}  // namespace tolvane
