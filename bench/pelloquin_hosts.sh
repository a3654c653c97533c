# Sourced by the image benchmarks: pelloquin_hosts TARGET... brings the
# native bench programs TARGET... (in NATIVE_BUILD/bench) and, with
# WINE_RUN=1, the Windows bench host (WINDOWS_BUILD/bin) up to date with the
# sources, both optimised (a host left from an older checkout would measure
# that checkout's engine); sets NATIVE_HOST and WINDOWS_HOST. Needs ROOT, BUILD,
# NATIVE_BUILD, WINDOWS_BUILD and WINE_RUN. bench_wine_up makes the Wine
# prefix the Windows host runs in, engine_hosts runs both hosts, time_tool
# times one tool.
pelloquin_hosts() {
  NATIVE_HOST=$NATIVE_BUILD/bench/pelloquin_bench
  WINDOWS_HOST=$WINDOWS_BUILD/bin/pelloquin_bench.exe
  [ -f "$NATIVE_BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$NATIVE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$NATIVE_BUILD" --target "$@" >/dev/null
  if [ "$WINE_RUN" = 1 ]; then
    [ -f "$WINDOWS_BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$WINDOWS_BUILD" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release -DCODEC_PREFIX="$BUILD/codecs" >/dev/null
    cmake --build "$WINDOWS_BUILD" --target pelloquin_bench >/dev/null
  fi
}

# time_tool LABEL OUTDIR CMD...: empties OUTDIR, runs CMD (its output in
# $WORK/last.log, shown when it fails) and sets TOOL_WALL, TOOL_CPU (user +
# system, s), TOOL_RSS_MB (peak), TOOL_FILES and TOOL_BYTES (what CMD left in
# OUTDIR, temporary files aside) and TOOL_KB (KiB a file). Needs WORK.
time_tool() {
  local label=$1 out=$2; shift 2
  rm -rf "$out"; mkdir -p "$out"
  local t="$WORK/time.txt" wall user sys rss
  if ! /usr/bin/time -f '%e %U %S %M' -o "$t" "$@" >"$WORK/last.log" 2>&1; then
    echo "  $label failed:"; tail -n 3 "$WORK/last.log" | sed 's/^/    /'
  fi
  read -r wall user sys rss < <(tail -n 1 "$t") || { wall=0 user=0 sys=0 rss=0; }
  TOOL_WALL=$wall TOOL_RSS_MB=$((rss / 1024))
  TOOL_CPU=$(awk -v a="$user" -v b="$sys" 'BEGIN { print a + b }')
  TOOL_FILES=$(find "$out" -maxdepth 1 -type f ! -name '*~*' | wc -l)
  TOOL_BYTES=$(find "$out" -maxdepth 1 -type f ! -name '*~*' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  TOOL_KB=$(awk -v b="$TOOL_BYTES" -v n="$TOOL_FILES" 'BEGIN { print n ? b / n / 1024 : 0 }')
}

# bench_wine_up NAME: with WINE_RUN=1, the benches' own Wine prefix
# (scripts/wine-env.sh), ended when the script exits; when it cannot be made,
# a note from NAME and WINE_RUN=0 (the Windows engine is left out).
bench_wine_up() {
  [ "$WINE_RUN" = 1 ] || return 0
  # shellcheck source=../scripts/wine-env.sh
  . "$ROOT/scripts/wine-env.sh"
  if wine_env_up pelloquin-bench >/dev/null 2>&1; then
    trap wine_env_down EXIT
  else
    echo "$1: the Wine prefix could not be set up; the Windows engine is left out" >&2
    WINE_RUN=0
  fi
}

# engine_hosts KEY LABEL OUT IN PERCENT PNGLEVEL: the engine on the folder
# IN at PERCENT (JPEG quality 80, that PNG level, compress ticked), natively
# into OUT-native and, with WINE_RUN=1, under Wine into OUT-wine, each timed
# by the script's own run KEY TOOL OUTDIR CMD... as "pelloquin native" and
# "pelloquin.exe (Wine)", LABEL after them.
engine_hosts() {
  local key=$1 label=$2 out=$3 in=$4 pct=$5 level=$6
  run "$key" "pelloquin native$label" "$out-native" "$NATIVE_HOST" "$in" "$out-native" "$pct" 80 "$level" 1
  if [ "$WINE_RUN" = 1 ]; then
    run "$key" "pelloquin.exe (Wine)$label" "$out-wine" /usr/lib/wine/wine64 "$WINDOWS_HOST" \
      "$($WINE winepath -w "$in")" "$($WINE winepath -w "$out-wine")" "$pct" 80 "$level" 1
  fi
}
