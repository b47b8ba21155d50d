#!/usr/bin/env bash
# usage: scripts/test.sh [CMAKE_ARGS...]   arguments go to scripts/build.sh
# The whole test suite: installs what is missing, builds every variant and runs every test,
# natively and under Wine in private prefixes inside build/. Warnings are errors in these trees
# (their presets in CMakePresets.json).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
scripts/setup.sh
scripts/build.sh "$@"

trees=(native native-asan native-tsan win32 win64 fuzz)
passed=0 total=0 failed_trees=()
for dir in "${trees[@]}"; do
  echo "== tests: $dir"
  log=build/$dir/ctest-summary.log
  if ctest --test-dir "build/$dir" --output-on-failure -j 4 | tee "$log"; then :; else failed_trees+=("$dir"); fi
  # ctest's own summary: "100% tests passed, 0 tests failed out of 42"
  read -r p t < <(awk '/tests passed, .* tests failed out of/ { f = $(NF - 5); print $NF - f, $NF }' "$log") || true
  passed=$((passed + ${p:-0})) total=$((total + ${t:-0}))
done
if [ ${#failed_trees[@]} -eq 0 ]; then
  echo "test.sh: all $total test groups of the ${#trees[@]} trees passed"
else
  echo "test.sh: $passed of $total test groups passed; failures in ${failed_trees[*]}" >&2
  exit 1
fi
