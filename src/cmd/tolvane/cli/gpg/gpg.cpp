// gpg: make GnuPG use tolvane as its smart-card daemon, check and test that
// setup, import the keyrings' keys, undo it, and run the daemon by hand.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "cli/core/cli.h"
#include "cli/core/cli_keyhooks.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/gpg/gpgcmd.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "cmd/tolvane/cli/spinner.h"
#include "config/config.h"
#include "drivers/gpg/gpg.h"
#include "keyring/krconfig/krconfig.h"

namespace tolvane::cli {

namespace gpg = drivers::gpg;

namespace {

// The gpg commands' flag values and records in a run.
struct GpgOptions {
  // The --keyring flags of install, sync and daemon all write here, and so do the menu and the
  // driver installer. A value stays until something overwrites or clears it, so a handler started
  // from a menu can see one set earlier in the run.
  std::string gpgKeyring;
  // Bound to both --test and --signandverify of validate; the menu turns it on for one call and
  // off again.
  bool gpgTest = false;

  // These stay null until gpgCommands fills them. The menu and the driver installer dereference
  // them without a check, so gpgCommands has to run first.
  Command* gpgInstallCmd = nullptr;
  Command* gpgRemoveCmd = nullptr;
  Command* gpgSyncCmd = nullptr;
  Command* gpgValidateCmd = nullptr;
};
GpgOptions& gpgOpts(CliRun& run) { return run.group<GpgOptions>(); }

using tui::style::Stream;

// The marks hold only a colour; the stream is passed at each Render call, so the styling follows
// the stream the text goes to.
const Style kGreenMark = Style().Fg(2);
const Style kRedMark = Style().Fg(1);
const Style kYellowMark = Style().Fg(3);
const Style kGrey = Style().Fg(8);
const Style kHeading = Style().Bold().Fg(12);

// Under --json the human lines go to standard error: standard output is the envelope's.
std::FILE* human(const CliRun& run) { return run.jsonOutput ? stderr : stdout; }
// Must choose the same way as human(), since text styled for one stream is then written to the
// other function's stream.
Stream humanStream(const CliRun& run) { return run.jsonOutput ? Stream::Stderr : Stream::Stdout; }
std::string grey(const CliRun& run, std::string_view s) { return kGrey.Render(s, humanStream(run)); }
void say(const CliRun& run, const std::string& s) { std::fputs(s.c_str(), human(run)); }
// Pads before styling, so any bytes the style adds don't count towards the width. "agent" gets
// five spaces to reach 10 columns, "gnupg home" is exactly 10, and a longer label is kept whole.
std::string label(const CliRun& run, std::string_view l) {
  std::string t(l);
  if (t.size() < 10) t.resize(10, ' ');
  return grey(run, t);
}

const char* const kNoKeyring = "no keyring configured; use --keyring or run `tolvane gpg install`";

// Returns the path of the running binary, or an empty string on failure, with errno left for the
// caller to report. readlink does not terminate the buffer, so the string is built from the
// returned length.
std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Shared by install and validate so both fail with the same text: 1 gives "1 GPG scdaemon check
// failed", 2 gives "2 GPG scdaemon checks failed".
std::string failedChecksError(size_t n) {
  return base::Sprintf("%d GPG scdaemon check%s failed; run `tolvane gpg validate` for details", n,
                       n == 1 ? "" : "s");
}

// Asks whether the keyring's CA certificates may become S/MIME roots of
// gpg-agent: --yes accepts, a console is asked, otherwise they are skipped.
bool confirmCARoots(CliRun& run, const std::vector<gpg::CARoot>& roots) {
  // Nothing to trust means no prompt and no warning.
  if (roots.empty()) return false;
  std::vector<std::string> names;
  for (const auto& r : roots) names.push_back(r.Subject + " (" + r.Fingerprint + ")");
  std::string list = base::JoinStrings(names, ", ");
  if (run.assumeYes) return true;
  // Under --json the question is never put, even on a terminal, so only --yes can accept the roots
  // there.
  if (!run.jsonOutput && formOpts(run).stdinIsTerminal()) {
    form f(run);
    f.title = base::Sprintf("Trust %d CA certificate%s as S/MIME roots in gpg-agent: %s", roots.size(),
                            roots.size() == 1 ? "" : "s", list);
    auto ok = f.confirmDestructive();
    // A form that failed counts as a refusal, like a plain no: both fall through to the warning
    // and the install goes on without the roots.
    if (ok && *ok) return true;
  }
  printWarn("not trusting CA certificates as S/MIME roots (pass --yes to trust them): " + list);
  return false;
}

// Settles on a keyring, installs it, then runs the same checks as validate. The command can
// therefore report the setup as configured and still return an error when a check fails
// afterwards.
base::Status runGpgInstall(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  // A reference, so a keyring found below is written back into the run's options.
  std::string& gpgKeyring = gpgOpts(run).gpgKeyring;
  // Limits both the automatic choice and the picker to keyrings that can sign.
  auto signs = [](const keyring::Capabilities& c) { return c.Sign; };
  if (gpgKeyring.empty()) {
    // The keyring in use stands in for --keyring, as in the other commands.
    if (auto st = useKeyringInUse(run, &gpgKeyring, "", signs); !st) return st;
  }
  // Without a console, or with --yes, no form may be shown, so a keyring that is still unknown is
  // a usage error.
  if (gpgKeyring.empty() && (!isInteractive(run) || run.assumeYes)) {
    return codedErrorf(kCodeUsage, "missing required flag: --keyring (no keyring is in use)");
  }
  if (gpgKeyring.empty()) {
    form f(run);
    f.title = "Configure GPG scdaemon";
    f.fields = {selectField("Keyring", &gpgKeyring, keyringOptions(run, signs), true)};
    f.help = &cmd;
    auto ok = f.confirm();
    if (!ok) return base::Fail(ok.error());
    // Declining the form is not an error; nothing has been changed yet.
    if (!*ok) return {};
  }
  // Catches a form that was confirmed while the keyring was still empty.
  if (gpgKeyring.empty()) return base::Fail(std::string("--keyring is required"));
  // The path is handed to gpg::Install together with the keyring, so it must be known before
  // anything is configured.
  std::string exe = selfExe();
  if (exe.empty()) return base::Errorf("resolve tolvane binary: %w", base::PathErr("readlink", "/proc/self/exe", errno));

  gpg::InstallOptions opts;
  // Asked before the spinner starts, so the question and the progress display don't compete for
  // the terminal.
  opts.TrustCARoots = confirmCARoots(run, gpg::PendingCARoots(gpgKeyring));
  gpg::Instance inst;
  auto st = withSpinnerProgress("Configuring GPG scdaemon\xE2\x80\xA6",
                                [&](const base::Context&, const statusReporter& report) -> base::Status {
                                  auto r = gpg::Install(gpgKeyring, exe, report, opts);
                                  if (!r) return base::Fail(r.error());
                                  // Carries the result out of the callback, which can return only
                                  // a status; inst is meaningful only once st has been checked.
                                  inst = *r;
                                  return {};
                                });
  if (!st) return st;
  printSuccess(run, base::Sprintf("Configured GPG to use keyring %q as scdaemon", inst.Keyring));
  auto insts = gpg::FindAllGPG();
  // Falls back to the home the install reported when the search finds none, so at least one "gnupg
  // home" line is printed.
  if (insts.empty()) say(run, base::Sprintf("      %s %s\n", label(run, "gnupg home"), inst.GnupgHome));
  for (const auto& i : insts) say(run, base::Sprintf("      %s %s\n", label(run, "gnupg home"), i.HomeDir));

  // Checks the finished setup; only entries that gpg::isFailure accepts make the install fail, so
  // warnings alone do not.
  auto checks = gpg::Validate();
  std::vector<gpg::Check> failed;
  for (const auto& c : checks) {
    if (gpg::isFailure(c)) failed.push_back(c);
  }
  if (run.jsonOutput) {
    base::Json arr = base::Json::array();
    // The data holds every check, passed ones included, and is added before the failure return, so
    // a failed run still delivers it.
    for (const auto& c : checks) arr.push_back(c.ToJSON());
    run.jsonData.push_back(arr);
  }
  if (failed.empty()) {
    say(run, "\n  " + grey(run, "\xE2\x86\x92") + " Test with:\n");
    for (const char* t : {"gpg --card-status                                    # show the virtual card",
                          "gpg -K                                               # list private keys (card stubs)",
                          "gpg --sign --armor -o test.asc test.txt              # sign a file",
                          "gpg --verify test.asc test.txt                       # verify it"}) {
      say(run, "      " + grey(run, t) + "\n");
    }
    return {};
  }
  say(run, "\n");
  for (const auto& c : failed) {
    say(run, base::Sprintf("  %s %s  %s\n", kRedMark.Render("\xE2\x9C\x97", humanStream(run)), c.Name, grey(run, c.Detail)));
  }
  say(run, "\n  " + grey(run, "\xE2\x86\x92") + " Run `tolvane gpg validate` for details\n");
  return base::Fail(NewCodedError(kCodeError, failedChecksError(failed.size())));
}

// Asks first, then lets gpg::Remove undo the setup. Remove fills the list with what it left in
// place, and each entry is shown to the user as "Kept ...".
base::Status runGpgRemove(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  form f(run);
  f.title = "Restore GPG's stock scdaemon";
  f.help = &cmd;
  f.destructive = true;
  auto ok = f.confirm();
  if (!ok) return base::Fail(ok.error());
  // A refusal ends the command successfully with the setup untouched.
  if (!*ok) return {};
  std::vector<std::string> kept;
  if (auto st = gpg::Remove(&kept); !st) return st;
  printSuccess(run, "Restored GPG's stock scdaemon");
  for (const std::string& k : kept) printSuccessItem(run, "Kept " + k);
  return {};
}

// Reports the state from gpg::GetStatus without running the checks. A setup that is not configured
// is a normal answer here, so the command succeeds either way.
base::Status runGpgStatus(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  gpg::Status s = gpg::GetStatus();
  if (run.jsonOutput) {
    run.jsonData.push_back(s.ToJSON());
    // Returns before the text view, so under --json the data is the only result.
    return {};
  }
  say(run, "\n");
  if (s.Installed) {
    say(run, base::Sprintf("  %s GPG scdaemon configured\n", kGreenMark.Render("\xE2\x9C\x93", humanStream(run))));
    say(run, base::Sprintf("      %s %s\n", label(run, "binary"), s.Binary));
    say(run, base::Sprintf("      %s %s\n", label(run, "keyring"), s.Keyring));
    say(run, base::Sprintf("      %s %s\n", label(run, "agent"), s.AgentRunning ? "running" : "not running"));
  } else {
    say(run, base::Sprintf("  %s GPG scdaemon not configured \xE2\x80\x94 run `tolvane gpg install`\n", grey(run, "\xC2\xB7")));
  }
  say(run, "\n");
  return {};
}

// Imports one keyring when the flag value is set, otherwise each keyring named in scdaemon.conf,
// in the order they are read.
base::Status runGpgSync(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  const std::string& gpgKeyring = gpgOpts(run).gpgKeyring;
  std::vector<std::string> keyrings;
  if (!gpgKeyring.empty()) keyrings = {gpgKeyring};
  else keyrings = gpg::ReadKeyringsFromSCDConf(gpg::GnupgHome());
  // Reached when there is neither a flag value nor a configured keyring.
  if (keyrings.empty()) return base::Fail(std::string(kNoKeyring));
  for (const std::string& kr : keyrings) {
    auto st = withSpinnerProgress("Importing keys from " + kr + "\xE2\x80\xA6",
                                  [&](const base::Context&, const statusReporter& report) {
                                    return gpg::SyncKeys(kr, report);
                                  });
    // The first failure stops the loop. Keyrings before it have been imported and reported
    // already; those after it are not tried.
    if (!st) return st;
    printSuccess(run, base::Sprintf("Imported keys from keyring %q into gpg", kr));
  }
  return {};
}

// Maps a check's status to its mark. A status that matches none of the tests gets the green tick,
// so a new kind of failure needs its own case here.
std::string icon(const CliRun& run, const std::string& status) {
  Stream s = humanStream(run);
  if (status == "fail" || status == "info-fail") return kRedMark.Render("\xE2\x9C\x97", s);
  if (status == "warn" || status == "info-warn") return kYellowMark.Render("!", s);
  if (status == "info") return kGrey.Render("\xE2\x94\x94\xE2\x94\x80", s);
  // The two leading spaces set the tick in as far as the two-column branch drawn for "info". With
  // the caller's six-space indent, the tick stands after eight spaces.
  if (status == "info-ok") return "  " + kGreenMark.Render("\xE2\x9C\x93", s);
  return kGreenMark.Render("\xE2\x9C\x93", s);
}

// The validate view: the checks (the run's data under --json), then the
// self-tests while --test is on. Failed checks fail the run.
base::Status runGpgValidateTUI(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  const bool gpgTest = gpgOpts(run).gpgTest;
  auto checks = gpg::Validate();
  size_t failures = 0;
  // Filled in both modes but used only under --json; the loop also counts failures for the return
  // value.
  base::Json arr = base::Json::array();
  for (const auto& c : checks) {
    if (gpg::isFailure(c)) failures++;
    arr.push_back(c.ToJSON());
  }
  if (run.jsonOutput) {
    run.jsonData.push_back(arr);
  } else {
    say(run, "\n  " + kHeading.Render(gpgTest ? "GPG scdaemon \xE2\x80\x94 test" : "GPG scdaemon", Stream::Stdout) +
        "\n\n");
    for (const auto& c : checks) {
      // Results whose status starts with "info" are set in by six spaces instead of two, so they
      // read as details of the check above.
      std::string indent = c.Status.starts_with("info") ? "      " : "  ";
      say(run, indent + icon(run, c.Status) + " " + c.Name + (c.Detail.empty() ? "" : "  " + grey(run, c.Detail)) + "\n");
    }
  }
  if (gpgTest) {
    say(run, "\n");
    // The self-tests are given the run rather than the check results, so they start even when
    // checks have failed.
    gpg::runGpgSignAndVerify(run);
    gpg::runGpgDecryptTest(run);
  }
  say(run, "\n");
  // Decided by the failures counted from gpg::Validate above, after everything has been shown.
  if (failures > 0) return base::Fail(NewCodedError(kCodeError, failedChecksError(failures)));
  return {};
}

// Opens each keyring, then serves the protocol on standard input and output until Serve returns.
// Standard output belongs to the protocol here, so no progress or success text may be written to
// it.
base::Status runGpgDaemon(Command& cmd, const std::vector<std::string>&) {
  const std::string& gpgKeyring = gpgOpts(runOf(cmd)).gpgKeyring;
  gpg::SCDConf conf = gpg::ReadSCDConfAll(gpg::GnupgHome());
  // The flag value replaces the configured list instead of adding to it.
  std::vector<std::string> keyrings = gpgKeyring.empty() ? conf.Keyrings : std::vector<std::string>{gpgKeyring};
  if (keyrings.empty()) return base::Fail(std::string(kNoKeyring));
  // Uses the configuration home read from scdaemon.conf, so the daemon looks for its keyrings
  // where that file points.
  auto store = config::StoreForConfigHome(conf.ConfigHome);
  if (!store) return ConfigDirError(base::Fail(store.error()));
  // Warns only when the home override came from scdaemon.conf itself; the comparison depends on
  // the exact source text.
  if (store->HomeOverride().Source == "tolvane-home in scdaemon.conf") printWarn(config::HomeOverrideWarning(*store));
  std::vector<gpg::ProviderEntry> entries;
  // Closes the providers in reverse order of opening. It is called on each exit once opening has
  // begun, and Close results are ignored because the outcome is already decided.
  auto closeAll = [&] {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) (void)it->Provider->Close();
  };
  for (const std::string& name : keyrings) {
    auto cfg = store->LoadKeyring(name);
    if (!cfg) {
      // The keyring that failed is not in entries yet, so this closes just those opened before it.
      closeAll();
      return base::Errorf("load keyring %q: %w", name, cfg.error());
    }
    keyring::krconfig::Options o;
    o.Store = *store;
    auto p = keyring::krconfig::Build(*cfg, o);
    if (!p) {
      closeAll();
      return base::Errorf("open keyring %q: %w", name, p.error());
    }
    gpg::ProviderEntry e;
    // Takes ownership from the build result; the entry is then moved into entries, where closeAll
    // can reach it.
    e.Provider = std::shared_ptr<keyring::Provider>(std::move(*p));
    e.Name = name;
    entries.push_back(std::move(e));
  }
  auto daemon = gpg::NewSCDaemonMulti(entries, gpg::FdReader(STDIN_FILENO), gpg::FdWriter(STDOUT_FILENO));
  // The status is kept so the providers can be closed before it is returned.
  base::Status st = daemon->Serve(base::Context::Background());
  closeAll();
  return st;
}

// The actions menu of a bare `gpg` in interactive runs; repeats until left.
base::Status browseGpgActions(CliRun& run) {
  GpgOptions& o = gpgOpts(run);
  const std::vector<selOption> actions = {{"Add keyring\xE2\x80\xA6", "gpg-install", ""},
                                          {"Sync keys", "gpg-sync", ""},
                                          {"Validate", "gpg-validate", ""},
                                          {"Validate and test", "gpg-validate-sv", ""},
                                          {"Remove\xE2\x80\xA6", "gpg-remove", ""}};
  for (;;) {
    // Back or abort leaves the menu; the screen's failure is returned.
    auto picked = selectFromList(run, "Actions", actions);
    if (!picked) return base::Fail(picked.error());
    if (picked->action != pickChosen) return {};
    const std::string a = picked->value;
    base::Status st;
    if (a == "gpg-install") {
      // Cleared so that install looks for the keyring in use or asks, instead of reusing the one
      // from an earlier pass.
      o.gpgKeyring.clear();
      st = runGpgInstall(*o.gpgInstallCmd, {});
    } else if (a == "gpg-sync") {
      st = runGpgSync(*o.gpgSyncCmd, {});
    } else if (a == "gpg-validate") {
      st = runGpgValidateTUI(*o.gpgValidateCmd, {});
    } else if (a == "gpg-validate-sv") {
      // On for this call only; if it stayed on, the plain Validate entry and the refresh below
      // would run the self-tests too.
      o.gpgTest = true;
      st = runGpgValidateTUI(*o.gpgValidateCmd, {});
      o.gpgTest = false;
    } else if (a == "gpg-remove") {
      st = runGpgRemove(*o.gpgRemoveCmd, {});
    }
    // An action's failure is shown and the menu goes on; only a failure of the menu itself ends
    // the loop with an error.
    if (!st) printError(st.error().Message());
    // Shows the checks again after install, sync or remove, since those may have changed them. The
    // validate entries have just printed theirs. The status is dropped because the failed checks
    // are already on screen.
    if (a != "gpg-validate" && a != "gpg-validate-sv") (void)runGpgValidateTUI(*o.gpgValidateCmd, {});
  }
}

// Bare `gpg`: the validate view, then the actions menu when interactive.
base::Status runGpgRoot(Command& cmd, const std::vector<std::string>& args) {
  CliRun& run = runOf(cmd);
  base::Status st = runGpgValidateTUI(cmd, args);
  // Scripts and --yes runs get the validate status as the command's result. In an interactive run
  // it is only printed, and the menu's result is returned instead.
  if (!isInteractive(run) || run.assumeYes) return st;
  if (!st) printError(st.error().Message());
  return browseGpgActions(run);
}

}  // namespace

