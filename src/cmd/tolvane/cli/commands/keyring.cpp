// The keyring command group and its listings: the configured keyrings with the
// one in use, one keyring's keys, one key's detail; and the key helpers the
// other keyring and key commands share (naming, type texts, lookup).

#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cmd/tolvane/cli/commands/keyringcmds.h"
#include "cmd/tolvane/cli/commands/keyringcmds_internal.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/spinner.h"
#include "crypto/x509.h"
#include "keyring/file/file.h"

namespace tolvane::cli {

namespace {

using keyring::CryptokiObject;

// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string formatDateTime(const base::Result<base::Time>& t) {
  // A date that could not be read gives an empty text, so the detail view still shows the row,
  // with no value.
  if (!t) return "";
  std::time_t secs = static_cast<std::time_t>(base::ToUnix(*t));
  // gmtime_r fills this local struct, so no static buffer is shared with other callers.
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Collects only the DNS entries of the subject alternative names; other kinds, such as IP
// addresses, are skipped.
std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> out;
  // The call returns a newly allocated list that this function must free. It gives null when the
  // extension is absent or cannot be decoded, and then the result is empty.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_STRING* s = n->d.dNSName;
    // The length is passed explicitly because an ASN1_STRING need not end in a zero byte. The
    // bytes are copied, so the names outlive the list freed below.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The names of the key-usage bits 0, 1, 2, 3, 5 and 6 that are set; key
// agreement and the encipher/decipher-only bits are not shown.
std::string keyUsageNames(X509* cert) {
  // Without the extension X509_get_key_usage returns a value with all bits set, and every name
  // below would be listed. This check has to come first.
  if (!(X509_get_extension_flags(cert) & EXFLAG_KUSAGE)) return "";
  uint32_t ku = X509_get_key_usage(cert);
  std::vector<std::string> parts;
  for (auto [bit, name] : std::initializer_list<std::pair<uint32_t, const char*>>{
           {KU_DIGITAL_SIGNATURE, "DigitalSignature"},
           {KU_NON_REPUDIATION, "ContentCommitment"},
           {KU_KEY_ENCIPHERMENT, "KeyEncipherment"},
           {KU_DATA_ENCIPHERMENT, "DataEncipherment"},
           {KU_KEY_CERT_SIGN, "CertSign"},
           {KU_CRL_SIGN, "CRLSign"},
       }) {
    // Names come out in table order whatever the certificate's encoding: digital signature with
    // key encipherment reads "DigitalSignature, KeyEncipherment".
    if (ku & bit) parts.emplace_back(name);
  }
  return base::JoinStrings(parts, ", ");
}

std::string describeConfig(const config::KeyringConfig& kr) {
  // The host wins over the path when both are set, and a keyring with neither is described by its
  // type alone.
  if (!kr.Host.empty()) return kr.Type + " · " + kr.Host;
  if (!kr.Path.empty()) return kr.Type + " · " + kr.Path;
  return kr.Type;
}

constexpr std::string_view kNoKeyrings = "No keyrings configured. Run 'tolvane keyring add' to add one.\n";

// The configured keyrings; the files that could not be read are named on
// standard error and in the envelope's warnings.
base::Result<std::vector<config::KeyringConfig>> listKeyringsNamingBadFiles(CliRun& run, const config::Store& store,
                                                                            size_t* unreadableCount) {
  std::vector<config::Store::Unreadable> bad;
  auto list = store.ListKeyrings(&bad);
  for (const auto& u : bad) {
    std::string text = base::Sprintf("skipping keyring: %v", u.Err);
    printWarn(text);
    // The text is moved away here, so it must be printed first.
    run.jsonWarnings.push_back(std::move(text));
  }
  // The count is set even if the listing itself failed, and the warnings are out by then too; the
  // caller still has to check the result.
  if (unreadableCount) *unreadableCount = bad.size();
  return list;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening a keyring for one operation.

base::Result<std::shared_ptr<keyring::Provider>> openProvider(CliRun& run, const config::KeyringConfig& cfg) {
  auto p = providerFromConfig(run, cfg);
  if (!p) return base::Fail(p.error());
  // release() gives the provider up to the shared_ptr, whose deleter closes it before freeing it.
  // The result of Close is dropped because a deleter has no way to report it.
  return std::shared_ptr<keyring::Provider>(p->release(), [](keyring::Provider* prov) {
    (void)prov->Close();
    delete prov;
  });
}

// The same as the overload above for callers that have no CliRun and bring their own trust prompt.
base::Result<std::shared_ptr<keyring::Provider>> openProvider(const config::KeyringConfig& cfg,
                                                              keyring::zolhsm::TrustPromptFunc trust) {
  auto p = providerFromConfig(cfg, std::move(trust));
  if (!p) return base::Fail(p.error());
  // Closed with its last owner, on every way out of the command.
  return std::shared_ptr<keyring::Provider>(p->release(), [](keyring::Provider* prov) {
    (void)prov->Close();
    delete prov;
  });
}

// Loads the configuration by name, then opens its provider. The result carries both, and the
// provider stays open for as long as some copy of the shared pointer lives.
base::Result<openedKeyring> openKeyringByName(CliRun& run, const std::string& name) {
  auto cfg = config::DefaultStore().LoadKeyring(name);
  if (!cfg) return base::Fail(cfg.error());
  auto p = openProvider(run, *cfg);
  if (!p) return base::Fail(p.error());
  openedKeyring out;
  // Moved only after openProvider has finished with it.
  out.cfg = std::move(*cfg);
  out.provider = std::move(*p);
  return out;
}

// Follows the same steps as the overload above, but passes on the caller's trust prompt, which is
// moved and so used up by this call.
base::Result<openedKeyring> openKeyringByName(keyring::zolhsm::TrustPromptFunc trust, const std::string& name) {
  auto cfg = config::DefaultStore().LoadKeyring(name);
  if (!cfg) return base::Fail(cfg.error());
  auto p = openProvider(*cfg, std::move(trust));
  if (!p) return base::Fail(p.error());
  openedKeyring out;
  out.cfg = std::move(*cfg);
  out.provider = std::move(*p);
  return out;
}

// ---------------------------------------------------------------------------
// Key naming and texts.

bool holdsPrivateKey(const CryptokiObject& o) { return o.Type == keyring::ObjectTypeKeyPair; }

// Falls back to the ID for an unlabelled key. The result is empty when the object has neither.
std::string keyLabelOf(const CryptokiObject& o) { return o.Label.empty() ? o.ID : o.Label; }

// The combined case is tested first; otherwise a key pair with a certificate would be shown as a
// plain "key". A type that fits no case is shown under its own name.
std::string objectTypeLabel(const CryptokiObject& o) {
  bool priv = holdsPrivateKey(o);
  bool cert = o.Certificate != nullptr;
  if (priv && cert) return "key+cert";
  if (priv) return "key";
  if (cert) return "cert";
  if (o.Type == keyring::ObjectTypePublicKey) return "pubkey";
  return o.Type;
}

std::string objectTypeLong(const CryptokiObject& o) {
  std::vector<std::string> parts;
  bool priv = holdsPrivateKey(o);
  // A key pair counts as having a public key even when its bytes are not filled in, so with a
  // certificate it reads "Public Key, Private Key, Certificate".
  if (!o.PublicKey.empty() || priv) parts.emplace_back("Public Key");
  if (priv) parts.emplace_back("Private Key");
  if (o.Certificate) parts.emplace_back("Certificate");
  if (parts.empty()) return o.Type;
  return base::JoinStrings(parts, ", ");
}

// Builds the short remark at the end of a list line: certificate name and expiry, then usages. The
// fingerprint is shown only when there is nothing else to say.
std::string objectDetails(const CryptokiObject& o) {
  std::vector<std::string> parts;
  if (o.Certificate) {
    parts.push_back("CN=" + crypto::SubjectCommonName(o.Certificate.get()));
    auto after = crypto::NotAfter(o.Certificate.get());
    if (after) {
      std::string date = crypto::FormatDate(*after);
      // The year is the text before the first dash, and a year of 1 or less counts as no expiry:
      // "2031-05-01" is shown, "0001-01-01" is not. The length test keeps an empty text away from
      // stoi, which would throw.
      if (date.size() >= 4 && std::stoi(date.substr(0, date.find('-'))) > 1) parts.push_back("expires=" + date);
    }
  }
  if (o.Usage.Signing) parts.emplace_back("sign");
  if (o.Usage.Encipherment) parts.emplace_back("encrypt");
  if (o.Exportable) parts.emplace_back("exportable");
  if (!parts.empty()) return base::JoinStrings(parts, ", ");
  // Up to 16 characters are shown whole; a longer fingerprint is cut to its first 16 and gets
  // "..." after it.
  if (o.Fingerprint.size() <= 16) return o.Fingerprint;
  return o.Fingerprint.substr(0, 16) + "...";
}

// Returns the text and prints nothing. The certificate part appears only when the object has one,
// and the example commands only when a keyring is given and the key may sign.
std::string formatObjectDetail(const CryptokiObject& o, const std::vector<std::string>& keyrings) {
  std::string out;
  // Every value but the rendered command lines comes from the keyring.
  auto raw = [&](std::string_view label, std::string_view value) {
    out += krLabel.Render(std::string(label) + ":") + " " + std::string(value) + "\n";
  };
  // The usual way to add a line: control characters in the value are escaped, so a stored label
  // cannot send its own sequences to the terminal.
  auto row = [&](std::string_view label, std::string_view value) { raw(label, EscapeControls(value)); };
  auto heading = [&](std::string_view text) { out += krHeading.Render(text) + "\n\n"; };

  heading("Object Details");
  row("Label", o.Label);
  row("ID", o.ID);
  row("Type", objectTypeLong(o));
  row("Algorithm", o.KeyParam);
  row("Fingerprint", o.Fingerprint);
  std::vector<std::string> usage;
  if (o.Usage.Signing) usage.emplace_back("signing");
  if (o.Usage.Encipherment) usage.emplace_back("encipherment");
  if (o.Usage.Derivation) usage.emplace_back("derivation");
  if (!usage.empty()) row("Usage", base::JoinStrings(usage, ", "));
  if (o.Exportable) row("Exportable", "yes");
  if (o.Imported) row("Imported", "yes");

  // The pointer is only borrowed; the object keeps owning the certificate.
  if (X509* cert = o.Certificate.get()) {
    out += "\n";
    heading("Certificate");
    row("Subject", crypto::SubjectRFC2253(cert));
    row("Issuer", crypto::IssuerRFC2253(cert));
    row("Serial", crypto::SerialDecimal(cert));
    row("Not Before", formatDateTime(crypto::NotBefore(cert)));
    row("Not After", formatDateTime(crypto::NotAfter(cert)));
    if (auto dns = dnsNames(cert); !dns.empty()) row("DNS Names", base::JoinStrings(dns, ", "));
    if (std::string ku = keyUsageNames(cert); !ku.empty()) row("Key Usage", ku);
    // The stored chain is counted without the certificate itself, hence the 1: two chain entries
    // are shown as 3.
    if (!o.CertChain.empty()) row("Chain Length", std::to_string(o.CertChain.size() + 1));
  }

  if (!keyrings.empty() && o.Usage.Signing) {
    // The key is named as the lookups find it: by label, else by ID.
    const std::string& kr = keyrings.front();
    std::string key = keyLabelOf(o);
    out += "\n";
    heading("Example Command Line Usage");
    // Added through raw because the rendered text may hold styling sequences, which escaping would
    // turn into visible characters.
    raw("tolvane", krCommand.Render(base::Sprintf("tolvane sign --keyring %s --key %q <file>", kr, key)));
    raw("git setup", krCommand.Render(base::Sprintf("tolvane git setup --repo . --keyring %s --key %q", kr, key)));
  }
  out += "\n";
  return out;
}

// ---------------------------------------------------------------------------
// Listing and lookup.

base::Result<std::vector<CryptokiObject>> listKeyObjects(CliRun& run, const std::string& keyringName) {
  // The closure fills both vectors while the spinner runs; they are read only after it has
  // returned.
  std::vector<CryptokiObject> objects;
  std::vector<std::string> unusable;
  auto st = withSpinnerProgress("Loading keys…", [&](const base::Context&, const statusReporter&) -> base::Status {
    auto opened = openKeyringByName(run, keyringName);
    if (!opened) return base::Fail(opened.error());
    // The failure is the command's error, reported once in its own form: no
    // raw log line before it.
    keyring::KeyRing kr = keyring::NewKeyRing(opened->provider, base::Logger());
    auto list = kr.ListObjects(base::Context::Background());
    if (!list) return base::Fail(list.error());
    objects = std::move(*list);
    // Null for a provider that is not a file keyring, which then has no load problems to report.
    if (auto* files = keyring::Offers<keyring::file::Provider>(opened->provider.get())) {
      // The texts are copied out because the provider is closed when the closure's owners of it go
      // away.
      for (const auto& p : files->LoadProblems()) unusable.push_back(p.Text);
    }
    return {};
  });
  // If the listing failed, only its error is returned, and problems with single key files are not
  // reported.
  if (!st) return base::Fail(st.error());
  // A key file the listing leaves out is a key the user believes they have.
  for (const std::string& u : unusable) {
    std::string text = base::Sprintf("key file cannot be used: %s", u);
    printWarn(text);
    run.jsonWarnings.push_back(std::move(text));
  }
  return objects;
}

// Finds one key by label, ID or fingerprint. deleteKeyFromRing uses the same resolveKeyText
// lookup, so a text that opens a key here selects the same key for removal.
base::Result<CryptokiObject> loadKeyObject(CliRun& run, const std::string& keyringName, const std::string& key) {
  auto opened = openKeyringByName(run, keyringName);
  if (!opened) return base::Fail(opened.error());
  auto objs = opened->provider->ListObjects(base::Context::Background());
  if (!objs) return base::Fail(objs.error());
  auto target = resolveKeyText(*objs, key, keyringName);
  if (!target) return base::Fail(target.error());
  // Returns a copy, which stays valid after the listing and the provider are gone.
  if (*target) return **target;
  return base::Fail(
      base::Error(base::Sprintf("object %q not found in keyring %q", key, keyringName), {keyring::ErrKeyNotFound}));
}

void addKeyringNameAlias(Command& cmd, std::string* value) {
  // Hidden from the help, and bound to the same string as --keyring.
  cmd.Flags().String("name", 0, value, "", "alias for --keyring").Hidden = true;
}

// ---------------------------------------------------------------------------
// The keyring command.

base::Status runKeyringsList(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  config::Store store = config::DefaultStore();
  // Tells apart two kinds of empty list: no keyring configured, and keyrings configured but none
  // readable.
  size_t unreadable = 0;
  auto list = listKeyringsNamingBadFiles(run, store, &unreadable);
  if (!list) return base::Fail(list.error());
  std::string inUse = keyringInUse();

  if (run.jsonOutput) {
    base::Json rows = base::Json::array();
    for (const config::KeyringConfig& kr : *list) {
      // The redacted form is what gets printed, so the output does not carry the configuration as
      // stored.
      base::Json row = config::KeyringConfigJSON(kr.Redacted());
      row["inUse"] = kr.Name == inUse;
      rows.push_back(std::move(row));
    }
    printJSON(run, std::move(rows));
    return {};
  }
  if (list->empty() && unreadable == 0) {
    std::fputs(std::string(kNoKeyrings).c_str(), stdout);
    return {};
  }
  // Keyring files exist but none could be read. The warnings have already named them, so the
  // advice to add a keyring would mislead.
  if (list->empty()) return {};
  std::string out = "\n  " + krHeading.Render("Keyrings") + "\n\n";
  for (const config::KeyringConfig& kr : *list) {
    // A keyring not in use gets a blank in place of the arrow, which keeps the names in one
    // column.
    std::string mark = kr.Name == inUse ? krInUse.Render("→") : " ";
    out += base::Sprintf("  %s %s  %s\n", mark, krHeading.Render(kr.Name), krDim.Render(describeConfig(kr)));
  }
  out += "\n";
  // With a single keyring there is nothing to switch between, so the closing hint is left out.
  if (list->size() > 1) {
    if (!inUse.empty()) {
      out += base::Sprintf("  %s %s is in use. Change it with `tolvane keyring use <name>`.\n\n", krDim.Render("→"),
                           inUse);
    } else {
      out += base::Sprintf(
          "  %s No keyring is in use; commands need --keyring. Set one with `tolvane keyring use <name>`.\n\n",
          krDim.Render("·"));
    }
  }
  std::fputs(out.c_str(), stdout);
  return {};
}

base::Status browseNonInteractive(CliRun& run) {
  const KeyringOptions& opts = keyringOpts(run);
  // The options are tried from narrow to wide: keyring and key show one key, a keyring alone lists
  // its keys, and otherwise the keyrings are listed. A key without a keyring falls through to that
  // last case, so runKeyringHome fills in the keyring beforehand.
  if (!opts.browseKeyring.empty() && !opts.browseKey.empty()) {
    auto o = loadKeyObject(run, opts.browseKeyring, opts.browseKey);
    if (!o) return base::Fail(o.error());
    if (run.jsonOutput) {
      printJSON(run, o->ToJSON());
    } else {
      std::fputs(formatObjectDetail(*o, {opts.browseKeyring}).c_str(), stdout);
    }
    return {};
  }
  if (!opts.browseKeyring.empty()) {
    auto opened = openKeyringByName(run, opts.browseKeyring);
    if (!opened) return base::Fail(opened.error());
    keyring::KeyRing kr = keyring::NewKeyRing(opened->provider, base::Logger());
    auto objs = kr.ListObjects(base::Context::Background());
    if (!objs) return base::Fail(objs.error());
    if (run.jsonOutput) {
      // Starting from an explicit array makes an empty keyring print as an empty list and not as
      // null.
      base::Json list = base::Json::array();
      for (const CryptokiObject& o : *objs) list.push_back(o.ToJSON());
      printJSON(run, std::move(list));
      return {};
    }
    if (objs->empty()) {
      std::fputs("No objects found.\n", stdout);
      return {};
    }
    std::string out = "\n  Keys in " + krHeading.Render(opts.browseKeyring) + "\n\n";
    for (const CryptokiObject& o : *objs) out += keyListLine(o);
    out += "\n";
    std::fputs(out.c_str(), stdout);
    return {};
  }
  size_t unreadable = 0;
  auto list = listKeyringsNamingBadFiles(run, config::DefaultStore(), &unreadable);
  if (!list) return base::Fail(list.error());
  if (run.jsonOutput) {
    base::Json rows = base::Json::array();
    // These rows have no inUse field, unlike those of runKeyringsList.
    for (const config::KeyringConfig& kr : *list) rows.push_back(config::KeyringConfigJSON(kr.Redacted()));
    printJSON(run, std::move(rows));
    return {};
  }
  if (list->empty()) {
    // Stays silent when files were unreadable, since their warnings already explain the empty
    // list.
    if (unreadable == 0) std::fputs(std::string(kNoKeyrings).c_str(), stdout);
    return {};
  }
  std::string out = "\n  " + krHeading.Render("Keyrings") + "\n\n";
  for (const config::KeyringConfig& kr : *list) {
    out += "  " + krCheck.Render("✓") + " " + krHeading.Render(kr.Name) + "  " + krDim.Render(describeConfig(kr)) + "\n";
  }
  out += "\n";
  std::fputs(out.c_str(), stdout);
  return {};
}

std::string keyListLine(const CryptokiObject& o) {
  // The parts are joined before escaping, so one call covers them all. A signing key pair without
  // a certificate reads, for example, "key · RSA 3072 · sign".
  std::string desc = objectTypeLabel(o) + " · " + o.KeyParam;
  if (std::string d = objectDetails(o); !d.empty()) desc += " · " + d;
  // Labels and names come from the keyring (a remote service, a token, a file).
  return base::Sprintf("  %s %s  %s\n", krDim.Render("·"), krHeading.Render(EscapeControls(o.Label)),
                       krDim.Render(EscapeControls(desc)));
}

base::Status runKeyringHome(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  KeyringOptions& opts = keyringOpts(run);
  // The browser needs an interactive run without JSON output, and the callback must have been set.
  // Calling an empty callback would throw, so all three are tested.
  if (isInteractive(run) && !run.jsonOutput && opts.keyringBrowser) return opts.keyringBrowser();
  // A key given alone is looked up in the keyring in use. If none is in use the name stays empty,
  // and the last line lists the keyrings instead.
  if (!opts.browseKey.empty() && opts.browseKeyring.empty()) opts.browseKeyring = keyringInUse();
  if (!opts.browseKeyring.empty()) return browseNonInteractive(run);
  // Uses the pointer stored by keyringCommands, which must therefore have run before this command
  // does.
  return runKeyringsList(*opts.keyringCmd, {});
}

// Returns the existing group or creates it on first use, so the files that add subcommands can
// register in either order without making a second "keyring" command.
Command& keyringGroup(Command& root) {
  if (Command* c = root.FindChild("keyring")) return *c;
  auto& k = root.AddCommand("keyring", "List and manage keyrings");
  k.Aliases = {"keyrings", "keychain"};
  k.GroupID = "keyring";
  k.Args = command::NoArgs();
  return k;
}

void keyringCommands(CliRun& run, Command& root) {
  Command& k = keyringGroup(root);
  KeyringOptions& opts = keyringOpts(run);
  opts.keyringCmd = &k;
  // Gives the group an action of its own, so "keyring" without a subcommand runs too.
  k.Run = runKeyringHome;
  // The group and both subcommands bind their flags to the same two options, so runKeyringHome
  // reads them alike whichever of the three was called.
  auto flags = [&opts](Command& c) {
    c.Flags().String("keyring", 0, &opts.browseKeyring, "", "keyring to browse");
    c.Flags().String("key", 0, &opts.browseKey, "", "key label, ID, or fingerprint to open");
    addKeyringNameAlias(c, &opts.browseKeyring);
  };
  flags(k);
  // Both hidden subcommands run the same function as the bare group, and each needs its own set of
  // flags to accept them after its name.
  for (const char* use : {"list", "show"}) {
    auto& sub = k.AddCommand(use, "Browse keyrings and keys (alias of `keyring`)");
    sub.Hidden = true;
    sub.Run = runKeyringHome;
    flags(sub);
  }
}

}  // namespace tolvane::cli
