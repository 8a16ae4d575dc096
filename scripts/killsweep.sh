#!/usr/bin/env bash
# The whole sweep of the killed-writer tests, which CI runs as a sample: on each kind of file
# (pages of 4096 and 8192 bytes, plain and enciphered) a writer killed before every one of the
# writes of its series of commits, and killed by a signal at random moments; then a New Test on
# a finished test of some 300 URLs, and the main window's New (the file made, then its tables)
# over that test and where there was no file, each killed before every one of its writes from
# the first and the file opened as the main window opens it; and a test run of a 200-page site
# killed at every 25 ms of its first second, then opened and continued as the main window does.
#
#   scripts/killsweep.sh [BUILD_DIR] [RANDOM_KILLS]
#
# BUILD_DIR is a configured test build (default build/test, as scripts/test.sh makes it);
# RANDOM_KILLS the random kills per kind of file (default 100).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
kills=${2:-100}
cmake --build "$build" --target db_sql_tests engine_tests engine_internal_tests -j "${JOBS:-4}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
ZDB_KILL_SWEEP=all ZDB_KILL_RANDOM="$kills" "$build/db/sql/db_sql_tests" \
  --gtest_filter='Files/KilledWriter.*' --gtest_brief=1
ZDB_KILL_SWEEP=all "$build/engine/engine_internal_tests" --gtest_filter='KilledSetup.*' --gtest_brief=1
ZDB_KILL_SWEEP=all "$build/engine/engine_tests" --gtest_filter='KilledRunTest.*' --gtest_brief=1
