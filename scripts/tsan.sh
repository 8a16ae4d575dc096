#!/usr/bin/env bash
# Builds the test binaries with ThreadSanitizer (in place of AddressSanitizer) and runs every
# test through CTest. For developers; reports go to the test output, and the run goes on past
# the first one (halt_on_error=0), so a failing test names each race it ran into.
#   scripts/tsan.sh [ctest arguments...]     e.g. scripts/tsan.sh -R net_tests
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="${JOBS:-4}"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOT_SANITIZE=OFF -DOT_GUI=OFF -DOT_TESTS=ON \
      -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -g" \
      -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
cmake --build build/tsan -j "$jobs"
# A report makes the test fail (exitcode 66) without stopping at the first one. Tests that
# carry a run on in a forked child start threads there, which the checker refuses unless
# told otherwise (die_after_fork=0).
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1 exitcode=66 die_after_fork=0}"
cd build/tsan && ctest --output-on-failure -j "$jobs" --timeout 300 "$@"
