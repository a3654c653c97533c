#!/usr/bin/env bash
# browser_test.sh WINE DRIVER OUTDIR: a real browser against the real
# Tolvane.exe. Writes the test site (browser_site.py) into OUTDIR/site,
# starts Tolvane.exe under Wine through the driver serving it, loads its page
# in headless Chromium, and reads the page's own verdicts from the DOM. The
# same page is then loaded from python3's http.server as the reference:
# Tolvane must pass every check, and Python every check but those it cannot
# (it answers no range requests and lists a folder instead of refusing it),
# so that a check that fails for reasons of its own is seen as such. Needs
# the Wine environment of the test run (DISPLAY, prefix, code page 936).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../../scripts/require.sh"
require chromium chromium python3 python3
WINE=$1 DRIVER=$2 OUT=$3
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf  # package fonts-dejavu-core
[ -f "$FONT" ] || { echo "browser_test: no $FONT (install fonts-dejavu-core)"; exit 1; }
SITE=$OUT/site
mkdir -p "$OUT"
python3 "$HERE/browser_site.py" "$SITE" "$FONT" || exit 1

# Checks Python's http.server cannot pass.
PY_CANNOT=("a range of the audio file" "folder without a default page gets the 403 page")
CHECKS=13  # lines the page writes besides DONE

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Loads http://127.0.0.1:PORT/ and leaves the page's verdict lines in FILE.
browse() {  # PORT FILE
  local profile; profile=$(mktemp -d "$OUT/profile.XXXXXX")
  # Virtual time runs the page's timers without waiting for them; the budget
  # ends the load once every check has settled.
  # Chromium's sandbox cannot start as root; a user keeps it.
  local sandbox=(); [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
  timeout 90 chromium --headless "${sandbox[@]}" --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --autoplay-policy=no-user-gesture-required --user-data-dir="$profile" \
    --virtual-time-budget=30000 --dump-dom "http://127.0.0.1:$1/" >"$2.html" 2>"$2.stderr"
  local rc=$?
  rm -rf "$profile"
  sed -n '/<pre id="out">/,/<\/pre>/p' "$2.html" | sed -e 's/<pre id="out">//' -e 's/<\/pre>.*//' | grep -a . >"$2"
  [ $rc = 0 ] || echo "chromium exited with $rc (stderr: $2.stderr)"
}

# ---- Tolvane.exe under Wine -------------------------------------------------------
port=$(free_port)
winroot="Z:${SITE//\//\\}"
# To a file: the program the driver leaves running keeps its output open.
"$WINE" "$DRIVER" site "$port" "$winroot" >"$OUT/site-start.txt" 2>&1
started=$?
cat "$OUT/site-start.txt"
if [ $started != 0 ]; then "$WINE" "$DRIVER" site-quit >/dev/null 2>&1; echo "FAIL Tolvane did not start serving the site"; exit 1; fi
browse "$port" "$OUT/tolvane.txt"
"$WINE" "$DRIVER" site-quit >"$OUT/quit.txt" 2>&1 || { cat "$OUT/quit.txt"; echo "FAIL Tolvane did not quit"; quit_failed=1; }

# ---- python3 -m http.server on the same folder ------------------------------------
pyport=$(free_port)
python3 -m http.server "$pyport" --bind 127.0.0.1 --directory "$SITE" >"$OUT/python.log" 2>&1 &
pypid=$!
for _ in $(seq 100); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $pyport), 0.2)" 2>/dev/null && break
  sleep 0.1
done
browse "$pyport" "$OUT/python.txt"
kill "$pypid" 2>/dev/null; wait "$pypid" 2>/dev/null

# ---- verdicts --------------------------------------------------------------------
fail=${quit_failed:-0}
echo "== Tolvane.exe"; cat "$OUT/tolvane.txt"
echo "== python3 -m http.server (reference)"; cat "$OUT/python.txt"
passes() { grep -c '^PASS ' "$1"; }
if ! grep -qx DONE "$OUT/tolvane.txt" || [ "$(passes "$OUT/tolvane.txt")" != $CHECKS ]; then
  echo "FAIL Tolvane.exe passed $(passes "$OUT/tolvane.txt") of $CHECKS checks"; fail=1
fi
if ! grep -qx DONE "$OUT/python.txt"; then echo "FAIL the page did not finish under python's http.server"; fail=1; fi
while IFS= read -r line; do
  name=${line#FAIL }; name=${name%%: *}
  known=0
  for k in "${PY_CANNOT[@]}"; do [ "$name" = "$k" ] && known=1; done
  [ $known = 1 ] || { echo "FAIL python's http.server fails \"$name\": the check itself may be broken"; fail=1; }
done < <(grep '^FAIL ' "$OUT/python.txt")
[ $fail = 0 ] && echo "browser test: Tolvane.exe passed all $CHECKS checks"
exit $fail
