#!/usr/bin/env bash
# Installs what is missing, builds the station and its tests into build/, and runs every
# suite. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"

cd build
ctest --output-on-failure -j"$jobs"
