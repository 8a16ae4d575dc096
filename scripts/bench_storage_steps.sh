#!/usr/bin/env bash
# Storage cost of several builds side by side, in one run: for each build, a whole run over
# the 2,000-page loopback site with the test tables in memory and on disk (bench_run, 4
# connections), and the URL table's inserts (one commit each) and look-ups by URL text
# against SQLite, single- and multi-user (bench_table). The builds take turns round by
# round, so the machine's load falls on all of them alike; the table gives the median of
# the rounds for each figure. Ratios (disk / memory, engine / SQLite) are taken within a
# round before the median.
#
#   scripts/bench_storage_steps.sh [-r rounds] [-o outdir] [name=]builddir ...
#   scripts/bench_storage_steps.sh -s outdir        (the table of a run made before)
#
# Each builddir is a Release build with the benchmarks (-DOT_BENCH=ON) that holds
# bench/bench_run and bench/bench_table; name labels its column (default: the folder that
# holds the build folder). OT_BENCH_ROWS (rows of bench_table, default 100,000) passes
# through. A figure a build's benchmark does not report shows as "-". System calls need the
# kernel's trace point (see bench/bench_support.h); without it they read -1.
set -euo pipefail

rounds=5
out=""
summary_only=""
while getopts "r:o:s:" opt; do
    case "$opt" in
    r) rounds="$OPTARG" ;;
    o) out="$OPTARG" ;;
    s) summary_only="$OPTARG" ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))

summarise() {
    python3 - "$1" <<'EOF'
import json, os, statistics, sys

out = sys.argv[1]
names = [l.strip() for l in open(os.path.join(out, "builds")) if l.strip()]
# figures[name][key] = list of values, one a round
figures = {n: {} for n in names}

def add(name, key, value):
    if value is not None:
        figures[name].setdefault(key, []).append(value)

def load(path):
    try:
        with open(path) as f:
            return json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        return []

rounds = 0
for entry in sorted(os.listdir(out)):
    if not entry.startswith("round"):
        continue
    rounds += 1
    for name in names:
        runs = {}
        for b in load(os.path.join(out, entry, name + ".run.json")):
            if b.get("error_occurred"):
                continue
            runs["disk" if "/disk:1/" in b["name"] else "mem"] = b
        for where, b in runs.items():
            add(name, where + "_cpu_url", b.get("cpu_us_per_url"))
            add(name, where + "_sys_req", b.get("sys_per_req"))
            add(name, where + "_urls_s", b.get("urls_per_s"))
        if "disk" in runs and "mem" in runs and runs["mem"].get("cpu_us_per_url"):
            add(name, "cpu_ratio", runs["disk"]["cpu_us_per_url"] / runs["mem"]["cpu_us_per_url"])
        for b in load(os.path.join(out, entry, name + ".table.json")):
            if b.get("error_occurred"):
                continue
            for key, value in b.items():
                if isinstance(value, (int, float)) and ("_us" in key or "_ratio" in key or "_sys" in key):
                    add(name, key, value)

rows = [
    ("bench_run, 2,000 pages, 4 connections", None),
    ("CPU us/URL, memory", "mem_cpu_url"),
    ("CPU us/URL, disk", "disk_cpu_url"),
    ("CPU disk / memory", "cpu_ratio"),
    ("syscalls/request, memory", "mem_sys_req"),
    ("syscalls/request, disk", "disk_sys_req"),
    ("URLs/s, disk", "disk_urls_s"),
    ("bench_table, single-user (vs SQLite WAL, synchronous=OFF)", None),
    ("insert us, engine", "engine_insert_us"),
    ("insert us, SQLite", "sqlite_insert_us"),
    ("insert wall ratio", "insert_ratio"),
    ("insert wall ratio, median of batches", "insert_ratio_med"),
    ("insert CPU ratio", "insert_cpu_ratio"),
    ("insert syscalls, engine", "engine_insert_sys"),
    ("insert syscalls, SQLite", "sqlite_insert_sys"),
    ("look-up us, engine", "engine_lookup_us"),
    ("look-up us, SQLite", "sqlite_lookup_us"),
    ("look-up wall ratio", "lookup_ratio"),
    ("look-up wall ratio, median of batches", "lookup_ratio_med"),
    ("look-up CPU ratio", "lookup_cpu_ratio"),
    ("look-up syscalls, engine", "engine_lookup_sys"),
    ("look-up syscalls, SQLite", "sqlite_lookup_sys"),
    ("bench_table, multi-user", None),
    ("insert us, engine", "mu_engine_insert_us"),
    ("insert wall ratio", "mu_insert_ratio"),
    ("insert wall ratio, median of batches", "mu_insert_ratio_med"),
    ("insert CPU ratio", "mu_insert_cpu_ratio"),
    ("insert syscalls, engine", "mu_engine_insert_sys"),
    ("look-up us, engine", "mu_engine_lookup_us"),
    ("look-up wall ratio", "mu_lookup_ratio"),
    ("look-up wall ratio, median of batches", "mu_lookup_ratio_med"),
    ("look-up CPU ratio", "mu_lookup_cpu_ratio"),
    ("look-up syscalls, engine", "mu_engine_lookup_sys"),
]

def cell(name, key):
    values = figures[name].get(key)
    if not values:
        return "-"
    m = statistics.median(values)
    return f"{m:.2f}" if abs(m) < 100 else f"{m:.0f}"

print(f"medians of {rounds} round(s); rounds per build: " +
      ", ".join(f"{n} {len(figures[n].get('engine_insert_us', []))}/{len(figures[n].get('disk_cpu_url', []))}"
                for n in names) + " (table/run)")
width = max(len(r[0]) + (0 if r[1] else 4) for r in rows) + 2
print("| figure".ljust(width + 2) + "| " + " | ".join(n.rjust(8) for n in names) + " |")
print("|" + "-" * (width + 1) + "|" + "|".join("-" * 10 for _ in names) + "|")
for label, key in rows:
    if key is None:
        print("| " + ("**" + label + "**").ljust(width) + "|" + "|".join(" " * 10 for _ in names) + "|")
    else:
        print("| " + label.ljust(width) + "| " + " | ".join(cell(n, key).rjust(8) for n in names) + " |")
EOF
}

