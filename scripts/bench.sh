#!/usr/bin/env bash
# usage: scripts/bench.sh [CMAKE_ARGS...]   arguments go to scripts/build.sh
# Runs every benchmark and writes BENCHMARKS.md (with bench/store_lookup.png): natively with
# Google Benchmark, and under Wine in a private prefix (build/bench-prefix). Takes a few
# minutes; the machine should be otherwise idle for figures worth comparing.
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
trap 'echo "bench.sh: failed at line $LINENO" >&2' ERR
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh "$@"

# Wine keeps its server's socket folder in the temporary folder: this one is inside build/.
export TMPDIR=$PWD/build/tmp
mkdir -p "$TMPDIR"
out=build/bench
mkdir -p "$out"

echo "== native (Google Benchmark)"
# Repetitions interleaved at random, so that drift of a shared machine falls on every contender.
build/native/bin/core_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/native.json" --benchmark_out_format=json

build/native/bin/edit_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out="$out/edit.json" --benchmark_out_format=json

# Each bitness in a prefix of its own; 100,000 load/call/unload cycles after the rounds.
wine_run() {
  local arch=$1 tree=$2 tsv=$3
  local prefix=$PWD/build/bench-prefix-$arch
  echo "== Wine ($arch host)"
  # A server left running from an earlier run would make the start fail: end it and wait until
  # it is gone.
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$prefix wineserver -w </dev/null >/dev/null 2>&1 || true
  scripts/wine-prefix.sh start "$prefix" "$arch"
  (cd "build/$tree/bin" &&
    export WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=-all LC_ALL=C.UTF-8 &&
    wine wine_bench.exe --rounds 41 --calls 300 --loads 20 && wine wine_bench.exe --cycles 100000) | tee "$tsv"
  scripts/wine-prefix.sh stop "$prefix"
}
wine_run win32 win32 "$out/wine.tsv"
wine_run win64 win64 "$out/wine64.tsv"

dll=build/win32/bin/pelvanox.dll
i686-w64-mingw32-objdump -p "$dll" >"$out/pelvanox.objdump"
python3 scripts/dll_parts.py build/win32/maps/pelvanox.dll.map >"$out/parts.txt"
python3 scripts/dll_parts.py build/win64/maps/pelvanox.dll.map >"$out/parts64.txt"

{
  echo "date $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "nproc $(nproc)"
  echo "cpu $(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -1)"
  echo "memory $(free -h | awk '/^Mem:/ {print $2}')"
  echo "wine $(wine --version)"
  echo "compiler $(i686-w64-mingw32-g++-posix --version | head -1)"
  echo "dll_bytes $(stat -c %s "$dll")"
  echo "dll64_bytes $(stat -c %s build/win64/bin/pelvanox.dll)"
} >"$out/machine.txt"

python3 scripts/bench_report.py "$out" BENCHMARKS.md bench/store_lookup.png
if [ -s "$out/store.dat" ]; then
  gnuplot -e "data='$out/store.dat'; out='bench/store_lookup.png'" bench/store_lookup.gp
fi
echo "wrote BENCHMARKS.md"
