// The ksp command group: installs the key storage provider library with its
// registration, binds a keyring's certificates in the user's store, refreshes,
// reports, self-tests and removes all of it. On this system elevation is being
// root; nothing outside tolvane reads the registration or the stores.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/core/cli.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "crypto/x509.h"
#include "drivers/ksp/ksp.h"
#include "drivers/pkcs11/daemon.h"
#include "keyring/keyring.h"
#include "platform/proc.h"
#include "version/version.h"

namespace tolvane::cli {

namespace ksp = drivers::ksp;

// Signs, decrypts and agrees a key with every exposed key of `keyring` (every
// keyring the daemon covers when empty) through the signing daemon.
base::Status runKspSelfTest(CliRun& run, const std::string& keyring);
// The DER parses as X.509 with an RSA key.
bool certIsRSA(base::ByteSpan der);
// CertIdentityKey of the certificate; empty when it does not parse.
std::string kspCertIdentity(base::ByteSpan der);

namespace {

// The ksp commands' flag values and records in a run.
struct KspOptions {
  // Written by both --test and its hidden alias, and by the menu for the length of one action. The
  // status heading reads it too, so a value left set would mark later reports as tests.
  bool kspTest = false;
  std::string kspInstallKeyring;
  std::string kspInstallDLL;
  bool kspInstallLegacyCSP = false;
  std::string kspSyncKeyring;
  // The hidden test command's --keyring: empty tests every keyring the daemon covers.
  std::string kspTestKeyring;
  std::string kspRegisterDLL;

