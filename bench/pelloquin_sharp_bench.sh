#!/usr/bin/env bash
# The image engine against sharp 0.33.5 (libvips 8.15 with mozjpeg, spng,
# zlib-ng, cgif and libimagequant), on real photographs that Debian ships:
# the nature photos of mate-backgrounds and the photographs among the
# wallpapers of plasma-workspace-wallpapers (22 files, 1280x1024 to
# 2560x1920, 15 of them 2560x1600, 78 MP in all; the grey Grey.jpg and the
# rendered wallpapers are left out), each halved. It prints:
#   1. the set of files;
#   2. the batches, timed side by side (A B C A B C ..., median of --rounds),
#      every tool pinned to the same two CPUs (taskset), sharp converting two
#      files at a time (one thread each, its default on glibc), the engine's
#      batch host (bench/pelloquin_bench.cpp) with one worker per CPU it
#      may use, two: wall and CPU seconds of the whole command, the seconds the
#      tool reports itself, and total KB, of JPEG q80 (the engine, sharp's
#      default, sharp with mozjpeg), PNG level 6 (the photos stored as PNG;
#      the engine, sharp's default .png(), which is level 6 without row
#      filters, and sharp at level 6 with adaptive filters), GIF (the photos
#      stored as GIF by ImageMagick; the engine, sharp's .gif()) and animated
#      GIFs (those of bench/anim_corpus.sh; the engine, gifsicle two at a
#      time, sharp);
#   3. JPEG on the same pixels: the engine's quality ladder (--ladder) and
#      sharp's (--sharp-ladder), default and mozjpeg, as total KB, mean
#      butteraugli and mean PSNR; then, for each sharp setting, the engine's
#      quality and KB at the same mean butteraugli (interpolated on its
#      ladder) and the ratio of those bytes to sharp's;
#   4. GIF on the same pixels: KB, mean butteraugli and PSNR, engine and sharp;
#   5. the ratios the goals are stated in.
#
# Which pixels the quality is measured on: both tools halve differently
# (the engine decodes a JPEG at half size through libjpeg's scaled DCT, sharp
# resamples with lanczos3, sharper: their halves are about 38-53 dB apart,
# printed below), and a sharper half costs more bytes at the same look. So
# the quality tables give both encoders the same pixels: the engine's
# lossless halving of each photo (a PNG from bench/pelloquin_convert.cpp,
# without metadata), encoded at full size by each tool and measured against
# that PNG. The batch table, in which each tool halves in its own way,
# carries the bytes as each tool writes them (the engine keeps EXIF and ICC
# profiles, sharp drops them by default).
#
#   bench/pelloquin_sharp_bench.sh [--files N] [--rounds N] [--cpus A,B] [--gifs N] [--jobs N]
#       [--parts "jpeg png gif anim"] [--ladder "60 65 ..."] [--sharp-ladder "70 75 ..."]
#     --files N   the first N photos of the set (default all 22; 4 is a quick check)
#     --rounds N  timed rounds of every batch (default 3)
#     --cpus A,B  the CPUs every timed tool is pinned to (default the last two)
#     --gifs N    animated GIFs (default 40)
#     --jobs N    processes that score the quality tables at once (default 4)
#
# Installs what it needs and is missing: butteraugli, nodejs and npm from
# Debian (apt-get), sharp from npm into $BUILD/bench-tools/sharp (npm install
# in a folder of its own, used through NODE_PATH), the two wallpaper packages
# fetched with apt-get download into $BUILD/bench-data/sharp (nothing is
# installed from them). The engine hosts come from NATIVE_BUILD (default
# $BUILD/native), built here if missing. BASELINE_BUILD (optional): another
# build's native folder (its bench/pelloquin_bench, and bench/pelloquin_convert
# where it has one), the engine before a change: "baseline" rows beside the
# engine's in every table, its batches timed in the same rounds. Times are only
# comparable within one run on an otherwise idle machine.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
NATIVE_BUILD=${NATIVE_BUILD:-$BUILD/native}
WINDOWS_BUILD=${WINDOWS_BUILD:-$BUILD/windows}
WINE_RUN=0
FILES=0 ROUNDS=3 GIFS=40 JOBS=4 PARTS="jpeg png gif anim"
LADDER="60 65 70 75 80 85 90" SHARP_LADDER="70 75 80 85 90"
BASELINE_BUILD=${BASELINE_BUILD:-}
CPUS="$(( $(nproc) > 1 ? $(nproc) - 2 : 0 )),$(( $(nproc) - 1 ))"
usage() {
  echo "usage: $0 [--files N] [--rounds N] [--cpus A,B] [--gifs N] [--jobs N] [--parts \"jpeg png gif anim\"]" \
       "[--ladder \"Q ...\"] [--sharp-ladder \"Q ...\"]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --files) FILES=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --cpus) CPUS=$2; shift 2 ;;
    --gifs) GIFS=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --parts) PARTS=$2; shift 2 ;;
    --ladder) LADDER=$2; shift 2 ;;
    --sharp-ladder) SHARP_LADDER=$2; shift 2 ;;
    *) usage ;;
  esac
