#!/usr/bin/env bash
# Draws the application icon (a globe with a status dot) at 16, 32, 48 and
# 64 pixels as 32-bit RGBA PNGs and packs them, PNG-compressed, into
# app.ico beside this script. The .ico is committed; rerun this after
# changing the artwork. Needs ImageMagick and python3.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# Each size is drawn from the same 64-unit design, scaled, rather than
# downsampled from the largest, so the small icons stay crisp.
for S in 16 32 48 64; do
  f() { awk -v v="$1" -v s="$S" 'BEGIN { printf "%.2f", v * s / 64 }'; }
  convert -size "${S}x${S}" xc:none \
    -fill '#1E5BD8' -stroke none \
    -draw "roundrectangle $(f 1),$(f 1) $(f 62.5),$(f 62.5) $(f 13),$(f 13)" \
    -fill none -stroke white -strokewidth "$(f 4.5)" \
    -draw "circle $(f 32),$(f 32) $(f 32),$(f 12)" \
    -strokewidth "$(f 3.5)" \
    -draw "ellipse $(f 32),$(f 32) $(f 8),$(f 20) 0,360" \
    -draw "line $(f 12),$(f 32) $(f 52),$(f 32)" \
    -fill '#F59E0B' -stroke '#1E5BD8' -strokewidth "$(f 3)" \
    -draw "circle $(f 48),$(f 48) $(f 48),$(f 37)" \
    -strip -define png:exclude-chunks=date,time "PNG32:$TMP/$S.png"
done

python3 - "$TMP" "$HERE/app.ico" <<'PY'
import struct, sys
src, out = sys.argv[1], sys.argv[2]
sizes = [16, 32, 48, 64]
images = [open(f"{src}/{s}.png", "rb").read() for s in sizes]
head = struct.pack("<HHH", 0, 1, len(images))
offset = len(head) + 16 * len(images)
entries = b""
for s, data in zip(sizes, images):
    # width, height, colours, reserved, planes, bits per pixel, size, offset
    entries += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
open(out, "wb").write(head + entries + b"".join(images))
PY
echo "wrote $HERE/app.ico"
