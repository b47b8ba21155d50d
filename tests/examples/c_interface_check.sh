#!/usr/bin/env bash
# The C interface as hosts meet it: pelvanox.h (and pelvanox.hpp) compile on their own as C and
# C++ for every target at hand, and the README's "Calling it" snippet compiles for Windows and
# Linux and, against libpelvanox.so, reads what a store file holds.
#   c_interface_check.sh SOURCE_DIR LIBPELVANOX_SO WORKDIR
set -euo pipefail
source=$1 so=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
include=$source/include
fail=0 skipped=0
strict=(-Wall -Wextra -Werror -pedantic)

"$source/scripts/doc_block.sh" "$source/README.md" "## Calling it" c >"$work/snippet.c"
[ -s "$work/snippet.c" ] || { echo "README.md has no \`\`\`c block under \"## Calling it\""; exit 1; }

printf '#include <pelvanox.h>\nstatic pelvanox_char buffer[2];\nint32_t call(void) { return HoleVerbindung(1, buffer, 1); }\n' >"$work/header.c"
printf '#include <pelvanox.hpp>\nint main() { return pelvanox::ConnectionString(1) ? 0 : 1; }\n' >"$work/wrapper.cpp"

compile() {  # what, compiler and flags...
  local what=$1
  shift
  if ! command -v "$1" >/dev/null; then
    echo "skipped, $1 not installed: $what"
    skipped=1
    return
  fi
  "$@" -I"$include" -o "$work/out.o" 2>"$work/err" || { echo "does not compile: $what ($*)"; cat "$work/err"; fail=1; }
}
for cc in gcc i686-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc-posix; do
  compile "pelvanox.h as C" "$cc" -std=c99 "${strict[@]}" -c "$work/header.c"
  compile "pelvanox.h as C++" "$cc" -x c++ -std=c++11 "${strict[@]}" -c "$work/header.c"
  compile "the README's snippet" "$cc" -std=c99 "${strict[@]}" -c "$work/snippet.c"
  compile "the README's snippet as C++" "$cc" -x c++ -std=c++11 "${strict[@]}" -c "$work/snippet.c"
done
for cxx in g++ i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix; do
  compile "pelvanox.hpp" "$cxx" -std=c++17 "${strict[@]}" -c "$work/wrapper.cpp"
done
# MSVC's target without its SDK: only what the compiler brings, so the header must include it.
for lang in c c++; do
  compile "pelvanox.h as $lang for MSVC" clang-14 --target=i686-pc-windows-msvc -fsyntax-only -x "$lang" "${strict[@]}" "$work/header.c"
done

# The snippet against the library: a stored string, none, and a store that fails.
cat >"$work/main.c" <<'C'
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pelvanox.h>
int32_t connection_string(int32_t product, pelvanox_char **text);
int main(int argc, char **argv) {
  pelvanox_char *text = NULL;
  int32_t n = connection_string(argc > 1 ? atoi(argv[1]) : 0, &text);
  int ends = n <= 0 || (text != NULL && text[n] == 0);
  printf("%d %s %s\n", (int)n, n < 0 ? strerror(errno) : "-", ends ? "terminated" : "unterminated");
  free(text);
  return 0;
}
C
if gcc -std=c99 "${strict[@]}" -I"$include" -o "$work/snippet" "$work/snippet.c" "$work/main.c" "$so" \
  -Wl,-rpath,"$(dirname "$so")" 2>"$work/err"; then
  store=$work/registry.reg
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]\n"SQLVerbindung"="Driver=SQLite3;Database=/srv/p.db"\n' >"$store"
  printf 'Windows Registry Editor Version 5.00\n\n[HKLM\\Software\\Quendal-Software]\n"x"=hex:1,zz\n' >"$work/bad.reg"
  while IFS='|' read -r file product expected; do
    got=$(PELVANOX_REGISTRY=$work/$file "$work/snippet" "$product")
    [ "$got" = "$expected" ] || { echo "snippet, $file, product $product: '$got', not '$expected'"; fail=1; }
  done <<TABLE
registry.reg|1|33 - terminated
registry.reg|2|0 - terminated
bad.reg|1|-1 Bad message terminated
TABLE
else
  echo "the README's snippet does not link against $so"
  cat "$work/err"
  fail=1
fi
[ "$fail" = 0 ] && [ "$skipped" = 1 ] && exit 77
exit "$fail"
