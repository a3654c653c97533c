#!/usr/bin/env bash
# Image engine benchmark: a folder of 4000x3000 photos converted to half size
# by the native engine, the Windows engine under Wine, vips (one process per
# file, two at a time), ImageMagick mogrify and GraphicsMagick, writing JPEG
# quality 80, PNG level 6, TIFF LZW and GIF; and screen graphics (screens,
# diagrams, a chart, a logo with alpha: bench/png_corpus.sh) written again
# as PNG at full size. PNG is also written at level 9 against ImageMagick's
# -quality 95 (zlib 9, adaptive filters). Prints wall and CPU time, peak
# memory, output size per file and PSNR against a common reference:
# ImageMagick's exact area average (-scale 50%) of each photo, the screen
# graphics themselves (over white). Then the PNG level ladder of the engine
# (bytes and processor time per level, filtering apart) and the PNG goals
# side by side. The format jpeg-meta is the JPEG photos again, each carrying
# an Adobe RGB profile and an EXIF block (as cameras and editors write them),
# through the engine hosts only: what carrying metadata costs.
#
#   bench/pelloquin_bench.sh [--files N] [--side-files N] [--formats "jpeg jpeg-meta png tiff gif screen"] [--no-wine]
#     --files N        JPEG photos (default 20; 100 for the full run)
#     --side-files N   PNG, TIFF and GIF photos (default 5; 20-40 MB each)
#
# The photos are generated once with ImageMagick and kept in
# $BUILD/bench-data/pelloquin. The engine hosts come from NATIVE_BUILD and
# WINDOWS_BUILD (default $BUILD/native and $BUILD/windows), built here if
# missing. BASELINE_HOST (optional): another build's native pelloquin_bench,
# timed as "baseline native" in every format (the engine before a change).
# Peak memory of the per-file tools is that of their largest process.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
NATIVE_BUILD=${NATIVE_BUILD:-$BUILD/native}
WINDOWS_BUILD=${WINDOWS_BUILD:-$BUILD/windows}
FILES=20 SIDE_FILES=5 FORMATS="jpeg jpeg-meta png tiff gif screen" WINE_RUN=1 PSNR_FILES=3
BASELINE_HOST=${BASELINE_HOST:-}
while [ $# -gt 0 ]; do
  case $1 in
    --files) FILES=$2; shift 2 ;;
    --side-files) SIDE_FILES=$2; shift 2 ;;
    --formats) FORMATS=$2; shift 2 ;;
    --no-wine) WINE_RUN=0; shift ;;
    *) echo "usage: $0 [--files N] [--side-files N] [--formats \"jpeg jpeg-meta png tiff gif screen\"] [--no-wine]" >&2; exit 2 ;;
  esac
done
. "$ROOT/scripts/require.sh"
require convert imagemagick compare imagemagick mogrify imagemagick gm graphicsmagick vips libvips-tools \
        fc-match fontconfig exiftool libimage-exiftool-perl /usr/bin/time time awk mawk cmake cmake \
        ninja ninja-build uptime procps nproc coreutils

DATA=$BUILD/bench-data/pelloquin
WORK=$BUILD/bench-work/pelloquin
mkdir -p "$DATA/base" "$DATA/jpeg" "$DATA/jpeg-meta" "$DATA/png" "$DATA/tiff" "$DATA/gif" "$WORK"

