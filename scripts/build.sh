#!/usr/bin/env bash
# build.sh [FLAVOUR...]: configures and builds the given flavours (default: all).
#   windows  Tolvane.exe, Pelloquin.exe and the Windows tests (mingw-w64)
#   native   the engines natively, optimised (benchmarks)
#   asan     the engines natively under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     the engines natively under ThreadSanitizer
#   fuzz     the libFuzzer harnesses (clang)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
flavours=("$@")
[ ${#flavours[@]} -gt 0 ] || flavours=(windows native asan tsan fuzz)
. "$ROOT/scripts/require.sh"
require cmake cmake ninja ninja-build
for f in "${flavours[@]}"; do
  case $f in
    windows) require x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix x86_64-w64-mingw32-windres binutils-mingw-w64-x86-64 ;;
    native | asan | tsan) require g++ g++ pkg-config pkg-config ;;
    fuzz) require clang clang clang++ clang ;;
  esac
done

configure() {  # DIR ARGS...: configure once; later runs only build
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { mkdir -p "$dir"; cat "$dir.configure.log" >&2; return 1; }
  fi
}

for f in "${flavours[@]}"; do
  dir=$BUILD/$f
  mkdir -p "$BUILD"
  case $f in
    windows) configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
               -DCMAKE_BUILD_TYPE=Release -DCODEC_PREFIX="$BUILD/codecs" ;;
    native)  configure "$dir" -DCMAKE_BUILD_TYPE=Release ;;
    asan)    configure "$dir" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined ;;
    tsan)    configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread ;;
    fuzz)    configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
               -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ;;
    *) echo "build.sh: unknown flavour $f" >&2; exit 2 ;;
  esac
  echo "build: $f"
  if ! cmake --build "$dir" >"$dir.build.log" 2>&1; then
    grep -E 'error|Error|FAILED' "$dir.build.log" | head -n 40 >&2
    echo "build.sh: $f failed (log: $dir.build.log)" >&2
    exit 1
  fi
  grep -E 'warning:' "$dir.build.log" | sort -u | head -n 40 || true
done
