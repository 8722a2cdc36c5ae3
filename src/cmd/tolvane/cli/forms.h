// Forms: the values a command needs from its user, as fields bound to the same
// variables its flags fill, and the one interaction policy that decides whether
// a terminal dialog is shown or the values come from flags alone. Also the
// interactivity test, the terminal size, and the two replaceable hooks through
// which every screen runs (runProgram) and standard input is judged
// (stdinIsTerminal).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "cli/core/cli.h"
#include "cli/core/stdin_secret.h"
#include "tui/tui.h"

namespace tolvane::cli {

// One entry of a select, a pick-list, a menu or a completion list: Value is
// stored, Label shown, Desc an optional second line.
struct selOption {
  std::string Label;
  std::string Value;
  std::string Desc;

  friend bool operator==(const selOption&, const selOption&) = default;
};

enum fieldKind : int {
  fieldText = 0,
  fieldPassword = 1,
  fieldSelect = 2,
  fieldToggle = 3,
  fieldFile = 4,
  fieldFolder = 5,
  fieldSave = 6,
  fieldHeading = 7,
  fieldKeyPicker = 8,
};

// One row of a form. The variables it points to belong to the command.
struct field {
  std::string label;
  fieldKind kind = fieldText;
  std::string* str = nullptr;  // every kind but toggle and heading; the key of a key picker
  bool* boolp = nullptr;       // toggle
  std::vector<selOption> options;
  // Loads a select's options anew each time its list opens.
  std::function<std::vector<selOption>()> optsFunc;
  // The value the loaded options depend on; carried for the dialog's callers.
  std::string* depends = nullptr;
  bool required = false;
  std::function<base::Status(const std::string&)> validate;
  std::string place;               // placeholder
  std::vector<std::string> exts;   // a file field's allowed extensions (".pem"); empty: any
  std::function<void()> onSelect;  // after the dialog sets or clears the value
  std::function<bool()> disabledFunc;
  std::string note;
  bool noteWarn = false;
  bool spaceBefore = false;
  // Key picker only.
  std::string* keyringStr = nullptr;
  std::function<std::vector<selOption>()> keyringList;
  std::function<std::vector<selOption>(const std::string& keyring)> keysFor;

  bool disabled() const { return disabledFunc && disabledFunc(); }
};

using fieldPtr = std::shared_ptr<field>;

fieldPtr textField(std::string label, std::string* bound, bool required);
fieldPtr passwordField(std::string label, base::SecretString* bound);
fieldPtr selectField(std::string label, std::string* bound, std::vector<selOption> options, bool required);
fieldPtr dynSelectField(std::string label, std::string* bound, std::string* depends,
                        std::function<std::vector<selOption>()> loader);
fieldPtr boolField(std::string label, bool* bound);
fieldPtr fileField(std::string label, std::string* bound, std::vector<std::string> exts);
fieldPtr dirField(std::string label, std::string* bound, bool required);
fieldPtr saveFileField(std::string label, std::string* bound);
fieldPtr headingField(std::string label);
fieldPtr keyField(std::string label, std::string* keyring, std::string* key,
                  std::function<std::vector<selOption>()> keyringList,
                  std::function<std::vector<selOption>(const std::string&)> keysFor, bool required);

// The values of one command run. Resolution: Result false = do not proceed,
// without error; a failure is the error to return.
struct form {
  explicit form(CliRun& run) : cliRun(&run) {}

  // The run whose values the form collects and whose policy decides.
  CliRun* cliRun;
  std::string title;
  std::vector<fieldPtr> fields;
  // Empty: the form may be submitted; otherwise the reason why not.
  std::function<std::string()> submitCheck;
  // The command whose help is printed when values are missing or the dialog is cancelled.
  Command* help = nullptr;
  // Removes state: asks before acting outside interactive runs.
  bool destructive = false;

  // For forms that act when submitted: the dialog always shows in an interactive
  // run, and a destructive form is confirmed.
  [[nodiscard]] base::Result<bool> confirm() { return resolve(true); }
  // For forms that only collect values: the dialog shows only when a required
  // value is missing.
  [[nodiscard]] base::Result<bool> prompt() { return resolve(false); }
  [[nodiscard]] base::Result<bool> resolve(bool action);

  // Labels of required fields (toggles aside) whose text is absent or blank.
  std::vector<std::string> missing() const;
  // The first validator failure as "label: cause".
  [[nodiscard]] base::Status runValidators() const;
  // Shows the dialog through runProgram; whether it was submitted.
  [[nodiscard]] base::Result<bool> run();
  // Asks "  <title>. Continue? [y/N] " on the console; NOTHING_DONE without one
  // or under --json, CANCELLED unless the answer is yes.
  [[nodiscard]] base::Result<bool> confirmDestructive();
  // The hint of flag-only failures: "<command path> ... --yes".
  std::string rerunCommand() const;
};

// ---------------------------------------------------------------------------
// The dialog seam. The form dialog screen implements formDialog and fills
// newDialogModel of every new run; forms make it through the hook and run it
// through runProgram, so either can be replaced (tests, other front ends).

class formDialog : public tui::Model {
 public:
  virtual void setSubmitCheck(std::function<std::string()> check) = 0;
  virtual void setInitialFocus() = 0;
  virtual bool submitted() const = 0;
};

using dialogFactory = std::function<std::unique_ptr<formDialog>(const std::string& title,
                                                                const std::vector<fieldPtr>& fields, int innerWidth)>;

// Runs one screen to completion and gives back its final state (which may be
// another model than the one passed in).
using programRunner = std::function<base::Result<std::unique_ptr<tui::Model>>(std::unique_ptr<tui::Model>)>;
// Keys from standard input, drawing in place on standard output.
base::Result<std::unique_ptr<tui::Model>> runProgramDefault(std::unique_ptr<tui::Model> m);

// Whether standard input is a console.
bool stdinIsConsole();

// The screens and the interaction policy's settings of a run.
struct FormOptions {
  // Empty until the dialog screen is linked in: an interactive form then fails
  // with an error saying so.
  dialogFactory newDialogModel;
  programRunner runProgram = runProgramDefault;
  std::function<bool()> stdinIsTerminal = stdinIsConsole;
  // Missing values after a dialog print no help (menus); a cancelled dialog
  // never does.
  bool suppressCancelHelp = false;
  // Set by the terminal interface, whose session stands in for the opt-in.
  bool interactiveSession = false;
};
inline FormOptions& formOpts(CliRun& run) { return run.group<FormOptions>(); }

// ---------------------------------------------------------------------------
// The interaction policy.


// No --yes, no --json, TOLVANE_INTERACTIVE true and standard input a console,
// tested in that order.
bool isInteractive(CliRun& run);
bool interactiveOptIn(const FormOptions& o);
// Reads one line: true for "y" or "yes" (trimmed, any case).
bool answerIsYes(std::FILE* in);
// Runs `action` with suppressCancelHelp set, restoring it on every way out.
[[nodiscard]] base::Status runFromMenu(CliRun& run, const std::function<base::Status()>& action);

// The console size of standard output, standard error or standard input, the
// first that answers with a width; (0, 0) when none does.
std::pair<int, int> terminalSize();
int terminalWidth();

}  // namespace tolvane::cli