done
has_part() { case " $PARTS " in *" $1 "*) return 0 ;; esac; return 1; }

# ---- what it needs ---------------------------------------------------------------
. "$ROOT/scripts/require.sh"
require apt-get apt dpkg-deb dpkg
missing=()
command -v butteraugli >/dev/null 2>&1 || missing+=(butteraugli)
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  SUDO=; [ "$(id -u)" = 0 ] || { require sudo sudo; SUDO=sudo; }
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
require butteraugli butteraugli node nodejs npm npm convert imagemagick compare imagemagick \
        gifsicle gifsicle taskset util-linux /usr/bin/time time awk mawk cmake cmake ninja ninja-build \
        xargs findutils tar tar uptime procps nproc coreutils

DATA=$BUILD/bench-data/sharp
WORK=$BUILD/bench-work/sharp
SHARP=$BUILD/bench-tools/sharp
mkdir -p "$DATA/debs" "$DATA/jpeg" "$DATA/png" "$DATA/gif" "$WORK"

if [ ! -f "$SHARP/node_modules/sharp/package.json" ] ||
   ! grep -q '"version": "0.33.5"' "$SHARP/node_modules/sharp/package.json"; then
  echo "installing sharp 0.33.5 into $SHARP"
  mkdir -p "$SHARP"
  [ -f "$SHARP/package.json" ] || echo '{ "private": true }' >"$SHARP/package.json"
  (cd "$SHARP" && npm install --no-audit --no-fund --loglevel=error sharp@0.33.5 >/dev/null)
fi
SHARP_RUN=(env "NODE_PATH=$SHARP/node_modules" node "$ROOT/bench/sharp_batch.js")

. "$ROOT/bench/pelloquin_hosts.sh"
pelloquin_hosts pelloquin_bench pelloquin_convert
CONVERT_HOST=$NATIVE_BUILD/bench/pelloquin_convert
# The engines of the tables: this build's and, with BASELINE_BUILD, the one before.
ENGINES=(engine)
declare -A BATCH_HOSTS CONVERT_HOSTS
BATCH_HOSTS[engine]=$NATIVE_HOST CONVERT_HOSTS[engine]=$CONVERT_HOST
if [ -n "$BASELINE_BUILD" ]; then
  [ -x "$BASELINE_BUILD/bench/pelloquin_bench" ] ||
    { echo "$0: no $BASELINE_BUILD/bench/pelloquin_bench (cmake --build $BASELINE_BUILD --target pelloquin_bench)" >&2; exit 1; }
  ENGINES+=(baseline)
  BATCH_HOSTS[baseline]=$BASELINE_BUILD/bench/pelloquin_bench
  [ -x "$BASELINE_BUILD/bench/pelloquin_convert" ] && CONVERT_HOSTS[baseline]=$BASELINE_BUILD/bench/pelloquin_convert
fi

