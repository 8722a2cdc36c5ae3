// git: set up commit and tag signing with a keyring key, list and remove the
// setups, test signing and verifying in a scratch repository, and import the
// OpenPGP keys that older signatures need.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/tolvane/cli/core/cli.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/git/gitcmd.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "cmd/tolvane/cli/spinner.h"
#include "cmd/tolvane/cli/core/styles.h"
#include "drivers/git/git.h"
#include "keyring/keyring.h"
#include "platform/proc.h"

namespace tolvane::cli {

namespace git = drivers::git;
using tui::style::Stream;

namespace {


// Stands for every record in the rm form; no path can hold a NUL.
const std::string kAllRepos = std::string(1, '\0') + "all";
constexpr std::string_view kTestCommand = "git commit --allow-empty -m 'test' && git log --show-signature -1";

// Reports go to standard output, or to standard error under --json, where
// standard output carries the envelope alone.
std::FILE* reportOut() { return currentRun().jsonOutput ? stderr : stdout; }
Stream reportStream() { return currentRun().jsonOutput ? Stream::Stderr : Stream::Stdout; }
std::string styled(const Style& s, std::string_view text) { return s.Render(text, reportStream()); }
void report(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), reportOut());
  std::fflush(reportOut());
}
// printSuccess, with its text kept on standard error under --json.
void reportSuccess(const std::string& msg) {
  if (!currentRun().jsonOutput) {
    printSuccess(msg);
    return;
  }
  report("\n  " + styled(okStyle, "✓") + " " + msg + "\n");
}

// Every value of --repo as given: a path may hold a comma.
class stringArrayValue : public command::Value {
 public:
  explicit stringArrayValue(std::vector<std::string>* t) : t_(t) {}
  base::Status Set(std::string_view text) override {
    t_->emplace_back(text);
    return {};
  }
  std::string String() const override { return "[" + base::JoinStrings(*t_, ",") + "]"; }
  std::string_view Type() const override { return "stringArray"; }

 private:
  std::vector<std::string>* t_;
};

// git as the user's own tool: started by name from the search path, not
// hidden, with its output captured.
struct gitRun {
  int exitCode = -1;
  std::string output;
  bool ok() const { return exitCode == 0; }
};

gitRun runGit(const std::vector<std::string>& args, bool combine) {
  gitRun out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.output = std::strerror(errno);
    return out;
  }
  base::File r(fds[0]), w(fds[1]);
  platform::Command cmd;
  cmd.Path = "git";
  cmd.Args = {"git"};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  cmd.Stdin = -1;
  cmd.Stdout = w.fd();
  cmd.Stderr = combine ? w.fd() : -1;
  auto child = platform::Start(cmd);
  w.reset();
  if (!child) {
    out.output = child.error().Message();
    return out;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(r.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.output.size() < (1u << 20)) out.output.append(buf, static_cast<size_t>(n));
  }
  auto code = child->Wait();
  out.exitCode = code ? *code : -1;
  return out;
}

}  // namespace

bool gitRepoConfigured(const std::string& repo) {
  gitRun r = runGit({"-C", repo, "config", "--local", "--get", "tolvane.keyring"}, false);
  return r.ok() && !base::TrimSpace(r.output).empty();
}

static base::Json instanceJSON(const git::Instance& inst) {
  base::Json o = base::Json::object();
  auto addIf = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  if (inst.Global) o["global"] = true;
  addIf("repo", inst.Repo);
  o["keyring"] = inst.Keyring;
  o["key"] = inst.Key;
  o["format"] = inst.Format;
  addIf("userName", inst.UserName);
  addIf("userEmail", inst.UserEmail);
  addIf("signerIssuer", inst.SignerIssuer);
  addIf("pks", inst.PKS);
  addIf("signerKeyId", inst.SignerKeyID);
  return o;
}

static std::string labelled(std::string_view label, std::string_view value) {
  return styled(gitLabel, label) + " " + std::string(value);
}

static void printGitInstalledCommon(const git::Instance& inst, bool pksNote) {
  report("      " + labelled("format", inst.Format) + "\n");
  if (pksNote && inst.Format == "openpgp" && inst.PKS.empty()) {
    report("      " + labelled("", styled(gitDim, "(no public key server; signature verification/trust unavailable)")) +
           "\n");
  }
  report("      " + labelled("keyring", inst.Keyring) + "\n");
  report("      " + labelled("key", inst.Key) + "\n");
  if (!inst.UserName.empty() || !inst.UserEmail.empty()) {
    report("      " + labelled("author", inst.UserName) + " <" + inst.UserEmail + ">\n");
  }
}

