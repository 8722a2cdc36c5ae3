// The export command group: one keyring object's public material shown,
// printed or saved, routed alike for the public key, the certificate chain and
// the OpenPGP key.

#include "cmd/tolvane/cli/commands/export.h"

#include <charconv>
#include <cstdio>

#include "base/file.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/commands/keyringcmds.h"
#include "cmd/tolvane/cli/commands/signcmds.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "config/config.h"

namespace tolvane::cli {

namespace objexport = keyring::objexport;

namespace {

// Registers the export subcommands and carries out an export from flag parsing to finished output.
// The subcommands bind their flags to one ExportOptions held in the run, and runExport completes
// those fields through a form before it opens the keyring. withKeyObject then finds the object and
// hands it, with the open provider, to the routine for the wanted kind. That routine picks a route
// in fixed order: JSON first, then the output file, then the interactive view, then standard
// output. The interactive loops save through promptSave, so a file is written by saveExport
// whichever route led there.
constexpr std::string_view kExportLong =
    "View or save the cryptographic material of a keyring object.\n"
    "\n"
    "With no --output, the object's properties and PEM (armored for GPG) are\n"
    "printed. With --output, the PEM/armored document is written to a file.";

base::Context bg() { return base::Context::Background(); }

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Returns the value of the first property with this label. A missing label and an empty value both
// give an empty string, so a caller that must tell them apart asks hasProperty first.
std::string propertyValue(const std::vector<objexport::Property>& props, std::string_view label) {
  for (const objexport::Property& p : props) {
    if (p.Label == label) return p.Value;
  }
  return "";
}

bool hasProperty(const std::vector<objexport::Property>& props, std::string_view label) {
  for (const objexport::Property& p : props) {
    if (p.Label == label) return true;
  }
  return false;
}

// Wraps the list in an object under one key. The array is created before the loop, so an empty
// chain still prints as an empty array and not as a missing or null value.
base::Json certificatesJSON(const std::vector<objexport::CertExport>& chain) {
  base::Json list = base::Json::array();
  for (const objexport::CertExport& c : chain) list.push_back(c.ToJSON());
  base::Json o = base::Json::object();
  o["certificates"] = std::move(list);
  return o;
}

// Creates one subcommand with the flags common to the three kinds. The flags write through
// pointers into `opts`, so it must outlive the command, and the subcommands share the same fields
// rather than having a copy each.
Command& addSubcommand(ExportOptions& opts, Command& group, std::string use, std::vector<std::string> aliases,
                       std::string shortHelp, exportKind kind) {
  auto& c = group.AddCommand(std::move(use), std::move(shortHelp));
  c.Aliases = std::move(aliases);
  c.Flags().String("keyring", 0, &opts.exportKeyring, "", "keyring holding the key");
  c.Flags().String("key", 0, &opts.exportKey, "", "key label, ID, or fingerprint");
  c.Flags().String("output", 'o', &opts.exportOutput, "", "write to this file instead of viewing");
  // `kind` is captured by value because the handler runs long after this function has returned.
  c.Run = [kind](Command& cmd, const std::vector<std::string>&) { return runExport(cmd, kind); };
  return c;
}

}  // namespace

std::string exportKindTitle(exportKind kind) {
  switch (kind) {
    case exportKindPublicKey:
      return "public key";
    case exportKindCertificate:
      return "certificate";
    case exportKindGPG:
      return "GPG public key";
  }
  // Reached only by a value outside the enum; the title is then empty.
  return "";
}

// Fills in what the flags left open, then dispatches on the kind. The form fields and the helpers
// write straight into the shared options, so each later step reads the result of the earlier ones
// and the order matters.
base::Status runExport(Command& cmd, exportKind kind) {
  CliRun& run = runOf(cmd);
  ExportOptions& opts = exportOpts(run);
  auto allKeyrings = [&run] { return keyringOptions(run); };
  auto keysOf = [&run](const std::string& kr) { return keyObjectOptions(run, kr); };
  auto keyRefs = [&run](const std::string& kr) { return keyReferenceOptions(run, kr, false); };
  // Runs before the form is built, since the key field below is bound to the same keyring string
  // and starts from whatever it holds by then.
  if (auto st = useKeyringInUse(run, &opts.exportKeyring, opts.exportKey); !st) return st;

  form f(run);
  f.title = "Export " + exportKindTitle(kind);
  f.fields = {keyField("Key", &opts.exportKeyring, &opts.exportKey, allKeyrings, keysOf, true)};
  f.help = &cmd;
  auto proceed = f.prompt();
  if (!proceed) return base::Fail(proceed.error());
  // A form that ends without a go-ahead is not an error: the command returns success and exports
  // nothing.
  if (!*proceed) return {};

  // Takes the keyring by pointer, so the check for empty values has to come after it; checking
  // earlier could reject a key whose keyring is settled here.
  if (auto st = resolveKeyRing(&opts.exportKeyring, opts.exportKey, allKeyrings, keyRefs); !st) return st;
  if (opts.exportKeyring.empty() || opts.exportKey.empty()) return base::Fail(std::string("--keyring and --key are required"));

  switch (kind) {
    case exportKindPublicKey:
      return withKeyObject(run, opts.exportKeyring, opts.exportKey,
                           [&run](keyring::Provider&, const keyring::CryptokiObject& o) {
                             return exportPublicKey(run, o);
                           });
    case exportKindCertificate:
      return withKeyObject(run, opts.exportKeyring, opts.exportKey,
                           [&run](keyring::Provider& p, const keyring::CryptokiObject& o) {
                             return exportCertificate(run, p, o);
                           });
    case exportKindGPG:
      return withKeyObject(run, opts.exportKeyring, opts.exportKey,
                           [&run](keyring::Provider& p, const keyring::CryptokiObject& o) {
                             return exportGPG(run, p, o);
                           });
  }
  return {};
}

// Lists the keyring's objects and lets resolveKeyText match `key` among them. The provider is
// closed and destroyed when this returns, so `fn` must finish its work with it and keep no
// reference.
base::Status withKeyObject(CliRun& run, const std::string& keyringName, const std::string& key, const keyObjectFunc& fn) {
  auto cfg = config::DefaultStore().LoadKeyring(keyringName);
  if (!cfg) return base::Fail(cfg.error());
  auto built = providerFromConfig(run, *cfg);
  if (!built) return base::Fail(built.error());
  std::unique_ptr<keyring::Provider> p = std::move(*built);
  // Declared after `p` and so destroyed before it: Close runs while the provider still exists, on
  // the early error returns as well. Moving it above `p` would not work, as it holds a reference
  // to the provider.
  struct Closer {
    keyring::Provider& p;
    // Closing changes nothing the export produced.
    ~Closer() { (void)p.Close(); }
  } closer{*p};

  auto objs = p->ListObjects(bg());
  if (!objs) return base::Fail(objs.error());
  auto target = resolveKeyText(*objs, key, keyringName);
  if (!target) return base::Fail(target.error());
  // Two separate outcomes are tested: a failed lookup has already returned its own error, while a
  // successful lookup with no match falls through to the not-found error, which carries
  // ErrKeyNotFound so that callers can recognise it.
  if (*target) return fn(*p, **target);
  return base::Fail(
      base::Error(base::Sprintf("object %q not found in keyring %q", key, keyringName), {keyring::ErrKeyNotFound}));
}

// The PEM is passed twice to the interactive view, once as the text to show and once as the bytes
// to save. In JSON mode a failed save returns before any data is printed.
base::Status exportPublicKey(CliRun& run, const keyring::CryptokiObject& obj) {
  const ExportOptions& opts = exportOpts(run);
  auto e = objexport::PublicKey(obj);
  if (!e) return base::Fail(e.error());
  if (run.jsonOutput) {
    // A script that names a file gets it, and the data too.
    if (!opts.exportOutput.empty()) {
      if (auto st = saveExport(run, opts.exportOutput, e->PEM, "Public key"); !st) return st;
    }
    printJSON(run, e->ToJSON());
    return {};
  }
  if (!opts.exportOutput.empty()) return saveExport(run, opts.exportOutput, e->PEM, "Public key");
  if (isInteractive(run)) {
    return interactiveViewSave(run, "Public key", e->Properties, e->PEM, defaultName("pubkey.pem", obj), e->PEM);
  }
  writeOut(renderExport(e->Properties, e->PEM));
  return {};
}

// Checks that the provider can supply GPG keys before asking for one, so an unsuited keyring gets
// a message naming it. The armored text then takes the same routes as the PEM of a public key.
base::Status exportGPG(CliRun& run, keyring::Provider& provider, const keyring::CryptokiObject& obj) {
  const ExportOptions& opts = exportOpts(run);
  if (!objexport::SupportsGPG(provider)) return base::Errorf("keyring %q does not provide GPG public keys", opts.exportKeyring);
  keyring::CryptokiObjectRef ref;
  ref.ID = obj.ID;
  ref.Label = obj.Label;
  auto e = objexport::GPGKey(bg(), provider, ref);
  if (!e) {
    // An interactive user without JSON or an output file sees the failure as a screen, and the
    // command then succeeds. In the other cases the error is returned, so a script gets a failure
    // and not an empty result.
    if (!isInteractive(run) || run.jsonOutput || !opts.exportOutput.empty()) return base::Fail(e.error());
    std::string text = e.error().Is(objexport::ErrNoGPGDocument) ? "This object does not have a GPG public key."
                                                                  : e.error().Message();
    auto shown = showDetail(run, "GPG public key", text, {});
    if (!shown) return base::Fail(shown.error());
    return {};
  }
  if (run.jsonOutput) {
    if (!opts.exportOutput.empty()) {
      if (auto st = saveExport(run, opts.exportOutput, e->Armored, "GPG public key"); !st) return st;
    }
    printJSON(run, e->ToJSON());
    return {};
  }
  if (!opts.exportOutput.empty()) return saveExport(run, opts.exportOutput, e->Armored, "GPG public key");
  if (isInteractive(run)) {
    return interactiveViewSave(run, "GPG public key", e->Properties, e->Armored, defaultName("gpg.asc", obj), e->Armored);
  }
  writeOut(renderExport(e->Properties, e->Armored));
  return {};
}

// Reads the chain once and applies the certificate flags to it. Standard output receives just the
// selected PEM, without property lines.
base::Status exportCertificate(CliRun& run, keyring::Provider& provider, const keyring::CryptokiObject& obj) {
  const ExportOptions& opts = exportOpts(run);
  auto chain = objexport::Certificates(bg(), provider, obj);
  if (!chain) return base::Fail(chain.error());
  if (run.jsonOutput) {
    // The data is always the whole chain; --index is still checked, and the
    // file of --output holds what --chain and --index choose.
    auto data = selectCertData(opts, *chain);
    if (!data) return base::Fail(data.error());
    if (!opts.exportOutput.empty()) {
      if (auto st = saveExport(run, opts.exportOutput, data->bytes, data->title); !st) return st;
    }
    printJSON(run, certificatesJSON(*chain));
    return {};
  }
  // The browser opens only if no flag has already made a choice. An index of 0 counts as a choice,
  // because the test is for a negative value, so it prints the leaf directly.
  if (opts.exportOutput.empty() && !opts.exportChain && opts.exportIndex < 0 && isInteractive(run)) return interactiveCerts(run, *chain, obj);
  auto data = selectCertData(opts, *chain);
  if (!data) return base::Fail(data.error());
  if (!opts.exportOutput.empty()) return saveExport(run, opts.exportOutput, data->bytes, data->title);
  writeOut(data->bytes);
  return {};
}

// Chooses in the order index, chain, leaf, so an index wins when both flags are given. With three
// certificates, index 2 returns the last, index 3 is an error, and a negative index means none was
// chosen.
base::Result<certData> selectCertData(const ExportOptions& opts, const std::vector<objexport::CertExport>& chain) {
  // Must come first: the last line takes the front element, which an empty vector does not have.
  if (chain.empty()) return base::Fail(objexport::ErrNoCertificate);
  // The size is made signed for the comparison. Compared as unsigned, the default of -1 would
  // become a huge number and be reported as out of range.
  const int64_t count = static_cast<int64_t>(chain.size());
  if (opts.exportIndex >= count) {
    return base::Errorf("chain index %d out of range (%d certificates)", opts.exportIndex, count);
  }
  if (opts.exportIndex >= 0) {
    const objexport::CertExport& c = chain[static_cast<size_t>(opts.exportIndex)];
    return certData{c.PEM, base::Sprintf("Certificate [%d] (%s)", opts.exportIndex, c.Role)};
  }
  if (opts.exportChain) return certData{objexport::ConcatPEM(chain), "Certificate chain"};
  return certData{chain.front().PEM, "Certificate"};
}

// Loops between the list and a single certificate. Leaving a certificate's view or finishing a
// chain save returns to the list; leaving the list ends the command with success, and an error
// ends it at once.
base::Status interactiveCerts(CliRun& run, const std::vector<objexport::CertExport>& chain,
                              const keyring::CryptokiObject& obj) {
  for (;;) {
    std::vector<selOption> opts;
    opts.push_back({"Save full chain (concatenated PEM)", "chain", base::Sprintf("%d certificate(s)", chain.size())});
    for (const objexport::CertExport& c : chain) {
      std::string desc;
      // Tests for presence, not content, so a Subject that exists but is empty stays blank and is
      // not labelled unparseable.
      if (hasProperty(c.Properties, "Subject")) {
        desc = propertyValue(c.Properties, "Subject");
      } else if (!c.Parseable) {
        desc = "unparseable certificate";
      }
      // The option's value is the certificate's Index as decimal text, which is parsed below and
      // used as a position in `chain`. The two must agree, or the wrong certificate would open.
      opts.push_back({base::Sprintf("[%d] %s", c.Index, c.Role), std::to_string(c.Index), desc});
    }
    auto picked = selectFromList(run, "Certificate chain", opts);
    if (!picked) return base::Fail(picked.error());
    if (picked->action != pickChosen) return {};
    if (picked->value == "chain") {
      if (auto st = promptSave(run, "Certificate chain", defaultName("chain.pem", obj), objexport::ConcatPEM(chain)); !st) {
        return st;
      }
      continue;
    }
    int64_t idx = -1;
    auto [end, ec] = std::from_chars(picked->value.data(), picked->value.data() + picked->value.size(), idx);
    // from_chars stops at the first non-digit and still reports success, so "12x" would parse as
    // 12; comparing the end pointer rejects it. A value that fails here or is out of range just
    // shows the list again.
    bool whole = ec == std::errc() && end == picked->value.data() + picked->value.size();
    if (!whole || idx < 0 || idx >= static_cast<int64_t>(chain.size())) continue;
    const objexport::CertExport& c = chain[static_cast<size_t>(idx)];
    if (auto st = interactiveViewSave(run, base::Sprintf("Certificate [%d] (%s)", idx, c.Role), c.Properties, c.PEM,
                                           defaultName(base::Sprintf("cert-%d.pem", idx), obj), c.PEM);
        !st) {
      return st;
    }
  }
}

// Shows the text until the user leaves. `doc` is what appears on screen and `bytes` is what is
// saved. After a save, or a cancelled save dialog, the same view comes back; only a failure ends
// the loop early.
base::Status interactiveViewSave(CliRun& run, const std::string& title, const std::vector<objexport::Property>& props,
                                 const std::string& doc, const std::string& suggested, const std::string& bytes) {
  const std::vector<selOption> actions = {{"Save to file", "save", "Write the PEM to a file"}};
  for (;;) {
    auto shown = showDetail(run, title, renderExport(props, doc), actions);
    if (!shown) return base::Fail(shown.error());
    if (shown->action != pickChosen) return {};
    if (shown->menuAction != "save") continue;
    if (auto st = promptSave(run, title, suggested, bytes); !st) return st;
  }
}

base::Status promptSave(CliRun& run, const std::string& title, const std::string& suggested,
                        const std::string& bytes) {
  // Without an interactive terminal there is nobody to ask, so this reports success and writes
  // nothing.
  if (!isInteractive(run)) return {};
  std::string path = suggested;
  form f(run);
  f.title = "Save " + title;
  f.fields = {saveFileField("File", &path)};
  auto submitted = f.run();
  if (!submitted) return base::Fail(submitted.error());
  // Cancelling and submitting a blank path are treated alike: nothing is written and the caller's
  // loop carries on.
  if (!*submitted || base::TrimSpace(path).empty()) return {};
  return saveExport(run, path, bytes, title);
}

// Width is counted in runes, not bytes, so labels with accented letters still line up.
std::string renderExport(const std::vector<objexport::Property>& props, const std::string& doc) {
  size_t w = 0;
  for (const objexport::Property& p : props) w = std::max(w, base::Utf8RuneCount(p.Label));
  std::string out;
  for (const objexport::Property& p : props) {
    std::string label = p.Label + ":";
    // The label now includes its colon, so it is at most w + 1 runes long and the subtraction
    // cannot wrap. With labels "ID" and "Subject", w is 7, and "ID:" gets 5 spaces to reach 8.
    // Padding comes before styling, so that style codes are not counted as width.
    label += std::string(w + 1 - base::Utf8RuneCount(label), ' ');
    out += "  " + dimStyle.Render(label) + " " + p.Value + "\n";
  }
  if (!props.empty()) out += "\n";
  out += doc;
  if (!doc.ends_with("\n")) out += "\n";
  return out;
}

// The expanded path is used for the write and for both messages, so the user sees where the file
// really went. The cause is wrapped into the returned error.
base::Status saveExport(CliRun& run, const std::string& path, const std::string& bytes, const std::string& title) {
  std::string full = expandPathLocal(path);
  // A reader never sees half a key, and an interrupted write leaves the old file.
  if (auto st = base::WriteFileAtomic(full, std::string_view(bytes), 0644); !st) {
    return base::Errorf("write %s: %w", full, st.error());
  }
  printSuccess(run, base::Sprintf("%s saved to %s", title, full));
  return {};
}

// Replaces each rune other than ASCII letters, digits, "-", "." and "_" with one dash, so a slash
// in a label cannot turn into a directory. The label "my key/1" with "pubkey.pem" gives
// "my-key-1-pubkey.pem".
std::string defaultName(const std::string& suffix, const keyring::CryptokiObject& obj) {
  std::string_view name = obj.Label.empty() ? std::string_view(obj.ID) : std::string_view(obj.Label);
  std::string base;
  while (!name.empty()) {
    // The local string named `base` does not hide the namespace here, because lookup before "::"
    // ignores variables.
    auto [r, n] = base::Utf8DecodeRune(name);
    // Forces progress: a decoded length of zero would otherwise loop forever.
    if (n == 0) n = 1;
    bool keep = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '.' ||
                r == '_';
    // The cast loses nothing, since a kept rune is always ASCII.
    base += keep ? static_cast<char>(r) : '-';
    name.remove_prefix(n);
  }
  // Applies when label and ID are both empty, and gives names such as "key-gpg.asc".
  if (base.empty()) base = "key";
  return base + "-" + suffix;
}

// Builds the group and stores pointers to its commands in the run's options. Those pointers rely
// on the references from AddCommand staying valid while further commands are added.
void exportCommands(CliRun& run, Command& root) {
  auto& group = root.AddCommand("export", "View or save a key's public key, certificate, or GPG public key");
  group.GroupID = "signing";
  group.Long = std::string(kExportLong);
  ExportOptions& opts = exportOpts(run);
  opts.exportCmd = &group;
  opts.exportPublicKeyCmd =
      &addSubcommand(opts, group, "public-key", {"pub", "pubkey"}, "View or save the public key (PEM)", exportKindPublicKey);
  auto& cert = addSubcommand(opts, group, "certificate", {"cert"}, "View or save the certificate and its chain (PEM)",
                             exportKindCertificate);
  // These two flags exist only on the certificate command. The index defaults to -1 because 0
  // already names the leaf.
  cert.Flags().Bool("chain", 0, &opts.exportChain, false, "include the full certificate chain (concatenated PEM)");
  cert.Flags().Int("index", 0, &opts.exportIndex, -1, "export only the chain item at this index (0 = leaf)");
  opts.exportCertificateCmd = &cert;
  opts.exportGPGCmd = &addSubcommand(opts, group, "gpg-key", {"gpg"}, "View or save the GPG public-key document (armored)",
                                exportKindGPG);
}

}  // namespace tolvane::cli
