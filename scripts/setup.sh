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

simulate() { LC_ALL=C apt-get install --simulate "$@" 2>&1; }
# apt's own reasons: the unmet dependencies (" a : Conflicts: b") and the errors.
reasons() { awk '/unmet dependencies:/ { u = 1; next } (u && /^ / || /^E:/) && n++ < 20'; }

# One simulated install of the whole list: a conflict, a package that cannot be found or one
# that would be removed fails the run.
if ! sim=$(simulate "${packages[@]}"); then
  echo "setup: the package list in scripts/setup.sh does not install as one set:" >&2
  reasons <<<"$sim" >&2
  exit 1
fi
removed=$(sed -n 's/^Remv \([^ ]*\) .*/\1/p' <<<"$sim" | tr '\n' ' ')
if [ -n "$removed" ]; then
  echo "setup: installing the package list in scripts/setup.sh would remove: ${removed% }" >&2
  # Asked to keep them as well, apt names the package they conflict with.
  # shellcheck disable=SC2086
  simulate "${packages[@]}" $removed | reasons >&2 || true
  exit 1
fi
[ $check_only = 1 ] && { echo "setup: the package list resolves as one install"; exit 0; }

missing=()
for p in "${packages[@]}"; do
  grep -q 'install ok installed' <<<"$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

note=""
[[ " ${missing[*]} " == *" wine "* ]] && note=" (Wine among them: some minutes)"
echo "setup: installing ${#missing[@]} packages with their dependencies$note"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