# ---- the engine hosts ---------------------------------------------------------
. "$ROOT/bench/pelloquin_hosts.sh"
pelloquin_hosts pelloquin_bench pelloquin_png_ladder
NATIVE_LADDER=$NATIVE_BUILD/bench/pelloquin_png_ladder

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
# The same photos with an Adobe RGB profile and an EXIF block (date, camera,
# GPS, size, orientation 1).
case " $FORMATS " in *" jpeg-meta "*)
  for i in $(seq 0 $((FILES - 1))); do
    name=$(printf 'p%03d' "$i")
    [ -f "$DATA/jpeg-meta/$name.jpg" ] && continue
    exiftool -q -q -o "$DATA/jpeg-meta/$name.tmp.jpg" '-ICC_Profile<=/usr/share/color/icc/colord/AdobeRGB1998.icc' \
      -DateTimeOriginal='2024:06:01 12:00:00' -Model='Bench Camera' -GPSLatitude=48.8566 -GPSLatitudeRef=N \
      -GPSLongitude=2.3522 -GPSLongitudeRef=E -Orientation#=1 -ExifImageWidth=4000 -ExifImageHeight=3000 \
      "$DATA/jpeg/$name.jpg"
    mv "$DATA/jpeg-meta/$name.tmp.jpg" "$DATA/jpeg-meta/$name.jpg"
  done ;;
esac
for i in $(seq 0 $((SIDE_FILES - 1))); do
  name=$(printf 'p%03d' "$i")
  make_photo "$i"
  [ -f "$DATA/png/$name.png" ] || convert "$DATA/jpeg/$name.jpg" "$DATA/png/$name.png"
  [ -f "$DATA/tiff/$name.tif" ] || convert "$DATA/jpeg/$name.jpg" -compress LZW "$DATA/tiff/$name.tif"
  case " $FORMATS " in *" gif "*)
    [ -f "$DATA/gif/$name.gif" ] || convert "$DATA/jpeg/$name.jpg" "$DATA/gif/$name.gif" ;;
  esac
done
# Screen graphics: drawn once.
bash "$ROOT/bench/png_corpus.sh" "$DATA/screen"

