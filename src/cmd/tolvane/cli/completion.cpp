// Flag value completion. The keyring lists come from the pick-lists, so one
// keyring that hangs costs at most pickListTimeout and is left out; while a
// completion function runs, no trust question can be asked.

#include "cmd/tolvane/cli/completion.h"

#include <initializer_list>

#include "cli/command/scripts.h"

namespace tolvane::cli {

namespace {

using command::CompletionFunc;
using command::kDirectiveNoFileComp;

// Wraps a finished list with the directive that keeps the shell from offering file names. An empty
// list is wrapped as well, so having nothing to suggest does not turn into a list of files.
Completions noFiles(std::vector<std::string> entries) {
  Completions c;
  c.Entries = std::move(entries);
  c.Directive = kDirectiveNoFileComp;
  return c;
}

// Keeps the trust question away for the time of one completion function
// (restored afterwards, so a test running several commands in one process
// sees the usual decision again).
class noTrustQuestions {
 public:
  // The old value is saved in the initializer list, before the body overwrites it. Saving a value
  // rather than resetting to false lets guards nest: an inner one restores true, and the outer one
  // restores what was there first.
  explicit noTrustQuestions(PickOptions& opts) : opts_(opts), saved_(opts.neverAskTrust) { opts_.neverAskTrust = true; }
  ~noTrustQuestions() { opts_.neverAskTrust = saved_; }
  // A copy would restore the flag a second time when it is destroyed, possibly while another guard
  // still needs it set.
  noTrustQuestions(const noTrustQuestions&) = delete;
  noTrustQuestions& operator=(const noTrustQuestions&) = delete;

