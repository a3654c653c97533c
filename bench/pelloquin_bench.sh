#!/usr/bin/env bash
# Image engine benchmark: a folder of 4000x3000 photos converted to half size
# by the native engine, the Windows engine under Wine, vips (one process per
# file, two at a time), ImageMagick mogrify and GraphicsMagick, writing JPEG
# quality 80, PNG level 6 and TIFF LZW. Prints wall and CPU time, peak memory
# and PSNR against a common reference: ImageMagick's exact area average
# (-scale 50%) of each source.
#
#   bench/pelloquin_bench.sh [--files N] [--side-files N] [--formats "jpeg png tiff"] [--no-wine]
#     --files N        JPEG photos (default 20; 100 for the full run)
#     --side-files N   PNG and TIFF photos (default 5; they are 20-40 MB each)
#
# The photos are generated once with ImageMagick and kept in
# $BUILD/bench-data/pelloquin. The engine hosts come from NATIVE_BUILD and
# WINDOWS_BUILD (default $BUILD/native and $BUILD/windows), built here if
# missing. Peak memory of the per-file tools is that of their largest process.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
NATIVE_BUILD=${NATIVE_BUILD:-$BUILD/native}
WINDOWS_BUILD=${WINDOWS_BUILD:-$BUILD/windows}
FILES=20 SIDE_FILES=5 FORMATS="jpeg png tiff" WINE_RUN=1 PSNR_FILES=3
while [ $# -gt 0 ]; do
  case $1 in
    --files) FILES=$2; shift 2 ;;
    --side-files) SIDE_FILES=$2; shift 2 ;;
    --formats) FORMATS=$2; shift 2 ;;
    --no-wine) WINE_RUN=0; shift ;;
    *) echo "usage: $0 [--files N] [--side-files N] [--formats \"jpeg png tiff\"] [--no-wine]" >&2; exit 2 ;;
  esac
done
for tool in convert compare mogrify gm vips /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "pelloquin_bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

DATA=$BUILD/bench-data/pelloquin
WORK=$BUILD/bench-work/pelloquin
mkdir -p "$DATA/base" "$DATA/jpeg" "$DATA/png" "$DATA/tiff" "$WORK"

