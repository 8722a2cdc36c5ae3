// Pick-lists of keyrings and keys, the keyring in use, and providers built
// with this run's trust decision. Every listing of a keyring runs on a thread
// of its own under pickListTimeout; one that fails or does not answer is left
// out (the trace says why) and the others go on.

#include "cmd/tolvane/cli/picklists.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/env.h"
#include "base/strings.h"
#include "cmd/tolvane/cli/keytext.h"
#include "cmd/tolvane/cli/spinner.h"
#include "crypto/x509.h"
#include "keyring/krconfig/krconfig.h"
#include "trace/trace.h"

namespace tolvane::cli {

namespace {

using Clock = std::chrono::steady_clock;
using ProviderPtr = std::unique_ptr<keyring::Provider>;

// Every provider made in this file comes through here, so pick-lists and commands build with the
// same options and differ only in the trust question they pass. An empty `trust` is allowed and is
// handed on as it is.
base::Result<ProviderPtr> buildWith(const config::KeyringConfig& cfg, keyring::zolhsm::TrustPromptFunc trust) {
  keyring::krconfig::Options o;
  o.TrustPrompt = std::move(trust);
  o.DisallowKeychain = false;
  return keyring::krconfig::Build(cfg, o);
}

// Leaves `p` null, so a second call on the same pointer does nothing. Callers use it on pointers
// that may already have been handed away.
void closeQuietly(ProviderPtr& p) {
  if (!p) return;
  // A listing's close failure changes nothing it listed.
  (void)p->Close();
  p.reset();
}

// One keyring's listing on its own thread. The thread owns everything it
// touches through `State`, so an abandoned one can finish (or hang) safely.
// Time spent in a trust question does not count against the limit: that is
// the user thinking, not the keyring failing to answer.
class limitedListing {
 public:
  using Body = std::function<base::Status(const base::Context& ctx, const keyring::zolhsm::TrustPromptFunc& trust)>;

  // Starts the thread at once; `wait` only collects the outcome. `body` can outlive the caller,
  // because nothing joins the thread, so it must own or share whatever it captures and must not
  // hold `run` or locals by reference.
  limitedListing(CliRun& run, std::string keyring, std::string step, Body body, std::string op = "picklist:skip")
      : keyring_(std::move(keyring)),
        step_(std::move(step)),
        op_(std::move(op)),
        timeout_(pickOpts(run).pickListTimeout),
        st_(std::make_shared<State>()) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // Set before the thread starts and not changed after, so `wait` can call it without the lock.
    st_->cancel = cancel;
    keyring::zolhsm::TrustPromptFunc trust;
    // The question is chosen here, on the caller's thread, so the detached thread has no need of
    // `run`. With no question to ask, `trust` stays empty and the time limit is never extended.
    if (auto base = cliTrustPrompt(run)) {
      // Held weakly, so a copy of the question that outlives the listing does not keep `State`
      // alive. If `State` is gone the question is still asked, only without the time accounting.
      std::weak_ptr<State> weak = st_;
      trust = [weak, base](X509* cert) {
        auto s = weak.lock();
        if (s) s->prompt(true);
        bool ok = base(cert);
        if (s) s->prompt(false);
        return ok;
      };
    }
    // The body runs without the lock, since its trust question takes the same mutex in `prompt`
    // and would otherwise deadlock. The lock is taken only to publish the result and `done`
    // together.
    std::thread([s = st_, ctx = ctx, trust = std::move(trust), body = std::move(body)] {
      base::Status r = body(ctx, trust);
      std::lock_guard lk(s->mu);
      s->result = std::move(r);
      s->done = true;
      s->cv.notify_all();
    }).detach();
  }

