// The pkcs11 command group: the module's location and status, configuration
// texts for the programs that load it, and the action menu.
#include "cmd/tolvane/cli/pkcs11/pkcs11cmd.h"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <cstdio>

#include "base/format.h"
#include "base/strings.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "drivers/ksp/ksp.h"
#include "drivers/pkcs11/daemon.h"
#include "drivers/pkcs11/module.h"
#include "version/version.h"

namespace tolvane::cli {

namespace p11 = drivers::pkcs11;

namespace {

// Drops the text in JSON mode, so the handlers can call it freely without mixing prose into the
// JSON answer on standard output. The string is written as it is, not as a printf format, so a "%"
// in a path is harmless.
void out(const CliRun& run, const std::string& s) {
  if (run.jsonOutput) return;
  std::fputs(s.c_str(), stdout);
}

// Any entry that stat reaches counts, a folder too. A dangling symbolic link or a path below an
// unreadable folder reads as not installed.
bool fileExistsAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A value of an OpenSSL configuration file: its parser expands "$", ends the
// value at "#" and takes quotes and backslashes as syntax, so those are escaped
// (a backslash is a file name character here, not a separator to convert).
std::string opensslConfValue(std::string_view s) {
  // Works byte by byte, which leaves UTF-8 names intact because the escaped characters are all
  // ASCII. For example /opt/a$b#1 becomes /opt/a\$b\#1; unescaped, the parser would look up a
  // variable and drop "#1".
  std::string r;
  for (char c : s) {
    if (c == '\\' || c == '$' || c == '#' || c == '"' || c == '\'') r += '\\';
    r += c;
  }
  return r;
}

// Asks the OpenSSL library this program runs with for its engines folder. The fixed folder is used
// when the library reports none or an empty one.
std::string opensslEnginePath() {
  const char* dir = OPENSSL_info(OPENSSL_INFO_ENGINES_DIR);
  return base::JoinPath(dir && *dir ? dir : "/usr/lib/x86_64-linux-gnu/engines-3", "pkcs11.so");
}

// ssh-agent's default allow-list of provider libraries.
bool sshAgentAllows(std::string_view path) {
  // The wildcard directly follows "lib", so the prefixes carry no closing slash. /usr/lib64/x.so
  // leaves "64/x.so" and passes, while /usr/library.so leaves "rary.so", has no slash and fails.
  for (std::string_view prefix : {"/usr/lib", "/usr/local/lib"}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    // "/usr/lib*/*": any folder whose name begins so, then anything below it.
    size_t slash = rest.find('/');
    // Something must follow the slash: "/usr/lib/" alone names a folder, not a library below it.
    if (slash != std::string_view::npos && slash + 1 < rest.size()) return true;
  }
  return false;
}

// The command to run sits in "#" lines, so the whole output can be saved unchanged as the
// provider's configuration. The path goes through ConfigFilePath before it is quoted, since the
// quotes must enclose the final form.
std::string jarsignerText(const std::string& path) {
  return "# Save as pkcs11.cfg, then run:\n"
         "#   jarsigner -keystore NONE -storetype PKCS11 \\\n"
         "#     -providerClass sun.security.pkcs11.SunPKCS11 \\\n"
         "#     -providerArg pkcs11.cfg app.jar <key-label>\n"
         "\n"
         "name = tolvane\n"
         "library = " +
         p11::QuoteArg(p11::ConfigFilePath(path)) + "\n";
}

// The path is shell-quoted because the line is meant to be pasted into a shell. $HOME stands in
// double quotes so that the shell still expands it.
std::string firefoxText(const std::string& path) {
  return "# modutil -dbdir \"sql:$HOME/.mozilla/firefox/<profile>\" -add tolvane -libfile " + base::ShellQuote(path) +
         "\n# Or: Firefox → Settings → Privacy & Security → Security Devices → Load\n";
}

// The sections form a chain: openssl_conf names openssl_init, its engines entry names
// engine_section, and that names pkcs11_section with the engine's library and our module. Renaming
// one link breaks the rest. The openssl_conf line must stay above the first bracketed header, as
// OpenSSL looks for it in the default section.
std::string opensslText(const std::string& path) {
  return "# Save as tolvane-openssl.cnf, then run OpenSSL with it, for example:\n"
         "#   OPENSSL_CONF=tolvane-openssl.cnf openssl pkeyutl -engine pkcs11 -keyform engine \\\n"
         "#     -inkey 'pkcs11:object=<key-label>;type=private' -sign -in digest.bin -out digest.sig\n"
         "openssl_conf = openssl_init\n"
         "\n"
         "[openssl_init]\n"
         "engines = engine_section\n"
         "\n"
         "[engine_section]\n"
         "pkcs11 = pkcs11_section\n"
         "\n"
         "[pkcs11_section]\n"
         "engine_id = pkcs11\n"
         "dynamic_path = " +
         opensslConfValue(opensslEnginePath()) +
         "\n"
         "MODULE_PATH = " +
         opensslConfValue(path) +
         "\n"
         "init = 0\n";
}

// The same path is quoted in two ways: for the shell in the ssh-add line, and as a configuration
// argument in the PKCS11Provider line.
std::string sshText(const std::string& path) {
  std::string s = "ssh-add -s " + base::ShellQuote(path) + "\n# Or in ~/.ssh/config:\nHost *\n    PKCS11Provider " +
                  p11::QuoteArg(path) + "\n";
  // The hint appears only for a path outside the agent's default list. With /opt/tolvane/x.so it
  // is added, with /usr/lib/x.so the text ends after the PKCS11Provider line.
  if (!sshAgentAllows(path)) {
    s += "# ssh-agent loads PKCS#11 providers only from /usr/lib*/* and /usr/local/lib*/*:\n"
         "# install the module there, or start the agent with: ssh-agent -P " +
         base::ShellQuote(path) + "\n";
  }
  return s;
}

std::string pkcs11ToolText(const std::string& path) {
  std::string m = base::ShellQuote(path);
  return "pkcs11-tool --module " + m + " -L   # list slots\npkcs11-tool --module " + m + " -O   # list objects\n";
}

// The caller passes in the result of its own file check, so runPkcs11 bases its text and its JSON
// on one and the same test. The build hint is left out when the block is shown again from the
// menu.
void printInstalledLines(CliRun& run, const std::string& path, bool installed, bool buildHint) {
  if (!installed) {
    printWarn("PKCS#11 module not installed");
    out(run, base::Sprintf("      %s %s\n", p11Label.Render("expected"), path));
    if (buildHint) out(run, base::Sprintf("      %s build with: %s\n", p11Dim.Render("→"), p11::kModuleBuildCommand));
    return;
  }
  printSuccess(run, "PKCS#11 module installed");
  out(run, base::Sprintf("      %s %s\n", p11Label.Render("path"), path));
}

}  // namespace

// Built on the first call and shared from then on. The value field is what --app is compared with,
// what completion offers and what the pick-list returns, so a new application needs only an entry
// here, plus its name in the --app help and error texts.
const std::vector<p11AppConfig>& p11Apps() {
  static const std::vector<p11AppConfig> apps = {
      {"Java / jarsigner", "jarsigner", "PKCS#11 provider configuration file", jarsignerText},
      {"Firefox / NSS", "firefox", "Register module with modutil or Firefox UI", firefoxText},
      {"OpenSSL", "openssl", "Engine configuration", opensslText},
      {"SSH", "ssh", "ssh-agent integration", sshText},
      {"pkcs11-tool", "pkcs11-tool", "OpenSC testing tool", pkcs11ToolText},
  };
  return apps;
}

command::Completions completePkcs11App(Command&, const std::vector<std::string>&, std::string_view) {
  command::Completions c;
  // A tab parts the value from its description, as in "ssh", tab, "ssh-agent integration".
  for (const auto& a : p11Apps()) c.Entries.push_back(a.value + "\t" + a.desc);
  c.Directive = command::kDirectiveNoFileComp;
  return c;
}

base::Status runPkcs11(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  const std::string path = p11::ModulePath();
  const bool installed = fileExistsAt(path);
  // JSON mode answers and returns before the menu, so a script is never asked anything here.
  if (run.jsonOutput) {
    base::Json j = base::Json::object();
    j["installed"] = installed;
    j["path"] = path;
    printJSON(run, std::move(j));
    return {};
  }
  out(run, "\n");
  printInstalledLines(run, path, installed, true);
  out(run, "\n");
  // The menu's status becomes the command's own. With assumeYes set, the command stops after the
  // status lines even in an interactive run.
  if (isInteractive(run) && !run.assumeYes) return browsePkcs11Actions(run);
  return {};
}

void restartKeyringDaemons() {
  // The two daemons are stopped independently: a failure of the first is printed and the second is
  // still tried.
  if (auto st = p11::StopDaemon(); !st) printWarn(base::Sprintf("PKCS#11 daemon: %v", st.error()));
  drivers::ksp::Request r;
  r.Op = "shutdown";
  r.Version = drivers::ksp::DaemonVersion;
  std::string line = drivers::ksp::EncodeRequest(r);
  // EncodeRequest may end its text with a newline; one is removed, so the pipe call gets the bare
  // line. The empty check must come first, because back() on an empty string is undefined.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (auto st = p11::StopPipeDaemon(drivers::ksp::pipeName(), line); !st) {
    printWarn(base::Sprintf("key storage daemon: %v", st.error()));
  }
}