// Builds the command tree, ties the flags to the run's options by address and records the commands
// that the menu calls. The options and the commands must therefore stay where they are for as long
// as the run is used.
void gpgCommands(CliRun& run, Command& root) {
  GpgOptions& o = gpgOpts(run);
  auto& g = root.AddCommand("gpg", "GPG scdaemon integration");
  g.Long =
      "Configure GPG to use tolvane as its smartcard daemon (scdaemon),\nso gpg, git, rpm, and other GPG-based tools "
      "sign with keyring keys.";
  g.GroupID = "drivers";
  g.Run = runGpgRoot;

  auto& inst = g.AddCommand("install", "Configure GPG to use tolvane as scdaemon");
  inst.Run = runGpgInstall;
  inst.Flags().String("keyring", 0, &o.gpgKeyring, "", "keyring name");
  // Kept because the menu and the driver installer call the handler directly and need a command
  // from which runOf can find the run.
  o.gpgInstallCmd = &inst;

  auto& rm = g.AddCommand("rm", "Restore GPG's stock scdaemon");
  rm.Aliases = {"remove"};
  rm.Run = runGpgRemove;
  o.gpgRemoveCmd = &rm;

  auto& status = g.AddCommand("status", "");
  status.Hidden = true;
  status.Run = runGpgStatus;

  auto& sync = g.AddCommand("sync", "Import public keys from the keyring into gpg");
  sync.Run = runGpgSync;
  o.gpgSyncCmd = &sync;
  sync.Flags().String("keyring", 0, &o.gpgKeyring, "", "keyring name (default: installed keyring)");

  auto& val = g.AddCommand("validate", "Validate the GPG scdaemon configuration");
  val.Aliases = {"test"};
  val.Run = runGpgValidateTUI;
  o.gpgValidateCmd = &val;
  val.Flags().Bool("test", 0, &o.gpgTest, false, "test sign, verify, decrypt, and derive with each key");
  // A second name for the same value, so either flag turns the self-tests on.
  val.Flags().Bool("signandverify", 0, &o.gpgTest, false, "alias for --test").Hidden = true;

  auto& d = g.AddCommand("daemon", "Run the scdaemon protocol on stdin/stdout");
  d.Hidden = true;
  d.Run = runGpgDaemon;
  d.Flags().String("keyring", 0, &o.gpgKeyring, "", "keyring name");
}

