#!/usr/bin/env bash
# window_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]: Tolvane.exe under Wine with
# its window open, serving a 1 KiB file to wrk (native, loopback, 64
# connections, each request on a new connection), with the log shown and
# with the show-log box unticked, alternately for ROUNDS rounds. Prints the
# request rates, their medians and ratio, and the CPU time the program and
# its wineserver spent per request (less disturbed by other load on the
# machine than the rates). BUILD_DIR is a Windows build (default
# build/windows); needs wrk and python3.
set -u
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
WINBUILD=${1:-$ROOT/build/windows}
SECS=${2:-10}
ROUNDS=${3:-3}
BUILD=${BUILD_DIR:-$ROOT/build}
DRIVER=$WINBUILD/bin/tolvane_e2e.exe
. "$ROOT/scripts/require.sh"
require wrk wrk python3 python3 awk mawk getconf libc-bin
[ -f "$DRIVER" ] || { echo "window_bench: build $DRIVER first"; exit 1; }
. "$ROOT/scripts/wine-env.sh"
wine_env_up bench >/dev/null 2>&1
trap wine_env_down EXIT
TICK=$(getconf CLK_TCK)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Linux pids of our prefix's processes whose command line holds $1.
pids_of() {
  local f d
  for f in /proc/[0-9]*/environ; do
    d=${f%/environ}
    grep -qsz "^WINEPREFIX=$WINEPREFIX\$" "$f" 2>/dev/null || continue
    tr '\0' ' ' <"$d/cmdline" 2>/dev/null | grep -q -- "$1" && echo "${d#/proc/}"
  done
}
cpu_ticks() {  # summed user+system ticks of the given pids
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo $t
}

run() {  # LOG: 1 shown, 0 unticked; prints "requests/s cpu-ms-per-request"
  local log=$1 port; port=$(free_port)
  # The driver's output to a file: the program it leaves running keeps it open.
  "$WINE" "$DRIVER" serve "$port" "$log" >"$BUILD/window-bench-serve.txt" 2>&1 ||
    { cat "$BUILD/window-bench-serve.txt" >&2; "$WINE" "$DRIVER" quit >/dev/null 2>&1; return 1; }
  wrk -t2 -c64 -d2s -H "Connection: close" "http://127.0.0.1:$port/k1.bin" >/dev/null 2>&1  # warm-up
  local procs; procs=$(pids_of 'Tolvane.exe'; pids_of 'wineserver')
  local c0; c0=$(cpu_ticks $procs)
  wrk -t2 -c64 -d"${SECS}s" -H "Connection: close" "http://127.0.0.1:$port/k1.bin" >"$BUILD/window-bench-wrk.txt" 2>&1
  local c1; c1=$(cpu_ticks $procs)
  "$WINE" "$DRIVER" quit >/dev/null 2>&1
  # A server that stopped answering during the round leaves no rate.
  grep -q 'Requests/sec' "$BUILD/window-bench-wrk.txt" && ! grep -q 'unable to connect' "$BUILD/window-bench-wrk.txt" ||
    { echo "failed"; return 0; }
  awk -v c=$((c1 - c0)) -v tick="$TICK" '
    /requests in/ { n = $1 }
    /Requests\/sec/ { rate = $2 }
    END { printf "%s %.2f\n", rate, n ? c * 1000 / tick / n : 0 }' "$BUILD/window-bench-wrk.txt"
}

offs=() ons=()
for r in $(seq "$ROUNDS"); do
  for log in 0 1; do
    run "$log" >"$BUILD/window-bench-round.txt" || { echo "window_bench: the run failed"; exit 1; }
    read -r rate cpu <"$BUILD/window-bench-round.txt"
    if [ $log = 0 ]; then name="off"; else name="on "; fi
    if [ "$rate" = failed ]; then
      echo "round $r logging $name: the server stopped answering (not counted)"
      continue
    fi
    if [ $log = 0 ]; then offs+=("$rate $cpu"); else ons+=("$rate $cpu"); fi
    echo "round $r logging $name: $rate requests/s, $cpu ms CPU per request"
  done
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
off=$(printf '%s\n' "${offs[@]}" | awk '{ print $1 }' | median)
on=$(printf '%s\n' "${ons[@]}" | awk '{ print $1 }' | median)
offc=$(printf '%s\n' "${offs[@]}" | awk '{ print $2 }' | median)
onc=$(printf '%s\n' "${ons[@]}" | awk '{ print $2 }' | median)
echo "median logging off: $off requests/s, $offc ms CPU per request"
echo "median logging on:  $on requests/s, $onc ms CPU per request"
awk -v a="$on" -v b="$off" 'BEGIN { printf "rate on/off: %.0f%% (goal >= 80%%)\n", 100 * a / b }'
