#!/usr/bin/env bash
# Installs what the project builds and tests with, from Debian's packages; does nothing when all
# of it is there already. Needs root (or sudo).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  googletest libgtest-dev libbenchmark-dev libcli11-dev
  clang-14 libclang-rt-14-dev llvm-14 valgrind gnuplot-nox
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine wine32:i386 wine64
  unixodbc unixodbc-dev libsqliteodbc odbc-postgresql
  unixodbc:i386 libsqliteodbc:i386 odbc-postgresql:i386
  sqlite3 postgresql
  fp-compiler fp-units-rtl mono-mcs unzip zip
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
