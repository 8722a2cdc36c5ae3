// tui: the menu-driven entry for people at a console. Its main menu leads to the
// keyring browser, the integrations browser and the trace viewer; the
// configuration warnings show as a banner above every screen instead of being
// printed before it starts.

#include <string>
#include <vector>

#include "cli/core/stdin_secret.h"
#include "cmd/tolvane/cli/commands/keyringcmds.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "cmd/tolvane/cli/screens/browser.h"
#include "cmd/tolvane/cli/screens/dialog.h"
#include "config/config.h"
#include "config/trust.h"

namespace tolvane::cli {

namespace {

std::string makeBanner(const config::Store& store) {
  std::vector<std::string> lines;
  if (std::string w = config::HomeOverrideWarning(store); !w.empty()) lines.push_back("⚠ " + w);
  if (std::string w = config::TrustStoreOf(store).TrustWarning(); !w.empty()) lines.push_back("⚠ " + w);
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// Whether the user quit the whole interface there.
bool browseKeysFromTUI(CliRun& run) {
  Command* keyringCmd = keyringOpts(run).keyringCmd;
  if (!keyringCmd) return false;
  browseOutcome out = browseKeyringsInteractive(*keyringCmd);
  if (out.err) PrintError(run, *out.err);
  return out.exit == browseAborted;
}

bool noKeyrings() {
  auto list = config::DefaultStore().ListKeyrings();
  return !list || list->empty();
}

base::Status runTUI(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  if (auto st = requireInteractive(run, "the terminal interface"); !st) return st;
  // The session itself is the opt-in: the forms its screens open are shown.
  formOpts(run).interactiveSession = true;
  dialogOpts(run).tuiBanner = makeBanner(config::DefaultStore());

  if (noKeyrings() && browseKeysFromTUI(run)) return {};
  const std::vector<selOption> menu = {
      {"Keys", "keys", "Browse and manage keyrings, keys, and certificates"},
      {"Integrations", "integrations", "Manage PKCS#11, git signing, and other integrations"},
      {"Trace", "trace", "View API and HTTP operation trace log"},
  };
  for (;;) {
    auto r = selectFromList(run, "tolvane", menu);
    if (!r) return base::Fail(r.error());
    if (r->action != pickChosen) return {};
    if (r->value == "keys") {
      if (browseKeysFromTUI(run)) return {};
    } else if (r->value == "integrations") {
      PrintError(run, browseIntegrations(run));
    } else if (r->value == "trace") {
      PrintError(run, runTraceViewer(run, {}, false));
    }
  }
}

}  // namespace

void tuiCommands(CliRun& run, Command& root) {
  auto& c = root.AddCommand("tui", "Interactive terminal interface");
  c.GroupID = "gui";
  c.Args = command::NoArgs();
  c.Run = runTUI;
  run.tuiCmd = &c;
}

}  // namespace tolvane::cli
