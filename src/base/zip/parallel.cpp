// A bounded pool for independent per-entry work, such as digests of entries.

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "base/zip/zip.h"

namespace tolvane::base::zip {

void ForEachParallel(size_t n, unsigned workers, const std::function<bool(size_t)>& fn) {
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  workers = static_cast<unsigned>(std::min<size_t>(workers, n));
  std::atomic<size_t> next{0};
  std::atomic<size_t> firstFailure{n};
  auto run = [&] {
    for (;;) {
      // Indices are handed out in order, so once one is past a failure every
      // later one is too.
      size_t i = next.fetch_add(1);
      if (i >= n || i > firstFailure.load()) return;
      if (!fn(i)) {
        size_t cur = firstFailure.load();
        while (i < cur && !firstFailure.compare_exchange_weak(cur, i)) {
        }
      }
    }
  };
  if (workers <= 1) {
    run();
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer threads: the work still gets done
    }
  }
  run();
  for (std::thread& t : pool) t.join();
}

}  // namespace tolvane::base::zip
