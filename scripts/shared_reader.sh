#!/usr/bin/env bash
# The long run of the shared-reader walks, which CI runs for a few seconds: a reader walking a
# table of a file opened for several processes, reading every row's memo, while another process
# deletes rows, rolls back a grown transaction, empties the table and drops and makes it again.
#
#   scripts/shared_reader.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR is a configured test build (default build/test, as scripts/test.sh makes it);
# SECONDS how long the writer goes on (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
seconds=${2:-60}
cmake --build "$build" --target db_sql_tests -j "${JOBS:-4}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
ZDB_SHARED_READER_SECONDS="$seconds" "$build/db/sql/db_sql_tests" --gtest_filter='SharedReader.*' --gtest_brief=1