void printGitInstalled(const git::Instance& inst) {
  report("\n  " + styled(gitGreen, "✓") + " Configured git signing for " + styled(gitHeader, inst.Repo) + "\n");
  printGitInstalledCommon(inst, true);
}

void printGitInstalledGlobal(const git::Instance& inst) {
  report("\n  " + styled(gitGreen, "✓") + " Configured global git signing\n");
  printGitInstalledCommon(inst, false);
  report("\n  " + styled(gitDim, "→") + " All repositories will sign commits and tags. Test with:\n      " +
         styled(gitDim, kTestCommand) + "\n");
}

base::Status runGitList(Command&, const std::vector<std::string>&) {
  auto list = git::ListInstances();
  if (!list) return base::Fail(list.error());
  if (currentRun().jsonOutput) {
    // No record leaves "data" null.
    if (!list->empty()) {
      base::Json arr = base::Json::array();
      for (const auto& inst : *list) arr.push_back(instanceJSON(inst));
      printJSON(std::move(arr));
    }
    return {};
  }
  report("\n  " + styled(gitHeader, "Git repositories configured for signing") + "\n\n");
  if (list->empty()) {
    report("  " + styled(gitDim, "·") + " none — run `tolvane git install`\n\n");
    return {};
  }
  for (const auto& inst : *list) {
    std::string mark = styled(gitGreen, "✓");
    std::string label = inst.Global ? "(global — all repositories)" : inst.Repo;
    if (!inst.Global && !gitRepoConfigured(inst.Repo)) mark = styled(gitDim, "·");
    report("  " + mark + " " + styled(gitHeader, label) + "\n");
    report("      " + labelled("format", inst.Format) + "  " + labelled("keyring", inst.Keyring) + "  " +
           labelled("key", inst.Key) + "\n");
  }
  report("\n");
  return {};
}

static keyringLoader signingKeyrings() {
  return [] { return keyringOptions([](const keyring::Capabilities& c) { return c.Sign; }); };
}

