// The integrations browser, the status views and the actions menus. The
// browser owns no integration logic: every view and action is a command
// group's own handler, run after its flag values are set or cleared.

#include "base/format.h"
#include "cmd/tolvane/cli/git/gitcmd.h"
#include "cmd/tolvane/cli/integrations/integrations.h"
#include "cmd/tolvane/cli/screenhooks.h"

namespace tolvane::cli {

namespace {

// A command of the tree by its path below the root ("gpg", "install"). The
// gpg, pkcs11 and ksp groups are reached this way, so their handlers and
// flag values stay their own.
base::Result<Command*> subcommand(CliRun& run, std::initializer_list<std::string_view> path) {
  // Walks down one name at a time and adds each to the shown path before looking it up, so the
  // error ends at the first name not found. With no "gpg" group, the path gpg, install is reported
  // as "tolvane gpg".
  Command* c = &run.root();
  std::string shown = "tolvane";
  for (std::string_view name : path) {
    shown += " " + std::string(name);
    c = c->FindChild(name);
    if (c == nullptr) break;
  }
  // A command without a handler is refused as well, so callers can call Run on the result without
  // checking it.
  if (c == nullptr || !c->Run) return base::Fail(base::Sprintf("the %s command is not available in this build", shown));
  return c;
}

// Writes through the flag's own value, which reaches the group's variable without this file
// knowing its options type. The text goes through the same Set for strings and switches, hence
// "true" and "false" for the latter.
base::Status setFlag(Command& cmd, std::string_view flag, std::string_view value) {
  command::Flag* f = cmd.Flags().Lookup(flag);
  if (f == nullptr || !f->Val) return base::Errorf("%s has no --%s flag", cmd.CommandPath(), flag);
  return f->Val->Set(value);
}

// Runs the handler of the command at `path` with `record` (the command's own
// when null) after setting `flags` to the values given.
base::Status runCommand(CliRun& run, std::initializer_list<std::string_view> path,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> flags,
                        Command* record = nullptr) {
  auto c = subcommand(run, path);
  if (!c) return base::Fail(c.error());
  for (const auto& [name, value] : flags) {
    // Flags are set in order and the handler is skipped on the first failure; those set before it
    // keep their new values.
    if (auto st = setFlag(**c, name, value); !st) return st;
  }
  // The handler always comes from the command at the path; record only changes which command it is
  // told it runs as.
  return (*c)->Run(record ? *record : **c, {});
}

// A handler run with a switch turned on, and off again whatever happened.
base::Status runWithSwitch(CliRun& run, std::initializer_list<std::string_view> path, std::string_view flag,
                           Command* record = nullptr) {
  auto c = subcommand(run, path);
  if (!c) return base::Fail(c.error());
  if (auto st = setFlag(**c, flag, "true"); !st) return st;
  // The status is held back so the switch can be cleared first. Otherwise a later plain validate
  // in the same run would still see it on.
  base::Status st = (*c)->Run(record ? *record : **c, {});
  (void)setFlag(**c, flag, "false");
  return st;
}

// The integrations command stands for the caller when handlers run from this browser; the root is
// used until that command is recorded.
Command& self(CliRun& run) {
  Command* c = integrationsOpts(run).integrationsCmd;
  return c ? *c : run.root();
}

// Status "ready" with details "2 keys" gives "ready · 2 keys"; empty details leave the status
// alone, without the dot.
std::string describe(const integrationInfo& i) { return i.Status + (i.Details.empty() ? "" : " · " + i.Details); }

}  // namespace

// The second field of each entry is the action id that runIntegrationAction compares against. A
// new entry needs a branch there, and a place in actionShowsResults if it prints its own results.
// An unknown type gets an empty menu.
std::vector<selOption> integrationMenuFor(const std::string& type) {
  if (type == "git") {
    return {{"Configure repo…", "git-install", ""},
            {"Remove repo…", "git-remove", ""},
            {"Validate", "git-validate", ""},
            {"Validate and test", "git-signverify", ""}};
  }
  if (type == "pkcs11") {
    return {{"Generate app config…", "pkcs11-config", ""},
            {"Validate", "pkcs11-test", ""},
            {"Validate and test", "pkcs11-test-sv", ""}};
  }
  if (type == "gpg-scdaemon") {
    return {{"Add keyring…", "gpg-install", ""},
            {"Sync keys", "gpg-sync", ""},
            {"Validate", "gpg-validate", ""},
            {"Validate and test", "gpg-validate-sv", ""},
            {"Remove…", "gpg-remove", ""}};
  }
  if (type == "ksp") {
    return {{"Install…", "ksp-install", ""},
            {"Sync keys", "ksp-sync", ""},
            {"Validate", "ksp-validate", ""},
            {"Validate and test", "ksp-validate-sv", ""},
            {"Remove…", "ksp-remove", ""}};
  }
  return {};
}

// True for actions that already print a status or test view, so the browser does not print the
// status again right after them.
bool actionShowsResults(const std::string& action) {
  for (std::string_view a : {"git-validate", "git-signverify", "pkcs11-test", "pkcs11-test-sv", "gpg-validate",
                             "gpg-validate-sv", "ksp-validate", "ksp-validate-sv"}) {
    if (action == a) return true;
  }
  return false;
}

// Draws the status above the actions menu. Handler results are dropped: this is only a view, and a
// failed check must not keep the user from the menu that could repair it.
void showIntegrationStatus(CliRun& run, const std::string& type) {
  if (type == "git") {
    // Shown only once the git command group has been registered.
    if (gitOpts(run).gitListCmd) (void)runGitList(self(run), {});
  } else if (type == "pkcs11") {
    if (integrationsOpts(run).pkcs11StatusPrinter) integrationsOpts(run).pkcs11StatusPrinter(run);
  } else if (type == "gpg-scdaemon") {
    (void)runCommand(run, {"gpg", "validate"}, {});
  } else if (type == "ksp") {
    (void)runCommand(run, {"ksp", "status"}, {}, &self(run));
  }
}

base::Status runPlatformAction(CliRun& run, const std::string& action) {
  return runFromMenu(run, [&]() -> base::Status {
    // Empty values wipe whatever an earlier action or the command line left in these flags, so the
    // install starts without a preset choice.
    if (action == "ksp-install") return runCommand(run, {"ksp", "install"}, {{"keyring", ""}, {"dll", ""}}, &self(run));
    if (action == "ksp-sync") return runCommand(run, {"ksp", "sync"}, {{"keyring", ""}}, &self(run));
    // Plain validation goes to the status command; only the entry below uses the validate handler,
    // with its test switch on.
    if (action == "ksp-validate") return runCommand(run, {"ksp", "status"}, {}, &self(run));
    if (action == "ksp-validate-sv") {
      // The validate handler runs the status and, when it passes, the test.
      return runWithSwitch(run, {"ksp", "validate"}, "test");
    }
    if (action == "ksp-remove") return runCommand(run, {"ksp", "remove"}, {}, &self(run));
    return {};
  });
}

base::Status runIntegrationAction(CliRun& run, const std::string& action, const std::string&) {
  // Sent on before runFromMenu is entered, because runPlatformAction wraps its own work in it;
  // handling it inside would nest the two.
  if (action.starts_with("ksp-")) return runPlatformAction(run, action);
  return runFromMenu(run, [&]() -> base::Status {
    GitOptions& g = gitOpts(run);
    if (action == "git-install") {
      // Each value that install reads as a flag is reset, so a choice made for one repository does
      // not carry over to the next.
      g.gitKeyring.clear();
      g.gitKey.clear();
      g.gitFormat.clear();
      g.gitUserName.clear();
      g.gitUserEmail.clear();
      g.gitGlobal = false;
      g.gitInstallRepos.clear();
      return runGitInstall(self(run), {});
    }
    if (action == "git-remove") {
      g.gitRepo.clear();
      g.gitGlobal = false;
      g.gitRemoveAll = false;
      // The form's last choice is cleared along with the flags, so an old selection cannot pick
      // the repository to remove.
      g.gitRemoveChoice.clear();
      return runGitRemove(self(run), {});
    }
    // Prefers the list command's own record and falls back to the browser's when it is not
    // registered.
    if (action == "git-validate") return g.gitListCmd ? runGitList(*g.gitListCmd, {}) : runGitList(self(run), {});
    if (action == "git-signverify") return runGitSignAndVerify(run);
    if (action == "pkcs11-config") return runCommand(run, {"pkcs11", "config"}, {{"app", ""}});
    if (action == "pkcs11-test") return runCommand(run, {"pkcs11", "health"}, {});
    if (action == "pkcs11-test-sv") return runWithSwitch(run, {"pkcs11", "validate"}, "test");
    if (action == "gpg-install") return runCommand(run, {"gpg", "install"}, {{"keyring", ""}});
    if (action == "gpg-sync") return runCommand(run, {"gpg", "sync"}, {});
    if (action == "gpg-validate") return runCommand(run, {"gpg", "validate"}, {});
    if (action == "gpg-validate-sv") return runWithSwitch(run, {"gpg", "validate"}, "test");
    if (action == "gpg-remove") return runCommand(run, {"gpg", "rm"}, {});
    // An unknown action does nothing and counts as success.
    return {};
  });
}

base::Status browseIntegrationsScreen(CliRun& run) {
  for (;;) {
    std::vector<selOption> opts;
    // The list is read again on each return to this screen, so the descriptions reflect what the
    // actions have changed.
    for (const integrationInfo& i : listIntegrations()) opts.push_back({i.Name, i.Type, describe(i)});
    auto picked = selectFromList(run, "Integrations", opts);
    if (!picked) return base::Fail(picked.error());
    if (picked->action == pickBack || picked->action == pickAborted) return {};
    // A result that is neither a choice nor a way out, or a choice without a value, shows the list
    // again.
    if (picked->action != pickChosen || picked->value.empty()) continue;

    const std::string type = picked->value;
    bool showStatus = true;
    for (;;) {
      if (showStatus) showIntegrationStatus(run, type);
      std::vector<selOption> menu = integrationMenuFor(type);
      // A type without actions shows its status once and goes back to the list.
      if (menu.empty()) break;
      auto action = selectFromList(run, "Actions", menu);
      if (!action) return base::Fail(action.error());
      // Leaving the actions menu returns to the integrations list, not out of the browser.
      if (action->action != pickChosen || action->value.empty()) break;
      if (auto st = runIntegrationAction(run, action->value, type); !st) printError(errMessage(st.error()));
      // After "git-validate" this is false and the menu returns directly under the results; after
      // "git-install" it is true and the status is drawn afresh.
      showStatus = !actionShowsResults(action->value);
    }
  }
}

}  // namespace tolvane::cli
