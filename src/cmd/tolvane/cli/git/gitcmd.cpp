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
#include "cli/core/cli.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/git/gitcmd.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "cmd/tolvane/cli/spinner.h"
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
std::FILE* reportOut(const CliRun& run) { return run.jsonOutput ? stderr : stdout; }
// The stream that matches reportOut's file. The two must choose alike, because styled tells Render
// about this stream while report writes to that file.
Stream reportStream(const CliRun& run) { return run.jsonOutput ? Stream::Stderr : Stream::Stdout; }
std::string styled(const CliRun& run, const Style& s, std::string_view text) { return s.Render(text, reportStream(run)); }
// Written by length, so a percent sign or a NUL in a path or in git's output goes out as it is.
// The flush after each piece keeps the text in order with output that doesn't pass through this
// stdio buffer.
void report(const CliRun& run, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), reportOut(run));
  std::fflush(reportOut(run));
}
// printSuccess, with its text kept on standard error under --json.
void reportSuccess(CliRun& run, const std::string& msg) {
  // Without --json the shared printSuccess does the work. The rest of the function exists so that
  // a success message can't mix with the JSON on standard output.
  if (!run.jsonOutput) {
    printSuccess(run, msg);
    return;
  }
  report(run, "\n  " + styled(run, okStyle, "✓") + " " + msg + "\n");
}

// Every value of --repo as given: a path may hold a comma.
class stringArrayValue : public command::Value {
 public:
  explicit stringArrayValue(std::vector<std::string>* t) : t_(t) {}
  // Adds to the vector and never splits or replaces: "--repo a --repo b,c" leaves two entries, "a"
  // and "b,c".
  base::Status Set(std::string_view text) override {
    t_->emplace_back(text);
    return {};
  }
  std::string String() const override { return "[" + base::JoinStrings(*t_, ",") + "]"; }
  std::string_view Type() const override { return "stringArray"; }

 private:
  // Not owned. It points at the option field that the command reads later, so that field has to
  // outlive the flag.
  std::vector<std::string>* t_;
};

// git as the user's own tool: started by name from the search path, not
// hidden, with its output captured.
struct gitRun {
  // Stays -1 when the pipe or the process could not be set up, or when waiting failed, so ok() is
  // false for these as well as for a non-zero exit of git. In the two set-up cases output holds
  // the error text instead of git's.
  int exitCode = -1;
  std::string output;
  bool ok() const { return exitCode == 0; }
};

// Runs git to its end and returns its exit code and captured output. The arguments go as a list
// with no shell between, so spaces and quotes in a path need no escaping. With combine, git's
// error text is captured too, which suits messages shown to the user; without it, output is
// standard output alone, which suits values that are parsed.
gitRun runGit(const std::vector<std::string>& args, bool combine) {
  gitRun out;
  int fds[2];
  // Close-on-exec keeps these two descriptors from leaking into other programs started meanwhile.
  // A write end held open elsewhere would keep the read loop below from seeing the end of the
  // output.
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
  // The parent's copy of the write end must be closed before reading. Otherwise the pipe would
  // still have a writer after git exits, and read would block forever.
  w.reset();
  if (!child) {
    out.output = child.error().Message();
    return out;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(r.fd(), buf, sizeof buf);
    // A signal that interrupts read is no end of output, so the read is tried again. Zero is the
    // end, and other errors end the loop too.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past about 1 MiB the output is dropped but still read, since git would block on a full pipe
    // and Wait would never return. The size is checked before appending, so the text can exceed
    // the limit by less than one buffer.
    if (out.output.size() < (1u << 20)) out.output.append(buf, static_cast<size_t>(n));
  }
  // Waiting comes after the pipe is drained; the other way round, a git with more output than the
  // pipe holds would never exit.
  auto code = child->Wait();
  out.exitCode = code ? *code : -1;
  return out;
}

}  // namespace

// Asks the repository itself and not the stored record. With --local, a tolvane.keyring in the
// user's global config doesn't count. A missing key makes git exit non-zero, and an empty value is
// treated the same, as not configured.
bool gitRepoConfigured(const std::string& repo) {
  gitRun r = runGit({"-C", repo, "config", "--local", "--get", "tolvane.keyring"}, false);
  return r.ok() && !base::TrimSpace(r.output).empty();
}

