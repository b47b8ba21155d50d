#!/usr/bin/env bash
# Two copies of the sources in folders of different names and lengths, each built with the same
# toolchain and packed: the DLL, both import libraries and the ZIP are the same byte for byte.
#   reproducible_check.sh SOURCE_DIR TOOLCHAIN WORKDIR
set -euo pipefail
source=$1 toolchain=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
jobs=${PELVANOX_JOBS:-4}

# The files a clone has: what git tracks and what it would add, nothing of build/.
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  list() { git -C "$source" ls-files -z --cached --others --exclude-standard; }
else
  list() { (cd "$source" && find . -path ./build -prune -o -type f -print0); }
fi
build() {  # folder
  local tree=$1/src out=$1/build
  mkdir -p "$tree"
  list | (cd "$source" && xargs -0 cp --parents -t "$tree" 2>/dev/null || true)
  cmake -S "$tree" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DPELVANOX_TESTS=OFF -DPELVANOX_BENCHMARKS=OFF >"$1.log" 2>&1 &&
    cmake --build "$out" -j "$jobs" --target pelvanox pelvanox_import_libraries pelvanoxctl >>"$1.log" 2>&1 &&
    (cd "$out" && cpack -G ZIP >>"$1.log" 2>&1) || { cat "$1.log"; return 1; }
}
build "$work/one"
build "$work/second-clone-elsewhere"

fail=0
for file in bin/pelvanox.dll lib/libpelvanox.dll.a lib/pelvanox.lib pelvanox-*.zip; do
  a=$(cd "$work/one/build" && compgen -G "$file" | head -1) || true
  [ -n "$a" ] || { echo "not built: $file"; fail=1; continue; }
  if ! cmp -s "$work/one/build/$a" "$work/second-clone-elsewhere/build/$a"; then
    echo "differs between the two builds: $a"
    cmp "$work/one/build/$a" "$work/second-clone-elsewhere/build/$a" | head -3 || true
    fail=1
  fi
done
[ "$fail" = 0 ] && echo "DLL, import libraries and ZIP are the same from both folders"
exit "$fail"
