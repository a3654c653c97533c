#!/usr/bin/env bash
# clients_test.sh WINE DRIVER OUTDIR: the HTTP clients people use against the
# real Tolvane.exe. Writes a test site (clients_test.py site) into
# OUTDIR/site.v2 (a root whose name holds a dot), starts Tolvane.exe under
# Wine through the driver serving it, then runs the case table through
# node's http module and fetch (clients_test.js), python's http.client and
# raw sockets (clients_test.py run): every case must pass at the first try.
# Needs the Wine environment of the test run (DISPLAY, prefix, code page 936).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../../scripts/require.sh"
require node nodejs python3 python3
WINE=$1 DRIVER=$2 OUT=$3
SITE=$OUT/site.v2
rm -rf "$SITE" && mkdir -p "$OUT"
python3 "$HERE/clients_test.py" site "$SITE" || exit 1

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
winroot="Z:${SITE//\//\\}"
# To a file: the program the driver leaves running keeps its output open.
"$WINE" "$DRIVER" site "$port" "$winroot" >"$OUT/site-start.txt" 2>&1
started=$?
cat "$OUT/site-start.txt"
if [ $started != 0 ]; then "$WINE" "$DRIVER" site-quit >/dev/null 2>&1; echo "FAIL Tolvane did not start serving the site"; exit 1; fi

fail=0
echo "== node $(node --version): http and fetch"
node --no-warnings "$HERE/clients_test.js" "$port" "$SITE" 2>&1 | tee "$OUT/node.txt"
[ "${PIPESTATUS[0]}" = 0 ] || fail=1
echo "== python $(python3 -c 'import sys; print(sys.version.split()[0])'): http.client and raw sockets"
python3 "$HERE/clients_test.py" run "$port" "$SITE" 2>&1 | tee "$OUT/python.txt"
[ "${PIPESTATUS[0]}" = 0 ] || fail=1
grep -qx 'DONE 0 failed' "$OUT/node.txt" || fail=1
grep -qx 'DONE 0 failed' "$OUT/python.txt" || fail=1

"$WINE" "$DRIVER" site-quit >"$OUT/quit.txt" 2>&1 || { cat "$OUT/quit.txt"; echo "FAIL Tolvane did not quit"; fail=1; }
passed=$(cat "$OUT/node.txt" "$OUT/python.txt" | grep -c '^PASS ')
failed=$(cat "$OUT/node.txt" "$OUT/python.txt" | grep -c '^FAIL ')
echo "clients test: $passed passed, $failed failed"
exit $fail
