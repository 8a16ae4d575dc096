#!/usr/bin/env bash
# Runs the whole-run tests whose threads are made to meet in awkward orders (repeated links
# while their URL is tested elsewhere, a proxy that is down, a redirect loop whose ends are
# tested at once) many times over, at every thread count they cover and with the test tables
# in memory and in a file. CI runs them a few times; this is the long repetition.
#   scripts/repeat_runs.sh [repeats]      (default 200; builds the test configuration first)
set -euo pipefail
cd "$(dirname "$0")/.."
repeats="${1:-200}"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOT_SANITIZE=ON -DOT_TESTS=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build build/test --target engine_tests -j "${JOBS:-4}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 OT_LOOPBACK_ONLY=1
build/test/engine/engine_tests --gtest_repeat="$repeats" --gtest_break_on_failure \
    --gtest_filter='*RepeatedLinksAreCountedOnceWhateverTheOrder*:*DeadProxyIsRecordedOnceAndNamed*:*RedirectLoopIsBrokenWhenBothEndsAreTestedAtOnce*'
