// generate, keyring import and remove: the commands that change the keys a
// keyring holds. Each changes the keyring through one provider call; removal
// finds the key first (label, ID, fingerprint), deletes it by its ID, and only
// then drops the git signing records that used it.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/keyringcmds.h"
#include "cmd/tolvane/cli/keyringcmds_internal.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/spinner.h"
#include "cmd/tolvane/cli/core/stdin_secret.h"

namespace tolvane::cli {

namespace {

// Implements key generation, import and removal as handlers that share one pattern. Flags are
// bound to the fields of keyringOpts, a form shows and completes the same fields, and the handler
// then opens the keyring and makes its provider call. Because a keyring can be named by flag and
// so bypass the filtered lists, generation and import check the capability again after opening.
// Removal also hands the deleted key and the earlier listing to the cleanup of git signing
// records, which needs both.
keyringLoader keyringsThat(bool (*cap)(const keyring::Capabilities&)) {
  // The returned loader runs later, possibly several times, so it keeps its own copy of the
  // function pointer.
  return [cap] { return keyringOptions([cap](const keyring::Capabilities& c) { return cap(c); }); };
}
bool canCreate(const keyring::Capabilities& c) { return c.KeyCreation; }
bool canImport(const keyring::Capabilities& c) { return c.KeyImport; }

// Every text that names a key of the keyring (label, ID, fingerprint), so the
// keyring in use and the search over keyrings find a key however it is named.
// The listing is abandoned after pickListTimeout, like the pick-lists'.
std::vector<selOption> keyReferences(const std::string& keyringName) {
  // Held by shared_ptr because after a timeout the detached thread is still running and writes
  // here when the caller has long returned.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<selOption> out;
  };
  auto st = std::make_shared<State>();
  // Both captures are copies, since a reference to the caller's name could dangle.
  std::thread([st, keyringName] {
    std::vector<selOption> refs;
    // A keyring that cannot be opened or listed leaves the list empty but still reaches the
    // notification, so the caller does not wait out the full timeout.
    if (auto opened = openKeyringByName(keyringName)) {
      if (auto objs = opened->provider->ListObjects(base::Context::Background())) {
        for (const keyring::CryptokiObject& o : *objs) {
          std::string name = keyLabelOf(o);
          // A key labelled "release" with ID "01" and no fingerprint gives two rows, both shown as
          // "release", with the values "release" and "01".
          for (const std::string& text : {name, o.ID, o.Fingerprint}) {
            if (!text.empty()) refs.push_back({name, text, ""});
          }
        }
      }
    }
    // The lock is taken only for the handover; the slow provider calls ran without it, so they
    // cannot hold up the waiting caller.
    std::lock_guard lk(st->mu);
    st->out = std::move(refs);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock lk(st->mu);
  // The predicate covers a thread that finished before the wait began as well as spurious wakeups.
  st->cv.wait_for(lk, pickOpts().pickListTimeout, [&] { return st->done; });
  // Copied while the lock is still held; after a timeout the result is the same as for a keyring
  // without keys.
  return st->done ? st->out : std::vector<selOption>{};
}

// Separates the form's three outcomes: a failure passes on its error, leaving the form becomes the
// cancelled error, and only a submitted form returns success.
base::Status mustSubmit(form& f) {
  auto r = f.confirm();
  if (!r) return base::Fail(r.error());
  if (!*r) return errCancelled();
  return {};
}

base::Status runKeyringGenerate(Command& cmd, const std::vector<std::string>&) {
  keyringLoader creatable = keyringsThat(canCreate);
  if (keyringOpts().genName.empty()) {
    // Runs before the form is built, so the keyring it settles on is already filled in when the
    // form opens. A new key has no name to search by, hence the empty key text and loader.
    if (auto st = useKeyringInUse(&keyringOpts().genName, "", creatable, {}); !st) return st;
  }
  form f;
  f.title = "Generate key";
  f.help = &cmd;
  auto kr = dynSelectField("Keyring", &keyringOpts().genName, nullptr, creatable);
  // The choices depend on the keyring: the field is given the name it follows, and the loader
  // reads that name when it is called, not when the form is built.
  auto algo = dynSelectField("Algorithm", &keyringOpts().genAlgo, &keyringOpts().genName, [] { return parameterSetOptions(keyringOpts().genName); });
  algo->onSelect = coerceUsageForAlgo;
  auto enc = boolField("Encipherment", &keyringOpts().genEncipher);
  // Evaluated when the form asks, so the switch follows the algorithm currently selected.
  enc->disabledFunc = [] { return !algoSupportsEncipherment(keyringOpts().genAlgo); };
  auto der = boolField("Derivation", &keyringOpts().genDerive);
  der->disabledFunc = [] { return !algoSupportsDerivation(keyringOpts().genAlgo); };
  f.fields = {kr, algo, textField("Label", &keyringOpts().genLabel, true), headingField("Key Usage Flags"),
              boolField("Signing", &keyringOpts().genSign), enc, der};
  if (auto st = mustSubmit(f); !st) return st;
  // Needed again after the form because flags can set a usage without any selection taking place:
  // "ECDSA P-256" with --encipherment ends with encipherment off.
  coerceUsageForAlgo();

  auto opened = openKeyringByName(keyringOpts().genName);
  if (!opened) return base::Fail(opened.error());
  // The filtered list does not cover a name given with --keyring, so the opened provider is asked
  // itself.
  if (!opened->provider->Capabilities().KeyCreation) {
    return base::Errorf("keyring %q does not support key generation", keyringOpts().genName);
  }
  // Kind names are matched whatever their case ("Ed25519", "rsa 3072"): the
  // keyring's own spelling is what it is asked for.
  for (const std::string& kp : opened->provider->Capabilities().SupportedParameterSets) {
    // Without a match the text is left as typed, and the provider decides about it.
    if (base::EqualFoldASCII(kp, base::TrimSpace(keyringOpts().genAlgo))) {
      keyringOpts().genAlgo = kp;
      break;
    }
  }
  keyring::GenerateKeyOpts o;
  o.Label = keyringOpts().genLabel;
  o.KeyParam = keyringOpts().genAlgo;
  o.Usage.Signing = keyringOpts().genSign;
  o.Usage.Encipherment = keyringOpts().genEncipher;
  o.Usage.Derivation = keyringOpts().genDerive;
  o.Exportable = false;
  // Declared outside the lambda, which can return only a status; the empty failure is a
  // placeholder until GenerateKey has answered.
  base::Result<keyring::CryptokiObject> obj = base::Fail("");
  // RSA 8192 and SLH-DSA take seconds: a spinner shows that work goes on.
  auto st = withSpinner(base::Sprintf("Generating %s key…", keyringOpts().genAlgo), [&](const base::Context& ctx) -> base::Status {
    obj = opened->provider->GenerateKey(ctx, o);
    if (!obj) return base::Fail(obj.error());
    return {};
  });
  if (!st) return st;
  // JSON is the whole output then: the success line and the details would make it unparsable.
  if (currentRun().jsonOutput) {
    printJSON(obj->ToJSON());
    return {};
  }
  // The algorithm reported by the keyring is preferred; the requested one stands in when the
  // object names none.
  printSuccess(base::Sprintf("Generated a new %s key pair %q in keyring %q", obj->KeyParam.empty() ? keyringOpts().genAlgo : obj->KeyParam,
                             keyLabelOf(*obj), keyringOpts().genName));
  std::fputs((formatObjectDetail(*obj, {keyringOpts().genName}) + "\n").c_str(), stdout);
  return {};
}

// Follows the same steps as generation, with the keyrings limited to those that can import. The
// password travels from the form's field into the import options for the duration of one call.
base::Status runKeyringImport(Command& cmd, const std::vector<std::string>&) {
  warnSecretFlags(cmd);
  keyringLoader importable = keyringsThat(canImport);
  if (keyringOpts().impName.empty()) {
    if (auto st = useKeyringInUse(&keyringOpts().impName, "", importable, {}); !st) return st;
  }
  form f;
  f.title = "Import key";
  f.help = &cmd;
  auto pw = passwordField("Password", &keyringOpts().impPassword);
  pw->place = "(leave empty if none)";
  // The label may stay empty; it is then passed to the provider as it is.
  auto label = textField("Label", &keyringOpts().impLabel, false);
  label->place = "defaults to filename";
  f.fields = {dynSelectField("Keyring", &keyringOpts().impName, nullptr, importable),
              fileField("File", &keyringOpts().impFile, {".pem", ".key", ".p12", ".pfx", ".p8"}), pw, label};
  if (auto st = mustSubmit(f); !st) return st;

  auto opened = openKeyringByName(keyringOpts().impName);
  if (!opened) return base::Fail(opened.error());
  // As with generation, a keyring named by flag did not go through the filtered list.
  if (!opened->provider->Capabilities().KeyImport) return base::Errorf("keyring %q does not support key import", keyringOpts().impName);
  keyring::ImportKeyOpts o;
  o.Label = keyringOpts().impLabel;
  o.FilePath = config::ExpandPath(keyringOpts().impFile);
  o.Password = keyringOpts().impPassword.str();
  auto obj = opened->provider->ImportKey(base::Context::Background(), o);
  // Wiped before the result is looked at, so a failed import does not leave this copy in memory
  // either.
  base::Cleanse(o.Password.data(), o.Password.size());
  if (!obj) return base::Fail(obj.error());
  if (currentRun().jsonOutput) {
    printJSON(obj->ToJSON());
    return {};
  }
  printSuccess(base::Sprintf("Imported key %q into keyring %q", obj->Label, keyringOpts().impName));
  std::fputs((formatObjectDetail(*obj, {keyringOpts().impName}) + "\n").c_str(), stdout);
  return {};
}

// The keyring may be left out when the key's text is enough to find it. Deletion must succeed
// before any signing record is touched: records removed first would be lost even if the key
// stayed.
base::Status runKeyRemove(Command& cmd, const std::vector<std::string>&) {
  keyringLoader all = [] { return keyringOptions(); };
  // Two loaders for two purposes: this one fills the pick-list, while refs lists each key under
  // all its names so that a typed ID or fingerprint is found as well.
  keyLoader keys = [](const std::string& kr) { return keyObjectOptions(kr); };
  keyLoader refs = keyReferences;
  if (keyringOpts().removeName.empty()) {
    if (auto st = useKeyringInUse(&keyringOpts().removeName, keyringOpts().removeKey, all, refs); !st) return st;
  }
  form f;
  f.title = "Remove key";
  f.help = &cmd;
  f.destructive = true;
  f.fields = {keyField("Key", &keyringOpts().removeName, &keyringOpts().removeKey, all, keys, true)};
  if (auto st = mustSubmit(f); !st) return st;
  // The form can be submitted with a key but no keyring; the keyring is then looked up by the
  // key's text, since the deletion below needs a name.
  if (keyringOpts().removeName.empty()) {
    if (auto st = resolveKeyRing(&keyringOpts().removeName, keyringOpts().removeKey, all, refs); !st) return st;
  }
  keyring::CryptokiObject removed;
  // The keyring's objects as they were before the deletion, including the removed key; the cleanup
  // needs them to see whether its label was shared.
  std::vector<keyring::CryptokiObject> before;
  if (auto st = deleteKeyFromRing(keyringOpts().removeName, keyringOpts().removeKey, &removed, &before); !st) return st;
  cleanupIntegrationsForRemovedKey(keyringOpts().removeName, keyringOpts().removeKey, removed, before);
  if (currentRun().jsonOutput) {
    base::Json o = base::Json::object();
    o["keyring"] = keyringOpts().removeName;
    // Reports the key as the user named it, which may be a label, an ID or a fingerprint.
    o["removed"] = keyringOpts().removeKey;
    printJSON(std::move(o));
    return {};
  }
  printSuccess(base::Sprintf("Removed key %q from keyring %q", keyringOpts().removeKey, keyringOpts().removeName));
  return {};
}

}  // namespace

// Tests the start of the trimmed text whatever its case: " rsa 2048" qualifies, "ECDSA P-256" and
// an empty text do not.
bool algoSupportsEncipherment(std::string_view algorithm) {
  return base::ToUpperASCII(base::TrimSpace(algorithm)).starts_with("RSA");
}

// Looks for the curve or scheme anywhere in the text, so "ecdh p-384" qualifies through either
// part while "Ed25519" contains none of the names.
bool algoSupportsDerivation(std::string_view algorithm) {
  std::string up = base::ToUpperASCII(algorithm);
  for (std::string_view s : {"ECDSA", "ECDH", "P-256", "P-384", "P-521"}) {
    if (up.find(s) != std::string::npos) return true;
  }
  return false;
}

// Only ever clears switches and never turns one on, so it can be called repeatedly. Changing from
// "RSA 2048" to "ECDSA P-256" drops encipherment and leaves derivation as it was.
void coerceUsageForAlgo() {
  if (!algoSupportsEncipherment(keyringOpts().genAlgo)) keyringOpts().genEncipher = false;
  if (!algoSupportsDerivation(keyringOpts().genAlgo)) keyringOpts().genDerive = false;
}

// Either output pointer may be null. The removed key is written before the deletion and the
// listing only after it, so the caller must check the status before using them.
base::Status deleteKeyFromRing(const std::string& keyringName, const std::string& key, keyring::CryptokiObject* removed,
                               std::vector<keyring::CryptokiObject>* all) {
  auto opened = openKeyringByName(keyringName);
  if (!opened) return base::Fail(opened.error());
  auto ctx = base::Context::Background();
  auto objs = opened->provider->ListObjects(ctx);
  if (!objs) return base::Fail(objs.error());
  // Labels need not be unique: the key is resolved here, and deleted by its ID.
  auto target = resolveKeyText(*objs, key, keyringName);
  if (!target) return base::Fail(target.error());
  // A text that matches nothing gets its own error carrying ErrKeyNotFound, so callers can tell it
  // from a failed lookup.
  if (!*target) {
    return base::Fail(
        base::Error(base::Sprintf("object %q not found in keyring %q", key, keyringName), {keyring::ErrKeyNotFound}));
  }
  keyring::CryptokiObjectRef ref;
  // Exactly one field of the reference is set, the most specific available: ID, then fingerprint,
  // and the label only when both are empty.
  if (!(*target)->ID.empty()) {
    ref.ID = (*target)->ID;
  } else if (!(*target)->Fingerprint.empty()) {
    ref.Fingerprint = (*target)->Fingerprint;
  } else {
    ref.Label = (*target)->Label;
  }
  if (removed) *removed = **target;
  if (auto st = opened->provider->DeleteObject(ctx, ref); !st) return st;
  if (all) *all = std::move(*objs);
  return {};
}

// Works as a best effort after the key is gone: missing hooks or an unreadable record list end it
// silently.
void cleanupIntegrationsForKey(const std::string& keyringName, const std::string& key) {
  if (!gitRecordHooksSet()) return;
  auto records = listGitSigningRecords();
  if (!records) return;
  for (const gitSigningRecord& r : *records) {
    // The key is compared as plain text, so a record that names the same key in another way is not
    // found by this call.
    if (r.Keyring != keyringName || r.Key != key) continue;
    // A record that cannot be removed is passed over without a success line, and the remaining
    // ones are still tried.
    if (!removeGitSigningRecord(r)) continue;
    printSuccess(base::Sprintf("Removed git signing for %s (used deleted key)", r.Global ? std::string("global") : r.Repo));
  }
}

// Signing records store the key as text, so the cleanup is repeated for each name the key could be
// recorded under. The listing dates from before the deletion and includes the removed key, so a
// count of one means its label was unique; with two keys labelled "release" the count is two and
// the label is not added.
void cleanupIntegrationsForRemovedKey(const std::string& keyringName, const std::string& typed,
                                      const keyring::CryptokiObject& o,
                                      const std::vector<keyring::CryptokiObject>& all) {
  std::vector<std::string> texts;
  auto add = [&](const std::string& t) {
    // Empty and repeated texts are dropped: the typed text usually equals the label or the ID, and
    // an empty one identifies no key.
    if (!t.empty() && std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
  };
  add(typed);
  add(o.ID);
  add(o.Fingerprint);
  // A label another key still carries may mean that key: its records stay.
  if (std::count_if(all.begin(), all.end(), [&](const auto& k) { return k.Label == o.Label; }) <= 1) add(o.Label);
  for (const std::string& t : texts) cleanupIntegrationsForKey(keyringName, t);
}

// The flags write straight into the fields that the form shows, so values given on the command
// line appear there as presets.
TOLVANE_CLI_COMMANDS(generate) {
  auto& g = root.AddCommand("generate", "Generate a new key pair in a keyring");
  g.GroupID = "keyring";
  g.Run = runKeyringGenerate;
  g.Flags().String("keyring", 'n', &keyringOpts().genName, "", "keyring name");
  g.Flags().String("algorithm", 'a', &keyringOpts().genAlgo, "", "key algorithm (e.g. \"ECDSA P-256\", \"RSA 2048\")");
  g.Flags().String("label", 'l', &keyringOpts().genLabel, "", "label for the new key");
  // Signing is the one usage that is on by default, so a plain generate yields a signing key.
  g.Flags().Bool("signing", 0, &keyringOpts().genSign, true, "allow the key to sign");
  g.Flags().Bool("encipherment", 0, &keyringOpts().genEncipher, false, "allow the key to encrypt/decrypt");
  g.Flags().Bool("derivation", 0, &keyringOpts().genDerive, false, "allow the key for key derivation");
  addKeyringNameAlias(g, &keyringOpts().genName);
  keyringOpts().generateCmd = &g;
}

TOLVANE_CLI_COMMANDS(remove) {
  auto& r = root.AddCommand("remove", "Remove a key from a keyring");
  r.GroupID = "keyring";
  r.Run = runKeyRemove;
  r.Flags().String("keyring", 'n', &keyringOpts().removeName, "", "keyring name");
  // The text is kept as typed and resolved to an object only at deletion.
  r.Flags().String("key", 'k', &keyringOpts().removeKey, "", "key label, ID, or fingerprint");
  addKeyringNameAlias(r, &keyringOpts().removeName);
  keyringOpts().removeCmd = &r;
}

// Registered below the keyring group, unlike generate and remove, which sit at the top level.
TOLVANE_CLI_COMMANDS(keyring_import) {
  auto& i = keyringGroup(root).AddCommand("import", "Import a key file into a keyring");
  i.Run = runKeyringImport;
  i.Flags().String("keyring", 'n', &keyringOpts().impName, "", "keyring name");
  i.Flags().String("file", 'f', &keyringOpts().impFile, "", "path to key file to import");
  i.Flags().Secret("password", 0, &keyringOpts().impPassword, "password for encrypted key files");
  i.Flags().String("label", 'l', &keyringOpts().impLabel, "", "label for the imported key");
  addKeyringNameAlias(i, &keyringOpts().impName);
  // Shares its target with the password flag, so the handler reads one field whichever way the
  // password came in.
  withPasswordStdin(i, &keyringOpts().impPassword);
  keyringOpts().keyringImportCmd = &i;
}

}  // namespace tolvane::cli
