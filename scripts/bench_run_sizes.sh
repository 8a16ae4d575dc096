#!/usr/bin/env bash
# Whole runs over the generated site at 2,000 and 10,000 pages, with the test tables in
# memory and in a test database file, at 4 connections: the medians of several rounds of
# wall time per run, CPU per URL (cpu_us_per_url) and peak memory (peak_mb). The CPU per URL
# should not grow with the size of the site. Builds the Release benchmark configuration
# first; a round at 10,000 pages on disk takes about a minute.
#   scripts/bench_run_sizes.sh [rounds]      (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-5}"
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DOT_BENCH=ON -DOT_TESTS=OFF >/dev/null
cmake --build build/rel --target bench_run -j "${JOBS:-4}"
build/rel/bench/bench_run --benchmark_filter='BM_Run/conn:4/poll_ms:10/pinned:0/disk:[01]/pages:' \
    --benchmark_repetitions="$rounds" --benchmark_report_aggregates_only=true
