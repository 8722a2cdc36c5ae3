// The vector-tests command: published known-answer signature vectors run
// against a keyring. Its flag values, the runner that installs each case's key
// into the keyring under test and judges the signature, the summary of a run
// (text and JSON) and the live progress screen.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/core/cli.h"
#include "keyring/keyring.h"
#include "tui/tui.h"
#include "vectors/vectors.h"

namespace tolvane::cli {

// ---------------------------------------------------------------------------
// Flags and algorithm choice.

struct algoCheck {
  std::string algo;
  std::string label;
  bool on = true;
};

// The vector-tests command's state in a run.
struct VectorOptions {
  std::string vectorKeyring;
  std::string vectorKey;
  std::string vectorContext;
  bool vectorForce = false;
  bool vectorRefresh = false;
  bool vectorOffline = false;
  std::vector<std::string> vectorAlgos;
  std::vector<int64_t> vectorTests;
  int64_t vectorRepeat = 1;
  Command* vectorTestsCmd = nullptr;
  // The warning dialog of the consent question: whether the user confirmed. Empty
  // until the warning dialog is part of the build; the question then fails.
  std::function<base::Result<bool>(const std::string& text)> confirmWarnHook;
  // The algorithm rows of the form (see algoChecks).
  std::vector<algoCheck> rows;
};
inline VectorOptions& vectorOpts(CliRun& run) { return run.group<VectorOptions>(); }

// RSA, ECDSA, EdDSA, ML-DSA, SLH-DSA.
std::vector<algoCheck>& algoChecks(VectorOptions& opts);

// The algorithm a user's name stands for ("ml-dsa", "Dilithium", "ED25519"...).
std::optional<std::string> resolveAlgo(std::string_view name);
// Every row on without --algo, else exactly the named ones.
[[nodiscard]] base::Status seedAlgoChecks(VectorOptions& opts);
bool isZolhsmKeyring(const std::string& name);
std::string zolhsmOverwriteWarning(const std::string& keyringName, const std::string& keyLabel);


// ---------------------------------------------------------------------------
// The summary.

inline constexpr std::string_view kStatusMatched = "pass_matched";
inline constexpr std::string_view kStatusValidated = "pass_validated";
inline constexpr std::string_view kStatusSkip = "skip";
inline constexpr std::string_view kStatusFail = "fail";

struct vectorTestResult {
  std::string Algo;
  std::string Group;
  int64_t TestID = 0;
  std::string Status;
  std::string Reason;
};

struct vectorAlgoSummary {
  std::string Algo;
  std::string Source;
  int64_t Total = 0;
  int64_t Matched = 0;
  int64_t Validated = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  // "load failed: ..." when no vectors could be loaded.
  std::string Note;
  // Vector files of the algorithm that failed while others loaded.
  std::vector<std::string> FileErrors;

  // Counts `status` once.
  void add(std::string_view status);
};

struct vectorTestSummary {
  std::vector<vectorAlgoSummary> Algos;
  std::vector<vectorTestResult> Results;
  int64_t Total = 0;
  int64_t Matched = 0;
  int64_t Validated = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;

  // The run totals as the sums of the algorithms' counts.
  void sumUp();
};

base::Json vectorSummaryJSON(const vectorTestSummary& s);
// The text form on `out`; the failed cases as error lines on standard error.
void renderVectorSummary(const vectorTestSummary& s, std::FILE* out = stdout);

// ---------------------------------------------------------------------------
// The runner and the key installers.

class keyInstaller {
 public:
  virtual ~keyInstaller() = default;
  [[nodiscard]] virtual base::Result<keyring::CryptokiObjectRef> install(const base::Context& ctx,
                                                                         const vectors::Case& c) = 0;
  // Before every pass but the first.
  virtual void reset() = 0;
};

class rawKeyInstaller {
 public:
  virtual ~rawKeyInstaller() = default;
  [[nodiscard]] virtual base::Result<keyring::CryptokiObjectRef> installRaw(const base::Context& ctx,
                                                                            const vectors::Case& c) = 0;
};

// File keyrings: each case's key staged as a PEM file and imported.
class importInstaller : public keyInstaller {
 public:
  importInstaller(keyring::Provider& provider, std::string stageDir, bool deleteOnClose)
      : provider_(provider), stageDir_(std::move(stageDir)), deleteOnClose_(deleteOnClose) {}
  base::Result<keyring::CryptokiObjectRef> install(const base::Context& ctx, const vectors::Case& c) override;
  void reset() override {}
  // Deletes the imported keys and the staging folder; every failure is reported.
  [[nodiscard]] base::Status cleanup(const base::Context& ctx);

