# Sourced by the scripts: checks, before a script starts its work, that the
# commands it calls are there, and names the Debian package of each missing
# one (scripts/setup.sh installs them all).
#   require CMD PACKAGE [CMD PACKAGE ...]   exits 127 when any is missing
# CMD may be a name looked up on PATH or an installed path.
require() {
  local missing=0 me
  me=$(basename "$0")
  while [ $# -ge 2 ]; do
    if ! command -v "$1" >/dev/null 2>&1; then
      echo "$me: missing command '$1': install the Debian package '$2' (scripts/setup.sh installs it)" >&2
      missing=1
    fi
    shift 2
  done
  [ $missing = 0 ] || exit 127
}
