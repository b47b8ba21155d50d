#!/usr/bin/env bash
# The demo's road end to end: the rows that the host prints must come from the database through
# the enciphered setting, and its password must not show.
#   demo_test.sh WIN32_BUILD_DIR WORK_DIR    (in a Wine prefix that is up)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The prefix is shared with other tests: leave no settings behind.
trap "wine reg delete 'HKLM\Software\Quendal-Software' /f >/dev/null 2>&1 || true" EXIT
# Windows programs end their lines with CR LF.
out=$("$here/../../demo/run_demo.sh" "$1" "$2" 2>&1 | tr -d "\r") || { echo "$out"; echo "FAIL: the demo failed"; exit 1; }
echo "$out"

rows=$'  nr | name | ort\n  1 | Anna Bäcker | Graz\n  2 | Jörg Weiß | Linz\n  3 | Zoë Brandt | Wels'
db=$(cd "$2" && pwd)/demo.db
expected="product 2: Driver=SQLite3;Database=$db;Uid=demo;Pwd=****
$rows
product 3: no setting"
fail=0
[[ $out == *"$expected"* ]] || { echo "FAIL: product 2 did not give the rows through its enciphered setting"; fail=1; }
plain="product 1: Driver=SQLite3;Database=$db
$rows"
[[ $out == *"$plain"* ]] || { echo "FAIL: product 1 (plain) did not give the rows"; fail=1; }
[[ $out == *"Geheim"* ]] && { echo "FAIL: the password shows"; fail=1; }
grep -qE '^2  HKLM.*\\Ordexa\\.*  enciphered  [0-9]+  connects$' <<<"$out" || { echo "FAIL: check --connect did not find product 2 enciphered and connecting"; fail=1; }
exit "$fail"
