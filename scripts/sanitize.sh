#!/usr/bin/env bash
# Runs C++ suites under the sanitizers, each build in its own directory:
#   address  build-asan/  AddressSanitizer, LeakSanitizer and UBSan (clang); the fuzz targets
#                         of tests/fuzz live in the same build (scripts/fuzz.sh)
#   thread   build-tsan/  ThreadSanitizer over the suites where the station's threads meet
# Any finding ends the process that made it with a non-zero status, so the test that
# triggered it fails. Reports that belong to system libraries are suppressed by
# tests/lsan.supp and tests/tsan.supp (each entry says why).
#
#   scripts/sanitize.sh            the short pass of the regular test run: each fuzz target
#                                  feeds its input (page images, .qvkey texts, command
#                                  arguments, server replies, bridge requests) for 5 s, and the
#                                  address build holds only the suites whose input no fuzz
#                                  target reaches (the command lines, .qvenc files, raw HTTP
#                                  replies and faults, the real station's bridge, Tesseract's
#                                  output, the ink of a photographed word)
#   scripts/sanitize.sh --deep     every C++ suite in the address build, and the fuzz targets'
#                                  usual short run (2000 executions or 20 s each)
#   scripts/sanitize.sh [--deep] [CTEST-OPTION ...]   e.g. -R 'Splitter' to run a part
#   QV_SANITIZERS=thread scripts/sanitize.sh          one of the two builds only
#   QV_CONFIGURE_ONLY=1 scripts/sanitize.sh           configure the build directories, no more
#   QV_ASAN_DIR=build-mine scripts/sanitize.sh        another folder for the address build
#
# Left out of both: the page tests in Chromium (ui.*), which drive the same station code the C++
# suites already cover and take several times longer under the sanitizers, and InstallCheck,
# which checks the installed layout and says nothing about memory.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

deep=0
if [[ ${1:-} == --deep ]]; then
  deep=1
  shift
fi

# Suites that feed the station outside input that the fuzz targets do not reach.
input_suites="options qvenc_tool http_client upload sync_faults bridge_hardening roll_number
  glyph_shape"
# Suites where the station's own threads meet, in process: the watcher and its queue, the page
# handler, the command and network pools, the event stream and the bridge's server threads.
# The suites that start the station binary are left out: under the detector it does not stop
# within their limits.
thread_suites="batch_control bridge bridge_events command_router event_hub folder_watcher
  page_handler http_client store sync_commands sync_run"
suite_list() { echo $1 | tr ' ' ';'; }

jobs=2
status=0
failures=()  # what failed, repeated at the end where a long log's tail still shows it
# -O1 with line tables only: stacks name files and lines, and the builds take half the time
# that full debug information costs.
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=OFF)
# The window's accessibility bridge talks to a bus no test has; without it GTK keeps no
# at-spi state to report at exit.
export NO_AT_BRIDGE=1
# Reports name functions, files and lines through llvm-symbolizer (Debian's llvm package);
# without it they show bare addresses.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]] && symbolizer=$(command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH=$symbolizer TSAN_SYMBOLIZER_PATH=$symbolizer
fi

for sanitizer in ${QV_SANITIZERS:-address thread}; do
  case "$sanitizer" in
    address)
      dir=${QV_ASAN_DIR:-build-asan}
      suites=""
      [[ $deep == 1 ]] || suites=$(suite_list "$input_suites")
      # clang, so that the same objects also serve the fuzz targets (scripts/fuzz.sh).
      cmake -S . -B "$dir" "${common[@]}" -DQV_SANITIZE=ON -DQV_FUZZ=ON \
        -DCMAKE_CXX_COMPILER=clang++ -DQV_TEST_SUITES="$suites" \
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
        -DQV_TEST_SUITES="$(suite_list "$thread_suites")" \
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
  if ! (cd "$dir" && ctest --output-on-failure -j"$jobs" -E "$excluded" "$@"); then
    status=1
    failed_log=$dir/Testing/Temporary/LastTestsFailed.log
    failures+=("$sanitizer sanitizer: $( [[ -f $failed_log ]] && tr '\n' ' ' <"$failed_log")")
  fi
  if [[ $sanitizer == address ]]; then
    echo "== fuzz targets, short run ($dir) =="
    fuzz_time=5
    [[ $deep == 1 ]] && fuzz_time=20
    if ! (unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
      QV_FUZZ_TIME=${QV_FUZZ_TIME:-$fuzz_time} scripts/fuzz.sh); then
      status=1
      failures+=("fuzz targets: see $dir/fuzz-logs and $dir/fuzz-artifacts")
    fi
  fi
done
if ((${#failures[@]})); then
  echo "== sanitizer failures =="
  printf '  %s\n' "${failures[@]}"
fi
exit "$status"
