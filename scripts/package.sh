#!/usr/bin/env bash
# Makes the Debian package of the station: installs what is missing, builds the two programs
# (Release, through ccache) into build-package/, a folder of its own that never touches
# build/, and runs cpack there (cmake/packaging.cmake says what goes in). The package is left
# as build-package/quorvane-vision_VERSION_ARCH.deb; the last line printed is its full path.
# Install it with `sudo apt install ./build-package/quorvane-vision_VERSION_ARCH.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
build="build-package"
# The package holds only the programs, so the suites and benchmarks are not built here.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$build" -j"$jobs"

# A package left by an earlier version would otherwise be taken for this one.
rm -f "$build"/quorvane-vision_*.deb
(cd "$build" && cpack --config CPackConfig.cmake -B "$PWD")

packages=("$PWD/$build"/quorvane-vision_*.deb)
if [ ${#packages[@]} -ne 1 ] || [ ! -f "${packages[0]}" ]; then
  echo "package: cpack left no quorvane-vision_*.deb in $build/" >&2
  exit 1
fi
echo "${packages[0]}"
