// The screens no command opens yet, one per run, for the tmux tests: each
// prints how it ended once it is gone.
//
//   tui_screens form | warn | keys | detail | banner-warn

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/tolvane/cli/screens/dialog.h"

namespace cli = tolvane::cli;
using cli::selOption;

namespace {

// The tests match these words in the printed act= field, so changing one breaks them. There is no
// default case, which lets the compiler warn about an enumerator without a word; the final return
// catches values outside the enum.
const char* actionName(cli::pickAction a) {
  switch (a) {
    case cli::pickChosen: return "chosen";
    case cli::pickBack: return "back";
    case cli::pickAborted: return "abort";
    case cli::pickDone: return "done";
    case cli::pickPrevKeyring: return "prev";
    case cli::pickNextKeyring: return "next";
  }
  return "?";
}

// Each entry is label, value and description. The values are the names that keysOf() understands.
std::vector<selOption> keyringsList() {
  return {{"alpha", "alpha", "file — /keys/alpha"}, {"beta", "beta", "file — /keys/beta"}, {"gamma", "gamma", "file"}};
}

// Any other name, gamma included, has no keys, which is how the tests reach the "No items."
// screen.
std::vector<selOption> keysOf(const std::string& kr) {
  if (kr == "alpha") return {{"release", "release", "RSA 3072 · expires 2031-01-01"}, {"nightly", "nightly", "P-256"}};
  if (kr == "beta") return {{"archive", "archive", "P-384"}};
  return {};
}

// The fields write through pointers into these locals, so the locals must outlive f.run(). The
// printed lines are what the tests read once the dialog is gone.
int form(cli::CliRun& run) {
  std::string file, keyring, key, format, output;
  tolvane::base::SecretString password;
  bool force = false;
  auto fileF = cli::fileField("File", &file, {});
  auto keyF = cli::keyField("Key", &keyring, &key, keyringsList, keysOf, true);
  // The first option has an empty value, so leaving it chosen prints FORMAT= with nothing after
  // it.
  auto formatF = cli::selectField("Format", &format,
                                  {{"Auto-detect", "", "Detect from the file contents"},
                                   {"Windows Authenticode (PE)", "pe", "Certificate Table signature"},
                                   {"PDF", "pdf", "CMS in ByteRange"}},
                                  false);
  auto outF = cli::saveFileField("Output", &output);
  outF->place = "sign in place";
  auto pwF = cli::passwordField("Password", &password);
  auto forceF = cli::boolField("Replace existing signature", &force);
  // Needs the cli:: qualifier, since this function is itself called form.
  cli::form f(run);
  f.title = "Sign file";
  // This is the order on screen. The tests reach a field by counting Up and Down presses, so
  // adding or moving one shifts their key sequences.
  f.fields = {fileF, keyF, formatF, outF, pwF, forceF};
  auto r = f.run();
  // An error is not the same as a cancelled dialog: the error exits with 1, while a cancel prints
  // SUBMITTED 0 and exits with 0.
  if (!r) {
    std::printf("ERROR %s\n", r.error().Message().c_str());
    return 1;
  }
  // Only the password's length is printed, so a test can check that it arrived without the text
  // showing on the terminal.
  std::printf("SUBMITTED %d\nFILE=%s\nKEY=%s/%s\nFORMAT=%s\nOUTPUT=%s\nPASSWORD-LENGTH=%zu\nFORCE=%d\n", *r ? 1 : 0,
              file.c_str(), keyring.c_str(), key.c_str(), format.c_str(), output.c_str(), password.size(),
              force ? 1 : 0);
  return 0;
}

// Either answer exits with 0; the yes or no is only in the printed line, and 1 is kept for a
// screen that failed.
int warn(cli::CliRun& run) {
  auto r = cli::confirmWarn(
      run,
      "Running the conformance tests replaces the key \"vectors\" of the remote keyring \"service\". The key that is "
      "there now cannot be recovered.");
  if (!r) {
    std::printf("ERROR %s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("CONTINUE %s\n", *r ? "yes" : "no");
  return 0;
}

// The keyring browser's loop: a key list per keyring, moving on with ‹ and ›.
int keys(cli::CliRun& run) {
  std::vector<selOption> rings = keyringsList();
  std::vector<selOption> menu = {{"Show details", "show", ""}, {"Export public key", "export", ""},
                                 {"Remove", "remove", "deletes the key from the keyring"}};
  size_t i = 0;
  while (true) {
    // The key list is fetched again on each pass, so it follows the current keyring, while the
    // menu stays the same for all of them.
    auto r = cli::selectFromKeyList(run, "Keys", keysOf(rings[i].Value), menu, rings[i].Label);
    if (!r) {
      std::printf("ERROR %s\n", r.error().Message().c_str());
      return 1;
    }
    if (r->action == cli::pickPrevKeyring) {
      // Adds the size first because i is unsigned and 0 - 1 would wrap. With three keyrings, going
      // back from 0 gives (0 + 3 - 1) % 3 = 2, so alpha leads to gamma.
      i = (i + rings.size() - 1) % rings.size();
      continue;
    }
    if (r->action == cli::pickNextKeyring) {
      // Wraps the other way: from gamma, (2 + 1) % 3 = 0 leads back to alpha.
      i = (i + 1) % rings.size();
      continue;
    }
    // Any action other than switching keyrings ends the loop, so leaving without a choice also
    // prints a PICK line and exits with 0.
    std::printf("PICK keyring=%s value=%s menu=%s act=%s\n", rings[i].Value.c_str(), r->value.c_str(),
                r->menuChoice.c_str(), actionName(r->action));
    return 0;
  }
}

int detail(cli::CliRun& run) {
  std::string body;
  // Sixty numbered lines are more than the test windows, at most 40 rows high, can show, so the
  // view has to scroll and a test can tell from the numbers which part is visible.
  for (int i = 1; i <= 60; ++i) body += "Line " + std::to_string(i) + " of the certificate details\n";
  auto r = cli::showDetail(run, "Key: release", body, {{"Export certificate", "export", ""}, {"Remove", "remove", ""}});
  if (!r) {
    std::printf("ERROR %s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("DETAIL act=%s chosen=%s\n", actionName(r->action), r->menuAction.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli::CliRun run;
  // The hooks are set before any mode runs, because the screens are reached through them. The
  // lambdas hold run by reference, which is valid since run lives until main returns.
  cli::formOpts(run).newDialogModel = [&run](const std::string& title, const std::vector<cli::fieldPtr>& fields,
                                             int inner) { return cli::newFormDialog(run, title, fields, inner); };
  cli::screenHooks(run).listPickerScreen = [&run](const std::string& title, const std::vector<selOption>& opts) {
    return cli::runListPicker(run, title, opts);
  };
  cli::screenHooks(run).detailViewScreen = [&run](const std::string& title, const std::string& body,
                                                  const std::vector<selOption>& menu) {
    return cli::runDetailView(run, title, body, menu);
  };
  // Without an argument the mode is empty, matches nothing below and ends at the usage line.
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "form") return form(run);
  if (mode == "warn") return warn(run);
  if (mode == "banner-warn") {
    // Must be set before warn() draws its screen; apart from the banner the run is the same as
    // warn.
    cli::dialogOpts(run).tuiBanner = "⚠ configuration home overridden by TOLVANE_HOME";
    return warn(run);
  }
  if (mode == "keys") return keys(run);
  if (mode == "detail") return detail(run);
  std::fprintf(stderr, "usage: tui_screens form|warn|banner-warn|keys|detail\n");
  // 2 marks a wrong call, apart from the 1 that a failed screen returns.
  return 2;
}
