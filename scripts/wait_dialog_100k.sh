#!/usr/bin/env bash
# Runs the wait-window tests of the database operations (a table copy that the window's
# "Abort" stops, a repair reached through the program's repair question) on a table of
# 100,000 rows, offscreen. The test suite runs them on a small table; this is the full size.
#
#   scripts/wait_dialog_100k.sh [ROWS]     ROWS defaults to 100000
#
# Builds the test configuration of scripts/test.sh in build/test when needed (JOBS, default 4).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/test"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOT_SANITIZE=ON -DOT_TESTS=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
fi
cmake --build "$build" -j "${JOBS:-4}" --target db_ui_tests
export QT_QPA_PLATFORM=offscreen OT_WAIT_DIALOG_ROWS="${1:-100000}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
"$build/db/ui/db_ui_tests" --gtest_filter='LongOperations.*'
