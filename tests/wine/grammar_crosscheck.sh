#!/usr/bin/env bash
# Hand-edited store files, read as Windows reads them. For each case, `wine reg import` takes the
# file into the prefix's registry and the DLL reads every product; libpelvanox.so reads the same
# file. Where the import kept the value, both must give the same; where it dropped a value that
# the file means to set ("value" cases), libpelvanox.so must refuse the file as malformed. A
# "refused" case is one the store refuses whatever the import makes of it: a number written in a
# form that the import at hand takes but Windows' own may not. A "store-reads" case is one the
# store reads (the setting "v") where Wine's importers read nothing; Windows' own may read it.
#   grammar_crosscheck.sh HOST_EXE NATIVE_READER WORKDIR [win64]   (WINEPREFIX etc. from the environment)
# With win64 the prefix is 64-bit and 64-bit Windows' import (reg import /reg:64) takes the
# files of the Wow6432Node cases below; the DLL reads the 32-bit view.
set -euo pipefail
host=$1 reader=$2 work=$3 arch=${4:-win32}
rm -rf "$work"
mkdir -p "$work"
cd "$work"

key='HKEY_LOCAL_MACHINE\Software\Quendal-Software'
section='[HKEY_LOCAL_MACHINE\Software\Quendal-Software\Pellino\Einstellungen\Verzeichnis]'
doubled='[HKEY_LOCAL_MACHINE\Software\Quendal-Software\Pellino\Einstellungen\\Verzeichnis]'
leading='[HKEY_LOCAL_MACHINE\\Software\Quendal-Software\Pellino\Einstellungen\Verzeichnis]'
v5='Windows Registry Editor Version 5.00'
n='"SQLVerbindung"'

# hex(1) data is in UTF-16 files: an 8-bit file's hex(1), hex(2) and hex(7) bytes are code page
# bytes to Windows' import, whatever the header, and raw UTF-16LE to the store unless REGEDIT4.
# name | encoding (utf8 or ASCII, utf16) | expect (value: the file sets one; none: it sets none) | lines,
# joined by CR LF, and CR LF after the last unless the name says "(no line end)"; the header and
# the section come first, unless the first line is a header. <NUL> stands for U+0000, <BOM> for a
# byte order mark; an 8-bit file's other bytes stand as they are, not valid UTF-8 where so written.
cases=(
  "comment after a string|utf8|value|$n=\"v\";comment"
  "comment after a string and a blank|utf8|value|$n=\"v\" ; c \"x\""
  "comment after a dword|utf8|value|$n=dword:1234;5678"
  "comment after hex data|utf16|value|$n=hex(1):41,00,42,00,00,00;comment"
  "comment after a deletion|utf8|none|$n=\"v\"|$n=- ;comment"
  "# comment line|utf8|value|# c|  #$n=\"x\"|$n=\"v\""
  "comment and blank lines between continued lines|utf16|value|$n=hex(1):41,00,\\|; c||   |  42,00,00,00"
  "comment after a continuation backslash|utf16|value|$n=hex(1):41,00,\\ ;c|  42,00,00,00"
  "continued value at the end of the file (no line end)|utf16|value|$n=hex(1):41,00,42,00,00,00,\\"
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
  "blanks between the last comma and a continuation|utf16|value|$n=hex(1):41,00,  \\|  42,00,00,00"
  "tab between the last comma and a continuation|utf8|value|$n=hex(1):41,42,"$'\t'"\\|  43,00"
  "continuation right after the colon|utf16|value|$n=hex(1):\\|  41,00,00,00"
  "continuation after a blank in another key|utf16|value|$v5||[HKEY_LOCAL_MACHINE\\Software\\Andere]|\"A\"=hex:01, \\|  02|$section|$n=\"v\""
  "comment after the closing ] of a key|utf16|value|$v5||$section ;note|$n=\"v\""
  "# after the closing ] of a key|utf8|value|$v5||$section#|$n=\"v\""
  "; right after the closing ] of a key|utf8|value|$v5||$section;|$n=\"v\""
  "empty key name between two|utf16|value|$v5||$doubled|$n=\"v\""
  "empty first key name|utf16|value|$v5||$leading|$n=\"v\""
  "hex(1) of an 8-bit Version 5.00 file is Windows-1252|utf8|value|$n=hex(1):61,62,80,00"
  "hex(1) of a REGEDIT4 file is Windows-1252|utf8|value|REGEDIT4|$section|$n=hex(1):61,e4,00"
  "hex(2) of an 8-bit Version 5.00 file is Windows-1252|utf8|value|$n=hex(2):41,e4,80,00"
  "hex(1) of a UTF-16 file is UTF-16|utf16|value|$n=hex(1):61,62,00,00"
  "U+0000 before the value|utf16|value|<NUL>|$n=\"v\""
  "U+0000 inside the value|utf16|value|$n=\"v<NUL>w\""
  "U+0000 before the value, 8-bit|utf8|value|; <NUL>|$n=\"v\""
  "U+0000 padding at the end|utf16|value|$n=\"v\"|<NUL><NUL>"
  "U+0000 padding at the end, 8-bit|utf8|value|$n=\"v\"|<NUL>"$'\x1a'"<NUL>"
  "Ctrl-Z at the end (no line end)|utf8|value|$n=\"v\"|"$'\x1a'
  "Ctrl-Z line before the value|utf16|value|"$'\x1a'"|$n=\"v\""
  "Ctrl-Z right after the value (no line end)|utf8|value|$n=\"v\""$'\x1a'
  "byte order mark twice|utf16|value|<BOM>$v5||$section|$n=\"v\""
  "Windows-1252 text in an 8-bit Version 5.00 file|utf8|value|$n=\""$'\xe4'"b"$'\x80'"\""
  "UTF-8 and Windows-1252 lines in one 8-bit file|utf8|value|\"Andere\"=\""$'\xe4'"\"|$n=\""$'\xc3\xa4'"\""
  "deletion with a text after it|utf8|value|$n=\"v\"|$n=-\"x\""
  "deletion with a # after it|utf16|value|$n=\"v\"|$n=- #c"
  "deletion with a blank and a comment after it|utf16|none|$n=\"v\"|$n=- ;c"
  "0x before a dword|utf8|value|$n=dword:0x61"
  "hex with a blank inside the brackets|utf16|refused|$n=hex( 1):41,00,00,00"
  "three-digit hex byte|utf16|refused|$n=hex(1):041,00,00,00"
  "blanks around the key line|utf16|value|$v5||  $section  |$n=\"v\""
  "lower-case hklm root|utf8|value|$v5||[hklm\\Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]|$n=\"v\""
  "blank and tab around the =|utf16|value|$n ="$'\t'"\"v\""
  "upper-case hex digits|utf16|value|$n=hex(1):4A,00,0b,00,00,00"
  "backslash escape at the end of a string|utf8|value|$n=\"v\\\\\""
  "parent deleted after the value|utf16|none|$n=\"v\"|[-HKEY_LOCAL_MACHINE\\Software\\Quendal-Software\\Pellino]"
  "key up to its last ] names another key|utf16|none|$v5||$section]|$n=\"v\""
  "default value beside the setting|utf8|value|@=\"d\"|$n=\"v\""
  "header again in the middle (two exports joined)|utf8|value|$v5||$section|$n=\"v\"||$v5||[$key\\Other]|\"x\"=\"y\""
  "a line holding only a byte order mark|utf8|value|$v5||<BOM>|$section|$n=\"v\""
  "two UTF-16 exports joined (copy /b)|utf16|value|$v5||[$key\\Other]|\"x\"=\"y\"|<BOM>$v5||$section|$n=\"v\""
  "another header in the middle|utf8|refused|$v5||$section|$n=\"v\"||REGEDIT4"
  "UTF-8 byte order mark under the 5.00 header|utf8|store-reads|<BOM>$v5||$section|$n=\"v\""
  "export-shaped UTF-16 file|utf16|value|$v5||$section|$n=hex(1):53,00,65,00,72,00,76,00,65,00,72,00,3d,00,64,00,62,00,3b,00,50,00,77,00,\\|  64,00,3d,00,67,00,65,00,68,00,65,00,69,00,6d,00,00,00|"
)

