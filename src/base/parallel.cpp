/*
 * Hands out indexes through one shared atomic counter, so a slow item holds up only the thread
 * running it. The caller works alongside the pool and joins it before returning.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvane::base {

size_t ParallelWorkers() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n == 0 ? 1 : n, 1, 8);
}

void ParallelFor(size_t n, const std::function<void(size_t)>& fn, size_t workers) {
  workers = std::min(workers, n);
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto run = [&] {
    // Each next++ claims one index; a thread stops once its claim reaches n.
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  // A thread that cannot be started leaves its share to the others.
  try {
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(run);
  } catch (const std::system_error&) {
  }
  run();
  for (auto& t : pool) t.join();
}

}  // namespace tolvane::base
