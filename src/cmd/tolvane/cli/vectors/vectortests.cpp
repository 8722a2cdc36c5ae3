// The vector-tests command: chooses the algorithms, prepares the keyring under
// test, loads the vectors through the cache, runs every case (behind the
// progress screen in interactive runs) and ends with the summary.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/spinner.h"
#include "cmd/tolvane/cli/vectors/vectortests.h"
#include "config/config.h"

namespace tolvane::cli {

namespace {

// The text promises which schemes are compared byte by byte; runSign decides that by the
// Deterministic flag of the case, so the two have to be kept in step.
constexpr std::string_view kLong =
    "Run cryptographic Known Answer Tests against a keyring.\n"
    "\n"
    "Vectors come from two sources: NIST ACVP (ECDSA, EdDSA, ML-DSA, SLH-DSA) and\n"
    "Google/C2SP Wycheproof (RSA signature generation). For each vector the test\n"
    "private key is installed into the keyring and used to sign the vector's message.\n"
    "Deterministic schemes (RSA PKCS#1 v1.5, Ed25519, deterministic ML-DSA/SLH-DSA) are\n"
    "byte-compared to the vector's expected signature (PASS). Non-deterministic schemes\n"
    "(ECDSA, RSA-PSS, hedged ML-DSA/SLH-DSA) can't reproduce a fixed signature, so the\n"
    "produced signature is instead checked to be cryptographically valid but is NOT\n"
    "compared to the vector (PASS*).\n"
    "\n"
    "By default an ephemeral local file keyring is used. With --keyring <zolhsm> the\n"
    "selected key is REPLACED (storekey) with each vector key — that key's material is\n"
    "permanently overwritten, so choose one you may replace. Only Sign is used against\n"
    "zolhsm; signatures are validated client-side.\n"
    "\n"
    "Vectors are fetched over HTTP and cached under the app config dir.";

constexpr std::string_view kValidAlgos = "RSA, ECDSA, EdDSA, ML-DSA, SLH-DSA";

// --algo: each use is one value, commas included.
class algoListValue : public command::Value {
 public:
  // Clears the target when the flag is registered, so the list starts out empty and Set appends to
  // it.
  explicit algoListValue(std::vector<std::string>* t) : t_(t) { t_->clear(); }
  base::Status Set(std::string_view text) override {
    // Not split at commas: "RSA,ECDSA" stays one name, which resolveAlgo does not know and
    // seedAlgoChecks rejects. The names are checked there and not while flags are parsed.
    t_->push_back(std::string(text));
    return {};
  }
  std::string String() const override { return "[" + base::JoinStrings(*t_, ",") + "]"; }
  std::string_view Type() const override { return "stringArray"; }

 private:
  std::vector<std::string>* t_;
};

// --test: each use adds its comma-separated integers.
class intListValue : public command::Value {
 public:
  explicit intListValue(std::vector<int64_t>* t) : t_(t) { t_->clear(); }
  // "7, 12" adds 7 and 12, as blanks around a number are trimmed.
  base::Status Set(std::string_view text) override {
    for (const std::string& part : base::Split(text, ",")) {
      std::string_view p = base::TrimSpace(part);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      // Refuses an empty part as in "7,,12", a number too large for 64 bits, and trailing
      // characters as in "12a", where from_chars would stop after 12 and report success.
      if (p.empty() || ec != std::errc() || end != p.data() + p.size()) {
        return base::Fail(std::string("not an integer list"));
      }
      t_->push_back(v);
    }
    return {};
  }
  std::string String() const override {
    std::vector<std::string> parts;
    for (int64_t v : *t_) parts.push_back(std::to_string(v));
    return "[" + base::JoinStrings(parts, ",") + "]";
  }
  std::string_view Type() const override { return "ints"; }

