#!/usr/bin/env bash
# Whole runs over the generated site at 2,000, 10,000 and 30,000 pages, with the test tables in
# memory and in a test database file, at 4 connections: per case the median, least and most of
# several rounds of CPU per URL (cpu_us_per_url, user and system time of the engine), user CPU
# per URL, peak private memory (peak_mb), peak resident memory (resident_peak_mb: file pages mapped
# into the process included; an older build gives its one peak for both) and wall time per run. Every run is a fresh process;
# within a round the cases take turns (memory, then disk, each size), and with a second
# bench_run binary (OTHER, say one built from an older commit) each case runs with this build
# and with OTHER one after the other, the side going first alternating from round to round.
# Neither the CPU per URL nor the memory held for the test database should grow with the size
# of the site. Builds the Release benchmark configuration first; a round at 30,000 pages on
# disk takes minutes.
#   scripts/bench_run_sizes.sh [rounds [OTHER]]       (default 3 rounds)
#   SIZES="2000 10000" STORES=1 scripts/bench_run_sizes.sh 5   (fewer sizes; the file store
#   alone: STORES 0 memory, 1 file); BUILD_DIR names the build folder (default build/rel)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
other="${2:-}"
sizes="${SIZES:-2000 10000 30000}"
stores="${STORES:-0 1}"
build="${BUILD_DIR:-build/rel}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOT_BENCH=ON -DOT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_run -j "${JOBS:-4}" >/dev/null
this="$PWD/$build/bench/bench_run"
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT

# One run in a fresh process: appends "cpu_us_per_url user_us_per_url peak_mb resident_peak_mb wall_ms" to
# the case's file.
run_once() { # binary side disk pages
    local out
    out="$("$1" --benchmark_filter="BM_Run/conn:4/poll_ms:10/pinned:0/disk:$3/pages:$4/" \
        --benchmark_format=json 2>/dev/null)"
    python3 -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
if b.get("error_occurred"): sys.exit("run failed: " + b.get("error_message", ""))
cpu, sys_ = b["cpu_us_per_url"], b["sys_us_per_url"]
print(cpu, cpu - sys_, b["peak_mb"], b.get("resident_peak_mb", b["peak_mb"]), b["real_time"])' <<<"$out" >>"$results/$2.$3.$4"
}

for ((r = 0; r < rounds; r++)); do
    for pages in $sizes; do
        for disk in $stores; do
            if [[ -z "$other" ]]; then
                run_once "$this" this "$disk" "$pages"
            elif ((r % 2 == 0)); then
                run_once "$this" this "$disk" "$pages"
                run_once "$other" other "$disk" "$pages"
            else
                run_once "$other" other "$disk" "$pages"
                run_once "$this" this "$disk" "$pages"
            fi
        done
    done
    echo "round $((r + 1)) of $rounds done, load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done

python3 - "$results" "$rounds" <<'EOF'
import os, statistics, sys
folder, rounds = sys.argv[1], sys.argv[2]
names = ["cpu_us_per_url", "user_us_per_url", "peak_mb", "resident_peak_mb", "wall_ms"]
print(f"medians of {rounds} rounds [least .. most], fresh process per run")
print(f"{'side':6} {'store':7} {'pages':>6}  " + "  ".join(f"{n:>26}" for n in names))
for f in sorted(os.listdir(folder), key=lambda f: (int(f.split('.')[2]), f.split('.')[1], f.split('.')[0])):
    side, disk, pages = f.split(".")
    rows = [list(map(float, line.split())) for line in open(os.path.join(folder, f))]
    cols = []
    for i in range(len(names)):
        v = [r[i] for r in rows]
        cols.append(f"{statistics.median(v):9.1f} [{min(v):6.1f} .. {max(v):6.1f}]")
    print(f"{side:6} {'file' if disk == '1' else 'memory':7} {pages:>6}  " + "  ".join(f"{c:>26}" for c in cols))
EOF
