#!/usr/bin/env bash
# Configures and builds every variant into build/: the native core with its tests (plain and
# under AddressSanitizer/UndefinedBehaviorSanitizer), the 32-bit and 64-bit Windows DLLs with
# their tests, and the core's fuzzers (clang, libFuzzer).
# Extra arguments go to every CMake configure, e.g. -DPELVANOX_KEY_BYTE_1=0x42.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${PELVANOX_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

configure() {
  local dir=$1
  shift
  cmake -S . -B "build/$dir" -G Ninja "$@" >"build/$dir.configure.log" 2>&1 || {
    cat "build/$dir.configure.log" >&2
    return 1
  }
}

mkdir -p build
configure native -DCMAKE_BUILD_TYPE=Release "$@"
configure native-asan -DCMAKE_BUILD_TYPE=Debug -DPELVANOX_SANITIZE=ON "$@"
configure win32 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
  -DPELVANOX_NATIVE_BUILD_DIR="$PWD/build/native" "$@"
configure win64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake "$@"
CC=clang-14 CXX=clang++-14 configure fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVANOX_FUZZ=ON -DPELVANOX_TESTS=OFF -DPELVANOX_BENCHMARKS=OFF "$@"
for dir in native native-asan win32 win64 fuzz; do
  cmake --build "build/$dir" -j "$jobs"
done