# ---- the photographs -------------------------------------------------------------
# NAME:PACKAGE, alternating the two packages so that a short run has both.
PHOTOS=(EveningGlow:plasma Aqua:mate Path:plasma Storm:mate BytheWater:plasma LadyBird:mate
        ColdRipple:plasma TwoWings:mate ColorfulCups:plasma YellowFlower:mate DarkestHour:plasma
        Garden:mate FallenLeaf:plasma Wood:mate Kite:plasma RainDrops:mate OneStandsOut:plasma
        Blinds:mate summer_1am:plasma Dune:mate FreshFlower:mate GreenMeadow:mate)
[ "$FILES" -gt 0 ] && [ "$FILES" -lt ${#PHOTOS[@]} ] || FILES=${#PHOTOS[@]}
package_of() { case $1 in plasma) echo plasma-workspace-wallpapers ;; mate) echo mate-backgrounds ;; esac; }
path_in_package() {  # NAME SHORT: the photo's path inside its package
  case $2 in
    plasma) echo "./usr/share/wallpapers/$1/contents/images/2560x1600.jpg" ;;
    mate) echo "./usr/share/backgrounds/mate/nature/$1.jpg" ;;
  esac
}
deb_of() { ls "$DATA/debs/$(package_of "$1")_"*.deb 2>/dev/null | head -n 1; }
for short in plasma mate; do
  [ -n "$(deb_of $short)" ] && continue
  echo "fetching $(package_of $short) (apt-get download, kept in $DATA/debs)"
  (cd "$DATA/debs" && apt-get download -q -o APT::Sandbox::User=root "$(package_of $short)" >/dev/null) ||
    { echo "$0: apt-get download $(package_of $short) failed (apt-get update first?)" >&2; exit 1; }
