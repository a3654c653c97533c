#!/usr/bin/env bash
# startup_bench.sh [BASELINE_EXE] [ROUNDS]: Pelloquin.exe's start-up under
# Wine, from CreateProcess until its window is shown, timed by the
# end-to-end driver (pelloquin_e2e startup). With BASELINE_EXE (another
# build's Pelloquin.exe) the two start in turn in the same run, so that they
# meet the same load. Prints every start, then the median, lowest and mean of
# each. Needs a Windows build (BUILD_DIR, default build; its windows/bin).
set -u
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
BIN=$BUILD/windows/bin
BASELINE=${1:-}
ROUNDS=${2:-20}
for f in "$BIN/pelloquin_e2e.exe" "$BIN/Pelloquin.exe" ${BASELINE:+"$BASELINE"}; do
  [ -f "$f" ] || { echo "startup_bench: $f is missing (scripts/build.sh windows)"; exit 1; }
done
. "$ROOT/scripts/wine-env.sh"
trap wine_env_down EXIT
wine_env_up bench >/dev/null || exit 1
# One start of each first: Wine loads its libraries and fonts for the first
# program, which would count against whichever comes first.
"$WINE" "$BIN/pelloquin_e2e.exe" startup 1 "$BIN/Pelloquin.exe" >/dev/null
"$WINE" "$BIN/pelloquin_e2e.exe" startup "$ROUNDS" "$BIN/Pelloquin.exe" ${BASELINE:+"$BASELINE"}
