#!/usr/bin/env bash
# Installs what is missing, builds, and starts both programs: Tolvane.exe and
# Pelloquin.exe under Wine, with the Chinese code page (936) they are made
# for. With no X display (a headless machine) it starts a virtual one and
# saves a screenshot of it to build/run-screenshot.png. Returns when both
# programs have been closed (Ctrl-C ends them).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
export BUILD_DIR=$BUILD

"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" windows

BIN=$BUILD/windows/bin
. "$ROOT/scripts/wine-env.sh"
headless=0; [ -n "${DISPLAY:-}" ] || headless=1
wine_env_up run             # a prefix of its own, kept between runs
trap wine_env_down EXIT

pids=()
for exe in Tolvane.exe Pelloquin.exe; do
  if [ -f "$BIN/$exe" ]; then
    echo "run: starting $exe"
    (cd "$BUILD" && exec "$WINE" "$BIN/$exe") &
    pids+=($!)
  else
    echo "run: $exe is not built yet"
  fi
done
echo "run: the Windows programs are $BIN/Tolvane.exe and $BIN/Pelloquin.exe (copy them to a Windows PC as they are)"
[ ${#pids[@]} -gt 0 ] || exit 0
if [ $headless = 1 ]; then
  sleep 4
  import -window root "$BUILD/run-screenshot.png" 2>/dev/null && echo "run: no display here; screenshot of the virtual one: $BUILD/run-screenshot.png"
  echo "run: DISPLAY=$DISPLAY; close the programs (or press Ctrl-C) to end"
fi
wait "${pids[@]}" || true
