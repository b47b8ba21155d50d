#!/usr/bin/env bash
# usage: scripts/wine-prefix.sh start PREFIX [win32|win64]   make the prefix once, then keep a wineserver up
#        scripts/wine-prefix.sh stop PREFIX                  end that prefix's wineserver
# Starts or stops the private Wine prefix that tests and the demo use; never the user's own.
# Wine's background processes are started here with stdio on /dev/null, so that they do not
# hold a test runner's output pipe open.
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
action=${1:?start or stop}
export WINEPREFIX=${2:?prefix folder}
export WINEARCH=${3:-win32}
export WINEDEBUG=-all
# Wine's menu builder would write desktop entries into the home folder.
export WINEDLLOVERRIDES=winemenubuilder.exe=d
command -v wine >/dev/null || { echo "wine-prefix.sh: wine is missing: run scripts/setup.sh demo (win64 for 64-bit)" >&2; exit 1; }
case "$WINEPREFIX" in /*) ;; *) WINEPREFIX=$PWD/$WINEPREFIX ;; esac

case "$action" in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      wine wineboot --init </dev/null >/dev/null 2>&1
      wineserver -w
    fi
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX [win32|win64]" >&2
    exit 2
    ;;
esac