// Optional fields are left out when empty, and "global" appears only when true, so a reader must
// take a missing field as empty or false. keyring, key and format are there even when empty.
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

static std::string labelled(const CliRun& run, std::string_view label, std::string_view value) {
  return styled(run, gitLabel, label) + " " + std::string(value);
}

// The lines shared by both install reports. pksNote lets the per-repository report add the remark
// about a missing public key server, which applies to the openpgp format alone.
static void printGitInstalledCommon(CliRun& run, const git::Instance& inst, bool pksNote) {
  report(run, "      " + labelled(run, "format", inst.Format) + "\n");
  if (pksNote && inst.Format == "openpgp" && inst.PKS.empty()) {
    report(run, "      " + labelled(run, "", styled(run, gitDim, "(no public key server; signature verification/trust unavailable)")) +
           "\n");
  }
  report(run, "      " + labelled(run, "keyring", inst.Keyring) + "\n");
  report(run, "      " + labelled(run, "key", inst.Key) + "\n");
  // The author is empty in the record when the repository's own name and email were kept, and then
  // no author line is printed. One of the two is enough to print it.
  if (!inst.UserName.empty() || !inst.UserEmail.empty()) {
    report(run, "      " + labelled(run, "author", inst.UserName) + " <" + inst.UserEmail + ">\n");
  }
}

void printGitInstalled(CliRun& run, const git::Instance& inst) {
  report(run, "\n  " + styled(run, gitGreen, "✓") + " Configured git signing for " + styled(run, gitHeader, inst.Repo) + "\n");
  printGitInstalledCommon(run, inst, true);
}

void printGitInstalledGlobal(CliRun& run, const git::Instance& inst) {
  report(run, "\n  " + styled(run, gitGreen, "✓") + " Configured global git signing\n");
  printGitInstalledCommon(run, inst, false);
  report(run, "\n  " + styled(run, gitDim, "→") + " All repositories will sign commits and tags. Test with:\n      " +
         styled(run, gitDim, kTestCommand) + "\n");
}

// Prints the records, as a JSON array or as text. It also serves the validate command, the bare
// git command and the action menu, so a change to its output shows in all of these.
base::Status runGitList(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  auto list = git::ListInstances();
  if (!list) return base::Fail(list.error());
  if (run.jsonOutput) {
    // No record is an empty list, not a missing answer.
    base::Json arr = base::Json::array();
    for (const auto& inst : *list) arr.push_back(instanceJSON(inst));
    printJSON(run, std::move(arr));
    return {};
  }
  report(run, "\n  " + styled(run, gitHeader, "Git repositories configured for signing") + "\n\n");
  if (list->empty()) {
    report(run, "  " + styled(run, gitDim, "·") + " none — run `tolvane git install`\n\n");
    return {};
  }
  for (const auto& inst : *list) {
    std::string mark = styled(run, gitGreen, "✓");
    std::string label = inst.Global ? "(global — all repositories)" : inst.Repo;
    // A record can outlast the settings it describes. When the repository's own config no longer
    // names a keyring, the check mark becomes a dim dot. This starts one git process per
    // repository record; a global record is not probed.
    if (!inst.Global && !gitRepoConfigured(inst.Repo)) mark = styled(run, gitDim, "·");
    report(run, "  " + mark + " " + styled(run, gitHeader, label) + "\n");
    report(run, "      " + labelled(run, "format", inst.Format) + "  " + labelled(run, "keyring", inst.Keyring) + "  " +
           labelled(run, "key", inst.Key) + "\n");
  }
  report(run, "\n");
  return {};
}

// The loader holds run by reference and builds the options when it is called, keeping keyrings
// that report the Sign capability. It must not outlive the run.
static keyringLoader signingKeyrings(CliRun& run) {
  return [&run] { return keyringOptions(run, [](const keyring::Capabilities& c) { return c.Sign; }); };
}

