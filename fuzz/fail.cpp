/*
 * Prints the message by its length, so no terminating zero is needed, then aborts.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz.h"

namespace tolvane::fuzz {

void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace tolvane::fuzz
