#!/usr/bin/env bash
# The whole sweep of the index workload test, which CI runs as a sample: random inserts, updates,
# deletes, transactions and reopenings on a table of several kinds of index, checked against a
# model, on pages of every size from 512 to 65535 bytes (whole keys near the longest a page
# allows on the larger ones), in mixed runs and in runs that grow the trees and then drain them
# in key order and in reverse key order, on disk and in memory.
#
#   scripts/index_workload_sweep.sh [BUILD_DIR] [SEEDS]
#
# BUILD_DIR is a configured test build (default build/test, as scripts/test.sh makes it); SEEDS
# the seeds per configuration (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
seeds=${2:-3}
cmake --build "$build" --target db_sql_tests -j "${JOBS:-4}"
ZDB_INDEX_SWEEP=all ZDB_INDEX_SWEEP_SEEDS="$seeds" "$build/db/sql/db_sql_tests" \
  --gtest_filter='IndexWorkload.*' --gtest_brief=1
