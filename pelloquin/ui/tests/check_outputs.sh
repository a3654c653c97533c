#!/usr/bin/env bash
# check_outputs.sh E2E_DIR: reads back, with ImageMagick as an independent
# decoder, what the end-to-end batches of Pelloquin.exe wrote. Every line of
# expected_batch.txt and expected_overwrite.txt (the originals written over
# in their own folder) names a file that must decode whole, in the format its
# extension names, at the given size (JPEG at the given quality, TIFF with the
# given compression). Lines of expected_close.txt name files that may be
# missing (the window was closed mid-batch) but, when present, must be
# complete; nothing else may be left in those folders (no partial or
# temporary file). Also turns the window screenshots into PNG. Runs after
# the batch, overwrite and close scenarios of the same ctest run (the fixture step
# starts every run afresh).
set -u
. "$(dirname "$0")/../../../scripts/require.sh"
require identify imagemagick convert imagemagick awk mawk djpeg libjpeg-turbo-progs
D=$1
cd "$D" || exit 1
pass=0 fail=0
ok() { pass=$((pass + 1)); }
bad() { echo "FAIL $*"; fail=$((fail + 1)); }

format_of() {  # the ImageMagick format an extension names
  case ${1,,} in
    *.jpg | *.jpeg) echo JPEG ;; *.png) echo PNG ;; *.bmp) echo BMP3 BMP ;;
    *.gif) echo GIF ;; *.tif | *.tiff) echo TIFF ;;
  esac
}

# The quality a JPEG was written at shows in its luma DC step: 16 at
# quality 50, scaled by the quality as libjpeg scales its tables (the base
# DC step is 16 in libjpeg's standard table and in the writer's own).
dc_step_of() { djpeg -verbose -verbose "$1" 2>&1 >/dev/null | awk '/Define Quantization Table 0/ { getline; print $1; exit }'; }
dc_step_for() {
  awk -v q="$1" 'BEGIN { s = q < 50 ? int(5000 / q) : 200 - 2 * q; v = int((16 * s + 50) / 100);
                         print (v < 1 ? 1 : v > 255 ? 255 : v) }'
}

check_file() {  # FILE W H QUALITY TIFFCOMPRESSION
  local f=$1 w=$2 h=$3 q=$4 c=$5 got
  if ! got=$(identify -regard-warnings -format '%m %w %h %C\n' "$f" 2>&1 | head -n1); then
    bad "$f does not decode: $got"; return
  fi
  read -r m gw gh gc <<<"$got"
  [[ " $(format_of "$f") " == *" $m "* ]] || { bad "$f is $m"; return; }
  [ "$gw $gh" = "$w $h" ] || { bad "$f is ${gw}x$gh, expected ${w}x$h"; return; }
  if [ "$m" = JPEG ]; then
    local dc; dc=$(dc_step_of "$f")
    [ "$dc" = "$(dc_step_for "$q")" ] || { bad "$f has a luma DC step of $dc, quality $q gives $(dc_step_for "$q")"; return; }
  fi
  [ "$m" != TIFF ] || [ "$gc" = "$c" ] || { bad "$f has TIFF compression $gc, expected $c"; return; }
  ok
}

for scenario in batch overwrite; do
  list=expected_$scenario.txt
  if [ -f "$list" ]; then
    while read -r dir name w h q c; do
      if [ -f "$dir/$name" ]; then check_file "$dir/$name" "$w" "$h" "$q" "$c"; else bad "$dir/$name missing"; fi
    done <"$list"
    for dir in $(cut -d' ' -f1 "$list" | sort -u); do
      extra=$(comm -23 <(ls -A "$dir" | sort) <(awk -v d="$dir" '$1 == d { print $2 }' "$list" | sort))
      [ -z "$extra" ] && ok || bad "$dir holds unexpected files: $extra"
    done
  else
    bad "$list missing (the $scenario scenario did not run)"
  fi
done

if [ -f expected_close.txt ]; then
  for dir in $(cut -d' ' -f1 expected_close.txt | sort -u); do
    n=0
    while read -r d name w h q c; do
      [ "$d" = "$dir" ] && [ -f "$dir/$name" ] && { check_file "$dir/$name" "$w" "$h" "$q" "$c"; n=$((n + 1)); }
    done <expected_close.txt
    total=$(awk -v d="$dir" '$1 == d' expected_close.txt | wc -l)
    echo "info: $dir: $n of $total files written before the program ended"
    extra=$(comm -23 <(ls -A "$dir" | sort) <(awk -v d="$dir" '$1 == d { print $2 }' expected_close.txt | sort))
    [ -z "$extra" ] && ok || bad "$dir holds partial or unexpected files: $extra"
  done
else
  bad "expected_close.txt missing (the close scenario did not run)"
fi

for shot in shot_*.bmp; do
  [ -f "$shot" ] || continue
  convert "$shot" "${shot%.bmp}.png" && echo "info: screenshot $D/${shot%.bmp}.png"
done
echo "$((pass + fail)) checks, $fail failed"
[ "$fail" = 0 ]
