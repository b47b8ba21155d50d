#!/usr/bin/env bash
# usage: scripts/doc_block.sh PAGE "## HEADING" LANG
# Prints the first fenced block of a language under a "## " heading of a page: what CI and the
# tests run or compile is what the page shows.
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
awk -v h="$2" -v fence="\`\`\`$3" '$0 == h { s = 1; next } s && /^## / { exit } s && $0 == fence { c = 1; next } c && /^```$/ { exit } c' "$1"