# Sections of Software\Wow6432Node, which only a 64-bit prefix has.
wow='[HKEY_LOCAL_MACHINE\Software\Wow6432Node\Quendal-Software\Pellino\Einstellungen\Verzeichnis]'
wow_cases=(
  "a value section below Wow6432Node|utf16|none|$v5||$wow|$n=\"v\""
  "a deletion below Wow6432Node, then a value section of the plain path|utf16|none|$v5||[-HKEY_LOCAL_MACHINE\Software\Wow6432Node\Quendal-Software\Pellino]||$section|$n=\"v\""
  "a deletion below Wow6432Node, then a value section there|utf8|none|$v5||[-HKEY_LOCAL_MACHINE\Software\Wow6432Node\Quendal-Software]|$wow|$n=\"v\""
  "a value below Wow6432Node, its parent deleted, the plain path set|utf16|none|$v5||$wow|$n=\"w\"||[-HKEY_LOCAL_MACHINE\Software\Wow6432Node\Quendal-Software\Pellino]|$section|$n=\"v\""
)
view=()
if [ "$arch" = win64 ]; then
  cases=("${wow_cases[@]}")
  view=(/reg:64)
fi

quiet() { "$@" </dev/null >/dev/null 2>&1; }
placeholders() { perl -pe 's/<NUL>/\0/g; s/<BOM>/\xef\xbb\xbf/g'; }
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
  [[ $name == *"(no line end)"* ]] || text+=$'\r\n'
  file=case$i.reg
  if [ "$encoding" = utf16 ]; then
    { printf '\xff\xfe'; printf '%s' "$text" | placeholders | iconv -f UTF-8 -t UTF-16LE; } >"$file"
  else
    printf '%s' "$text" | placeholders >"$file"
  fi
  quiet wine reg delete "$key" /f "${view[@]}" || true
  [ "$arch" = win64 ] && { quiet wine reg delete 'HKEY_LOCAL_MACHINE\Software\Wow6432Node\Quendal-Software' /f /reg:64 || true; }
  quiet wine reg import "$file" "${view[@]}" || true
  wine "$host" read </dev/null | tr -d '\r' >"dll.$i.txt"
  PELVANOX_REGISTRY=$PWD/$file "$reader" >"so.$i.txt"
  if [ "$expect" = store-reads ]; then
    if grep -qx 'P1 1 0076' "so.$i.txt"; then
      echo "same: $name (the store reads it; the import reads $(sed -n 2p "dll.$i.txt"))"
    else
      echo "FAIL $name: the store should read \"v\", reads:"
      sed 's/^/    /' "so.$i.txt"
      failed=$((failed + 1))
    fi
  elif [ "$expect" = refused ]; then
    if grep -q 'malformed-store' "so.$i.txt"; then
      echo "same: $name (the store refuses it; the import reads $(sed -n 2p "dll.$i.txt"))"
    else
      echo "FAIL $name: the store should refuse it, reads:"
      sed 's/^/    /' "so.$i.txt"
      failed=$((failed + 1))
    fi
  elif [ "$expect" = value ] && grep -qx 'P1 0' "dll.$i.txt"; then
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
