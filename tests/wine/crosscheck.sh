#!/usr/bin/env bash
# The store cross-check. For every row of the settings table, written into the Wine prefix's
# registry for every product:
#   1. the DLL under Wine reads the registry            (dll.N.txt)
#   2. `wine reg export` writes the key to rowN.reg
#   3. libpelvanox.so reads rowN.reg                      (so.N.txt)   must equal 1
#   4. `wine reg import rowN.reg` into an emptied key, the DLL reads again (import.N.txt)
#                                                                      must equal 3
# Rows marked "[reg export changes it]" hold data that Wine's export does not write as it is
# stored; for them 3 must differ from 1 (so that a fixed Wine shows up) and still equal 4.
#   crosscheck.sh HOST_EXE NATIVE_READER WORKDIR [win64]   (WINEPREFIX etc. from the environment)
# With win64 the prefix is 64-bit: the DLL's settings are in the 32-bit view, and the export is
# of HKLM\Software\Wow6432Node\... as 64-bit Windows' reg export writes it.
set -euo pipefail
host=$1 reader=$2 work=$3 arch=${4:-win32}
key='HKEY_LOCAL_MACHINE\Software\Quendal-Software'
view=()
if [ "$arch" = win64 ]; then
  key='HKEY_LOCAL_MACHINE\Software\Wow6432Node\Quendal-Software'
  view=(/reg:64)
fi
rm -rf "$work"
mkdir -p "$work"
cd "$work"

quiet() { "$@" </dev/null >/dev/null 2>&1; }
show_diff() { diff -u "$1" "$2" | tail -n +4 | sed 's/^/    /' || true; }

rows=$(wine "$host" count </dev/null | tr -d '\r')
failed=0
for ((row = 1; row <= rows; row++)); do
  wine "$host" "$row" </dev/null | tr -d '\r' >"dll.$row.txt"
  title=$(head -n 1 "dll.$row.txt" | cut -c3-)
  if ! quiet wine reg export "$key" "row$row.reg" /y "${view[@]}"; then
    echo "FAIL $title: wine reg export failed"
    failed=$((failed + 1))
    continue
  fi
  { head -n 1 "dll.$row.txt"; PELVANOX_REGISTRY=$PWD/row$row.reg "$reader"; } >"so.$row.txt"
  quiet wine reg delete "$key" /f "${view[@]}"
  quiet wine reg import "row$row.reg" "${view[@]}"
  { head -n 1 "dll.$row.txt"; wine "$host" read </dev/null | tr -d '\r'; } >"import.$row.txt"

  ok=1
  if ! cmp -s "so.$row.txt" "import.$row.txt"; then
    echo "FAIL $title: libpelvanox.so and the DLL read row$row.reg differently (- .so, + DLL after reg import)"
    show_diff "so.$row.txt" "import.$row.txt"
    ok=0
  fi
  if [[ $title == *"[reg export changes it]" ]]; then
    if cmp -s "dll.$row.txt" "so.$row.txt"; then
      echo "FAIL $title: the export kept the data after all; drop the mark"
      ok=0
    elif [ "$ok" = 1 ]; then
      echo "same from the file: $title; the registry itself read (- registry, + file):"
      show_diff "dll.$row.txt" "so.$row.txt"
    fi
  elif ! cmp -s "dll.$row.txt" "so.$row.txt"; then
    echo "FAIL $title: (- DLL under Wine, + libpelvanox.so from row$row.reg)"
    show_diff "dll.$row.txt" "so.$row.txt"
    ok=0
  elif [ "$ok" = 1 ]; then
    echo "same: $title"
  fi
  [ "$ok" = 1 ] || failed=$((failed + 1))
done
if [ "$arch" = win64 ] && ! grep -q '^\[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\' <<<"$(iconv -f UTF-16 -t UTF-8 row1.reg)"; then
  echo "FAIL the export of the 64-bit prefix holds no Wow6432Node key"
  failed=$((failed + 1))
fi
echo "$((rows - failed)) of $rows rows read alike through the DLL and libpelvanox.so, for all 4 products"
[ "$failed" -eq 0 ]
