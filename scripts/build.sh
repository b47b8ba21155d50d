#!/usr/bin/env bash
# Configures and builds the variants into build/: the native core with its tests (plain, under
# AddressSanitizer/UndefinedBehaviorSanitizer, and its threads test under ThreadSanitizer), the
# 32-bit and 64-bit Windows DLLs with their tests, and the core's fuzzers (clang, libFuzzer).
#   scripts/build.sh [--variant NAME]... [--target NAME]... [CMAKE_ARGS...]
# --variant picks trees (native, native-asan, native-tsan, win32, win64, fuzz; default all of
# them), --target builds only those targets and what they need (default everything; native-tsan
# builds only its threads test). Other arguments go to every CMake configure, e.g.
# -DPELVANOX_KEY_BYTE_1=0x42.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${PELVANOX_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

variants=()
targets=()
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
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

# Stated, not left to the cache: the demo configures build/win32 without them, and a test run
# afterwards must get them back.
full=(-DPELVANOX_TESTS=ON -DPELVANOX_BENCHMARKS=ON -DPELVANOX_MSVC_IMPORT_LIBRARY=ON)
configure() {
  local dir=$1
  shift
  cmake -S . -B "build/$dir" -G Ninja "$@" ${cmake_args[@]+"${cmake_args[@]}"} >"build/$dir.configure.log" 2>&1 || {
    cat "build/$dir.configure.log" >&2
    return 1
  }
}

mkdir -p build
for dir in "${variants[@]}"; do
  case "$dir" in
    native) configure native -DCMAKE_BUILD_TYPE=Release "${full[@]}" ;;
    native-asan) configure native-asan -DCMAKE_BUILD_TYPE=Debug -DPELVANOX_SANITIZE=ON "${full[@]}" ;;
    native-tsan)
      configure native-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVANOX_SANITIZE_THREAD=ON -DPELVANOX_TESTS=ON \
        -DPELVANOX_BENCHMARKS=OFF
      ;;
    win32)
      configure win32 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake "${full[@]}" \
        -DPELVANOX_NATIVE_BUILD_DIR="$PWD/build/native"
      ;;
    win64) configure win64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake "${full[@]}" ;;
    fuzz)
      CC=clang-14 CXX=clang++-14 configure fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVANOX_FUZZ=ON \
        -DPELVANOX_TESTS=OFF -DPELVANOX_BENCHMARKS=OFF
      ;;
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
