// Forms and the interaction policy: resolving a form from flags or the dialog,
// validators and the submit check, the console question before a destructive
// action, and the interactivity test.

#include "cmd/tolvane/cli/forms.h"

#include <unistd.h>

#include <algorithm>

#include "base/env.h"
#include "base/strings.h"

namespace tolvane::cli {

namespace {

fieldPtr newField(std::string label, fieldKind kind) {
  auto f = std::make_shared<field>();
  f->label = std::move(label);
  f->kind = kind;
  return f;
}

// {"File", "Key"} gives "File, Key"; an empty list gives an empty string.
std::string joinLabels(const std::vector<std::string>& labels) {
  std::string out;
  for (const std::string& l : labels) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Field constructors.

fieldPtr textField(std::string label, std::string* bound, bool required) {
  auto f = newField(std::move(label), fieldText);
  // The pointer is kept, not a copy of the text, so the bound variable must outlive the field.
  f->str = bound;
  f->required = required;
  return f;
}

// Leaves required false, so missing() never reports an empty password.
fieldPtr passwordField(std::string label, base::SecretString* bound) {
  auto f = newField(std::move(label), fieldPassword);
  // Typing stays within the reserved room: no reallocation leaves a copy.
  f->str = &bound->editable();
  return f;
}

fieldPtr selectField(std::string label, std::string* bound, std::vector<selOption> options, bool required) {
  auto f = newField(std::move(label), fieldSelect);
  f->str = bound;
  f->options = std::move(options);
  f->required = required;
  return f;
}

fieldPtr dynSelectField(std::string label, std::string* bound, std::string* depends,
                        std::function<std::vector<selOption>()> loader) {
  auto f = newField(std::move(label), fieldSelect);
  f->str = bound;
  // The loader takes no argument and must read the value it depends on itself; no method of form
  // uses this pointer.
  f->depends = depends;
  f->optsFunc = std::move(loader);
  f->required = true;
  return f;
}

fieldPtr boolField(std::string label, bool* bound) {
  auto f = newField(std::move(label), fieldToggle);
  // str stays null for a toggle, which is why missing() tests the kind and runValidators() passes
  // it over.
  f->boolp = bound;
  return f;
}

fieldPtr fileField(std::string label, std::string* bound, std::vector<std::string> exts) {
  auto f = newField(std::move(label), fieldFile);
  f->str = bound;
  f->exts = std::move(exts);
  f->required = true;
  return f;
}

fieldPtr dirField(std::string label, std::string* bound, bool required) {
  auto f = newField(std::move(label), fieldFolder);
  f->str = bound;
  f->required = required;
  return f;
}

fieldPtr saveFileField(std::string label, std::string* bound) {
  auto f = newField(std::move(label), fieldSave);
  f->str = bound;
  return f;
}

fieldPtr headingField(std::string label) { return newField(std::move(label), fieldHeading); }

fieldPtr keyField(std::string label, std::string* keyring, std::string* key,
                  std::function<std::vector<selOption>()> keyringList,
                  std::function<std::vector<selOption>(const std::string&)> keysFor, bool required) {
  auto f = newField(std::move(label), fieldKeyPicker);
  // missing() and runValidators() look at str alone, so for a key picker they judge the key and
  // not the keyring.
  f->str = key;
  f->keyringStr = keyring;
  f->keyringList = std::move(keyringList);
  f->keysFor = std::move(keysFor);
  f->required = required;
  return f;
}

// ---------------------------------------------------------------------------
// Resolution.

std::vector<std::string> form::missing() const {
  std::vector<std::string> out;
  for (const fieldPtr& f : fields) {
    if (!f || !f->required || f->kind == fieldToggle) continue;
    // Trimming serves the test only: " " counts as missing, while " k " stays as typed in the
    // bound variable.
    if (!f->str || base::TrimSpace(*f->str).empty()) out.push_back(f->label);
  }
  return out;
}

base::Status form::runValidators() const {
  for (const fieldPtr& f : fields) {
    // Optional fields are validated even when blank, so the validator of an optional field has to
    // accept an empty text.
    if (!f || !f->validate || !f->str) continue;
    // %w keeps the cause in the chain, so callers can still match it with Is() behind the label.
    if (auto st = f->validate(*f->str); !st) return base::Errorf("%s: %w", f->label, st.error());
  }
  return {};
}

std::string form::rerunCommand() const {
  return (cliRun->commandPath.empty() ? std::string("tolvane") : cliRun->commandPath) + " ... --yes";
}

base::Result<bool> form::resolve(bool action) {
  CliRun& r = *cliRun;
  FormOptions& o = formOpts(r);
  // An interactive run is settled inside this branch. Below it values come from flags alone, and
  // the checks go from missing values to validators to submitCheck, each able to count on the ones
  // before.
  if (isInteractive(r) && !r.assumeYes) {
    if (action || !missing().empty()) {
      auto submitted = run();
      if (!submitted) return base::Fail(submitted.error());
      if (!*submitted) {
        // Cancelling is the user's choice, not a mistake the usage would explain.
        if (action) return errCancelled();
        return false;
      }
    }
    // Needed even after a submitted dialog, which may still leave a required value blank.
    if (std::vector<std::string> m = missing(); !m.empty()) {
      if (!o.suppressCancelHelp) printUsage(r, help);
      return codedErrorf(kCodeUsage, "missing required: %s", joinLabels(m));
    }
    // Submitting the dialog is the confirmation: no console question here.
    if (auto st = runValidators(); !st) return base::Fail(st.error());
    return true;
  }

  if (std::vector<std::string> m = missing(); !m.empty()) {
    printUsage(r, help);
    // Say what would bring the form: never --json, and at a terminal the opt-in.
    const FormOptions& fo = formOpts(r);
    std::string suffix = " (run in a terminal, or pass them as flags)";
    // With --yes no dialog shows even at a terminal, so advice to run in one would mislead.
    if (r.assumeYes) {
      suffix = "";
    } else if (r.jsonOutput) {
      suffix = " (--json never prompts: pass them as flags)";
    } else if (fo.stdinIsTerminal && fo.stdinIsTerminal()) {
      suffix = " (pass them as flags, or set TOLVANE_INTERACTIVE=1 for the form)";
    }
    // No "... --yes" hint: --yes cannot stand in for a missing value, and the
    // usage just printed names the flags.
    return codedErrorf(kCodeUsage, "missing required flag(s): %s%s", joinLabels(m), suffix);
  }
  if (auto st = runValidators(); !st) return base::Fail(st.error());
  // Called here because no dialog was shown that could have applied it.
  if (submitCheck) {
    if (std::string reason = submitCheck(); !reason.empty()) return codedErrorf(kCodeUsage, "%s", reason);
  }
  // Asked last, so a user who answers yes is not then turned away by a usage error.
  if (action && destructive && !r.assumeYes) return confirmDestructive();
  return true;
}

base::Result<bool> form::run() {
  // Set before anything can fail, so the run counts as prompted even if no dialog comes up.
  cliRun->usedInteractivePrompt = true;
  FormOptions& o = formOpts(*cliRun);
  int w = terminalWidth();
  // 80 columns give 72, 30 give 30 (22 raised to the minimum) and 200 give 96 (192 cut to the
  // maximum). An unknown width is treated like 80 columns.
  int inner = w <= 0 ? 72 : std::clamp(w - 8, 30, 96);
  if (!o.newDialogModel) return base::Fail(std::string("the form dialog is not available in this build"));
  std::unique_ptr<formDialog> dlg = o.newDialogModel(title, fields, inner);
  if (!dlg) return base::Fail(std::string("the form dialog could not be made"));
  dlg->setSubmitCheck(submitCheck);
  dlg->setInitialFocus();
  // Ownership moves to the runner, so dlg is empty from here on and the outcome must be read from
  // the model handed back.
  auto final = o.runProgram(std::move(dlg));
  if (!final) return base::Fail(final.error());
  // If the runner ends on some other model the cast gives null, which counts as not submitted and
  // therefore as a cancel.
  const auto* shown = dynamic_cast<const formDialog*>(final->get());
  return shown != nullptr && shown->submitted();
}

base::Result<bool> form::confirmDestructive() {
  // Tested before asking: piped data must not be taken for an answer, and under --json the
  // question would land in the output on stdout.
  if (cliRun->jsonOutput || isatty(STDIN_FILENO) != 1) {
    return withHint(
        codedErrorf(kCodeNothingDone, "this removes state and cannot be undone; pass --yes to confirm"),
        {rerunCommand()});
  }
  std::string q = "  " + title + ". Continue? [y/N] ";
  std::fputs(q.c_str(), stdout);
  // The question has no line end, so a line-buffered stdout could hold it back while the read
  // below waits.
  std::fflush(stdout);
  if (answerIsYes(stdin)) return true;
  return errCancelled();
}

// ---------------------------------------------------------------------------
// The policy and its hooks.

base::Result<std::unique_ptr<tui::Model>> runProgramDefault(std::unique_ptr<tui::Model> m) {
  if (!m) return base::Fail(std::string("no screen to run"));
  // The program draws on the descriptor itself; text still in stdio's buffer would otherwise
  // surface later, in the wrong place.
  std::fflush(stdout);
  tui::ProgramOptions o;
  o.InputFd = STDIN_FILENO;
  o.OutputFd = STDOUT_FILENO;
  tui::Program p(*m, o);
  if (auto st = p.Run(); !st) return base::Fail(st.error());
  return m;
}

bool stdinIsConsole() { return isatty(STDIN_FILENO) == 1; }

bool interactiveOptIn(const FormOptions& o) {
  return o.interactiveSession || truthyEnv(base::Getenv("TOLVANE_INTERACTIVE"));
}

bool isInteractive(CliRun& run) {
  if (run.assumeYes || run.jsonOutput) return false;
  const FormOptions& o = formOpts(run);
  if (!interactiveOptIn(o)) return false;
  // The hook can be replaced and may be empty; calling an empty std::function throws, hence the
  // first test.
  return o.stdinIsTerminal && o.stdinIsTerminal();
}

bool answerIsYes(std::FILE* in) {
  std::string line;
  int c;
  // Stops at the first line end or at end of input, so "YES" without a line end still counts and
  // later lines are not looked at.
  while ((c = std::fgetc(in)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  // End of input before any character is a no.
  if (line.empty()) return false;
  std::string a = base::ToLowerASCII(base::TrimSpace(line));
  return a == "y" || a == "yes";
}

base::Status runFromMenu(CliRun& run, const std::function<base::Status()>& action) {
  struct Restore {
    FormOptions& o;
    // Initialised from o, so o must stay declared first. The earlier value is restored rather than
    // false, which keeps the setting on for an outer call when calls nest.
    bool saved = o.suppressCancelHelp;
    ~Restore() { o.suppressCancelHelp = saved; }
  } restore{formOpts(run)};
  restore.o.suppressCancelHelp = true;
  return action();
}

std::pair<int, int> terminalSize() {
  // With stdout piped to another program, stderr or stdin can still give the width of the
  // terminal.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
    int w = 0, h = 0;
    if (tui::WindowSize(fd, w, h) && w > 0) return {w, h};
  }
  return {0, 0};
}

int terminalWidth() { return terminalSize().first; }

}  // namespace tolvane::cli
