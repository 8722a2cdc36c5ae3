// The trace command: the newest entries of the trace log, all of them, or a
// live tail, filtered by source; the full-screen viewer in an interactive run;
// and "trace clear", which deletes the log.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/core/cli.h"

namespace tolvane::cli {

// How many entries a listing without --all shows.
inline constexpr int kTraceListLimit = 50;

[[nodiscard]] base::Status runTrace(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runTraceClear(Command& cmd, const std::vector<std::string>& args);
// Prints the entries written after the first `accounted` matching ones, every
// 500 ms, until the process is interrupted.
[[noreturn]] void traceFollowLoop(const std::vector<std::string>& cats, size_t accounted);

}  // namespace tolvane::cli
