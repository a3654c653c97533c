#!/usr/bin/env bash
# What survives a resize to half size in the image engine against its peers
# (`vips thumbnail`, `mogrify -resize`): for photos with an embedded Adobe RGB,
# CMYK or grey profile and photos with EXIF (date, camera, GPS, orientation),
# written as JPEG, PNG, TIFF, GIF and BMP, and for a broken profile and a
# broken EXIF block. Prints one table:
#   profile     kept (byte-identical), converted (none left, colours right),
#               dropped (none left: colours wrong, or a broken one gone),
#               other (a different one)
#   dE managed  mean CIEDE2000 of the output, read through its own profile and
#               orientation, against ImageMagick's conversion of the source to
#               sRGB at the output's size (-auto-orient -profile sRGB.icc -resize
#               WxH!; for the broken files, of the source without them)
#   dE colour   the same on the means of 8x8 blocks of both: the colours
#               themselves, without the differences that each tool's resampling
#               kernel, chroma subsampling and dithering make pixel by pixel
#   dE as sRGB  the same with the output's pixels taken as sRGB, as a viewer
#               without colour management (and every GIF or BMP viewer) shows them
#   EXIF        DateTimeOriginal, Model, GPS latitude present (d m g; - absent)
#   orient      the orientation tag, and whether the pixels stand upright
#   EXIF size   PixelX/YDimension: ok (the output's size), stale, or -
#
#   bench/pelloquin_meta_table.sh
# Needs the native engine host and the probe (built here if missing in
# $BUILD/native), ImageMagick, vips, exiftool and python3.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
NATIVE_BUILD=${NATIVE_BUILD:-$BUILD/native}
. "$ROOT/scripts/require.sh"
require convert imagemagick identify imagemagick mogrify imagemagick vips libvips-tools \
        exiftool libimage-exiftool-perl python3 python3 cmp diffutils awk mawk cmake cmake ninja ninja-build
ICC=/usr/share/color/icc
SRGB=$ICC/colord/sRGB.icc ADOBE=$ICC/colord/AdobeRGB1998.icc GREY=$ICC/Gray.icc CMYK=$ICC/ghostscript/default_cmyk.icc
for f in "$SRGB" "$ADOBE" "$GREY" "$CMYK"; do [ -f "$f" ] || { echo "pelloquin_meta_table: $f is missing" >&2; exit 1; }; done