if [[ -n "$summary_only" ]]; then
    summarise "$summary_only"
    exit 0
fi
[[ $# -gt 0 ]] || { echo "usage: $0 [-r rounds] [-o outdir] [name=]builddir ..." >&2; exit 2; }

[[ -n "$out" ]] || out="$(mktemp -d "${TMPDIR:-/tmp}/bench-storage-steps.XXXXXX")"
mkdir -p "$out"
: >"$out/builds"
names=()
dirs=()
for arg in "$@"; do
    if [[ "$arg" == *=* ]]; then
        name="${arg%%=*}"
        dir="${arg#*=}"
    else
        dir="$arg"
        name="$(basename "$(dirname "$(realpath "$dir")")")"
    fi
    for prog in bench_run bench_table; do
        [[ -x "$dir/bench/$prog" ]] || { echo "$dir/bench/$prog: not built" >&2; exit 1; }
    done
    names+=("$name")
    dirs+=("$dir")
    echo "$name" >>"$out/builds"
done
echo "results in $out"

for ((r = 1; r <= rounds; ++r)); do
    mkdir -p "$out/round$r"
    for i in "${!names[@]}"; do
        name="${names[$i]}"
        dir="${dirs[$i]}"
        echo "round $r/$rounds: $name ($(date -u +%T))"
        "$dir/bench/bench_run" --benchmark_filter='BM_Run/conn:4/poll_ms:10/pinned:0/disk:[01]/pages:2000/' \
            --benchmark_format=json >"$out/round$r/$name.run.json" 2>"$out/round$r/$name.run.err" ||
            echo "  bench_run failed (see $out/round$r/$name.run.err)"
        "$dir/bench/bench_table" --benchmark_format=json \
            >"$out/round$r/$name.table.json" 2>"$out/round$r/$name.table.err" ||
            echo "  bench_table failed (see $out/round$r/$name.table.err)"
    done
done
summarise "$out"