// The integration's entries in every run's registries and its reset step.
void gpgDriverStep(CliRun& run) {
  // The entries that capture the run do so by reference and run later, so the run must outlive
  // them. This one puts the keyring in the flag value and calls the install handler, just as `gpg
  // install --keyring` would.
  run.driverInstallers["gpg-scdaemon"] = [&run](const std::string& keyring) -> base::Status {
    GpgOptions& o = gpgOpts(run);
    o.gpgKeyring = keyring;
    std::vector<std::string> none;
    return runGpgInstall(*o.gpgInstallCmd, none);
  };
  // Removes the whole setup. The result tells whether public keys were left in GnuPG, not whether
  // anything was removed.
  keyHooks(run).removeGnuPGSetup = [&run]() -> base::Result<bool> {
    gpg::Status now = gpg::GetStatus();
    // Nothing to undo only if both are missing: a setup that counts as not installed but still
    // names a keyring is removed too.
    if (!now.Installed && now.Keyring.empty()) return false;
    // The public keys install imported stay in GnuPG's keyring (signatures
    // made with them still verify there), as `gpg rm` keeps them: say so.
    std::vector<std::string> kept;
    if (auto st = gpg::Remove(&kept); !st) return base::Fail(st.error());
    printSuccess(run, "Removed the GnuPG smart-card daemon setup.");
    bool keys = false;
    for (const std::string& k : kept) {
      printSuccessItem(run, "Kept " + k);
      // Recognised by the start of the text, so the wording gpg::Remove uses matters: an entry
      // starting "the public keys" makes the result true, and other entries leave it as it was.
      keys = keys || k.starts_with("the public keys");
    }
    return keys;
  };
  // Takes out one keyring by name. False means scdaemon.conf does not name it and nothing was
  // touched; true means it was removed.
  run.driverUninstallers["gpg-scdaemon"] = [](const std::string& keyring) -> base::Result<bool> {
    auto names = gpg::ReadKeyringsFromSCDConf(gpg::GnupgHome());
    if (std::find(names.begin(), names.end(), keyring) == names.end()) return false;
    if (auto st = gpg::RemoveKeyring(keyring); !st) return base::Fail(st.error());
    return true;
  };
}

}  // namespace tolvane::cli
