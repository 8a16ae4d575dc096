#!/usr/bin/env bash
# Starts the program on a virtual display, creates a test database whose starting URL is a
# small, slow site served on 127.0.0.1, starts the test and saves a picture of the main
# window while the run goes on. The program runs from a copy in a temporary folder of its
# own, so that its Database, Reports, Templates and WorkDir folders are made there and the
# ones beside the built program (a test database kept there too) are never touched.
#   bash scripts/screenshot.sh [output.png]
# BUILD_DIR names a build tree that already holds the program (default: build/release,
# configured and built here as scripts/run.sh does); DISPLAY_NUMBER the virtual display
# (default 97, one no other X server uses); SCREEN its size (default 1280x720);
# RUN_SECONDS how long the run goes on before the picture (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
OUT=$(realpath -m "${1:-screenshot.png}")
BUILD_DIR=${BUILD_DIR:-build/release}
DISPLAY_NUMBER=${DISPLAY_NUMBER:-97}
SCREEN=${SCREEN:-1280x720}

missing=()
command -v Xvfb >/dev/null || missing+=(xvfb xauth)
command -v xdotool >/dev/null || missing+=(xdotool)
command -v import >/dev/null || missing+=(imagemagick)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

PROGRAM="$BUILD_DIR/ui/app/orbistarnel"
if [ "$BUILD_DIR" = build/release ]; then
  bash scripts/setup.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOT_TESTS=OFF
  cmake --build build/release --target orbistarnel
fi
[ -x "$PROGRAM" ] || { echo "no program at $PROGRAM" >&2; exit 1; }
if [ -e "/tmp/.X$DISPLAY_NUMBER-lock" ]; then
  echo "display :$DISPLAY_NUMBER is in use; choose another with DISPLAY_NUMBER" >&2
  exit 1
fi

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The program's folder of its own: the program and the files it ships beside it.
mkdir "$WORK/program"
cp "$PROGRAM" "$WORK/program/"
cp -r "$ROOT/assets/." "$WORK/program/"
PROGRAM="$WORK/program/$(basename "$PROGRAM")"

# The site: a home page with thirty links, every page answered after a pause, so that the
# run lasts long enough to be seen.
PORT_FILE="$WORK/port"
python3 - "$PORT_FILE" <<'PY' &
import http.server, socketserver, sys, time
class Site(http.server.BaseHTTPRequestHandler):
    def page(self):
        if self.path == "/robots.txt":
            return 404, b""
        if self.path in ("/", "/index.htm"):
            links = "".join('<a href="p%d.htm">page %d</a> ' % (i, i) for i in range(1, 31))
            links += '<a href="gone.htm">gone</a>'
            return 200, ("<html><head><title>Home</title></head><body>%s</body></html>" % links).encode()
        if self.path == "/gone.htm":
            time.sleep(1.0)
            return 404, b""
        time.sleep(1.5)
        return 200, b"<html><head><title>Page</title></head><body>text</body></html>"
    def answer(self, body_too):
        status, body = self.page()
        self.send_response(status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body_too:
            self.wfile.write(body)
    def do_GET(self):
        self.answer(True)
    def do_HEAD(self):
        self.answer(False)
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Site)
open(sys.argv[1], "w").write(str(server.server_address[1]))
deadline = time.time() + 300  # never outlives a forgotten run
server.timeout = 1
while time.time() < deadline:
    server.handle_request()
PY
PIDS+=($!)
for _ in $(seq 50); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
START_URL="http://127.0.0.1:$(cat "$PORT_FILE")/index.htm"

Xvfb ":$DISPLAY_NUMBER" -screen 0 "${SCREEN}x24" -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
export DISPLAY=":$DISPLAY_NUMBER"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done || true
sleep 1

QT_QPA_PLATFORM=xcb "$PROGRAM" >"$WORK/program.log" 2>&1 &
PIDS+=($!)

# A search can fail while windows come and go (the splash closes): it is tried again.
main=""
for _ in $(seq 300); do
  main=$(xdotool search --name "OrbisTarnel Link Test Version" 2>/dev/null | head -1 || true)
  [ -n "$main" ] && break
  sleep 0.1
done
[ -n "$main" ] || { echo "the main window did not appear" >&2; import -window root "$OUT"; exit 1; }
xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus --sync "$main"
sleep 0.5

# Wait until a window whose title holds text is in front.
front() {
  local title=$1
  for _ in $(seq 100); do
    w=$(xdotool search --name "$title" 2>/dev/null | tail -1 || true)
    if [ -n "$w" ]; then xdotool windowactivate --sync "$w" 2>/dev/null || xdotool windowfocus --sync "$w"; sleep 0.3; return 0; fi
    sleep 0.1
  done
  echo "no window \"$title\"" >&2
  import -window root "$OUT"
  exit 1
}
key() { xdotool key --delay 80 "$@"; sleep 0.3; }

# File > New Test Database; the proposed file name in the Database folder of the copy is taken.
key alt+f n
front "Create New Database"
key Return
# The configuration: a new starting URL, then OK.
front "Test Configuration"
config=$w
# Clicks at a point of a window; the points below are those of the dialogs' own layouts
# on this virtual display (no window manager, the default fonts).
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; sleep 0.5; }
# "New" under the list of starting URLs.
click "$config" 323 316
front "URL Entry or Edit"
entry=$w
click "$entry" 180 42
xdotool type --delay 20 "$START_URL"
click "$entry" 248 69
# Netiquette: requests sent anonymously.
click "$config" 499 24
click "$config" 726 204
click "$config" 277 393
# Control > Start, then a picture once the grid and counters have moved.
xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus --sync "$main"
key alt+c s
sleep "${RUN_SECONDS:-4}"
import -window "$main" "$OUT"
echo "saved $OUT"
