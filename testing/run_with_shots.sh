#!/usr/bin/env bash
# run_with_shots.sh SHOTDIR COMMAND...: runs a test driver that saves window
# screenshots into SHOTDIR as BMP files (a Windows program has no PNG writer
# at hand), then turns them into PNG. Exits with the driver's code.
set -u
. "$(dirname "$0")/../scripts/require.sh"
require convert imagemagick
dir=$1; shift
mkdir -p "$dir"
"$@"
rc=$?
for f in "$dir"/*.bmp; do
  [ -f "$f" ] || continue
  if convert "$f" "${f%.bmp}.png"; then rm -f "$f"; echo "screenshot: ${f%.bmp}.png"; else rc=1; fi
done
exit $rc
