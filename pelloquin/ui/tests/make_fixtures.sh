#!/usr/bin/env bash
# make_fixtures.sh E2E_DIR: the folders the end-to-end tests of Pelloquin.exe
# pick and convert, made afresh with ImageMagick (earlier outputs go too).
# fixture_sizes.txt lists "folder name width height" for every image file
# the program must convert.
set -euo pipefail
. "$(dirname "$0")/../../../scripts/require.sh"
require convert imagemagick
D=$1
rm -rf "$D"
mkdir -p "$D"
cd "$D"
sizes=fixture_sizes.txt
: >"$sizes"

img() {  # FOLDER NAME WIDTH HEIGHT [FORMAT]: a picture with detail and colour
  local dir=$1 name=$2 w=$3 h=$4 fmt=${5:-}
  convert -size "${w}x${h}" gradient:'#3060c0-#f0c040' \
    -fill '#c02020' -draw "circle $((w/2)),$((h/2)) $((w/2)),$((h/5))" \
    ${fmt:+"$fmt:"}"$dir/$name"
  echo "$dir $name $w $h" >>"$sizes"
}

# Every format the program converts, letter case and a Chinese name included;
# files it must leave alone; a subfolder it must not enter.
mkdir -p all/sub
img all photo.jpg 200 150
img all UPPER.JPG 101 51
img all b.jpeg 64 48
convert -size 120x80 xc:none -fill '#20a020c0' -draw 'roundrectangle 5,5 114,74 12,12' PNG32:all/c.png
echo "all c.png 120 80" >>"$sizes"
img all 照片.png 90 70
img all d.bmp 90 60
img all e.gif 50 50
img all f.tiff 77 33
img all g.TIF 33 77
convert -size 40x40 xc:gray all/y.jpe
convert -size 40x40 xc:gray PNG:all/x.png.bak
convert -size 40x40 xc:gray PNG:all/noext
echo "not an image" >all/notes.txt
convert -size 40x40 xc:gray all/sub/inner.png

# No image files at the top: a text file, and images only in a subfolder.
mkdir -p empty/sub
echo "nothing to convert" >empty/readme.txt
convert -size 40x40 xc:gray empty/sub/inner.png

# Two good files and one that only carries an image name.
mkdir -p broken
img broken ok1.png 100 50
img broken ok2.jpg 60 90
echo "this is not a JPEG" >broken/bad.jpg

# Picked as both input and output: written over only after the question
# is answered Yes.
mkdir -p same
img same p1.jpg 120 90
img same p2.png 80 60
img same p3.bmp 64 64
img same p4.tif 50 40

# Large and slow to write (noisy PNG at level 9), so that a batch is still
# writing files when the window is closed.
mkdir -p big
convert -size 2000x1500 plasma:'#204080-#e0c060' -seed 7 -attenuate 0.6 +noise Gaussian PNG24:big/big01.png
for i in 02 03 04 05 06 07 08 09 10; do cp big/big01.png "big/big$i.png"; done
for i in 01 02 03 04 05 06 07 08 09 10; do echo "big big$i.png 2000 1500" >>"$sizes"; done

# A folder whose path takes more than 259 bytes in GBK (160 Chinese
# characters), yet fewer than 260 UTF-16 units.
long=$(printf '图%.0s' $(seq 80))
mkdir -p "long/$long/$long"

mkdir -p out_all out_fixed out_broken out_gone out_settings vanishing_in \
         out_close_exit out_close_box out_close_altf4
