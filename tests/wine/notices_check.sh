#!/usr/bin/env bash
# Each shipped binary links only third-party components that THIRD-PARTY-NOTICES.txt names on its
# line, and each of those has its notice in the file. What a binary links comes from its linker
# map: the archives members were taken from, the start-up objects, and the code of header-only
# libraries (by their namespaces' mangled names).
#   notices_check.sh NOTICES MAP_DIR
set -euo pipefail
notices=$1 maps=$2
fail=0

component_of() {  # an archive or object linked in -> its component; "own", "system" or "" (unknown)
  case $1 in
    /*) ;;
    *) echo own; return ;;  # the build's own libraries, relative to the build folder
  esac
  case $(basename "$1") in
    libstdc++.a | libsupc++.a | libgcc.a | libgcc_eh.a | crtbegin.o | crtend.o) echo "GCC runtime libraries" ;;
    libmingw32.a | libmingwex.a | libmoldname.a | crt2.o | dllcrt2.o) echo "mingw-w64 runtime" ;;
    libpthread.a | libwinpthread.a) echo winpthreads ;;
    # Import libraries of Windows system DLLs: the code stays in Windows.
    libkernel32.a | libadvapi32.a | libmsvcrt.a | libodbc32.a | libuser32.a | libversion.a | libpsapi.a | \
      libshell32.a | libole32.a | liboleaut32.a | libws2_32.a | libgdi32.a | libuuid.a) echo system ;;
    *) echo "" ;;
  esac
}

for map in "$maps"/*.map; do
  binary=$(basename "$map" .map)
  listed=$(sed -n "s/^$binary: //p" "$notices")
  [ -n "$listed" ] || { echo "THIRD-PARTY-NOTICES.txt has no line for $binary"; fail=1; continue; }
  linked=$(
    {
      awk '/^Archive member included/{f=1;next} /^(Discarded input sections|Memory Configuration|Allocating common)/{f=0}
           f && /^[^ ]/ {sub(/\(.*/, ""); print}' "$map"
      awk '$1 == "LOAD" && $2 ~ /\.o$/ {print $2}' "$map"
    } | sort -u | while read -r input; do
      c=$(component_of "$input")
      [ -n "$c" ] || c="unknown: $input"
      echo "$c"
    done
    if grep -q '_ZN3CLI' "$map"; then echo CLI11; fi
    if grep -q '_ZN8nlohmann' "$map"; then echo nlohmann/json; fi
  )
  while read -r c; do
    case $c in
      own | system | "") ;;
      unknown:*) echo "$binary links ${c#unknown: }, which notices_check.sh does not know: name its component here and in THIRD-PARTY-NOTICES.txt"; fail=1 ;;
      *) grep -qF ", $c," <<<", $listed," || { echo "$binary links $c, which its line in THIRD-PARTY-NOTICES.txt does not name"; fail=1; } ;;
    esac
  done < <(sort -u <<<"$linked")
  names=()
  # "none": the binary is the project's own code alone.
  [ "$listed" = none ] || IFS=, read -ra names <<<"$listed"
  for name in ${names[@]+"${names[@]}"}; do
    name=${name# }
    grep -qE "^$(sed 's/[+./]/\\&/g' <<<"$name") \(" "$notices" || { echo "THIRD-PARTY-NOTICES.txt lists $name for $binary but has no notice for it"; fail=1; }
    grep -qxF "$name" <<<"$linked" || echo "note: $binary no longer links $name; its line may drop it"
  done
  components=$(sort -u <<<"$linked" | { grep -vxE 'own|system|' || true; } | paste -sd, - | sed 's/,/, /g')
  echo "$binary: ${components:-none}"
done
exit "$fail"