void printPkcs11Status(CliRun& run) {
  const std::string path = p11::ModulePath();
  out(run, "\n  " + p11Header.Render("PKCS#11 module") + "\n\n");
  printInstalledLines(run, path, fileExistsAt(path), false);
  out(run, "\n");
}

// Loops until the user leaves the list, which counts as success; only a failing list itself ends
// it with an error. The handlers run through the command records in Pkcs11Options, so
// pkcs11Commands must have filled those pointers beforehand.
base::Status browsePkcs11Actions(CliRun& run) {
  Pkcs11Options& o = pkcs11Opts(run);
  static const std::vector<selOption> actions = {
      {"Generate app config…", "pkcs11-config", ""},
      {"Validate", "pkcs11-validate", ""},
      {"Validate and test", "pkcs11-validate-sv", ""},
  };
  for (;;) {
    auto picked = selectFromList(run, "Actions", actions);
    if (!picked) return base::Fail(picked.error());
    if (picked->action != pickChosen) return {};
    const std::string choice = picked->value;
    base::Status st;
    if (choice == "pkcs11-config") {
      // Emptied so that runPkcs11Config asks for the application each time instead of reusing a
      // value left from --app.
      o.p11App.clear();
      st = runPkcs11Config(*o.pkcs11ConfigCmd, {});
    } else if (choice == "pkcs11-validate") {
      st = runPkcs11Test(*o.pkcs11ValidateCmd, {});
    } else if (choice == "pkcs11-validate-sv") {
      // The handler takes its mode from the shared flag, not from an argument. It is reset
      // afterwards, or a later plain "Validate" in the same menu would also sign with the keys.
      o.p11Test = true;
      st = runPkcs11Test(*o.pkcs11ValidateCmd, {});
      o.p11Test = false;
    }
    // A failed action is printed and the menu goes on, so one error does not end the session.
    if (!st) printError(errMessage(st.error()));
    if (choice != "pkcs11-validate" && choice != "pkcs11-validate-sv") printPkcs11Status(run);
  }
}

