#!/usr/bin/env bash
# A set-group-ID host must not read the store file its caller names in PELVANOX_REGISTRY: the
# same reader, installed set-group-ID, falls back to the built-in path.
#   setid_env.sh READER WORKDIR
set -euo pipefail
reader=$1 work=$2
if [ "$(id -u)" != 0 ]; then
  echo "needs root to make a set-group-ID copy; skipped"
  exit 0
fi
rm -rf "$work"
mkdir -p "$work"
store=$work/named.reg
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]\r\n"SQLVerbindung"="named"\r\n' >"$store"
cp "$reader" "$work/plain_reader"
cp "$reader" "$work/setgid_reader"
chgrp nogroup "$work/setgid_reader"
chmod 2755 "$work/setgid_reader"
plain=$(PELVANOX_REGISTRY=$store "$work/plain_reader" | sed -n 2p)
setgid=$(PELVANOX_REGISTRY=$store "$work/setgid_reader" | sed -n 2p)
if [ "$plain" != "P1 5 006E 0061 006D 0065 0064" ]; then
  echo "FAIL the plain reader does not read the named store: $plain"
  exit 1
fi
if [ "$setgid" = "$plain" ]; then
  echo "FAIL the set-group-ID reader read the store its caller named"
  exit 1
fi
echo "the set-group-ID reader ignores PELVANOX_REGISTRY ($setgid); the plain one reads it"
