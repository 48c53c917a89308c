#!/usr/bin/env bash
# Installs what is missing, builds the station (Release) into build/ and starts it: with a
# window when a display is available, else headless on 127.0.0.1:8787. Extra arguments are
# passed to the station.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs" --target quorvane-vision

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/quorvane-vision "$@"
else
  exec build/quorvane-vision --headless --listen 127.0.0.1:8787 "$@"
fi
