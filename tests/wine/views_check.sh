#!/usr/bin/env bash
# On 64-bit Windows both libraries read the 32-bit registry view. In a 64-bit prefix, settings
# written for that view (through its Wow6432Node path, or by a 32-bit process) must come back
# alike from the 32-bit library in a 32-bit host and from the 64-bit library in a 64-bit host,
# while decoys in the 64-bit view stay unseen.
#   views_check.sh WIN32_BIN WIN64_BIN    (each holds pelvanox.dll and c_host.exe of its bitness)
set -euo pipefail
win32_bin=${1:?folder of the 32-bit host and library}
win64_bin=${2:?folder of the 64-bit host and library}
if [ ! -f "$win32_bin/c_host.exe" ] || [ ! -f "$win32_bin/pelvanox.dll" ]; then
  echo "no 32-bit build in $win32_bin: build it first (scripts/build.sh)"
  exit 77
fi
verzeichnis='Einstellungen\Verzeichnis'
clean() {
  wine reg delete 'HKLM\Software\Quendal-Software' /reg:32 /f >/dev/null 2>&1 || true
  wine reg delete 'HKLM\Software\Quendal-Software' /reg:64 /f >/dev/null 2>&1 || true
}
clean
trap clean EXIT
set_value() { wine reg add "$1\\$verzeichnis" /v SQLVerbindung /t REG_SZ /d "$2" "$3" /f >/dev/null; }
for product in Pellino Ordexa Merkova; do
  set_value "HKLM\\Software\\Quendal-Software\\$product" "Server=decoy;view=64" /reg:64
done
set_value 'HKLM\Software\Wow6432Node\Quendal-Software\Pellino' 'Server=pellino;path=Wow6432Node' /reg:64
set_value 'HKLM\Software\Quendal-Software\Ordexa' 'Server=ordexa;writer=32-bit' /reg:32

expected='product 1: Server=pellino;path=Wow6432Node
product 2: Server=ordexa;writer=32-bit
product 3: '
fail=0
for bin in "$win32_bin" "$win64_bin"; do
  actual=$(wine "$bin/c_host.exe" 1 2 3 | tr -d '\r') || true
  machine=$(objdump -f "$bin/pelvanox.dll" 2>/dev/null | sed -nE 's/.*file format (.*)/\1/p' || true)
  if [ "$actual" != "$expected" ]; then
    printf '%s (%s) printed:\n%s\nexpected:\n%s\n' "$bin" "$machine" "$actual" "$expected"
    fail=1
  else
    echo "$bin ($machine): reads the 32-bit view"
  fi
done
exit "$fail"
