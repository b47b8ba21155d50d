#!/usr/bin/env bash
# libpelvanox.so defines exactly one dynamic symbol, the function HoleVerbindung, and carries
# the SONAME that hosts link against.
set -euo pipefail
so=${1:?libpelvanox.so}
soname=${2:?expected SONAME}
fail=0
symbols=$(nm -D --defined-only "$so" | awk '{print $2, $3}')
if [ "$symbols" != "T HoleVerbindung" ]; then
  echo "defined dynamic symbols are not exactly 'T HoleVerbindung':"
  echo "$symbols" | head -n 20
  fail=1
fi
actual=$(readelf -d "$so" | sed -nE 's/.*Library soname: \[(.*)\]/\1/p')
if [ "$actual" != "$soname" ]; then
  echo "SONAME is '$actual', not '$soname'"
  fail=1
fi
[ "$fail" = 0 ] && echo "exports HoleVerbindung only; SONAME $actual"
exit "$fail"
