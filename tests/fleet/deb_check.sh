#!/usr/bin/env bash
# Builds the Debian packages as a packager would, in a tree of their own configured for /usr,
# and checks them: lintian finds no error and no warning but the ones docs/fleets.md explains,
# each package holds what it must, in Debian's multiarch layout, with the owners and modes dpkg
# will give, and pkg-config gives a host only -lpelvanox. A tree configured for another prefix
# (BUILD_DIR, the test's own) is refused.
#   deb_check.sh SOURCE_DIR BUILD_DIR WORK_DIR MULTIARCH [CMAKE_ARGS...]
set -euo pipefail
source=$1 build=$2 work=$3 triplet=$4
shift 4
rm -rf "$work" && mkdir -p "$work/tmp"
# lintian leaves its caches in the temporary folder.
export TMPDIR=$work/tmp
fail=0

if ! grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build/CMakeCache.txt"; then
  if cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/refused" >"$work/refused.log" 2>&1; then
    echo "cpack -G DEB made packages from a tree that installs elsewhere than /usr"; fail=1
  elif ! tr -s ' \n' ' ' <"$work/refused.log" | grep -q 'need a tree configured with -DCMAKE_INSTALL_PREFIX=/usr'; then
    echo "cpack -G DEB failed in a /usr/local tree without saying why:"; cat "$work/refused.log"; fail=1
  fi
fi

tree=$work/tree
if ! { cmake -S "$source" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPELVANOX_TESTS=OFF -DPELVANOX_BENCHMARKS=OFF "$@" && cmake --build "$tree"; } >"$work/build.log" 2>&1; then
  cat "$work/build.log"; exit 1
fi
(cd "$tree" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
mv "$tree"/*.deb "$work"
cd "$work"
deb() { ls "$1"_*.deb; }
lintian --no-tag-display-limit *.deb >lintian.log 2>&1 || true
if grep '^E:' lintian.log; then fail=1; fi
# The warnings docs/fleets.md explains; any other is a fault of the packages.
explained='non-standard-dir-perm|maintscript-calls-ldconfig'
if grep '^W:' lintian.log | grep -vE "^W: [^ ]+: ($explained) "; then fail=1; fi

has() {  # package, what, an extended regex over `dpkg-deb -c` lines
  # Listed whole first: grep -q stops reading at the first match, which would kill dpkg-deb.
  local listing
  listing=$(dpkg-deb -c "$(deb "$1")")
  grep -qE -- "$3" <<<"$listing" || { echo "$1 lacks $2"; fail=1; }
}
for p in libpelvanox1 libpelvanox-dev pelvanoxctl; do
  has "$p" "its copyright" "^-rw-r--r-- root/root .* \./usr/share/doc/$p/copyright$"
  if dpkg-deb -c "$(deb "$p")" | grep -vE '^[-dl][rwx-]{9} root/root '; then echo "$p: a file not root's"; fail=1; fi
done
lib="\./usr/lib/$triplet"
has libpelvanox1 "the library" "$lib/libpelvanox\\.so\\.1\\.[0-9.]+$"
has libpelvanox1 "the SONAME link" "$lib/libpelvanox\\.so\\.1 -> libpelvanox\\.so\\.1\\."
has libpelvanox-dev "the link" "$lib/libpelvanox\\.so -> libpelvanox\\.so\\.1$"
has libpelvanox-dev "the header" '\./usr/include/pelvanox\.h$'
has libpelvanox-dev "pelvanox.pc" "$lib/pkgconfig/pelvanox\\.pc$"
has libpelvanox-dev "the CMake package" "$lib/cmake/pelvanox/pelvanoxConfig\\.cmake$"
has pelvanoxctl "the tool" '^-rwxr-xr-x .* \./usr/bin/pelvanoxctl$'
has pelvanoxctl "its man page" '\./usr/share/man/man1/pelvanoxctl\.1\.gz$'
has pelvanoxctl "its completion" '\./usr/share/bash-completion/completions/pelvanoxctl$'
has pelvanoxctl "/etc/pelvanox, root's alone" '^drwxr-x--- root/root .* \./etc/pelvanox/$'

# The SONAME the symbols file names is the library's own, and its one export is listed.
dpkg-deb -x "$(deb libpelvanox1)" root
dpkg-deb -e "$(deb libpelvanox1)" control
soname=$(objdump -p root/usr/lib/"$triplet"/libpelvanox.so.1.* | awk '$1 == "SONAME" { print $2 }')
head -1 control/symbols | grep -q "^$soname libpelvanox1 " || { echo "symbols names another SONAME than $soname"; fail=1; }
exports=$(nm -D --defined-only root/usr/lib/"$triplet"/libpelvanox.so.1.* | awk '{ print $3 "@Base" }' | sort)
listed=$(awk 'NR > 1 { print $1 }' control/symbols | sort)
[ "$exports" = "$listed" ] || { echo "symbols lists $listed, the library exports $exports"; fail=1; }
grep -qx 'activate-noawait ldconfig' control/triggers || { echo "no ldconfig trigger"; fail=1; }

# As installed, pkg-config finds the file for this architecture and gives plain flags: the
# header and the library are in the system's own folders.
dpkg-deb -x "$(deb libpelvanox-dev)" root
flags=$(PKG_CONFIG_LIBDIR=root/usr/lib/$triplet/pkgconfig pkg-config --cflags --libs pelvanox)
read -ra words <<<"$flags"
[ "${words[*]}" = "-lpelvanox" ] || { echo "pkg-config --cflags --libs pelvanox prints '$flags', not -lpelvanox"; fail=1; }

echo "lintian: $(grep -c '^E:' lintian.log || true) errors, $(grep -c '^W:' lintian.log || true) warnings"
grep '^W:' lintian.log || true
exit "$fail"