base::Status runPkcs11Config(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  const std::string path = p11::ModulePath();
  std::string app = pkcs11Opts(run).p11App;
  if (app.empty()) {
    // Without a terminal to ask on, a missing --app is an error rather than a silent default.
    if (!isInteractive(run)) return base::Fail("--app is required (jarsigner, firefox, openssl, ssh, pkcs11-tool)");
    std::vector<selOption> opts;
    for (const auto& a : p11Apps()) opts.push_back({a.label, a.value, a.desc});
    auto picked = selectFromList(run, "Generate config for", opts);
    if (!picked) return base::Fail(picked.error());
    // Leaving the list without a choice is no error and prints nothing.
    if (picked->action != pickChosen) return {};
    app = picked->value;
  }
  // The match is exact and case-sensitive: "ssh" is found, "SSH" falls through to the error at the
  // end. A name picked from the list matches by construction.
  for (const auto& a : p11Apps()) {
    if (a.value != app) continue;
    if (run.jsonOutput) {
      // The envelope carries what the text shows.
      base::Json j = base::Json::object();
      j["app"] = app;
      j["modulePath"] = path;
      j["config"] = a.generate(path);
      printJSON(run, std::move(j));
      return {};
    }
    out(run, a.generate(path));
    return {};
  }
  return base::Fail(base::Sprintf("unknown app %q", app));
}

