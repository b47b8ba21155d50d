#!/usr/bin/env bash
# Installs what the project builds and tests with, from Debian's packages (Debian 12), in one
# apt-get run. Adds the i386 architecture (the 32-bit DLL runs under 32-bit Wine). Needs root or
# sudo. Before installing, and also when everything is there already, it checks that the whole
# list still resolves as one install, so a list that only works where the packages already are
# fails here, naming the package, instead of on the next new machine.
#   scripts/setup.sh           check, then install what is missing
#   scripts/setup.sh --check   check only
set -euo pipefail

packages=(
  # native build, tests, benchmarks, the admin tool
  cmake ninja-build g++ pkg-config python3
  googletest libgtest-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libxml2-dev
  # fuzzers (libFuzzer), llvm-dlltool for the MSVC import library
  clang-14 libclang-rt-14-dev llvm-14
  # the Windows builds and the Windows API they are tested against
  g++-mingw-w64-i686 g++-mingw-w64-x86-64
  wine wine32:i386 wine64
  # ODBC: native drivers for the Linux tool; Wine's odbc32 needs only the 32-bit library and
  # drivers (unixodbc:i386, the tools, conflicts with the native unixodbc)
  unixodbc unixodbc-dev libsqliteodbc odbc-postgresql
  libodbc2:i386 libsqliteodbc:i386 odbc-postgresql:i386
  # the demo's database and the throw-away PostgreSQL of the end-to-end tests
  sqlite3 postgresql
  # the examples' compilers, the package test, the benchmark plot
  fp-compiler fp-units-rtl mono-mcs unzip gnuplot-nox
)

check_only=0
[ "${1:-}" = --check ] && check_only=1

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# i386 packages resolve only once the architecture and its package lists are there.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  [ $check_only = 1 ] && { echo "setup: the i386 architecture is not added yet (run scripts/setup.sh)" >&2; exit 1; }
  $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
elif ! apt-cache show libodbc2:i386 >/dev/null 2>&1; then
  $sudo apt-get update -qq
fi

# One simulated install of the whole list: a conflict, a package that would be removed or one
# that cannot be found fails the run.
if ! sim=$(LC_ALL=C apt-get install --simulate "${packages[@]}" 2>&1) || grep -q '^Remv ' <<<"$sim"; then
  echo "setup: the package list does not install as one set:" >&2
  grep -E '^ +[^ ].*(:|Conflicts|Breaks|Depends)|^E:|^Remv ' <<<"$sim" | head -20 >&2
  exit 1
fi
[ $check_only = 1 ] && { echo "setup: the package list resolves as one install"; exit 0; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${#missing[@]} packages with their dependencies (Wine among them: some minutes)"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
