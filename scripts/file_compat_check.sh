#!/usr/bin/env bash
# Files of one build of the engine read and changed by another: tools/dbsample built from an
# older commit and from this working tree (or a second commit), then
#   - files the old build wrote dump the same through the old and the new build;
#   - files the new build wrote dump the same through the new and the old build;
#   - the old build's files changed by the new one, and the new build's files changed by the
#     old one (single-user, then multi-user), dump the same through both;
#   - no open by either build asks for a repair.
# Beside these it says whether both builds wrote the same rows and the same bytes (shown, not
# failed: each page's version stamp starts at a random value and an enciphered file's check
# bytes are random, so two writers' bytes differ there at least).
#
#   scripts/file_compat_check.sh <old-commit> [<new-commit>]
#
# Builds in build/compat (Release, the library and the tool only; JOBS, default 3). The old
# commit is checked out in a temporary worktree with this tree's tools/ put in, since the tool
# is the same program on both sides. Exit status 1 when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: $0 <old-commit> [<new-commit>]" >&2; exit 2; }
old="$(git rev-parse --verify "$1^{commit}")"
new="${2:+$(git rev-parse --verify "$2^{commit}")}"
work="$root/build/compat"
mkdir -p "$work"
jobs="${JOBS:-3}"

trees=()
cleanup() {
    for t in "${trees[@]}"; do git -C "$root" worktree remove --force "$t" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT

# A source tree of the commit with this tree's tool in it.
checkout() { # commit folder
    rm -rf "$2"
    git -C "$root" worktree prune
    git -C "$root" worktree add --quiet --detach "$2" "$1"
    trees+=("$2")
    mkdir -p "$2/tools"
    cp "$root/tools/dbsample.cpp" "$root/tools/CMakeLists.txt" "$2/tools/"
    grep -q 'add_subdirectory(tools)' "$2/CMakeLists.txt" || echo 'add_subdirectory(tools)' >>"$2/CMakeLists.txt"
}

# ccache where the machine has it; otherwise none, also in a build folder set up with it before.
launcher=ccache
command -v ccache >/dev/null 2>&1 || launcher=
build() { # source build
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOT_TESTS=OFF -DOT_BENCH=OFF -DOT_GUI=OFF \
        -DOT_SANITIZE=OFF -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher" >/dev/null
    cmake --build "$2" --target dbsample -j "$jobs" >"$2.log" 2>&1 ||
        { tail -n 20 "$2.log" >&2; echo "building the tool in $2 failed (the whole output: $2.log)" >&2; exit 1; }
}

echo "building the tool from $(git log --oneline -1 "$old")"
checkout "$old" "$work/old-src"
build "$work/old-src" "$work/old-build"
if [[ -n "$new" ]]; then
    echo "building the tool from $(git log --oneline -1 "$new")"
    checkout "$new" "$work/new-src"
    build "$work/new-src" "$work/new-build"
else
    echo "building the tool from this working tree ($(git log --oneline -1 HEAD))"
    build "$root" "$work/new-build"
fi
declare -A tool=([old]="$work/old-build/tools/dbsample" [new]="$work/new-build/tools/dbsample")

files="$work/files"
rm -rf "$files"
mkdir -p "$files"
failed=0

run() { # who mode folder
    local rc=0
    "${tool[$1]}" "$2" "$3" >"$3.$2.$1.out" 2>"$3.$2.$1.err" || rc=$?
    if [[ $rc -ne 0 ]]; then
        echo "FAIL: $1 build, $2 of $(basename "$3"): exit $rc: $(head -c 400 "$3.$2.$1.err")"
        failed=1
        return 1
    fi
}

# Dumps a copy of the folder through each build; the two dumps must match.
dump_both() { # folder label
    local who
    for who in old new; do
        rm -rf "$1.$who"
        cp -r "$1" "$1.$who"
        run "$who" dump "$1.$who" || return 0
    done
    if cmp -s "$1.old.dump.old.out" "$1.new.dump.new.out"; then
        echo "ok:   $2: old and new dumps identical ($(wc -l <"$1.old.dump.old.out") lines)"
    else
        echo "FAIL: $2: the dumps differ:"
        diff -u "$1.old.dump.old.out" "$1.new.dump.new.out" | head -40
        failed=1
    fi
}

for writer in old new; do
    run "$writer" write "$files/by-$writer" || continue
    extra="$(ls -A "$files/by-$writer" | grep -vxE 'sample\.zdb|secret\.zdb' || true)"
    [[ -z "$extra" ]] || echo "note: the $writer build left beside its files: $extra"
    dump_both "$files/by-$writer" "written by $writer"
done
for pair in "old new" "new old"; do
    set -- $pair
    [[ -d "$files/by-$1" ]] || continue
    cp -r "$files/by-$1" "$files/by-$1-changed-by-$2"
    run "$2" change "$files/by-$1-changed-by-$2" || continue
    dump_both "$files/by-$1-changed-by-$2" "written by $1, changed by $2"
done

# Both builds did the same work: the same rows; the bytes may differ.
same() { # a b label
    if [[ -f "$1" && -f "$2" ]] && cmp -s "$1" "$2"; then echo "same: $3"; else echo "differ: $3"; fi
}
same "$files/by-old.old.dump.old.out" "$files/by-new.new.dump.new.out" "rows written by old and by new"
same "$files/by-old-changed-by-new.new.dump.new.out" "$files/by-new-changed-by-old.new.dump.new.out" \
    "rows after the changes (old file changed by new, new file changed by old)"
for f in sample.zdb secret.zdb; do
    same "$files/by-old/$f" "$files/by-new/$f" \
        "bytes of $f written by old and by new ($(cmp -l "$files/by-old/$f" "$files/by-new/$f" 2>/dev/null | wc -l) bytes differ)"
done

if [[ $failed -ne 0 ]]; then
    echo "file check FAILED (files and dumps in $files)"
    exit 1
fi
echo "file check passed (files and dumps in $files)"
