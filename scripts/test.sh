#!/usr/bin/env bash
# The one build-and-test command: installs what is missing, builds into build/
# with warnings as errors and runs every test, then builds the unit tests with
# AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer into
# build-asan/ and runs them there. Arguments go to both ctest runs.
set -euo pipefail
cd "$(dirname "$0")/.."

# TOLVANE_JOBS caps the parallel jobs on a machine shared with other work.
jobs="${TOLVANE_JOBS:-$(nproc)}"
bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900 "$@"

# -O1 with line tables only: the checks are the same, the build takes a third
# less time and the stack traces still name file and line.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR=ON -DTOLVANE_SANITIZE=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DTOLVANE_INTEGRATION_TESTS=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -L unit "$@"