  // The listing's outcome, or its failure at `deadline` (extended by the time
  // a trust question was open). Records why a keyring is left out.
  base::Status wait(Clock::time_point deadline) {
    // Measures the wait, not the listing: the duration traced below leaves out whatever time
    // passed between the constructor and this call.
    auto start = Clock::now();
    base::Status out;
    {
      std::unique_lock lk(st_->mu);
      // `done` is tested before the deadline, so a listing that finished is accepted even if its
      // turn to be collected comes after the deadline has passed.
      while (!st_->done) {
        // No limit applies while a question is open. Closing it notifies the condition variable,
        // and the loop then works out a new deadline.
        if (st_->prompting) {
          st_->cv.wait(lk);
          continue;
        }
        // Recomputed on each pass because `prompted` grows with each question. With 5 s left at
        // the start and a question open for 20 s, the listing is given up after 25 s, not 5 s.
        auto until = deadline + st_->prompted;
        if (Clock::now() >= until) break;
        st_->cv.wait_until(lk, until);
      }
      if (st_->done) {
        out = st_->result;
      } else {
        // Leaves `st_->result` alone: the thread may still be running and will write its own
        // result there later, which nobody reads.
        out = base::Fail(base::Error(base::Sprintf("no answer within %s", base::FormatDuration(timeout_)),
                                     {ErrNoAnswer}));
      }
    }
    if (!out) {
      // Asks an abandoned body to stop through its context, without waiting for it to do so. A
      // body that ignores its context runs on to its own end. After an ordinary failure the body
      // has already returned.
      st_->cancel();
      auto dur = std::chrono::duration_cast<base::Duration>(Clock::now() - start);
      trace::Log("keyring", op_, trace::Args("keyring", keyring_, "step", step_), nullptr, dur,
                 out.error());
    }
    return out;
  }

 private:
  // Shared by the waiting side and the thread, and freed by whichever lets go last. `mu` guards
  // everything in it except `cancel`, which is fixed before the thread starts.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool prompting = false;
    Clock::time_point promptStart{};
    // The sum of all closed questions. One still open is not counted yet, which is why `wait` does
    // not look at the deadline while `prompting` is set.
    Clock::duration prompted{0};
    base::Status result;
    std::function<void()> cancel;

    void prompt(bool open) {
      std::lock_guard lk(mu);
      if (open) {
        prompting = true;
        promptStart = Clock::now();
      } else {
        prompting = false;
        prompted += Clock::now() - promptStart;
      }
      // Wakes `wait` on both changes: on opening, so that it stops timing, and on closing, so that
      // it goes back to a timed wait with the longer deadline.
      cv.notify_all();
    }
  };

  std::string keyring_;
  std::string step_;
  std::string op_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<State> st_;
};

std::string describeKeyring(const config::KeyringConfig& cfg) {
  // The host wins when both are set. A keyring with neither is described by its type alone, with
  // no dash.
  const std::string& where = !cfg.Host.empty() ? cfg.Host : cfg.Path;
  if (where.empty()) return cfg.Type;
  return cfg.Type + " — " + where;
}

// The objects of one keyring, or nothing on any failure or time-out.
std::vector<keyring::CryptokiObject> listObjects(CliRun& run, const std::string& keyringName) {
  if (keyringName.empty()) return {};
  auto out = std::make_shared<std::vector<keyring::CryptokiObject>>();
  // `out` is shared with the thread, not borrowed, because a listing that times out may still fill
  // it after this function has returned.
  limitedListing job(run, keyringName, "list", [keyringName, out](const base::Context& ctx,
                                                             const keyring::zolhsm::TrustPromptFunc& trust) {
    auto cfg = config::DefaultStore().LoadKeyring(keyringName);
    if (!cfg) return base::Status(base::Fail(cfg.error()));
    auto p = buildWith(*cfg, trust);
    if (!p) return base::Status(base::Fail(p.error()));
    auto objs = (*p)->ListObjects(ctx);
    // Closed before the result is looked at, so the provider is closed whether or not the listing
    // worked.
    closeQuietly(*p);
    if (!objs) return base::Status(base::Fail(objs.error()));
    *out = std::move(*objs);
    return base::Status();
  });
  if (!job.wait(Clock::now() + pickOpts(run).pickListTimeout)) return {};
  // Moving is sound only after a successful `wait`: the body has then returned and no longer
  // writes to `out`.
  return std::move(*out);
}

