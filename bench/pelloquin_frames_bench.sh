#!/usr/bin/env bash
# Transparency and animation benchmark of the image engine, halving two
# corpora drawn with ImageMagick (nothing is downloaded):
#   anim   animated GIFs of 480x270 with 30 frames each (a red disc moving
#          over a plasma, 128 colours): the engine (natively and under Wine)
#          against gifsicle --resize-fit (one process per file, one at a
#          time and two at a time) and mogrify -coalesce -resize 50%
#          -layers optimize. Time, peak memory, output size, the frames and
#          delays kept (gifsicle --info), and PSNR of every frame against
#          ImageMagick's exact area average of the coalesced frames (over
#          white).
#   logos  PNG logos and icons with alpha of 512 to 2048 pixels (red shapes,
#          hard and soft edges, transparent pixels stored as black): the
#          engine against vips resize and mogrify -resize 50%, all at zlib
#          level 6. Time, peak memory, output size and the fringe figure
#          (bench/pelloquin_fringe.cpp: 0 without a fringe).
#
#   bench/pelloquin_frames_bench.sh [--gifs N] [--logos N] [--corpora "anim logos"] [--no-wine]
#
# The corpora are kept in $BUILD/bench-data/pelloquin. The engine hosts
# come from NATIVE_BUILD and WINDOWS_BUILD (default $BUILD/native and
# $BUILD/windows), built here if missing. Times are
# only comparable within one run on an otherwise idle machine.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
NATIVE_BUILD=${NATIVE_BUILD:-$BUILD/native}
WINDOWS_BUILD=${WINDOWS_BUILD:-$BUILD/windows}
GIFS=40 LOGOS=24 CORPORA="anim logos" WINE_RUN=1 PSNR_FILES=3
while [ $# -gt 0 ]; do
  case $1 in
    --gifs) GIFS=$2; shift 2 ;;
    --logos) LOGOS=$2; shift 2 ;;
    --corpora) CORPORA=$2; shift 2 ;;
    --no-wine) WINE_RUN=0; shift ;;
    *) echo "usage: $0 [--gifs N] [--logos N] [--corpora \"anim logos\"] [--no-wine]" >&2; exit 2 ;;
  esac
done
. "$ROOT/scripts/require.sh"
require convert imagemagick compare imagemagick mogrify imagemagick gifsicle gifsicle vips libvips-tools \
        /usr/bin/time time awk mawk cmake cmake ninja ninja-build uptime procps nproc coreutils xargs findutils

DATA=$BUILD/bench-data/pelloquin
WORK=$BUILD/bench-work/pelloquin-frames
mkdir -p "$DATA/anim" "$DATA/logos" "$WORK"

. "$ROOT/bench/pelloquin_hosts.sh"
pelloquin_hosts pelloquin_bench pelloquin_fringe
FRINGE=$NATIVE_BUILD/bench/pelloquin_fringe

# ---- the corpora ------------------------------------------------------------------
make_logo() {  # INDEX: PNG logo number INDEX, a red shape of 512 to 2048 pixels
  local i=$1 out; out=$(printf '%s/logos/l%03d.png' "$DATA" "$i")
  [ -f "$out" ] && return 0
  local sizes=(512 768 1024 1536 2048) s h draw
  s=${sizes[$(( i % 5 ))]}; h=$(( s / 2 ))
  case $(( i % 4 )) in
    0) draw="circle $h,$h $h,$(( s / 10 ))" ;;
    1) draw="roundrectangle $(( s / 8 )),$(( s / 5 )) $(( s * 7 / 8 )),$(( s * 4 / 5 )) $(( s / 10 )),$(( s / 10 ))" ;;
    2) draw="polygon $h,$(( s / 12 )) $(( s * 61 / 100 )),$(( s * 38 / 100 )) $(( s * 92 / 100 )),$(( s * 38 / 100 )) $(( s * 67 / 100 )),$(( s * 58 / 100 )) $(( s * 78 / 100 )),$(( s * 90 / 100 )) $h,$(( s * 70 / 100 )) $(( s * 22 / 100 )),$(( s * 90 / 100 )) $(( s * 33 / 100 )),$(( s * 58 / 100 )) $(( s * 8 / 100 )),$(( s * 38 / 100 )) $(( s * 39 / 100 )),$(( s * 38 / 100 ))" ;;
    3) draw="ellipse $h,$h $(( s * 2 / 5 )),$(( s / 4 )) 0,360" ;;
  esac
  # Odd ones get a soft edge: alpha blurred under red, every transparent
  # pixel black again (as most editors store them).
  local soft=()
  [ $(( i % 2 )) = 1 ] && soft=(-background red -alpha background -channel A -blur "0x$(( s / 100 ))" +channel -background black -alpha background)
  convert -size "${s}x${s}" xc:none -fill red -stroke none -draw "$draw" "${soft[@]}" "PNG32:$out.tmp.png" && mv "$out.tmp.png" "$out"
}
export -f make_logo; export DATA
case " $CORPORA " in *" anim "*)
  echo "animated GIFs: $GIFS (generated once, cached)"
  bash "$ROOT/bench/anim_corpus.sh" "$DATA/anim" "$GIFS" ;;
esac
case " $CORPORA " in *" logos "*)
  echo "PNG logos: $LOGOS (generated once, cached)"
  seq 0 $((LOGOS - 1)) | xargs -P2 -I{} bash -c 'make_logo {}' ;;
esac