// Gathers the settings from flags, key defaults and the form, then installs them globally or per
// repository. The order matters: defaults are seeded before the form so that they can be seen, and
// again after the keyring is resolved, for values that were still empty.
base::Status runGitInstall(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  GitOptions& o = gitOpts(run);
  // Checks the flags as given, before the form, whose scope field can still change gitGlobal
  // afterwards.
  if (o.gitGlobal && !o.gitInstallRepos.empty()) return base::Fail(std::string("--global and --repo are mutually exclusive"));
  std::string repo = ".";
  if (!o.gitInstallRepos.empty() && !o.gitInstallRepos.front().empty()) repo = o.gitInstallRepos.front();
  std::string name = o.gitUserName, email = o.gitUserEmail;
  // What the repository already says: shown as the default, never set again
  // (removal would then take the user's own name away).
  std::string repoName, repoEmail;

  auto signingKeysOf = [&run](const std::string& kr) { return signingKeyOptions(run, kr); };
  auto signingKeyRefsOf = [&run](const std::string& kr) { return keyReferenceOptions(run, kr, true); };
  // Fills format, name and email from the chosen key, then fills a name or email that is still
  // empty from the repository. Without force, a value already present wins. Example: with --name
  // Bob and a key that gives Ann and an email, name stays Bob and email comes from the key. Values
  // read from the repository are also kept in repoName and repoEmail, so that record can tell them
  // apart.
  auto seedDefaults = [&](bool force) {
    git::KeyDefaults d = git::SigningKeyDefaults(o.gitKeyring, o.gitKey);
    if (force || o.gitFormat.empty()) o.gitFormat = d.Format;
    if (force || name.empty()) name = d.Name;
    if (force || email.empty()) email = d.Email;
    if (name.empty() || email.empty()) {
      auto [n, e] = git::AuthorIdentity(repo);
      repoName = n;
      repoEmail = e;
      if (name.empty()) name = n;
      if (email.empty()) email = e;
    }
  };
  // With keyring and key both given as flags, the key's defaults are known already and the form
  // can open with them.
  if (!o.gitKeyring.empty() && !o.gitKey.empty()) seedDefaults(false);

  std::string scope = o.gitGlobal ? "global" : "repo";
  form f(run);
  f.title = "Configure git signing";
  f.help = &cmd;
  auto scopeField = selectField("Scope", &scope,
                                {{"Per-repository", "repo", "Configure one or more repositories"},
                                 {"Global (all repos)", "global", "Configure signing in git's global config"}},
                                true);
  // record and the branch after the form read gitGlobal and not scope, so the two have to be kept
  // in step here.
  scopeField->onSelect = [&] { o.gitGlobal = scope == "global"; };
  auto repoField = dirField("Repository", &repo, true);
  repoField->disabledFunc = [&] { return scope == "global"; };
  auto keyF = keyField("Signing key", &o.gitKeyring, &o.gitKey, signingKeyrings(run), signingKeysOf, true);
  // Another key brings its own format and identity, so what the previous key filled in is
  // overwritten, not kept.
  keyF->onSelect = [&] { seedDefaults(true); };
  f.fields = {scopeField,
              repoField,
              keyF,
              selectField("Format", &o.gitFormat,
                          {{"X.509 (CMS / S-MIME)", "x509", "Detached CMS / PKCS#7"},
                           {"OpenPGP", "openpgp", "Detached OpenPGP signature"}},
                          true),
              textField("Author name", &name, false),
              textField("Author email", &email, false)};
  auto go = f.confirm();
  if (!go) return base::Fail(go.error());
  if (!*go) return {};

  if (auto st = resolveKeyRing(&o.gitKeyring, o.gitKey, signingKeyrings(run), signingKeyRefsOf); !st) return st;
  // The keyring may have been settled just above, after the first seeding. Without force this
  // fills gaps and leaves what the form or the flags supplied.
  seedDefaults(false);
  // The form offers two formats, but --format takes free text, so the value is checked here,
  // before anything is installed.
  if (!git::ValidFormat(o.gitFormat)) {
    return base::ErrorfIs(keyring::ErrUnsupported, "unsupported signature format %q (want x509 or openpgp)", o.gitFormat);
  }
  auto self = platform::ProcessImagePath(::getpid());
  if (!self) return base::Errorf("resolve tolvane binary: %w", self.error());

  // Builds the record to install. A name or email goes in if it came from a flag or differs from
  // what the repository said. Example: the repository says Ann and no flag is given; if the form
  // keeps Ann, UserName is empty, and if it is changed to Bob, UserName is Bob. With --name Ann it
  // is recorded even though it is equal.
  auto record = [&](bool global, const std::string& path) {
    git::Instance inst;
    inst.Global = global;
    inst.Repo = path;
    inst.Keyring = o.gitKeyring;
    inst.Key = o.gitKey;
    inst.Format = o.gitFormat;
    inst.UserName = !o.gitUserName.empty() || name != repoName ? name : "";
    inst.UserEmail = !o.gitUserEmail.empty() || email != repoEmail ? email : "";
    return inst;
  };

  // The global setup ends here. It needs no repository, so TopLevel is never asked and the
  // record's path is empty.
  if (o.gitGlobal) {
    git::Instance inst = record(true, "");
    if (auto st = withSpinner("Configuring global git signing…",
                              [&](const base::Context&) { return git::Install(inst, *self); });
        !st) {
      return st;
    }
    printGitInstalledGlobal(run, inst);
    return {};
  }

  int configured = 0;
  auto configure = [&](const std::string& target) -> base::Status {
    // The record holds the path TopLevel returns, not the one typed. The rm command passes its
    // --repo through the same call, so both sides compare the same form of path.
    auto top = git::TopLevel(target);
    if (!top) return base::Fail(top.error());
    git::Instance inst = record(false, *top);
    if (auto st = withSpinner("Configuring git signing…", [&](const base::Context&) { return git::Install(inst, *self); });
        !st) {
      return st;
    }
    printGitInstalled(run, inst);
    ++configured;
    return {};
  };

  // This decides two things: whether the form's repository or the --repo values are configured,
  // and whether further repositories are asked for afterwards.
  const bool interactive = isInteractive(run) && !run.assumeYes;
  std::vector<std::string> targets;
  if (interactive) {
    targets = {repo};
  } else if (!o.gitInstallRepos.empty()) {
    targets = o.gitInstallRepos;
  } else {
    targets = {"."};
  }
  // Stops at the first failure. Repositories configured before it stay configured, and the closing
  // summary is not printed.
  for (const std::string& t : targets) {
    if (auto st = configure(t); !st) return st;
  }
  if (interactive) {
    for (;;) {
      std::string another;
      form more(run);
      more.title = "Add another repository (Esc to finish)";
      more.fields = {dirField("Repository", &another, true)};
      auto again = more.confirm();
      if (!again) {
        // Cancelling is the normal way to finish, so it leaves the loop and the summary still
        // follows. Other form errors end the command.
        if (isCancelled(again.error())) break;
        return base::Fail(again.error());
      }
      if (!*again) break;
      if (auto st = configure(another); !st) return st;
    }
  }
  report(run, base::Sprintf("\n  %s Commits and tags in %d %s are now signed. Test with:\n      %s\n", styled(run, gitDim, "→"),
                       configured, configured == 1 ? "repository" : "repositories", styled(run, gitDim, kTestCommand)));
  return {};
}

