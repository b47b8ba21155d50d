#!/usr/bin/env bash
# A PostgreSQL login whose password holds what connection strings and the cipher must both
# survive, stored enciphered by pelvanoxctl, read through the DLL by a host under Wine and used
# to log in through the 32-bit "PostgreSQL Unicode" driver; then pelvanoxctl check --connect.
#   postgres_test.sh WIN32_BUILD_DIR WORK_DIR    (in a Wine prefix that is up)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)/bin
mkdir -p "$2"
work=$(cd "$2" && pwd)
server=$here/postgres_server.sh
# The prefix is shared with other tests: leave no settings behind, and no server running.
forget() { wine reg delete 'HKLM\Software\Quendal-Software' /f >/dev/null 2>&1 || true; }
trap '"$server" stop "$work/pg"; forget' EXIT

forget
port=$("$server" start "$work/pg")
closed=$("$server" free-port)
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
login="Database=pelvanox_e2e;Uid=pelvanox_e2e"
base="Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=$port;$login"
query="SELECT nr, name FROM kunde ORDER BY nr"
fail=0
# what, expected exit status, expected text, program and arguments...; the password never shows.
check() {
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
  last=$out
}
ctl() { wine "$bin/pelvanoxctl.exe" "$@"; }
set_to() {  # product, connection string
  printf '%s\n' "$2" | ctl set "$1"
}

check "pelvanoxctl set enciphers the working string" 0 "enciphered" set_to 0 "$base;Pwd={$quoted};"
check "a password outside the ANSI code page is refused" 5 "U+0141" set_to 1 "$base;Pwd={Ge heim Łódź};"
check "and nothing is stored for it" 0 "Pellino\\Einstellungen\\Verzeichnis  absent  0" ctl check
set_to 2 "Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=$closed;$login;Pwd={$quoted};" >/dev/null
set_to 3 "$base;Pwd={falsch};" >/dev/null

check "the host logs in with what the DLL gives and reads the rows" 0 \
  "product 0: $base;Pwd=****;
  nr | name
  1 | Anna Bäcker
  2 | Jörg Weiß €" \
  wine "$bin/demo_host.exe" --query "$query" 0
check "a wrong password is refused by the server" 1 "08001: " wine "$bin/demo_host.exe" --query "$query" 3
check "pelvanoxctl check --connect fails when one product does not connect" 6 "" ctl check --connect
expect_line() {  # what, extended regular expression for one line of the last output
  if grep -qE "$2" <<<"$last"; then echo "ok: $1"; else echo "FAIL: $1"; echo "$last"; fail=1; fi
}
expect_line "check --connect: the working product connects" '^0  .*\\Vantora\\.*  enciphered  [0-9]+  connects$'
expect_line "check --connect: the closed port gives its SQLSTATE" \
  "^2  .*\\\\Ordexa\\\\.*  enciphered  [0-9]+  connection failed: 08001: .*port $closed failed: Connection refused"
expect_line "check --connect: the wrong password gives its SQLSTATE" \
  '^3  .*\\Merkova\\.*  connection failed: 08001: .*password authentication failed'
expect_line "check --connect: no connection is tried without a setting" '^1  .*\\Pellino\\.*  absent  0$'
[ "$fail" -eq 0 ] && echo "$last"
exit "$fail"
