#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages only, then
# builds the zh_CN locale the Windows programs run under and cross-builds the
# codec libraries for the Windows build. Idempotent, and quick when nothing is
# missing.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
. "$ROOT/scripts/require.sh"
require apt-get apt dpkg-query dpkg

PKGS=(
  # toolchains and build
  g++ cmake ninja-build pkg-config g++-mingw-w64-x86-64-posix mingw-w64-tools
  libz-mingw-w64-dev nasm dpkg-dev
  # Wine (with its own fonts: Marlett draws the caption buttons), a display and
  # CJK fonts for the Windows programs
  wine wine64 fonts-wine xvfb xauth x11-utils openbox xdotool fonts-wqy-microhei locales imagemagick
  # native codec libraries and independent decoders for the image tests
  libjpeg62-turbo-dev libpng-dev libgif-dev libtiff-dev zlib1g-dev libdeflate-dev libtiff-tools libjpeg-turbo-progs pngcheck
  # the GIF tool that checks animations (frames, delays, loop) and is the fast GIF peer in the bench
  gifsicle
  # colour management, ICC profiles and EXIF tools for the metadata tests
  liblcms2-dev colord-data icc-profiles-free libgs-common libimage-exiftool-perl
  # sanitizers and fuzzing
  clang libclang-rt-14-dev
  # HTTP clients and peers for tests and benchmarks (nodejs: its http module and fetch in the clients
  # test; strace: the bench counts the system calls of a request)
  curl nginx-light lighttpd busybox wrk python3 nodejs strace libvips-tools graphicsmagick hyperfine iproute2 time mawk
  procps fontconfig
  # the browser test: a real browser, and a font for its test site
  chromium fonts-dejavu-core
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=; [ "$(id -u)" = 0 ] || { require sudo sudo; SUDO=sudo; }
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

require localedef libc-bin
# The Windows programs speak GBK; under Wine that takes a zh_CN locale, built
# privately (no system-wide locale change).
if [ ! -e "$BUILD/locale/zh_CN.UTF-8/LC_CTYPE" ]; then
  mkdir -p "$BUILD/locale"
  localedef -i zh_CN -f UTF-8 "$BUILD/locale/zh_CN.UTF-8" >/dev/null 2>&1 || [ -e "$BUILD/locale/zh_CN.UTF-8/LC_CTYPE" ]
fi

"$ROOT/scripts/build-codecs.sh" "$BUILD/codecs" "$BUILD/codec-work"
