#!/usr/bin/env bash
# Installs what the project builds and tests with, from Debian's packages (Debian 12), in one
# apt-get run, without recommended packages. Adds the i386 architecture (the 32-bit DLL runs
# under 32-bit Wine). Needs root or sudo. Before installing, and also when everything is there
# already, it checks that the whole list, every tag, still resolves as one install, so a list
# that only works where the packages already are fails here, naming the package, instead of on
# the next new machine.
#   scripts/setup.sh             check, then install what is missing of the whole list
#   scripts/setup.sh --demo      the same for what scripts/demo.sh runs (tag demo)
#   scripts/setup.sh TAG...      the same for the packages of those tags
#   scripts/setup.sh --check     check only
set -euo pipefail

# Each package with the one tag that needs it first:
#   demo      scripts/demo.sh: the 32-bit DLL, pelvanoxctl.exe and the demo host, run under
#             Wine against SQLite through the 32-bit unixODBC (git for the clone itself)
#   native    the Linux library, its tool and their tests
#   tests     what only a build with tests needs (PELVANOX_TESTS)
#   win64     the 64-bit twin and its tests
#   msvc      llvm-dlltool for the MSVC import library (PELVANOX_MSVC_IMPORT_LIBRARY)
#   fuzz      the libFuzzer targets
#   odbc      the native drivers and the throw-away PostgreSQL of the end-to-end tests
#   examples  the examples' compilers and the package test
#   bench     the benchmarks and their plot
#   fleet     the Debian packages' check and the Ansible module's tests
# unixodbc:i386 (the tools) conflicts with the native unixodbc; Wine's odbc32 needs only the
# 32-bit library and drivers.
list='
git                         demo
cmake                       demo
ninja-build                 demo
g++-mingw-w64-i686-posix    demo
wine                        demo
wine32:i386                 demo
libodbc2:i386               demo
libsqliteodbc:i386          demo
sqlite3                     demo
libcli11-dev                demo
nlohmann-json3-dev          demo
g++                         native
pkg-config                  native
libxml2-dev                 native
unixodbc                    native
unixodbc-dev                native
libsqliteodbc               native
python3                     tests
googletest                  tests
man-db                      tests
libgtest-dev                tests
odbc-postgresql:i386        tests
g++-mingw-w64-x86-64-posix  win64
wine64                      win64
llvm-14                     msvc
clang-14                    fuzz
libclang-rt-14-dev          fuzz
odbc-postgresql             odbc
postgresql                  odbc
fp-compiler                 examples
fp-units-rtl                examples
mono-mcs                    examples
unzip                       examples
libbenchmark-dev            bench
gnuplot-nox                 bench
ansible-core                fleet
lintian                     fleet
'

check_only=0
tags=()
for arg in "$@"; do
  case "$arg" in
    --check) check_only=1 ;;
    --demo) tags+=(demo) ;;
    -*) echo "setup: unknown option $arg (--check, --demo, or tags)" >&2; exit 2 ;;
    *)
      awk -v t="$arg" 'NF && $2 == t { found = 1 } END { exit !found }' <<<"$list" ||
        { echo "setup: no tag $arg in scripts/setup.sh" >&2; exit 2; }
      tags+=("$arg")
      ;;
  esac
done

mapfile -t packages < <(awk 'NF { print $1 }' <<<"$list")
wanted=("${packages[@]}")
if [ ${#tags[@]} -gt 0 ]; then
  mapfile -t wanted < <(awk -v tags=" ${tags[*]} " 'NF && index(tags, " " $2 " ") { print $1 }' <<<"$list")
fi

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

install_options=(--no-install-recommends)
simulate() { LC_ALL=C apt-get install --simulate "${install_options[@]}" "$@" 2>&1; }
# apt's own reasons: the unmet dependencies (" a : Conflicts: b") and the errors.
reasons() { awk '/unmet dependencies:/ { u = 1; next } (u && /^ / || /^E:/) && n++ < 20'; }

# One simulated install of the whole list, whatever is asked for: a conflict, a package that
# cannot be found or one that would be removed fails the run.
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

# A name without an architecture is the machine's own or "all": libsqliteodbc is missing even
# where libsqliteodbc:i386 is installed.
installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture}\n' | awk '$1 == "ii" { print $2 }')
native=$(dpkg --print-architecture)
missing=()
for p in "${wanted[@]}"; do
  case "$p" in
    *:*) grep -qxF "$p" <<<"$installed" || missing+=("$p") ;;
    *) grep -qxF -e "$p:$native" -e "$p:all" <<<"$installed" || missing+=("$p") ;;
  esac
done
[ ${#missing[@]} -eq 0 ] && exit 0

note=""
[[ " ${missing[*]} " == *" wine "* ]] && note=" (Wine among them: some minutes)"
echo "setup: installing ${#missing[@]} packages with their dependencies$note"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${install_options[@]}" "${missing[@]}" >/dev/null
