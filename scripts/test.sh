#!/usr/bin/env bash
# The project's test run.
#
#   scripts/test.sh         installs what is missing, builds the station and every suite into
#                           build/ and runs each suite once (ctest, the page tests in Chromium
#                           included); then the short sanitizer pass of scripts/sanitize.sh:
#                           every fuzz target for 5 s and the suites with outside input that
#                           no fuzz target reaches under AddressSanitizer and UBSan, and the
#                           suites where threads meet under ThreadSanitizer
#   scripts/test.sh --deep  the same first stage; then every C++ suite under AddressSanitizer,
#                           the longer fuzz runs and the soak (scripts/soak.sh). For a change
#                           to parsing, threads or storage.
#
# Every build folder goes through ccache. Exits non-zero when anything fails in any stage. The
# last lines are ctest's summary of the first stage.
set -euo pipefail
cd "$(dirname "$0")/.."

deep=0
case "${1:-}" in
  "") ;;
  --deep) deep=1 ;;
  *) echo "usage: scripts/test.sh [--deep]" >&2; exit 2 ;;
esac

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
# The suites and the programs they run; the deep run also builds the benchmarks.
targets=(--target qv_tests)
[[ $deep == 1 ]] && targets=()
cmake --build build -j"$jobs" "${targets[@]}"

status=0
(cd build && ctest --output-on-failure -j"$jobs") | tee build/ctest-summary.log ||
  status=$?

if [[ $deep == 1 ]]; then
  echo "== sanitizer stage, every suite (build-asan, build-tsan) =="
  sanitize_status=0
  scripts/sanitize.sh --deep || sanitize_status=$?
  echo "== soak (scripts/soak.sh) =="
  scripts/soak.sh || sanitize_status=$?
else
  echo "== sanitizer stage, short pass (build-asan, build-tsan) =="
  sanitize_status=0
  scripts/sanitize.sh || sanitize_status=$?
fi
echo "== sanitizer stage: $([ "$sanitize_status" -eq 0 ] && echo passed || echo FAILED) =="

echo "== normal stage (build) =="
sed -n '/tests passed\|tests failed/,$p' build/ctest-summary.log
if [ "$status" -ne 0 ]; then exit "$status"; fi
exit "$sanitize_status"
