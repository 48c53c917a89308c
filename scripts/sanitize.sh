#!/usr/bin/env bash
# Runs the C++ suites under the sanitizers, each build in its own directory:
#   address  build-asan/  AddressSanitizer, LeakSanitizer and UBSan over every C++ suite
#   thread   build-tsan/  ThreadSanitizer over the suites where the station's threads meet
# Any finding ends the process that made it with a non-zero status, so the test that
# triggered it fails. Reports that belong to system libraries are suppressed by
# tests/lsan.supp and tests/tsan.supp (each entry says why).
#
# Left out: the page tests in Chromium (ui.*), which drive the same station code the C++ suites
# already cover and take several times longer under the sanitizers, and InstallCheck, which
# checks the installed layout and says nothing about memory.
#
#   scripts/sanitize.sh [CTEST-OPTION ...]           e.g. -R 'Splitter' to run a part
#   QV_SANITIZERS=thread scripts/sanitize.sh         one of the two builds only
#   QV_CONFIGURE_ONLY=1 scripts/sanitize.sh          configure the build directories, no more
#
# The address build also holds the libFuzzer targets: after its suites, scripts/fuzz.sh gives
# each target a short run there.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

jobs=2
status=0
# -O1 with line tables only: stacks name files and lines, and the builds take half the time
# that full debug information costs.
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=OFF)
# The window's accessibility bridge talks to a bus no test has; without it GTK keeps no
# at-spi state to report at exit.
export NO_AT_BRIDGE=1

for sanitizer in ${QV_SANITIZERS:-address thread}; do
  case "$sanitizer" in
    address)
      dir=build-asan
      # clang, so that the same objects also serve the fuzz targets (scripts/fuzz.sh).
      cmake -S . -B "$dir" "${common[@]}" -DQV_SANITIZE=ON -DQV_FUZZ=ON \
        -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" >/dev/null
      # halt_on_error/abort: the first finding ends the process. The station binary that tests
      # start inherits these, so a finding there fails the test through its exit status.
      # fast_unwind_on_malloc=0 follows allocations through system libraries built without
      # frame pointers, so that a leak's stack names the library the suppressions match.
      export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:fast_unwind_on_malloc=0"
      export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
      export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
      excluded='^(ui\.|InstallCheck$)'
      ;;
    thread)
      dir=build-tsan
      cmake -S . -B "$dir" "${common[@]}" -DQV_TSAN=ON \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
      # GLib's slice allocator hands memory between threads in ways the detector cannot follow
      # in an uninstrumented GLib; plain malloc it can.
      export G_SLICE=always-malloc
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
      # The window needs GTK's and WebKit's own threads, which are not built for the race
      # detector; the window suites run in the address build.
      excluded='^(ui\.|InstallCheck$|Window|.*TheWindow)'
      ;;
    *) echo "unknown sanitizer: $sanitizer" >&2; exit 2 ;;
  esac
  [[ -n ${QV_CONFIGURE_ONLY:-} ]] && continue
  echo "== $sanitizer sanitizer ($dir) =="
  cmake --build "$dir" -j"$jobs" --target qv_tests quorvane-vision
  (cd "$dir" && ctest --output-on-failure -j"$jobs" -E "$excluded" "$@") || status=1
  if [[ $sanitizer == address ]]; then
    echo "== fuzz targets, short run ($dir) =="
    (unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; scripts/fuzz.sh) || status=1
  fi
done
exit "$status"
