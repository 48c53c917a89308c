#!/usr/bin/env bash
# Builds the station and its tests with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs the C++ suites there. Any finding ends
# the process that made it with a non-zero status, so the test that triggered it fails.
# Leaks of the desktop libraries are suppressed by tests/lsan.supp (each entry says why).
#
# Left out: the page tests in Chromium (ui.*), which drive the same station code the C++ suites
# already cover and take several times longer under the sanitizers, and InstallCheck, which
# checks the installed layout and says nothing about memory.
#
#   scripts/sanitize.sh [CTEST-OPTION ...]     e.g. -R 'Splitter' to run a part
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

jobs=2
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON \
  -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs" --target qv_tests quorvane-vision

# halt_on_error/abort: the first finding ends the process. The station binary that tests start
# inherits these, so a finding there fails the test through the station's exit status.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

cd build-asan
ctest --output-on-failure -j"$jobs" -E '^(ui\.|InstallCheck$)' "$@"