 private:
  std::vector<int64_t>* t_;
};

// ---------------------------------------------------------------------------
// SIGINT and SIGTERM during a run cancel its context, so that the case loop
// stops after the running case and the keyring is cleaned up; a second signal
// acts as usual.

// Per process, as the signal dispositions they serve are: the handler can reach
// nothing else.
int sigPipe[2] = {-1, -1};
// True while a signal may still be turned into a cancellation. The handler swaps it to false, so
// one byte at most is written for signals in a guard's lifetime.
std::atomic<bool> sigArmed{false};

// Few calls are allowed inside a signal handler, so this one writes a byte to the pipe and leaves
// the cancelling to the watcher thread.
void onSignal(int sig) {
  if (sigArmed.exchange(false)) {
    char b = 's';
    (void)!write(sigPipe[1], &b, 1);
  }
  // Puts back the default action for the signal that arrived, so sending the same one again ends
  // the process even if a case hangs.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
}

// Turns a signal into a call of cancel: the handler writes to the pipe, and the watcher thread
// blocked on its other end wakes and calls. The pipe is process-wide, so two guards must not exist
// at the same time.
class interruptGuard {
 public:
  explicit interruptGuard(std::function<void()> cancel) {
    // Without a pipe nothing is installed, and signals keep the action they had. The unstarted
    // watcher_ tells the destructor that there is nothing to undo.
    if (pipe2(sigPipe, O_CLOEXEC) != 0) return;
    watcher_ = std::thread([cancel = std::move(cancel)] {
      char b = 0;
      // A read broken off by a signal is tried again. If it fails for another reason, b stays 0
      // and nothing is cancelled.
      while (read(sigPipe[0], &b, 1) < 0 && errno == EINTR) {
      }
      if (b == 's') cancel();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Armed before the handlers go in; the other way round, a signal arriving between the two
    // steps would be swallowed without cancelling.
    sigArmed = true;
    for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~interruptGuard() {
    if (!watcher_.joinable()) return;
    // The order matters: disarm, restore the old actions, then wake the watcher with a byte that
    // does not cancel. The pipe is closed after the join, so the thread cannot read from a closed
    // descriptor. If the watcher has already ended on 's', the 'q' just stays unread.
    sigArmed = false;
    for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &old_[i], nullptr);
    char b = 'q';
    (void)!write(sigPipe[1], &b, 1);
    watcher_.join();
    close(sigPipe[0]);
    close(sigPipe[1]);
    sigPipe[0] = sigPipe[1] = -1;
  }
  interruptGuard(const interruptGuard&) = delete;
  interruptGuard& operator=(const interruptGuard&) = delete;

 private:
  static constexpr int kSignals[2] = {SIGINT, SIGTERM};
  struct sigaction old_[2] = {};
  std::thread watcher_;
};

// ---------------------------------------------------------------------------

struct loadedAlgo {
  std::string algo;
  std::string source;
  // Set when the load as a whole failed, in which case cases is empty; an empty note means the
  // load succeeded.
  std::string note;
  // Files that could not be read in a load that otherwise succeeded, so cases may be present
  // beside them.
  std::vector<std::string> fileErrors;
  std::vector<vectors::Case> cases;
};

form vectorTestsForm(Command& cmd, VectorOptions& opts) {
  CliRun& run = runOf(cmd);
  form f(run);
  f.title = "Vector tests";
  f.help = &cmd;
  f.fields.push_back(keyField(
      "Key (blank = ephemeral file keyring)", &opts.vectorKeyring, &opts.vectorKey, [&run] { return keyringOptions(run); },
      [&run](const std::string& kr) { return keyObjectOptions(run, kr); }, false));
  f.fields.push_back(headingField("Algorithms"));
  // The fields write straight into the rows held by opts, so the row list must not grow or move
  // while the form exists.
  for (algoCheck& row : algoChecks(opts)) f.fields.push_back(boolField(row.label, &row.on));
  // Runs against the values as they stand at submission. It refuses an empty selection, which
  // would leave nothing to run, and the pair of offline and refresh, which contradict each other.
  f.submitCheck = [&opts]() -> std::string {
    bool any = false;
    for (const algoCheck& row : algoChecks(opts)) any = any || row.on;
    if (!any) return "select at least one algorithm";
    if (opts.vectorOffline && opts.vectorRefresh) return "offline and refresh are mutually exclusive";
    return "";
  };
  return f;
}

base::Result<bool> confirmZolhsmOverwrite(const VectorOptions& opts, const std::string& keyringName,
                                          const std::string& keyLabel) {
  // The dialog comes from a hook that may be unset. That is an error and not a yes, so the key is
  // not overwritten unasked.
  if (!opts.confirmWarnHook) return base::Fail(std::string("the warning dialog is not available in this build"));
  return opts.confirmWarnHook(zolhsmOverwriteWarning(keyringName, keyLabel));
}

// Every case of every loaded algorithm, pass after pass, while the run lives.
using reportFunc = std::function<void(const std::string& algo, const std::string& status)>;
// The statuses are counted per algorithm over the passes, while the results of the whole run go
// into one list. report may be empty, as it is for runs without the progress screen.
void caseLoop(const base::Context& ctx, vectorRunner& runner, const std::vector<loadedAlgo>& loaded, int64_t passes,
              vectorTestSummary& summary, const reportFunc& report) {
  for (const loadedAlgo& la : loaded) {
    vectorAlgoSummary as;
    as.Algo = la.algo;
    as.Source = la.source;
    as.Note = la.note;
    as.FileErrors = la.fileErrors;
    for (int64_t pass = 1; pass <= passes && !ctx.Done(); ++pass) {
      // Makes a key-replacing installer store the first key again even if it equals the last one
      // of the previous pass.
      if (pass > 1) runner.inst->reset();
      for (const vectors::Case& c : la.cases) {
        // The context is looked at between cases, so a case that has begun is finished and the
        // keyring is not left in the middle of one.
        if (ctx.Done()) break;
        vectorTestResult r = runner.run(ctx, c);
        as.add(r.Status);
        if (report) report(la.algo, r.Status);
        summary.Results.push_back(std::move(r));
      }
    }
    // Reached after a cancellation too, so the summary still lists the algorithms that were not
    // run, with zero counts.
    summary.Algos.push_back(std::move(as));
  }
}

base::Status loadAll(const VectorOptions& opts, const base::Context& runCtx, const std::vector<std::string>& selection,
                     const std::set<int64_t>& filter, std::vector<loadedAlgo>& loaded) {
  return withSpinnerProgress("Fetching test vectors…", [&](const base::Context& spinCtx, const statusReporter&) {
    // Either ctrl+c on the spinner or a signal to the process stops the downloads.
    auto [ctx, cancel] = base::Context::WithCancel(runCtx);
    std::atomic<bool> stop{false};
    // Links the two contexts: ctx follows runCtx by itself, and this thread looks at the spinner's
    // every 20 ms and cancels ctx when it is done.
    std::thread bridge([&, cancel = cancel] {
      while (!stop) {
        if (spinCtx.Done()) {
          cancel();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    vectors::FetchOptions fetch;
    fetch.Refresh = opts.vectorRefresh;
    fetch.Offline = opts.vectorOffline;
    for (const vectors::Source& src : vectors::Sources()) {
      // The outer loop follows the order of Sources, so the order in which algorithms were named
      // has no influence on the run.
      if (std::find(selection.begin(), selection.end(), src.Algo) == selection.end()) continue;
      loadedAlgo la;
      la.algo = src.Algo;
      la.source = vectors::DisplaySource(src);
      auto r = vectors::Load(ctx, fetch, src);
      if (!r) {
        // A failed load does not end the run; it is kept as a note and the other algorithms go on.
        // outcome reports the notes if nothing at all could be loaded.
        la.note = "load failed: " + r.error().Message();
      } else {
        la.fileErrors = r->FileErrors;
        for (vectors::Case& c : r->Cases) {
          // An empty filter lets everything through. IDs are compared without regard to algorithm
          // or group, so one number can select several cases.
          if (filter.empty() || filter.count(c.TestID)) la.cases.push_back(std::move(c));
        }
      }
      loaded.push_back(std::move(la));
    }
    // The bridge uses stop and spinCtx by reference, so it has to be told to stop and joined
    // before this function returns.
    stop = true;
    bridge.join();
    cancel();
    if (auto err = spinCtx.Err()) return base::Status(base::Fail(*err));
    return base::Status{};
  });
}

// The run behind the progress screen: the cases on one worker task, the screen
// on this one.
base::Status runWithProgress(const base::Context& ctx, const std::function<void()>& cancel, vectorRunner& runner,
                             const std::vector<loadedAlgo>& loaded, int64_t passes, vectorTestSummary& summary) {
  // The map sorts by name, so this list keeps the order in which the algorithms are run.
  std::vector<std::string> order;
  std::map<std::string, int64_t> totals;
  for (const loadedAlgo& la : loaded) {
    order.push_back(la.algo);
    // Counts repeats as well: 40 cases in 3 passes give a total of 120, which matches the number
    // of messages sent by a complete run.
    totals[la.algo] = passes * static_cast<int64_t>(la.cases.size());
  }
  auto model = newVectorProgressModel(order, totals, cancel);
  tui::ProgramOptions o;
  o.InputFd = STDIN_FILENO;
  o.OutputFd = STDOUT_FILENO;
  tui::Program screen(*model, o);
  tui::Sender sender = screen.sender();
  std::thread worker([&, sender] {
    caseLoop(ctx, runner, loaded, passes, summary,
             [&sender](const std::string& algo, const std::string& status) {
               sender.Send(vectorProgressMsg{algo, status});
             });
    // Sent after an aborted loop too, so the screen learns of the end in both cases.
    sender.Send(vectorProgressDoneMsg{});
  });
  // The screen writes to the descriptor directly, so text still in the stdio buffers would
  // otherwise come out later, in the middle of it.
  std::fflush(stdout);
  std::fflush(stderr);
  base::Status st = screen.Run();
  // If the screen fails, the cases would run on unseen, so they are cancelled. The join comes
  // before the return because the worker uses the caller's summary by reference.
  if (!st) cancel();
  worker.join();
  return st;
}

// The three most frequent reasons with their counts, for a one-line error; with five different
// reasons the text ends in "2 more".
std::string skipReasonsText(const vectorTestSummary& s) {
  std::map<std::string, int64_t> reasons;
  for (const vectorTestResult& r : s.Results) {
    if (r.Status == kStatusSkip) reasons[r.Reason]++;
  }
  std::vector<std::pair<std::string, int64_t>> sorted(reasons.begin(), reasons.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> parts;
  for (size_t i = 0; i < sorted.size() && i < 3; ++i) parts.push_back(base::Sprintf("%s (%d)", sorted[i].first, sorted[i].second));
  if (sorted.size() > 3) parts.push_back(base::Sprintf("%d more", static_cast<int64_t>(sorted.size() - 3)));
  return base::JoinStrings(parts, "; ");
}

// What the summary means for the run: failures first, then a run that was cut
// short, then one that checked nothing.
base::Status outcome(const vectorTestSummary& s, const std::vector<loadedAlgo>& loaded, int64_t expected,
                     bool cancelled) {
  if (s.Failed > 0) return base::Errorf("%d vector tests failed", s.Failed);
  // A cancellation that came after the last case changes nothing: with 120 of 120 results the run
  // is judged as a complete one.
  if (cancelled && static_cast<int64_t>(s.Results.size()) < expected) {
    return codedErrorf(kCodeCancelled, "vector tests aborted after %d of %d cases",
                       static_cast<int64_t>(s.Results.size()), expected);
  }
  // One checked signature is enough for success, even if the rest was skipped. A run made up of
  // skips alone is an error, since it proved nothing about the keyring.
  if (s.Matched + s.Validated > 0) return {};
  if (s.Results.empty()) {
    std::vector<std::string> notes;
    for (const loadedAlgo& la : loaded) {
      if (!la.note.empty()) notes.push_back(la.algo + ": " + la.note);
    }
    return base::Errorf("no vector case could be loaded: %s", base::JoinStrings(notes, "; "));
  }
  return codedErrorf(kCodeUnsupported, "no vector case could be run with this keyring: %s", skipReasonsText(s));
}

base::Status runVectorTests(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  VectorOptions& opts = vectorOpts(run);
  // Comes before the form, so that the form opens with the algorithms from --algo ticked and an
  // unknown name ends the command at once.
  if (auto st = seedAlgoChecks(opts); !st) return st;
  form f = vectorTestsForm(cmd, opts);
  auto go = f.confirm();
  if (!go) return base::Fail(go.error());
  if (!*go) return {};

  // Asked before the keyring is opened. Without a terminal there is nobody to ask, so the warning
  // is printed line by line and the run refused.
  if (isZolhsmKeyring(opts.vectorKeyring) && !opts.vectorForce) {
    if (!isInteractive(run)) {
      for (const std::string& line : base::Split(zolhsmOverwriteWarning(opts.vectorKeyring, opts.vectorKey), "\n")) {
        if (!line.empty()) printWarn(line);
      }
      return base::Fail(std::string("refusing to overwrite a zolhsm key without --force"));
    }
    auto ok = confirmZolhsmOverwrite(opts, opts.vectorKeyring, opts.vectorKey);
    if (!ok) return base::Fail(ok.error());
    if (!*ok) return {};
    // Records the consent given in the dialog, because selectZolhsmTarget checks this flag again
    // before it hands out a key.
    opts.vectorForce = true;
  }

  std::vector<std::string> selection;
  for (const algoCheck& row : algoChecks(opts)) {
    if (row.on) selection.push_back(row.algo);
  }
  std::set<int64_t> filter(opts.vectorTests.begin(), opts.vectorTests.end());
  // A repeat count of zero or less still gives one pass.
  int64_t passes = std::max<int64_t>(opts.vectorRepeat, 1);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Set up before the keyring is opened and destroyed after setup, so a signal during the clean-up
  // does not kill the process at once unless one came before.
  interruptGuard interrupts(cancel);

  auto setup = setupVectorProvider(run, opts, ctx);
  if (!setup) return base::Fail(setup.error());
  vectorRunner& runner = *setup->runner;

  // The work sits in a lambda so that its early returns still lead to the clean-up below.
  base::Status result = [&]() -> base::Status {
    std::vector<loadedAlgo> loaded;
    base::Status ls = loadAll(opts, ctx, selection, filter, loaded);
    if (!ls) {
      cancel();
      return codedErrorf(kCodeCancelled, "vector tests aborted while fetching the vectors");
    }
    int64_t cases = 0;
    bool anyLoaded = false;
    for (const loadedAlgo& la : loaded) {
      for (const std::string& e : la.fileErrors) printWarn(la.algo + ": " + e);
      cases += static_cast<int64_t>(la.cases.size());
      anyLoaded = anyLoaded || la.note.empty();
    }
    // A usage error applies if vectors were there and the IDs matched none. If no algorithm
    // loaded, the IDs are not to blame, and outcome names the load errors instead.
    if (!filter.empty() && cases == 0 && anyLoaded) {
      std::vector<std::string> ids;
      for (int64_t id : filter) ids.push_back(std::to_string(id));
      return codedErrorf(kCodeUsage, "--test %s matches no test of the chosen algorithms", base::JoinStrings(ids, ","));
    }

    vectorTestSummary summary;
    // JSON output keeps the screen away even in a terminal, since both would write to standard
    // output.
    if (isInteractive(run) && !run.jsonOutput) {
      if (auto st = runWithProgress(ctx, cancel, runner, loaded, passes, summary); !st) return st;
    } else {
      caseLoop(ctx, runner, loaded, passes, summary, nullptr);
    }
    // Needed before the printing and before outcome, which read the run totals.
    summary.sumUp();
    if (run.jsonOutput) {
      printJSON(run, vectorSummaryJSON(summary));
    } else {
      renderVectorSummary(summary);
    }
    return outcome(summary, loaded, cases * passes, ctx.Done());
  }();

  if (auto st = setup->cleanup(ctx); !st) {
    printWarn("clean-up after vector tests failed: " + st.error().Message());
    // A clean-up error becomes the result of a run that went well; after a failed run it stays a
    // warning, so the first error is not hidden.
    if (result) result = base::Errorf("clean up after vector tests: %w", st.error());
  }
  if (!result && isCancelled(result.error())) printWarn(result.error().Message());
  return result;
}

}  // namespace

// Builds the five rows on the first call and returns the same ones afterwards. Ticks set by the
// flags or the form therefore carry over to the run, and pointers to the rows stay valid.
std::vector<algoCheck>& algoChecks(VectorOptions& opts) {
  if (opts.rows.empty()) {
    for (std::string_view a : {vectors::kRSA, vectors::kECDSA, vectors::kEdDSA, vectors::kMLDSA, vectors::kSLHDSA}) {
      algoCheck c;
      c.algo = std::string(a);
      c.label = std::string(a);
      opts.rows.push_back(std::move(c));
    }
  }
  return opts.rows;
}

std::optional<std::string> resolveAlgo(std::string_view name) {
  // Case, outer blanks and hyphens do not matter: " ml-dsa " becomes "MLDSA".
  std::string n = base::ToUpperASCII(base::ReplaceAll(base::TrimSpace(name), "-", ""));
  if (n == "RSA") return std::string(vectors::kRSA);
  if (n == "ECDSA") return std::string(vectors::kECDSA);
  if (n == "EDDSA" || n == "ED25519") return std::string(vectors::kEdDSA);
  if (n == "MLDSA" || n == "DILITHIUM") return std::string(vectors::kMLDSA);
  if (n == "SLHDSA" || n == "SPHINCS" || n == "SPHINCSPLUS") return std::string(vectors::kSLHDSA);
  return std::nullopt;
}

// Names are resolved before a row is touched, so an unknown one leaves the ticks as they were.
// Without names the five rows are switched on; "ed25519" alone leaves just EdDSA on. Two spellings
// of one algorithm count once.
base::Status seedAlgoChecks(VectorOptions& opts) {
  std::set<std::string> named;
  for (const std::string& v : opts.vectorAlgos) {
    auto a = resolveAlgo(v);
    if (!a) return codedErrorf(kCodeUsage, "unknown --algo %q (valid: %s)", v, kValidAlgos);
    named.insert(*a);
  }
  for (algoCheck& row : algoChecks(opts)) row.on = opts.vectorAlgos.empty() || named.count(row.algo) > 0;
  return {};
}

// Goes by the configured type, not by the name. A keyring that cannot be loaded gives false and so
// skips the early question, but selectZolhsmTarget still demands consent once a zolhsm provider is
// open.
bool isZolhsmKeyring(const std::string& name) {
  if (name.empty()) return false;
  auto cfg = config::DefaultStore().LoadKeyring(name);
  return cfg && cfg->Type == "zolhsm";
}

std::string zolhsmOverwriteWarning(const std::string& keyringName, const std::string& keyLabel) {
  return base::Sprintf(
      "vector-tests will run against the zolhsm keyring %q. This PERMANENTLY REPLACES the key %q using storekey — "
      "its private-key material is overwritten with each test vector's key and cannot be recovered. Every "
      "algorithm, and every --repeat pass, re-stores the key, so it is overwritten many times during the run.\n\n"
      "Only continue if you are certain this key may be destroyed.",
      keyringName, keyLabel);
}

// The flags write into the options kept with the run, the same ones that runVectorTests reads and
// the form edits, so flag values show up as the form's initial values.
void vectorTestsCommands(CliRun& run, Command& root) {
  auto& c = root.AddCommand("vector-tests", "Validate signing against NIST ACVP and Wycheproof test vectors");
  c.Long = std::string(kLong);
  c.GroupID = "drivers";
  c.Run = runVectorTests;
  VectorOptions& opts = vectorOpts(run);
  auto& fl = c.Flags();
  fl.String("keyring", 0, &opts.vectorKeyring, "", "keyring to test against (default: an ephemeral local file keyring)");
  fl.String("key", 0, &opts.vectorKey, "", "zolhsm key label to overwrite with vector keys (required non-interactively)");
  fl.String("context", 0, &opts.vectorContext, "", "zolhsm key context, to disambiguate keys sharing a label");
  fl.Bool("force", 0, &opts.vectorForce, false,
          "consent to permanently overwriting the zolhsm key via storekey (required for zolhsm)");
  fl.Bool("refresh", 0, &opts.vectorRefresh, false, "re-download vectors, ignoring the cache");
  fl.Bool("offline", 0, &opts.vectorOffline, false, "use only cached vectors; never access the network");
  fl.Var(std::make_unique<algoListValue>(&opts.vectorAlgos), "algo", 0,
         "algorithm(s) to run: RSA, ECDSA, EdDSA, ML-DSA, SLH-DSA (repeatable; default all)");
  fl.Var(std::make_unique<intListValue>(&opts.vectorTests), "test", 0,
         "only run these ACVP/Wycheproof test IDs (repeatable; default all)");
  fl.Int("repeat", 0, &opts.vectorRepeat, 1,
         "run the selected cases this many times (re-storing keys each pass; useful for chasing flaky failures)");

  opts.vectorTestsCmd = &c;
  // Gives the rows a ticked state from the start; runVectorTests sets them again from --algo once
  // the flags have been parsed.
  for (algoCheck& row : algoChecks(opts)) row.on = true;
}

}  // namespace tolvane::cli
