/*
 * Keeps one process-wide hook that runs at most once for each registration, when a TLS context is
 * next set up.
 */
#include "internal/tlsconfig/tlsconfig.h"

#include <mutex>

#include "base/format.h"

namespace tolvane::internal::tlsconfig {

namespace {

struct firstUse {
  std::mutex mu;
  bool done = false;
  std::function<void()> hook;
};

firstUse& firstUseState() {
  static firstUse* s = new firstUse();
  return *s;
}

void runFirstUse() {
  firstUse& s = firstUseState();
  std::function<void()> hook;
  {
    std::lock_guard lk(s.mu);
    if (s.done) return;
    s.done = true;
    // Taken out under the lock but called after its release, so a hook may call OnFirstTLSUse
    // without deadlock.
    hook = std::move(s.hook);
  }
  if (hook) hook();
}

}  // namespace

Transport NewTransport() { return Transport{}; }

void OnFirstTLSUse(std::function<void()> hook) {
  firstUse& s = firstUseState();
  std::lock_guard lk(s.mu);
  s.hook = std::move(hook);
  s.done = false;
}

void FirstTLSUse() { runFirstUse(); }

}  // namespace tolvane::internal::tlsconfig
