#!/usr/bin/env bash
# usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]      e.g. fuzz.sh entry 600 -jobs=2
# Runs one fuzzer of the fuzz build for a number of seconds, starting from its committed seeds.
# New inputs go to build/fuzz/corpus/TARGET, crashes to build/fuzz/artifacts/TARGET, the logs of
# -jobs (fuzz-N.log) to build/fuzz/logs/TARGET, where the fuzzer runs (give paths in the options
# absolute); the seeds in fuzz/corpus/TARGET are only read. Targets: the fuzz_* programs of
# build/fuzz (scripts/build.sh).
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
target=${1:?usage: fuzz.sh TARGET SECONDS [libFuzzer options...]}
seconds=${2:?usage: fuzz.sh TARGET SECONDS [libFuzzer options...]}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${PELVANOX_FUZZ_BUILD:-$root/build/fuzz}")
bin=$build/bin/fuzz_$target
[ -x "$bin" ] || { echo "fuzz.sh: no $bin: run scripts/setup.sh fuzz, then scripts/build.sh --variant fuzz" >&2; exit 2; }

work=$build/corpus/$target
artifacts=$build/artifacts/$target
logs=$build/logs/$target
mkdir -p "$work" "$artifacts" "$logs"
options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
         -artifact_prefix="$artifacts/")
[ -f "$root/fuzz/$target.dict" ] && options+=(-dict="$root/fuzz/$target.dict")
# libFuzzer writes the logs of -jobs into the folder it runs in.
cd "$logs"
exec "$bin" "${options[@]}" "$@" "$work" "$root/fuzz/corpus/$target"
