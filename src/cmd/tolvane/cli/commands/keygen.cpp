// generate, keyring import and remove: the commands that change the keys a
// keyring holds. Each changes the keyring through one provider call; removal
// finds the key first (label, ID, fingerprint), deletes it by its ID, and only
// then drops the git signing records that used it.

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "cli/core/stdin_secret.h"
#include "cmd/tolvane/cli/commands/keyringcmds.h"
#include "cmd/tolvane/cli/commands/keyringcmds_internal.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/spinner.h"

namespace tolvane::cli {

namespace {

// Returns a loader that lists the keyrings whose capabilities pass cap. The listing happens when
// the loader is called, and run is held by reference, so the loader must not outlive it.
keyringLoader keyringsThat(CliRun& run, bool (*cap)(const keyring::Capabilities&)) {
  return [&run, cap] { return keyringOptions(run, [cap](const keyring::Capabilities& c) { return cap(c); }); };
}
bool canCreate(const keyring::Capabilities& c) { return c.KeyCreation; }
bool canImport(const keyring::Capabilities& c) { return c.KeyImport; }

// Turns a declined form into errCancelled, so a caller that returns on failure stops before it
// touches the keyring.
base::Status mustSubmit(form& f) {
  auto r = f.confirm();
  if (!r) return base::Fail(r.error());
  if (!*r) return errCancelled();
  return {};
}

base::Status runKeyringGenerate(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  KeyringOptions& opts = keyringOpts(run);
  keyringLoader creatable = keyringsThat(run, canCreate);
  if (opts.genName.empty()) {
    // Runs only when no keyring was named, and looks for one that can create keys. A failure ends
    // the command before the form is built.
    if (auto st = useKeyringInUse(run, &opts.genName, "", canCreate); !st) return st;
  }
  form f(run);
  f.title = "Generate key";
  f.help = &cmd;
  auto kr = dynSelectField("Keyring", &opts.genName, nullptr, creatable);
  // The loader reads opts.genName at the time of the call, so the algorithms offered belong to the
  // keyring chosen by then.
  auto algo = dynSelectField("Algorithm", &opts.genAlgo, &opts.genName, [&run, &opts] { return parameterSetOptions(run, opts.genName); });
  // Changing the algorithm clears usages it cannot have: going from "RSA 3072" to "Ed25519" turns
  // Encipherment off again.
  algo->onSelect = [&opts] { coerceUsageForAlgo(opts); };
  auto enc = boolField("Encipherment", &opts.genEncipher);
  enc->disabledFunc = [&opts] { return !algoSupportsEncipherment(opts.genAlgo); };
  auto der = boolField("Derivation", &opts.genDerive);
  der->disabledFunc = [&opts] { return !algoSupportsDerivation(opts.genAlgo); };
  f.fields = {kr, algo, textField("Label", &opts.genLabel, true), headingField("Key Usage Flags"),
              boolField("Signing", &opts.genSign), enc, der};
  if (auto st = mustSubmit(f); !st) return st;
  // Repeated after the form for values that came from flags: "ECDSA P-256" with --encipherment
  // goes on with encipherment false and derivation as it was set.
  coerceUsageForAlgo(opts);

  auto opened = openKeyringByName(run, opts.genName);
  if (!opened) return base::Fail(opened.error());
  // The form's list is filtered by this capability, but a name given by flag need not come from
  // that list, so the opened keyring is asked again.
  if (!opened->provider->Capabilities().KeyCreation) {
    return base::Errorf("keyring %q does not support key generation", opts.genName);
  }
  // Kind names are matched whatever their case ("Ed25519", "rsa 3072"): the
  // keyring's own spelling is what it is asked for.
  for (const std::string& kp : opened->provider->Capabilities().SupportedParameterSets) {
    // The first match wins. If nothing matches, the text stays as typed and it is left to the
    // provider to accept or refuse it.
    if (base::EqualFoldASCII(kp, base::TrimSpace(opts.genAlgo))) {
      opts.genAlgo = kp;
      break;
    }
  }
  keyring::GenerateKeyOpts o;
  o.Label = opts.genLabel;
  o.KeyParam = opts.genAlgo;
  o.Usage.Signing = opts.genSign;
  o.Usage.Encipherment = opts.genEncipher;
  o.Usage.Derivation = opts.genDerive;
  // No flag or form field changes this: each key made by this command is requested as not
  // exportable.
  o.Exportable = false;
  // The closure below replaces this placeholder failure. The value is dereferenced only after
  // withSpinner has reported success.
  base::Result<keyring::CryptokiObject> obj = base::Fail("");
  // RSA 8192 and SLH-DSA take seconds: a spinner shows that work goes on.
  auto st = withSpinner(base::Sprintf("Generating %s key…", opts.genAlgo), [&](const base::Context& ctx) -> base::Status {
    // The result is kept in the outer variable because the closure itself can return only a
    // status.
    obj = opened->provider->GenerateKey(ctx, o);
    if (!obj) return base::Fail(obj.error());
    return {};
  });
  if (!st) return st;
  if (run.jsonOutput) {
    printJSON(run, obj->ToJSON());
    return {};
  }
  // The algorithm the provider reports is preferred, and the requested one is named only when the
  // provider leaves it blank.
  printSuccess(run, base::Sprintf("Generated a new %s key pair %q in keyring %q", obj->KeyParam.empty() ? opts.genAlgo : obj->KeyParam,
                                  keyLabelOf(*obj), opts.genName));
  std::fputs((formatObjectDetail(*obj, {opts.genName}) + "\n").c_str(), stdout);
  return {};
}

// Same course as generate: settle the keyring, confirm the form, check the capability on the
// opened keyring, make one provider call, then print the result.
base::Status runKeyringImport(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  KeyringOptions& opts = keyringOpts(run);
  warnSecretFlags(run, cmd);
  keyringLoader importable = keyringsThat(run, canImport);
  if (opts.impName.empty()) {
    if (auto st = useKeyringInUse(run, &opts.impName, "", canImport); !st) return st;
  }
  form f(run);
  f.title = "Import key";
  f.help = &cmd;
  auto pw = passwordField("Password", &opts.impPassword);
  pw->place = "(leave empty if none)";
  auto label = textField("Label", &opts.impLabel, false);
  label->place = "defaults to filename";
  f.fields = {dynSelectField("Keyring", &opts.impName, nullptr, importable),
              fileField("File", &opts.impFile, {".pem", ".key", ".p12", ".pfx", ".p8"}), pw, label};
  if (auto st = mustSubmit(f); !st) return st;

  auto opened = openKeyringByName(run, opts.impName);
  if (!opened) return base::Fail(opened.error());
  // Checked on the opened keyring because --keyring can name one that the form's filtered list
  // would leave out.
  if (!opened->provider->Capabilities().KeyImport) return base::Errorf("keyring %q does not support key import", opts.impName);
  keyring::ImportKeyOpts o;
  o.Label = opts.impLabel;
  o.FilePath = config::ExpandPath(opts.impFile);
  // This makes a plain copy of the password for the provider call. It must live until ImportKey
  // returns.
  o.Password = opts.impPassword.str();
  auto obj = opened->provider->ImportKey(base::Context::Background(), o);
  // The copy is wiped before the result is checked, so the failure path clears it as well.
  base::Cleanse(o.Password.data(), o.Password.size());
  if (!obj) return base::Fail(obj.error());
  if (run.jsonOutput) {
    printJSON(run, obj->ToJSON());
    return {};
  }
  // The label comes from the imported object, not from the options, since the user may have left
  // that field empty.
  printSuccess(run, base::Sprintf("Imported key %q into keyring %q", obj->Label, opts.impName));
  std::fputs((formatObjectDetail(*obj, {opts.impName}) + "\n").c_str(), stdout);
  return {};
}

// The order matters: the key is found and deleted first, and the git signing records are touched
// only once the deletion has succeeded. A failed delete therefore leaves the signing setup as it
// was.
base::Status runKeyRemove(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  KeyringOptions& opts = keyringOpts(run);
  keyringLoader all = [&run] { return keyringOptions(run); };
  keyLoader keys = [&run](const std::string& kr) { return keyObjectOptions(run, kr); };
  keyLoader refs = [&run](const std::string& kr) { return keyReferenceOptions(run, kr, false); };
  if (opts.removeName.empty()) {
    if (auto st = useKeyringInUse(run, &opts.removeName, opts.removeKey); !st) return st;
  }
  form f(run);
  f.title = "Remove key";
  f.help = &cmd;
  f.destructive = true;
  // One field edits both the keyring name and the key text, so either may differ from the flags
  // once the form is confirmed.
  f.fields = {keyField("Key", &opts.removeName, &opts.removeKey, all, keys, true)};
  if (auto st = mustSubmit(f); !st) return st;
  // The keyring can still be unnamed here. It is then worked out from the key text, because the
  // deletion needs one definite keyring.
  if (opts.removeName.empty()) {
    if (auto st = resolveKeyRing(&opts.removeName, opts.removeKey, all, refs); !st) return st;
  }
  keyring::CryptokiObject removed;
  std::vector<keyring::CryptokiObject> before;
  // before receives the listing taken ahead of the deletion, with the removed key still in it. The
  // cleanup relies on that when it counts labels.
  if (auto st = deleteKeyFromRing(run, opts.removeName, opts.removeKey, &removed, &before); !st) return st;
  // Returns nothing, so trouble with the git records does not turn a completed removal into a
  // failed command.
  cleanupIntegrationsForRemovedKey(run, opts.removeName, opts.removeKey, removed, before);
  if (run.jsonOutput) {
    base::Json o = base::Json::object();
    o["keyring"] = opts.removeName;
    // Reports the key text as the user gave it, which may be a label or fingerprint and not the ID
    // that was deleted.
    o["removed"] = opts.removeKey;
    printJSON(run, std::move(o));
    return {};
  }
  printSuccess(run, base::Sprintf("Removed key %q from keyring %q", opts.removeKey, opts.removeName));
  return {};
}

}  // namespace

// Tests only the start of the name, after trimming and in upper case: " rsa 3072" passes, "ECDSA
// P-256" does not.
bool algoSupportsEncipherment(std::string_view algorithm) {
  return base::ToUpperASCII(base::TrimSpace(algorithm)).starts_with("RSA");
}

// Searches anywhere in the name, so a bare "p-384" passes just as "ECDSA P-384" does, and no
// trimming is needed. "Ed25519" holds none of the texts and fails.
bool algoSupportsDerivation(std::string_view algorithm) {
  std::string up = base::ToUpperASCII(algorithm);
  for (std::string_view s : {"ECDSA", "ECDH", "P-256", "P-384", "P-521"}) {
    if (up.find(s) != std::string::npos) return true;
  }
  return false;
}

// Only ever clears usages and leaves signing alone, so it can run on each algorithm change and
// once more after the form without harm to a valid choice.
void coerceUsageForAlgo(KeyringOptions& opts) {
  if (!algoSupportsEncipherment(opts.genAlgo)) opts.genEncipher = false;
  if (!algoSupportsDerivation(opts.genAlgo)) opts.genDerive = false;
}

// Both output pointers may be null. They are filled at different moments: removed before the
// deletion is tried, all only after it has succeeded.
base::Status deleteKeyFromRing(CliRun& run, const std::string& keyringName, const std::string& key, keyring::CryptokiObject* removed,
                               std::vector<keyring::CryptokiObject>* all) {
  auto opened = openKeyringByName(run, keyringName);
  if (!opened) return base::Fail(opened.error());
  auto ctx = base::Context::Background();
  auto objs = opened->provider->ListObjects(ctx);
  if (!objs) return base::Fail(objs.error());
  // Labels need not be unique: the key is resolved here, and deleted by its ID.
  auto target = resolveKeyText(*objs, key, keyringName);
  if (!target) return base::Fail(target.error());
  // A lookup without a match is a success holding nothing, apart from the failure handled above.
  // It becomes an error that carries ErrKeyNotFound, so a caller can tell it from other failures.
  if (!*target) {
    return base::Fail(
        base::Error(base::Sprintf("object %q not found in keyring %q", key, keyringName), {keyring::ErrKeyNotFound}));
  }
  // Exactly one field is filled. The fingerprint is used only when there is no ID, and the label
  // only when there is neither.
  keyring::CryptokiObjectRef ref;
  if (!(*target)->ID.empty()) {
    ref.ID = (*target)->ID;
  } else if (!(*target)->Fingerprint.empty()) {
    ref.Fingerprint = (*target)->Fingerprint;
  } else {
    ref.Label = (*target)->Label;
  }
  if (removed) *removed = **target;
  if (auto st = opened->provider->DeleteObject(ctx, ref); !st) return st;
  // The listing is moved out as the last step, since nothing here reads it afterwards.
  if (all) *all = std::move(*objs);
  return {};
}

// Drops the records that name this keyring and exactly this key text. It does nothing when the
// record hooks are not set or the records cannot be listed.
void cleanupIntegrationsForKey(CliRun& run, const std::string& keyringName, const std::string& key) {
  if (!gitRecordHooksSet()) return;
  auto records = listGitSigningRecords();
  if (!records) return;
  for (const gitSigningRecord& r : *records) {
    if (r.Keyring != keyringName || r.Key != key) continue;
    // A record that could not be removed gets no success line, and the loop goes on with the
    // others.
    if (!removeGitSigningRecord(r)) continue;
    printSuccess(run, base::Sprintf("Removed git signing for %s (used deleted key)", r.Global ? std::string("global") : r.Repo));
  }
}

// A git signing record may name the key by whichever text was used at setup, so the cleanup runs
// once for each text that can stand for it: the typed one, the ID, the fingerprint and the label.
void cleanupIntegrationsForRemovedKey(CliRun& run, const std::string& keyringName, const std::string& typed,
                                      const keyring::CryptokiObject& o,
                                      const std::vector<keyring::CryptokiObject>& all) {
  std::vector<std::string> texts;
  // Skips empty and repeated texts. If the user typed the ID itself, the later add(o.ID) changes
  // nothing and the records are searched once for it.
  auto add = [&](const std::string& t) {
    if (!t.empty() && std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
  };
  add(typed);
  add(o.ID);
  add(o.Fingerprint);
  // A label another key still carries may mean that key: its records stay.
  if (std::count_if(all.begin(), all.end(), [&](const auto& k) { return k.Label == o.Label; }) <= 1) add(o.Label);
  for (const std::string& t : texts) cleanupIntegrationsForKey(run, keyringName, t);
}

void generateCommands(CliRun& run, Command& root) {
  auto& g = root.AddCommand("generate", "Generate a new key pair in a keyring");
  KeyringOptions& opts = keyringOpts(run);
  g.GroupID = "keyring";
  g.Run = runKeyringGenerate;
  g.Flags().String("keyring", 'n', &opts.genName, "", "keyring name");
  g.Flags().String("algorithm", 'a', &opts.genAlgo, "", "key algorithm (e.g. \"ECDSA P-256\", \"RSA 2048\")");
  g.Flags().String("label", 'l', &opts.genLabel, "", "label for the new key");
  // Signing is the only usage on by default, so a key made without usage flags is asked for as a
  // signing key.
  g.Flags().Bool("signing", 0, &opts.genSign, true, "allow the key to sign");
  g.Flags().Bool("encipherment", 0, &opts.genEncipher, false, "allow the key to encrypt/decrypt");
  g.Flags().Bool("derivation", 0, &opts.genDerive, false, "allow the key for key derivation");
  // The alias writes to the same variable as --keyring, so the command reads one name whichever
  // flag was used.
  addKeyringNameAlias(g, &opts.genName);
  // The reference returned by AddCommand is kept as a pointer, so the command object must stay in
  // place for as long as the options are used.
  opts.generateCmd = &g;
}

void removeCommands(CliRun& run, Command& root) {
  auto& r = root.AddCommand("remove", "Remove a key from a keyring");
  KeyringOptions& opts = keyringOpts(run);
  r.GroupID = "keyring";
  r.Run = runKeyRemove;
  r.Flags().String("keyring", 'n', &opts.removeName, "", "keyring name");
  // One flag takes all three kinds of text; which one it is gets decided later, when
  // deleteKeyFromRing looks through the keyring's objects.
  r.Flags().String("key", 'k', &opts.removeKey, "", "key label, ID, or fingerprint");
  addKeyringNameAlias(r, &opts.removeName);
  opts.removeCmd = &r;
}

void keyringImportCommands(CliRun& run, Command& root) {
  // keyringGroup finds the group or creates it, so this can be registered before or after
  // keyringCommands.
  auto& i = keyringGroup(root).AddCommand("import", "Import a key file into a keyring");
  KeyringOptions& opts = keyringOpts(run);
  i.Run = runKeyringImport;
  i.Flags().String("keyring", 'n', &opts.impName, "", "keyring name");
  i.Flags().String("file", 'f', &opts.impFile, "", "path to key file to import");
  // Bound as a secret, not a plain string; runKeyringImport takes a readable copy only for the
  // provider call.
  i.Flags().Secret("password", 0, &opts.impPassword, "password for encrypted key files");
  i.Flags().String("label", 'l', &opts.impLabel, "", "label for the imported key");
  addKeyringNameAlias(i, &opts.impName);
  withPasswordStdin(i, &opts.impPassword);
  opts.keyringImportCmd = &i;
}

}  // namespace tolvane::cli
