/*
 * Hands out the process-wide credential store and implements the in-memory one. Default copies the
 * current source under a lock and calls it unlocked; the built-in source probes the Secret Service
 * once and keeps the answer, and SetPlatform swaps the source. FakeStore guards its entries, call
 * log and injected failures with a mutex of its own.
 */
#include "credstore/credstore.h"

#include <chrono>

#include "base/format.h"
#include "base/timeutil.h"
#include "trace/trace.h"

namespace tolvane::credstore {

namespace {

// The first call runs the probe; concurrent callers wait for its result.
base::Result<StoreRef> probeOnce() {
  static std::once_flag once;
  static std::optional<base::Result<StoreRef>> result;
  // A failed probe is kept as well, so a service that becomes usable later goes unnoticed until
  // the process restarts.
  std::call_once(once, [] { result = Probe(NewSecretService()); });
  return *result;
}

std::mutex platformMu;
// Returns a reference to shared state, so callers must hold platformMu while they use it.
Source& platformSource() {
  static Source s = probeOnce;
  return s;
}

}  // namespace

base::Result<StoreRef> Default() {
  Source s;
  {
    std::lock_guard<std::mutex> l(platformMu);
    // Copied so that the source runs without the lock: a slow first probe then doesn't block
    // SetPlatform.
    s = platformSource();
  }
  if (!s) return base::Fail(ErrUnavailable);
  return s();
}

Source SetPlatform(Source s) {
  std::lock_guard<std::mutex> l(platformMu);
  Source prev = std::move(platformSource());
  platformSource() = std::move(s);
  return prev;
}

base::Result<StoreRef> Probe(StoreRef store) {
  auto start = std::chrono::steady_clock::now();
  auto r = store->Get(kProbeAccount);
  auto dur = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  if (r) {
    trace::Log("keyring", "credstore:probe", nullptr, trace::Args("available", true), dur);
    return store;
  }
  trace::Log("keyring", "credstore:probe", nullptr, trace::Args("available", false), dur, r.error());
  // Both errors are wrapped, so callers can match ErrUnavailable and still see the cause.
  return base::Errorf("%w: %s is present but unusable in this session: %w", ErrUnavailable, store->Name(),
                      r.error());
}

// FakeStore

base::Status FakeStore::Delete(std::string_view account) {
  std::lock_guard<std::mutex> l(mu_);
  // Logged before the injected failure, so failed attempts show up in Calls too.
  calls_.push_back("delete " + std::string(account));
  if (deleteErr_) return base::Fail(*deleteErr_);
  entries_.erase(std::string(account));
  return {};
}

base::Result<GetResult> FakeStore::Get(std::string_view account) {
  std::lock_guard<std::mutex> l(mu_);
  calls_.push_back("get " + std::string(account));
  if (getErr_) return base::Fail(*getErr_);
  auto it = entries_.find(std::string(account));
  if (it == entries_.end()) return GetResult{};
  return GetResult{it->second, true};
}

base::Status FakeStore::Set(std::string_view account, std::string_view secret) {
  std::lock_guard<std::mutex> l(mu_);
  calls_.push_back("set " + std::string(account));
  if (secret.size() > kMaxSecretBytes) return base::Fail(std::string(kErrTooBig));
  if (refuse_) {
    // Runs with mu_ held, so the callback must not call back into this store.
    if (auto e = refuse_(account)) return base::Fail(*e);
  }
  entries_[std::string(account)] = std::string(secret);
  return {};
}

void FakeStore::FailGet(std::optional<base::Error> err) {
  std::lock_guard<std::mutex> l(mu_);
  getErr_ = std::move(err);
}

void FakeStore::RefuseSet(std::function<std::optional<base::Error>(std::string_view)> refuse) {
  std::lock_guard<std::mutex> l(mu_);
  refuse_ = std::move(refuse);
}

void FakeStore::FailDelete(std::optional<base::Error> err) {
  std::lock_guard<std::mutex> l(mu_);
  deleteErr_ = std::move(err);
}

std::map<std::string, std::string> FakeStore::Entries() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_;
}

// Also skips the size limit and the call log.
void FakeStore::Put(const std::string& account, const std::string& secret) {
  std::lock_guard<std::mutex> l(mu_);
  entries_[account] = secret;
}

std::vector<std::string> FakeStore::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

void FakeStore::ClearCalls() {
  std::lock_guard<std::mutex> l(mu_);
  calls_.clear();
}

}  // namespace tolvane::credstore
