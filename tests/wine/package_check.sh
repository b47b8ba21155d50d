#!/usr/bin/env bash
# The ZIP alone is enough for a host developer: CPack makes it, it is unpacked into a temporary
# folder, its DLL is checked, its examples are built with find_package(pelvanox) from the
# unpacked tree and run under Wine; a host of the other bitness is refused by find_package.
#   package_check.sh BUILD_DIR TOOLCHAIN OTHER_TOOLCHAIN OBJDUMP MACHINE
set -euo pipefail
build=${1:?build folder} toolchain=${2:?toolchain file} other=${3:?other bitness toolchain}
objdump=${4:?objdump} machine=${5:?i386 or x86-64}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "$build/package-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
zips=("$work"/cpack/pelvanox-*.zip)
[ ${#zips[@]} = 1 ] && [ -f "${zips[0]}" ] || { echo "no single ZIP: ${zips[*]}"; exit 1; }
unzip -q "${zips[0]}" -d "$work/unpacked"
root=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d)
echo "$(basename "${zips[0]}")"

fail=0
for file in bin/pelvanox.dll include/pelvanox.h include/pelvanox.hpp lib/libpelvanox.dll.a lib/pelvanox.lib \
  lib/pelvanox.def lib/cmake/pelvanox/pelvanox-config.cmake lib/cmake/pelvanox/pelvanox-config-version.cmake \
  bin/pelvanoxctl.exe README.md LICENSE THIRD-PARTY-NOTICES.txt examples/CMakeLists.txt examples/README.md; do
  [ -f "$root/$file" ] || { echo "missing from the ZIP: $file"; fail=1; }
done
# For users of the package: short, for Windows alone, not the developers' page.
[ ! -e "$root/examples/linux" ] || { echo "the ZIP carries examples/linux"; fail=1; }
[ "$(wc -c <"$root/README.md")" -lt 12000 ] || { echo "the ZIP's README is the long one"; fail=1; }
for phrase in "MSVC" "MinGW" "find_package(pelvanox)" "WOW6432Node" "ERROR_INVALID_DATATYPE" "not encryption"; do
  grep -qF "$phrase" "$root/README.md" || { echo "the ZIP's README does not mention $phrase"; fail=1; }
done
# Both ZIPs carry a README: each names its own bitness, and not the other's as its own.
case "$machine" in i386) bits=32-bit other_bits=64-bit ;; *) bits=64-bit other_bits=32-bit ;; esac
head -1 "$root/README.md" | grep -qF "$bits" || { echo "the ZIP's README title does not say $bits: $(head -1 "$root/README.md")"; fail=1; }
! head -1 "$root/README.md" | grep -qF "$other_bits" || { echo "the $bits ZIP's README title says $other_bits"; fail=1; }
for phrase in "debian" "fuzz" "libpelvanox.so"; do
  ! grep -qi "$phrase" "$root/README.md" || { echo "the ZIP's README speaks of $phrase"; fail=1; }
done
# The tool is stripped in the package; the build tree keeps its symbols.
if grep -q '\.debug_' <<<"$("$objdump" -h "$root/bin/pelvanoxctl.exe")"; then
  echo "bin/pelvanoxctl.exe in the ZIP has debug sections"
  fail=1
fi
"$here/check_pe.sh" "$root/bin/pelvanox.dll" "$objdump" "$machine" || fail=1

configure() {
  cmake -S "$root/examples" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$2" \
    -Dpelvanox_DIR="$root/lib/cmake/pelvanox" >"$1.log" 2>&1
}
if configure "$work/host" "$toolchain" && cmake --build "$work/host" >>"$work/host.log" 2>&1; then
  "$here/host_check.sh" "$work/host/show_connection_c.exe" "$work/host/show_connection_cpp.exe" || fail=1
else
  cat "$work/host.log"
  fail=1
fi
if configure "$work/other" "$other"; then
  echo "find_package accepted the package for a host of the other bitness"
  fail=1
elif ! grep -q "considered but not accepted" "$work/other.log"; then
  echo "a host of the other bitness failed for another reason:"
  cat "$work/other.log"
  fail=1
fi
exit "$fail"
