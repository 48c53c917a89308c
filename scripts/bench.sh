#!/usr/bin/env bash
# Benchmarks: generates 12 MP page photographs and prints, per kind of page, the median and
# 95th percentile of each analysis step next to djpeg decoding the same file, on all cores
# and on one core; then the store and snapshot benchmarks. RUNS=N sets the repetitions.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs" --target analysis_timing store_bench

pages=build/bench-pages
bash tests/fixtures/make_pages.sh "$pages" >/dev/null
runs=${RUNS:-15}

# "interior" is read as in barcode naming (no roll number); the roll_ kinds as in roll-number
# naming, where every page is read, including the interior pages that carry none.
kinds=(
  "interior=$pages/interior_ruled.jpg"
  "cover=$pages/cover_code128.jpg"
  "roll_page=$pages/roll_2024CS-117.jpg"
  "roll_inner=$pages/interior_ruled.jpg"
)

echo "== page analysis, all cores ($runs runs)"
build/bench/analysis_timing "$runs" "${kinds[@]}"
echo
echo "== page analysis, one core ($runs runs)"
taskset -c 0 build/bench/analysis_timing "$runs" "${kinds[@]}"
echo
echo "== store and snapshot"
build/bench/store_bench
