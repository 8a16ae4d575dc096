#!/usr/bin/env bash
# A crawl of the generated site with the test tables in a test database file (the crawl
# benchmark, 10,000 pages by default), without a memory limit and inside memory limits: every run
# is a fresh process, a limited one in a memory cgroup of its own made for it (the program, its
# file's pages in the system's file cache and the site's server thread are all charged to it).
# Per case the median, least and most of several rounds of: the run's wall time and its median
# as a multiple of the median without a limit; the process's peak resident size (VmHWM, file
# pages mapped into it included) absolute and above what it held before the run
# (resident_peak_mb); its peak private memory (peak_mb); its major page faults; its system time.
# Within a round the limits take turns, and with a second bench_run binary (OTHER, say one built
# from an older commit) each case runs with this build and with OTHER one after the other, the
# side going first alternating from round to round.
#
# A limit needs a memory cgroup this script may make: the cgroup v1 memory controller
# (/sys/fs/cgroup/memory) or cgroup v2 with the memory controller, as root. Where there is none
# the script says so and runs without a limit only.
#   scripts/bench_memory_limit.sh [rounds [OTHER]]               (default 3 rounds)
#   PAGES=30000 LIMITS="none 250" scripts/bench_memory_limit.sh 2   (limits in MiB; "none" runs
#   without one); BUILD_DIR names the build folder (default build/rel)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
other="${2:-}"
pages="${PAGES:-10000}"
limits="${LIMITS:-none 250 160}"
build="${BUILD_DIR:-build/rel}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOT_BENCH=ON -DOT_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_run -j "${JOBS:-4}" >/dev/null
this="$PWD/$build/bench/bench_run"
results="$(mktemp -d)"
groups=()
cleanup() {
    local g
    for g in "${groups[@]}"; do rmdir "$g" 2>/dev/null || true; done
    rm -rf "$results"
}
trap cleanup EXIT

# Where limited runs get their cgroups: "v1 <folder>", "v2 <folder>" or nothing.
cgroup_kind=""
if [[ -f /sys/fs/cgroup/memory/memory.limit_in_bytes && -w /sys/fs/cgroup/memory ]]; then
    cgroup_kind="v1 /sys/fs/cgroup/memory"
elif [[ -f /sys/fs/cgroup/cgroup.controllers && -w /sys/fs/cgroup ]] &&
    grep -qw memory /sys/fs/cgroup/cgroup.controllers; then
    grep -qw memory /sys/fs/cgroup/cgroup.subtree_control ||
        echo +memory >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
    grep -qw memory /sys/fs/cgroup/cgroup.subtree_control && cgroup_kind="v2 /sys/fs/cgroup"
fi
if [[ -z "$cgroup_kind" ]]; then
    echo "no memory cgroup can be made here (needs root and the memory controller of cgroup v1 or v2):" \
        "runs without a limit only" >&2
    limits="none"
fi

# A new memory cgroup limited to $1 MiB (swap included where the system counts it); prints the
# file a process joins it through.
make_group() {
    local kind folder dir bytes
    read -r kind folder <<<"$cgroup_kind"
    dir="$folder/ot_bench_memory_$$_${#groups[@]}"
    bytes=$(($1 * 1024 * 1024))
    mkdir "$dir"
    groups+=("$dir")
    if [[ "$kind" == v1 ]]; then
        echo "$bytes" >"$dir/memory.limit_in_bytes"
        [[ -f "$dir/memory.memsw.limit_in_bytes" ]] && echo "$bytes" >"$dir/memory.memsw.limit_in_bytes"
    else
        echo "$bytes" >"$dir/memory.max"
        [[ -f "$dir/memory.swap.max" ]] && echo 0 >"$dir/memory.swap.max"
    fi
    echo "$dir/cgroup.procs"
}

# One run in a fresh process, in a new cgroup unless the limit is "none": appends "wall_ms
# vmhwm_mb resident_peak_mb peak_mb major_faults system_s" to the case's file.
run_once() { # binary side limit
    local procs="" dir
    if [[ "$3" != none ]]; then
        make_group "$3" >"$results/group"
        procs="$(cat "$results/group")"
    fi
    python3 - "$1" "BM_Run/conn:4/poll_ms:10/pinned:0/disk:1/pages:$pages/" "$procs" \
        >>"$results/$2.$3" <<'EOF'
import json, os, sys
binary, name, procs = sys.argv[1:4]
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read_end)
    if procs:
        with open(procs, "w") as f:
            f.write(str(os.getpid()))
    os.dup2(write_end, 1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    os.execv(binary, [binary, "--benchmark_filter=" + name, "--benchmark_format=json"])
os.close(write_end)
with os.fdopen(read_end) as f:
    out = f.read()
_, status, usage = os.wait4(pid, 0)
if os.WIFSIGNALED(status):
    sys.exit(f"run killed by signal {os.WTERMSIG(status)} (out of memory?)")
b = json.loads(out)["benchmarks"][0]
if b.get("error_occurred"):
    sys.exit("run failed: " + b.get("error_message", ""))
print(b["real_time"], usage.ru_maxrss / 1024, b.get("resident_peak_mb", b["peak_mb"]), b["peak_mb"],
      usage.ru_majflt, usage.ru_stime)
EOF
    if [[ -n "$procs" ]]; then
        rmdir "${procs%/cgroup.procs}" 2>/dev/null || true
    fi
}

for ((r = 0; r < rounds; r++)); do
    for limit in $limits; do
        if [[ -z "$other" ]]; then
            run_once "$this" this "$limit"
        elif ((r % 2 == 0)); then
            run_once "$this" this "$limit"
            run_once "$other" other "$limit"
        else
            run_once "$other" other "$limit"
            run_once "$this" this "$limit"
        fi
    done
    echo "round $((r + 1)) of $rounds done, load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done

python3 - "$results" "$rounds" "$pages" "${cgroup_kind%% *}" <<'EOF'
import os, statistics, sys
folder, rounds, pages, kind = sys.argv[1:5]
names = ["wall_ms", "vmhwm_mb", "resident_peak_mb", "peak_mb", "major_faults", "system_s"]
cases = {}
for f in os.listdir(folder):
    if f == "group":
        continue
    side, limit = f.split(".")
    cases[(side, limit)] = [list(map(float, line.split())) for line in open(os.path.join(folder, f))]
print(f"{pages} pages through a file; medians of {rounds} rounds [least .. most], fresh process per run"
      + (f", limits in cgroup {kind} memory groups" if kind else ""))
print(f"{'side':6} {'limit':>6} {'x_unlimited':>11}  " + "  ".join(f"{n:>28}" for n in names))
order = lambda c: (c[0], -1 if c[1] == "none" else -int(c[1]))
for side, limit in sorted(cases, key=order):
    rows = cases[(side, limit)]
    free = cases.get((side, "none"))
    ratio = statistics.median(r[0] for r in rows) / statistics.median(r[0] for r in free) if free else float("nan")
    cols = []
    for i in range(len(names)):
        v = [r[i] for r in rows]
        cols.append(f"{statistics.median(v):10.1f} [{min(v):7.1f} .. {max(v):7.1f}]")
    label = "none" if limit == "none" else limit + "M"
    print(f"{side:6} {label:>6} {ratio:11.2f}  " + "  ".join(f"{c:>28}" for c in cols))
EOF
