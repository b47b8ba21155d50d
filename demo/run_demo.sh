#!/usr/bin/env bash
# The demo itself, in a Wine prefix that is already up (WINEPREFIX and WINEARCH set): makes a
# small SQLite database, stores the settings that point at it, and lets the host connect.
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
echo "made $db: table kunde, 3 rows"
wine "$bin/demo_store.exe" "$db"
wine "$bin/demo_host.exe" 1 2 3
