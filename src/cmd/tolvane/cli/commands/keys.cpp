// keys, keys show and keyring use: which keyring commands take when none is
// named, what it holds, and one key in detail.

#include <algorithm>

#include "base/env.h"
#include "base/strings.h"
#include "cmd/tolvane/cli/commands/keyringcmds.h"
#include "cmd/tolvane/cli/commands/keyringcmds_internal.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"

namespace tolvane::cli {

namespace {

// Settles on one keyring name, then loads its keys and prints them as text or JSON, or reads and
// changes the stored default keyring. runKeysList and runKeysShow both get their name from
// requireKeyring, which refuses rather than guesses when nothing is chosen. runKeyringUse goes to
// the config store itself, since it has to tell a stored default from an override in the
// environment. keysCommands binds the flags to the run's KeyringOptions, where the handlers read
// them back, so registration has to come before parsing.
constexpr std::string_view kKeysLong =
    "List the keys in a keyring.\n\nWith no --keyring, the keyring is the one in use: `TOLVANE_KEYRING` if\nset, "
    "otherwise the one chosen with `tolvane keyring use`. Adding your\nkeyring chooses it when it is the only one, so "
    "a single-keyring machine needs\nneither. With --key, show that key instead of the list.";

// The JSON shape shared by all outcomes of keyring use. After a clear the name is an empty string,
// so the key is still present for a script to read.
base::Json keyringObject(const std::string& name) {
  base::Json o = base::Json::object();
  o["keyring"] = name;
  return o;
}

}  // namespace

// Sources are tried in order: the trimmed argument, then the keyring in use, then an error. A
// named keyring is returned without a check that it exists; that is left to whatever loads it. A
// lone configured keyring is suggested in the hint but not picked.
base::Result<std::string> requireKeyring(const std::string& named) {
  std::string name(base::TrimSpace(named));
  if (!name.empty()) return name;
  // Comes before keyringInUse, so that a settings failure is reported as itself and not as "no
  // keyring is in use". An explicit name has already returned and does not depend on this check.
  if (auto st = checkSettings(); !st) return base::Fail(st.error());
  if (std::string inUse = keyringInUse(); !inUse.empty()) return inUse;
  auto list = config::DefaultStore().ListKeyrings();
  if (!list) return base::Fail(list.error());
  std::vector<std::string> names;
  for (const config::KeyringConfig& kr : *list) names.push_back(kr.Name);
  // Sorting keeps the message and the hint stable whatever order the store lists in: "work" and
  // "home" read "home, work", and the hint proposes home.
  std::sort(names.begin(), names.end());
  // Has to stay ahead of the names.front() calls below, which are undefined on an empty vector.
  if (names.empty()) return withHint(codedErrorf(kCodeNotFound, "no keyrings are configured"), {"tolvane keyring add"});
  if (names.size() == 1) {
    return withHint(codedErrorf(kCodeUsage, "no keyring is in use; name one with --keyring, or choose one"),
                    {"tolvane keyring use " + names.front()});
  }
  return withHint(codedErrorf(kCodeUsage, "no keyring is in use; name one with --keyring, or choose one of: %s",
                              base::JoinStrings(names, ", ")),
                  {"tolvane keyring use " + names.front()});
}

void warnKeyringEnvOverrides(const std::string& chosen) {
  std::string env = config::SanitizeKeyringName(base::GetenvTrimmed("TOLVANE_KEYRING"));
  // Case is ignored for ASCII letters, so "Work" in the variable and "work" as the choice give no
  // warning. An empty `chosen`, as passed after a clear, warns whenever the variable names a
  // keyring.
  if (env.empty() || base::EqualFoldASCII(env, chosen)) return;
  printWarn(base::Sprintf("%s is set to %s, so commands use that until it is unset.", "TOLVANE_KEYRING", env));
}

base::Status runKeysShow(Command& cmd, const std::vector<std::string>& args) {
  CliRun& run = runOf(cmd);
  const KeyringOptions& opts = keyringOpts(run);
  // The keyring is settled before the key is looked at, so when both are left out the keyring
  // error is the one reported.
  auto name = requireKeyring(opts.keysKeyring);
  if (!name) return base::Fail(name.error());
  // The positional label wins over --key. When runKeysList hands over, args is empty because keys
  // accepts none, and the flag's value is used.
  std::string key = args.size() == 1 ? args.front() : opts.browseKey;
  if (base::TrimSpace(key).empty()) {
    printUsage(run, run.keysShowCmd ? run.keysShowCmd : &cmd);
    return withHint(codedErrorf(kCodeUsage, "name a key to show"), {"tolvane keys show <label>"});
  }
  auto o = loadKeyObject(run, *name, key);
  if (!o) return base::Fail(o.error());
  if (run.jsonOutput) {
    printJSON(run, o->ToJSON());
  } else {
    std::fputs(formatObjectDetail(*o, {*name}).c_str(), stdout);
  }
  return {};
}

base::Status runKeysList(Command& cmd, const std::vector<std::string>& args) {
  CliRun& run = runOf(cmd);
  const KeyringOptions& opts = keyringOpts(run);
  // A nonblank --key turns the list into the detail view. Blank text such as "  " counts as not
  // given and still lists.
  if (!base::TrimSpace(opts.browseKey).empty()) return runKeysShow(cmd, args);
  auto name = requireKeyring(opts.keysKeyring);
  if (!name) return base::Fail(name.error());
  auto objs = listKeyObjects(run, *name);
  if (!objs) return base::Fail(objs.error());
  // Tested before the empty case, so an empty keyring gives scripts an empty array and not the
  // sentence meant for people.
  if (run.jsonOutput) {
    base::Json list = base::Json::array();
    for (const keyring::CryptokiObject& o : *objs) list.push_back(o.ToJSON());
    printJSON(run, std::move(list));
    return {};
  }
  if (objs->empty()) {
    std::fputs(base::Sprintf("  %s No keys in keyring %s.\n", krDim.Render("·"), *name).c_str(), stdout);
    return {};
  }
  std::string out = "\n  " + krHeading.Render("Keys in keyring " + *name) + "\n\n";
  for (const keyring::CryptokiObject& o : *objs) out += keyListLine(o);
  out += "\n";
  std::fputs(out.c_str(), stdout);
  return {};
}

// Three modes, tried in order: --none clears the stored default, a nonblank name stores a new one,
// and anything else reports the keyring in use. The first two return kCodeNothingDone without
// writing when the store already holds the wanted state.
base::Status runKeyringUse(Command& cmd, const std::vector<std::string>& args) {
  CliRun& run = runOf(cmd);
  config::Store store = config::DefaultStore();
  if (keyringOpts(run).keyringUseNone) {
    // The command accepts up to one argument, so the parser lets a name through beside --none; the
    // contradiction is refused here before anything is written.
    if (!args.empty()) {
      return withHint(codedErrorf(kCodeUsage, "--none takes no keyring name"), {"tolvane keyring use --none"});
    }
    if (store.LoadSettings().DefaultKeyring.empty()) return codedErrorf(kCodeNothingDone, "no keyring was in use");
    if (auto r = store.SetDefaultKeyring(""); !r) return base::Fail(r.error());
    if (run.jsonOutput) {
      printJSON(run, keyringObject(""));
    } else {
      printSuccess(run, "No keyring is in use; commands need --keyring.");
      warnKeyringEnvOverrides("");
    }
    return {};
  }

  std::string name = args.size() == 1 ? args.front() : "";
  if (!base::TrimSpace(name).empty()) {
    // Loading first means a name that is missing or cannot be read is refused before it becomes
    // the default.
    auto kr = store.LoadKeyring(name);
    if (!kr) {
      // Separates a keyring that exists but fails to load, whose own error is passed on, from one
      // that is absent, which gets the not-found code.
      if (store.KeyringExists(name)) return base::Fail(kr.error());
      return withHint(codedErrorf(kCodeNotFound, "no keyring named %q", name), {"tolvane keyring"});
    }
    std::string stored = store.LoadSettings().DefaultKeyring;
    // Compared with the name in the loaded record, not with the text typed, so a spelling the
    // store resolves to the same keyring counts as no change.
    if (stored == kr->Name) {
      warnKeyringEnvOverrides(stored);
      return codedErrorf(kCodeNothingDone, "%s is already in use", stored);
    }
    auto saved = store.SetDefaultKeyring(name);
    if (!saved) return base::Fail(saved.error());
    if (run.jsonOutput) {
      // Reports the name SetDefaultKeyring handed back, which is what later commands will use, and
      // not the argument.
      printJSON(run, keyringObject(*saved));
    } else {
      printSuccess(run, base::Sprintf("%s is now used when no --keyring is given.", *saved));
      warnKeyringEnvOverrides(*saved);
    }
    return {};
  }

  // A blank argument also lands here and is treated as a question, not a change. Settings are
  // checked first so that a failure is not mistaken for having no keyring.
  if (auto st = checkSettings(); !st) return st;
  std::string inUse = keyringInUse();
  if (inUse.empty()) {
    printUsage(run, run.keyringUseCmd ? run.keyringUseCmd : &cmd);
    return withHint(codedErrorf(kCodeNothingDone, "no keyring is in use"), {"tolvane keyring use <name>"});
  }
  if (run.jsonOutput) {
    printJSON(run, keyringObject(inUse));
  } else {
    std::fputs(base::Sprintf("  %s\n", inUse).c_str(), stdout);
  }
  return {};
}

void keysCommands(CliRun& run, Command& root) {
  auto& keys = root.AddCommand("keys", "List the keys in a keyring");
  keys.Long = std::string(kKeysLong);
  keys.GroupID = "keyring";
  keys.Args = command::NoArgs();
  keys.Run = runKeysList;
  KeyringOptions& opts = keyringOpts(run);
  opts.keysCmd = &keys;
  auto& show = keys.AddCommand("show [key]", "Show a key and its certificate");
  show.Run = runKeysShow;
  show.Args = command::MaximumNArgs(1);
  run.keysShowCmd = &show;
  // Both commands write to the same two fields, which is why runKeysList can pass straight on to
  // runKeysShow: `keys --key a` and `keys show --key a` leave the same options behind.
  for (Command* c : {&keys, &show}) {
    c->Flags().String("keyring", 0, &opts.keysKeyring, "", "keyring to read (default: the one in use)");
    c->Flags().String("key", 0, &opts.browseKey, "", "key label, ID, or fingerprint");
    addKeyringNameAlias(*c, &opts.keysKeyring);
  }

  auto& use = keyringGroup(root).AddCommand("use [keyring]", "Set the keyring commands use when none is given");
  use.Args = command::MaximumNArgs(1);
  use.Long =
      "Set the keyring commands use when none is given.\n\nWith no argument, report the current choice. Pass --none to "
      "clear it.";
  use.Flags().Bool("none", 0, &opts.keyringUseNone, false, "clear the choice");
  use.Run = runKeyringUse;
  run.keyringUseCmd = &use;
}

}  // namespace tolvane::cli
