#!/usr/bin/env bash
# The long runs of the shared-file sweep, which CI runs for a dozen kills: workers on one file
# opened for several processes, killed at random moments and replaced, on pages of 1024, 4096
# and 8192 bytes, plain and enciphered; a failure any worker met fails the run.
#
#   scripts/shared_sweep.sh [BUILD_DIR] [KILLS]
#
# BUILD_DIR is a configured test build (default build/test, as scripts/test.sh makes it);
# KILLS the kills per kind of file (default 400).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
kills=${2:-400}
cmake --build "$build" --target db_sql_tests -j "${JOBS:-4}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
status=0
for kind in "1024 4 9" "4096 6 1" "8192 8 5 secret"; do
  read -r page processes seed password <<<"$kind"
  ZDB_SHARED_SWEEP_KILLS="$kills" ZDB_SHARED_SWEEP_PAGE="$page" ZDB_SHARED_SWEEP_PROCESSES="$processes" \
    ZDB_SHARED_SWEEP_SEED="$seed" ZDB_SHARED_SWEEP_PASSWORD="${password:-}" \
    "$build/db/sql/db_sql_tests" --gtest_filter='SharedFileSweep.*' --gtest_brief=1 || status=1
done
exit $status
