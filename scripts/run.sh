#!/usr/bin/env bash
# Installs what is missing, builds, and starts both programs: Tolvane.exe and
# Pelloquin.exe under Wine, with the Chinese code page (936) they are made
# for, their windows placed side by side. With no X display (a headless
# machine) it starts a virtual one and saves a screenshot of it to
# build/run-screenshot.png. Returns when both programs have been closed;
# Ctrl-C or SIGTERM ends them. However it ends, it leaves no process behind.
#   RUN_SCREENSHOT_ONLY=1  end the programs once the screenshot is saved
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
export BUILD_DIR=$BUILD

"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" windows

BIN=$BUILD/windows/bin
for exe in Tolvane.exe Pelloquin.exe; do
  [ -f "$BIN/$exe" ] || { echo "run: $BIN/$exe was not built" >&2; exit 1; }
done
. "$ROOT/scripts/wine-env.sh"
require xdotool xdotool import imagemagick
headless=0; [ -n "${DISPLAY:-}" ] || headless=1

# From here on every way out (an error, Ctrl-C, SIGTERM, the end) goes
# through the EXIT trap, which ends the programs, the Wine server and the
# virtual display, also when the Wine environment was only half made.
trap wine_env_down EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Wide enough for both windows side by side.
WINE_SCREEN=1280x800x24 wine_env_up run || { echo "run: the Wine environment could not be made" >&2; exit 1; }

pids=()
for exe in Tolvane.exe Pelloquin.exe; do
  echo "run: starting $exe"
  (cd "$BUILD" && exec "$WINE" "$BIN/$exe") &
  pids+=($!)
done
echo "run: the Windows programs are $BIN/Tolvane.exe and $BIN/Pelloquin.exe (copy them to a Windows PC as they are)"

# Both programs open at the system's default place, one over the other: the
# window manager is asked to move Pelloquin's beside Tolvane's.
window_of() {  # CLASS: the X window of a program's main window, waiting up to 20 s
  local id
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --classname "$1" 2>/dev/null | head -n1) && [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}
tw=$(window_of tolvane.exe) || { echo "run: Tolvane's window did not appear" >&2; exit 1; }
pw=$(window_of pelloquin.exe) || { echo "run: Pelloquin's window did not appear" >&2; exit 1; }
xdotool windowmove "$tw" 20 20 windowmove "$pw" 660 20
sleep 1

if [ $headless = 1 ]; then
  import -window root "$BUILD/run-screenshot.png"
  echo "run: no display here; screenshot of the virtual one: $BUILD/run-screenshot.png"
  [ "${RUN_SCREENSHOT_ONLY:-0}" = 1 ] && exit 0
  echo "run: DISPLAY=$DISPLAY; close the programs (or press Ctrl-C) to end"
fi
wait "${pids[@]}" || true