 private:
  keyring::Provider& provider_;
  std::string stageDir_;
  bool deleteOnClose_;
  int n_ = 0;
  std::vector<keyring::CryptokiObjectRef> imported_;
};

// Remote keyrings: the one target key's material replaced by each case's key.
class storeInstaller : public keyInstaller, public rawKeyInstaller {
 public:
  storeInstaller(keyring::KeyStorer& store, keyring::CryptokiObjectRef ref) : store_(store), ref_(std::move(ref)) {}
  base::Result<keyring::CryptokiObjectRef> install(const base::Context& ctx, const vectors::Case& c) override;
  base::Result<keyring::CryptokiObjectRef> installRaw(const base::Context& ctx, const vectors::Case& c) override;
  void reset() override;

 private:
  base::Result<keyring::CryptokiObjectRef> storeIfNew(const base::Context& ctx, base::Bytes der, bool raw,
                                                      const vectors::Case& c);
  keyring::KeyStorer& store_;
  keyring::CryptokiObjectRef ref_;
  base::Bytes last_;
  std::optional<base::Error> lastErr_;
};

struct vectorRunner {
  std::shared_ptr<keyring::Provider> provider;
  std::unique_ptr<keyInstaller> inst;
  // Set for file keyrings only: selects their routing.
  keyring::PublicKeyImporter* pubImporter = nullptr;
  int n = 0;

  vectorTestResult run(const base::Context& ctx, const vectors::Case& c);
  vectorTestResult runSign(const base::Context& ctx, const vectors::Case& c, vectorTestResult r, bool raw);
  vectorTestResult runVerify(const base::Context& ctx, const vectors::Case& c, vectorTestResult r);
};

keyring::SignOpts signOptsFor(const vectors::Case& c);

// Runs once when the command ends; a failure is reported, not dropped.
using vectorCleanup = std::function<base::Status(const base::Context& ctx)>;
struct vectorSetup {
  std::unique_ptr<vectorRunner> runner;
  vectorCleanup cleanup;
};

[[nodiscard]] base::Result<vectorSetup> setupVectorProvider(CliRun& run, const VectorOptions& opts, const base::Context& ctx);
[[nodiscard]] base::Result<vectorSetup> newEphemeralFileProvider();
[[nodiscard]] base::Result<keyring::CryptokiObject> selectZolhsmTarget(const VectorOptions& opts,
                                                                        const base::Context& ctx,
                                                                        keyring::Provider& provider);

// ---------------------------------------------------------------------------
// The progress screen.

struct vecAlgoCounts {
  int64_t total = 0;
  int64_t matched = 0;
  int64_t validated = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  int64_t done() const { return matched + validated + skipped + failed; }
};

struct vectorProgressMsg {
  std::string algo;
  std::string status;
};
struct vectorProgressDoneMsg {};

class vectorProgressModel : public tui::Model {
 public:
  tui::Cmd Init() override { return {}; }
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;

  std::vector<std::string> order;
  std::map<std::string, vecAlgoCounts> counts;
  bool aborted = false;
  bool done = false;
  std::function<void()> onAbort;
};

std::unique_ptr<vectorProgressModel> newVectorProgressModel(const std::vector<std::string>& order,
                                                             const std::map<std::string, int64_t>& totals,
                                                             std::function<void()> onAbort);
// The bar of `fraction` (0..1), 28 cells wide, in colour when `color`.
std::string vectorProgressBar(double fraction, bool color);

}  // namespace tolvane::cli
