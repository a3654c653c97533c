#!/usr/bin/env bash
# screenshot.sh WINE DRIVER OUTDIR: starts Tolvane through the driver (a run
# with a log longer than its view), photographs the screen of the current X
# display, crops the window, and lets the driver check the log view and end
# the program. Needs the Wine environment of the test run (DISPLAY, prefix).
set -u
. "$(dirname "$0")/../../../scripts/require.sh"
require import imagemagick convert imagemagick
WINE=$1 DRIVER=$2 OUT=$3
mkdir -p "$OUT"
rm -f "$OUT/tolvane.png" "$OUT/tolvane-screen.png"
# To a file: the program started there keeps the driver's output open, and
# a command substitution would wait for it to end.
"$WINE" "$DRIVER" shot-start >"$OUT/shot-start.txt" 2>&1
started=$?
cat "$OUT/shot-start.txt"
if [ $started != 0 ]; then "$WINE" "$DRIVER" shot-end >/dev/null 2>&1; exit 1; fi
info=$(cat "$OUT/shot-start.txt")
sleep 0.5
rc=0
if import -window root "$OUT/tolvane-screen.png"; then
  read -r x y w h < <(sed -n 's/^window \(-\?[0-9]*\) \(-\?[0-9]*\) \([0-9]*\) \([0-9]*\)$/\1 \2 \3 \4/p' <<<"$info")
  [ -n "${h:-}" ] && convert "$OUT/tolvane-screen.png" -crop "${w}x${h}+${x}+${y}" +repage "$OUT/tolvane.png"
  echo "screenshot: $OUT/tolvane.png"
else
  echo "screenshot failed"; rc=1
fi
"$WINE" "$DRIVER" shot-end || rc=1
exit $rc
