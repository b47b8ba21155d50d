#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds every variant and runs every test,
# natively and under Wine in private prefixes inside build/. Warnings are errors in these trees
# (their presets in CMakePresets.json).
#   scripts/test.sh [CMAKE_ARGS...]   arguments go to scripts/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
scripts/setup.sh
scripts/build.sh "$@"

status=0
for dir in native native-asan native-tsan win32 win64 fuzz; do
  echo "== tests: $dir"
  ctest --test-dir "build/$dir" --output-on-failure -j 4 || status=1
done
exit "$status"