std::vector<selOption> objectOptions(CliRun& run, const std::string& keyringName, bool signingOnly) {
  std::vector<selOption> out;
  for (const keyring::CryptokiObject& o : listObjects(run, keyringName)) {
    if (signingOnly && !o.Usage.Signing) continue;
    // A key without a label is shown and chosen by its ID.
    std::string label = o.Label.empty() ? o.ID : o.Label;
    out.push_back({label, label, keyDescription(o)});
  }
  return out;
}

// Exact match on either field. The value matters for lists from `keyReferenceOptions`, where the
// label is the key's name but the value may be its ID or fingerprint.
bool holdsKey(const std::vector<selOption>& keys, const std::string& text) {
  for (const selOption& k : keys) {
    if (k.Value == text || k.Label == text) return true;
  }
  return false;
}

}  // namespace

// Joins the parts that are present, so a missing one leaves no stray separator: subject "Build",
// parameter "p256" and a date D give "Build · p256 · expires D". Without a certificate only the
// key parameter is left, which may be empty.
std::string keyDescription(const keyring::CryptokiObject& o) {
  if (!o.Certificate) return o.KeyParam;
  std::vector<std::string> parts;
  std::string subject = crypto::SubjectCommonName(o.Certificate.get());
  // A certificate without a common name is described by its whole subject name.
  if (subject.empty()) subject = crypto::SubjectRFC2253(o.Certificate.get());
  if (!subject.empty()) parts.push_back(subject);
  if (!o.KeyParam.empty()) parts.push_back(o.KeyParam);
  if (std::string date = crypto::NotAfterDate(o.Certificate.get()); !date.empty()) parts.push_back("expires " + date);
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

// Works in two passes, starting a build for each keyring and then collecting them in the store's
// order, so the list does not depend on which answers first. An unreadable keyring list gives an
// empty one, and an empty `filter` accepts every keyring that answered.
std::vector<selOption> keyringOptions(CliRun& run, const capFilter& filter, const std::vector<std::string>& skipTypes) {
  auto listed = config::DefaultStore().ListKeyrings();
  if (!listed) return {};
  struct Pending {
    config::KeyringConfig cfg;
    std::shared_ptr<keyring::Capabilities> caps;
    std::unique_ptr<limitedListing> job;
  };
  // Every keyring is asked at once, so the slowest costs the limit, not the sum.
  std::vector<Pending> pending;
  for (config::KeyringConfig& cfg : *listed) {
    if (std::find(skipTypes.begin(), skipTypes.end(), cfg.Type) != skipTypes.end()) continue;
    Pending p;
    p.caps = std::make_shared<keyring::Capabilities>();
    // The thread needs a configuration of its own, as `cfg` is moved into `p.cfg` below while the
    // build may be running.
    config::KeyringConfig copy = cfg;
    p.job = std::make_unique<limitedListing>(
        run, cfg.Name, "build",
        [copy, caps = p.caps](const base::Context&, const keyring::zolhsm::TrustPromptFunc& trust) {
          auto prov = buildWith(copy, trust);
          if (!prov) return base::Status(base::Fail(prov.error()));
          *caps = (*prov)->Capabilities();
          closeQuietly(*prov);
          return base::Status();
        });
    p.cfg = std::move(cfg);
    pending.push_back(std::move(p));
  }
  // One deadline for all, taken after the last thread has started, so each build gets at least the
  // full limit however many come before it.
  auto deadline = Clock::now() + pickOpts(run).pickListTimeout;
  std::vector<selOption> out;
  for (Pending& p : pending) {
    // Must come before `caps` is read: after a time-out the thread may still be writing there.
    if (!p.job->wait(deadline)) continue;
    if (filter && !filter(*p.caps)) continue;
    out.push_back({p.cfg.Name, p.cfg.Name, describeKeyring(p.cfg)});
  }
  return out;
}

// `body` runs on a thread that may go on after this returns with a time-out, so it must not refer
// to the caller's locals.
base::Status runLimited(CliRun& run, const std::string& keyring, const std::string& step, limitedBody body,
                        const std::string& op) {
  limitedListing job(run, keyring, step, std::move(body), op);
  return job.wait(Clock::now() + pickOpts(run).pickListTimeout);
}

std::vector<selOption> keyObjectOptions(CliRun& run, const std::string& keyringName) {
  return objectOptions(run, keyringName, false);
}

std::vector<selOption> signingKeyOptions(CliRun& run, const std::string& keyringName) {
  return objectOptions(run, keyringName, true);
}

std::vector<selOption> parameterSetOptions(CliRun& run, const std::string& keyringName) {
  if (keyringName.empty()) return {};
  auto sets = std::make_shared<std::vector<keyring::KeyParameterSet>>();
  // Only builds the provider and reads its capabilities; no keys are listed.
  limitedListing job(run, keyringName, "build", [keyringName, sets](const base::Context&,
                                                               const keyring::zolhsm::TrustPromptFunc& trust) {
    auto cfg = config::DefaultStore().LoadKeyring(keyringName);
    if (!cfg) return base::Status(base::Fail(cfg.error()));
    auto p = buildWith(*cfg, trust);
    if (!p) return base::Status(base::Fail(p.error()));
    *sets = (*p)->Capabilities().SupportedParameterSets;
    closeQuietly(*p);
    return base::Status();
  });
  if (!job.wait(Clock::now() + pickOpts(run).pickListTimeout)) return {};
  std::vector<selOption> out;
  for (const std::string& s : *sets) out.push_back({s, s, ""});
  return out;
}

// Each entry is label, value, description. The empty value of the first means that no format was
// chosen.
std::vector<selOption> signingFormatOptions() {
  return {
      {"Auto-detect", "", "Detect from the file contents"},
      {"Apple (Mach-O / bundle)", "apple", "CodeDirectory + embedded CMS"},
      {"Windows Authenticode (PE)", "pe", "Certificate Table signature"},
      {"OpenPGP", "openpgp", "Detached OpenPGP signature"},
      {"RPM", "rpm", "OpenPGP in RPM header"},
      {"DEB", "deb", "OpenPGP in ar archive"},
      {"CAB", "cab", "Windows Cabinet Authenticode"},
      {"MSI", "msi", "Windows Installer Authenticode"},
      {"JAR / XPI", "jar", "PKCS#7 in ZIP META-INF/"},
      {"NuGet", "nuget", "author signature in .nupkg"},
      {"PDF", "pdf", "CMS in ByteRange"},
      {"ODF", "odf", ".odt / .ods / .odp"},
      {"PowerShell", "powershell", ".ps1 / .psm1 / .psd1"},
  };
}

std::string keyringInUse() {
  // The environment variable overrides the settings, and one holding only blanks counts as unset.
  if (std::string env = base::GetenvTrimmed("TOLVANE_KEYRING"); !env.empty()) return config::SanitizeKeyringName(env);
  return config::DefaultStore().KeyringInUse();
}

namespace {

// The provider useKeyringInUse built, handed to the run's next
// providerFromConfig of the same keyring, so a command builds it once.
struct keptKeyring {
  // Stays set, with `cfg`, after `p` is handed out, so the configuration can still be found when
  // the provider has gone.
  std::string name;
  ProviderPtr p;
  std::optional<config::KeyringConfig> cfg;
  keptKeyring() = default;
  keptKeyring(const keptKeyring&) = delete;
  keptKeyring& operator=(const keptKeyring&) = delete;
  // Closes a provider that no command came to collect.
  ~keptKeyring() { closeQuietly(p); }
};

}  // namespace

base::Status checkSettings() {
  // With the variable set the settings are not read here, so a broken settings file is not
  // reported.
  if (!base::GetenvTrimmed("TOLVANE_KEYRING").empty()) return {};
  auto s = config::DefaultStore().ReadSettings();
  if (!s) return base::Fail(s.error());
  return {};
}

// Fills `*v` only when the keyring in use suits the command. Success with `*v` still empty means
// that no keyring is in use, or that it lacks the capabilities or the key, and leaves the caller
// to look elsewhere. An error means the settings, the keyring or the key text could not be used.
base::Status useKeyringInUse(CliRun& run, std::string* v, const std::string& keyText, const capFilter& caps,
                             bool signingOnly) {
  if (!v || !v->empty()) return {};
  config::Store store = config::DefaultStore();
  // The settings are read once: they must parse, and they name the keyring.
  std::string name;
  if (std::string env = base::GetenvTrimmed("TOLVANE_KEYRING"); !env.empty()) {
    name = config::SanitizeKeyringName(env);
  } else {
    auto settings = store.ReadSettings();
    if (!settings) return base::Fail(settings.error());
    name = store.KeyringInUse(*settings);
  }
  if (name.empty()) return {};
  auto cfg = store.LoadKeyring(name);
  if (!cfg) {
    // Tells a name that points at nothing, which gets its own code and a hint, from a keyring that
    // exists but whose configuration fails to load.
    if (!store.KeyringExists(name)) {
      return withHint(codedErrorf(kCodeNotFound, "the keyring in use, %q, does not exist", name), {"tolvane keyring"});
    }
    return base::Errorf("open the keyring in use, %q: %w", name, cfg.error());
  }
  // The keyring in use alone is opened: the others are asked only when it
  // does not hold the key.
  auto p = providerFromConfig(run, *cfg);
  if (!p) return base::Errorf("open the keyring in use, %q: %w", name, p.error());
  if (caps && !caps((*p)->Capabilities())) {
    closeQuietly(*p);
    return {};
  }
  if (!keyText.empty()) {
    auto canUse = [&](const keyring::CryptokiObject& o) { return !signingOnly || o.Usage.Signing; };
    // A key named by its label or ID is read alone, not the whole keyring.
    std::vector<keyring::CryptokiObject> named = objectsNamedBy(**p, keyText, canUse);
    // The whole keyring is listed only when the direct lookup found nothing, for instance when the
    // text is neither a label nor an ID.
    auto objs = named.empty() ? (*p)->ListObjects(base::Context::Background())
                              : base::Result<std::vector<keyring::CryptokiObject>>(std::move(named));
    // If the listing fails the key check is skipped and the keyring is still taken.
    if (objs) {
      std::vector<keyring::CryptokiObject> usable;
      for (keyring::CryptokiObject& o : *objs) {
        if (canUse(o)) usable.push_back(std::move(o));
      }
      auto target = resolveKeyText(usable, keyText, name);
      if (!target) {
        closeQuietly(*p);
        return base::Fail(target.error());
      }
      // The text matched nothing. A reason from `unusableKeyFile` is reported; otherwise a keyring
      // with other usable keys is passed over, leaving `*v` empty. With no usable key and no
      // reason, control falls through and the keyring is taken.
      if (!*target) {
        std::optional<base::Error> why = unusableKeyFile(**p, keyText);
        if (why || !usable.empty()) {
          closeQuietly(*p);
          if (why) return base::Fail(*why);
          return {};
        }
      }
    }
  }
  keptKeyring& kept = run.group<keptKeyring>();
  // An earlier provider that was not collected is closed before its place is taken. `name`, `p`
  // and `cfg` are then set together, since the lookups by name rely on their describing the same
  // keyring.
  closeQuietly(kept.p);
  kept.name = name;
  kept.p = std::move(*p);
  kept.cfg = std::move(*cfg);
  *v = name;
  return {};
}

// Gives one option for each text that can name a key: label "a", ID "01" and no fingerprint yield
// two options, both labelled "a", with the values "a" and "01".
std::vector<selOption> keyReferenceOptions(CliRun& run, const std::string& keyringName, bool signingOnly) {
  std::vector<selOption> out;
  for (const keyring::CryptokiObject& o : listObjects(run, keyringName)) {
    if (signingOnly && !o.Usage.Signing) continue;
    std::string name = o.Label.empty() ? o.ID : o.Label;
    for (const std::string& text : {o.Label, o.ID, o.Fingerprint}) {
      if (!text.empty()) out.push_back({name, text, ""});
    }
  }
  return out;
}

// Writes `*keyringVar` only when exactly one keyring holds the key. With a keyring already named,
// or no key given, it succeeds and changes nothing; if either loader is missing, the search finds
// no holder and ends in the not-found error.
base::Status resolveKeyRing(std::string* keyringVar, const std::string& keyLabel, const keyringLoader& keyringList,
                            const keyLoader& keysFor) {
  if (!keyringVar || !keyringVar->empty() || keyLabel.empty()) return {};
  std::vector<std::string> holders;
  if (keyringList && keysFor) {
    for (const selOption& kr : keyringList()) {
      if (holdsKey(keysFor(kr.Value), keyLabel)) holders.push_back(kr.Value);
    }
  }
  if (holders.size() == 1) {
    *keyringVar = holders.front();
    return {};
  }
  if (holders.size() > 1) {
    // Choosing one of several would be a guess, so all holders are listed and the user has to name
    // one.
    return codedErrorf(kCodeUsage, "%d keyrings hold a key %q (%s); name one with --keyring",
                       static_cast<int>(holders.size()), keyLabel, base::JoinStrings(holders, ", "));
  }
  return codedErrorf(kCodeNotFound, "no key %q in any keyring; name one with --keyring", keyLabel);
}

keyring::zolhsm::TrustPromptFunc cliTrustPrompt(CliRun& run) {
  const PickOptions& o = pickOpts(run);
  // The order decides: `neverAskTrust` wins over `addTrustCert`, and both win over asking at the
  // terminal. An empty result means that there is no question to ask.
  if (o.neverAskTrust) return {};
  if (o.addTrustCert) return keyring::zolhsm::ScriptedTrustAll;
  if (isInteractive(run)) return promptTrust;
  return {};
}

base::Result<ProviderPtr> providerFromConfig(CliRun& run, const config::KeyringConfig& cfg) {
  keptKeyring& kept = run.group<keptKeyring>();
  // Hands the kept provider over once. The move leaves `kept.p` null, so a second call for the
  // same keyring builds a new one, and the caller now owns the first.
  if (kept.p && kept.name == cfg.Name) return std::move(kept.p);
  return buildWith(cfg, cliTrustPrompt(run));
}

base::Result<config::KeyringConfig> keyringConfigFor(CliRun& run, const std::string& name) {
  keptKeyring& kept = run.group<keptKeyring>();
  // Returns a copy, so unlike the provider it can be asked for repeatedly in a run without reading
  // the store again.
  if (kept.cfg && kept.name == name) return *kept.cfg;
  return config::DefaultStore().LoadKeyring(name);
}

// Has no run, so it always builds afresh and takes the trust question from the caller, not from
// the run's options.
base::Result<ProviderPtr> providerFromConfig(const config::KeyringConfig& cfg, keyring::zolhsm::TrustPromptFunc trust) {
  return buildWith(cfg, std::move(trust));
}

base::Result<ProviderPtr> providerByName(CliRun& run, const std::string& name) {
  auto cfg = config::DefaultStore().LoadKeyring(name);
  if (!cfg) return base::Fail(cfg.error());
  return providerFromConfig(run, *cfg);
}

bool promptTrust(X509* cert) {
  // Stopped first so that the spinner is not drawing while the question waits for an answer.
  stopSpinner();
  return keyring::zolhsm::DefaultTrustPrompt(cert);
}

}  // namespace tolvane::cli
