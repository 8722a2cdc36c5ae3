// Independent work items spread over a bounded number of threads, for digests
// of pages and entries that do not depend on each other.
#pragma once

#include <cstddef>
#include <functional>

namespace tolvane::base {

// The number of worker threads parallel work uses: the machine's cores, at most 8.
size_t ParallelWorkers();

// Calls fn(i) for every i in [0, n), on up to `workers` threads (the calling one
// among them); returns when all calls have returned. Small counts run inline.
// `fn` must not throw.
void ParallelFor(size_t n, const std::function<void(size_t)>& fn, size_t workers = ParallelWorkers());

}  // namespace tolvane::base