base::Status runGitInstall(Command& cmd, const std::vector<std::string>&) {
  if (gitOpts().gitGlobal && !gitOpts().gitInstallRepos.empty()) return base::Fail(std::string("--global and --repo are mutually exclusive"));
  std::string repo = ".";
  if (!gitOpts().gitInstallRepos.empty() && !gitOpts().gitInstallRepos.front().empty()) repo = gitOpts().gitInstallRepos.front();
  std::string name = gitOpts().gitUserName, email = gitOpts().gitUserEmail;

  auto seedDefaults = [&](bool force) {
    git::KeyDefaults d = git::SigningKeyDefaults(gitOpts().gitKeyring, gitOpts().gitKey);
    if (force || gitOpts().gitFormat.empty()) gitOpts().gitFormat = d.Format;
    if (force || name.empty()) name = d.Name;
    if (force || email.empty()) email = d.Email;
    if (name.empty() || email.empty()) {
      auto [n, e] = git::AuthorIdentity(repo);
      if (name.empty()) name = n;
      if (email.empty()) email = e;
    }
  };
  if (!gitOpts().gitKeyring.empty() && !gitOpts().gitKey.empty()) seedDefaults(false);

  std::string scope = gitOpts().gitGlobal ? "global" : "repo";
  form f;
  f.title = "Configure git signing";
  f.help = &cmd;
  auto scopeField = selectField("Scope", &scope,
                                {{"Per-repository", "repo", "Configure one or more repositories"},
                                 {"Global (all repos)", "global", "Configure signing in git's global config"}},
                                true);
  scopeField->onSelect = [&] { gitOpts().gitGlobal = scope == "global"; };
  auto repoField = dirField("Repository", &repo, true);
  repoField->disabledFunc = [&] { return scope == "global"; };
  auto keyF = keyField("Signing key", &gitOpts().gitKeyring, &gitOpts().gitKey, signingKeyrings(), signingKeyOptions, true);
  keyF->onSelect = [&] { seedDefaults(true); };
  f.fields = {scopeField,
              repoField,
              keyF,
              selectField("Format", &gitOpts().gitFormat,
                          {{"X.509 (CMS / S-MIME)", "x509", "Detached CMS / PKCS#7"},
                           {"OpenPGP", "openpgp", "Detached OpenPGP signature"}},
                          true),
              textField("Author name", &name, false),
              textField("Author email", &email, false)};
  auto go = f.confirm();
  if (!go) return base::Fail(go.error());
  if (!*go) return {};

  if (auto st = resolveKeyRing(&gitOpts().gitKeyring, gitOpts().gitKey, signingKeyrings(), signingKeyOptions); !st) return st;
  seedDefaults(false);
  if (!git::ValidFormat(gitOpts().gitFormat)) {
    return base::ErrorfIs(keyring::ErrUnsupported, "unsupported signature format %q (want x509 or openpgp)", gitOpts().gitFormat);
  }
  auto self = platform::ProcessImagePath(::getpid());
  if (!self) return base::Errorf("resolve tolvane binary: %w", self.error());

  auto record = [&](bool global, const std::string& path) {
    git::Instance inst;
    inst.Global = global;
    inst.Repo = path;
    inst.Keyring = gitOpts().gitKeyring;
    inst.Key = gitOpts().gitKey;
    inst.Format = gitOpts().gitFormat;
    inst.UserName = name;
    inst.UserEmail = email;
    return inst;
  };

  if (gitOpts().gitGlobal) {
    git::Instance inst = record(true, "");
    if (auto st = withSpinner("Configuring global git signing…",
                              [&](const base::Context&) { return git::Install(inst, *self); });
        !st) {
      return st;
    }
    printGitInstalledGlobal(inst);
    return {};
  }

  int configured = 0;
  auto configure = [&](const std::string& target) -> base::Status {
    auto top = git::TopLevel(target);
    if (!top) return base::Fail(top.error());
    git::Instance inst = record(false, *top);
    if (auto st = withSpinner("Configuring git signing…", [&](const base::Context&) { return git::Install(inst, *self); });
        !st) {
      return st;
    }
    printGitInstalled(inst);
    ++configured;
    return {};
  };

  const bool interactive = isInteractive() && !currentRun().assumeYes;
  std::vector<std::string> targets;
  if (interactive) {
    targets = {repo};
  } else if (!gitOpts().gitInstallRepos.empty()) {
    targets = gitOpts().gitInstallRepos;
  } else {
    targets = {"."};
  }
  for (const std::string& t : targets) {
    if (auto st = configure(t); !st) return st;
  }
  if (interactive) {
    for (;;) {
      std::string another;
      form more;
      more.title = "Add another repository (Esc to finish)";
      more.fields = {dirField("Repository", &another, true)};
      auto again = more.confirm();
      if (!again) {
        if (isCancelled(again.error())) break;
        return base::Fail(again.error());
      }
      if (!*again) break;
      if (auto st = configure(another); !st) return st;
    }
  }
  report(base::Sprintf("\n  %s Commits and tags in %d %s are now signed. Test with:\n      %s\n", styled(gitDim, "→"),
                       configured, configured == 1 ? "repository" : "repositories", styled(gitDim, kTestCommand)));
  return {};
}

base::Status runGitRemove(Command& cmd, const std::vector<std::string>&) {
  if (gitOpts().gitGlobal) {
    if (auto st = git::RemoveGlobal(); !st) return st;
    reportSuccess("Removed global git signing configuration");
    return {};
  }
  auto list = git::ListInstances();
  if (!list) return base::Fail(list.error());
  if (list->empty()) {
    report("  " + styled(gitDim, "·") + " No configured repositories to remove.\n");
    return {};
  }
  std::vector<selOption> opts = {{base::Sprintf("All configured repositories (%d)", list->size()), kAllRepos, ""}};
  for (const auto& inst : *list) {
    opts.push_back({inst.Repo, inst.Repo, base::Sprintf("%s · %s · %s", inst.Format, inst.Keyring, inst.Key)});
  }
  if (gitOpts().gitRemoveAll) {
    gitOpts().gitRemoveChoice = kAllRepos;
  } else if (!gitOpts().gitRepo.empty()) {
    auto top = git::TopLevel(gitOpts().gitRepo);
    std::string path = top ? *top : gitOpts().gitRepo;
    bool known = std::any_of(list->begin(), list->end(), [&](const git::Instance& i) { return i.Repo == path; });
    if (!known) return base::Errorf("no signing configuration recorded for %q", gitOpts().gitRepo);
    gitOpts().gitRemoveChoice = path;
  }
  form f;
  f.title = "Remove git signing";
  f.destructive = true;
  f.help = &cmd;
  f.fields = {selectField("Repository", &gitOpts().gitRemoveChoice, opts, true)};
  auto go = f.confirm();
  if (!go) return base::Fail(go.error());
  if (!*go) return {};

  auto removeOne = [&](const git::Instance& inst) -> base::Status {
    if (inst.Global) {
      if (auto st = git::RemoveGlobal(); !st) return st;
      reportSuccess("Removed global git signing configuration");
      return {};
    }
    if (auto st = git::Remove(inst.Repo); !st) return st;
    reportSuccess("Removed signing configuration for " + inst.Repo);
    return {};
  };
  if (gitOpts().gitRemoveChoice == kAllRepos) {
    for (const auto& inst : *list) {
      if (auto st = removeOne(inst); !st) return st;
    }
    return {};
  }
  git::Instance chosen;
  chosen.Repo = gitOpts().gitRemoveChoice;
  return removeOne(chosen);
}

