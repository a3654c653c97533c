#!/usr/bin/env bash
# The public image test suites that Debian's source packages carry, every
# file through the image engine (ProcessImage, the output in the format of
# its own extension) at 100% and at 50%, each checked against the suite's
# own expectation by bench/pelloquin_suite_probe.cpp:
#   gif-suite    gdk-pixbuf's tests/test-images/gif-test-suite: the .conf of
#                each file gives its frames (raw RGBA), delays and loop count;
#                a file with no frames is one the suite expects no image from
#   gdk-pixbuf   its reftests (a reference PNG each), randomly-modified's
#                originals (ImageMagick) and its fail/ folder (invalid)
#   bmp-suite    pillow's Tests/images/bmp (the BMP Suite): g/ against the
#                suite's reference renderings (any of the alternatives it
#                allows), q/ and b/ refused or read as the reference (q/) or
#                Chromium (b/) shows them
#   pngsuite     libspng's tests/images and libpng's contrib/pngsuite
#                (ImageMagick; x* are the corrupt ones)
#   libpng       libpng's contrib/testpngs (ImageMagick) and its crashers
#   libtiff      libtiff's test/images (tiff2rgba, else ImageMagick)
#   pillow-tiff  pillow's TIFF images (the same; crash-*, oom-* and the
#                broken ones refused or read as libtiff reads them)
#   giflib       giflib's pic/ (ImageMagick's coalesced frames)
# A file the suite calls invalid passes when it is refused, or when it is
# read as Chromium reads it (Debian's chromium, headless, draws it on a
# canvas: the first frame); Chromium reads no TIFF, so there libtiff judges.
# The probe is the ASan+UBSan build's: a crash or a read out of bounds fails.
# Then a table of TIFF sizes: each libtiff and pillow TIFF written at 100% at
# the level of its own compression (none 0, LZW 1, G3 2, G4 3) against the
# source's bytes.
#
#   bench/pelloquin_suites.sh [--percents "100 50"] [--suites "gif-suite ..."] [--no-sizes]
#
# Sources come once with apt-get source through a private source list (the
# system's apt setup is left alone) into $BUILD/suites, with the references
# made from them; later runs reuse both. Not part of scripts/test.sh: the
# first run downloads about 50 MB. Prints one line per failure, a count per
# suite, and "suites: N passed, M failed" (files that pass at every ratio).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
PERCENTS="100 50" SIZES=1
ALL_SUITES="gif-suite gdk-pixbuf bmp-suite pngsuite libpng libtiff pillow-tiff giflib"
SUITES_WANTED=$ALL_SUITES
while [ $# -gt 0 ]; do
  case $1 in
    --percents) PERCENTS=$2; shift 2 ;;
    --suites) SUITES_WANTED=$2; shift 2 ;;
    --no-sizes) SIZES=0; shift ;;
    *) echo "usage: $0 [--percents \"100 50\"] [--suites \"$ALL_SUITES\"] [--no-sizes]" >&2; exit 2 ;;
  esac
done
. "$ROOT/scripts/require.sh"
require apt-get apt dpkg-source dpkg-dev convert imagemagick identify imagemagick tiff2rgba libtiff-tools \
        tiffinfo libtiff-tools chromium chromium python3 python3 base64 coreutils awk mawk cmake cmake

S=$BUILD/suites
PROBE=${PROBE:-$BUILD/asan/bench/pelloquin_suite_probe}
mkdir -p "$S/src" "$S/refs" "$S/out" "$S/chromium"

# ---- the sources ----------------------------------------------------------------
mirror() {
  { grep -h -E '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}'
    grep -h -E '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}'; } | grep -v -- '-security' | head -n1
}
fetch_sources() {
  [ -f "$S/src/.fetched" ] && return 0
  local apt=$S/apt m suite
  m=${MIRROR:-$(mirror || true)}
  [ -n "$m" ] || { echo "no Debian mirror in the apt sources; set MIRROR" >&2; exit 1; }
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  { printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n' "$m" "$suite"
    [ -f /usr/share/keyrings/debian-archive-keyring.gpg ] && printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
  } >"$apt/deb-src.sources"
  local opts=(-o "Dir::Etc::SourceList=$apt/deb-src.sources" -o Dir::Etc::SourceParts=/dev/null
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root -q)
  apt-get "${opts[@]}" update >"$S/apt-update.log" 2>&1 || { tail "$S/apt-update.log" >&2; exit 1; }
  ( cd "$S/src" && for p in gdk-pixbuf pillow tiff giflib libpng1.6 libspng; do
      apt-get "${opts[@]}" source --download-only "$p" >>"$S/apt-source.log" 2>&1 || { echo "apt-get source $p failed" >&2; exit 1; }
    done
    for d in *.dsc; do dpkg-source -x "$d" >>"$S/apt-source.log" 2>&1; done )
  touch "$S/src/.fetched"
}
fetch_sources
src() { ls -d "$S/src/$1"-[0-9]* 2>/dev/null | head -n1; }
GDK=$(src gdk-pixbuf)/tests/test-images
PILLOW=$(src pillow)/Tests/images
LIBTIFF=$(src tiff)/test/images
GIFLIB=$(src giflib)/pic
LIBPNG=$(src libpng1.6)/contrib
SPNG=$(src libspng)/tests/images

