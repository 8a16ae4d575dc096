#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs every test through CTest.
#   bash scripts/test.sh            the sanitizer build, in build/test (what CI runs)
#   bash scripts/test.sh --release  the same tests on an optimised build without sanitizers, in
#                                   build/release-test: run it before a change to optimised paths
# Arguments after the mode go to ctest (for example -R Journal).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=sanitize
if [ "${1:-}" = "--release" ]; then
  mode=release
  shift
fi
bash scripts/setup.sh
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ "$mode" = release ]; then
  dir=build/release-test
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOT_SANITIZE=OFF -DOT_TESTS=ON "${launcher[@]}"
else
  dir=build/test
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOT_SANITIZE=ON -DOT_TESTS=ON \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" "${launcher[@]}"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
fi
cmake --build "$dir"
cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