  // Filled in by kspCommands. The menu and the driver installer call the handlers with these
  // pointers instead of parsing a command line, so the commands must be registered before either
  // of them runs.
  Command* kspCmd = nullptr;
  Command* kspInstallCmd = nullptr;
  Command* kspRemoveCmd = nullptr;
  Command* kspSyncCmd = nullptr;
  Command* kspValidateCmd = nullptr;
  Command* kspStatusCmd = nullptr;
  Command* kspTestCmd = nullptr;
};
// The flags are bound to addresses inside this record, and the handlers, the menu and the driver
// installer all read it. A value one of them writes is therefore seen by the next handler in the
// same run.
KspOptions& kspOpts(CliRun& run) { return run.group<KspOptions>(); }

constexpr Style kspHeading = Style().Bold().Fg(12);
constexpr Style kspDim = Style().Fg(8);

// A line of the report on standard output; under --json the envelope alone is there.
void outLine(const CliRun& run, const std::string& line) {
  if (run.jsonOutput) return;
  std::fputs((line + "\n").c_str(), stdout);
}

// Gives an empty string on failure and drops the reason. Install asks for the path again when it
// needs the error, and otherwise takes an empty path as "cannot tell which executable this is".
std::string selfExe() {
  auto p = platform::ProcessImagePath(::getpid());
  return p ? *p : "";
}

form kspKeyringForm(Command& cmd, std::string title, std::string* value) {
  CliRun& run = runOf(cmd);
  form f(run);
  f.title = std::move(title);
  f.help = &cmd;
  // The field writes the choice straight through `value`. The options come from a callback that
  // holds `run` by reference, so the form must not outlive the run; only keyrings able to sign are
  // offered.
  auto fld = dynSelectField("Keyring", value, nullptr, [&run] {
    return keyringOptions(run, [](const keyring::Capabilities& c) { return c.Sign; });
  });
  fld->required = true;
  f.fields = {fld};
  return f;
}

// The keyring an install or sync works on: the flag, or the form's choice in an
// interactive run; empty (no error) when the form left it empty.
base::Result<std::string> chooseKeyring(Command& cmd, std::string title, std::string* value) {
  if (!value->empty()) return *value;
  // Without a terminal user there is nobody to ask, so a missing keyring is an error here instead
  // of a form.
  if (!isInteractive(runOf(cmd))) return base::Fail("--keyring is required");
  form f = kspKeyringForm(cmd, std::move(title), value);
  auto r = f.confirm();
  if (!r) return base::Fail(r.error());
  return *value;
}

base::Json exposedJSON(const std::string& label, const std::string& keyName, std::string_view binding) {
  base::Json j = base::Json::object();
  j["label"] = label;
  j["keyName"] = keyName;
  j["binding"] = std::string(binding);
  return j;
}

// What one bindKeys call did. The two arrays go into the JSON report, boundDERs tells sync which
// certificates are still wanted, and chain gathers the issuers that install adds afterwards.
struct BindOutcome {
  base::Json exposed = base::Json::array();
  base::Json skipped = base::Json::array();
  std::vector<base::Bytes> boundDERs;
  std::vector<base::Bytes> chain;
};

// Binds `keys` of `keyringName` in list order, skipping a certificate identity
// already bound in this run. Legacy: RSA keys go to the CryptoAPI provider.
base::Status bindKeys(CliRun& run, const std::string& keyringName, const std::vector<ksp::KeyObject>& keys, bool legacy,
                      bool sync, BindOutcome& out) {
  // The set lives for one call, and a call handles one keyring, so a sync over several keyrings
  // compares identities within each keyring and not between them.
  std::set<std::string> identities;
  for (const auto& k : keys) {
    std::string identity = kspCertIdentity(k.CertDER);
    // The first key in list order wins: if A and B carry the same issuer and serial, A is bound
    // and B ends up in `skipped`. An empty identity means the certificate did not parse; such keys
    // are not compared, or two of them would wrongly count as duplicates.
    if (!identity.empty() && identities.count(identity)) {
      printWarn(base::Sprintf(
          "%q shares a certificate identity (issuer+serial) with an already-exposed key; skipping it — regenerate "
          "the certificate to expose it",
          k.Label));
      out.skipped.push_back(k.Label);
      continue;
    }
    if (!identity.empty()) identities.insert(identity);
    // The name is built from the keyring and the key's ID, not its label, so two keys with the
    // same label in a keyring still get their own names.
    std::string container = ksp::EncodeKeyName(keyringName, k.ID);
    std::string_view binding = "CNG KSP";
    base::Status st;
    // With the legacy option an RSA key goes to the CryptoAPI provider, while an EC key gets a
    // warning and stays on the CNG one. Without the option both go to CNG and no warning is
    // printed.
    if (!sync && legacy && certIsRSA(k.CertDER)) {
      binding = "CryptoAPI CSP";
      st = ksp::InstallCertForCSP(k.CertDER, container);
    } else {
      if (!sync && legacy) {
        printWarn(base::Sprintf("%q is not RSA — the CryptoAPI CSP is RSA-only; leaving it on the CNG KSP", k.Label));
      }
      st = ksp::InstallCert(k.CertDER, container);
    }
    // The first failure ends the loop. Keys bound before it stay bound, since nothing here undoes
    // them, and `out` already lists them.
    if (!st) return st;
    // A key may come without a chain, hence the test. Chains are appended as they are, so an
    // issuer shared by two keys appears twice in `out.chain`.
    if (k.ChainDER) out.chain.insert(out.chain.end(), k.ChainDER->begin(), k.ChainDER->end());
    out.boundDERs.push_back(k.CertDER);
    out.exposed.push_back(exposedJSON(k.Label, container, binding));
    if (sync) {
      printSuccessItem(run, base::Sprintf("Exposed %q to the certificate store", k.Label));
    } else {
      printSuccessItem(run, base::Sprintf("Exposed %q to the certificate store (%s)", k.Label, binding));
    }
  }
  return {};
}

// Whether the self-signed issuers may join the user's trusted roots: --yes
// says so, a console is asked, and otherwise they are left out.
bool approveRoots(CliRun& run, const std::vector<ksp::ChainRoot>& roots) {
  // With no roots to add there is nothing to refuse, so the answer is yes; the caller relies on
  // this to warn only when there is a root to name.
  if (roots.empty() || run.assumeYes) return true;
  // No question under --json, where the prompt would mix with the envelope on standard output, nor
  // when standard input is not a terminal, where no person could answer. Both count as a refusal.
  if (run.jsonOutput || !formOpts(run).stdinIsTerminal()) return false;
  std::vector<std::string> names;
  for (const auto& r : roots) names.push_back(base::Sprintf("%q", r.Subject));
  std::string q = base::Sprintf("  Add %d root certificate(s) to your trusted roots (%s)? [y/N] ",
                                static_cast<int64_t>(roots.size()), base::JoinStrings(names, ", "));
  std::fputs(q.c_str(), stdout);
  // The prompt has no newline at its end, so without the flush it could stay in the buffer while
  // the program already waits for the answer.
  std::fflush(stdout);
  return answerIsYes(stdin);
}

// Root registers in this process. Any other user goes through RunElevated with the arguments of
// the hidden register-provider command, where failing to start it and a non-zero exit from it give
// different messages.
base::Status registerProviderElevated(CliRun& run, const std::string& path) {
  if (ksp::IsElevated()) {
    if (auto st = ksp::RegisterProvider(path); !st) return st;
  } else {
    // There is no prompt to raise: RunElevated says how to run as root.
    auto code = ksp::RunElevated({"ksp", "register-provider", "--dll", path});
    if (!code) return base::Errorf("elevation failed: %w", code.error());
    if (*code != 0) return base::Fail(base::Sprintf("provider registration failed (exit %d)", *code));
  }
  printSuccess(run, base::Sprintf("Registered %q -> %s", ksp::kProviderName, path));
  return {};
}

base::Json usersJSON(const std::vector<ksp::DLLUser>& users) {
  base::Json arr = base::Json::array();
  for (const auto& u : users) {
    base::Json j = base::Json::object();
    j["pid"] = u.PID;
    j["name"] = u.Name;
    arr.push_back(std::move(j));
  }
  return arr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers the handlers share.

bool certIsRSA(base::ByteSpan der) {
  auto cert = crypto::ParseCertificate(der);
  // A certificate that does not parse counts as not RSA, so a legacy install leaves its key on the
  // CNG provider.
  return cert && crypto::CertPublicKey(cert->get()).kind() == crypto::PublicKey::Kind::RSA;
}

std::string kspCertIdentity(base::ByteSpan der) {
  auto cert = crypto::ParseCertificate(der);
  return cert ? keyring::CertIdentityKey(cert->get()) : "";
}

// The result tells whether the removal was deferred: true means the library was still loaded and
// goes away fully after a reboot, false means it is gone now.
base::Result<bool> unregisterProviderElevated() {
  if (ksp::IsElevated()) return ksp::UnregisterProvider();
  auto code = ksp::RunElevated({"ksp", "unregister-provider"});
  if (!code) return base::Errorf("elevation failed: %w", code.error());
  // A child process can hand back only its exit code, so the deferred flag travels in it: 0 is
  // done, 10 is done but deferred, and other codes are failures. The 10 must stay equal to the one
  // runUnregisterProvider exits with.
  if (*code == 0) return false;
  if (*code == 10) return true;
  return base::Fail(base::Sprintf("provider unregistration failed (exit %d)", *code));
}

// ---------------------------------------------------------------------------
// install

base::Status runKspInstall(Command& cmd, const std::vector<std::string>&) {
  // The order matters: the library is checked and the keys are read before the provider is
  // registered or a certificate bound, so a wrong path or an unreadable keyring fails with neither
  // done. Issuers come last because their list is gathered while binding.
  CliRun& run = runOf(cmd);
  KspOptions& o = kspOpts(run);
  auto name = chooseKeyring(cmd, "Install KSP", &o.kspInstallKeyring);
  if (!name) return base::Fail(name.error());
  // The form was left empty: the user changed their mind, so the command ends with success and
  // prints no report.
  if (name->empty()) return {};

  std::string exe = selfExe();
  std::string dll = o.kspInstallDLL;
  if (dll.empty()) {
    if (exe.empty()) return base::Errorf("locate executable: %w", platform::ProcessImagePath(::getpid()).error());
    dll = base::JoinPath(base::DirName(exe), ksp::kLibraryFileName);
  }
  struct stat st {};
  if (::stat(dll.c_str(), &st) != 0) {
    return base::Fail(NewCodedError(kCodeNotFound,
                                    base::Sprintf("KSP DLL not found at %s (build it or pass --dll)", dll),
                                    base::PathErr("stat", dll, errno)));
  }
  // A file that is not the provider library never reaches the system folder.
  if (auto chk = ksp::CheckProviderLibrary(dll); !chk) return chk;

  auto backend = ksp::OpenBackend(*name);
  if (!backend) return base::Fail(backend.error());
  // Closes the backend on every way out from here on, including the early error returns below. A
  // failure to close is ignored, as the result of the command does not depend on it.
  struct Closer {
    ksp::Backend& b;
    ~Closer() { (void)b.Close(); }
  } closer{*backend};
  auto keys = backend->Objects(base::Context::Background());
  if (!keys) return base::Fail(keys.error());
  // An empty keyring is not an error. The provider is still registered, and a later sync can bind
  // certificates once the keyring has some.
  if (keys->empty()) printWarn("No signing certificates found in keyring " + *name);

  // Registration is skipped only if it is current for both the library and this executable. When
  // the executable's path is unknown that cannot be checked, so the provider is registered again.
  bool already = !exe.empty() && ksp::RegistrationCurrent(dll, exe);
  if (already) {
    printSuccess(run, base::Sprintf("Provider %q is already registered", ksp::kProviderName));
  } else if (auto reg = registerProviderElevated(run, dll); !reg) {
    return reg;
  }

  if (!keys->empty()) outLine(run, "");
  BindOutcome bound;
  // Returning here leaves the registration in place. A repeated install can then find it current
  // and go straight to binding.
  if (auto b = bindKeys(run, *name, *keys, o.kspInstallLegacyCSP, /*sync=*/false, bound); !b) return b;

  // Self-signed issuers become trusted roots of the account only when the user agrees.
  auto roots = ksp::chainRootsToAdd(bound.chain);
  bool trustRoots = approveRoots(run, roots);
  base::Json notTrusted = base::Json::array();
  // Taken only with at least one root in the list, because approveRoots agrees to an empty one.
  // The refused subjects are kept for the warning and for `rootsNotAdded` in the report.
  if (!trustRoots) {
    std::vector<std::string> names;
    for (const auto& r : roots) {
      names.push_back(base::Sprintf("%q", r.Subject));
      notTrusted.push_back(r.Subject);
    }
    printWarn(base::Sprintf("Not adding %d root certificate(s) to your trusted roots: %s (run again with --yes to add "
                            "them)",
                            static_cast<int64_t>(roots.size()), base::JoinStrings(names, ", ")));
  }
  size_t issuers = 0;
  // A failure only warns, since the certificates are already bound and install still counts as
  // done; the report then shows 0 issuers. The whole chain is passed even after a refusal, with
  // `trustRoots` carrying the answer.
  if (auto n = ksp::InstallChain(bound.chain, trustRoots); !n) {
    printWarn("could not install issuer chain (chain validation may fail): " + n.error().Message());
  } else if ((issuers = *n) > 0) {
    printSuccessItem(run, base::Sprintf("Installed %d issuer/CA certificate(s) for chain validation",
                                   static_cast<int64_t>(issuers)));
  }

  if (!bound.exposed.empty()) {
    outLine(run, "");
    outLine(run, "Windows tools can now sign with these certificates; the signing daemon starts automatically on demand.");
  } else {
    printWarn("No certificate was bound: no tool can sign with this keyring's keys through the provider");
  }
  bool visible = ksp::ProviderVisibleToCNG();
  if (!visible) {
    printWarn("Windows hasn't picked up the provider yet — reboot to finish enabling it (CNG caches its provider list).");
  }

  base::Json data = base::Json::object();
  data["keyring"] = *name;
  data["provider"] = std::string(ksp::kProviderName);
  data["library"] = ksp::installedDLLPath();
  data["alreadyRegistered"] = already;
  // Moved out this late because the test for an empty `exposed` above still needed the array.
  data["exposed"] = std::move(bound.exposed);
  data["skipped"] = std::move(bound.skipped);
  data["issuersInstalled"] = issuers;
  data["rootsNotAdded"] = std::move(notTrusted);
  data["visibleToCNG"] = visible;
  printJSON(run, std::move(data));
  return {};
}

// ---------------------------------------------------------------------------
// sync

base::Status runKspSync(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  KspOptions& o = kspOpts(run);
  std::vector<std::string> keyrings;
  // The keyrings come from the flag, else from the certificates already exposed, else from the
  // form. A failed listing is treated like an empty one and leads to the same question.
  if (!o.kspSyncKeyring.empty()) {
    keyrings = {o.kspSyncKeyring};
  } else if (auto names = ksp::ExposedKeyringNames(); names) {
    keyrings = std::move(*names);
  }
  if (keyrings.empty()) {
    auto name = chooseKeyring(cmd, "Refresh KSP certificates", &o.kspSyncKeyring);
    if (!name) return base::Fail(name.error());
    if (name->empty()) return {};
    keyrings = {*name};
  }
  base::Json results = base::Json::array();
  // Failures below break out of the loop instead of returning, so the finished keyrings are still
  // reported. With a, b and c where b fails, the report holds a, c is not tried, and b's error is
  // returned.
  base::Status outcome;
  for (const auto& kr : keyrings) {
    auto backend = ksp::OpenBackend(kr);
    if (!backend) {
      outcome = base::Fail(backend.error());
      break;
    }
    // The backend is open only for this read; binding and cleaning up work from the fetched list.
    auto keys = backend->Objects(base::Context::Background());
    (void)backend->Close();
    if (!keys) {
      outcome = base::Fail(keys.error());
      break;
    }
    if (!keys->empty()) outLine(run, "");
    // Bound first, then the bindings no key has any more are dropped: a failure
    // on the way never leaves fewer bindings than before.
    BindOutcome bound;
    if (auto b = bindKeys(run, kr, *keys, false, /*sync=*/true, bound); !b) {
      outcome = b;
      break;
    }
    size_t stale = 0;
    // The list holds what this round really bound, so a key skipped as a duplicate is not in it.
    // If the removal fails, the sync goes on with a warning and reports 0 removed.
    if (auto n = ksp::RemoveStaleCertsForKeyring(kr, bound.boundDERs); !n) {
      printWarn("Removing stale certificates: " + n.error().Message());
    } else if ((stale = *n) > 0) {
      printSuccess(run, base::Sprintf("Removed %d stale certificate(s) for %s", static_cast<int64_t>(stale), kr));
    }
    if (keys->empty()) printWarn("No signing certificates found in keyring " + kr);
    base::Json j = base::Json::object();
    j["keyring"] = kr;
    j["exposed"] = std::move(bound.exposed);
    j["skipped"] = std::move(bound.skipped);
    j["staleRemoved"] = stale;
    results.push_back(std::move(j));
  }
  base::Json data = base::Json::object();
  data["keyrings"] = std::move(results);
  printJSON(run, std::move(data));
  return outcome;
}

// ---------------------------------------------------------------------------
// status

base::Status runKspStatus(Command& cmd, const std::vector<std::string>&) {
  // Only reports: missing parts become warnings and the single return is success, so an
  // unregistered provider or a stopped daemon does not make the command fail.
  CliRun& run = runOf(cmd);
  outLine(run, "");
  outLine(run, "  " + kspHeading.Render(std::string("Windows Key Storage Provider (KSP)") + (kspOpts(run).kspTest ? " — test" : "")));
  outLine(run, "");
  base::Json data = base::Json::object();
  ksp::RegisteredImageInfo img = ksp::RegisteredImage();
  // Asked even when no provider is registered, because the JSON report carries the answer either
  // way; the text mentions it only below a registered provider.
  bool visible = ksp::ProviderVisibleToCNG();
  if (img.Registered) {
    printSuccessItem(run, base::Sprintf("Provider registered: %s -> %s", ksp::kProviderName, img.Image));
    if (visible) {
      printSuccessItem(run, "Provider is visible to CNG");
    } else {
      printWarn("Provider registered but not yet visible to CNG — reboot to finish enabling it");
    }
  } else {
    printWarn("Provider not registered (run: tolvane ksp install --keyring <name>)");
  }
  bool csp = ksp::CSPRegistered();
  if (csp) {
    printSuccessItem(run, base::Sprintf("CryptoAPI CSP registered: %s", ksp::kCSPName));
  } else {
    outLine(run, "  " + kspDim.Render("• CryptoAPI CSP not registered"));
  }
  bool daemon = ksp::DaemonReachable();
  if (daemon) {
    printSuccessItem(run, "Signing daemon is running");
  } else {
    printWarn("Signing daemon not running (it starts automatically when a tool signs)");
  }
  base::Json exposedJ = base::Json::array();
  auto exposed = ksp::ExposedCerts();
  // A failed read is just a warning. The JSON then has an empty `exposed` array, the same as when
  // there are no certificates.
  if (!exposed) {
    printWarn("Reading exposed certificates: " + exposed.error().Message());
  } else if (exposed->empty()) {
    printWarn("No certificates exposed (run: tolvane ksp install --keyring <name>)");
  } else {
    // Groups the text output by keyring in name order, while the JSON stays a flat list in the
    // order read. For certificates from b, a, b the text shows a with one and b with two, and the
    // JSON keeps b, a, b.
    std::map<std::string, std::vector<std::string>> byKeyring;
    for (const auto& e : *exposed) {
      // The placeholder is for the text alone; the JSON below keeps the empty subject.
      byKeyring[e.Keyring].push_back(e.Subject.empty() ? "(certificate)" : e.Subject);
      base::Json j = base::Json::object();
      j["keyring"] = e.Keyring;
      j["subject"] = e.Subject;
      exposedJ.push_back(std::move(j));
    }
    outLine(run, "\n  Exposed certificates:");
    for (const auto& [kr, subjects] : byKeyring) {
      // Names and subjects are arbitrary text, so control characters are escaped before they reach
      // the terminal. The JSON gets the unescaped values.
      outLine(run, "    " + EscapeControls(kr));
      for (const auto& s : subjects) outLine(run, "      • " + EscapeControls(s));
    }
  }
  auto users = ksp::ProcessesUsingDLL();
  if (!users.empty()) {
    outLine(run, "\n  Provider DLL in use by:");
    for (const auto& u : users) outLine(run, base::Sprintf("      • %s (PID %d)", u.Name, static_cast<int64_t>(u.PID)));
  }
  data["registered"] = img.Registered;
  data["image"] = img.Image;
  data["visibleToCNG"] = visible;
  data["cspRegistered"] = csp;
  data["daemonRunning"] = daemon;
  data["exposed"] = std::move(exposedJ);
  data["libraryUsers"] = usersJSON(users);
  printJSON(run, std::move(data));
  return {};
}

// ---------------------------------------------------------------------------
// remove

void stopKspDaemon() {
  ksp::Request r;
  r.Op = "shutdown";
  r.Version = ksp::DaemonVersion;
  r.Home = ksp::homePipeSuffix();
  std::string line = ksp::EncodeRequest(r);
  // The encoded request may end with a newline; StopPipeDaemon is handed the line without it.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  // A daemon that cannot be stopped must not block the removal, so the failure is only a warning.
  if (auto st = drivers::pkcs11::StopPipeDaemon(ksp::pipeName(), line); !st) {
    printWarn(base::Sprintf("key storage daemon: %v", st.error()));
  }
}

// Goes from the user's own store to the system-wide part: exposed certificates, issuers, the
// daemon, then the registration, which needs root. The first three only warn on failure, so the
// provider is still unregistered; if that last step fails, the certificates are already gone.
base::Status runKspRemove(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  form f(run);
  f.title = base::Sprintf("Unregister %q and remove the certificates it exposed", ksp::kProviderName);
  f.help = &cmd;
  f.destructive = true;
  auto ok = f.confirm();
  if (!ok) return base::Fail(ok.error());
  // Declining is a normal end: nothing is removed and no report is printed.
  if (!*ok) return {};

  base::Json data = base::Json::object();
  size_t certs = 0, issuers = 0;
  if (auto n = ksp::RemoveExposedCerts(); !n) {
    printWarn("Removing exposed certificates: " + n.error().Message());
  } else if ((certs = *n) > 0) {
    printSuccess(run, base::Sprintf("Removed %d exposed certificate(s) from the store", static_cast<int64_t>(certs)));
  }
  if (auto n = ksp::RemoveInstalledChain(); !n) {
    printWarn("Removing installed chain certificates: " + n.error().Message());
  } else if ((issuers = *n) > 0) {
    printSuccess(run, base::Sprintf("Removed %d installed issuer/CA certificate(s)", static_cast<int64_t>(issuers)));
  }
  data["exposedRemoved"] = certs;
  data["issuersRemoved"] = issuers;
  // The daemon would go on serving keys no provider offers any more.
  stopKspDaemon();
  // Not an error, so remove can be run again after an earlier one. Leftovers are still pruned, and
  // the report has the same keys as a full removal, with `unregistered` false.
  if (!ksp::ProviderInstalled()) {
    ksp::PruneLeftovers();
    printSuccess(run, base::Sprintf("%q is not registered; nothing to unregister", ksp::kProviderName));
    data["unregistered"] = false;
    data["deferred"] = false;
    data["libraryUsers"] = base::Json::array();
    printJSON(run, std::move(data));
    return {};
  }
  // Read before unregistering, because the list is needed for the warning now and for the report
  // afterwards. Processes using the library do not stop the removal; they are why it may be
  // deferred.
  auto users = ksp::ProcessesUsingDLL();
  if (!users.empty()) {
    printWarn("The provider DLL is in use by:");
    for (const auto& u : users) {
      // Goes to standard error, which keeps standard output free for the envelope under --json.
      std::fputs(base::Sprintf("      • %s (PID %d)\n", u.Name, static_cast<int64_t>(u.PID)).c_str(), stderr);
    }
  }
  auto deferred = unregisterProviderElevated();
  // The certificates were removed even though unregistering failed, so their counts are still
  // printed. The keys `unregistered`, `deferred` and `libraryUsers` are absent from this report.
  if (!deferred) {
    printJSON(run, std::move(data));
    return base::Fail(deferred.error());
  }
  ksp::PruneLeftovers();
  printSuccess(run, base::Sprintf("Unregistered %q", ksp::kProviderName));
  if (*deferred) printWarn("The DLL was still loaded, so it was renamed and will be fully removed after a reboot.");
  data["unregistered"] = true;
  data["deferred"] = *deferred;
  data["libraryUsers"] = usersJSON(users);
  printJSON(run, std::move(data));
  return {};
}

// ---------------------------------------------------------------------------
// The hidden children of install and remove, and the menu.

namespace {

// The child half of registerProviderElevated: the library path arrives through --dll, and the
// parent learns the outcome from the exit code.
base::Status runRegisterProvider(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  const std::string& kspRegisterDLL = kspOpts(run).kspRegisterDLL;
  if (auto st = ksp::RegisterProvider(kspRegisterDLL); !st) return st;
  printSuccess(run, base::Sprintf("Registered %q -> %s", ksp::kProviderName, kspRegisterDLL));
  return {};
}

base::Status runUnregisterProvider(Command&, const std::vector<std::string>&) {
  auto deferred = ksp::UnregisterProvider();
  if (!deferred) return base::Fail(deferred.error());
  if (*deferred) {
    // _Exit ends the process without flushing the C streams, so output still buffered would be
    // lost without these two calls. Exit code 10 tells unregisterProviderElevated that the removal
    // was deferred.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(10);
  }
  return {};
}

base::Status runKspTest(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  return runKspSelfTest(run, kspOpts(run).kspTestKeyring);
}

base::Status runKspValidate(Command& cmd, const std::vector<std::string>& args) {
  if (auto st = runKspStatus(cmd, args); !st) return st;
  // The keyring filter belongs to the hidden test command's own flag, so validate --test normally
  // runs with it empty and covers every keyring the daemon serves.
  if (kspOpts(runOf(cmd)).kspTest) return runKspTest(cmd, args);
  return {};
}

// The action menu: a one-field dialog of the actions until it is closed.
base::Status browseKspActions(CliRun& run) {
  KspOptions& o = kspOpts(run);
  static const std::vector<selOption> actions = {
      {"Install…", "ksp-install", ""},          {"Sync keys", "ksp-sync", ""},
      {"Validate", "ksp-validate", ""},         {"Validate and test", "ksp-validate-sv", ""},
      {"Remove…", "ksp-remove", ""},
  };
  for (;;) {
    // Back or abort ends the menu, with the screen's failure if it had one.
    auto picked = selectFromList(run, "Actions", actions);
    if (!picked) return isCancelled(picked.error()) ? base::Status{} : base::Fail(picked.error());
    if (picked->action != pickChosen) return {};
    const std::string choice = picked->value;
    base::Status st;
    if (choice == "ksp-install") {
      // The form stores its choice in the option record, which outlives a round of the menu.
      // Without clearing it, a second install after one for "work" would take "work" again and
      // never ask.
      o.kspInstallKeyring.clear();
      o.kspInstallDLL.clear();
      st = runKspInstall(*o.kspInstallCmd, {});
    } else if (choice == "ksp-sync") {
      o.kspSyncKeyring.clear();
      st = runKspSync(*o.kspSyncCmd, {});
    } else if (choice == "ksp-validate") {
      st = runKspStatus(*o.kspValidateCmd, {});
    } else if (choice == "ksp-validate-sv") {
      // Set around the status call because the heading reads it, and reset afterwards so that the
      // next round's report is not marked as a test. The test itself runs only if the status
      // succeeded.
      o.kspTest = true;
      st = runKspStatus(*o.kspValidateCmd, {});
      if (st) st = runKspTest(*o.kspValidateCmd, {});
      o.kspTest = false;
    } else if (choice == "ksp-remove") {
      st = runKspRemove(*o.kspRemoveCmd, {});
    }
    // A failed action is shown and the menu goes on, so its error does not become the result of
    // the command.
    if (!st) printError(errMessage(st.error()));
    // Install, sync and remove change what is exposed, so a fresh status follows even if they
    // failed. The two validate actions have just printed one.
    if (choice != "ksp-validate" && choice != "ksp-validate-sv") (void)runKspStatus(*o.kspStatusCmd, {});
  }
}

base::Status runKsp(Command& cmd, const std::vector<std::string>& args) {
  if (auto st = runKspStatus(cmd, args); !st) return st;
  CliRun& run = runOf(cmd);
  if (isInteractive(run)) return browseKspActions(run);
  return {};
}

}  // namespace

void kspCommands(CliRun& run, Command& root) {
  // One value for the whole process, set by whichever registration runs first and left alone by
  // the others. The shutdown request sent by remove carries it.
  if (ksp::DaemonVersion.empty()) ksp::DaemonVersion = std::string(version::Version);
  KspOptions& o = kspOpts(run);
  // The daemon's registration may have created the group already. It is then reused, so that all
  // subcommands end up under one "ksp".
  Command* group = root.FindChild("ksp");
  if (!group) group = &root.AddCommand("ksp", "Configure the Windows CNG Key Storage Provider driver");
  group->Aliases = {"csp"};
  group->GroupID = "drivers";
  group->Run = runKsp;
  o.kspCmd = group;

  auto& install = group->AddCommand("install", "Register the KSP and expose a keyring's certificates to Windows");
  install.Flags().String("keyring", 0, &o.kspInstallKeyring, "",
                         "keyring whose certificates to expose (prompted if interactive)");
  install.Flags().String("dll", 0, &o.kspInstallDLL, "", "path to libtlksp.so (default: next to this executable)");
  install.Flags().Bool("legacy-csp", 0, &o.kspInstallLegacyCSP, false,
                       "bind RSA certs to the legacy CryptoAPI CSP (for older SunMSCAPI/.NET that can't use CNG) "
                       "instead of the CNG KSP");
  install.Run = runKspInstall;
  o.kspInstallCmd = &install;

  auto& remove = group->AddCommand("remove", "Unregister the KSP provider and remove its exposed certificates");
  remove.Aliases = {"rm"};
  remove.Run = runKspRemove;
  o.kspRemoveCmd = &remove;

  auto& sync = group->AddCommand("sync", "Refresh a keyring's exposed certificates (after keys change)");
  sync.Flags().String("keyring", 0, &o.kspSyncKeyring, "", "keyring whose certificates to refresh (prompted if interactive)");
  sync.Run = runKspSync;
  o.kspSyncCmd = &sync;

  auto& validate = group->AddCommand("validate", "Validate KSP registration and sign a test digest");
  validate.Aliases = {"test"};
  validate.Flags().Bool("test", 0, &o.kspTest, false, "test sign, verify, decrypt, and derive with each key");
  validate.Flags().Bool("signandverify", 0, &o.kspTest, false, "alias for --test").Hidden = true;
  validate.Run = runKspValidate;
  o.kspValidateCmd = &validate;

  auto& status = group->AddCommand("status", "");
  status.Hidden = true;
  status.Run = runKspStatus;
  o.kspStatusCmd = &status;

  auto& test = group->AddCommand("test", "");
  test.Hidden = true;
  test.Flags().String("keyring", 0, &o.kspTestKeyring, "", "limit the test to one keyring (default: all exposed)");
  test.Run = runKspTest;
  o.kspTestCmd = &test;
}

// The integration's entries in every run's registries.
void kspDriverStep(CliRun& run) {
  // Presetting the keyring makes install skip its form. The other install options keep their
  // current values, and kspInstallCmd must already be set when this is called.
  run.driverInstallers["ksp"] = [&run](const std::string& keyringName) -> base::Status {
    KspOptions& o = kspOpts(run);
    o.kspInstallKeyring = keyringName;
    return runKspInstall(*o.kspInstallCmd, {});
  };
  // Drops this keyring's certificates alone; the provider, the daemon and other keyrings' bindings
  // are left as they are. The result says whether there was anything to remove: 3 removed gives
  // true, 0 gives false.
  run.driverUninstallers["ksp"] = [](const std::string& keyringName) -> base::Result<bool> {
    auto n = ksp::RemoveExposedCertsForKeyring(keyringName);
    if (!n) return base::Fail(n.error());
    return *n > 0;
  };
}

// After "ksp_daemon", so the hidden children come last in the group.
void kspProvidersCommands(CliRun& run, Command& root) {
  Command* group = root.FindChild("ksp");
  // Adds to an existing group and does not create one, so without an earlier registration of "ksp"
  // the two child commands do not exist.
  if (!group) return;
  auto& reg = group->AddCommand("register-provider", "Register the KSP provider in the registry (internal, elevated)");
  reg.Hidden = true;
  reg.Flags().String("dll", 0, &kspOpts(run).kspRegisterDLL, "", "path to libtlksp.so");
  reg.Run = runRegisterProvider;
  run.kspRegisterProviderCmd = &reg;

  auto& unreg = group->AddCommand("unregister-provider", "Remove the KSP provider registration (internal, elevated)");
  unreg.Hidden = true;
  unreg.Annotations["machine-wide"] = "true";
  unreg.Run = runUnregisterProvider;
  run.kspUnregisterProviderCmd = &unreg;
}

}  // namespace tolvane::cli
