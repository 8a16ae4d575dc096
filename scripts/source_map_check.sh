#!/usr/bin/env bash
# Checks docs/SOURCE_MAP.md against the tree: every folder of the tree is named in it (a
# folder's tests folders are covered by its `<folder>/tests` row, the fuzz seeds by `fuzz`),
# and every folder it names exists.
set -euo pipefail
cd "$(dirname "$0")/.."
map=docs/SOURCE_MAP.md
named=$(grep -o '`[^`]*`' "$map" | tr -d '`' | sort -u)
status=0
while read -r dir; do
  case "$dir" in
    fuzz/corpus | fuzz/corpus/*) continue ;;
    tests | scripts/tests | tests/support | engine/tests/support) ;;
    tests/support/* | */tests | */tests/*) continue ;;
  esac
  if ! grep -qxF "$dir" <<<"$named"; then
    echo "$map: folder $dir is not named" >&2
    status=1
  fi
done < <(git ls-files --cached --others --exclude-standard | grep / | sed 's|/[^/]*$||' |
         awk -F/ '{p=$1; print p; for (i = 2; i <= NF; i++) { p = p "/" $i; print p } }' | sort -u)
while read -r row; do
  if [ ! -d "$row" ]; then
    echo "$map: $row names no folder" >&2
    status=1
  fi
done < <(grep -o '^| `[^`]*`' "$map" | sed 's/^| `//; s/`$//' | grep -v '<')
[ "$status" = 0 ] && echo "Source map: every folder named"
exit "$status"
