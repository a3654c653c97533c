#!/usr/bin/env bash
# reproducible.sh: builds Tolvane.exe and Pelloquin.exe twice from the
# committed sources, in two folders of different names and depths, each with
# its own codec libraries built from Debian's source packages, and checks
# that both builds give byte-identical programs. Prints the SHA-256 of each;
# the last line says PASS or FAIL. Needs what scripts/setup.sh installs.
#   KEEP=1  keep the two build folders (under $BUILD/reproducible)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
. "$ROOT/scripts/require.sh"
require git git sha256sum coreutils cmake cmake ninja ninja-build

WORK=$BUILD/reproducible
rm -rf "$WORK"
mkdir -p "$WORK"
trap '[ "${KEEP:-0}" = 1 ] || rm -rf "$WORK"' EXIT
# Two clean clones of the committed sources; the codec sources already
# fetched by set-up are copied, not fetched again.
dirs=("$WORK/a" "$WORK/second/tree-b")
for d in "${dirs[@]}"; do
  mkdir -p "$(dirname "$d")"
  git clone -q --no-hardlinks "$ROOT" "$d"
  mkdir -p "$d/build/codec-work"
  [ -d "$BUILD/codec-work/src" ] && cp -a "$BUILD/codec-work/src" "$d/build/codec-work/"
done
for d in "${dirs[@]}"; do
  echo "reproducible: building in $d"
  (BUILD_DIR=$d/build "$d/scripts/build-codecs.sh" "$d/build/codecs" "$d/build/codec-work" >/dev/null)
  cmake -S "$d" -B "$d/build/windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$d/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCODEC_PREFIX="$d/build/codecs" >"$d/build/configure.log" 2>&1 \
    || { cat "$d/build/configure.log"; echo "FAIL: configure in $d"; exit 1; }
  cmake --build "$d/build/windows" --target Tolvane Pelloquin >"$d/build/build.log" 2>&1 \
    || { tail -n 30 "$d/build/build.log"; echo "FAIL: build in $d"; exit 1; }
done
fail=0
for exe in Tolvane.exe Pelloquin.exe; do
  a=$(sha256sum <"${dirs[0]}/build/windows/bin/$exe" | cut -d' ' -f1)
  b=$(sha256sum <"${dirs[1]}/build/windows/bin/$exe" | cut -d' ' -f1)
  echo "$a  $exe (folder a)"
  echo "$b  $exe (folder b)"
  if [ "$a" != "$b" ]; then
    fail=1
    cmp -l "${dirs[0]}/build/windows/bin/$exe" "${dirs[1]}/build/windows/bin/$exe" | head -n 10 || true
  fi
done
if [ $fail = 0 ]; then echo "PASS: both programs byte-identical from two folders"; else echo "FAIL: the programs differ between the two folders"; exit 1; fi
