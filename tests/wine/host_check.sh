#!/usr/bin/env bash
# Runs host programs under Wine against settings written by Wine's own reg.exe: a plain setting
# with padding, a setting of the wrong type (-1 and the last error) and a product with none.
# Each host takes product numbers and prints "product N: TEXT" or "product N: failed, error E".
#   host_check.sh HOST.exe...      (WINEPREFIX, WINEARCH and WINEDEBUG from the environment)
set -euo pipefail
maker='HKLM\Software\Quendal-Software'
verzeichnis='Einstellungen\Verzeichnis'

wine reg delete "$maker" /f >/dev/null 2>&1 || true
wine reg add "$maker\\Pellino\\$verzeichnis" /v SQLVerbindung /t REG_SZ /d ' Server=db;Uid=u;Pwd={a;b}}c} ' /f >/dev/null
wine reg add "$maker\\Ordexa\\$verzeichnis" /v SQLVerbindung /t REG_DWORD /d 7 /f >/dev/null
trap 'wine reg delete "$maker" /f >/dev/null 2>&1 || true' EXIT

expected='product 1: Server=db;Uid=u;Pwd={a;b}}c}
product 2: failed, error 1804
product 3: '
fail=0
for host in "$@"; do
  status=0
  actual=$(wine "$host" 1 2 3 | tr -d '\r') || status=$?
  if [ "$actual" != "$expected" ] || [ "$status" != 1 ]; then
    printf '%s (exit %s, 1 expected) printed:\n%s\nexpected:\n%s\n' "$host" "$status" "$actual" "$expected"
    fail=1
  else
    echo "$(basename "$host"): as expected"
  fi
done
exit "$fail"
