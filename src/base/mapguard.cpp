#include "base/mapguard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tolvane::base::mapguard {

namespace {

constexpr int kSlots = 64;

// Read from the signal handler: plain atomics only. `begin` is 0 while a slot
// is free or being filled in.
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> begin{0};
  std::atomic<size_t> len{0};
  std::atomic<bool> faulted{false};
};

Slot slots[kSlots];
struct sigaction previous {};
std::atomic<uintptr_t> pageSize{4096};

void onBus(int sig, siginfo_t* info, void* uc) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t page = pageSize.load(std::memory_order_relaxed);
  for (Slot& s : slots) {
    const uintptr_t b = s.begin.load(std::memory_order_acquire);
    const size_t n = s.len.load(std::memory_order_acquire);
    if (b == 0 || at < b || at - b >= n) continue;
    // Zeros from the faulting page to the mapping's end; the read is retried
    // on them. mmap is a plain system call here, safe in a handler.
    const uintptr_t from = at & ~(page - 1);
    const size_t rest = (b + n - from + page - 1) & ~(page - 1);
    void* p = ::mmap(reinterpret_cast<void*>(from), rest, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p != MAP_FAILED) {
      s.faulted.store(true, std::memory_order_release);
      return;
    }
    break;
  }
  // Not a watched mapping: what would have happened without us.
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(sig, info, uc);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // The faulting access runs again under the default action and ends the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (long ps = ::sysconf(_SC_PAGESIZE); ps > 0) pageSize.store(uintptr_t(ps));
    struct sigaction sa {};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &previous);
  });
}

}  // namespace

int Watch(const void* addr, size_t len) {
  if (!addr || len == 0) return -1;
  install();
  for (int i = 0; i < kSlots; ++i) {
    bool free = false;
    if (!slots[i].used.compare_exchange_strong(free, true)) continue;
    slots[i].faulted.store(false);
    slots[i].len.store(len, std::memory_order_release);
    slots[i].begin.store(reinterpret_cast<uintptr_t>(addr), std::memory_order_release);
    return i;
  }
  return -1;
}

bool Faulted(int slot) { return slot >= 0 && slot < kSlots && slots[slot].faulted.load(std::memory_order_acquire); }

void Unwatch(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  slots[slot].begin.store(0, std::memory_order_release);
  slots[slot].len.store(0, std::memory_order_release);
  slots[slot].used.store(false, std::memory_order_release);
}

}  // namespace tolvane::base::mapguard
