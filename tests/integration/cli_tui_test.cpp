// The terminal interface: refused where nobody can answer a screen (CI set,
// --json); on a real terminal (tmux) its main menu under the configuration
// banner, the keyring browser and back. In process on a terminal of its own,
// with scripted screens: with no keyring the browser comes first, a failing
// integrations browser is reported and the menu comes back, and the trace
// viewer opens on every source without following.

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "cli/core/cli.h"
#include "cli_keyring_fixtures.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "cmd/tolvane/cli/screens/dialog.h"
#include "integration/pty_fixtures.h"
#include "integration/tmux_fixtures.h"

namespace tolvane::clitest {
namespace {

using tolvane::testing::Tmux;

std::string exportsFor(const Home& h) {
  return base::Sprintf(
      "unset SSL_CERT_FILE SSL_CERT_DIR TOLVANE_KEYRING TOLVANE_INTERACTIVE CI\n"
      "export HOME='%s' XDG_CONFIG_HOME='%s' XDG_DATA_HOME='%s' XDG_RUNTIME_DIR='%s' TOLVANE_HOME='%s' NO_COLOR=1\n",
      h.path(), h.File("config"), h.File("data"), h.File("run"), h.ConfigHome());
}

TEST(CliTui, RefusedWithoutSomeoneToAnswer) {
  Home h;
  RunResult r = h.Run({"tui", "--json"});
  EXPECT_EQ(r.ExitCode, 2);
  auto env = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(env.has_value()) << r.Stdout;
  EXPECT_EQ((*env)["error"]["message"], "tolvane tui does not support --json");

  // CI holding a true value refuses even on a console.
  Tmux t(100, 30);
  t.Start(exportsFor(h) + "CI=true " + program() + " tui\necho \"EXIT $?\"");
  ASSERT_TRUE(t.WaitDone()) << t.Capture();
  std::string s = t.Capture();
  EXPECT_TRUE(contains(s, "the terminal interface needs an interactive terminal")) << s;
  EXPECT_TRUE(contains(s, "tolvane schema        # the commands to script instead")) << s;
  EXPECT_TRUE(contains(s, "EXIT 9")) << s;
}

TEST(CliTui, MainMenuUnderTheBanner) {
  Home h;
  ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File("keys"), "--name", "k1"}).ExitCode, 0);
  Tmux t(110, 40);
  t.Start(exportsFor(h) + program() + " tui\necho \"EXIT $?\"");
  ASSERT_TRUE(t.WaitFor("Integrations")) << t.Capture();
  std::string s = t.Capture();
  auto lines = tolvane::testing::ScreenLines(s);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("⚠ TOLVANE_HOME is set: keyrings and trusted TLS certificates are loaded from"))
      << "the banner comes first, and no warning was printed before it\n"
      << s;
  for (const char* entry : {"tolvane", "Keys", "Browse and manage keyrings, keys, and certificates", "Integrations",
                            "Manage PKCS#11, git signing, and other integrations", "Trace",
                            "View API and HTTP operation trace log"}) {
    EXPECT_TRUE(contains(s, entry)) << entry << "\n" << s;
  }
  EXPECT_LT(s.find("Keys"), s.find("Integrations"));
  EXPECT_LT(s.find("Integrations"), s.find("Trace"));

  // Keys opens the keyring browser; leaving it brings the menu back.
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Keyrings")) << t.Capture();
  ASSERT_TRUE(t.WaitFor("file — " + h.File("keys"))) << t.Capture();
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("Integrations")) << t.Capture();
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitDone()) << t.Capture();
  EXPECT_TRUE(contains(t.Capture(), "EXIT 0")) << t.Capture();
}

// ---------------------------------------------------------------------------

TEST(CliTui, ScriptedScreensOnATerminal) {
  tolvane::testing::TempDir tmp;
  tolvane::testing::PtyChild child(
      [&](int report) {
        ::setenv("TOLVANE_HOME", tmp.File("home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", tmp.File("config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", tmp.File("run").c_str(), 1);
        ::setenv("NO_COLOR", "1", 1);
        for (const char* v : {"CI", "TOLVANE_INTERACTIVE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) ::unsetenv(v);
        std::string log;
        cli::CliRun run;
        // Every screen the real screens would draw ends at once as if left
        // with q or esc; the main menu picks from a script.
        cli::formOpts(run).runProgram = [&](std::unique_ptr<tui::Model> m) -> base::Result<std::unique_ptr<tui::Model>> {
          if (dynamic_cast<cli::listPickerModel*>(m.get())) {
            log += "picker " + static_cast<cli::listPickerModel*>(m.get())->title + "\n";
          } else {
            log += "dialog\n";
          }
          return m;
        };
        std::vector<std::string> picks = {"integrations", "trace"};
        cli::screenHooks(run).listPickerScreen = [&](const std::string& title,
                                    const std::vector<cli::selOption>& opts) -> base::Result<cli::pickResult> {
          log += "menu " + title + " banner=" + cli::dialogOpts(run).tuiBanner.substr(0, 23) + "\n";
          for (const cli::selOption& o : opts) log += "  " + o.Label + "|" + o.Value + "\n";
          if (picks.empty()) return cli::pickResult{"", cli::pickBack};
          std::string v = picks.front();
          picks.erase(picks.begin());
          return cli::pickResult{v, cli::pickChosen};
        };
        cli::screenHooks(run).integrationsBrowserScreen = [&]() -> base::Status {
          log += "integrations\n";
          return base::Fail(std::string("integrations down"));
        };
        cli::screenHooks(run).traceViewerScreen = [&](const std::vector<std::string>& cats, bool follow) -> base::Status {
          log += base::Sprintf("trace cats=%d follow=%v\n", static_cast<int64_t>(cats.size()), follow);
          return {};
        };
        base::Status st = cli::Execute(run, {"tui"});
        log += "exit " + std::to_string(cli::ExitCode(st)) + "\n";
        (void)!write(report, log.data(), log.size());
        return 0;
      },
      100, 30);
  ASSERT_EQ(child.Wait(std::chrono::seconds(20)), 0) << child.Output();
  std::string log = child.Report();
  EXPECT_EQ(log,
            "dialog\n"                       // "No keyrings configured yet", closed
            "picker Keyrings\n"              // the empty keyring list, left
            "menu tolvane banner=⚠ TOLVANE_HOME is set\n"
            "  Keys|keys\n  Integrations|integrations\n  Trace|trace\n"
            "integrations\n"
            "menu tolvane banner=⚠ TOLVANE_HOME is set\n"
            "  Keys|keys\n  Integrations|integrations\n  Trace|trace\n"
            "trace cats=0 follow=false\n"
            "menu tolvane banner=⚠ TOLVANE_HOME is set\n"
            "  Keys|keys\n  Integrations|integrations\n  Trace|trace\n"
            "exit 0\n");
  std::string out = child.Output();
  EXPECT_TRUE(contains(out, "Error: integrations down")) << out;
  EXPECT_FALSE(contains(out, "⚠ TOLVANE_HOME is set")) << "printed, not only shown in the banner\n" << out;
}

}  // namespace
}  // namespace tolvane::clitest