base::Status runGitImportKeys(Command&, const std::vector<std::string>& args) {
  if (gitOpts().gitImportFile.empty() && !gitOpts().gitImportFromGPG) return base::Fail(std::string("specify --file <path> and/or --from-gpg"));
  int total = 0;
  if (!gitOpts().gitImportFile.empty()) {
    auto data = base::ReadFile(gitOpts().gitImportFile);
    if (!data) return base::Errorf("read %s: %w", gitOpts().gitImportFile, data.error());
    auto n = git::ImportKeys(*data, gitOpts().gitImportIssuer);
    if (!n) return base::Fail(n.error());
    total += *n;
  }
  if (gitOpts().gitImportFromGPG) {
    auto n = git::ImportKeysFromGPG(args, gitOpts().gitImportIssuer);
    if (!n) return base::Fail(n.error());
    total += *n;
  }
  printSuccess(base::Sprintf("Imported %d key(s) into the %s", total,
                             gitOpts().gitImportIssuer ? "trusted issuer store" : "signer key cache"));
  return {};
}

namespace {

// A folder of the system's temporary folder, removed with its contents on
// every way out.
class scratchDir {
 public:
  static base::Result<scratchDir> Create() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = base::JoinPath(tmp && *tmp ? tmp : "/tmp", "tolvane-signverify-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) return base::Errorf("create temp repo: %w", base::Error(std::strerror(errno)));
    scratchDir d;
    d.path_ = pattern;
    return d;
  }
  scratchDir(scratchDir&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  scratchDir& operator=(scratchDir&&) = delete;
  ~scratchDir() {
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  scratchDir() = default;
  std::string path_;
};

}  // namespace

static std::string short8(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) : id; }

base::Status runGitSignAndVerify() {
  report("\n  " + styled(gitHeader, "Git commit signing — test") + "\n\n");
  auto list = git::ListInstances();
  if (!list) return base::Fail(list.error());
  if (list->empty()) {
    printWarn("no repositories configured — nothing to test");
    return {};
  }
  const git::Instance& inst = list->front();

  // The test commit never goes into a repository of the user's: a scratch
  // repository is signed in, with the record's signing settings copied in for
  // a per-repository record (a reset in the user's repository could conclude
  // a merge in progress, or fail and leave the commit behind).
  auto scratch = scratchDir::Create();
  if (!scratch) return base::Fail(scratch.error());
  const std::string dir = scratch->path();
  (void)runGit({"init", dir}, true);
  std::vector<std::pair<std::string, std::string>> settings = {{"user.name", "tolvane test"},
                                                               {"user.email", "signverify@tolvane.invalid"}};
  if (!inst.Global) {
    std::vector<std::string> keys = {"gpg.format", "gpg.openpgp.program", "gpg.x509.program", "user.signingkey",
                                     "commit.gpgsign", "tolvane.keyring", "tolvane.key", "tolvane.format",
                                     "tolvane.gpgkeyid", "user.name", "user.email"};
    for (const std::string& k : keys) {
      gitRun r = runGit({"-C", inst.Repo, "config", "--get", k}, false);
      std::string v(base::TrimSpace(r.output));
      if (!r.ok() || v.empty()) continue;
      auto it = std::find_if(settings.begin(), settings.end(), [&](const auto& kv) { return kv.first == k; });
      if (it != settings.end()) {
        it->second = v;
      } else {
        settings.emplace_back(k, v);
      }
    }
  }
  for (const auto& [k, v] : settings) (void)runGit({"-C", dir, "config", k, v}, true);

  report("\n");
  gitRun commit = runGit({"-C", dir, "commit", "--allow-empty", "-S", "-m", "tolvane sign-and-verify test"}, true);
  if (!commit.ok()) {
    report(base::Sprintf("  %s sign commit  %s\n", styled(errStyle, "✗"), styled(gitDim, base::TrimSpace(commit.output))));
    report("\n");
    return base::Fail(NewCodedError(kCodeError, "git self-test: the test commit could not be signed"));
  }
  gitRun rev = runGit({"-C", dir, "rev-parse", "HEAD"}, false);
  std::string id = rev.ok() ? std::string(base::TrimSpace(rev.output)) : "";
  gitRun verify = runGit({"-C", dir, "verify-commit", id}, true);
  if (!verify.ok()) {
    report(base::Sprintf("  %s verify commit %s  %s\n", styled(errStyle, "✗"), short8(id),
                         styled(gitDim, base::TrimSpace(verify.output))));
    report("\n");
    return base::Fail(
        NewCodedError(kCodeInvalidSignature, "git self-test: the signature of the test commit does not verify"));
  }
  report(base::Sprintf("  %s sign+verify commit %s\n", styled(gitGreen, "✓"), short8(id)));
  report("\n");
  return {};
}

static base::Status runGitValidate(Command& cmd, const std::vector<std::string>& args) {
  if (auto st = runGitList(cmd, args); !st) return st;
  if (gitOpts().gitTest) return runGitSignAndVerify();
  return {};
}

base::Status browseGitActions() {
  const std::vector<selOption> actions = {{"Configure repo…", "git-install", ""},
                                          {"Remove repo…", "git-remove", ""},
                                          {"Validate", "git-validate", ""},
                                          {"Validate and test", "git-signverify", ""}};
  for (;;) {
    // Back or abort ends the menu, with the screen's failure if it had one.
    auto choice = selectFromList("Actions", actions);
    if (!choice) return base::Fail(choice.error());
    if (choice->action != pickChosen) return {};
    const std::string a = choice->value;
    base::Status st;
    if (a == "git-install") {
      gitOpts().gitKeyring.clear(), gitOpts().gitKey.clear(), gitOpts().gitFormat.clear(), gitOpts().gitUserName.clear(), gitOpts().gitUserEmail.clear();
      gitOpts().gitGlobal = false;
      gitOpts().gitInstallRepos.clear();
      st = runFromMenu([] { return runGitInstall(*gitOpts().gitInstallCmd, {}); });
    } else if (a == "git-remove") {
      gitOpts().gitRepo.clear(), gitOpts().gitRemoveChoice.clear();
      gitOpts().gitGlobal = gitOpts().gitRemoveAll = false;
      st = runFromMenu([] { return runGitRemove(*gitOpts().gitRemoveCmd, {}); });
    } else if (a == "git-validate") {
      st = runGitList(*gitOpts().gitListCmd, {});
    } else if (a == "git-signverify") {
      st = runGitSignAndVerify();
    }
    if (!st) printError(errMessage(st.error()));
    if (a != "git-validate") (void)runGitList(*gitOpts().gitListCmd, {});
  }
}

TOLVANE_CLI_COMMANDS(git) {
  auto& g = root.AddCommand("git", "Configure git commit & tag signing");
  g.GroupID = "drivers";
  g.Args = command::NoArgs();
  g.Run = [](Command& cmd, const std::vector<std::string>& args) -> base::Status {
    if (auto st = runGitList(cmd, args); !st) return st;
    if (isInteractive() && !currentRun().assumeYes) return browseGitActions();
    return {};
  };
  gitOpts().gitCmd = &g;

  auto& install = g.AddCommand("install", "Configure a git repository to sign commits with a keyring");
  install.Aliases = {"setup"};
  install.Args = command::NoArgs();
  install.Flags().Var(std::make_unique<stringArrayValue>(&gitOpts().gitInstallRepos), "repo", 0,
                      "path to a git repository to configure (repeatable; default: current directory)");
  install.Flags().Bool("global", 0, &gitOpts().gitGlobal, false, "configure signing globally (all repos) instead of per-repo");
  install.Flags().String("keyring", 0, &gitOpts().gitKeyring, "", "keyring name to sign with (prompted if interactive)");
  install.Flags().String("key", 0, &gitOpts().gitKey, "", "signing key label (prompted if interactive)");
  install.Flags().String("format", 0, &gitOpts().gitFormat, "", "signature format: x509 or openpgp (default x509)");
  install.Flags().String("name", 0, &gitOpts().gitUserName, "", "git user.name to set on the repo");
  install.Flags().String("email", 0, &gitOpts().gitUserEmail, "", "git user.email to set on the repo");
  install.Run = runGitInstall;
  gitOpts().gitInstallCmd = &install;

  auto& list = g.AddCommand("list", "List git repositories configured for signing");
  list.Aliases = {"status"};
  list.Args = command::NoArgs();
  list.Run = runGitList;
  gitOpts().gitListCmd = &list;

  auto& rm = g.AddCommand("rm", "Remove signing configuration from a git repository");
  rm.Aliases = {"remove"};
  rm.Args = command::NoArgs();
  rm.Flags().String("repo", 0, &gitOpts().gitRepo, "", "path to the git repository");
  rm.Flags().Bool("global", 0, &gitOpts().gitGlobal, false, "remove global signing configuration");
  rm.Flags().Bool("all", 0, &gitOpts().gitRemoveAll, false, "remove all configured repositories");
  rm.Run = runGitRemove;
  gitOpts().gitRemoveCmd = &rm;

  auto& imp = g.AddCommand("import-keys [key-id|email ...]", "Import OpenPGP public keys for verifying legacy signatures");
  imp.Long =
      "Import signer public keys so tolvane can verify historical OpenPGP-signed\n"
      "commits during a migration to x509. Keys are also discovered automatically\n"
      "from a configured key server and each signer's Web Key Directory (WKD); use\n"
      "this for keys that aren't published to either.\n\n"
      "Sources: --file <path> (armored/binary key file), or --from-gpg (the local\n"
      "gpg keyring; pass key IDs/emails to limit which keys are exported).";
  imp.Flags().String("file", 0, &gitOpts().gitImportFile, "", "armored or binary OpenPGP key file to import");
  imp.Flags().Bool("from-gpg", 0, &gitOpts().gitImportFromGPG, false, "import public keys from the local gpg keyring");
  imp.Flags().Bool("issuer", 0, &gitOpts().gitImportIssuer, false,
                   "store as trusted issuer keys (establishes trust), not just signer keys");
  imp.Run = runGitImportKeys;
  gitOpts().gitImportKeysCmd = &imp;

  auto& sync = g.AddCommand("sync", "");
  sync.Hidden = true;
  sync.Args = command::NoArgs();
  sync.Run = [](Command&, const std::vector<std::string>&) -> base::Status {
    report("Sync is not required for the git integration.\n");
    return {};
  };

  auto& validate = g.AddCommand("validate", "Show configured repositories and optionally test operations");
  validate.Aliases = {"test"};
  validate.Args = command::NoArgs();
  validate.Flags().Bool("test", 0, &gitOpts().gitTest, false, "test sign and verify with a temporary commit");
  validate.Flags().Bool("signandverify", 0, &gitOpts().gitTest, false, "alias for --test").Hidden = true;
  validate.Run = runGitValidate;
}

// The integration's entries in every run's registries.
[[maybe_unused]] const bool driverRegistered = addRunStep([](CliRun& run) {
  run.driverInstallers["git"] = [](const std::string& keyringName) -> base::Status {
    gitOpts().gitKeyring = keyringName;
    gitOpts().gitInstallRepos.clear();
    gitOpts().gitKey.clear();
    gitOpts().gitFormat.clear();
    return runGitInstall(*gitOpts().gitInstallCmd, {});
  };
  run.driverUninstallers["git"] = [](const std::string& keyringName) -> base::Result<bool> {
    auto list = git::ListInstances();
    if (!list) return base::Fail(list.error());
    bool removed = false;
    for (const auto& inst : *list) {
      if (inst.Keyring != keyringName) continue;
      base::Status st = inst.Global ? git::RemoveGlobal() : git::Remove(inst.Repo);
      if (!st) return base::Fail(st.error());
      removed = true;
    }
    return removed;
  };
});

}  // namespace tolvane::cli
