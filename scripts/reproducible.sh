#!/usr/bin/env bash
# reproducible.sh: checks that one commit always builds the same programs.
# Tolvane.exe and Pelloquin.exe are built twice, in two folders of different
# names and depths, each with its own codec libraries cross-built from
# Debian's source packages, and must come out byte-identical. The first build
# is this tree's own ($BUILD/windows, as scripts/build.sh made it) when the
# tree has no uncommitted change, else a clean clone of HEAD in
# $BUILD/reproducible; the second is always a clean clone of HEAD in a folder
# of $REPRODUCIBLE_DIR (default /var/tmp). The two paths differ from their
# first characters on: a file name cut short (as in a symbol table) must not
# hide a build path. Prints the SHA-256 of each program; the last line says
# PASS or FAIL.
#   KEEP=1  keep the clones
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
. "$ROOT/scripts/require.sh"
require git git sha256sum coreutils cmp diffutils cmake cmake ninja ninja-build

WORK=$BUILD/reproducible
rm -rf "$WORK"
mkdir -p "$WORK" "${REPRODUCIBLE_DIR:-/var/tmp}"
OTHER=$(mktemp -d "${REPRODUCIBLE_DIR:-/var/tmp}/tp-repro.XXXXXX")
trap '[ "${KEEP:-0}" = 1 ] || rm -rf "$WORK" "$OTHER"' EXIT

build_clone() {  # DIR: a clean clone of HEAD in DIR, built with codecs of its own
  local d=$1
  mkdir -p "$(dirname "$d")"
  git clone -q --no-hardlinks "$ROOT" "$d"
  git -C "$d" checkout -q "$(git -C "$ROOT" rev-parse HEAD)"
  # The codec sources set-up fetched are copied, not fetched again; they are
  # built anew in the clone's own folder.
  mkdir -p "$d/build/codec-work"
  if [ -d "$BUILD/codec-work/src" ]; then cp -a "$BUILD/codec-work/src" "$d/build/codec-work/"; fi
  echo "reproducible: building in $d"
  "$d/scripts/build-codecs.sh" "$d/build/codecs" "$d/build/codec-work" >"$d/build/codecs.log" 2>&1 \
    || { tail -n 30 "$d/build/codecs.log"; echo "FAIL: codec libraries in $d"; exit 1; }
  cmake -S "$d" -B "$d/build/windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$d/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCODEC_PREFIX="$d/build/codecs" >"$d/build/configure.log" 2>&1 \
    || { cat "$d/build/configure.log"; echo "FAIL: configure in $d"; exit 1; }
  cmake --build "$d/build/windows" --target Tolvane Pelloquin >"$d/build/build.log" 2>&1 \
    || { tail -n 30 "$d/build/build.log"; echo "FAIL: build in $d"; exit 1; }
}

if [ -z "$(git -C "$ROOT" status --porcelain --untracked-files=no)" ] && [ -f "$BUILD/windows/bin/Tolvane.exe" ]; then
  echo "reproducible: first build: $BUILD/windows (this tree, at HEAD)"
  "$ROOT/scripts/build.sh" windows >/dev/null
  first=$BUILD/windows/bin
else
  build_clone "$WORK/a"
  first=$WORK/a/build/windows/bin
fi
build_clone "$OTHER/second/tree-b"
second=$OTHER/second/tree-b/build/windows/bin

fail=0
for exe in Tolvane.exe Pelloquin.exe; do
  a=$(sha256sum <"$first/$exe" | cut -d' ' -f1)
  b=$(sha256sum <"$second/$exe" | cut -d' ' -f1)
  echo "$a  $exe ($first)"
  echo "$b  $exe ($second)"
  if [ "$a" != "$b" ]; then
    fail=1
    echo "reproducible: $exe differs (offset, byte a, byte b; first 10):"
    cmp -l "$first/$exe" "$second/$exe" | head -n 10 || true
  fi
done
if [ $fail = 0 ]; then
  echo "PASS: Tolvane.exe and Pelloquin.exe byte-identical from two folders"
else
  echo "FAIL: the programs differ between the two folders"
  exit 1
fi
