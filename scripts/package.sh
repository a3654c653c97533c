#!/usr/bin/env bash
# package.sh: the release zip. Installs what is missing, builds the Windows
# programs and writes dist/Tolvane-Pelloquin-<version>-win64.zip with
#   Tolvane.exe, Pelloquin.exe   the programs (statically linked)
#   使用说明.txt                 the user guide in Chinese (UTF-8 with BOM, CRLF: Notepad shows it)
#   SHA256SUMS                   the SHA-256 of the three files above
# and dist/SHA256SUMS with the zip's own. The zip is reproducible: its entries
# are in a fixed order with fixed attributes and the commit's time
# (SOURCE_DATE_EPOCH, default the time of HEAD), and the programs carry no
# time stamp or build path, so one commit always gives the same bytes.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
export BUILD_DIR=$BUILD
DIST=$ROOT/dist

"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" windows
. "$ROOT/scripts/require.sh"
require python3 python3 sha256sum coreutils git git

VERSION=$(sed -n 's/^set(PROGRAM_VERSION \([0-9.]*\) .*/\1/p' "$ROOT/resources/CMakeLists.txt")
[ -n "$VERSION" ] || { echo "package: no PROGRAM_VERSION in resources/CMakeLists.txt" >&2; exit 1; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || echo 1767225600)}
if [ -n "$(git -C "$ROOT" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "package: note: the tree has uncommitted changes; the zip is not that of a commit" >&2
fi

STAGE=$BUILD/package
rm -rf "$STAGE"; mkdir -p "$STAGE" "$DIST"
cp "$BUILD/windows/bin/Tolvane.exe" "$BUILD/windows/bin/Pelloquin.exe" "$STAGE/"
# Notepad on older Windows needs the BOM to take the text as UTF-8.
{ printf '\357\273\277'; sed 's/$/\r/' "$ROOT/resources/dist/guide-zh.txt"; } >"$STAGE/使用说明.txt"
(cd "$STAGE" && sha256sum Tolvane.exe Pelloquin.exe 使用说明.txt | sed 's/$/\r/' >SHA256SUMS)

ZIP=$DIST/Tolvane-Pelloquin-$VERSION-win64.zip
rm -f "$ZIP"
python3 - "$STAGE" "$ZIP" <<'EOF'
import os, sys, time, zipfile
stage, out = sys.argv[1], sys.argv[2]
# ZIP times are local times without a zone: the commit's time in UTC.
when = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
with zipfile.ZipFile(out, "w") as z:
    for name in ["Tolvane.exe", "Pelloquin.exe", "使用说明.txt", "SHA256SUMS"]:
        info = zipfile.ZipInfo(name, date_time=when)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 0  # MS-DOS attributes: a plain archived file
        info.external_attr = 0x20
        with open(os.path.join(stage, name), "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
EOF
(cd "$DIST" && sha256sum "$(basename "$ZIP")" >SHA256SUMS)
echo "package: $ZIP"
sed 's/\r$//' "$STAGE/SHA256SUMS"
cat "$DIST/SHA256SUMS"
