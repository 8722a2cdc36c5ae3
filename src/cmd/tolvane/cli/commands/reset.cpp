// reset: removes what tolvane has set up for this user: git signing, the key
// storage provider's certificate bindings and registration, saved secrets, the
// trust-list key, and the configuration home. Every step runs even when one
// before it failed; the failures are reported together.
//
// The configuration home is whatever TOLVANE_HOME names, so the folder is
// checked before anything changes: the root, the user's home and the current
// folder are refused, and so is a folder holding anything tolvane does not
// write. Only tolvane's own entries are removed, then the folder if empty.
// The "Windows cert store" of the messages is the file-backed certificate
// store per store name (MY, Root, CA) of the platform stand-ins.

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/core/cli_keyhooks.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "config/config.h"
#include "config/trust.h"
#include "drivers/ksp/ksp.h"
#include "drivers/pkcs11/daemon.h"
#include "internal/pipesec/pipesec.h"
#include "platform/pipe.h"
#include "trace/trace.h"

namespace tolvane::cli {

[[nodiscard]] base::Status resetPlatform(CliRun& run);
[[nodiscard]] base::Status removeAllRetry(const std::string& path);
// The ksp command group's unregistration, elevated when needed: whether a reboot is pending.
base::Result<bool> unregisterProviderElevated();

namespace {

namespace ksp = drivers::ksp;
namespace p11 = drivers::pkcs11;
using std::chrono::milliseconds;

constexpr std::string_view kResetLong =
    "Remove all tolvane configuration and integration state.\n\nAfter a reset, no trace of this client remains "
    "except the executables\nthemselves. This includes:\n\n  • All keyring configurations and saved credentials\n"
    "  • All trusted server certificates\n  • Git signing configuration for all configured repositories\n"
    "  • Platform-specific integrations (CryptoTokenKit, KSP)\n\nThis cannot be undone.\n\nNon-interactive usage "
    "requires --yes.";

std::string plural(size_t n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

// ---------------------------------------------------------------------------
// What may be in the configuration home.

// Folders and files that tolvane's own writers make at the top of the home.
constexpr std::string_view kOwnDirs[] = {"keyrings", "trusted_certs", "git-instances", "gpg-instances",
                                         "gpg-keys", "gpg-issuers",   "vector-cache"};
constexpr std::string_view kOwnFiles[] = {"settings.json", "trace.jsonl"};
// In the default home also lie the user's certificate stores and registry
// hive, which stand in for the system's own: the certificates tolvane put in
// the stores are removed one by one, the stores themselves stay, and so does
// the folder that holds them.
constexpr std::string_view kKeptDirs[] = {"certstores", "registry"};

bool isKeptEntry(std::string_view name) {
  for (std::string_view d : kKeptDirs) {
    if (name == d) return true;
  }
  return false;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isOwnFileName(std::string_view name) {
  for (std::string_view f : kOwnFiles) {
    if (name == f) return true;
  }
  // A generated service-account key ("<client id>.pem").
  return name.size() > 4 && name.ends_with(".pem") && name[0] != '.';
}

// `name` is something tolvane writes at the top of its home, or a temporary
// file one of its writers left there: ".<file>.tmp<random>" of the atomic
// writer, "<file>.<n>" of older ones.
bool isOwnEntry(std::string_view name) {
  for (std::string_view d : kOwnDirs) {
    if (name == d) return true;
  }
  if (isOwnFileName(name)) return true;
  if (name.starts_with(".")) {
    auto at = name.find(".tmp", 1);
    if (at != std::string_view::npos && isOwnFileName(name.substr(1, at - 1))) return true;
  }
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && allDigits(name.substr(dot + 1))) {
    if (isOwnFileName(name.substr(0, dot))) return true;
  }
  return false;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

std::string userHomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

struct homeEntries {
  std::string dir;  // the home's real path; empty when it does not exist
  std::vector<std::string> names;
  bool keepsFolder = false;  // it holds a kept entry
};

// The refusals come before any step changes anything.
base::Result<homeEntries> checkResettableHome(const std::string& baseDir) {
  homeEntries out;
  std::string trimmed(base::TrimSpace(baseDir));
  const std::vector<std::string> hint = {
      "TOLVANE_HOME=<dir> tolvane reset   # name the folder that holds only tolvane's state"};
  if (trimmed.empty() || trimmed == ".") {
    return withHint(codedErrorf(kCodeUsage, "refusing to reset: the configuration home is the current folder"), hint);
  }
  struct stat st {};
  if (::lstat(trimmed.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return base::Errorf("reset: %w", base::PathErr("stat", trimmed, errno));
  }
  std::string real = realPath(trimmed);
  if (real.empty()) return base::Errorf("reset: %w", base::PathErr("resolve", trimmed, errno));
  if (!base::IsDir(real)) {
    return withHint(codedErrorf(kCodeUsage, "refusing to reset: the configuration home %s is not a folder", trimmed),
                    hint);
  }
  if (real == "/") {
    return withHint(codedErrorf(kCodeUsage, "refusing to reset: the configuration home %s is the root folder", trimmed),
                    hint);
  }
  if (std::string home = userHomeDir(); !home.empty() && realPath(home) == real) {
    return withHint(codedErrorf(kCodeUsage, "refusing to reset: the configuration home %s is your home folder", trimmed),
                    hint);
  }
  if (std::string cwd = realPath("."); !cwd.empty() && cwd == real) {
    return withHint(
        codedErrorf(kCodeUsage, "refusing to reset: the configuration home %s is the current folder", trimmed), hint);
  }
  DIR* d = ::opendir(real.c_str());
  if (!d) return base::Errorf("reset: %w", base::PathErr("open", real, errno));
  std::vector<std::string> foreign;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (isKeptEntry(n)) {
      out.keepsFolder = true;
    } else if (isOwnEntry(n)) {
      out.names.push_back(n);
    } else {
      foreign.push_back(n);
    }
  }
  ::closedir(d);
  if (!foreign.empty()) {
    std::sort(foreign.begin(), foreign.end());
    std::string shown = base::JoinStrings(std::vector<std::string>(foreign.begin(), foreign.begin() +
                                                                   static_cast<std::ptrdiff_t>(std::min<size_t>(foreign.size(), 5))),
                                          ", ");
    if (foreign.size() > 5) shown += base::Sprintf(" and %d more", static_cast<int64_t>(foreign.size() - 5));
    return withHint(codedErrorf(kCodeUsage, "refusing to reset: %s holds entries that tolvane did not write: %s",
                                trimmed, shown),
                    {base::Sprintf("move them out of %s, then run tolvane reset again", trimmed)});
  }
  out.dir = real;
  return out;
}

// ---------------------------------------------------------------------------
// The daemons that would go on serving the removed keyrings.

// A request of another version makes a daemon answer, stop listening and end.
// The operation is one neither daemon knows, so nothing is served.
constexpr std::string_view kStopVersion = "reset";
constexpr std::string_view kStopOp = "shutdown";

// Whether a daemon was running there (and has stopped).
base::Result<bool> stopDaemon(const std::string& pipeName, const std::string& request) {
  auto conn = platform::DialPipe(pipeName, milliseconds(0));
  if (!conn) return false;  // none listening
  if (auto st = internal::pipesec::VerifyServer(*conn); !st) return base::Errorf("daemon identity: %w", st.error());
  const pid_t pid = conn->PeerPid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (auto st = internal::pipesec::WriteBy(*conn, request, deadline); !st) return base::Fail(st.error());
  auto line = internal::pipesec::ReadLineBy(*conn, deadline, internal::pipesec::kMaxLineBytes, true);
  conn->Close();
  if (!line) return base::Fail(line.error());
  // It closes its keyrings before it ends; wait for that, so nothing writes
  // into the home once it is removed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pid > 0 && p11::processAlive(pid)) {
    if (std::chrono::steady_clock::now() >= until) {
      return base::Errorf("the daemon (pid %d) did not stop", static_cast<int64_t>(pid));
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

void stopDaemons(CliRun& run, std::vector<std::string>& errs) {
  p11::Request pr;
  pr.Version = std::string(kStopVersion);
  pr.Op = std::string(kStopOp);
  auto p = stopDaemon(p11::windowsPipeName(), p11::EncodeRequest(pr));
  if (!p) {
    errs.push_back(base::Sprintf("stop PKCS#11 daemon: %v", p.error()));
  } else if (*p) {
    printSuccess(run, "Stopped the PKCS#11 daemon.");
  }

  ksp::Request kr;
  kr.Version = std::string(kStopVersion);
  kr.Op = std::string(kStopOp);
  kr.Home = ksp::homePipeSuffix();
  auto k = stopDaemon(ksp::pipeName(), ksp::EncodeRequest(kr));
  if (!k) {
    errs.push_back(base::Sprintf("stop KSP daemon: %v", k.error()));
  } else if (*k) {
    printSuccess(run, "Stopped the KSP daemon.");
  }
}

// ---------------------------------------------------------------------------

void removeGitSigning(CliRun& run, std::vector<std::string>& errs) {
  auto records = listGitSigningRecords();
  if (!records || records->empty()) return;
  size_t removed = 0;
  for (const gitSigningRecord& r : *records) {
    if (auto st = removeGitSigningRecord(r); !st) {
      errs.push_back(base::Sprintf("remove git signing for %s: %v", r.Global ? std::string("global") : r.Repo,
                                   st.error()));
      continue;
    }
    ++removed;
  }
  printSuccess(run, base::Sprintf("Removed git signing from %d repositor%s.", static_cast<int64_t>(removed),
                                  plural(removed, "y", "ies")));
}

base::Status removeHome(const homeEntries& home) {
  if (home.dir.empty()) return {};
  for (const std::string& n : home.names) {
    if (auto st = removeAllRetry(base::JoinPath(home.dir, n)); !st) return st;
  }
  if (home.keepsFolder) return {};
  if (::rmdir(home.dir.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathErr("remove", home.dir, errno));
  return {};
}

base::Status runReset(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  config::Store store = config::DefaultStore();
  auto home = checkResettableHome(store.BaseDir);
  if (!home) return base::Fail(home.error());

  form f(run);
  f.title = "Reset tolvane";
  f.help = &cmd;
  f.destructive = true;
  f.fields = {headingField("This will permanently remove all tolvane configuration:"),
              headingField("  • All keyring configurations and saved credentials"),
              headingField("  • All trusted server certificates"),
              headingField("  • Git signing configuration for all configured repositories"),
              headingField("  • Platform-specific integrations")};
  auto ok = f.confirm();
  if (!ok) return base::Fail(ok.error());
  if (!*ok) return errCancelled();

  std::vector<std::string> errs;
  stopDaemons(run, errs);
  removeGitSigning(run, errs);
  bool gnupgKeysStay = false;
  if (keyHooks(run).removeGnuPGSetup) {
    auto st = keyHooks(run).removeGnuPGSetup();
    if (!st) {
      errs.push_back(base::Sprintf("remove GnuPG setup: %v", st.error()));
    } else {
      gnupgKeysStay = *st;
    }
  }
  if (auto st = resetPlatform(run); !st) errs.push_back(st.error().Message());
  if (auto st = store.RemoveKeyringSecrets(); !st) {
    errs.push_back(base::Sprintf("remove saved credentials: %v", st.error()));
  }
  if (auto st = config::TrustStoreOf(store).RemoveTrustManifestKey(); !st) {
    errs.push_back(base::Sprintf("remove trusted certificate key: %v", st.error()));
  }
  trace::Stop();
  if (auto st = removeHome(*home); !st) {
    errs.push_back(base::Sprintf("remove config directory: %v", st.error()));
  } else {
    printSuccess(run, base::Sprintf("Removed %s", store.BaseDir));
  }

  if (!errs.empty()) {
    for (const std::string& e : errs) printError(e);
    base::Json data = base::Json::object();
    data["reset"] = false;
    data["errors"] = errs;
    if (run.jsonOutput) printJSON(run, std::move(data));
    return codedErrorf(kCodeError, "reset completed with %d error%s", static_cast<int64_t>(errs.size()),
                       plural(errs.size(), "", "s"));
  }
  if (run.jsonOutput) {
    base::Json data = base::Json::object();
    data["reset"] = true;
    data["removed"] = store.BaseDir;
    if (gnupgKeysStay) data["kept"] = base::Json::array({"OpenPGP public keys in GnuPG's keyring"});
    printJSON(run, std::move(data));
    return {};
  }
  if (gnupgKeysStay) {
    printSuccess(run, "Reset complete. No client state remains but the OpenPGP public keys kept above.");
    return {};
  }
  printSuccess(run, "Reset complete. No client state remains.");
  return {};
}

}  // namespace

base::Status resetPlatform(CliRun& run) {
  std::vector<std::string> errs;
  if (auto n = ksp::RemoveExposedCerts(); !n) {
    errs.push_back(base::Sprintf("remove KSP certificates: %v", n.error()));
  } else if (*n > 0) {
    printSuccess(run, base::Sprintf("Removed %d certificate%s from Windows cert store.", static_cast<int64_t>(*n),
                                    plural(*n, "", "s")));
  }
  if (auto n = ksp::RemoveInstalledChain(); !n) {
    errs.push_back(base::Sprintf("remove KSP issuer/CA certificates: %v", n.error()));
  } else if (*n > 0) {
    printSuccess(run, base::Sprintf("Removed %d issuer/CA certificate%s from Windows cert store.",
                                    static_cast<int64_t>(*n), plural(*n, "", "s")));
  }
  if (ksp::ProviderInstalled()) {
    auto reboot = unregisterProviderElevated();
    if (!reboot) {
      errs.push_back(base::Sprintf("unregister KSP: %v", reboot.error()));
    } else if (*reboot) {
      printWarn("KSP DLL was in use — a reboot is required to complete removal.");
    } else {
      printSuccess(run, "Unregistered KSP provider.");
    }
  }
  if (errs.empty()) return {};
  for (const std::string& e : errs) printError(e);
  return base::Fail(base::Sprintf("KSP cleanup had %d error%s", static_cast<int64_t>(errs.size()),
                                  plural(errs.size(), "", "s")));
}

base::Status removeAllRetry(const std::string& path) {
  base::Status last;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(milliseconds(200 * (attempt - 1)));
    last = base::RemoveAll(path);
    if (last) return {};
  }
  return last;
}

void resetCommands(CliRun&, Command& root) {
  auto& c = root.AddCommand("reset", "Remove all configuration, integrations, and client state");
  c.Aliases = {"uninstall"};
  c.GroupID = "drivers";
  c.Long = std::string(kResetLong);
  c.Args = command::NoArgs();
  c.Run = runReset;
}

}  // namespace tolvane::cli
