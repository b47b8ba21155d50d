#!/usr/bin/env bash
# usage: scripts/build.sh [--variant NAME]... [--target NAME]... [CMAKE_ARGS...]
# Configures and builds the variants into build/: the native core with its tests (plain, under
# AddressSanitizer/UndefinedBehaviorSanitizer, and its threads test under ThreadSanitizer), the
# 32-bit and 64-bit Windows DLLs with their tests, and the core's fuzzers (clang, libFuzzer).
# --variant picks trees (native, native-asan, native-tsan, win32, win64, fuzz; default all of
# them), --target builds only those targets and what they need (default everything; native-tsan
# builds only its threads test). Other arguments go to every CMake configure, e.g.
# -DPELVANOX_KEY_BYTE_1=0x42.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; }
jobs=${PELVANOX_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

variants=()
targets=()
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --variant | --target)
      [ $# -ge 2 ] || { echo "build.sh: $1 needs a name" >&2; exit 2; }
      if [ "$1" = --variant ]; then variants+=("$2"); else targets+=("$2"); fi
      shift 2
      ;;
    *)
      cmake_args+=("$1")
      shift
      ;;
  esac
done
[ ${#variants[@]} -gt 0 ] || variants=(native native-asan native-tsan win32 win64 fuzz)

# What each tree needs before CMake runs, with the setup tag that installs it.
need() {
  command -v "$1" >/dev/null || { echo "build.sh: $1 is missing: run scripts/setup.sh $2 first" >&2; exit 1; }
}
need cmake linux
need ninja linux
for dir in "${variants[@]}"; do
  case "$dir" in
    native*) need g++ linux ;;
    win32) need i686-w64-mingw32-g++-posix demo ;;
    win64) need x86_64-w64-mingw32-g++-posix win64 ;;
    fuzz) need clang++-14 fuzz ;;
  esac
done

# Each tree is the configure preset of its name in CMakePresets.json. A preset states all of its
# settings on every configure, so a test run gets back what the demo left out of build/win32.
configure() {
  local dir=$1
  cmake --preset "$dir" ${cmake_args[@]+"${cmake_args[@]}"} >"build/$dir.configure.log" 2>&1 || {
    cat "build/$dir.configure.log" >&2
    return 1
  }
}

# The compilers' temporary files stay in build/ too.
export TMPDIR=$PWD/build/tmp
mkdir -p "$TMPDIR"
for dir in "${variants[@]}"; do
  case "$dir" in
    native | native-asan | native-tsan | win32 | win64 | fuzz) configure "$dir" ;;
    *)
      echo "build.sh: no variant $dir (native, native-asan, native-tsan, win32, win64, fuzz)" >&2
      exit 2
      ;;
  esac
done
for dir in "${variants[@]}"; do
  if [ "$dir" = native-tsan ] && [ ${#targets[@]} -eq 0 ]; then
    cmake --build "build/$dir" -j "$jobs" --target so_threads_test
  else
    cmake --build "build/$dir" -j "$jobs" ${targets[@]+--target "${targets[@]}"}
  fi
done
