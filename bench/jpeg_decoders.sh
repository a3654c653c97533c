#!/usr/bin/env bash
# Do the engine's JPEGs decode everywhere? The JPEG writer (native engine,
# bench/pelloquin_convert) writes a corpus of pictures at qualities 1 to 100:
# sizes from 1x1 up, that end inside a block or an MCU, around the size
# where the files turn progressive, a picture with alpha (composed over
# white), and photos when the sharp bench has fetched them. Each file is then
# decoded by libjpeg-turbo (djpeg), ImageMagick and headless Chromium (the
# files in <img> elements of a page served by python3's http.server on
# 127.0.0.1, each drawn to a canvas): the three must agree on the size and
# on the centre pixel. Prints the count per decoder and every disagreement;
# exit code 1 when there is one.
#   bench/jpeg_decoders.sh
# The engine host comes from NATIVE_BUILD (default $BUILD/native), built here
# if missing; the files go to $BUILD/bench-work/jpeg-decoders.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
NATIVE_BUILD=${NATIVE_BUILD:-$BUILD/native}
WINDOWS_BUILD=${WINDOWS_BUILD:-$BUILD/windows}
WINE_RUN=0
. "$ROOT/scripts/require.sh"
require convert imagemagick identify imagemagick djpeg libjpeg-turbo-progs chromium chromium python3 python3 \
        cmake cmake ninja ninja-build timeout coreutils
. "$ROOT/bench/pelloquin_hosts.sh"
pelloquin_hosts pelloquin_convert
CONVERT_HOST=$NATIVE_BUILD/bench/pelloquin_convert

WORK=$BUILD/bench-work/jpeg-decoders
rm -rf "$WORK"; mkdir -p "$WORK/png" "$WORK/jpg"
convert -size 1280x800 -seed 7 plasma:fractal -blur 0x1 "$WORK/base.png"
for size in 1x1 2x2 7x5 17x9 31x47 64x48 223x224 250x200 333x251 1003x51 5000x8 1280x800; do
  convert "$WORK/base.png" -resize "$size!" "PNG24:$WORK/png/s$size.png"
done
convert -size 400x300 xc:none -fill '#c03020' -draw 'circle 200 150 200 30' "PNG32:$WORK/png/alpha.png"
for photo in "$BUILD"/bench-work/sharp/quality/ref/*.png; do
  [ -f "$photo" ] && cp "$photo" "$WORK/png/"
done
for q in 1 10 50 80 95 100; do
  pairs=()
  for f in "$WORK"/png/*.png; do pairs+=("$f" "$WORK/jpg/$(basename "$f" .png)-q$q.jpg"); done
  "$CONVERT_HOST" 100 "$q" 6 "${pairs[@]}"
done
files=("$WORK"/jpg/*.jpg)

# centre PATH: "WxH r,g,b" of a picture by ImageMagick (any format it reads)
centre() {
  identify -quiet -format '%w %h\n' "$1" | head -n 1 | {
    read -r w h
    convert -quiet "$1" -crop "1x1+$((w / 2))+$((h / 2))" \
      -format "${w}x${h} %[fx:int(255*r+0.5)],%[fx:int(255*g+0.5)],%[fx:int(255*b+0.5)]" info:
  }
}

# libjpeg-turbo and ImageMagick
declare -A DJPEG MAGICK CHROME
for f in "${files[@]}"; do
  n=$(basename "$f")
  if djpeg -outfile "$WORK/d.ppm" "$f" 2>"$WORK/djpeg.err"; then DJPEG[$n]=$(centre "$WORK/d.ppm"); else DJPEG[$n]="error: $(head -c 200 "$WORK/djpeg.err")"; fi
  MAGICK[$n]=$(centre "$f" 2>&1 || echo error)
done

# Chromium: every file an <img>; at load each is drawn and its centre read.
{
  echo '<!doctype html><html><body><pre id="out"></pre>'
  for f in "${files[@]}"; do echo "<img src=\"jpg/$(basename "$f")\">"; done
  cat <<'EOF'
<script>
window.onload = () => {
  const lines = [];
  for (const img of document.images) {
    const name = img.getAttribute("src").slice(4);
    if (!img.complete || !img.naturalWidth) { lines.push(name + " error"); continue; }
    const c = document.createElement("canvas");
    c.width = img.naturalWidth; c.height = img.naturalHeight;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const p = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
    lines.push(name + " " + c.width + "x" + c.height + " " + p[0] + "," + p[1] + "," + p[2]);
  }
  document.getElementById("out").textContent = lines.join("\n") + "\nDONE";
};
</script></body></html>
EOF
} >"$WORK/index.html"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$WORK" >"$WORK/http.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.1
done
profile=$(mktemp -d "$WORK/profile.XXXXXX")
sandbox=(); [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)  # the sandbox cannot start as root
timeout 120 chromium --headless "${sandbox[@]}" --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$profile" --virtual-time-budget=30000 \
  --dump-dom "http://127.0.0.1:$port/" >"$WORK/chromium.html" 2>"$WORK/chromium.err" || true
rm -rf "$profile"
while read -r n rest; do CHROME[$n]=$rest; done < <(
  sed -n '/<pre id="out">/,/DONE/p' "$WORK/chromium.html" | sed 's/.*<pre id="out">//' | grep -a '\.jpg ')

bad=0 ok_d=0 ok_m=0 ok_c=0
for f in "${files[@]}"; do
  n=$(basename "$f")
  expect=$(identify -quiet -format '%wx%h' "$f" 2>/dev/null || echo '?')
  d=${DJPEG[$n]:-none} m=${MAGICK[$n]:-none} c=${CHROME[$n]:-none}
  [ "${d%% *}" = "$expect" ] && ok_d=$((ok_d + 1))
  [ "${m%% *}" = "$expect" ] && ok_m=$((ok_m + 1))
  [ "${c%% *}" = "$expect" ] && ok_c=$((ok_c + 1))
  if [ "$d" != "$m" ] || [ "$m" != "$c" ] || [ "${m%% *}" != "$expect" ]; then
    echo "  $n: libjpeg-turbo '$d', ImageMagick '$m', Chromium '$c'"
    bad=$((bad + 1))
  fi
done
echo "${#files[@]} JPEGs of the engine ($(ls "$WORK"/png | wc -l) pictures x qualities 1 10 50 80 95 100):"
echo "  decoded at their size: libjpeg-turbo $ok_d, ImageMagick $ok_m, Chromium $ok_c;" \
     "disagreements on size or centre pixel: $bad"
echo "  progressive: $(for f in "${files[@]}"; do identify -quiet -format '%[interlace]\n' "$f"; done | grep -c JPEG)," \
     "baseline: $(for f in "${files[@]}"; do identify -quiet -format '%[interlace]\n' "$f"; done | grep -c None)"
[ $bad = 0 ]
