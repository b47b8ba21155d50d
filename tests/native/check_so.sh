#!/usr/bin/env bash
# libpelvanox.so defines exactly one dynamic symbol, the function HoleVerbindung, carries the
# SONAME that hosts link against, holds none of the admin library's registry-file code, throws
# nothing and keeps no thread-local state: its failures are values.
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
# The editor, formatter, writer and full-tree reader belong to the tools only, and so do the key
# tree and the whole-file decoder that src/ keeps for them.
admin=$(nm -C "$so" | grep -E 'regfile::(Document|FormatValueLine|FormatSetValue|Parse\(|Load\(|View32|ViewPath)|admin::|RegStore::(CreateKey|HasKey|DeleteKey|SetValue|AdoptValues|DeleteValue|FindValue|SubKeys|Values|Fold)\(' || true)
if [ -n "$admin" ]; then
  echo "admin code inside the library:"
  echo "$admin" | head -n 10
  fail=1
fi
# A throw of ours needs both; the C++ library's containers may still rethrow what allocation threw
# after cleaning up (unoptimised builds keep that path).
throws=$(nm -C "$so" | grep -E ' (__cxa_throw|__cxa_allocate_exception)(@|$)' || true)
if [ -n "$throws" ]; then
  echo "the library throws:"
  echo "$throws"
  fail=1
fi
tls=$( (readelf -sW "$so" | awk '$4 == "TLS"'; nm "$so" | grep -E ' (__tls_get_addr|__tls_guard|_ZTW|_ZTH)' ) || true)
if [ -n "$tls" ]; then
  echo "thread-local state in the library:"
  echo "$tls" | head -n 10
  fail=1
fi
[ "$fail" = 0 ] && echo "exports HoleVerbindung only; SONAME $actual; no admin code; no throw; no thread-local"
exit "$fail"
