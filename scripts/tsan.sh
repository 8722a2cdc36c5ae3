#!/usr/bin/env bash
# The key storage provider library under ThreadSanitizer: builds the library,
# the program (its daemon) and the tests that play the library's host into
# build-tsan/, then runs those tests; any race report fails the run. A build of
# its own, so it is run by hand rather than from test.sh. Arguments go to the
# test programs (for example --gtest_filter=*Threads*).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-$(nproc)}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR=ON -DTOLVANE_TSAN=ON \
  "${launcher[@]}" >/dev/null
cmake --build build-tsan -j "$jobs" --target tlksp integration_tlksp_daemon_test integration_tlksp_fake_test

# Every process writes its reports to a file of its own here, the daemon that
# the library starts detached included; halt_on_error ends a process at its first.
reports="$PWD/build-tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$reports/report"
status=0
for t in integration_tlksp_daemon_test integration_tlksp_fake_test; do
  echo "== $t"
  "build-tsan/tests/integration/$t" "$@" || status=1
done
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  status=1
fi
if [ "$status" -eq 0 ]; then echo "no ThreadSanitizer reports"; fi
exit "$status"
