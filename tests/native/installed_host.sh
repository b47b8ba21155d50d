#!/usr/bin/env bash
# Installs the native build under a private prefix, builds examples/linux/host.c against the
# installed library twice (pkg-config, and find_package), and runs both with a settings file.
#   installed_host.sh BUILD_DIR SOURCE_DIR WORKDIR
set -euo pipefail
build=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

pc=$(dirname "$(find "$prefix" -name pelvanox.pc)")
export PKG_CONFIG_PATH=$pc
libdir=$(pkg-config --variable=libdir pelvanox)
cflags=$(pkg-config --cflags pelvanox)
cflags=${cflags% }  # pkg-config ends its list with a blank
[ "$(realpath -m "${cflags#-I}")" = "$prefix/include" ] || { echo "pkg-config --cflags prints '$cflags', not the installed include folder"; exit 1; }
# shellcheck disable=SC2046  # pkg-config's output is a list of words
cc -std=c11 -Wall -Wextra -Werror -o "$work/host-pkgconfig" "$source/examples/linux/host.c" \
  $(pkg-config --cflags --libs pelvanox) -Wl,-rpath,"$libdir"
cmake -S "$source/examples/linux" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_RPATH="$libdir" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }

# Both hosts must use the installed library, not the build tree's.
for host in "$work/host-pkgconfig" "$work/cmake/host"; do
  grep -q "$prefix/.*libpelvanox.so.1" <<<"$(ldd "$host")" || { echo "$host does not load the installed library"; ldd "$host"; exit 1; }
done

store=$work/registry.reg
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]\n"SQLVerbindung"="  Driver=SQLite3;Database=/srv/\xc3\xa4.db  "\n' >"$store"
expected='Driver=SQLite3;Database=/srv/ä.db'
fail=0
for host in "$work/host-pkgconfig" "$work/cmake/host"; do
  got=$(PELVANOX_REGISTRY=$store "$host" 1)
  [ "$got" = "$expected" ] || { echo "$host 1 printed '$got', not '$expected'"; fail=1; }
  if got=$(PELVANOX_REGISTRY=$store "$host" 2 2>&1); then
    echo "$host 2 succeeded for a product with no setting: '$got'"
    fail=1
  elif [ "$got" != "host: no connection string stored for product 2" ]; then
    echo "$host 2 printed '$got' for a product with no setting"
    fail=1
  fi
done

# Moved, as an unpacked archive or a relocated install is: pkg-config follows the .pc file.
moved=$work/moved
mv "$prefix" "$moved"
export PKG_CONFIG_PATH=${pc/#$prefix/$moved}
# shellcheck disable=SC2046
if cc -std=c11 -Wall -Wextra -Werror -o "$work/host-moved" "$source/examples/linux/host.c" \
  $(pkg-config --cflags --libs pelvanox) -Wl,-rpath,"$(pkg-config --variable=libdir pelvanox)" 2>"$work/moved.err"; then
  grep -q "$moved/.*libpelvanox.so.1" <<<"$(ldd "$work/host-moved")" || { echo "the host built from the moved prefix loads another library"; ldd "$work/host-moved"; fail=1; }
  got=$(PELVANOX_REGISTRY=$store "$work/host-moved" 1)
  [ "$got" = "$expected" ] || { echo "the host built from the moved prefix printed '$got', not '$expected'"; fail=1; }
else
  echo "no host builds with pkg-config from the moved prefix ($(pkg-config --cflags --libs pelvanox 2>&1)):"
  cat "$work/moved.err"
  fail=1
fi
for file in include/pelvanox.hpp share/doc/pelvanox/copyright share/doc/pelvanox/THIRD-PARTY-NOTICES.txt; do
  [ -s "$moved/$file" ] || { echo "not installed: $file"; fail=1; }
done

printf 'Windows Registry Editor Version 5.00\n\n[HKLM\\Software\\Quendal-Software]\n"x"=hex:1,zz\n' >"$work/bad.reg"
if PELVANOX_REGISTRY=$work/bad.reg "$work/host-moved" 1 2>"$work/bad.err"; then
  echo "a malformed settings file gave no error"
  fail=1
elif ! grep -q 'Bad message' "$work/bad.err"; then
  echo "unexpected error for a malformed settings file: $(cat "$work/bad.err")"
  fail=1
fi
[ "$fail" = 0 ] && echo "pkg-config and find_package hosts read the settings file through the installed library, also after the prefix moved"
exit "$fail"