stage() {  # CORPUS COUNT EXT: $WORK/in-CORPUS holds links to the first COUNT files
  local c=$1 n=$2 ext=$3 prefix
  prefix=$([ "$c" = anim ] && echo a || echo l)
  rm -rf "$WORK/in-$c"; mkdir -p "$WORK/in-$c"
  for i in $(seq 0 $((n - 1))); do ln -s "$DATA/$c/$(printf '%s%03d' "$prefix" "$i").$ext" "$WORK/in-$c/"; done
  cat "$WORK/in-$c"/* >/dev/null  # warm the page cache for every tool alike
}

# ---- running ------------------------------------------------------------------------
ROWS=()
run() {  # CORPUS LABEL OUTDIR CMD...: times one tool
  local c=$1 label=$2 out=$3; shift 3
  time_tool "$label" "$out" "$@"
  local quality
  if [ "$c" = anim ]; then quality="$(psnr_frames "$out") $(frames_kept "$out")"; else quality=$(fringe_of "$out"); fi
  local line; line=$(printf '%-6s %-46s %8.2f %8.2f %9.0f %10.1f %6s %s' "$c" "$label" "$TOOL_WALL" "$TOOL_CPU" \
    "$TOOL_RSS_MB" "$TOOL_KB" "$TOOL_FILES" "$quality")
  echo "$line"; ROWS+=("$line")
}

# Mean PSNR over every frame of the first PSNR_FILES outputs against
# ImageMagick's exact area average of the coalesced source frames, both
# over white.
psnr_frames() {
  local out=$1 sum=0 n=0 f name k
  for f in $(ls "$WORK/in-anim" | head -n "$PSNR_FILES"); do
    name=$(basename "$f" .gif)
    [ -f "$out/$name.gif" ] || continue
    if [ ! -f "$WORK/ref-anim/$name-0.png" ]; then
      mkdir -p "$WORK/ref-anim"
      convert "$WORK/in-anim/$f" -coalesce -scale 50% -background white -alpha remove "$WORK/ref-anim/$name-%d.png"
    fi
    rm -f "$WORK/cmp-"*.png
    convert "$out/$name.gif" -coalesce -background white -alpha remove "$WORK/cmp-%d.png"
    for k in $(seq 0 29); do
      [ -f "$WORK/cmp-$k.png" ] || continue
      local v; v=$(compare -metric PSNR "$WORK/cmp-$k.png" "$WORK/ref-anim/$name-$k.png" null: 2>&1 || true)
      case $v in inf*) v=99 ;; ''|*[!0-9.]*) continue ;; esac
      sum=$(awk -v a="$sum" -v b="$v" 'BEGIN { print a + b }'); n=$((n + 1))
    done
  done
  if [ $n -gt 0 ]; then awk -v a="$sum" -v n="$n" 'BEGIN { printf "%.2f", a / n }'; else echo "n/a"; fi
}

# How many outputs keep all 30 frames, each with the 0.08 s delay, and loop.
frames_kept() {
  local out=$1 ok=0 f info
  for f in "$out"/*.gif; do
    [ -f "$f" ] || continue
    info=$(gifsicle --info "$f" 2>/dev/null || true)
    if echo "$info" | grep -q '30 images' && [ "$(echo "$info" | grep -c 'delay 0.08s')" = 30 ] &&
       echo "$info" | grep -q 'loop forever'; then ok=$((ok + 1)); fi
  done
  echo "$ok"
}

fringe_of() {
  local out=$1
  "$FRINGE" "$out"/*.png 2>/dev/null | awk '/^largest/ { print $2 }' || echo "n/a"
}

bench_wine_up pelloquin_frames_bench

echo
printf '%-6s %-46s %8s %8s %9s %10s %6s %s\n' corpus tool "wall s" "cpu s" "peak MB" "KB/file" files \
  "PSNR dB, files with all frames (anim) | fringe (logos)"
case " $CORPORA " in *" anim "*)
  stage anim "$GIFS" gif
  in=$WORK/in-anim
  engine_hosts anim "" "$WORK/out-anim" "$in" 50 6
  run anim "gifsicle --resize-fit, one at a time" "$WORK/out-anim-gifsicle" bash -c \
    "cd '$in' && for f in *.gif; do gifsicle --resize-fit 240x135 \"\$f\" -o '$WORK/out-anim-gifsicle'/\"\$f\" || exit 1; done"
  run anim "gifsicle --resize-fit -P2" "$WORK/out-anim-gifsicle2" bash -c \
    "cd '$in' && ls | xargs -P2 -I{} gifsicle --resize-fit 240x135 {} -o '$WORK/out-anim-gifsicle2/{}'"
  run anim "mogrify -coalesce -resize 50% -layers optimize" "$WORK/out-anim-mogrify" \
    mogrify -path "$WORK/out-anim-mogrify" -coalesce -resize 50% -layers optimize "$in"/*.gif ;;
esac
case " $CORPORA " in *" logos "*)
  stage logos "$LOGOS" png
  in=$WORK/in-logos
  engine_hosts logos "" "$WORK/out-logos" "$in" 50 6
  run logos "vips resize -P2" "$WORK/out-logos-vips" bash -c \
    "cd '$in' && ls | xargs -P2 -I{} vips resize {} '$WORK/out-logos-vips/{}[compression=6]' 0.5"
  run logos "mogrify -resize 50%" "$WORK/out-logos-mogrify" mogrify -path "$WORK/out-logos-mogrify" -resize 50% -quality 65 "$in"/*.png ;;
esac

echo
echo "$(nproc) logical processors; the engine runs at most that many conversions at once."
echo "anim: PSNR is the mean over every frame of the first $PSNR_FILES outputs; 'all frames' counts outputs"
echo "      that keep 30 frames, each delay 0.08 s, looping forever (gifsicle --info)."
echo "logos: the fringe is the largest 1 - r + g + b over pixels of alpha above 0.1 (0: none)."
echo "load: $(uptime)"
