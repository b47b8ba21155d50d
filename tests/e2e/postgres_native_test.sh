#!/usr/bin/env bash
# The Linux side of the check: pelvanoxctl built natively stores the setting in its store file
# and check --connect logs in through unixODBC's 64-bit "PostgreSQL Unicode" driver.
#   postgres_native_test.sh NATIVE_BUILD_DIR WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ctl=$(cd "$1" && pwd)/bin/pelvanoxctl
mkdir -p "$2"
work=$(cd "$2" && pwd)
server=$here/postgres_server.sh
trap '"$server" stop "$work/pg"' EXIT

export PELVANOX_REGISTRY=$work/registry.reg
rm -f "$PELVANOX_REGISTRY"
port=$("$server" start "$work/pg")
password='Ge heim;}=ä€x'
"$server" psql "$work/pg" -d postgres -v pw="$password" <<'SQL'
CREATE ROLE pelvanox_e2e LOGIN PASSWORD :'pw';
SQL
base="Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=$port;Database=postgres;Uid=pelvanox_e2e"
printf '%s\n' "$base;Pwd={${password//\}/\}\}}};" | "$ctl" set Vantora >/dev/null
printf '%s\n' "$base;Pwd={Ge heim};" | "$ctl" set Merkova >/dev/null

rc=0
out=$("$ctl" check --connect) || rc=$?
echo "$out"
fail=0
[ "$rc" -eq 6 ] || { echo "FAIL: exit $rc, expected 6 (a product does not connect)"; fail=1; }
grep -qE '^0  .*\\Vantora\\.*  enciphered  [0-9]+  connects$' <<<"$out" || { echo "FAIL: product 0 did not connect"; fail=1; }
grep -qE '^3  .*\\Merkova\\.*  connection failed: 08001: .*password authentication failed' <<<"$out" ||
  { echo "FAIL: product 3 did not fail with its SQLSTATE"; fail=1; }
[[ $out == *"Ge heim"* ]] && { echo "FAIL: the password shows"; fail=1; }
exit "$fail"