# ---- the engine hosts ---------------------------------------------------------
NATIVE_HOST=$NATIVE_BUILD/bench/pelloquin_bench
WINDOWS_HOST=$WINDOWS_BUILD/bin/pelloquin_bench.exe
if [ ! -x "$NATIVE_HOST" ]; then
  [ -f "$NATIVE_BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$NATIVE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$NATIVE_BUILD" --target pelloquin_bench >/dev/null
fi
if [ $WINE_RUN = 1 ] && [ ! -f "$WINDOWS_HOST" ]; then
  [ -f "$WINDOWS_BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$WINDOWS_BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release -DCODEC_PREFIX="$BUILD/codecs" >/dev/null
  cmake --build "$WINDOWS_BUILD" --target pelloquin_bench >/dev/null
fi

# ---- the photos -----------------------------------------------------------------
# Four plasma landscapes with grain; each photo is one of them rolled and
# mirrored differently, so no two files are alike. 4:2:0 chroma like a
# camera's (ImageMagick keeps a source's sampling when it writes JPEG).
for s in 1 2 3 4; do
  [ -f "$DATA/base/base$s.png" ] && continue
  echo "generating base image $s"
  convert -size 4000x3000 -seed $s plasma:fractal -blur 0x0.8 -attenuate 0.35 +noise Gaussian "$DATA/base/base$s.png"
done
make_photo() {  # INDEX: the JPEG photo number INDEX
  local i=$1 name; name=$(printf 'p%03d' "$i")
  [ -f "$DATA/jpeg/$name.jpg" ] && return 0
  local flip=""; [ $(( (i / 4) % 2 )) = 1 ] && flip=-flop
  convert "$DATA/base/base$(( i % 4 + 1 )).png" -roll +$(( i * 373 % 4000 ))+$(( i * 211 % 3000 )) $flip \
    -sampling-factor 2x2 -quality 90 "$DATA/jpeg/$name.tmp.jpg" && mv "$DATA/jpeg/$name.tmp.jpg" "$DATA/jpeg/$name.jpg"
}
export -f make_photo; export DATA
missing=0
for i in $(seq 0 $((FILES - 1))); do [ -f "$DATA/jpeg/$(printf 'p%03d' "$i").jpg" ] || missing=$((missing + 1)); done
if [ $missing -gt 0 ]; then
  echo "generating $missing JPEG photos (cached for later runs)"
  seq 0 $((FILES - 1)) | xargs -P2 -I{} bash -c 'make_photo {}'
fi
for i in $(seq 0 $((SIDE_FILES - 1))); do
  name=$(printf 'p%03d' "$i")
  make_photo "$i"
  [ -f "$DATA/png/$name.png" ] || convert "$DATA/jpeg/$name.jpg" "$DATA/png/$name.png"
  [ -f "$DATA/tiff/$name.tif" ] || convert "$DATA/jpeg/$name.jpg" -compress LZW "$DATA/tiff/$name.tif"
done

# ---- one input folder per format, with exactly the files of this run --------------
stage() {  # FORMAT COUNT: $WORK/in-FORMAT holds links to the first COUNT photos
  local f=$1 n=$2 ext; ext=$(case $f in jpeg) echo jpg ;; png) echo png ;; tiff) echo tif ;; esac)
  rm -rf "$WORK/in-$f"; mkdir -p "$WORK/in-$f"
  for i in $(seq 0 $((n - 1))); do ln -s "$DATA/$f/$(printf 'p%03d' "$i").$ext" "$WORK/in-$f/"; done
  # The same reference for every tool: the exact area average of the source.
  mkdir -p "$WORK/ref-$f"
  for i in $(seq 0 $((PSNR_FILES < n ? PSNR_FILES - 1 : n - 1))); do
    local name; name=$(printf 'p%03d' "$i")
    [ -f "$WORK/ref-$f/$name.png" ] || convert "$DATA/$f/$name.$ext" -scale 50% "$WORK/ref-$f/$name.png"
  done
  cat "$WORK/in-$f"/* >/dev/null  # warm the page cache for every tool alike
}

psnr_of() {  # FORMAT OUTDIR: mean PSNR of the first outputs against the reference
  local f=$1 out=$2 sum=0 n=0 ext
  ext=$(case $f in jpeg) echo jpg ;; png) echo png ;; tiff) echo tif ;; esac)
  for ref in "$WORK/ref-$f"/*.png; do
    local name; name=$(basename "$ref" .png)
    [ -f "$out/$name.$ext" ] || continue
    local v; v=$(compare -metric PSNR "$out/$name.$ext" "$ref" null: 2>&1 || true)
    case $v in inf*) v=99 ;; ''|*[!0-9.]*) continue ;; esac
    sum=$(awk -v a="$sum" -v b="$v" 'BEGIN { print a + b }'); n=$((n + 1))
  done
  if [ $n -gt 0 ]; then awk -v a="$sum" -v n="$n" 'BEGIN { printf "%.2f", a / n }'; else echo "n/a"; fi
}

ROWS=()
run() {  # FORMAT LABEL OUTDIR CMD...: times one tool
  local f=$1 label=$2 out=$3; shift 3
  rm -rf "$out"; mkdir -p "$out"
  local t="$WORK/time.txt"
  if ! /usr/bin/time -f '%e %U %S %M' -o "$t" "$@" >"$WORK/last.log" 2>&1; then
    echo "  $label failed:"; tail -n 3 "$WORK/last.log" | sed 's/^/    /'
  fi
  read -r wall user sys rss < <(tail -n 1 "$t") || { wall=0 user=0 sys=0 rss=0; }
  local files; files=$(find "$out" -maxdepth 1 -type f ! -name '*~*' | wc -l)
  local cpu; cpu=$(awk -v a="$user" -v b="$sys" 'BEGIN { print a + b }')
  local line; line=$(printf '%-5s %-24s %8.2f %8.2f %9.0f %8s %6s' "$f" "$label" "$wall" "$cpu" "$((rss / 1024))" "$(psnr_of "$f" "$out")" "$files")
  echo "$line"; ROWS+=("$line")
}

if [ $WINE_RUN = 1 ]; then
  # shellcheck source=../scripts/wine-env.sh
  . "$ROOT/scripts/wine-env.sh"
  if wine_env_up pelloquin-bench >/dev/null 2>&1; then
    trap wine_env_down EXIT
  else
    echo "pelloquin_bench: the Wine prefix could not be set up; the Windows engine is left out" >&2
    WINE_RUN=0
  fi
fi

echo
printf '%-5s %-24s %8s %8s %9s %8s %6s\n' fmt tool "wall s" "cpu s" "peak MB" "PSNR dB" files
for f in $FORMATS; do
  n=$([ "$f" = jpeg ] && echo "$FILES" || echo "$SIDE_FILES")
  stage "$f" "$n"
  in=$WORK/in-$f
  case $f in
    jpeg) vopt='[Q=80]' imq=80 ;;
    png) vopt='[compression=6]' imq=65 ;;  # ImageMagick/GM: zlib level 6, adaptive filter
    tiff) vopt='[compression=lzw]' imq=80 ;;
  esac
  imc=(); [ "$f" = tiff ] && imc=(-compress LZW)
  run "$f" "pelloquin native" "$WORK/out-$f-native" "$NATIVE_HOST" "$in" "$WORK/out-$f-native" 50 80 6 1
  if [ $WINE_RUN = 1 ]; then
    run "$f" "pelloquin.exe (Wine)" "$WORK/out-$f-wine" /usr/lib/wine/wine64 "$WINDOWS_HOST" \
      "$(winepath -w "$in")" "$(winepath -w "$WORK/out-$f-wine")" 50 80 6 1
  fi
  run "$f" "vips resize -P2" "$WORK/out-$f-vips" bash -c \
    "cd '$in' && ls | xargs -P2 -I{} vips resize {} '$WORK/out-$f-vips/{}$vopt' 0.5"
  run "$f" "vips thumbnail -P2" "$WORK/out-$f-vipsthumb" bash -c \
    "cd '$in' && ls | xargs -P2 -I{} vips thumbnail {} '$WORK/out-$f-vipsthumb/{}$vopt' 2000 --height 1500"
  run "$f" "mogrify -resize" "$WORK/out-$f-mogrify" mogrify -path "$WORK/out-$f-mogrify" -resize 50% -quality $imq "${imc[@]}" "$in"/*
  run "$f" "mogrify -scale" "$WORK/out-$f-scale" mogrify -path "$WORK/out-$f-scale" -scale 50% -quality $imq "${imc[@]}" "$in"/*
  run "$f" "gm mogrify -resize" "$WORK/out-$f-gm" bash -c \
    "cd '$in' && gm mogrify -output-directory '$WORK/out-$f-gm' -resize 50% -quality $imq ${imc[*]} *"
done

echo
echo "$(nproc) logical processors; the engine runs at most that many conversions at once."
echo "A decoded 4000x3000 photo is 36 MB (24-bit); the engine decodes JPEG at half size when"
echo "the target allows (9 MB). PSNR: mean over the first $PSNR_FILES outputs against -scale 50% of the source."