HOST=$NATIVE_BUILD/bench/pelloquin_bench PROBE=$NATIVE_BUILD/pelloquin/engine/tests/pelloquin_meta_probe
if [ ! -x "$HOST" ] || [ ! -x "$PROBE" ]; then
  [ -f "$NATIVE_BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$NATIVE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$NATIVE_BUILD" --target pelloquin_bench pelloquin_meta_probe >/dev/null
fi

WORK=$BUILD/bench-work/pelloquin-meta
rm -rf "$WORK"; mkdir -p "$WORK/src" "$WORK/in-engine"
cd "$WORK"

# ---- fixtures --------------------------------------------------------------------
# A smooth, saturated landscape: its colours are far apart in Adobe RGB and sRGB.
convert -size 480x320 xc: -sparse-color barycentric '0,0 #ff0000 479,0 #00ff00 0,319 #0000ff 479,319 #ffff00' \
  -depth 8 src/base.png
convert src/base.png -profile "$ADOBE" -quality 92 src/adobe.jpg
convert src/base.png -profile "$ADOBE" src/adobe.png
convert src/base.png -profile "$ADOBE" -compress lzw src/adobe.tif
convert src/base.png -profile "$ADOBE" src/adobe.gif
convert src/base.png -profile "$ADOBE" src/adobe.bmp
convert src/base.png -profile "$SRGB" -profile "$CMYK" -quality 92 src/cmyk.jpg
convert src/base.png -colorspace Gray -profile "$GREY" -quality 92 src/grey.jpg
EXIF=(-DateTimeOriginal='2023:05:17 10:11:12' -Model='Pelloquin Test Camera' -GPSLatitude=48.8566 -GPSLatitudeRef=N
      -GPSLongitude=2.3522 -GPSLongitudeRef=E -ExifImageWidth=480 -ExifImageHeight=320)
convert src/base.png -quality 92 src/exif.jpg
convert src/base.png src/exif.png
exiftool -q -q -overwrite_original "${EXIF[@]}" -Orientation#=1 src/exif.jpg src/exif.png
# Stored as a camera held upright stores it: turned, with orientation 6.
convert src/base.png -rotate -90 -quality 92 src/exif6.jpg
exiftool -q -q -overwrite_original "${EXIF[@]}" -ExifImageWidth=320 -ExifImageHeight=480 -Orientation#=6 src/exif6.jpg
# A profile of garbage after a sound header, and an EXIF block whose IFD0 lies
# outside it.
python3 - "$ADOBE" <<'PY'
import random, sys
random.seed(7)
icc = open(sys.argv[1], 'rb').read()[:132] + bytes(random.randrange(256) for _ in range(4000))
icc = len(icc).to_bytes(4, 'big') + icc[4:]
open('src/garbage.icc', 'wb').write(icc)
jpeg = open('src/exif.jpg', 'rb').read()
at = jpeg.find(b'Exif\0\0')
tiff = at + 6
jpeg = jpeg[:tiff + 4] + (0x7FFFFFF0).to_bytes(4, 'big' if jpeg[tiff] == ord('M') else 'little') + jpeg[tiff + 8:]
open('src/badexif.jpg', 'wb').write(jpeg)
PY
convert src/base.png -quality 92 src/badicc.jpg
exiftool -q -q -overwrite_original '-ICC_Profile<=src/garbage.icc' src/badicc.jpg

# id source output-format reference-source
FIXTURES=(
  "adobe-jpg-jpg src/adobe.jpg jpg src/adobe.jpg"
  "adobe-png-png src/adobe.png png src/adobe.png"
  "adobe-tif-tif src/adobe.tif tif src/adobe.tif"
  "adobe-png-gif src/adobe.png gif src/adobe.png"
  "adobe-png-bmp src/adobe.png bmp src/adobe.png"
  "adobe-gif-gif src/adobe.gif gif src/adobe.gif"
  "adobe-bmp-bmp src/adobe.bmp bmp src/adobe.bmp"
  "cmyk-jpg-jpg src/cmyk.jpg jpg src/cmyk.jpg"
  "cmyk-jpg-png src/cmyk.jpg png src/cmyk.jpg"
  "grey-jpg-jpg src/grey.jpg jpg src/grey.jpg"
  "exif-jpg-jpg src/exif.jpg jpg src/exif.jpg"
  "exif-jpg-png src/exif.jpg png src/exif.jpg"
  "exif-png-png src/exif.png png src/exif.png"
  "exif-png-jpg src/exif.png jpg src/exif.png"
  "exif6-jpg-jpg src/exif6.jpg jpg src/exif6.jpg"
  "badicc-jpg-jpg src/badicc.jpg jpg src/base.png"
  "badexif-jpg-jpg src/badexif.jpg jpg src/base.png"
)

# ---- the three tools, half size, JPEG quality 92 ----------------------------------------
mkdir -p out-engine out-vips out-mogrify
for f in "${FIXTURES[@]}"; do
  read -r id src fmt _ <<<"$f"
  # The engine writes each file in the format its name gives and decodes by content.
  cp "$src" "in-engine/$id.$fmt"
  opt=""; [ "$fmt" = jpg ] && opt="[Q=92]"
  vips thumbnail "$src" "out-vips/$id.$fmt$opt" 240 --height 240 >/dev/null 2>&1 || true
  mkdir -p "mog-$id"; cp "$src" "mog-$id/$id.${src##*.}"
  mogrify -path out-mogrify -format "$fmt" -resize 50% -quality 92 "mog-$id/$id.${src##*.}" >/dev/null 2>&1 || true
done
"$HOST" in-engine out-engine 50 92 6 1 >/dev/null || true

# ---- measures ------------------------------------------------------------------------------
profile_of() { convert "$1" "icc:$2" >/dev/null 2>&1 && [ -s "$2" ]; }

row() {  # ID SOURCE REFSOURCE TOOL OUTPUT
  local id=$1 src=$2 refsrc=$3 tool=$4 out=$5
  if [ ! -s "$out" ]; then
    printf '| %-15s | %-7s | %-9s | %10s | %9s | %10s | %-5s | %-11s | %-9s |\n' "$id" "$tool" failed - - - - - -
    return
  fi
  local size w h shown; size=$(identify -format '%wx%h' "$out[0]" 2>/dev/null); w=${size%x*}; h=${size#*x}
  shown=$(convert "$out[0]" -auto-orient -format '%wx%h' info: 2>/dev/null)
  convert "$refsrc" -auto-orient -profile "$SRGB" -resize "$shown!" -depth 8 -type TrueColor ref.png 2>/dev/null
  local managed=n/a colour=n/a plain=n/a
  if convert "$out[0]" -auto-orient -profile "$SRGB" -depth 8 -type TrueColor m.png 2>/dev/null; then
    managed=$("$PROBE" deltae m.png ref.png || echo n/a)
    convert m.png -scale 12.5% m8.png && convert ref.png -scale 12.5% ref8.png && colour=$("$PROBE" deltae m8.png ref8.png || echo n/a)
  fi
  convert "$out[0]" -auto-orient +profile '*' -depth 8 -type TrueColor u.png 2>/dev/null && plain=$("$PROBE" deltae u.png ref.png || echo n/a)
  local prof="none" srcicc=src.icc outicc=out.icc
  rm -f "$srcicc" "$outicc"
  if profile_of "$out" "$outicc"; then
    if profile_of "$src" "$srcicc" && cmp -s "$srcicc" "$outicc"; then prof=kept; else prof=other; fi
  fi
  if [ "$prof" = none ] && profile_of "$src" "$srcicc"; then
    if [ "$refsrc" != "$src" ]; then
      prof=dropped  # a broken one
    else
      prof=$(awk -v d="$managed" 'BEGIN { print (d != "n/a" && d < 1.5) ? "converted" : "dropped" }')
    fi
  fi
  local tags date model gps orient ew eh
  tags=$(exiftool -s3 -f -n -EXIF:DateTimeOriginal -EXIF:Model -GPSLatitude -Orientation -ExifImageWidth -ExifImageHeight "$out" 2>/dev/null)
  { read -r date; read -r model; read -r gps; read -r orient; read -r ew; read -r eh; } <<<"$tags"
  local exif="" upright="upright"
  [ "$date" != "-" ] && exif+="d" || exif+="-"
  [ "$model" != "-" ] && exif+=" m" || exif+=" -"
  [ "$gps" != "-" ] && exif+=" g" || exif+=" -"
  # Every source stands upright as a landscape; the turned one is stored as a
  # portrait.
  [ "$w" -gt "$h" ] || upright="stored"
  local esize="-"
  if [ "$ew" != "-" ]; then [ "$ew" = "$w" ] && [ "$eh" = "$h" ] && esize=ok || esize="stale"; fi
  printf '| %-15s | %-7s | %-9s | %10s | %9s | %10s | %-5s | %-11s | %-9s |\n' "$id" "$tool" "$prof" "$managed" "$colour" "$plain" "$exif" \
    "$orient $upright" "$esize"
}

echo
printf '| %-15s | %-7s | %-9s | %10s | %9s | %10s | %-5s | %-11s | %-9s |\n' fixture tool profile "dE managed" "dE colour" "dE as sRGB" EXIF orient "EXIF size"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' "-----------------" "---------" "-----------" "------------" "-----------" "------------" "-------" "-------------" "-----------"
for f in "${FIXTURES[@]}"; do
  read -r id src fmt refsrc <<<"$f"
  row "$id" "$src" "$refsrc" engine "out-engine/$id.$fmt"
  row "$id" "$src" "$refsrc" vips "out-vips/$id.$fmt"
  row "$id" "$src" "$refsrc" mogrify "out-mogrify/$id.$fmt"
done
echo
echo "vips $(vips --version | cut -d- -f2), $(convert -version | head -n1 | cut -d' ' -f2-3), exiftool $(exiftool -ver)"
