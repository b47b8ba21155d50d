#!/usr/bin/env bash
# The demo itself, in a Wine prefix that is already up (WINEPREFIX and WINEARCH set): makes a
# small SQLite database, stores the settings that point at it as an administrator would, checks
# them, and lets the host connect with what the library gives it.
#   run_demo.sh WIN32_BUILD_DIR WORK_DIR
set -euo pipefail
bin=$(cd "${1:?the win32 build folder}" && pwd)/bin
mkdir -p "${2:?a folder for the database}"
db=$(cd "$2" && pwd)/demo.db

# Start from no settings at all, so that what the host shows is what this run stored.
wine reg delete 'HKLM\Software\Quendal-Software' /f >/dev/null 2>&1 || true
rm -f "$db"
sqlite3 "$db" <<'SQL'
CREATE TABLE kunde (nr INTEGER PRIMARY KEY, name TEXT NOT NULL, ort TEXT);
INSERT INTO kunde VALUES (1, 'Anna Bäcker', 'Graz'), (2, 'Jörg Weiß', 'Linz'), (3, 'Zoë Brandt', 'Wels');
SQL
echo "== made $db: table kunde, 3 rows"

echo "== store: product 1 in plain text, product 2 enciphered (the string comes on standard input)"
echo "Driver=SQLite3;Database=$db" | wine "$bin/pelvanoxctl.exe" set 1 --plain
echo "Driver=SQLite3;Database=$db;Uid=demo;Pwd={Geheim;}}demo}" | wine "$bin/pelvanoxctl.exe" set 2
echo "== check: pelvanoxctl check --connect"
wine "$bin/pelvanoxctl.exe" check --connect
echo "== the host: HoleVerbindung, then SQLDriverConnectW and a query"
wine "$bin/demo_host.exe" 1 2 3
