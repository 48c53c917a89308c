#!/usr/bin/env bash
# Installs what is missing, builds the station and its tests into build/, and runs every
# suite; then the C++ suites under the sanitizers and the fuzz targets (scripts/sanitize.sh).
# Exits non-zero when anything fails in either stage. The last lines are ctest's summary of
# the normal run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"

status=0
(cd build && ctest --output-on-failure -j"$jobs") | tee build/ctest-summary.log ||
  status=$?

echo "== sanitizer stage (build-asan, build-tsan) =="
sanitize_status=0
scripts/sanitize.sh || sanitize_status=$?
echo "== sanitizer stage: $([ "$sanitize_status" -eq 0 ] && echo passed || echo FAILED) =="

echo "== normal stage (build) =="
sed -n '/tests passed\|tests failed/,$p' build/ctest-summary.log
if [ "$status" -ne 0 ]; then exit "$status"; fi
exit "$sanitize_status"
