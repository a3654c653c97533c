#!/usr/bin/env bash
# build-codecs.sh PREFIX [WORKDIR]
#
# Cross-builds static libjpeg-turbo, libpng, libtiff, giflib and libdeflate for
# x86_64-w64-mingw32 from Debian's own source packages (apt-get source), into
# PREFIX/{include,lib}. Debian ships no mingw builds of these libraries.
#
# Idempotent: sources are fetched and unpacked once (WORKDIR/src); a library is
# rebuilt only when its stamp PREFIX/.stamps/<pkg>_<version>_<recipe> is missing.
# FORCE=1 rebuilds all; JOBS=N sets parallelism.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 PREFIX [WORKDIR]" >&2; exit 2; }
PREFIX=$(realpath -m "$1")
WORK=$(realpath -m "${2:-$(dirname "$PREFIX")/codec-work}")
JOBS=${JOBS:-$(nproc)}
FORCE=${FORCE:-0}
HOST=x86_64-w64-mingw32
CC=$HOST-gcc-posix
AR=$HOST-ar
SYSROOT=/usr/$HOST
ZLIB_A=$SYSROOT/lib/libz.a
PKGS=(libjpeg-turbo libpng1.6 tiff giflib libdeflate)
RECIPE=r2   # raised when the way the libraries are built changes

die() { echo "build-codecs: $*" >&2; exit 1; }
# quiet LOG CMD...: run CMD into LOG; on failure show the log's tail
quiet() { local lf=$1; shift; "$@" >"$lf" 2>&1 || { tail -n 40 "$lf" >&2; die "failed: $* (log: $lf)"; }; }
# Little CMS 2 as well: colour conversion with embedded ICC profiles.
PKGS+=(lcms2)

. "$(dirname "$0")/require.sh"
require "$CC" gcc-mingw-w64-x86-64-posix "$AR" binutils-mingw-w64-x86-64 $HOST-nm binutils-mingw-w64-x86-64 \
        cmake cmake ninja ninja-build apt-get apt dpkg-source dpkg-dev nasm nasm realpath coreutils
[ -f "$ZLIB_A" ] || die "mingw zlib missing; install libz-mingw-w64-dev"

