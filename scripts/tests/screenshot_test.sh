#!/usr/bin/env bash
# scripts/screenshot.sh works in a folder of its own: given a build tree whose program has a
# test database kept under the name New proposes (Database/OrbisTarnelTest.zdb), it saves
# its picture and leaves that folder exactly as it was.
#   bash scripts/tests/screenshot_test.sh <program>
# Exits 77 (skipped) when Xvfb, xdotool or ImageMagick is not installed.
set -euo pipefail
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
PROGRAM=$(realpath "$1")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
APP="$T/build/ui/app"
mkdir -p "$APP/Database"
cp "$PROGRAM" "$APP/orbistarnel"
cp -r "$ROOT/assets/." "$APP/"
printf 'a test the user kept\n' >"$APP/Database/OrbisTarnelTest.zdb"
touch -d '2020-01-02 03:04:05' "$APP/Database/OrbisTarnelTest.zdb"
state() { (cd "$APP" && find . -printf '%p %s %T@\n' | sort && sha256sum Database/OrbisTarnelTest.zdb); }
before=$(state)

# A display no other X server holds.
number=150
while [ -e "/tmp/.X$number-lock" ] && [ $number -lt 250 ]; do number=$((number + 1)); done

cd "$T"
BUILD_DIR="$T/build" DISPLAY_NUMBER=$number RUN_SECONDS=1 \
  timeout 180 bash "$ROOT/scripts/screenshot.sh" "$T/shot.png" >"$T/log" 2>&1 || {
  cat "$T/log"
  echo "FAILED: the script did not end well" >&2
  exit 1
}
[ -s "$T/shot.png" ] || { cat "$T/log"; echo "FAILED: no picture" >&2; exit 1; }
after=$(state)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") || true
  echo "FAILED: the program's folder was changed" >&2
  exit 1
fi
echo "passed"
