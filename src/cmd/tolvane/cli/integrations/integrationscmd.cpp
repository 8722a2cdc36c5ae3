// The integrations command: the state of every integration, as a list, as
// JSON, or in the browser.


#include <cstdio>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/commands/keyringcmds.h"
#include "cmd/tolvane/cli/integrations/integrations.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "drivers/git/git.h"
#include "drivers/gpg/gpg.h"
#include "drivers/ksp/ksp.h"
#include "drivers/pkcs11/module.h"

namespace tolvane::cli {

namespace {

using tui::style::Stream;

}  // namespace

// Probes the machine for each integration and reports the results as text, as JSON or through the
// browser. A probe returns a filled record and no error, so whatever it cannot find out ends up in
// the status text. That text also drives the output: the success mark depends on an exact match
// with a few words, so a reworded status can lose its mark. Registration also installs the hooks
// through which other commands open the browser or offer integrations after a keyring was added.
base::Json integrationInfo::ToJSON() const {
  base::Json o = base::Json::object();
  o["name"] = Name;
  o["type"] = Type;
  o["status"] = Status;
  if (!Details.empty()) o["details"] = Details;
  return o;
}

integrationInfo gitIntegration() {
  integrationInfo i;
  i.Name = "Git Commit Signing";
  i.Type = "git";
  // Tested first, so existing signing records are not reported as configured while git itself is
  // missing.
  if (drivers::gpg::lookPath("git").empty()) {
    i.Status = "git not found";
    return i;
  }
  auto list = drivers::git::ListInstances();
  // A listing that fails counts as zero and reads like a machine without configured repositories.
  size_t n = list ? list->size() : 0;
  if (n == 0) {
    i.Status = "available";
    i.Details = "no repositories configured";
    return i;
  }
  i.Status = "configured";
  // One instance gives "1 repository", three give "3 repositories".
  i.Details = n == 1 ? "1 repository" : base::Sprintf("%d repositories", n);
  return i;
}

integrationInfo pkcs11Integration() {
  integrationInfo i;
  i.Name = "PKCS#11";
  i.Type = "pkcs11";
  std::string path = drivers::pkcs11::ModulePath();
  // Only the presence of the file is tested, the module is not loaded; an empty path means not
  // installed.
  i.Status = !path.empty() && base::PathExists(path) ? "installed" : "not installed";
  return i;
}

integrationInfo gpgIntegration() {
  integrationInfo i;
  i.Name = "GPG Smartcard Daemon";
  i.Type = "gpg-scdaemon";
  auto all = drivers::gpg::FindAllGPG();
  // No installation found and a first one without a gpg path are treated alike, and the daemon's
  // status is not queried then.
  if (all.empty() || all.front().GPG.empty()) {
    i.Status = "gpg not found";
    return i;
  }
  drivers::gpg::Status s = drivers::gpg::GetStatus();
  if (!s.Installed) {
    i.Status = "available";
    return i;
  }
  i.Status = "configured";
  i.Details = "keyring: " + s.Keyring;
  return i;
}

// Each test assumes the one before it passed: registered, then visible to Windows, then exposing
// keys. A list of names that cannot be read ends in the last branch, as "no keys exposed".
integrationInfo kspIntegration() {
  namespace ksp = drivers::ksp;
  integrationInfo i;
  i.Name = "Windows Key Storage Provider (KSP)";
  i.Type = "ksp";
  if (!ksp::RegisteredImage().Registered) {
    i.Status = "not installed";
  } else if (!ksp::ProviderVisibleToCNG()) {
    i.Status = "registered — reboot required";
  } else if (auto names = ksp::ExposedKeyringNames(); names && !names->empty()) {
    i.Status = "ready";
    i.Details = base::JoinStrings(*names, ", ");
  } else {
    i.Status = "registered";
    i.Details = "no keys exposed";
  }
#if !defined(_WIN32)
  // Here the provider, its registration and the certificate stores are this
  // program's own stand-ins for the Windows services.
  const std::string standIn = "stand-in for the Windows provider";
  i.Details = i.Details.empty() ? standIn : i.Details + "; " + standIn;
#endif
  return i;
}

std::vector<integrationInfo> listIntegrations() {
  return {gitIntegration(), pkcs11Integration(), gpgIntegration(), kspIntegration()};
}

// Compares the whole text, so "registered — reboot required" does not count as good.
bool integrationStatusOK(std::string_view status) {
  return status == "configured" || status == "enabled" || status == "installed" || status == "ready";
}

void printIntegrationList(const std::vector<integrationInfo>& list) {
  std::string out = "\n  " + intHeader.Render("Integrations", Stream::Stdout) + "\n\n";
  if (list.empty()) {
    out += "  " + intDim.Render("·", Stream::Stdout) + " none\n\n";
    std::fputs(out.c_str(), stdout);
    return;
  }
  for (const integrationInfo& i : list) {
    std::string mark =
        integrationStatusOK(i.Status) ? intGreen.Render("✓", Stream::Stdout) : intDim.Render("·", Stream::Stdout);
    // Gives "configured · 2 repositories", or the bare status when there are no details.
    std::string state = i.Status + (i.Details.empty() ? "" : " · " + i.Details);
    // Details can carry keyring names, so control characters are escaped before the text reaches
    // the terminal; the integration's name is fixed in this file.
    out += "  " + mark + " " + intHeader.Render(i.Name, Stream::Stdout) + "  " +
           intDim.Render(EscapeControls(state), Stream::Stdout) +
           "\n";
  }
  out += "\n";
  std::fputs(out.c_str(), stdout);
}

base::Status runIntegrations(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  // Decided before any probing, since the browser builds its own list; the JSON switch is looked
  // at only when the run is not interactive.
  if (isInteractive(run)) return browseIntegrationsScreen(run);
  std::vector<integrationInfo> list = listIntegrations();
  if (run.jsonOutput) {
    base::Json arr = base::Json::array();
    for (const integrationInfo& i : list) arr.push_back(i.ToJSON());
    printJSON(run, std::move(arr));
    return {};
  }
  printIntegrationList(list);
  return {};
}

// The hooks set here hold the run by reference and must not be called after it is gone.
void integrationsCommands(CliRun& run, Command& root) {
  auto& c = root.AddCommand("integrations", "List configured integrations and their status");
  c.Aliases = {"integration"};
  c.GroupID = "drivers";
  c.Long =
      "List all configured integrations and their status.\n\nFor type-specific management, see:\n"
      "  tolvane git          Configure git commit signing\n"
      "  tolvane health       Check keyring connectivity";
  c.Run = runIntegrations;
  integrationsOpts(run).integrationsCmd = &c;

  // The screens and steps of other commands that this package provides.
  screenHooks(run).integrationsBrowserScreen = [&run] { return browseIntegrationsScreen(run); };
  keyringOpts(run).afterKeyringAdded = [&run](const std::string& keyring) {
    KeyringOptions& ko = keyringOpts(run);
    // The add command may have listed the keyring already. Its result is reused even if that
    // listing failed, which spares a slow keyring a second attempt; otherwise the other overload
    // does the listing.
    if (ko.addObjectsRead) return suggestDriversAfterAdd(run, keyring, ko.addObjects);
    suggestDriversAfterAdd(run, keyring);
  };
}

}  // namespace tolvane::cli
