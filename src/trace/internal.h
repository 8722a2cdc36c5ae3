// What the trace package's own files and tests share beyond trace.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::trace::detail {

// The maximum number of entries for a TOLVANE_TRACE_MAX value: a leading decimal
// integer above zero (after blanks and a sign); 1000 otherwise.
int64_t MaxEntriesFrom(const std::optional<std::string>& value);

}  // namespace tolvane::trace::detail