base::Status runGitRemove(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  GitOptions& o = gitOpts(run);
  // Needs neither the list nor the form: --global names its target completely, and it wins over
  // --all and --repo.
  if (o.gitGlobal) {
    if (auto st = git::RemoveGlobal(); !st) return st;
    reportSuccess(run, "Removed global git signing configuration");
    return {};
  }
  auto list = git::ListInstances();
  if (!list) return base::Fail(list.error());
  if (list->empty()) {
    report(run, "  " + styled(run, gitDim, "·") + " No configured repositories to remove.\n");
    return {};
  }
  std::vector<selOption> opts = {{base::Sprintf("All configured repositories (%d)", list->size()), kAllRepos, ""}};
  for (const auto& inst : *list) {
    opts.push_back({inst.Repo, inst.Repo, base::Sprintf("%s · %s · %s", inst.Format, inst.Keyring, inst.Key)});
  }
  // The flags only preset the form's choice, with --all ahead of --repo. The removal itself reads
  // gitRemoveChoice after the form, so a choice changed there counts.
  if (o.gitRemoveAll) {
    o.gitRemoveChoice = kAllRepos;
  } else if (!o.gitRepo.empty()) {
    auto top = git::TopLevel(o.gitRepo);
    // If TopLevel fails, for instance because the folder is gone, the path is compared as typed,
    // so a record can still be removed by its exact recorded path.
    std::string path = top ? *top : o.gitRepo;
    bool known = std::any_of(list->begin(), list->end(), [&](const git::Instance& i) { return i.Repo == path; });
    if (!known) return base::Errorf("no signing configuration recorded for %q", o.gitRepo);
    o.gitRemoveChoice = path;
  }
  form f(run);
  f.title = "Remove git signing";
  f.destructive = true;
  f.help = &cmd;
  f.fields = {selectField("Repository", &o.gitRemoveChoice, opts, true)};
  auto go = f.confirm();
  if (!go) return base::Fail(go.error());
  if (!*go) return {};

  // A global record has its own removal call and no repository path. This matters for the "all"
  // choice, which walks through records of both kinds.
  auto removeOne = [&](const git::Instance& inst) -> base::Status {
    if (inst.Global) {
      if (auto st = git::RemoveGlobal(); !st) return st;
      reportSuccess(run, "Removed global git signing configuration");
      return {};
    }
    if (auto st = git::Remove(inst.Repo); !st) return st;
    reportSuccess(run, "Removed signing configuration for " + inst.Repo);
    return {};
  };
  // Records are removed one by one, each with its own message. The first failure ends the walk,
  // and those already removed stay removed.
  if (o.gitRemoveChoice == kAllRepos) {
    for (const auto& inst : *list) {
      if (auto st = removeOne(inst); !st) return st;
    }
    return {};
  }
  git::Instance chosen;
  chosen.Repo = o.gitRemoveChoice;
  return removeOne(chosen);
}

