// The OS credential store behind four operations, and the process-wide source of
// it, probed once. On Linux the store is the Secret Service (libsecret); a fake
// with failure injection serves the unit tests of its callers.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::credstore {

inline const base::Error ErrUnavailable("credstore: no secure credential store available");

// Secrets longer than this are refused before the store is asked.
inline constexpr size_t kMaxSecretBytes = 2560;
inline constexpr std::string_view kErrTooBig = "data passed to Set was too big";

// The account the probe reads; it never holds an entry.
inline constexpr std::string_view kProbeAccount = "tolvane-availability-probe";

struct GetResult {
  std::string Secret;
  bool Found = false;
};

// One credential store. Accounts are opaque texts chosen by the caller. A missing
// entry is never an error.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Status Delete(std::string_view account) = 0;
  virtual base::Result<GetResult> Get(std::string_view account) = 0;
  virtual std::string Name() const = 0;
  virtual base::Status Set(std::string_view account, std::string_view secret) = 0;
};

using StoreRef = std::shared_ptr<Store>;
using Source = std::function<base::Result<StoreRef>()>;

// The process-wide credential store: the first call runs the probe of the
// Secret Service and every later call returns its result.
base::Result<StoreRef> Default();

// Replaces the process-wide source (tests); returns the previous one. An empty
// source makes Default fail with ErrUnavailable.
Source SetPlatform(Source s);

// The Secret Service store, unprobed. Its Name is "Secret Service".
StoreRef NewSecretService();

// Reads the probe account of `store`: a value or a missing entry makes it usable;
// any other failure gives "%w: %s is present but unusable in this session: %w".
// Records a "credstore:probe" trace event either way.
base::Result<StoreRef> Probe(StoreRef store);

// An in-memory store for tests, with failures to inject.
class FakeStore : public Store {
 public:
  explicit FakeStore(std::string name = "Fake Store") : name_(std::move(name)) {}

  base::Status Delete(std::string_view account) override;
  base::Result<GetResult> Get(std::string_view account) override;
  std::string Name() const override { return name_; }
  base::Status Set(std::string_view account, std::string_view secret) override;

  // Every Get fails with this error while set.
  void FailGet(std::optional<base::Error> err);
  // Set of an account for which `refuse` gives an error fails with it.
  void RefuseSet(std::function<std::optional<base::Error>(std::string_view account)> refuse);
  void FailDelete(std::optional<base::Error> err);

  // Direct access to the entries, bypassing injected failures.
  std::map<std::string, std::string> Entries() const;
  void Put(const std::string& account, const std::string& secret);
  // Operations in call order, as "get ACCOUNT", "set ACCOUNT", "delete ACCOUNT".
  std::vector<std::string> Calls() const;
  void ClearCalls();

 private:
  mutable std::mutex mu_;
  std::string name_;
  std::map<std::string, std::string> entries_;
  std::vector<std::string> calls_;
  std::optional<base::Error> getErr_, deleteErr_;
  std::function<std::optional<base::Error>(std::string_view)> refuse_;
};

}  // namespace tolvane::credstore
