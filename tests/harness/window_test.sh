#!/usr/bin/env bash
# The harness in a real window on a virtual X display: click FillTable and see the caption reach
# 5000, click Start Test and see it reach 1000, then take a screenshot of the screen.
# Usage: window_test.sh VARSEKTEST2 SCREENSHOT_DIR
set -euo pipefail
program=$(realpath "$1")
shots=$2
mkdir -p "$shots"
work=$(mktemp -d /tmp/varsek-window.XXXXXX)
xvfb_pid= app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work" "$work.display"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits until the window's title is $2 (window id $1), for at most $3 seconds.
wait_for_title() {
  local deadline=$((SECONDS + $3)) title=
  while ((SECONDS < deadline)); do
    title=$(xdotool getwindowname "$1" 2>/dev/null || true)
    [ "$title" = "$2" ] && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the harness ended while waiting for '$2'"
    sleep 0.2
  done
  fail "window title is '$title', expected '$2'"
}

"$program" --headless --dir "$work" --create >/dev/null || fail "cannot create the table"

# A free display number, chosen by the server itself and written to a file when it is ready.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work.display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work.display" ] && break; sleep 0.1; done
display=$(cat "$work.display")
[ -n "$display" ] || fail "Xvfb did not start"
export DISPLAY=:$display

(cd "$work" && exec "$program") &
app_pid=$!

window=$(timeout 30 xdotool search --sync --onlyvisible --name '^4\.22 Build 6$' | head -n1)
[ -n "$window" ] || fail "the harness window did not appear"

# Buttons at their form positions (left + width/2, top + height/2).
xdotool mousemove --window "$window" 248 116 click 1   # FillTable
wait_for_title "$window" 5000 300
xdotool mousemove --window "$window" 264 28 click 1    # Start Test
wait_for_title "$window" 1000 300

xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "$shots/varsektest2.png"
[ -s "$shots/varsektest2.png" ] || fail "no screenshot"
echo "window test passed; screenshot: $shots/varsektest2.png"
