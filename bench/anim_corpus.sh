#!/usr/bin/env bash
# anim_corpus.sh OUTDIR COUNT: the animated GIFs of the image benchmarks,
# drawn with ImageMagick (nothing is downloaded), written once into OUTDIR
# as a000.gif, a001.gif, ...: 480x270 with 30 frames each (a red disc moving
# over a plasma, 128 colours, 0.08 s a frame, looping), two drawn at a time.
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/scripts/require.sh"
require convert imagemagick xargs findutils
OUT=$1 COUNT=$2
mkdir -p "$OUT"
make_gif() {  # INDEX: animated GIF number INDEX
  local i=$1 out; out=$(printf '%s/a%03d.gif' "$OUT" "$i")
  [ -f "$out" ] && return 0
  local args=() k x y
  for k in $(seq 0 29); do
    x=$(( 40 + (k * 13 + i * 7) % 400 )); y=$(( 60 + (k * 11 + i * 5) % 150 ))
    args+=( \( -clone 0 -fill '#ff2010' -draw "circle $x,$y $((x + 28)),$y" \) )
  done
  convert -size 480x270 -seed "$((i + 1))" plasma:fractal -blur 0x1 "${args[@]}" -delete 0 -set delay 8 -loop 0 \
    +dither -colors 128 +remap "$out.tmp.gif" && mv "$out.tmp.gif" "$out"
}
export -f make_gif; export OUT
seq 0 $((COUNT - 1)) | xargs -P2 -I{} bash -c 'make_gif {}'