 private:
  PickOptions& opts_;
  bool saved_;
};

// Shared by the keyring completions, which differ only in the filter. The guard is a named local,
// so it lasts until the list in the return statement has been built; as an unnamed temporary it
// would end at once and the question could come up.
Completions keyringsWith(Command& cmd, const capFilter& filter) {
  CliRun& run = runOf(cmd);
  noTrustQuestions guard(pickOpts(run));
  return noFiles(keyringCompletions(run, filter));
}

Completions keysOf(Command& cmd, bool signingOnly) {
  CliRun& run = runOf(cmd);
  noTrustQuestions guard(pickOpts(run));
  // The keyring the command would use: the one on the line, else the one in use.
  std::string name = keyringFromFlags(cmd);
  // An empty flag value counts as no flag, so the keyring in use stands in for it.
  if (name.empty()) name = keyringInUse();
  return noFiles(selOptionsToCompletions(signingOnly ? signingKeyOptions(run, name) : keyObjectOptions(run, name)));
}

// The configured keyrings by name, for a command whose argument is one; none
// is built (a keyring that does not open now may be the one to choose).
Completions configuredKeyringArgument(Command&, const std::vector<std::string>& args, std::string_view) {
  // The command takes one keyring name; once it is on the line, nothing more is suggested.
  if (!args.empty()) return noFiles({});
  std::vector<std::string> names;
  // A configuration that cannot be listed yields no suggestions instead of an error, which would
  // otherwise land in the middle of the user's typing.
  if (auto list = config::DefaultStore().ListKeyrings()) {
    for (const config::KeyringConfig& k : *list) names.push_back(k.Name);
  }
  return noFiles(std::move(names));
}

// The command at `path` (names below the root, space-separated), or null.
Command* find(Command& root, std::string_view path) {
  // Walks down one name at a time. For "keyring list" the first pass takes characters 0 to 6 and
  // moves the start to 8, the second takes "list" and moves it to 13, past the end. An empty path
  // gives the root itself, and a name that is not found makes the pointer null, which ends the
  // loop.
  Command* c = &root;
  size_t start = 0;
  while (c && start < path.size()) {
    size_t end = path.find(' ', start);
    if (end == std::string_view::npos) end = path.size();
    c = c->FindChild(path.substr(start, end - start));
    start = end + 1;
  }
  return c;
}

// One flag completion: the command's path as find reads it, the flag's name without dashes, and
// the function that lists its values. The views do not own their text, so rows are built from
// string literals.
struct Row {
  std::string_view path;
  std::string_view flag;
  CompletionFunc fn;
};

void attach(Command& root, std::initializer_list<Row> rows) {
  for (const Row& r : rows) {
    // A row whose command is not in the tree is skipped silently. That lets a table name commands
    // that may be absent, but a misspelled path also goes unnoticed and just leaves the flag
    // without completion.
    if (Command* c = find(root, r.path)) c->RegisterFlagCompletion(r.flag, r.fn);
  }
}

}  // namespace

// Turns form options into completion entries, with a tab between the value to insert and its
// description. An option with an empty value is dropped, since choosing it would insert nothing.
std::vector<std::string> selOptionsToCompletions(const std::vector<selOption>& options) {
  std::vector<std::string> out;
  for (const selOption& o : options) {
    if (o.Value.empty()) continue;
    out.push_back(o.Desc.empty() ? o.Value : o.Value + "\t" + o.Desc);
  }
  return out;
}

// Does not hold back the trust question itself; a completion function has to have its guard in
// place before calling this, as keyringsWith does.
std::vector<std::string> keyringCompletions(CliRun& run, const capFilter& filter) {
  std::vector<std::string> out;
  for (const selOption& o : keyringOptions(run, filter)) {
    out.push_back(o.Desc.empty() ? o.Value : o.Value + "\t" + o.Desc);
  }
  return out;
}

// Tries "keyring" before "name", the flag health uses for its keyring. A flag that exists but is
// empty does not end the search, and an empty result means the line names no keyring.
std::string keyringFromFlags(Command& cmd) {
  for (std::string_view name : {"keyring", "name"}) {
    if (const command::Flag* f = cmd.LookupFlag(name)) {
      if (std::string v = f->Val->String(); !v.empty()) return v;
    }
  }
  return "";
}

Completions completeKeyringNames(Command& cmd, const std::vector<std::string>&, std::string_view) {
  return keyringsWith(cmd, {});
}

Completions completeSigningKeyrings(Command& cmd, const std::vector<std::string>&, std::string_view) {
  return keyringsWith(cmd, [](const keyring::Capabilities& c) { return c.Sign; });
}

Completions completeKeyCreationKeyrings(Command& cmd, const std::vector<std::string>&, std::string_view) {
  return keyringsWith(cmd, [](const keyring::Capabilities& c) { return c.KeyCreation; });
}

Completions completeKeyImportKeyrings(Command& cmd, const std::vector<std::string>&, std::string_view) {
  return keyringsWith(cmd, [](const keyring::Capabilities& c) { return c.KeyImport; });
}

Completions completeKeyNames(Command& cmd, const std::vector<std::string>&, std::string_view) {
  return keysOf(cmd, false);
}

Completions completeSigningKeyNames(Command& cmd, const std::vector<std::string>&, std::string_view) {
  return keysOf(cmd, true);
}

// Suggests the parameter sets for the keyring on the line. Unlike keysOf it does not fall back to
// the keyring in use, so an empty name is passed on when no flag is given. The values go out
// without descriptions.
Completions completeAlgorithm(Command& cmd, const std::vector<std::string>&, std::string_view) {
  CliRun& run = runOf(cmd);
  noTrustQuestions guard(pickOpts(run));
  std::vector<std::string> out;
  for (const selOption& o : parameterSetOptions(run, keyringFromFlags(cmd))) out.push_back(o.Value);
  return noFiles(std::move(out));
}

Completions completeFormat(Command&, const std::vector<std::string>&, std::string_view) {
  return noFiles(selOptionsToCompletions(signingFormatOptions()));
}

// In these fixed lists the text before the tab is the value put on the line, so it must match what
// the flag accepts; the text after it is for display.
Completions completeKeyringType(Command&, const std::vector<std::string>&, std::string_view) {
  return noFiles({"file\tLocal PKCS#12/PEM/PKCS#8 key files", "zolhsm\tSablewick (cloud or on-prem HSM)",
                  "pkcs11\tHardware token or HSM"});
}

Completions completeGitFormat(Command&, const std::vector<std::string>&, std::string_view) {
  return noFiles({"x509\tX.509 / CMS signature", "openpgp\tOpenPGP signature"});
}

Completions completeAuthMethod(Command&, const std::vector<std::string>&, std::string_view) {
  return noFiles({"device\tDevice Authorization (OAuth)", "password\tPassword (OAuth)", "jwt\tService Account (JWT)",
                  "apikey\tAPI Key"});
}

Completions completeTraceCategory(Command&, const std::vector<std::string>&, std::string_view) {
  return noFiles({"api", "http", "sign", "keyring", "git", "gpg"});
}

Completions completeVectorAlgo(Command&, const std::vector<std::string>&, std::string_view) {
  return noFiles({"RSA", "ECDSA", "EdDSA", "ML-DSA", "SLH-DSA"});
}

// Needs the command tree to be built already, because the lookups below walk the commands present
// at this moment and pass over missing ones.
void registerCompletions(CliRun& run) {
  Command& root = run.root();
  root.RegisterCompletionScript("bash", command::BashCompletionScript);
  root.RegisterCompletionScript("zsh", command::ZshCompletionScript);
  root.RegisterCompletionScript("fish", command::FishCompletionScript);
  root.RegisterCompletionScript("powershell", command::PowerShellCompletionScript);

  // The function chosen decides which keyrings or keys are offered: sign asks for keyrings that
  // can sign and for signing keys, generate for keyrings that can create keys, while verify takes
  // keyrings and keys without such a test.
  attach(root, {
      {"sign", "keyring", completeSigningKeyrings},
      {"sign", "key", completeSigningKeyNames},
      {"sign", "format", completeFormat},
      {"verify", "keyring", completeKeyringNames},
      {"verify", "key", completeKeyNames},
      {"verify", "format", completeFormat},
      {"keyring", "keyring", completeKeyringNames},
      {"keyring", "key", completeKeyNames},
      {"keyring list", "keyring", completeKeyringNames},
      {"keyring list", "key", completeKeyNames},
      {"keyring show", "keyring", completeKeyringNames},
      {"keyring show", "key", completeKeyNames},
      {"generate", "keyring", completeKeyCreationKeyrings},
      {"generate", "algorithm", completeAlgorithm},
      {"remove", "keyring", completeKeyringNames},
      {"remove", "key", completeKeyNames},
      {"keyring import", "keyring", completeKeyImportKeyrings},
      {"keyring rm", "keyring", completeKeyringNames},
      {"keyring add", "type", completeKeyringType},
      {"keyring add", "auth-method", completeAuthMethod},
      {"git install", "keyring", completeSigningKeyrings},
      {"git install", "key", completeSigningKeyNames},
      {"git install", "format", completeGitFormat},
      {"gpg install", "keyring", completeKeyringNames},
      {"gpg sync", "keyring", completeKeyringNames},
      {"gpg daemon", "keyring", completeKeyringNames},
      {"inspect", "format", completeFormat},
      {"health", "name", completeKeyringNames},
      {"trace", "cat", completeTraceCategory},
      {"vector-tests", "keyring", completeKeyringNames},
      {"vector-tests", "key", completeKeyNames},
      {"vector-tests", "algo", completeVectorAlgo},
  });
  // These two take the keyring as a positional argument, which is completed through the command
  // and not through a flag. "keyring rm" also has a row above, for its --keyring flag.
  for (std::string_view path : {"keyring use", "keyring rm"}) {
    if (Command* c = find(root, path)) c->ValidArgsFunction = configuredKeyringArgument;
  }
  // Taken from the tree now, so an export subcommand added later is covered too.
  if (Command* exp = find(root, "export")) {
    // Covers the direct children of export, each getting the same pair of completions.
    for (Command* sub : exp->Commands()) {
      sub->RegisterFlagCompletion("keyring", completeKeyringNames);
      sub->RegisterFlagCompletion("key", completeKeyNames);
    }
  }
  registerPlatformCompletions(root);
}

// Uses the same skipping lookup, so in a tree without the ksp commands this registers nothing.
void registerPlatformCompletions(Command& root) {
  attach(root, {
      {"ksp install", "keyring", completeKeyringNames},
      {"ksp sync", "keyring", completeKeyringNames},
      {"ksp test", "keyring", completeKeyringNames},
      {"ksp daemon", "keyring", completeKeyringNames},
  });
}

}  // namespace tolvane::cli
