// The keyring browser. Every step that needs a keyring opens it for that step
// and closes it before returning. Keys are remembered by their place in the
// listing and acted on by their ID, since labels need not be unique.

#include "cmd/tolvane/cli/screens/browser.h"

#include <charconv>
#include <cstdio>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/tolvane/cli/commands/export.h"
#include "cmd/tolvane/cli/commands/keyringcmds.h"
#include "cmd/tolvane/cli/commands/keyringcmds_internal.h"
#include "cmd/tolvane/cli/commands/signcmds.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/screens/dialog.h"
#include "config/config.h"
#include "keyring/keyring.h"
#include "keyring/objexport/objexport.h"

namespace tolvane::cli {

namespace {

using keyring::CryptokiObject;

// The object again, from an open provider: by ID first (unique within a
// keyring), then by label, then by fingerprint.
base::Result<CryptokiObject> findAgain(keyring::Provider& p, const CryptokiObject& o) {
  // Each ref carries a single field, so a lookup matches on that field alone, and a failed one
  // moves on to the next. An object with no ID, label or fingerprint makes no refs and ends as not
  // found.
  auto ctx = base::Context::Background();
  std::vector<keyring::CryptokiObjectRef> refs;
  if (!o.ID.empty()) {
    refs.emplace_back();
    refs.back().ID = o.ID;
  }
  if (!o.Label.empty()) {
    refs.emplace_back();
    refs.back().Label = o.Label;
  }
  if (!o.Fingerprint.empty()) {
    refs.emplace_back();
    refs.back().Fingerprint = o.Fingerprint;
  }
  for (const keyring::CryptokiObjectRef& ref : refs) {
    if (auto found = p.GetObject(ctx, ref)) return std::move(*found);
  }
  return base::ErrorfIs(keyring::ErrKeyNotFound, "not found");
}

struct exportCapsResult {
  bool cert = false;
  bool gpg = false;
};

// Both answers stay false when the keyring cannot be opened or the object is gone. The detail view
// still opens then, just without the certificate and GPG entries.
exportCapsResult exportCaps(CliRun& run, const std::string& keyringName, const CryptokiObject& o) {
  exportCapsResult out;
  auto opened = openKeyringByName(run, keyringName);
  if (!opened) return out;
  auto found = findAgain(*opened->provider, o);
  if (!found) return out;
  out.cert = keyring::objexport::HasCertificate(*opened->provider, *found);
  out.gpg = keyring::objexport::HasGPG(*opened->provider, *found);
  return out;
}

base::Status runExportAction(CliRun& run, const std::string& keyringName, const CryptokiObject& o,
                             const std::string& keyText, exportKind kind) {
  ExportOptions& eo = exportOpts(run);
  eo.exportKeyring = keyringName;
  eo.exportKey = keyText;
  // The export options live on the run and outlast one export. Output, chain and index are put
  // back here so that an earlier export cannot steer this one.
  eo.exportOutput.clear();
  eo.exportChain = false;
  eo.exportIndex = -1;
  // The lambda holds its arguments by reference, so it must run before this function returns. It
  // opens the keyring afresh, because no provider stays open while the detail view is shown.
  return runFromMenu(run, [&]() -> base::Status {
    auto opened = openKeyringByName(run, keyringName);
    if (!opened) return base::Fail(opened.error());
    auto found = findAgain(*opened->provider, o);
    if (!found) {
      return base::Fail(base::Error(base::Sprintf("object %q not found in keyring %q", keyText, keyringName),
                                    {keyring::ErrKeyNotFound}));
    }
    switch (kind) {
      case exportKindCertificate:
        return exportCertificate(run, *opened->provider, *found);
      case exportKindGPG:
        return exportGPG(run, *opened->provider, *found);
      case exportKindPublicKey:
        // The public key is written from the object alone, while the two cases above also need the
        // open provider.
        break;
    }
    return exportPublicKey(run, *found);
  });
}

// Whether the user confirmed; a cancelled dialog is a no.
base::Result<bool> confirmRemoveKey(CliRun& run, const std::string& label) {
  bool yes = false;
  form f(run);
  f.title = base::Sprintf("Remove key %q?", label);
  f.fields = {boolField("Yes, permanently remove this key", &yes)};
  auto r = f.confirm();
  if (!r) {
    if (isCancelled(r.error())) return false;
    return base::Fail(r.error());
  }
  // Two answers must agree: the form has to be confirmed and its switch turned on. The switch
  // starts at no, so confirming the untouched form removes nothing.
  return *r && yes;
}

// Deletes exactly this object: by its ID when it has one.
base::Status deleteObject(CliRun& run, const std::string& keyringName, const CryptokiObject& o, const std::string& keyText) {
  // Without an ID the key is named by keyText, which for a labelled object is then its label.
  if (o.ID.empty()) return deleteKeyFromRing(run, keyringName, keyText);
  auto opened = openKeyringByName(run, keyringName);
  if (!opened) return base::Fail(opened.error());
  keyring::CryptokiObjectRef ref;
  ref.ID = o.ID;
  return opened->provider->DeleteObject(base::Context::Background(), ref);
}

// The git signing records may name the key by any of its texts; a label is
// dropped only when no other key of the keyring carried it.
void cleanupRemovedKey(CliRun& run, const std::string& keyringName, const CryptokiObject& o,
                       const std::vector<CryptokiObject>& all) {
  // Collects the distinct, non-empty names of the key and clears the records under each. An ID
  // equal to the fingerprint is therefore handled once.
  std::vector<std::string> texts;
  auto add = [&](const std::string& t) {
    if (t.empty()) return;
    for (const std::string& have : texts) {
      if (have == t) return;
    }
    texts.push_back(t);
  };
  add(o.ID);
  add(o.Fingerprint);
  // The list must still be the one read before the deletion. If two keys with IDs share the label
  // "ci", keyTextAmong gives the ID, the comparison fails and records under "ci" stay for the
  // other key.
  if (keyTextAmong(o, all) == o.Label) add(o.Label);
  for (const std::string& t : texts) cleanupIntegrationsForKey(run, keyringName, t);
}

// Runs the handler of one command with another as its argument, and does nothing if there is no
// handler. The status goes to PrintError and no further, so a failed action leaves the browser
// running.
void runHandler(CliRun& run, Command* cmd, Command& as) {
  if (!cmd || !cmd->Run) return;
  PrintError(run, runFromMenu(run, [&] { return cmd->Run(as, {}); }));
}

// The objects of a keyring without the spinner; empty when they cannot be read.
std::vector<CryptokiObject> quietList(CliRun& run, const std::string& keyringName) {
  auto opened = openKeyringByName(run, keyringName);
  if (!opened) return {};
  auto objs = opened->provider->ListObjects(base::Context::Background());
  return objs ? std::move(*objs) : std::vector<CryptokiObject>{};
}

// An error always travels with detailBack, so callers must look at err before they act on the
// outcome.
struct detailEnd {
  keyDetailOutcome outcome = detailBack;
  std::optional<base::Error> err;
};

// Shows one key and carries out the chosen actions until the user leaves or the key is removed.
// Export abilities and the key's text are worked out once, before the loop, since the same object
// is shown on every pass. After a sign, verify or export the loop shows the detail again.
detailEnd openKeyDetail(CliRun& run, const std::string& keyringName, const CryptokiObject& o,
                        const std::vector<CryptokiObject>& all) {
  const exportCapsResult caps = exportCaps(run, keyringName, o);
  const std::string keyText = keyTextAmong(o, all);
  const std::string label = keyLabelOf(o);
  for (;;) {
    std::string body = formatObjectDetail(o, {keyringName});
    auto shown = showDetail(run, "Key detail", body, keyActionMenu(o, caps.cert, caps.gpg));
    if (!shown) return {detailBack, shown.error()};
    if (shown->action == pickAborted) return {detailAborted, std::nullopt};
    if (shown->action == pickDone) {
      // The screen is closed by now, so the text is printed to stdout, where it remains after the
      // browser ends.
      std::fputs(body.c_str(), stdout);
      return {detailDone, std::nullopt};
    }
    if (shown->action != pickChosen) return {detailBack, std::nullopt};

    const std::string& act = shown->menuAction;
    if (act == "rm") {
      auto yes = confirmRemoveKey(run, label);
      if (!yes) return {detailBack, yes.error()};
      // A refusal, like a failed removal below, returns to the detail view, because the key is
      // still there.
      if (!*yes) continue;
      if (auto st = deleteObject(run, keyringName, o, keyText); !st) {
        printWarn("Remove failed: " + st.error().Message());
        continue;
      }
      // Reached only after the deletion succeeded; cleaning up earlier could drop the signing
      // records of a key that still exists.
      cleanupRemovedKey(run, keyringName, o, all);
      printSuccess(run, base::Sprintf("Removed key %q from keyring %q", label, keyringName));
      return {detailRemoved, std::nullopt};
    }
    SignOptions& so = signOpts(run);
    if (act == "sign" && so.signCmd) {
      // The reset comes before the keyring and key are filled in; in the other order it could wipe
      // the preselected values. The verify branch keeps the same order.
      resetFlags(*so.signCmd);
      so.signKeyring = keyringName;
      so.signKey = keyText;
      runHandler(run, so.signCmd, *so.signCmd);
    } else if (act == "verify" && so.verifyCmd) {
      resetFlags(*so.verifyCmd);
      so.verifyKeyring = keyringName;
      so.verifyKey = keyText;
      runHandler(run, so.verifyCmd, *so.verifyCmd);
    } else if (act == "export-pub") {
      PrintError(run, runExportAction(run, keyringName, o, keyText, exportKindPublicKey));
    } else if (act == "export-cert") {
      PrintError(run, runExportAction(run, keyringName, o, keyText, exportKindCertificate));
    } else if (act == "export-gpg") {
      PrintError(run, runExportAction(run, keyringName, o, keyText, exportKindGPG));
    }
  }
}

// Runs generate or import with the browsed keyring already filled in. The caller reloads the
// listing afterwards whatever happened, so nothing is reported back.
void keyListAction(CliRun& run, const std::string& keyringName, const std::string& choice) {
  KeyringOptions& ko = keyringOpts(run);
  if (choice == "generate" && ko.generateCmd) {
    resetFlags(*ko.generateCmd);
    ko.genName = keyringName;
    runHandler(run, ko.generateCmd, *ko.generateCmd);
  } else if (choice == "import" && ko.keyringImportCmd) {
    resetFlags(*ko.keyringImportCmd);
    ko.impName = keyringName;
    runHandler(run, ko.keyringImportCmd, *ko.keyringImportCmd);
  }
}

// Runs the add command's handler, but with the browsing command as its argument. Cancelling counts
// as no failure. Other errors are printed when ignoreFailure is set, and otherwise handed to the
// caller through failure.
void runAddFromBrowser(Command& cmd, bool ignoreFailure, std::optional<base::Error>* failure) {
  CliRun& run = runOf(cmd);
  KeyringOptions& ko = keyringOpts(run);
  if (!ko.keyringAddCmd || !ko.keyringAddCmd->Run) return;
  resetFlags(*ko.keyringAddCmd);
  resetAddState(keyringOpts(run));
  base::Status st = runFromMenu(run, [&] { return ko.keyringAddCmd->Run(cmd, {}); });
  if (st || isCancelled(st.error())) return;
  if (ignoreFailure) {
    PrintError(run, st);
  } else if (failure) {
    *failure = st.error();
  }
}

void keyringLevelAction(Command& cmd, const std::string& choice, const std::string& selected) {
  CliRun& run = runOf(cmd);
  if (choice == "add") {
    runAddFromBrowser(cmd, true, nullptr);
  } else if (choice == "rm" && !selected.empty() && run.keyringRmCmd && run.keyringRmCmd->Run) {
    keyringOpts(run).rmName = selected;
    runHandler(run, run.keyringRmCmd, *run.keyringRmCmd);
  }
}

std::vector<std::string> keyringNames() {
  std::vector<std::string> names;
  auto list = config::DefaultStore().ListKeyrings();
  if (!list) return names;
  for (const config::KeyringConfig& kr : *list) names.push_back(kr.Name);
  return names;
}

// As with detailEnd, err is to be checked first. The action beside it still matters, since it
// picks the exit when the keyring was given on the command.
struct keysEnd {
  pickAction action = pickBack;
  std::optional<base::Error> err;
};

// Two nested loops: the outer one reads the keys of the current keyring, the inner one shows that
// listing until something calls for a fresh read. Returning from a key's detail view without
// removing it redraws the same entries without opening the keyring again for the list.
keysEnd browseKeys(CliRun& run, std::string current) {
  const std::vector<std::string> names = keyringNames();
  size_t place = 0;
  bool switching = false;
  // Switching needs at least two keyrings and the current one among them. Otherwise place stays
  // unused and the plain list screen is shown.
  if (names.size() >= 2) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == current) {
        place = i;
        switching = true;
        break;
      }
    }
  }
  for (;;) {
    if (switching) current = names[place];
    auto objs = listKeyObjects(run, current);
    if (!objs) return {pickBack, objs.error()};
    std::vector<selOption> entries;
    for (size_t i = 0; i < objs->size(); ++i) {
      const CryptokiObject& o = (*objs)[i];
      // The value is the place in the listing: two keys may share a label.
      entries.push_back({keyLabelOf(o), std::to_string(i), keyDescription(o)});
    }
    const std::vector<selOption> menu = keyListMenu(run, current);
    bool reload = false;
    while (!reload) {
      std::string title = "Keys in " + current;
      auto r = switching ? selectFromKeyList(run, title, entries, menu, current)
                         : selectFromListMenu(run, title, entries, menu);
      if (!r) return {pickAborted, r.error()};
      switch (r->action) {
        case pickPrevKeyring:
        case pickNextKeyring:
          if (switching) {
            size_t n = names.size();
            // Wraps at both ends. Adding n before subtracting keeps the unsigned value from going
            // below zero: with three keyrings, previous from 0 gives (0 + 3 - 1) % 3 = 2, and next
            // from 2 gives 3 % 3 = 0.
            place = r->action == pickPrevKeyring ? (place + n - 1) % n : (place + 1) % n;
          }
          reload = true;
          // This continues the inner loop, which ends because reload is set; the outer loop then
          // takes the new keyring's name from place.
          continue;
        case pickBack:
        case pickAborted:
        case pickDone:
          return {r->action, std::nullopt};
        case pickChosen:
          break;
      }
      if (!r->menuChoice.empty()) {
        keyListAction(run, current, r->menuChoice);
        reload = true;
        continue;
      }
      size_t idx = 0;
      auto [end, ec] = std::from_chars(r->value.data(), r->value.data() + r->value.size(), idx);
      // The whole value must be a number within the listing. With three keys "2" is accepted,
      // while "3", "2x" and an empty value only show the list again.
      if (ec != std::errc() || end != r->value.data() + r->value.size() || idx >= objs->size()) continue;
      detailEnd d = openKeyDetail(run, current, (*objs)[idx], *objs);
      if (d.err) return {pickAborted, d.err};
      switch (d.outcome) {
        case detailBack:
          break;
        case detailAborted:
          return {pickAborted, std::nullopt};
        case detailRemoved:
          // The indexes in entries refer to the old listing, so it must be read again once a key
          // is gone.
          reload = true;
          break;
        case detailDone:
          return {pickDone, std::nullopt};
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void resetFlags(Command& cmd) {
  for (const auto& f : cmd.Flags().All()) {
    // A list's default cannot be given back through its text; none of the
    // commands the browser runs has one.
    if (f->Val->Type() == "strings") continue;
    (void)f->Val->Set(f->DefValue);
    // Restoring the value alone would leave the flag marked as set by the earlier run. List flags
    // skipped above keep both their value and this mark.
    f->Changed = false;
  }
}

// Picks the text that names the key in commands and messages. The count includes the key itself,
// so more than one means a shared label: two keys labelled "ci" with IDs 01 and 02 are named 01
// and 02. A key without an ID keeps its label even then, and an empty listing also gives the
// label.
std::string keyTextAmong(const CryptokiObject& o, const std::vector<CryptokiObject>& all) {
  if (o.Label.empty()) return o.ID;
  int same = 0;
  for (const CryptokiObject& other : all) {
    if (other.Label == o.Label) ++same;
  }
  if (same > 1 && !o.ID.empty()) return o.ID;
  return o.Label;
}

std::vector<selOption> keyringLevelMenu() {
  return {{"Add a keyring", "add", "Configure a new keyring"},
          {"Remove the selected keyring", "rm", "Delete a keyring's configuration"}};
}

// The result is cleared first, so on false it holds defaults that say nothing about the keyring.
// Callers must use the return value to tell "cannot" from "not known".
bool keyringCapabilities(CliRun& run, const std::string& keyringName, keyring::Capabilities* out) {
  *out = {};
  auto opened = openKeyringByName(run, keyringName);
  if (!opened) return false;
  *out = opened->provider->Capabilities();
  return true;
}

std::vector<selOption> keyListMenu(CliRun& run, const std::string& keyringName) {
  keyring::Capabilities caps;
  bool known = keyringCapabilities(run, keyringName, &caps);
  std::vector<selOption> menu;
  // Unknown capabilities count as yes: if the keyring cannot be opened, both entries are still
  // offered and the command itself reports the trouble.
  if (!known || caps.KeyCreation) menu.push_back({"Generate a key", "generate", "Create a new key pair in this keyring"});
  if (!known || caps.KeyImport) menu.push_back({"Import a key", "import", "Import a key file into this keyring"});
  return menu;
}

// The middle text of each entry is the value openKeyDetail compares against, so the two must
// change together. Removal is offered for every key.
std::vector<selOption> keyActionMenu(const CryptokiObject& o, bool canCert, bool canGPG) {
  std::vector<selOption> menu;
  if (o.Usage.Signing) {
    menu.push_back({"Sign a file", "sign", "Open the sign form with this key preselected"});
    menu.push_back({"Verify a signature", "verify", "Open the verify form with this key preselected"});
  }
  if (!o.PublicKey.empty() || o.Certificate) {
    menu.push_back({"View/save public key", "export-pub", "View properties and PEM, or save to a file"});
  }
  if (canCert) menu.push_back({"View/save certificate", "export-cert", "View the certificate and chain, or save"});
  if (canGPG) menu.push_back({"View/save GPG public key", "export-gpg", "View or save the OpenPGP public-key document"});
  menu.push_back({"Remove this key", "rm", "Delete the key from the keyring"});
  return menu;
}

// Works out where to start, then moves between the keyring list and the key list. A given keyring
// skips the first list, and a given key goes straight to its detail view; a key without a keyring
// uses the one in use. The exit tells runKeyringBrowse whether the plain listing should follow.
browseOutcome browseKeyringsInteractive(Command& cmd) {
  CliRun& run = runOf(cmd);
  const KeyringOptions& ko = keyringOpts(run);
  std::string given = ko.browseKeyring;
  if (given.empty() && !ko.browseKey.empty()) given = keyringInUse();

  if (given.empty()) {
    auto list = config::DefaultStore().ListKeyrings();
    if (!list || list->empty()) {
      bool addNow = true;
      form f(run);
      f.title = "No keyrings configured yet";
      f.fields = {boolField("Add a keyring now", &addNow)};
      auto r = f.confirm();
      // Cancelling or answering no is not an error; the keyring list below still opens, and its
      // menu offers adding too.
      if (!r && !isCancelled(r.error())) return {browseShowList, r.error()};
      if (r && *r && addNow) {
        std::optional<base::Error> failure;
        runAddFromBrowser(cmd, false, &failure);
        if (failure) return {browseShowList, failure};
      }
    }
  }

  if (!given.empty() && !ko.browseKey.empty()) {
    auto o = loadKeyObject(run, given, ko.browseKey);
    if (!o) return {browseShowList, o.error()};
    // The listing serves only to see whether the label is shared, so failing to read it does not
    // stop the detail view.
    detailEnd d = openKeyDetail(run, given, *o, quietList(run, given));
    if (d.err) return {browseAborted, d.err};
    switch (d.outcome) {
      case detailAborted:
        return {browseAborted, std::nullopt};
      case detailDone:
      case detailRemoved:
        return {browseFinished, std::nullopt};
      case detailBack:
        // Going back from the detail view leads into the loop below, which opens the key list of
        // the given keyring.
        break;
    }
  }

  std::string current = given;
  for (;;) {
    if (current.empty()) {
      auto r = selectFromListMenu(run, "Keyrings", keyringOptions(run), keyringLevelMenu());
      if (!r) return {browseAborted, r.error()};
      if (r->action == pickAborted) return {browseAborted, std::nullopt};
      if (r->action != pickChosen) return {browseShowList, std::nullopt};
      if (!r->menuChoice.empty()) {
        keyringLevelAction(cmd, r->menuChoice, r->value);
        // The keyring options are built again on the next pass, so an added or removed keyring
        // shows up at once.
        continue;
      }
      current = r->value;
      if (current.empty()) continue;
    }
    keysEnd k = browseKeys(run, current);
    if (k.err) {
      // With a given keyring there is no list to return to, so the error ends the browser.
      // Otherwise it is printed and the user can pick another keyring.
      if (!given.empty()) return {k.action == pickAborted ? browseAborted : browseShowList, k.err};
      PrintError(run, *k.err);
      current.clear();
      continue;
    }
    if (k.action == pickAborted) return {browseAborted, std::nullopt};
    if (k.action == pickDone || !given.empty()) return {browseShowList, std::nullopt};
    // Only going back from a keyring picked in the list gets here; clearing the name brings that
    // list up again.
    current.clear();
  }
}

base::Status runKeyringBrowse(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  if (isInteractive(run) && !run.jsonOutput) {
    browseOutcome out = browseKeyringsInteractive(cmd);
    // The error is tested before the exit, because it can come with browseShowList and must not be
    // hidden by the listing. Aborted and finished both end in success with nothing more printed.
    if (out.err) return base::Fail(*out.err);
    if (out.exit != browseShowList) return {};
  }
  return browseNonInteractive(run);
}

// The keyring browser behind the keyring command of every run.
void browserScreenStep(CliRun& run) {
  // The command is looked up when the browser is called, so one set after this step is still
  // found. The lambda refers to the run that stores it and must not be used after that run is
  // gone.
  keyringOpts(run).keyringBrowser = [&run] {
    Command* keyringCmd = keyringOpts(run).keyringCmd;
    if (!keyringCmd) return browseNonInteractive(run);
    return runKeyringBrowse(*keyringCmd, {});
  };
}

}  // namespace tolvane::cli