# ---- one input folder per format, with exactly the files of this run --------------
ext_of() { case $1 in jpeg|jpeg-meta) echo jpg ;; png|screen) echo png ;; tiff) echo tif ;; gif) echo gif ;; esac; }
stage() {  # FORMAT COUNT: $WORK/in-FORMAT holds links to the first COUNT photos (all screen graphics)
  local f=$1 n=$2 ext; ext=$(ext_of "$f")
  rm -rf "$WORK/in-$f"; mkdir -p "$WORK/in-$f" "$WORK/ref-$f"
  if [ "$f" = screen ]; then
    ln -s "$DATA/screen/"*.png "$WORK/in-$f/"
    # The reference: the picture itself, over white as the engine decodes it.
    local src
    for src in "$DATA/screen/"*.png; do
      [ -f "$WORK/ref-$f/$(basename "$src")" ] || convert "$src" -background white -flatten "$WORK/ref-$f/$(basename "$src")"
    done
  else
    for i in $(seq 0 $((n - 1))); do ln -s "$DATA/$f/$(printf 'p%03d' "$i").$ext" "$WORK/in-$f/"; done
    # The same reference for every tool: the exact area average of the source.
    for i in $(seq 0 $((PSNR_FILES < n ? PSNR_FILES - 1 : n - 1))); do
      local name; name=$(printf 'p%03d' "$i")
      [ -f "$WORK/ref-$f/$name.png" ] || convert "$DATA/$f/$name.$ext" -scale 50% "$WORK/ref-$f/$name.png"
    done
  fi
  cat "$WORK/in-$f"/* >/dev/null  # warm the page cache for every tool alike
}

psnr_of() {  # FORMAT OUTDIR: mean PSNR of the outputs against the references (alpha over white)
  local f=$1 out=$2 sum=0 n=0 ext; ext=$(ext_of "$f")
  for ref in "$WORK/ref-$f"/*.png; do
    local name; name=$(basename "$ref" .png)
    [ -f "$out/$name.$ext" ] || continue
    local v; v=$(convert "$out/$name.$ext[0]" -background white -flatten png:- | compare -metric PSNR png:- "$ref" null: 2>&1 || true)
    case $v in inf*) v=99 ;; ''|*[!0-9.]*) continue ;; esac
    sum=$(awk -v a="$sum" -v b="$v" 'BEGIN { print a + b }'); n=$((n + 1))
  done
  if [ $n -gt 0 ]; then awk -v a="$sum" -v n="$n" 'BEGIN { printf "%.2f", a / n }'; else echo "n/a"; fi
}

ROWS=()
declare -A WALL BYTES
run() {  # FORMAT LABEL OUTDIR CMD...: times one tool
  local f=$1 label=$2 out=$3; shift 3
  time_tool "$label" "$out" "$@"
  local line; line=$(printf '%-9s %-26s %8.2f %8.2f %9.0f %10.0f %8s %6s' "$f" "$label" "$TOOL_WALL" "$TOOL_CPU" \
    "$TOOL_RSS_MB" "$TOOL_KB" "$(psnr_of "$f" "$out")" "$TOOL_FILES")
  echo "$line"; ROWS+=("$line")
  WALL[$f|$label]=$TOOL_WALL BYTES[$f|$label]=$TOOL_BYTES
}

bench_wine_up pelloquin_bench

echo
printf '%-9s %-26s %8s %8s %9s %10s %8s %6s\n' fmt tool "wall s" "cpu s" "peak MB" "KB/file" "PSNR dB" files
for f in $FORMATS; do
  n=$(case $f in jpeg*) echo "$FILES" ;; *) echo "$SIDE_FILES" ;; esac)
  stage "$f" "$n"
  in=$WORK/in-$f
  pct=50 resize=(-resize 50%) scale=(-scale 50%) same=""
  [ "$f" = screen ] && pct=100 resize=() scale=() same=" (same size)"
  case $f in
    jpeg*) vopt='[Q=80]' imq=80 ;;
    png|screen) vopt='[compression=6]' imq=65 ;;  # ImageMagick/GM: zlib level 6, adaptive filter
    tiff) vopt='[compression=lzw]' imq=80 ;;
    gif) vopt='' imq=80 ;;
  esac
  imc=(); [ "$f" = tiff ] && imc=(-compress LZW)
  engine_hosts "$f" "" "$WORK/out-$f" "$in" $pct 6
  if [ -n "$BASELINE_HOST" ]; then
    run "$f" "baseline native" "$WORK/out-$f-baseline" "$BASELINE_HOST" "$in" "$WORK/out-$f-baseline" $pct 80 6 1
  fi
  [ "$f" = jpeg-meta ] && continue  # the peers' part is the jpeg rows
  if [ "$f" = screen ]; then
    run "$f" "vips copy -P2" "$WORK/out-$f-vips" bash -c \
      "cd '$in' && ls | xargs -P2 -I{} vips copy {} '$WORK/out-$f-vips/{}$vopt'"
  else
    run "$f" "vips resize -P2" "$WORK/out-$f-vips" bash -c \
      "cd '$in' && ls | xargs -P2 -I{} vips resize {} '$WORK/out-$f-vips/{}$vopt' 0.5"
    run "$f" "vips thumbnail -P2" "$WORK/out-$f-vipsthumb" bash -c \
      "cd '$in' && ls | xargs -P2 -I{} vips thumbnail {} '$WORK/out-$f-vipsthumb/{}$vopt' 2000 --height 1500"
  fi
  run "$f" "mogrify${resize[0]:+ ${resize[0]}}$same" "$WORK/out-$f-mogrify" mogrify -path "$WORK/out-$f-mogrify" "${resize[@]}" -quality $imq "${imc[@]}" "$in"/*
  [ "$f" = screen ] || run "$f" "mogrify -scale" "$WORK/out-$f-scale" mogrify -path "$WORK/out-$f-scale" "${scale[@]}" -quality $imq "${imc[@]}" "$in"/*
  run "$f" "gm mogrify${resize[0]:+ ${resize[0]}}$same" "$WORK/out-$f-gm" bash -c \
    "cd '$in' && gm mogrify -output-directory '$WORK/out-$f-gm' ${resize[*]} -quality $imq ${imc[*]} *"
  if [ "$f" = png ] || [ "$f" = screen ]; then  # the smallest PNG each can write
    engine_hosts "$f" " level 9" "$WORK/out-$f-l9" "$in" $pct 9
    run "$f" "mogrify -quality 95" "$WORK/out-$f-mogrify95" mogrify -path "$WORK/out-$f-mogrify95" "${resize[@]}" -quality 95 "$in"/*
    # -resize smooths (fewer bytes); -scale gives about the engine's pixels.
    [ "$f" = png ] && run "$f" "mogrify -scale -quality 95" "$WORK/out-$f-scale95" mogrify -path "$WORK/out-$f-scale95" \
      "${scale[@]}" -quality 95 "$in"/*
  fi
done

echo
echo "$(nproc) logical processors; the engine runs at most that many conversions at once."
echo "A decoded 4000x3000 photo is 36 MB (24-bit); the engine decodes JPEG at half size when"
echo "the target allows (9 MB). PSNR: mean over the first $PSNR_FILES outputs against -scale 50% of the source;"
echo "screen graphics: all outputs against the source over white (99 = identical)."

# ---- the PNG level ladder and the PNG goals ---------------------------------------------
case " $FORMATS " in *" png "*|*" screen "*)
  echo
  echo "PNG level ladder of the engine (native, in memory; photos halved as in the batch):"
  for f in png screen; do
    case " $FORMATS " in *" $f "*) ;; *) continue ;; esac
    echo "-- $([ $f = png ] && echo photos || echo 'screen graphics')"
    if [ $f = png ]; then "$NATIVE_LADDER" --half "$WORK/in-png"/*; else "$NATIVE_LADDER" "$WORK/in-screen"/*; fi
  done
  has() { case " $FORMATS " in *" $1 "*) return 0 ;; esac; return 1; }
  ratio() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "n/a" }'; }
  sum() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { print a + b }'; }
  goal() {  # FORMAT ENGINE-LABEL PEER-LABEL...: wall and bytes of the engine's row against the peers'
    local f=$1 e=$2 peer
    [ -n "${WALL[$f|$e]:-}" ] || return 0
    for peer in "${@:3}"; do
      [ -n "${WALL[$f|$peer]:-}" ] || continue
      printf '  %-6s %-28s wall %sx, bytes %sx of %s\n' "$f" "$e" "$(ratio "${WALL[$f|$e]}" "${WALL[$f|$peer]}")" \
        "$(ratio "${BYTES[$f|$e]}" "${BYTES[$f|$peer]}")" "$peer"
    done
  }
  echo
  echo "PNG goals (ratios of the rows above: wall time, total output bytes):"
  for e in "pelloquin native" "pelloquin.exe (Wine)"; do
    if has png; then
      goal png "$e" "vips resize -P2" "baseline native"
      goal png "$e level 9" "mogrify -quality 95" "mogrify -scale -quality 95"
    fi
    if has screen; then
      goal screen "$e" "vips copy -P2" "mogrify (same size)" "baseline native"
      goal screen "$e level 9" "mogrify -quality 95"
    fi
    if has png && has screen && [ -n "${BYTES[png|$e level 9]:-}" ]; then
      printf '  whole corpus, %s level 9: %s bytes in %s s; mogrify -quality 95: %s bytes in %s s\n' "$e" \
        "$(sum "${BYTES[png|$e level 9]}" "${BYTES[screen|$e level 9]:-0}")" \
        "$(sum "${WALL[png|$e level 9]}" "${WALL[screen|$e level 9]:-0}")" \
        "$(sum "${BYTES[png|mogrify -quality 95]:-0}" "${BYTES[screen|mogrify -quality 95]:-0}")" \
        "$(sum "${WALL[png|mogrify -quality 95]:-0}" "${WALL[screen|mogrify -quality 95]:-0}")"
    fi
  done ;;
esac
echo
echo "load: $(uptime)"
