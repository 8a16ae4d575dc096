#!/usr/bin/env bash
# Checks that every C and C++ file git tracks is laid out as .clang-format says; lists the files
# that are not and fails. `clang-format -i FILE` lays a file out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
mapfile -t bad < <(git ls-files -z '*.cpp' '*.h' '*.c' |
  xargs -0 -r -n 16 -P "$(nproc)" sh -c \
    'for f; do clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh)
if [ ${#bad[@]} -gt 0 ]; then
  printf 'Not laid out as .clang-format says (clang-format -i lays them out):\n' >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "Layout: every file as .clang-format says"