// Runs before "pkcs11_daemon", which adds the daemon to this group.
// The daemon command lives in a file nothing else calls into: this reference
// keeps it in every program (and test) that links the group from the archive.
[[gnu::used]] static const auto kPkcs11DaemonRun = &runPkcs11Daemon;

void pkcs11Commands(CliRun& run, Command& root) {
  // Set only while empty, because the daemon's registration does the same and whichever runs first
  // decides.
  if (p11::DaemonVersion.empty()) p11::DaemonVersion = std::string(version::Version);
  // An existing group is reused, so both registrations add to one record. The help text and the
  // handler are set either way.
  Command* group = root.FindChild("pkcs11");
  if (!group) group = &root.AddCommand("pkcs11", "PKCS#11 shared library integration");
  group->GroupID = "drivers";
  group->Long =
      "Show the PKCS#11 shared library path, generate configuration for\napplications, or verify the module "
      "works.\n\nThe PKCS#11 module exposes all configured keyrings as slots so external\napplications (Java, "
      "Firefox, OpenSSL, SSH) can use your signing keys.";
  group->Run = runPkcs11;
  pkcs11Opts(run).pkcs11Cmd = group;

  auto& config = group->AddCommand("config", "Generate application configuration for the PKCS#11 module");
  config.Flags().String("app", 0, &pkcs11Opts(run).p11App, "", "application (jarsigner, firefox, openssl, ssh, pkcs11-tool)");
  config.Run = runPkcs11Config;
  config.RegisterFlagCompletion("app", completePkcs11App);
  pkcs11Opts(run).pkcs11ConfigCmd = &config;

  auto& validate = group->AddCommand("validate", "Verify the PKCS#11 module loads and lists keys");
  validate.Aliases = {"test"};
  validate.Flags().Bool("test", 0, &pkcs11Opts(run).p11Test, false,
                        "sign and verify a test message with each key of every keyring (remote and hardware keys "
                        "included), and test the module itself");
  // Bound to the same variable as --test, so either spelling turns the test on. Their defaults
  // must stay equal, since both describe one value.
  validate.Flags().Bool("signandverify", 0, &pkcs11Opts(run).p11Test, false, "alias for --test").Hidden = true;
  validate.Run = runPkcs11Test;
  pkcs11Opts(run).pkcs11ValidateCmd = &validate;

  // Runs the same handler as validate but declares no flags, so it offers no way to request the
  // signing test.
  auto& health = group->AddCommand("health", "");
  health.Hidden = true;
  health.Run = runPkcs11Test;
  pkcs11Opts(run).pkcs11TestCmd = &health;

  auto& worker = group->AddCommand("_validate-worker", "");
  worker.Hidden = true;
  // The worker declares both spellings again because flags belong to the command they are added
  // to, and those of validate do not reach its sibling.
  worker.Flags().Bool("test", 0, &pkcs11Opts(run).p11Test, false, "");
  worker.Flags().Bool("signandverify", 0, &pkcs11Opts(run).p11Test, false, "").Hidden = true;
  worker.Run = runPkcs11Worker;
  pkcs11Opts(run).pkcs11WorkerCmd = &worker;
}

}  // namespace tolvane::cli
