#!/usr/bin/env bash
# The whole test run: installs what is missing, builds every flavour and runs
# every test, then prints a pass/fail summary. Exit code 0 only when all pass.
#   native, under AddressSanitizer + UndefinedBehaviorSanitizer: every engine test
#   native, under ThreadSanitizer: the concurrency tests (ctest label "concurrency")
#   libFuzzer: each harness for a bounded time (ctest label "fuzz")
#   Windows, under Wine (code page 936, Xvfb): the engine tests again, the
#   programs' import tables, and the end-to-end tests that drive the windows
#   with TEST_REPRODUCIBLE=1 (CI sets it): Tolvane.exe and Pelloquin.exe built
#   twice, in two folders, must come out byte-identical
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
export BUILD_DIR=$BUILD
cd "$ROOT"
. "$ROOT/scripts/require.sh"
require apt-get apt dpkg-query dpkg tee coreutils grep grep
START=$(date +%s)

"$ROOT/scripts/setup.sh" || { echo "SUMMARY: FAIL (setup)"; exit 1; }
"$ROOT/scripts/build.sh" asan tsan fuzz windows || { echo "SUMMARY: FAIL (build)"; exit 1; }
require ctest cmake

declare -a NAMES RESULTS
suite() {  # NAME CMD...: runs a ctest suite and records its outcome
  local name=$1; shift
  echo; echo "=== $name"
  local log=$BUILD/test-$name.log
  "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line; line=$(grep -E 'tests passed, [0-9]+ tests? failed out of' "$log" | tail -n1)
  NAMES+=("$name")
  if [ "$rc" = 0 ] && [ -n "$line" ]; then RESULTS+=("PASS  $line"); else RESULTS+=("FAIL  ${line:-no tests ran} (exit $rc)"); fi
}

CTEST=(ctest --output-on-failure --timeout 600)
suite native-asan "${CTEST[@]}" --test-dir "$BUILD/asan" -j2 -LE fuzz
suite native-tsan "${CTEST[@]}" --test-dir "$BUILD/tsan" -L concurrency
suite fuzz "${CTEST[@]}" --test-dir "$BUILD/fuzz" -L fuzz

# Wine: one prefix of the project's own, fresh for each run; Windows tests run
# one at a time (the end-to-end tests own the display while they run).
. "$ROOT/scripts/wine-env.sh"
trap wine_env_down EXIT
trap 'exit 130' INT TERM
if WINE_OWN_DISPLAY=1 wine_env_up test fresh; then
  suite windows "${CTEST[@]}" --test-dir "$BUILD/windows"
else
  NAMES+=(windows); RESULTS+=("FAIL  the Wine environment could not be made (see above)")
fi
wine_env_down
trap - EXIT INT TERM

if [ "${TEST_REPRODUCIBLE:-0}" = 1 ]; then
  echo; echo "=== reproducible"
  NAMES+=(reproducible)
  if "$ROOT/scripts/reproducible.sh" 2>&1 | tee "$BUILD/test-reproducible.log"; [ "${PIPESTATUS[0]}" = 0 ]; then
    RESULTS+=("PASS  $(tail -n1 "$BUILD/test-reproducible.log")")
  else
    RESULTS+=("FAIL  $(tail -n1 "$BUILD/test-reproducible.log")")
  fi
fi

echo
echo "==================== SUMMARY"
fail=0
for i in "${!NAMES[@]}"; do
  printf '%-12s %s\n' "${NAMES[$i]}" "${RESULTS[$i]}"
  case ${RESULTS[$i]} in PASS*) ;; *) fail=1 ;; esac
done
elapsed=$(( $(date +%s) - START ))
echo "time: $((elapsed / 60)) min $((elapsed % 60)) s"
if [ $fail = 0 ]; then echo "SUMMARY: PASS"; else echo "SUMMARY: FAIL"; fi
exit $fail
