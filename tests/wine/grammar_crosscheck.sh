#!/usr/bin/env bash
# Hand-edited store files, read as Windows reads them. For each case, `wine reg import` takes the
# file into the prefix's registry and the DLL reads every product; libpelvanox.so reads the same
# file. Where the import kept the value, both must give the same; where it dropped a value that
# the file means to set ("value" cases), libpelvanox.so must refuse the file as malformed.
#   grammar_crosscheck.sh HOST_EXE NATIVE_READER WORKDIR   (WINEPREFIX etc. from the environment)
set -euo pipefail
host=$1 reader=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"

key='HKEY_LOCAL_MACHINE\Software\Quendal-Software'
section='[HKEY_LOCAL_MACHINE\Software\Quendal-Software\Pellino\Einstellungen\Verzeichnis]'
v5='Windows Registry Editor Version 5.00'
n='"SQLVerbindung"'

# hex(1) data is in UTF-16 files: an 8-bit file's hex(1), hex(2) and hex(7) bytes are code page
# bytes to Windows' import, whatever the header, and raw UTF-16LE to the store unless REGEDIT4.
# name | encoding (utf8 or ASCII, utf16) | expect (value: the file sets one; none: it sets none) | lines,
# joined by CR LF; the header and the section come first, unless the first line is a header.
cases=(
  "comment after a string|utf8|value|$n=\"v\";comment"
  "comment after a string and a blank|utf8|value|$n=\"v\" ; c \"x\""
  "comment after a dword|utf8|value|$n=dword:1234;5678"
  "comment after hex data|utf16|value|$n=hex(1):41,00,42,00,00,00;comment"
  "comment after a deletion|utf8|none|$n=\"v\"|$n=- ;comment"
  "# comment line|utf8|value|# c|  #$n=\"x\"|$n=\"v\""
  "comment and blank lines between continued lines|utf16|value|$n=hex(1):41,00,\\|; c||   |  42,00,00,00"
  "comment after a continuation backslash|utf16|value|$n=hex(1):41,00,\\ ;c|  42,00,00,00"
  "continued value at the end of the file|utf16|value|$n=hex(1):41,00,42,00,00,00,\\"
  "blank line after a trailing backslash|utf16|value|$n=hex(1):41,00,\\||  42,00,00,00"
  "line holding only a backslash|utf16|value|$n=hex(1):41,00,\\|\\|  42,00,00,00"
  "value line after a blank line that a backslash continued|utf16|value|$n=hex(1):41,00,\\||\"Andere\"=\"x\""
  "# between continued lines|utf16|value|$n=hex(1):41,00,\\|#c|  42,00,00,00"
  "blank before a continuation backslash|utf16|value|$n=hex(1):41,00 \\|  42,00,00,00"
  "blanks after the colon and commas|utf16|value|$n=hex(1): 41, 00,42,00,00,00"
  "the \\0 escape|utf8|value|$n=\"a\\0b\""
  "other escapes|utf8|value|$n=\"a\\tb\\\\c\\\"d\\ne\""
  "upper-case DWORD|utf8|value|$n=DWORD:1"
  "upper-case HEX(1)|utf8|value|$n=HEX(1):41,00"
  "text after the closing quote|utf8|value|$n=\"v\" junk"
  "header with a trailing blank|utf8|value|$v5 |$section|$n=\"v\""
  "header with leading blanks|utf8|value|  $v5|$section|$n=\"v\""
  "REGEDIT4 file keeps hex(2) in the code page|utf8|value|REGEDIT4|$section|$n=hex(2):41,e4,80,00"
  "REGEDIT4 header in a UTF-16 file|utf16|value|REGEDIT4|$section|$n=\"v\""
  "REGEDIT4 in UTF-16 takes hex(2) as UTF-16|utf16|value|REGEDIT4|$section|$n=hex(2):41,00,e4,00,ac,20,00,00"
  "export-shaped UTF-16 file|utf16|value|$v5||$section|$n=hex(1):53,00,65,00,72,00,76,00,65,00,72,00,3d,00,64,00,62,00,3b,00,50,00,77,00,\\|  64,00,3d,00,67,00,65,00,68,00,65,00,69,00,6d,00,00,00|"
)

quiet() { "$@" </dev/null >/dev/null 2>&1; }
failed=0
i=0
for c in "${cases[@]}"; do
  i=$((i + 1))
  IFS='|' read -r -a parts <<<"$c"
  name=${parts[0]} encoding=${parts[1]} expect=${parts[2]}
  lines=("${parts[@]:3}")
  case ${lines[0]} in
    *"Registry Editor"* | *REGEDIT4*) ;;
    *) lines=("$v5" "" "$section" "${lines[@]}") ;;
  esac
  text=$(printf '%s\r\n' "${lines[@]}")
  [[ $c == "continued value at the end"* ]] || text+=$'\r\n'
  file=case$i.reg
  if [ "$encoding" = utf16 ]; then
    { printf '\xff\xfe'; printf '%s' "$text" | iconv -f UTF-8 -t UTF-16LE; } >"$file"
  else
    printf '%s' "$text" >"$file"
  fi
  quiet wine reg delete "$key" /f || true
  quiet wine reg import "$file" || true
  wine "$host" read </dev/null | tr -d '\r' >"dll.$i.txt"
  PELVANOX_REGISTRY=$PWD/$file "$reader" >"so.$i.txt"
  if [ "$expect" = value ] && grep -qx 'P1 0' "dll.$i.txt"; then
    if grep -q 'malformed-store' "so.$i.txt"; then
      echo "same: $name (Windows drops the value; the store refuses the line)"
    else
      echo "FAIL $name: Windows drops the value, libpelvanox.so reads:"
      sed 's/^/    /' "so.$i.txt"
      failed=$((failed + 1))
    fi
  elif cmp -s "dll.$i.txt" "so.$i.txt"; then
    echo "same: $name ($(sed -n 2p "dll.$i.txt"))"
  else
    echo "FAIL $name: (- DLL after reg import, + libpelvanox.so)"
    diff -u "dll.$i.txt" "so.$i.txt" | tail -n +4 | sed 's/^/    /' || true
    failed=$((failed + 1))
  fi
done
echo "$((i - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
