#!/usr/bin/env bash
# Installs what the project builds and tests with, from Debian's packages (Debian 12), in one
# apt-get run, without recommended packages. Needs root or sudo. Before installing, and also
# when everything is there already, it checks that the list still resolves as one install, so
# a list that only works where the packages already are fails here, naming the package,
# instead of on the next new machine.
usage() {
  cat <<'USAGE'
usage: scripts/setup.sh [--check] [--demo] [TAG...]
  scripts/setup.sh             check, then install what is missing of the whole list
                               (what scripts/test.sh needs; adds the i386 architecture)
  scripts/setup.sh linux       the Linux library, pelvanoxctl, its man page and a host:
                               no Wine, no MinGW, no i386 architecture
  scripts/setup.sh --demo      what scripts/demo.sh runs (the same as the tag demo)
  scripts/setup.sh TAG...      the packages of those tags
  scripts/setup.sh deb         what the Debian packages are built and checked with
  scripts/setup.sh --check     check only: does the list resolve as one install? (installs
                               nothing; reads the i386 package lists without adding i386)
Tags: linux demo native tests package win64 msvc fuzz odbc examples bench deb fleet (the list in
this file; docs/layout.md).
USAGE
}
set -euo pipefail

# Each package with the tags that need it:
#   linux     the Linux library, pelvanoxctl with its man page and completion, and a host built
#             against them (git for the clone itself; make for a plain `cmake -S . -B build`)
#   demo      scripts/demo.sh: the 32-bit DLL, pelvanoxctl.exe and the demo host, run under
#             Wine against SQLite through the 32-bit unixODBC
#   native    the Linux library, its tool and their tests
#   tests     what only a build with tests needs (PELVANOX_TESTS)
#   package   Python 3, which makes cpack's ZIPs reproducible
#   win64     the 64-bit twin and its tests
#   msvc      llvm-dlltool for the MSVC import library (PELVANOX_MSVC_IMPORT_LIBRARY)
#   fuzz      the libFuzzer targets
#   odbc      the native drivers and the throw-away PostgreSQL of the end-to-end tests
#   examples  the examples' compilers and the package test
#   bench     the benchmarks and their plot (PELVANOX_BENCHMARKS)
#   deb       the Debian packages: the build, CPack's `file` and `dpkg-shlibdeps`, lintian
#   fleet     the Debian packages' check and the Ansible module's tests
# unixodbc:i386 (the tools) conflicts with the native unixodbc; Wine's odbc32 needs only the
# 32-bit library and drivers.
list='
git                         linux demo native deb
cmake                       linux demo native deb
ninja-build                 linux demo native deb
make                        linux native
g++                         linux native deb
pkg-config                  linux native deb
unixodbc-dev                linux native deb
libcli11-dev                linux demo native deb
nlohmann-json3-dev          linux demo native deb
man-db                      linux tests
bash-completion             linux
g++-mingw-w64-i686-posix    demo
wine                        demo
wine32:i386                 demo
libodbc2:i386               demo
libsqliteodbc:i386          demo
sqlite3                     demo
libxml2-dev                 native
unixodbc                    native
libsqliteodbc               native
python3                     tests package
googletest                  tests
libgtest-dev                tests
strace                      tests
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
lintian                     deb fleet
file                        deb fleet
dpkg-dev                    deb fleet
'
has_tag() { awk -v t="$1" 'NF { for (i = 2; i <= NF; i++) if ($i == t) found = 1 } END { exit !found }' <<<"$list"; }

check_only=0
tags=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    --check) check_only=1 ;;
    --demo) tags+=(demo) ;;
    -*) echo "setup: unknown option $arg (see scripts/setup.sh --help)" >&2; exit 2 ;;
    *)
      has_tag "$arg" || { echo "setup: no tag $arg in scripts/setup.sh (see scripts/setup.sh --help)" >&2; exit 2; }
      tags+=("$arg")
      ;;
  esac
done

for tool in apt-get apt-cache dpkg dpkg-query awk; do
  command -v "$tool" >/dev/null ||
    { echo "setup: $tool is missing: this script installs Debian 12 packages and runs on Debian only" >&2; exit 1; }
done
mapfile -t packages < <(awk 'NF { print $1 }' <<<"$list")
wanted=("${packages[@]}")
if [ ${#tags[@]} -gt 0 ]; then
  mapfile -t wanted < <(awk -v tags=" ${tags[*]} " 'NF { for (i = 2; i <= NF; i++) if (index(tags, " " $i " ")) { print $1; next } }' <<<"$list")
fi

args="$*"
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "setup: installing packages needs root: run scripts/setup.sh${args:+ $args} as root, or install sudo first" >&2
    exit 1
  fi
}

# i386 packages resolve only once the architecture and its package lists are there. A list
# without them (the tag linux) neither adds the architecture nor checks the i386 part. --check
# adds nothing: it has apt read the i386 lists as if the architecture were added.
native=$(dpkg --print-architecture)
needs_i386=0
grep -q ':i386$' < <(printf '%s\n' "${wanted[@]}") && needs_i386=1
has_i386=0
dpkg --print-foreign-architectures | grep -qx i386 && has_i386=1
apt_options=()
update() {
  echo "setup: updating the package lists"
  as_root apt-get "${apt_options[@]}" update -qq
}
if [ $needs_i386 = 1 ] && [ $has_i386 = 0 ] && [ $check_only = 1 ]; then
  apt_options=(-o "APT::Architectures::=$native" -o APT::Architectures::=i386)
  apt-cache "${apt_options[@]}" show libodbc2:i386 >/dev/null 2>&1 || update
  has_i386=1
elif [ $needs_i386 = 1 ] && [ $has_i386 = 0 ]; then
  echo "setup: adding the i386 architecture (the DLL runs under 32-bit Wine)"
  as_root dpkg --add-architecture i386
  update
  has_i386=1
elif { [ $has_i386 = 1 ] && ! apt-cache show libodbc2:i386 >/dev/null 2>&1; } ||
  ! apt-cache show cmake >/dev/null 2>&1; then
  update
fi
[ $has_i386 = 1 ] || mapfile -t packages < <(printf '%s\n' "${packages[@]}" | grep -v ':i386$')

install_options=(--no-install-recommends)
simulate() { LC_ALL=C apt-get "${apt_options[@]}" install --simulate "${install_options[@]}" "$@" 2>&1; }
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
# apt's own lines, one a package downloaded, unpacked and set up, show how far it is.
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${install_options[@]}" "${missing[@]}"
echo "setup: done: ${#missing[@]} packages installed, with their dependencies"