# The mirror this machine's apt already uses (first non-security URI).
mirror() {
  { grep -h -E '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}'
    grep -h -E '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}'; } | grep -v -- '-security' | head -n1
}
MIRROR=${MIRROR:-$(mirror || true)}
[ -n "$MIRROR" ] || die "no Debian mirror in the apt sources; set MIRROR"
SUITE=${SUITE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")}

# Source paths reach the objects through assert(); mapped away, the programs
# come out the same whichever folder the libraries were built in.
MAPFLAG="-ffile-prefix-map=$WORK/=codec-work/"
APTDIR=$WORK/apt SRCDIR=$WORK/src BLDDIR=$WORK/build STAMPS=$PREFIX/.stamps
mkdir -p "$PREFIX/include" "$PREFIX/lib" "$STAMPS" "$SRCDIR" "$BLDDIR" \
         "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial"

# 1. Source packages through a private deb-src list: the system's apt setup is
#    left alone, and apt still checks every file against the signed index.
APT_OPTS=(-o "Dir::Etc::SourceList=$APTDIR/deb-src.sources" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$APTDIR/lists" -o "Dir::Cache=$APTDIR/cache"
          -o APT::Sandbox::User=root -q)
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
{ printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n' "$MIRROR" "$SUITE"
  [ -f "$KEYRING" ] && printf 'Signed-By: %s\n' "$KEYRING"; } >"$APTDIR/deb-src.sources"

need=0
for p in "${PKGS[@]}"; do ls "$SRCDIR/${p}"_*.dsc >/dev/null 2>&1 || need=1; done
if [ $need = 1 ]; then
  echo "build-codecs: fetching Debian sources (${PKGS[*]})"
  apt-get "${APT_OPTS[@]}" update >"$WORK/apt-update.log" 2>&1 || { tail "$WORK/apt-update.log" >&2; die "apt-get update failed"; }
  (cd "$SRCDIR" && apt-get "${APT_OPTS[@]}" source --download-only "${PKGS[@]}") >"$WORK/apt-source.log" 2>&1 \
    || { tail "$WORK/apt-source.log" >&2; die "apt-get source failed"; }
fi
declare -A SRC VER
for p in "${PKGS[@]}"; do
  dsc=$(ls "$SRCDIR/${p}"_*.dsc | sort -V | tail -n1)
  v=$(sed -n 's/^Version: //p' "$dsc"); v=${v#*:}
  VER[$p]=$v; SRC[$p]=$SRCDIR/$p-$v
  if [ ! -d "${SRC[$p]}" ]; then
    # dpkg-source applies Debian's patches (giflib needs them: they put
    # GifQuantizeBuffer back into libgif). Its warning that it cannot verify
    # the inline signature is harmless: apt checked the files.
    rm -rf "${SRC[$p]}.tmp"
    (cd "$SRCDIR" && dpkg-source -x "$(basename "$dsc")" "$(basename "${SRC[$p]}").tmp" >/dev/null 2>&1)
    mv "${SRC[$p]}.tmp" "${SRC[$p]}"
  fi
done

TOOLCHAIN=$WORK/toolchain.cmake
cat >"$TOOLCHAIN" <<TC
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $HOST-g++-posix)
set(CMAKE_RC_COMPILER $HOST-windres)
set(CMAKE_FIND_ROOT_PATH $SYSROOT $PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TC
# ZLIB given explicitly: CMake would otherwise pick the DLL import library.
COMMON=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS="$MAPFLAG"
        -DZLIB_LIBRARY="$ZLIB_A" -DZLIB_INCLUDE_DIR="$SYSROOT/include")

step() {  # NAME OUTPUT FUNCTION
  local name=$1 out=$2 fn=$3 stamp="$STAMPS/$1_${VER[$1]}_$RECIPE"
  if [ "$FORCE" != 1 ] && [ -f "$stamp" ] && [ -f "$out" ]; then return; fi
  rm -f "$STAMPS/$name"_*
  echo "build-codecs: building $name ${VER[$name]}"
  rm -rf "$BLDDIR/$name"; mkdir -p "$BLDDIR/$name"
  "$fn" "${SRC[$name]}" "$BLDDIR/$name"
  touch "$stamp"
}

build_lcms2() {  # the library's sources directly, as its Makefile does (libtool would add a DLL)
  local src=$1 b=$2 f objs=()
  for f in "$src"/src/*.c; do
    "$CC" -std=gnu99 -O2 -w "$MAPFLAG" -I"$src/include" -c "$f" -o "$b/$(basename "$f" .c).o"
    objs+=("$b/$(basename "$f" .c).o")
  done
  rm -f "$b/liblcms2.a"; "$AR" rcs "$b/liblcms2.a" "${objs[@]}"
  install -m 644 "$b/liblcms2.a" "$PREFIX/lib/liblcms2.a"
  install -m 644 "$src/include/lcms2.h" "$PREFIX/include/lcms2.h"
}
build_jpeg() {  # SIMD through nasm; libjpeg-turbo must not get CMAKE_INSTALL_LIBDIR
  local src=$1 b=$2 simd=(-DWITH_SIMD=OFF)
  command -v nasm >/dev/null && simd=(-DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER="$(command -v nasm)")
  quiet "$b.configure.log" cmake -S "$src" -B "$b" "${COMMON[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=OFF "${simd[@]}"
  quiet "$b.build.log" cmake --build "$b" -j "$JOBS"
  quiet "$b.install.log" cmake --install "$b"
}
build_png() {
  local src=$1 b=$2
  quiet "$b.configure.log" cmake -S "$src" -B "$b" "${COMMON[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
    -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
  quiet "$b.build.log" cmake --build "$b" -j "$JOBS"
  quiet "$b.install.log" cmake --install "$b"
}
build_tiff() {
  local src=$1 b=$2
  quiet "$b.configure.log" cmake -S "$src" -B "$b" "${COMMON[@]}" \
    -DJPEG_LIBRARY="$PREFIX/lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$PREFIX/include" \
    -Dzlib=ON -Djpeg=ON -Dold-jpeg=ON -Djpeg12=OFF -Dccitt=ON -Dlzw=ON -Dpackbits=ON \
    -Dlibdeflate=OFF -Dwebp=OFF -Dzstd=OFF -Dlzma=OFF -Djbig=OFF -Dlerc=OFF -Dcxx=OFF \
    -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dtiff-opengl=OFF
  quiet "$b.build.log" cmake --build "$b" -j "$JOBS"
  quiet "$b.install.log" cmake --install "$b"
}
build_gif() {  # giflib has no CMake build: compile the library's files directly
  local src=$1 b=$2 f objs=()
  grep -q GifQuantizeBuffer "$src/gif_lib.h" || die "gif_lib.h lacks GifQuantizeBuffer (Debian patches missing?)"
  for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
    "$CC" -std=gnu99 -O2 -w "$MAPFLAG" -I"$src" -c "$src/$f.c" -o "$b/$f.o"
    objs+=("$b/$f.o")
  done
  rm -f "$b/libgif.a"; "$AR" rcs "$b/libgif.a" "${objs[@]}"
  install -m 644 "$b/libgif.a" "$PREFIX/lib/libgif.a"
  install -m 644 "$src/gif_lib.h" "$PREFIX/include/gif_lib.h"
}
build_deflate() {  # the library's files directly, as its Makefile does (it would add a DLL for mingw)
  local src=$1 b=$2 f objs=()
  for f in "$src"/lib/*.c "$src"/lib/x86/cpu_features.c; do
    "$CC" -std=gnu99 -O2 -w "$MAPFLAG" -fvisibility=hidden -D_ANSI_SOURCE -I"$src" -c "$f" -o "$b/$(basename "$f" .c).o"
    objs+=("$b/$(basename "$f" .c).o")
  done
  rm -f "$b/libdeflate.a"; "$AR" rcs "$b/libdeflate.a" "${objs[@]}"
  install -m 644 "$b/libdeflate.a" "$PREFIX/lib/libdeflate.a"
  install -m 644 "$src/libdeflate.h" "$PREFIX/include/libdeflate.h"
}

step libjpeg-turbo "$PREFIX/lib/libjpeg.a"  build_jpeg
step lcms2         "$PREFIX/lib/liblcms2.a" build_lcms2
step libpng1.6     "$PREFIX/lib/libpng16.a" build_png
step tiff          "$PREFIX/lib/libtiff.a"  build_tiff
step giflib        "$PREFIX/lib/libgif.a"   build_gif
step libdeflate    "$PREFIX/lib/libdeflate.a" build_deflate
rm -rf "$PREFIX/bin" "$PREFIX/share/doc" "$PREFIX/share/man"
if find "$PREFIX" \( -iname '*.dll' -o -iname '*.dll.a' \) | grep -q .; then die "a DLL slipped into $PREFIX"; fi
for a in libjpeg.a libpng16.a libtiff.a libgif.a libdeflate.a; do [ -f "$PREFIX/lib/$a" ] || die "missing $a"; done
