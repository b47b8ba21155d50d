#!/usr/bin/env bash
# The DLL is built for the expected machine (i386 or x86-64), its export table holds exactly one
# name, "HoleVerbindung", at ordinal 1, it imports only Windows system DLLs, and it has no TLS
# directory (a runtime that takes a TLS index per load makes the library unloadable in the end).
set -euo pipefail
dll=${1:?dll}
objdump=${2:-i686-w64-mingw32-objdump}
machine=${3:-i386}
dump=$("$objdump" -p "$dll")
fail=0

format=$("$objdump" -f "$dll" | sed -nE 's/.*file format (.*)/\1/p')
if [ "$format" != "pei-$machine" ]; then
  echo "file format is $format, not pei-$machine"
  fail=1
fi

names=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | awk 'NR > 1 && /^[ \t]*\[/ {print $NF}')
addresses=$(sed -n '/Export Address Table --/,/^$/p' <<<"$dump" | grep -c '^\s*\[' || true)
base=$(sed -nE 's/^Export Address Table -- Ordinal Base ([0-9]+).*/\1/p' <<<"$dump")
if [ "$names" != "HoleVerbindung" ] || [ "$addresses" != 1 ] || [ "$base" != 1 ]; then
  echo "export table is not exactly HoleVerbindung @1:"
  sed -n '/Export Address Table --/,/^$/p;/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump"
  fail=1
fi

allowed='^(KERNEL32|ADVAPI32|msvcrt|USER32|ntdll)\.dll$'
imports=$(awk '/DLL Name:/{print $3}' <<<"$dump")
for name in $imports; do
  if ! grep -qiE "$allowed" <<<"$name"; then
    echo "imports a non-system DLL: $name"
    fail=1
  fi
done
tls=$(awk '/Thread Storage Directory/ {print $3}' <<<"$dump")
if [ -n "$tls" ] && ! grep -qE '^0+$' <<<"$tls"; then
  echo "has a TLS directory (at 0x$tls)"
  fail=1
fi
[ "$fail" = 0 ] && echo "$format; exports HoleVerbindung @1 only; imports" $imports
exit "$fail"
