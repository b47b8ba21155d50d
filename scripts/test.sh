#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds every variant and runs every test,
# natively and under Wine in private prefixes inside build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh "$@"

status=0
for dir in native native-asan native-tsan win32 win64 fuzz; do
  echo "== tests: $dir"
  ctest --test-dir "build/$dir" --output-on-failure -j 4 || status=1
done
exit "$status"
