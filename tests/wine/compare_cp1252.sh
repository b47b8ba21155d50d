#!/usr/bin/env bash
# The native Windows-1252 conversion must give, for every UTF-16 unit and every byte, what Wine's
# WideCharToMultiByte and MultiByteToWideChar give for code page 1252.
#   compare_cp1252.sh CPDUMP_EXE NATIVE_DUMP WORKDIR     (WINEPREFIX etc. from the environment)
set -euo pipefail
cpdump=$1 native=$2 work=$3
mkdir -p "$work"
cd "$work"

wine "$cpdump" </dev/null | tr -d '\r' >wine.txt
"$native" >native.txt
grep -v '^#' wine.txt >wine.table
fail=0

units=$(grep -c '^W ' wine.table || true)
bytes=$(grep -c '^M ' wine.table || true)
if [ "$units" != 65536 ] || [ "$bytes" != 256 ]; then
  echo "Wine's dump is incomplete: $units units, $bytes bytes"
  fail=1
fi
if ! cmp -s wine.table native.txt; then
  echo "disagreements (< Wine, > native):"
  diff wine.table native.txt | grep '^[<>]' | head -n 200
  echo "$(diff wine.table native.txt | grep -c '^<' || true) lines differ"
  fail=1
fi
# The table is per unit; it describes whole strings only if Wine's own checks found no difference.
grep '^#' wine.txt
if grep -q 'differs from' wine.txt || ! grep -q 'units not giving exactly one byte: 0$' wine.txt ||
  ! grep -q 'bytes not giving exactly one unit: 0$' wine.txt || grep -Eq ', [1-9][0-9]* differ' wine.txt; then
  echo "Wine's conversion is not a per-unit mapping; the native table cannot describe it"
  fail=1
fi
[ "$fail" = 0 ] && echo "all $units units and $bytes bytes convert as Wine converts them"
exit "$fail"
