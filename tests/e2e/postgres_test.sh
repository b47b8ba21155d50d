#!/usr/bin/env bash
# A PostgreSQL login whose password holds what connection strings and the cipher must both
# survive, stored enciphered, read through the DLL by a host under Wine and used to log in
# through the 32-bit "PostgreSQL Unicode" driver.
#   postgres_test.sh WIN32_BUILD_DIR WORK_DIR    (in a Wine prefix that is up)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)/bin
mkdir -p "$2"
work=$(cd "$2" && pwd)
server=$here/postgres_server.sh
trap '"$server" stop "$work/pg"' EXIT

port=$("$server" start "$work/pg")
wine reg delete 'HKLM\Software\Quendal-Software' /f >/dev/null 2>&1 || true
password='Ge heim;}=ä€x'
"$server" psql "$work/pg" -d postgres -v pw="$password" <<'SQL'
CREATE ROLE pelvanox_e2e LOGIN PASSWORD :'pw';
CREATE DATABASE pelvanox_e2e OWNER pelvanox_e2e;
\c pelvanox_e2e
SET ROLE pelvanox_e2e;
CREATE TABLE kunde (nr integer PRIMARY KEY, name text NOT NULL);
INSERT INTO kunde VALUES (1, 'Anna Bäcker'), (2, 'Jörg Weiß €');
SQL

quoted=${password//\}/\}\}}
base="Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=$port;Database=pelvanox_e2e;Uid=pelvanox_e2e"
query="SELECT nr, name FROM kunde ORDER BY nr"
fail=0
check() {  # what, expected status, expected text, program and arguments...
  local what=$1 status=$2 expected=$3 out rc=0
  shift 3
  # Windows programs end their lines with CR LF.
  out=$("$@" 2>&1 | tr -d '\r') || rc=$?
  if [ "$rc" -ne "$status" ] || [[ $out != *"$expected"* ]] || [[ $out == *"Ge heim"* ]]; then
    echo "FAIL: $what (exit $rc, expected $status)"
    echo "$out"
    fail=1
  else
    echo "ok: $what"
  fi
}

printf '%s' "$base;Pwd={$quoted};" | wine "$bin/store_setting.exe" 0
printf '%s' "$base;Pwd={falsch};" | wine "$bin/store_setting.exe" 3
check "the enciphered setting logs in and reads the rows" 0 \
  "product 0: $base;Pwd=***;
  nr | name
  1 | Anna Bäcker
  2 | Jörg Weiß €" \
  wine "$bin/demo_host.exe" --query "$query" 0
check "a wrong password is refused by the server" 1 "08001: " wine "$bin/demo_host.exe" --query "$query" 3
exit "$fail"