done
NAMES=()
for entry in "${PHOTOS[@]:0:$FILES}"; do
  name=${entry%%:*} short=${entry##*:}
  NAMES+=("$name")
  if [ ! -f "$DATA/jpeg/$name.jpg" ]; then
    rm -rf "$DATA/unpack"; mkdir -p "$DATA/unpack"
    dpkg-deb --fsys-tarfile "$(deb_of "$short")" | tar -x -C "$DATA/unpack" "$(path_in_package "$name" "$short")"
    mv "$DATA/unpack/$(path_in_package "$name" "$short")" "$DATA/jpeg/$name.jpg"
  fi
  # The same photo as PNG and as GIF (ImageMagick: zlib level 7; 256 colours, dithered).
  if has_part png && [ ! -f "$DATA/png/$name.png" ]; then
    convert -quiet "$DATA/jpeg/$name.jpg" "PNG24:$DATA/png/$name.tmp.png" && mv "$DATA/png/$name.tmp.png" "$DATA/png/$name.png"
  fi
  if has_part gif && [ ! -f "$DATA/gif/$name.gif" ]; then
    convert -quiet "$DATA/jpeg/$name.jpg" "$DATA/gif/$name.tmp.gif" && mv "$DATA/gif/$name.tmp.gif" "$DATA/gif/$name.gif"
  fi
done
rm -rf "$DATA/unpack"
if has_part anim; then
  bash "$ROOT/bench/anim_corpus.sh" "$BUILD/bench-data/pelloquin/anim" "$GIFS"
fi

stage() {  # KIND DIR EXT: $WORK/in-KIND holds links to this run's files of DIR
  rm -rf "$WORK/in-$1"; mkdir -p "$WORK/in-$1"
  if [ "$1" = anim ]; then
    for i in $(seq 0 $((GIFS - 1))); do ln -s "$2/$(printf 'a%03d' "$i").gif" "$WORK/in-$1/"; done
  else
    for name in "${NAMES[@]}"; do ln -s "$2/$name.$3" "$WORK/in-$1/"; done
  fi
  cat "$WORK/in-$1"/* >/dev/null  # warm the page cache for every tool alike
}
stage jpeg "$DATA/jpeg" jpg
has_part png && stage png "$DATA/png" png
has_part gif && stage gif "$DATA/gif" gif
has_part anim && stage anim "$BUILD/bench-data/pelloquin/anim" gif

echo
echo "The set: $FILES photographs, halved:"
for short in plasma mate; do
  deb=$(deb_of $short)
  printf '  %s %s:' "$(package_of $short)" "$(dpkg-deb -f "$deb" Version)"
  for entry in "${PHOTOS[@]:0:$FILES}"; do
    [ "${entry##*:}" = $short ] && printf ' %s' "${entry%%:*}"
  done
  echo
done
identify -quiet -format '%w %h\n' "$WORK/in-jpeg"/*.jpg | sort -n -k1,1 -k2,2 | uniq -c | awk '
  { mp += $1 * $2 * $3 / 1e6; line = line sprintf(" %dx%d (%d)", $2, $3, $1) }
  END { printf "  sizes:%s; %.1f MP in all\n", line, mp }'

# ---- the batches, side by side ----------------------------------------------------------
PIN=(taskset -c "$CPUS")
declare -A WALLS CPUSECS SELF KB FRAMES
LABELS=()
batch() {  # PART LABEL CMD...: one timed batch into $WORK/out/PART/LABEL
  local part=$1 label=$2 key="$1|$2"; shift 2
  local out="$WORK/out/$part/${label//[^A-Za-z0-9]/_}"
  local cmd=("$@") i
  for i in "${!cmd[@]}"; do [ "${cmd[$i]}" = OUT ] && cmd[$i]=$out; done
  time_tool "$label" "$out" "${PIN[@]}" "${cmd[@]}"
  WALLS[$key]+=" $TOOL_WALL" CPUSECS[$key]+=" $TOOL_CPU"
  # The seconds the tool reports itself (both hosts print "..., N.NNN s, ..."): without process start.
  SELF[$key]+=" $(grep -oE '[0-9]+\.[0-9]+ s,' "$WORK/last.log" | tail -n 1 | cut -d' ' -f1 || true)"
  KB[$key]=$(awk -v b="$TOOL_BYTES" 'BEGIN { printf "%.0f", b / 1024 }')
  [ "$part" = anim ] && FRAMES[$key]=$(frames_kept "$out")
  case " ${LABELS[*]-} " in *" $key "*) ;; *) LABELS+=("$key") ;; esac
}
median() { tr ' ' '\n' | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2); else print 0 }'; }
frames_kept() {  # OUTDIR: outputs that keep 30 frames
  local f ok=0
  for f in "$1"/*.gif; do
    [ -f "$f" ] && gifsicle --info "$f" 2>/dev/null | grep -q '30 images' && ok=$((ok + 1))
  done
  echo "$ok"
}
run_part() {  # PART: one round of every tool of PART
  local in=$WORK/in-$1
  case $1 in
    jpeg)
      for e in "${ENGINES[@]}"; do batch jpeg "$e q80" "${BATCH_HOSTS[$e]}" "$in" OUT 50 80 6 1; done
      batch jpeg "sharp q80" "${SHARP_RUN[@]}" jpeg:80 0.5 2 OUT "$in"/*
      batch jpeg "sharp mozjpeg q80" "${SHARP_RUN[@]}" mozjpeg:80 0.5 2 OUT "$in"/* ;;
    png)
      for e in "${ENGINES[@]}"; do batch png "$e level 6" "${BATCH_HOSTS[$e]}" "$in" OUT 50 80 6 1; done
      batch png "sharp .png() (level 6, no filters)" "${SHARP_RUN[@]}" png 0.5 2 OUT "$in"/*
      batch png "sharp level 6, adaptive filters" "${SHARP_RUN[@]}" png-filter:6 0.5 2 OUT "$in"/* ;;
    gif)
      for e in "${ENGINES[@]}"; do batch gif "$e" "${BATCH_HOSTS[$e]}" "$in" OUT 50 80 6 1; done
      batch gif "sharp .gif()" "${SHARP_RUN[@]}" gif 0.5 2 OUT "$in"/* ;;
    anim)
      for e in "${ENGINES[@]}"; do batch anim "$e" "${BATCH_HOSTS[$e]}" "$in" OUT 50 80 6 1; done
      batch anim "gifsicle --resize-fit, 2 at a time" bash -c \
        'cd "$1" && ls | xargs -P2 -I{} gifsicle --resize-fit 240x135 {} -o "$2/{}"' _ "$in" OUT
      batch anim "sharp .gif() animated" "${SHARP_RUN[@]}" gif 0.5 2 OUT "$in"/* ;;
  esac
}
echo
echo "Timing $ROUNDS rounds on CPUs $CPUS ..."
for r in $(seq 1 "$ROUNDS"); do
  for part in jpeg png gif anim; do has_part $part && run_part $part; done
done

# ---- the same pixels for both encoders ---------------------------------------------------
# ref/NAME.png: the engine's lossless halving of each photo, metadata dropped.
Q=$WORK/quality
rm -rf "$Q"; mkdir -p "$Q/ref"
pairs=()
for name in "${NAMES[@]}"; do pairs+=("$DATA/jpeg/$name.jpg" "$Q/ref/$name.raw.png"); done
"$CONVERT_HOST" 50 80 1 "${pairs[@]}"
for name in "${NAMES[@]}"; do
  convert "$Q/ref/$name.raw.png" -strip "PNG24:$Q/ref/$name.png" && rm "$Q/ref/$name.raw.png"
done
# The engine at 100 % must leave those pixels as they are.
"$CONVERT_HOST" 100 80 1 "$Q/ref/${NAMES[0]}.png" "$Q/same.png"
same=$(compare -metric PSNR "$Q/ref/${NAMES[0]}.png" "$Q/same.png" null: 2>&1 || true)
[ "$same" = inf ] || echo "warning: the engine at 100 % changes the pixels ($same dB); the quality tables are off"

encode_engine() {  # ENGINE LABEL FORMAT-EXT QUALITY: that engine encodes every ref at full size
  local out=$Q/$2 name; mkdir -p "$out"; pairs=()
  for name in "${NAMES[@]}"; do pairs+=("$Q/ref/$name.png" "$out/$name.$3"); done
  "${CONVERT_HOSTS[$1]}" 100 "$4" 6 "${pairs[@]}"
}
encode_sharp() {  # LABEL FORMAT
  mkdir -p "$Q/$1"
  "${SHARP_RUN[@]}" "$2" 1 4 "$Q/$1" "$Q/ref"/*.png >/dev/null
}
SETS=()  # LABEL:EXT, scored below
QUALITY_ENGINES=()  # the engines with a convert host
for e in "${ENGINES[@]}"; do [ -n "${CONVERT_HOSTS[$e]:-}" ] && QUALITY_ENGINES+=("$e"); done
if has_part jpeg; then
  for e in "${QUALITY_ENGINES[@]}"; do
    for q in $LADDER; do encode_engine "$e" "$e-$q" jpg "$q"; SETS+=("$e-$q:jpg"); done
  done
  for q in $SHARP_LADDER; do
    encode_sharp "sharp-$q" "jpeg:$q"; encode_sharp "mozjpeg-$q" "mozjpeg:$q"
    SETS+=("sharp-$q:jpg" "mozjpeg-$q:jpg")
  done
fi
if has_part gif; then
  for e in "${QUALITY_ENGINES[@]}"; do encode_engine "$e" "$e-gif" gif 80; SETS+=("$e-gif:gif"); done
  encode_sharp sharp-gif gif; SETS+=(sharp-gif:gif)
fi
# How far apart the two resamplers are: sharp's own lossless halving against the engine's.
mkdir -p "$Q/sharp-half"
"${SHARP_RUN[@]}" png 0.5 4 "$Q/sharp-half" "$WORK/in-jpeg"/*.jpg >/dev/null
SETS+=(sharp-half:png)

# score LABEL REF OUT: "LABEL bytes butteraugli PSNR" (GIFs go to PNG for butteraugli)
score() {
  local label=$1 ref=$2 out=$3 cmp=$3 b p
  case $out in *.gif) cmp=${out%.gif}.cmp.png; convert "$out" "PNG24:$cmp" ;; esac
  b=$(butteraugli "$ref" "$cmp" 2>/dev/null || echo nan)
  p=$(compare -metric PSNR "$ref" "$cmp" null: 2>&1 || true)
  case $p in inf*) p=99 ;; ''|*[!0-9.]*) p=nan ;; esac
  [ "$cmp" = "$out" ] || rm -f "$cmp"
  echo "$label $(stat -c %s "$out") $b $p"
}
export -f score
echo "Scoring $(( ${#SETS[@]} * FILES )) outputs with butteraugli and PSNR, $JOBS at a time ..."
for set in "${SETS[@]}"; do
  label=${set%%:*} ext=${set##*:}
  for name in "${NAMES[@]}"; do echo "$label $Q/ref/$name.png $Q/$label/$name.$ext"; done
done | xargs -P "$JOBS" -n 3 bash -c 'score "$@"' _ >"$Q/scores.txt"
# LABEL KB butteraugli PSNR, means over the files
awk '{ n[$1]++; b[$1] += $2; ba[$1] += $3; p[$1] += $4 }
     END { for (k in n) printf "%s %.1f %.3f %.2f\n", k, b[k] / 1024, ba[k] / n[k], p[k] / n[k] }' \
  "$Q/scores.txt" | sort >"$Q/means.txt"
mean_of() { awk -v k="$1" -v f="$2" '$1 == k { print $f }' "$Q/means.txt"; }

# ---- the tables ---------------------------------------------------------------------------
# at_sharp_butteraugli ENGINE: for each sharp setting, the quality and KB at
# which ENGINE's ladder reaches the same mean butteraugli (linear between
# the two rungs around it) and those KB over sharp's.
at_sharp_butteraugli() {
  local e=$1 enc q eq
  echo
  echo "The $e at sharp's butteraugli (interpolated on its ladder $LADDER):"
  printf '%-20s %10s %12s %11s %11s %8s\n' "sharp setting" "KB" butteraugli "$e q" "$e KB" ratio
  for enc in sharp mozjpeg; do
    for q in $SHARP_LADDER; do
      for eq in $LADDER; do echo "$eq $(mean_of "$e-$eq" 2) $(mean_of "$e-$eq" 3)"; done |
      awk -v label="$([ $enc = sharp ] && echo 'sharp' || echo 'sharp mozjpeg') q$q" \
          -v kb="$(mean_of "$enc-$q" 2)" -v ba="$(mean_of "$enc-$q" 3)" '
        { q[NR] = $1; k[NR] = $2; b[NR] = $3 }
        END {
          for (i = 1; i < NR; i++)
            if (b[i] >= ba && b[i + 1] <= ba && b[i] != b[i + 1]) {
              t = (b[i] - ba) / (b[i] - b[i + 1])
              eq = q[i] + t * (q[i + 1] - q[i]); ek = k[i] + t * (k[i + 1] - k[i])
              printf "%-20s %10.1f %12.3f %11.1f %11.1f %7.2fx\n", label, kb, ba, eq, ek, ek / kb
              exit
            }
          printf "%-20s %10.1f %12.3f %11s %11s %8s\n", label, kb, ba, "off ladder", "-", "-"
        }'
    done
  done
}

med() { echo "${1:-}" | median; }
echo
echo "Batches, $FILES photos halved ($GIFS animated GIFs), on CPUs $CPUS; median of $ROUNDS rounds:"
printf '%-5s %-36s %8s %8s %8s %10s  %s\n' part tool "wall s" "self s" "cpu s" "KB total" "wall of each round"
for key in "${LABELS[@]}"; do
  extra=""; [ -n "${FRAMES[$key]:-}" ] && extra="  (${FRAMES[$key]} of $GIFS keep 30 frames)"
  self=$(med "${SELF[$key]}"); [ "$self" = 0 ] && self=- || self=$(printf '%.3f' "$self")
  printf '%-5s %-36s %8.2f %8s %8.2f %10s  %s%s\n' "${key%%|*}" "${key#*|}" "$(med "${WALLS[$key]}")" "$self" \
    "$(med "${CPUSECS[$key]}")" "$(printf "%'d" "${KB[$key]}")" "${WALLS[$key]# }" "$extra"
done
echo "(wall and cpu: the whole command, by /usr/bin/time; self: the batch as the tool times it, without"
echo " starting the process and loading its libraries: node and sharp take about 0.1 s to start)"

if has_part jpeg; then
  echo
  echo "JPEG on the same half-size pixels (the engine's lossless halving, no metadata), $FILES photos:"
  printf '%-16s %4s %10s %12s %9s\n' encoder q "KB total" butteraugli "PSNR dB"
  for e in "${QUALITY_ENGINES[@]}"; do
    for q in $LADDER; do
      printf '%-16s %4s %10s %12s %9s\n' "$e" "$q" "$(mean_of "$e-$q" 2)" "$(mean_of "$e-$q" 3)" "$(mean_of "$e-$q" 4)"
    done
  done
  for enc in sharp mozjpeg; do
    for q in $SHARP_LADDER; do
      printf '%-16s %4s %10s %12s %9s\n' "$([ $enc = sharp ] && echo sharp || echo 'sharp mozjpeg')" "$q" \
        "$(mean_of "$enc-$q" 2)" "$(mean_of "$enc-$q" 3)" "$(mean_of "$enc-$q" 4)"
    done
  done
  for e in "${QUALITY_ENGINES[@]}"; do at_sharp_butteraugli "$e"; done
fi
if has_part gif; then
  echo
  echo "GIF on the same half-size pixels, $FILES photos:"
  printf '%-16s %10s %12s %9s\n' encoder "KB total" butteraugli "PSNR dB"
  for e in "${QUALITY_ENGINES[@]}"; do
    printf '%-16s %10s %12s %9s\n' "$e" "$(mean_of "$e-gif" 2)" "$(mean_of "$e-gif" 3)" "$(mean_of "$e-gif" 4)"
  done
  printf '%-16s %10s %12s %9s\n' "sharp .gif()" "$(mean_of sharp-gif 2)" "$(mean_of sharp-gif 3)" "$(mean_of sharp-gif 4)"
fi
echo
echo "The two resamplers: sharp's lossless halving (lanczos3) against the engine's (scaled DCT):" \
     "$(mean_of sharp-half 4) dB PSNR, butteraugli $(mean_of sharp-half 3) (means)."

# ---- the ratios of the goals ------------------------------------------------------------
ratio() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
goal() {  # PART ENGINE-LABEL PEER-LABEL: time and bytes of the engine's batch against a peer's
  local e="$1|$2" p="$1|$3"
  [ -n "${WALLS[$e]:-}" ] && [ -n "${WALLS[$p]:-}" ] || return 0
  printf '  %-5s %-22s against %-36s wall %5sx (the engine %sx as fast), bytes %sx\n' "$1" "$2" "$3" \
    "$(ratio "$(med "${WALLS[$e]}")" "$(med "${WALLS[$p]}")")" "$(ratio "$(med "${WALLS[$p]}")" "$(med "${WALLS[$e]}")")" \
    "$(ratio "${KB[$e]}" "${KB[$p]}")"
}
echo
echo "Ratios of the batches (engine / peer):"
goal jpeg "engine q80" "sharp q80"
goal jpeg "engine q80" "sharp mozjpeg q80"
goal jpeg "engine q80" "baseline q80"
goal png "engine level 6" "sharp .png() (level 6, no filters)"
goal png "engine level 6" "sharp level 6, adaptive filters"
goal png "engine level 6" "baseline level 6"
goal gif "engine" "sharp .gif()"
goal gif "engine" "baseline"
goal anim "engine" "gifsicle --resize-fit, 2 at a time"
goal anim "engine" "sharp .gif() animated"
goal anim "engine" "baseline"
echo
echo "$(nproc) logical processors here; every tool ran on CPUs $CPUS, where the engine's batch starts one worker per CPU it may use ($(taskset -c "$CPUS" nproc))."
echo "butteraugli: lower is better (its max-norm per image, averaged over the files)."
echo "load: $(uptime)"
