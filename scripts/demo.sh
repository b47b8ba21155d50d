#!/usr/bin/env bash
# usage: scripts/demo.sh [CMAKE_ARGS...]   arguments go to the configure of build/win32
# The main job: builds the DLL, stores two settings in a private Wine prefix (one plain, one
# enciphered) that point at a small SQLite database, and lets a demo host read them through
# HoleVerbindung, connect with ODBC and print the rows.
# It installs and builds only what it runs, in the 32-bit tree that scripts/test.sh completes
# (tests, benchmarks and the MSVC import library left out), so a test run afterwards builds only
# the rest.
# Nothing outside build/ changes: the prefix is build/demo-prefix, Wine's desktop menus are off
# (winemenubuilder), and its server's folder is in build/tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
scripts/setup.sh --demo
scripts/build.sh --variant win32 --target pelvanox --target pelvanoxctl --target demo_host \
  -DPELVANOX_TESTS=OFF -DPELVANOX_BENCHMARKS=OFF -DPELVANOX_MSVC_IMPORT_LIBRARY=OFF "$@"

# Wine keeps its server's socket folder in the temporary folder: this one is inside build/.
export TMPDIR=$PWD/build/tmp
mkdir -p "$TMPDIR"
prefix=$PWD/build/demo-prefix
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all LC_ALL=C.UTF-8 WINEDLLOVERRIDES=winemenubuilder.exe=d
scripts/wine-prefix.sh start "$prefix" win32
trap 'scripts/wine-prefix.sh stop "$prefix"' EXIT
demo/run_demo.sh build/win32 build/demo
echo "demo: done: the 32-bit DLL, under Wine, gave the host product 1 (plain) and 2 (enciphered), whose rows it printed, and 0 for product 3 (no setting)"
