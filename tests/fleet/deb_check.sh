#!/usr/bin/env bash
# Builds the Debian packages from this build tree and checks them as a packager would: lintian
# finds no error, and each package holds what it must, with the owners and modes dpkg will give.
#   deb_check.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1
work=$2
rm -rf "$work" && mkdir -p "$work/tmp"
# lintian leaves its caches in the temporary folder.
export TMPDIR=$work/tmp
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
cd "$work"
fail=0
deb() { ls "$1"_*.deb; }
lintian --no-tag-display-limit *.deb >lintian.log 2>&1 || true
if grep '^E:' lintian.log; then fail=1; fi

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
has libpelvanox1 "the library" '\./usr/lib/libpelvanox\.so\.1\.[0-9.]+$'
has libpelvanox1 "the SONAME link" '\./usr/lib/libpelvanox\.so\.1 -> libpelvanox\.so\.1\.'
has libpelvanox-dev "the link" '\./usr/lib/libpelvanox\.so -> libpelvanox\.so\.1$'
has libpelvanox-dev "the header" '\./usr/include/pelvanox\.h$'
has libpelvanox-dev "pelvanox.pc" '\./usr/lib/pkgconfig/pelvanox\.pc$'
has pelvanoxctl "the tool" '^-rwxr-xr-x .* \./usr/bin/pelvanoxctl$'
has pelvanoxctl "its man page" '\./usr/share/man/man1/pelvanoxctl\.1\.gz$'
has pelvanoxctl "its completion" '\./usr/share/bash-completion/completions/pelvanoxctl$'
has pelvanoxctl "/etc/pelvanox, root's alone" '^drwxr-x--- root/root .* \./etc/pelvanox/$'

# The SONAME the symbols file names is the library's own, and its one export is listed.
dpkg-deb -x "$(deb libpelvanox1)" root
dpkg-deb -e "$(deb libpelvanox1)" control
soname=$(objdump -p root/usr/lib/libpelvanox.so.1.* | awk '$1 == "SONAME" { print $2 }')
head -1 control/symbols | grep -q "^$soname libpelvanox1 " || { echo "symbols names another SONAME than $soname"; fail=1; }
exports=$(nm -D --defined-only root/usr/lib/libpelvanox.so.1.* | awk '{ print $3 "@Base" }' | sort)
listed=$(awk 'NR > 1 { print $1 }' control/symbols | sort)
[ "$exports" = "$listed" ] || { echo "symbols lists $listed, the library exports $exports"; fail=1; }
grep -qx 'activate-noawait ldconfig' control/triggers || { echo "no ldconfig trigger"; fail=1; }

echo "lintian: $(grep -c '^E:' lintian.log || true) errors, $(grep -c '^W:' lintian.log || true) warnings"
grep '^W:' lintian.log || true
exit "$fail"
