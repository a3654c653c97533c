# Sourced by the image benchmarks: pelloquin_hosts TARGET... builds what is
# missing of the native bench programs TARGET... (in NATIVE_BUILD/bench) and,
# with WINE_RUN=1, of the Windows bench host (WINDOWS_BUILD/bin), both
# optimised; sets NATIVE_HOST and WINDOWS_HOST. Needs ROOT, BUILD,
# NATIVE_BUILD, WINDOWS_BUILD and WINE_RUN.
pelloquin_hosts() {
  NATIVE_HOST=$NATIVE_BUILD/bench/pelloquin_bench
  WINDOWS_HOST=$WINDOWS_BUILD/bin/pelloquin_bench.exe
  local t missing=0
  for t in "$@"; do [ -x "$NATIVE_BUILD/bench/$t" ] || missing=1; done
  if [ $missing = 1 ]; then
    [ -f "$NATIVE_BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$NATIVE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$NATIVE_BUILD" --target "$@" >/dev/null
  fi
  if [ "$WINE_RUN" = 1 ] && [ ! -f "$WINDOWS_HOST" ]; then
    [ -f "$WINDOWS_BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$WINDOWS_BUILD" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release -DCODEC_PREFIX="$BUILD/codecs" >/dev/null
    cmake --build "$WINDOWS_BUILD" --target pelloquin_bench >/dev/null
  fi
}