// Both sources may be used in one run, the file first. args are the key IDs or emails that limit
// the gpg export; the file import doesn't look at them. If the gpg step fails, the command reports
// that error, and nothing here takes back the keys already imported from the file.
base::Status runGitImportKeys(Command& cmd, const std::vector<std::string>& args) {
  CliRun& run = runOf(cmd);
  GitOptions& o = gitOpts(run);
  if (o.gitImportFile.empty() && !o.gitImportFromGPG) return base::Fail(std::string("specify --file <path> and/or --from-gpg"));
  int total = 0;
  if (!o.gitImportFile.empty()) {
    auto data = base::ReadFile(o.gitImportFile);
    if (!data) return base::Errorf("read %s: %w", o.gitImportFile, data.error());
    auto n = git::ImportKeys(*data, o.gitImportIssuer);
    if (!n) return base::Fail(n.error());
    total += *n;
  }
  if (o.gitImportFromGPG) {
    auto n = git::ImportKeysFromGPG(args, o.gitImportIssuer);
    if (!n) return base::Fail(n.error());
    total += *n;
  }
  printSuccess(run, base::Sprintf("Imported %d key(s) into the %s", total,
                             o.gitImportIssuer ? "trusted issuer store" : "signer key cache"));
  return {};
}

namespace {

// A folder of the system's temporary folder, removed with its contents on
// every way out.
class scratchDir {
 public:
  static base::Result<scratchDir> Create() {
    // A TMPDIR that is set but empty counts as unset, and /tmp is used.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = base::JoinPath(tmp && *tmp ? tmp : "/tmp", "tolvane-signverify-XXXXXX");
    // mkdtemp replaces the X's inside the buffer it is given, so pattern has to be a writable
    // string, and after the call it holds the real name of the folder.
    if (::mkdtemp(pattern.data()) == nullptr) return base::Errorf("create temp repo: %w", base::Error(std::strerror(errno)));
    scratchDir d;
    d.path_ = pattern;
    return d;
  }
  // The source's path is emptied explicitly. A plain string move leaves the source unspecified,
  // and a leftover path would make its destructor delete the folder while the new owner still uses
  // it.
  scratchDir(scratchDir&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  // Assigning over an object that holds a folder would lose track of that folder, so only
  // construction by move is offered.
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

// Shortens a commit id for display: "0123456789ab" becomes "01234567", and an id of eight
// characters or fewer, the empty one included, is returned whole.
static std::string short8(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) : id; }

// Tests signing from end to end: it makes a scratch repository, gives it the record's settings,
// commits with a signature, and has git verify that commit. A failure to sign and a failure to
// verify return different codes, so a caller can tell them apart.
base::Status runGitSignAndVerify(CliRun& run) {
  report(run, "\n  " + styled(run, gitHeader, "Git commit signing — test") + "\n\n");
  auto list = git::ListInstances();
  if (!list) return base::Fail(list.error());
  if (list->empty()) {
    printWarn("no repositories configured — nothing to test");
    return {};
  }
  // Only the first record is tested. The reference points into list, which must stay alive and
  // unchanged until the settings are copied.
  const git::Instance& inst = list->front();

  // The test commit never goes into a repository of the user's: a scratch
  // repository is signed in, with the record's signing settings copied in for
  // a per-repository record (a reset in the user's repository could conclude
  // a merge in progress, or fail and leave the commit behind).
  auto scratch = scratchDir::Create();
  if (!scratch) return base::Fail(scratch.error());
  // The scratch object has to live until the function returns, since its destructor deletes the
  // folder the git calls below work in.
  const std::string dir = scratch->path();
  (void)runGit({"init", dir}, true);
  // A commit needs an author, so a stand-by identity comes first. The copy below replaces it if
  // the user's repository has one; for a global record it is what the test commit uses.
  std::vector<std::pair<std::string, std::string>> settings = {{"user.name", "tolvane test"},
                                                               {"user.email", "signverify@tolvane.invalid"}};
  // A global record needs no copying, as git applies the user's global config to the scratch
  // repository as well.
  if (!inst.Global) {
    std::vector<std::string> keys = {"gpg.format", "gpg.openpgp.program", "gpg.x509.program", "user.signingkey",
                                     "commit.gpgsign", "tolvane.keyring", "tolvane.key", "tolvane.format",
                                     "tolvane.gpgkeyid", "user.name", "user.email"};
    for (const std::string& k : keys) {
      // No --local here, unlike in gitRepoConfigured: this takes the value in effect for the
      // repository, including one it inherits, such as a user.name set only in the global config.
      gitRun r = runGit({"-C", inst.Repo, "config", "--get", k}, false);
      std::string v(base::TrimSpace(r.output));
      if (!r.ok() || v.empty()) continue;
      // Replaces an entry that is already present and appends a new one otherwise, so each key is
      // written once. With a user.name of Ann, the first entry changes from "tolvane test" to Ann.
      auto it = std::find_if(settings.begin(), settings.end(), [&](const auto& kv) { return kv.first == k; });
      if (it != settings.end()) {
        it->second = v;
      } else {
        settings.emplace_back(k, v);
      }
    }
  }
  for (const auto& [k, v] : settings) (void)runGit({"-C", dir, "config", k, v}, true);

  report(run, "\n");
  // -S asks for a signature whatever commit.gpgsign says, and --allow-empty is needed because the
  // scratch repository has no files. The error text is captured too, for the failure line below.
  gitRun commit = runGit({"-C", dir, "commit", "--allow-empty", "-S", "-m", "tolvane sign-and-verify test"}, true);
  if (!commit.ok()) {
    report(run, base::Sprintf("  %s sign commit  %s\n", styled(run, errStyle, "✗"), styled(run, gitDim, base::TrimSpace(commit.output))));
    report(run, "\n");
    return base::Fail(NewCodedError(kCodeError, "git self-test: the test commit could not be signed"));
  }
  // Standard error is left out, so that a warning from git can't become part of the commit id.
  gitRun rev = runGit({"-C", dir, "rev-parse", "HEAD"}, false);
  std::string id = rev.ok() ? std::string(base::TrimSpace(rev.output)) : "";
  gitRun verify = runGit({"-C", dir, "verify-commit", id}, true);
  if (!verify.ok()) {
    report(run, base::Sprintf("  %s verify commit %s  %s\n", styled(run, errStyle, "✗"), short8(id),
                         styled(run, gitDim, base::TrimSpace(verify.output))));
    report(run, "\n");
    return base::Fail(
        NewCodedError(kCodeInvalidSignature, "git self-test: the signature of the test commit does not verify"));
  }
  report(run, base::Sprintf("  %s sign+verify commit %s\n", styled(run, gitGreen, "✓"), short8(id)));
  report(run, "\n");
  return {};
}

// The list is printed first in both cases; the test runs only with --test or its alias, and only
// if listing succeeded.
static base::Status runGitValidate(Command& cmd, const std::vector<std::string>& args) {
  CliRun& run = runOf(cmd);
  if (auto st = runGitList(cmd, args); !st) return st;
  if (gitOpts(run).gitTest) return runGitSignAndVerify(run);
  return {};
}

// Runs the action menu until the user leaves it. The actions go through the same functions as the
// commands, using the command pointers that gitCommands stored, so gitCommands must have run
// before.
base::Status browseGitActions(CliRun& run) {
  GitOptions& o = gitOpts(run);
  const std::vector<selOption> actions = {{"Configure repo…", "git-install", ""},
                                          {"Remove repo…", "git-remove", ""},
                                          {"Validate", "git-validate", ""},
                                          {"Validate and test", "git-signverify", ""}};
  for (;;) {
    // Back or abort ends the menu, with the screen's failure if it had one.
    auto choice = selectFromList(run, "Actions", actions);
    if (!choice) return base::Fail(choice.error());
    if (choice->action != pickChosen) return {};
    const std::string a = choice->value;
    base::Status st;
    if (a == "git-install") {
      // The options live as long as the run, so answers from an earlier pass through the menu
      // would otherwise show up as defaults, or be taken for flags, in this one.
      o.gitKeyring.clear(), o.gitKey.clear(), o.gitFormat.clear(), o.gitUserName.clear(), o.gitUserEmail.clear();
      o.gitGlobal = false;
      o.gitInstallRepos.clear();
      st = runFromMenu(run, [&o] { return runGitInstall(*o.gitInstallCmd, {}); });
    } else if (a == "git-remove") {
      o.gitRepo.clear(), o.gitRemoveChoice.clear();
      // gitGlobal is shared with install. Left true by a global setup, it would make the remove
      // action skip its form and delete the global configuration.
      o.gitGlobal = o.gitRemoveAll = false;
      st = runFromMenu(run, [&o] { return runGitRemove(*o.gitRemoveCmd, {}); });
    } else if (a == "git-validate") {
      st = runGitList(*o.gitListCmd, {});
    } else if (a == "git-signverify") {
      st = runGitSignAndVerify(run);
    }
    // A failed action is shown and the menu goes on. Afterwards the list is printed again to show
    // the new state, except after Validate, which has just printed it.
    if (!st) printError(errMessage(st.error()));
    if (a != "git-validate") (void)runGitList(*o.gitListCmd, {});
  }
}

// Builds the command tree. Flags write straight into the run's GitOptions, and pointers to the
// commands are kept there for the menu and the driver installer, so both the options and the
// commands have to outlive parsing.
void gitCommands(CliRun& run, Command& root) {
  auto& g = root.AddCommand("git", "Configure git commit & tag signing");
  g.GroupID = "drivers";
  g.Args = command::NoArgs();
  g.Run = [](Command& cmd, const std::vector<std::string>& args) -> base::Status {
    if (auto st = runGitList(cmd, args); !st) return st;
    CliRun& run = runOf(cmd);
    // The menu opens only for a user who can answer it; with scripts or an assumed yes, the bare
    // command is the same as list.
    if (isInteractive(run) && !run.assumeYes) return browseGitActions(run);
    return {};
  };
  gitOpts(run).gitCmd = &g;

  auto& install = g.AddCommand("install", "Configure a git repository to sign commits with a keyring");
  install.Aliases = {"setup"};
  install.Args = command::NoArgs();
  install.Flags().Var(std::make_unique<stringArrayValue>(&gitOpts(run).gitInstallRepos), "repo", 0,
                      "path to a git repository to configure (repeatable; default: current directory)");
  install.Flags().Bool("global", 0, &gitOpts(run).gitGlobal, false, "configure signing globally (all repos) instead of per-repo");
  install.Flags().String("keyring", 0, &gitOpts(run).gitKeyring, "", "keyring name to sign with (prompted if interactive)");
  install.Flags().String("key", 0, &gitOpts(run).gitKey, "", "signing key label (prompted if interactive)");
  install.Flags().String("format", 0, &gitOpts(run).gitFormat, "", "signature format: x509 or openpgp (default x509)");
  install.Flags().String("name", 0, &gitOpts(run).gitUserName, "", "git user.name to set on the repo");
  install.Flags().String("email", 0, &gitOpts(run).gitUserEmail, "", "git user.email to set on the repo");
  install.Run = runGitInstall;
  gitOpts(run).gitInstallCmd = &install;

  auto& list = g.AddCommand("list", "List git repositories configured for signing");
  list.Aliases = {"status"};
  list.Args = command::NoArgs();
  list.Run = runGitList;
  gitOpts(run).gitListCmd = &list;

  auto& rm = g.AddCommand("rm", "Remove signing configuration from a git repository");
  rm.Aliases = {"remove"};
  rm.Args = command::NoArgs();
  rm.Flags().String("repo", 0, &gitOpts(run).gitRepo, "", "path to the git repository");
  // Bound to the same field as install's --global. Both defaults are false, so the order of
  // registration doesn't matter; a differing default would affect both commands.
  rm.Flags().Bool("global", 0, &gitOpts(run).gitGlobal, false, "remove global signing configuration");
  rm.Flags().Bool("all", 0, &gitOpts(run).gitRemoveAll, false, "remove all configured repositories");
  rm.Run = runGitRemove;
  gitOpts(run).gitRemoveCmd = &rm;

  auto& imp = g.AddCommand("import-keys [key-id|email ...]", "Import OpenPGP public keys for verifying legacy signatures");
  imp.Long =
      "Import signer public keys so tolvane can verify historical OpenPGP-signed\n"
      "commits during a migration to x509. Keys are also discovered automatically\n"
      "from a configured key server and each signer's Web Key Directory (WKD); use\n"
      "this for keys that aren't published to either.\n\n"
      "Sources: --file <path> (armored/binary key file), or --from-gpg (the local\n"
      "gpg keyring; pass key IDs/emails to limit which keys are exported).";
  imp.Flags().String("file", 0, &gitOpts(run).gitImportFile, "", "armored or binary OpenPGP key file to import");
  imp.Flags().Bool("from-gpg", 0, &gitOpts(run).gitImportFromGPG, false, "import public keys from the local gpg keyring");
  imp.Flags().Bool("issuer", 0, &gitOpts(run).gitImportIssuer, false,
                   "store as trusted issuer keys (establishes trust), not just signer keys");
  imp.Run = runGitImportKeys;
  gitOpts(run).gitImportKeysCmd = &imp;

  auto& sync = g.AddCommand("sync", "");
  sync.Hidden = true;
  sync.Args = command::NoArgs();
  sync.Run = [](Command& cmd, const std::vector<std::string>&) -> base::Status {
    report(runOf(cmd), "Sync is not required for the git integration.\n");
    return {};
  };

  auto& validate = g.AddCommand("validate", "Show configured repositories and optionally test operations");
  validate.Aliases = {"test"};
  validate.Args = command::NoArgs();
  validate.Flags().Bool("test", 0, &gitOpts(run).gitTest, false, "test sign and verify with a temporary commit");
  // Writes to the same field as --test, so either spelling is enough. It is hidden to keep the
  // help to one name.
  validate.Flags().Bool("signandverify", 0, &gitOpts(run).gitTest, false, "alias for --test").Hidden = true;
  validate.Run = runGitValidate;
}

// The integration's entries in every run's registries.
void gitDriverStep(CliRun& run) {
  // The keyring is already chosen by the caller. Repositories, key and format are cleared so that
  // values from an earlier setup in the same run don't carry over to this keyring.
  run.driverInstallers["git"] = [&run](const std::string& keyringName) -> base::Status {
    GitOptions& o = gitOpts(run);
    o.gitKeyring = keyringName;
    o.gitInstallRepos.clear();
    o.gitKey.clear();
    o.gitFormat.clear();
    return runGitInstall(*o.gitInstallCmd, {});
  };
  // Removes the records that use the given keyring and leaves the others alone. The result is
  // false if none matched, which is not an error. A failure stops the walk at once, and the
  // records removed before it stay removed.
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
}

}  // namespace tolvane::cli
