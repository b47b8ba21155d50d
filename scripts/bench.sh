#!/usr/bin/env bash
# Runs every benchmark and writes BENCHMARKS.md (with bench/store_lookup.png): natively with
# Google Benchmark, and under Wine in a private prefix (build/bench-prefix). Takes a few
# minutes; the machine should be otherwise idle for figures worth comparing.
# Extra arguments go to scripts/build.sh.
set -euo pipefail
trap 'echo "bench.sh: failed at line $LINENO" >&2' ERR
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh "$@"

out=build/bench
mkdir -p "$out"

echo "== native (Google Benchmark)"
# Repetitions interleaved at random, so that drift of a shared machine falls on every contender.
build/native/bin/core_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/native.json" --benchmark_out_format=json

echo "== Wine (32-bit host)"
prefix=$PWD/build/bench-prefix
# A server left running from an earlier run would make the start fail: end it and wait until
# it is gone.
WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
WINEPREFIX=$prefix wineserver -w </dev/null >/dev/null 2>&1 || true
scripts/wine-prefix.sh start "$prefix" win32
trap 'scripts/wine-prefix.sh stop "$prefix"' EXIT
(cd build/win32/bin &&
  WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all LC_ALL=C.UTF-8 \
    wine wine_bench.exe --rounds 41 --calls 300 --loads 20) | tee "$out/wine.tsv"

dll=build/win32/bin/pelvanox.dll
i686-w64-mingw32-objdump -p "$dll" >"$out/pelvanox.objdump"

{
  echo "date $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "nproc $(nproc)"
  echo "cpu $(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -1)"
  echo "memory $(free -h | awk '/^Mem:/ {print $2}')"
  echo "wine $(wine --version)"
  echo "compiler $(i686-w64-mingw32-g++-posix --version | head -1)"
  echo "dll_bytes $(stat -c %s "$dll")"
} >"$out/machine.txt"

python3 scripts/bench_report.py "$out" BENCHMARKS.md bench/store_lookup.png
if [ -s "$out/store.dat" ]; then
  gnuplot -e "data='$out/store.dat'; out='bench/store_lookup.png'" bench/store_lookup.gp
fi
echo "wrote BENCHMARKS.md"