if [ ! -x "$PROBE" ]; then
  "$ROOT/scripts/build.sh" asan >/dev/null
fi
cmake --build "$(dirname "$(dirname "$PROBE")")" --target pelloquin_suite_probe >/dev/null

# ---- references -------------------------------------------------------------------
# ImageMagick's reading of a file as 8-bit RGBA PNGs (every frame, coalesced),
# without the chunks that would make a reader change the samples. A PNG's
# samples as stored: the engine, like most converters, leaves gAMA alone
# (ImageMagick would take a gamma of 1 for linear light and convert).
magick_refs() {  # FILE KEY [OPTION]: prints the reference files, one a line
  local dir=$S/refs/magick/$2 raw=("${@:3}")
  case $1 in *.png) raw+=(-set colorspace sRGB) ;; esac
  if [ ! -f "$dir/.done" ]; then
    rm -rf "$dir"; mkdir -p "$dir"
    convert "$1" "${raw[@]}" -coalesce +repage -define png:exclude-chunks=all PNG32:"$dir/f-%04d.png" >/dev/null 2>&1 || true
    touch "$dir/.done"
  fi
  ls "$dir"/f-*.png 2>/dev/null || true
}
# libtiff's: tiff2rgba's output, every page (else ImageMagick's). tiff2rgba
# turns a picture by its orientation tag only in part (flips, not the turns
# of 5 to 8): a page that says another orientation than the first is taken
# from ImageMagick, which reads the rows as stored, and turned as the tag
# says (ImageMagick's own -auto-orient leaves 5 and 7 as they are stored).
tiff_refs() {
  local out=$S/refs/tiff2rgba/$2.tif turn=()
  mkdir -p "$(dirname "$out")"
  if [ ! -e "$out" ] && [ ! -e "$out.none" ]; then
    tiff2rgba "$1" "$out" >/dev/null 2>&1 || { rm -f "$out"; touch "$out.none"; }
    case $(identify -format '%[orientation]\n' "$1" 2>/dev/null | head -n1) in
      TopRight) turn=(-flop) ;; BottomRight) turn=(-rotate 180) ;; BottomLeft) turn=(-flip) ;;
      LeftTop) turn=(-transpose) ;; RightTop) turn=(-rotate 90) ;; RightBottom) turn=(-transverse) ;;
      LeftBottom) turn=(-rotate 270) ;;
    esac
    if [ ${#turn[@]} -gt 0 ]; then
      convert "$1" "${turn[@]}" +repage -define png:exclude-chunks=all PNG32:"$out.png" >/dev/null 2>&1 && mv "$out.png" "$out.turned"
    fi
  fi
  if [ -e "$out.turned" ]; then echo "$out.turned"
  elif [ -e "$out" ]; then echo "$out"
  else magick_refs "$1" "$2"; fi
}

# Chromium's reading of the files a suite calls invalid: one page that draws
# each on a canvas, served from loopback; a PNG per file it shows, none for
# a file it refuses.
CHROMIUM_LIST=()
chromium_want() { CHROMIUM_LIST+=("$1"); }
chromium_run() {
  [ ${#CHROMIUM_LIST[@]} -gt 0 ] || return 0
  local dir=$S/chromium/www todo=() f
  for f in "${CHROMIUM_LIST[@]}"; do
    [ -e "$S/chromium/$(chromium_key "$f").png" ] || [ -e "$S/chromium/$(chromium_key "$f").none" ] || todo+=("$f")
  done
  [ ${#todo[@]} -gt 0 ] || return 0
  rm -rf "$dir"; mkdir -p "$dir"
  local list="" i=0
  for f in "${todo[@]}"; do
    cp "$f" "$dir/$i.img"
    list+="\"$i.img\","
    i=$((i + 1))
  done
  cat >"$dir/index.html" <<EOF
<!doctype html><pre id=out>pending</pre><script>
const files=[${list%,}]; const out=[]; let left=files.length;
function done(){ if(--left==0) document.getElementById('out').textContent=out.join('\n'); }
files.forEach((f,i)=>{ const im=new Image();
  im.onload=()=>{ let d='none'; if(im.naturalWidth&&im.naturalHeight){ const c=document.createElement('canvas');
    c.width=im.naturalWidth; c.height=im.naturalHeight; c.getContext('2d').drawImage(im,0,0);
    d=c.toDataURL('image/png').split(',')[1]; } out[i]=f+' '+d; done(); };
  im.onerror=()=>{ out[i]=f+' none'; done(); }; im.src=f; });
</script>
EOF
  local port=$((20000 + RANDOM % 20000)) pid profile
  python3 -m http.server --bind 127.0.0.1 --directory "$dir" "$port" >/dev/null 2>&1 &
  pid=$!
  sleep 1
  profile=$(mktemp -d)
  local flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
               --disable-component-update --disable-sync --user-data-dir="$profile" --virtual-time-budget=20000)
  [ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
  chromium "${flags[@]}" --dump-dom "http://127.0.0.1:$port/index.html" 2>/dev/null >"$dir/dom.txt" || true
  kill "$pid" 2>/dev/null || true
  rm -rf "$profile"
  sed -e 's/<[^>]*>//g' "$dir/dom.txt" | while read -r name data; do
    case $name in *.img) ;; *) continue ;; esac
    f=${todo[${name%.img}]}
    if [ "$data" = none ] || [ -z "$data" ]; then touch "$S/chromium/$(chromium_key "$f").none"
    else echo "$data" | base64 -d >"$S/chromium/$(chromium_key "$f").png"; fi
  done
}
chromium_key() { echo "$1" | sed -e "s|^$S/src/||" -e 's|/|_|g'; }
chromium_ref() {  # FILE: Chromium's rendering, or nothing
  local k; k=$(chromium_key "$1")
  [ -e "$S/chromium/$k.png" ] && echo "$S/chromium/$k.png"
  return 0
}

# ---- the cases ----------------------------------------------------------------------
# Each case is one line of a list: SUITE<TAB>FILE<TAB>probe arguments
# (references as "--ref FILE"; "@chromium" stands for Chromium's rendering,
# "@tiff" for libtiff's, "@magick" for ImageMagick's).
CASES=$S/cases.txt
: >"$CASES"
case_add() { local suite=$1 file=$2; shift 2; printf '%s\t%s\t%s\n' "$suite" "$file" "$*" >>"$CASES"; }
wanted() { case " $SUITES_WANTED " in *" $1 "*) return 0 ;; esac; return 1; }

if wanted gif-suite; then
  for conf in "$GDK"/gif-test-suite/*.conf; do
    d=$(dirname "$conf")
    args=$(awk -v dir="$d" -F' = ' '
      /^\[config\]/ { sec = "config"; next } /^\[/ { sec = "frame"; next }
      sec == "config" && $1 == "width" { w = $2 } sec == "config" && $1 == "height" { h = $2 }
      sec == "config" && $1 == "frames" { nf = ($2 == "" ? 0 : split($2, x, ",")) }
      sec == "config" && $1 == "loop-count" { loop = ($2 == "infinite" ? 0 : ($2 == "0" ? -1 : $2)) }
      sec == "frame" && $1 == "pixels" { refs = refs " --ref " dir "/" $2 }
      sec == "frame" && $1 == "delay" { delays = delays (delays == "" ? "" : ",") $2 }
      END { if (nf == 0) print "--invalid @chromium";
            else print "--size " w "x" h refs " --loop " loop (delays == "" ? "" : " --delays " delays) }' "$conf")
    input=$d/$(awk -F' = ' '$1 == "input" { print $2 }' "$conf")
    name=$(basename "$conf" .conf)
    # A file without a loop extension plays once in Chromium (and in the
    # engine); the suite says "infinite" for gif87a-animation.
    grep -q -a -e NETSCAPE2.0 -e ANIMEXTS1.0 "$input" || args=$(echo "$args" | sed -e 's/ --loop [-0-9]*//')
    # The cases the suite's own list leaves out (commented in its TESTS)
    # where it combines images without a delay into one frame: Chromium and
    # ImageMagick show every image as a frame of its own; either reading
    # passes.
    if grep -q "^#$name\$" "$d/TESTS" && [ "${args#--invalid}" = "$args" ]; then
      args="$(echo "$args" | sed -e 's/ --delays [0-9,]*//') --or @magick"
    fi
    case_add gif-suite "$input" "$args"
  done
fi

if wanted gdk-pixbuf; then
  # bug696331.png ends inside its image data: gdk-pixbuf shows what came,
  # the engine refuses a truncated file whole (never a partial picture).
  for f in "$GDK"/reftests/*.{png,bmp,gif,jpg,tif,tiff}; do
    [ -e "$f" ] && [ -e "$f.ref.png" ] || continue
    case $(basename "$f") in
      bug696331.png) case_add gdk-pixbuf "$f" "--invalid --ref $f.ref.png" ;;
      *) case_add gdk-pixbuf "$f" "--ref $f.ref.png --psnr 30" ;;
    esac
  done
  for f in "$GDK"/randomly-modified/*.{png,bmp,gif,jpg,jpeg,tif,tiff} "$GDK"/fail/*.{png,bmp,gif,jpg,jpeg,tif,tiff}; do
    [ -e "$f" ] || continue
    case $(basename "$f") in
      valid.*) case_add gdk-pixbuf "$f" "@magick --psnr 30" ;;
      *.tif|*.tiff) case_add gdk-pixbuf "$f" "--invalid @tiff" ;;
      *) case_add gdk-pixbuf "$f" "--invalid @chromium" ;;
    esac
  done
fi

if wanted bmp-suite; then
  B=$PILLOW/bmp
  # The suite's page: each file with the renderings it calls correct.
  python3 - "$B" <<'EOF' >"$S/bmp-refs.txt"
import re, sys
base = sys.argv[1]
page = open(base + '/html/bmpsuite.html', encoding='latin1').read()
for row in re.findall(r'<tr>(.*?)</tr>', page, re.S):
    srcs = re.findall(r'src="([^"]+)"', row)
    files = [s for s in srcs if s.startswith('../')]
    if files:
        print(files[0][3:], ' '.join(s for s in srcs if not s.startswith('../')))
EOF
  while read -r f refs; do
    [ -e "$B/$f" ] || continue
    args=""
    for r in $refs; do
      case $r in *.png) args+="${args:+ --or} --ref $B/html/$r" ;; esac
    done
    case $f in
      g/*) case_add bmp-suite "$B/$f" "$args" ;;
      q/*) case_add bmp-suite "$B/$f" "--invalid ${args:-@chromium}" ;;
      *) case_add bmp-suite "$B/$f" "--invalid @chromium" ;;
    esac
  done <"$S/bmp-refs.txt"
fi

if wanted pngsuite; then
  for f in "$SPNG"/*.png "$LIBPNG"/pngsuite/*.png "$LIBPNG"/pngsuite/interlaced/*.png; do
    [ -e "$f" ] || continue
    case $(basename "$f") in
      x*) case_add pngsuite "$f" "--invalid @chromium" ;;
      *) case_add pngsuite "$f" "@magick" ;;
    esac
  done
fi

if wanted libpng; then
  for f in "$LIBPNG"/testpngs/*.png; do case_add libpng "$f" "@magick"; done
  for f in "$LIBPNG"/testpngs/crashers/*.png; do case_add libpng "$f" "--invalid @chromium"; done
fi

if wanted libtiff; then
  for f in "$LIBTIFF"/*.tif "$LIBTIFF"/*.tiff; do
    case $(basename "$f") in
      # An 8-bit picture (74..255) stored as 64-bit floating point without
      # a range: ImageMagick takes 0..1 and shows it white, tiff2rgba and
      # vips refuse it; the engine's tests check it against libtiff's
      # decoded samples.
      test_float64_predictor2_*) case_add libtiff "$f" "--first-size 20x20" ;;
      *) case_add libtiff "$f" "@tiff" ;;
    esac
  done
fi

if wanted pillow-tiff; then
  for f in "$PILLOW"/*.tif "$PILLOW"/*.tiff "$PILLOW"/tiff_gray_2_4_bpp/*.tif; do
    case $(basename "$f") in
      # tiff_overflow_rows_per_strip.tif holds 8062 bytes of each plane's
      # 103972: a file cut short, which pillow pads.
      crash-*|oom-*|libtiff_segfault.tif|tiff_wrong_bits_per_sample*|hopper_unknown_pixel_mode.tif|tiff_overflow_rows_per_strip.tif)
        case_add pillow-tiff "$f" "--invalid @tiff" ;;
      # No other reader takes these (floating-point phases in -pi..pi
      # without a range, a file of strips without their row count): pillow's
      # own tests check their size.
      10ct_32bit_128.tiff) case_add pillow-tiff "$f" "--first-size 128x128" ;;
      no_rows_per_strip.tif) case_add pillow-tiff "$f" "--first-size 950x975" ;;
      *) case_add pillow-tiff "$f" "@tiff" ;;
    esac
  done
fi

if wanted giflib; then
  for f in "$GIFLIB"/*.gif; do case_add giflib "$f" "@magick"; done
fi

# Chromium's renderings, all in one run.
while IFS=$'\t' read -r suite file args; do
  case " $args " in *" @chromium "*) chromium_want "$file" ;; esac
done <"$CASES"
chromium_run

# ---- the run --------------------------------------------------------------------------
LOG=$S/results.txt
: >"$LOG"
rm -rf "$S/out"; mkdir -p "$S/out"
declare -A PASS TOTAL
run_case() {  # SUITE FILE ARGS
  local suite=$1 file=$2 args=$3 key ok=1 p line refs=() a
  key=$(echo "$file" | sed -e "s|^$S/src/||" -e 's|/|_|g')
  # The references the markers stand for.
  local expanded=()
  for a in $args; do
    case $a in
      @chromium) r=$(chromium_ref "$file"); [ -n "$r" ] && expanded+=(--ref "$r") ;;
      @magick) for r in $(magick_refs "$file" "$key"); do expanded+=(--ref "$r"); done ;;
      @tiff) for r in $(tiff_refs "$file" "$key"); do expanded+=(--ref "$r"); done ;;
      *) expanded+=("$a") ;;
    esac
  done
  for p in $PERCENTS; do
    line=$("$PROBE" --percent "$p" --out "$S/out" "${expanded[@]}" "$file" 2>"$S/out/stderr.txt") || ok=0
    if [ -z "$line" ]; then line="FAIL $file $p%: the probe crashed: $(grep -m1 -E 'ERROR|runtime error' "$S/out/stderr.txt" || tail -n1 "$S/out/stderr.txt")"; ok=0; fi
    echo "$suite	$line" >>"$LOG"
    case $line in FAIL*) echo "$suite: ${line#"$S/src/"}" | sed "s|$S/src/||g" ;; esac
  done
  TOTAL[$suite]=$(( ${TOTAL[$suite]:-0} + 1 ))
  [ $ok = 1 ] && PASS[$suite]=$(( ${PASS[$suite]:-0} + 1 ))
  return 0
}
while IFS=$'\t' read -r suite file args; do
  run_case "$suite" "$file" "$args"
done <"$CASES"

echo
passed=0 failed=0
for suite in $ALL_SUITES; do
  [ -n "${TOTAL[$suite]:-}" ] || continue
  n=${TOTAL[$suite]} k=${PASS[$suite]:-0}
  printf '%-12s %s  %d of %d files pass (at %s%%)\n' "$suite" "$([ "$k" = "$n" ] && echo PASS || echo FAIL)" "$k" "$n" "${PERCENTS// /% and }"
  passed=$((passed + k)); failed=$((failed + n - k))
done

# ---- TIFF sizes -------------------------------------------------------------------------
# Each TIFF read as its suite says, written at 100% at the level of its own
# compression (none 0, LZW 1, G3 2, G4 3), and at level 1 (LZW) for those
# whose compression no level names (JPEG, old JPEG, Deflate, PackBits...).
if [ $SIZES = 1 ] && { wanted libtiff || wanted pillow-tiff; }; then
  echo
  echo "TIFF written at 100% at the level of the source's own compression (bytes; ratio to the source)"
  printf '%-44s %-14s %5s %10s %10s %6s\n' file compression level source written ratio
  for f in "$LIBTIFF"/*.tif "$LIBTIFF"/*.tiff "$PILLOW"/*.tif "$PILLOW"/*.tiff; do
    c=$(tiffinfo "$f" 2>/dev/null | awk -F': ' '/Compression Scheme/ { print $2; exit }' || true)
    case $c in None) l=0 ;; LZW) l=1 ;; "CCITT Group 3") l=2 ;; "CCITT Group 4") l=3 ;; *) l="1*" ;; esac
    grep -q "	PASS $f 100%: [0-9]* image" "$LOG" || continue  # only files read as their suite says
    w=$S/out/sizes/100-$(basename "$f")
    "$PROBE" --percent 100 --tiff-level "${l%\*}" --write-only --out "$S/out/sizes" "$f" >/dev/null 2>&1 || true
    [ -e "$w" ] || { printf '%-44s %-14s %5s %10s\n' "$(basename "$f")" "${c// /_}" "$l" "(failed)"; continue; }
    a=$(stat -c %s "$f") b=$(stat -c %s "$w")
    printf '%-44s %-14s %5s %10d %10d %6.2f\n' "$(basename "$f")" "${c// /_}" "$l" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { print b / a }')"
  done
  echo "(1*: a compression no level names, written with LZW)"
fi
echo
echo "suites: $passed passed, $failed failed"
[ $failed = 0 ]
