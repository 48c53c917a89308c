#!/usr/bin/env bash
# Soak runs: the long versions of tests that the regular suite runs in a short, bounded form.
# Each section builds what it needs and runs on its own; the script stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target qv_tests

# ---- folder watcher storm ---------------------------------------------------------------
# 1 000 page files in one burst through the station's 256-entry page queue with a stalled,
# then slow, consumer; 1 000 files with renames and deletions mixed in (20 of them gone before
# they were complete); a real inotify queue overflow. About 14 minutes: every file waits ~300 ms to be
# found complete, one at a time. STORM_FILES and STORM_MIXED_FILES change the figures.
echo "== folder watcher storm"
QV_STORM_CAPACITY=256 QV_STORM_FILES=${STORM_FILES:-1000} \
  QV_STORM_MIXED_FILES=${STORM_MIXED_FILES:-1000} \
  build/tests/qv_tests --gtest_filter='FolderWatcherStorm.*'
# ---- end of folder watcher storm --------------------------------------------------------

# ---- fuzzing ------------------------------------------------------------------------------
# Every libFuzzer target of tests/fuzz (clang, AddressSanitizer, UBSan, in build-asan) for
# 10 000 executions, without a time limit: page images (the slowest, 20 to 40 a second, so
# 5 to 10 minutes), .qvkey texts, command arguments, server replies and bridge requests.
# FUZZ_RUNS changes the figure; the corpora grown stay in build-asan/fuzz-corpus.
echo "== fuzzing"
QV_FUZZ_RUNS=${FUZZ_RUNS:-10000} QV_FUZZ_TIME=0 scripts/fuzz.sh
# ---- end of fuzzing -----------------------------------------------------------------------

# ---- sync faults ------------------------------------------------------------------------
# 500 rounds of sync runs meeting random faults (5xx, slow replies, connections closed before
# a reply, mid-headers or mid-body, bad JSON, redirected signed URLs, unconfirmed commits) at
# random booklets and steps, each followed by healthy runs that must sync what remained
# without losing or resending anything. About 7 minutes. SYNC_FAULT_ROUNDS changes the figure;
# SYNC_FAULT_SEED repeats a failed sweep (its seed is printed first).
echo "== sync faults"
env QV_SYNC_FAULT_ROUNDS="${SYNC_FAULT_ROUNDS:-500}" \
  ${SYNC_FAULT_SEED:+QV_SYNC_FAULT_SEED="$SYNC_FAULT_SEED"} \
  build/tests/qv_tests --gtest_filter='SyncFaultsTest.RandomFaultsInOneRunAllHeal'
# ---- end of sync faults -----------------------------------------------------------------

# ---- crash safety -----------------------------------------------------------------------
# The real station killed with SIGKILL 60 times at random moments while pages flow and
# booklets (PDF and .qvenc, alternately) are written; after each kill it restarts on the same
# data folder and the database, the booklet files, the CSV logs and the leftover temporary
# files are checked. Any booklet file without its row, row without its whole file, partial
# booklet file or row missing from the logs after a restart fails the run; the most of each
# seen after one restart is printed at the end. About 6 minutes. CRASH_KILLS changes the
# count (a long run needs at least 50); CRASH_SEED repeats the moments of an earlier run (its
# seed is printed first).
echo "== crash safety"
QV_CRASH_KILLS=${CRASH_KILLS:-60} QV_CRASH_SEED=${CRASH_SEED:-} \
  build/tests/qv_tests --gtest_filter='CrashSafety.*'
# ---- end of crash safety ----------------------------------------------------------------
