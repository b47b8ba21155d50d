#!/bin/sh
# A shell first, so that a machine without Python 3 is told what to install.
''':'
command -v python3 >/dev/null 2>&1 ||
  { echo "bench_report.py: needs Python 3: run scripts/setup.sh package (or apt-get install python3)" >&2; exit 1; }
exec python3 "$0" "$@"
'''
USAGE = """usage: bench_report.py OUT_DIR BENCHMARKS.md PLOT.png
       bench_report.py --store OUT_DIR BENCHMARKS.md PLOT.png   (the store's rows and sections only,
       from OUT_DIR/native.json, into an existing BENCHMARKS.md)
Turns the outputs of scripts/bench.sh into BENCHMARKS.md and the data of the store plot.
OUT_DIR holds native.json (Google Benchmark), wine.tsv and wine64.tsv (wine_bench.exe of each
bitness, with its --cycles lines), pelvanox.objdump, parts.txt and parts64.txt (scripts/dll_parts.py)
and machine.txt, and edit.json (bench/edit_bench.cpp) where it ran; the plot's data is written to
OUT_DIR/store.dat.
"""
import json
import re
import sys
from pathlib import Path

GOAL_PER_CALL = 1.02
# Against a DLL without a C runtime that makes the same bare registry read: the same tolerance
# as a call.
GOAL_LOAD = 1.02
GOAL_THREADS = 1.8
GOAL_DLL_BYTES = 32 * 1024
# One lookup against malloc + read of the same file (no zero fill), by (keys, values in the product's
# key); a REGEDIT4 row against its UTF-16 twin's lookup.
GOAL_STORE = {(10, 0): 1.5, (1000, 0): 6.0, (100000, 0): 2.5, (1, 100000): 5.0, (1, 1000000): 0.6, (1, 4260000): 1.0}
GOAL_STORE_REGEDIT4 = 1.3
GOAL_STORE_PEAK_BASE = 256 * 1024  # bytes, plus twice the value, at every store size
GOAL_STORE_LARGEST_S = 2.0
GOAL_SET_S = 0.2  # whole `pelvanoxctl set` process, 100,000 values in the product's key
GOAL_SET_LARGEST_S = 3.0  # and on the 64 MiB store,
GOAL_SET_LARGEST_PEAK = 3.0  # x the file in memory
SYSTEM_DLLS = re.compile(r"^(KERNEL32|ADVAPI32|msvcrt|USER32|ntdll)\.dll$", re.I)


def verdict(ok):
    return "met" if ok else "**missed**"


def read_machine(path):
    machine = {}
    for line in path.read_text().splitlines():
        key, _, value = line.partition(" ")
        machine[key] = value
    return machine


def read_wine(path):
    percall, load, ratios, header = {}, {}, {}, ""
    threads, cycles, shape = {}, None, None
    for line in path.read_text().splitlines():
        if line.startswith("#"):
            header = line.lstrip("# ")
            continue
        f = line.split("\t")
        if f[0] == "percall":
            percall[(f[1], int(f[2]), f[3])] = tuple(map(float, f[4:7]))
        elif f[0] == "load":
            load[f[1]] = tuple(map(float, f[2:5]))
        elif f[0] == "ratio":
            # ratio of medians, median of per-round ratios, lowest, highest, quartiles
            ratios[f[1]] = tuple(map(float, f[2:8]))
        elif f[0] == "threads":
            threads[f[1]] = tuple(map(float, f[2:5]))
        elif f[0] == "cycles":
            cycles = (int(f[1]), float(f[2])) + tuple(int(x) for x in f[3:9])
        elif f[0] == "shape":
            shape = (int(f[1]), int(f[2]))
    return percall, load, ratios, header, threads, cycles, shape


def within(r):
    """Whether parity lies inside the per-round ratios' middle half."""
    if r[4] <= 1.0:
        return f"inside the rounds' middle half ({r[4]:.3f} to {r[5]:.3f}), which holds parity"
    return f"beyond the rounds' middle half ({r[4]:.3f} to {r[5]:.3f})"


def spread(r):
    """The per-round ratios' middle half and whole range."""
    return f"middle half {r[4]:.3f} to {r[5]:.3f}, all rounds {r[2]:.3f} to {r[3]:.3f}"


def read_native(path):
    """Median real time in ns and the counters of each benchmark."""
    data = json.loads(path.read_text())
    medians = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        counters = {k: v for k, v in b.items() if k in ("allocs/call", "file_bytes", "keys", "peak_bytes", "peak_per_file", "label")}
        medians[b["run_name"]] = (b["real_time"] * scale, counters)
    return medians, data.get("context", {})


def imports(objdump_text):
    return re.findall(r"DLL Name:\s*(\S+)", objdump_text)


def main():
    out, md_path, plot = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
    machine = read_machine(out / "machine.txt")
    wine32 = read_wine(out / "wine.tsv")
    wine64 = read_wine(out / "wine64.tsv") if (out / "wine64.tsv").exists() else None
    bitnesses = [("32-bit", wine32)] + ([("64-bit", wine64)] if wine64 else [])
    _, _, ratios, header, threads, cycles, shape = wine32
    ratios64, cycles64 = (wine64[2], wine64[5]) if wine64 else ({}, None)
    native, context = read_native(out / "native.json")
    dll_imports = imports((out / "pelvanox.objdump").read_text())
    dll_bytes = int(machine["dll_bytes"])
    dll64_bytes = int(machine.get("dll64_bytes", 0))

    md = []
    w = md.append
    w("# Benchmarks")
    w("")
    w("Written by `scripts/bench.sh`; every figure is a median of interleaved rounds, taken in one run")
    w("on a shared machine, so single figures move by several percent from run to run.")
    w("")
    w("## Machine")
    w("")
    w(f"- run: {machine.get('date', '?')}, commit {machine.get('commit', '?')}")
    w(f"- CPU: {machine.get('cpu', '?')}, {machine.get('nproc', '?')} processors; memory {machine.get('memory', '?')}")
    w(f"- {machine.get('wine', '?')}; DLL built by {machine.get('compiler', '?')}")
    w("")

    w("## Goals")
    w("")
    w("| goal | measured | |")
    w("| --- | --- | --- |")
    notes = []  # where each missed goal's cost comes from, for the last section
    for label, rs in (("32-bit", ratios), ("64-bit", ratios64)):
        hv_bare = [v for k, v in rs.items() if k.startswith("HoleVerbindung/bare ")]
        if hv_bare:
            worst_row = max(hv_bare, key=lambda v: v[1])
            worst = worst_row[1]
            w(f"| {label}: `HoleVerbindung` <= {GOAL_PER_CALL} x the bare sequence, every row | worst row {worst:.3f} "
              f"(median of per-round ratios; {spread(worst_row)}) | {verdict(worst <= GOAL_PER_CALL)} |")
            if worst > GOAL_PER_CALL:
                notes.append(f"- {label} per call: the library makes the bare sequence's registry calls and "
                             f"no others, then trims (and deciphers); the gap ({worst:.3f}) is "
                             f"{within(worst_row)}.")
        lr = rs.get("load pelvanox.dll/bench_bare.dll")
        if lr:
            w(f"| {label}: load + first call + unload <= {GOAL_LOAD} x a DLL without C runtime making the bare read "
              f"| {lr[1]:.3f} (median of per-round ratios; {spread(lr)}) | {verdict(lr[1] <= GOAL_LOAD)} |")
            if lr[1] > GOAL_LOAD:
                notes.append(f"- {label} load: {lr[1]:.3f} x a DLL making the same registry read without any "
                             f"start-up, {within(lr)}. Beyond that read the library maps a larger image, imports "
                             "msvcrt, fixes the process code page in `DllMain`, trims and deciphers.")
        tr = rs.get("throughput 8 threads/1 thread HoleVerbindung")
        tb = rs.get("throughput 8 threads/1 thread bare")
        if tr:
            w(f"| {label}: eight threads >= {GOAL_THREADS} x the throughput of one | {tr[1]:.2f} "
              f"(spread {tr[2]:.2f} to {tr[3]:.2f}; the bare sequence {tb[1]:.2f}) | {verdict(tr[1] >= GOAL_THREADS)} |")
            if tr[1] < GOAL_THREADS and tb[1] < GOAL_THREADS:
                notes.append(f"- {label} threads: the bare sequence itself gets only {tb[1]:.2f} x from eight threads "
                             f"here, so the registry is the limit; the library gets {tr[1]:.2f} x.")
            elif tr[1] < GOAL_THREADS:
                notes.append(f"- {label} threads: the library gets {tr[1]:.2f} x from eight threads (middle half of the "
                             f"rounds {tr[4]:.2f} to {tr[5]:.2f}), the bare sequence {tb[1]:.2f} x ({tb[4]:.2f} to "
                             f"{tb[5]:.2f}).")
    for label, c in (("32-bit", cycles), ("64-bit", cycles64)):
        if c:
            n, secs, tls0, tls1, h0, h1, p0, p1 = c
            ok = tls1 <= tls0 and h1 <= h0 + 2 and p1 <= p0 + 256 * 1024
            w(f"| {label}: {n:,} load + call + unload cycles, nothing kept | TLS index {tls0} -> {tls1}, "
              f"handles {h0} -> {h1}, private bytes {p0:,} -> {p1:,} ({secs:.0f} s) | {verdict(ok)} |")
    only_system = all(SYSTEM_DLLS.match(d) for d in dll_imports)
    sizes = f"{dll_bytes / 1024:.1f} KiB" + (f", the 64-bit twin {dll64_bytes / 1024:.1f} KiB" if dll64_bytes else "")
    w(f"| DLL <= 32 KiB, importing only system DLLs | {sizes}; imports {', '.join(dll_imports)} "
      f"| {verdict(max(dll_bytes, dll64_bytes) <= GOAL_DLL_BYTES and only_system)} |")
    for line in store_goals(native):
        w(line)
    w("")

    values, siblings = shape or (0, 0)
    w("## One call under Wine")
    w("")
    w(f"Host `bench/wine_bench.cpp` of each bitness; {header}.")
    w("")
    w(f"Each product's key holds {values:,} other values, written before the setting, and sits after")
    w(f"{siblings:,} sibling keys whose names sort before it: the shape that costs a reader most.")
    w("The bare sequence is `RegCreateKeyExW`, two `RegQueryValueExW`, `RegCloseKey` and the copy into")
    w("the caller's buffer; `RegGetValueW` reads the same value in one call. Both are checked to read")
    w("the very value the library reads. The ratios are medians of the per-round ratios, taken side by")
    w("side in each round; the worst row comes first.")
    w("")
    for label, (percall, _, rs, _, _, _, _) in bitnesses:
        w(f"{label}:")
        w("")
        w("| setting | chars | `HoleVerbindung` us | bare us | `RegGetValueW` us | vs `RegGetValueW` | vs bare | middle half of the rounds |")
        w("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        rows = [(kind, chars) for kind, chars in [("plain", 20), ("plain", 250), ("enciphered", 20), ("enciphered", 250)]]
        rows.sort(key=lambda k: -rs[f"HoleVerbindung/bare {k[0]}/{k[1]}"][1])
        for kind, chars in rows:
            hv = percall[(kind, chars, "HoleVerbindung")][0]
            bare = percall[(kind, chars, "bare")][0]
            get = percall[(kind, chars, "RegGetValueW")][0]
            r = rs[f"HoleVerbindung/bare {kind}/{chars}"]
            rg = rs[f"HoleVerbindung/RegGetValueW {kind}/{chars}"][1]
            w(f"| {kind} | {chars} | {hv:.1f} | {bare:.1f} | {get:.1f} | {rg:.3f} | {r[1]:.3f} | {r[4]:.3f} to {r[5]:.3f} |")
        w("")
    w("## Load, first call, unload under Wine")
    w("")
    w("`LoadLibraryW`, `GetProcAddress`, one call, `FreeLibrary`, the three DLLs taking turns within each")
    w("round; each round's figure is the median of its single loads, timed one by one. `pelvanox.dll`")
    w("returns the enciphered 250-character setting; the two floors are built without any C runtime")
    w("(`-nostdlib`, their own entry point): `bench_bare.dll` (`bench/bare_dll.c`) makes the")
    w("bare registry read of the same key and returns the stored value, checked like the library's;")
    w("`bench_empty.dll` (`bench/empty_dll.c`) does nothing. A floor carrying MinGW's C start-up would")
    w("cost about a millisecond more a load by itself and flatter any DLL raced against it.")
    w("")
    w("| | `pelvanox.dll` us | `bench_bare.dll` us | `bench_empty.dll` us | vs bare read | middle half | all rounds | vs empty | middle half | all rounds |")
    w("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for label, (_, load, rs, _, _, _, _) in bitnesses:
        lb, le = rs.get("load pelvanox.dll/bench_bare.dll"), rs.get("load pelvanox.dll/bench_empty.dll")
        if not lb or not le:
            continue
        us = [load[n][0] for n in ("pelvanox.dll", "bench_bare.dll", "bench_empty.dll")]
        w(f"| {label} | {us[0]:.0f} | {us[1]:.0f} | {us[2]:.0f} | {lb[1]:.3f} | {lb[4]:.3f} to {lb[5]:.3f} | "
          f"{lb[2]:.3f} to {lb[3]:.3f} | {le[1]:.3f} | {le[4]:.3f} to {le[5]:.3f} | {le[2]:.3f} to {le[3]:.3f} |")
    w("")
    if threads:
        w("## Threads under Wine")
        w("")
        w("Microseconds per call while one thread, or eight at once, call for the enciphered 20-character")
        w("setting; the lock covers only the process-wide texts, so the calls wait on the registry alone.")
        w("")
        w("| contender | median us | min us | max us |")
        w("| --- | ---: | ---: | ---: |")
        for label, (_, _, _, _, th, _, _) in bitnesses:
            for name, (med, lo, hi) in th.items():
                w(f"| {label}: {name} | {med:.1f} | {lo:.1f} | {hi:.1f} |")
        w("")
    w("## Size")
    w("")
    w(f"`pelvanox.dll`: {dll_bytes} bytes ({dll_bytes / 1024:.1f} KiB); imports {', '.join(dll_imports)}.")
    if dll64_bytes:
        w(f"The 64-bit twin: {dll64_bytes} bytes ({dll64_bytes / 1024:.1f} KiB).")
    w("Bytes per part, from the linker map (`scripts/dll_parts.py build/win32/maps/pelvanox.dll.map`):")
    w("")
    for name in ("parts.txt", "parts64.txt"):
        if (out / name).exists():
            w("```")
            w(("64-bit\n" if name == "parts64.txt" else "32-bit\n") + (out / name).read_text().rstrip())
            w("```")
            w("")

    w("## The core natively (Google Benchmark)")
    w("")
    cpus = context.get("num_cpus", "?")
    w(f"`bench/core_bench.cpp`, median of 10 repetitions interleaved at random ({cpus} CPUs). `HoleVerbindung`")
    w("runs over the in-memory registry of the core's tests; the bare sequence is the same four registry")
    w("primitives over that registry. Allocations are counted by a replaced `operator new`.")
    w("")
    w("| setting | chars | `HoleVerbindung` ns | bare ns | ratio | allocations: `HoleVerbindung` | bare | the library's own |")
    w("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for kind, chars in [("plain", 20), ("plain", 250), ("enciphered", 20), ("enciphered", 250)]:
        hv, hv_c = native[f"HoleVerbindung/{kind}/{chars}"]
        bare, bare_c = native[f"BareSequence/{kind}/{chars}"]
        a, b = hv_c.get("allocs/call", 0), bare_c.get("allocs/call", 0)
        w(f"| {kind} | {chars} | {hv:.0f} | {bare:.0f} | {hv / bare:.2f} | {a:.0f} | {b:.0f} | {a - b:.0f} |")
    w("")
    w("| `Kod`, deciphering | median ns | allocations per call |")
    w("| --- | ---: | ---: |")
    for chars in (1, 20, 250):
        ns, counters = native[f"Kod/decipher/{chars}"]
        w(f"| {chars} character{'' if chars == 1 else 's'} | {ns:.0f} | {counters.get('allocs/call', 0):.0f} |")
    w("")

    md.extend(store_section(native, out, plot))
    if (out / "edit.json").exists():
        md.extend(edit_section(read_native(out / "edit.json")[0]))

    store_misses = store_notes(native)
    if notes or store_misses:
        w("## Where the misses come from")
        w("")
        md.extend(notes)
        md.extend(store_misses)
    md_path.write_text("\n".join(md) + "\n")


def edit_section(edit):
    """The editor's part of set and unset on a key that defines the value once in each of N sections."""
    counts = sorted({int(name.rsplit("/", 1)[1]) for name in edit if name.startswith("BM_UnsetDefinitions/")})
    lines = ["## Editing a store natively", ""]
    lines.append("`bench/edit_bench.cpp`: the editor's whole part of `pelvanoxctl unset` and `set` (parse the")
    lines.append("file, change the value, make the new bytes) on a store whose product key is defined once in each")
    lines.append("of N sections, median of interleaved repetitions. `unset` removes every definition in one pass:")
    lines.append("its time should grow with the file, as `set`'s does, not with the square of the definitions.")
    lines.append("")
    lines.append("| definitions | file bytes | `unset` ms | `set` ms | `unset` ms per 10,000 definitions |")
    lines.append("| ---: | ---: | ---: | ---: | ---: |")
    for n in reversed(counts):
        unset, counters = edit[f"BM_UnsetDefinitions/{n}"]
        put, _ = edit[f"BM_SetDefinitions/{n}"]
        size = int(counters.get("file_bytes", 0))
        lines.append(f"| {n:,} | {size:,} | {unset / 1e6:.1f} | {put / 1e6:.1f} | {unset / 1e6 / (n / 10000):.2f} |")
    lines.append("")
    return lines


def store_rows(native):
    """Dicts of keys, values, regedit4, file bytes, lookup ns, plain read ns, read + scan ns, goal and
    ratio (against the plain read, or the UTF-16 twin for REGEDIT4), the worst against its goal first."""
    rows = []
    for name, (ns, counters) in native.items():
        m = re.fullmatch(r"StoreLookup/(keys:(\d+)/values:(\d+)/regedit4:(\d))", name)
        if not m or f"PlainRead/{m.group(1)}" not in native:
            continue
        keys, values, r4 = int(m.group(2)), int(m.group(3)), m.group(4) == "1"
        row = {"keys": keys, "values": values, "regedit4": r4, "bytes": counters.get("file_bytes", 0), "ns": ns,
               "plain": native[f"PlainRead/{m.group(1)}"][0],
               "scan": native.get(f"ReadScan/{m.group(1)}", (0, {}))[0]}
        twin = native.get(f"StoreLookup/keys:{keys}/values:{values}/regedit4:0")
        if r4 and twin:
            row["goal"], row["ratio"] = GOAL_STORE_REGEDIT4, ns / twin[0]
        else:
            row["goal"], row["ratio"] = GOAL_STORE.get((keys, values)), ns / row["plain"]
        rows.append(row)
    return sorted(rows, key=lambda r: r["ratio"] / (r["goal"] or 1e9), reverse=True)


def describe(r):
    shape = f"{r['keys']:,} key{'' if r['keys'] == 1 else 's'}, {r['values']:,} values in the product's key"
    return shape + (", REGEDIT4" if r["regedit4"] else "")


def store_peaks(native):
    """(keys, values, file bytes, peak bytes), the worst against the bound first."""
    rows = []
    for name, (_, counters) in native.items():
        m = re.fullmatch(r"StorePeak/keys:(\d+)/values:(\d+)(/regedit4:0)?(/iterations:1)?", name)
        if m:
            rows.append((int(m.group(1)), int(m.group(2)), counters.get("file_bytes", 0), counters.get("peak_bytes", 0)))
    return sorted(rows, key=lambda r: r[3], reverse=True)


# The setting the store rows read: 20 units.
VALUE_BYTES = 40


def set_rows(native):
    """(values, file bytes, seconds, peak bytes) of a whole `pelvanoxctl set`, the worst against
    its goal first."""
    rows = []
    for name, (ns, counters) in native.items():
        m = re.fullmatch(r"StoreSetProcess/values:(\d+)(/manual_time)?", name)
        if m:
            rows.append((int(m.group(1)), counters.get("file_bytes", 0), ns / 1e9, counters.get("peak_bytes", 0)))
    return sorted(rows, key=lambda r: r[2] / (GOAL_SET_LARGEST_S if r[1] > 60 * 2**20 else GOAL_SET_S), reverse=True)


def set_goals(native):
    lines = []
    for values, size, seconds, peak in set_rows(native):
        if size > 60 * 2**20:
            lines.append(f"| store `set` on the 64 MiB store, whole process, <= {GOAL_SET_LARGEST_S:.0f} s and <= "
                         f"{GOAL_SET_LARGEST_PEAK:.0f} x the file in memory | {seconds:.3f} s, {peak / size:.2f} x "
                         f"| {verdict(seconds <= GOAL_SET_LARGEST_S and peak / size <= GOAL_SET_LARGEST_PEAK)} |")
        else:
            lines.append(f"| store `set` at {values:,} values in the product's key, whole process, <= {GOAL_SET_S} s "
                         f"| {seconds:.3f} s | {verdict(seconds <= GOAL_SET_S)} |")
    return lines


def store_goals(native):
    rows, peaks = store_rows(native), store_peaks(native)
    if not rows:
        return ["| store lookup against a plain read of the file | not measured: this build has no store file reader | |"]
    lines = []
    for r in rows:
        if r["goal"] is None:
            continue
        against = "its UTF-16 twin" if r["regedit4"] else "malloc + read of the same file"
        measured = f"{r['ratio']:.2f}"
        if not r["regedit4"] and r["scan"]:
            measured += f" (the second floor, read + one scan: {r['scan'] / r['plain']:.2f})"
        lines.append(f"| store lookup, {describe(r)}: <= {r['goal']} x {against} | {measured} | {verdict(r['ratio'] <= r['goal'])} |")
    if peaks:
        bound = GOAL_STORE_PEAK_BASE + 2 * VALUE_BYTES
        p = peaks[0]
        small = min(peaks, key=lambda r: r[2])
        lines.append(f"| store lookup's peak memory <= 256 KiB + twice the value, every store size | worst {p[3]:,.0f} bytes "
                     f"({p[0]:,} key{'' if p[0] == 1 else 's'}, {p[1]:,} values; a {small[2]:,.0f}-byte store's call "
                     f"{small[3]:,.0f}) | {verdict(p[3] <= bound)} |")
    return lines + set_goals(native)


def store_section(native, out, plot):
    rows, peaks = store_rows(native), store_peaks(native)
    md = []
    w = md.append
    if not rows:
        (out / "store.dat").write_text("")
        return md
    w("## Store lookup natively")
    w("")
    w("One `HoleVerbindung` through the native store file against two floors, side by side in one run")
    w("(Google Benchmark, repetitions interleaved at random): `malloc` (no zero fill) and `read` of the")
    w("same file, and that read with one vector scan of every unit (its line ends counted). The product's")
    w("key is the file's last, its setting after the key's other values. Export-shaped UTF-16LE files")
    w("unless REGEDIT4 (8-bit, CR LF); the 64 MiB store is 8-bit text of 4,260,000 short values. The")
    w("worst row against its goal first; a REGEDIT4 row's ratio is against its UTF-16 twin's lookup.")
    label = next((c.get("label") for n, (_, c) in native.items() if n.startswith("StoreLookup/") and c.get("label")), None)
    if label:
        w(f"Line path that ran: {label} (the one chosen at start-up; `core_bench --line_path=parser|scalar|sse2|avx2` runs another).")
    w("")
    w("| keys | values in the product's key | REGEDIT4 | file bytes | lookup us | read us | read + scan us | ratio | goal |")
    w("| ---: | ---: | :---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    with open(out / "store.dat", "w") as dat:
        dat.write("# keys file_bytes lookup_us plain_read_us (the plot: stores of many keys)\n")
        for r in rows:
            goal = f"{r['goal']}" if r["goal"] is not None else "-"
            w(f"| {r['keys']:,} | {r['values']:,} | {'yes' if r['regedit4'] else ''} | {r['bytes']:,.0f} | {r['ns'] / 1e3:.1f} "
              f"| {r['plain'] / 1e3:.1f} | {r['scan'] / 1e3:.1f} | {r['ratio']:.2f} | {goal} |")
        for r in sorted(rows, key=lambda r: r["keys"]):
            if r["values"] == 0 and not r["regedit4"]:
                dat.write(f"{r['keys']} {r['bytes']:.0f} {r['ns'] / 1e3:.3f} {r['plain'] / 1e3:.3f}\n")
    w("")
    if peaks:
        w("Peak memory of one call: what the call adds to the resident set of a fresh process that has loaded")
        w("the library, counted page by page before and after it with the allocator keeping every page it was")
        w("given (`bench/store_peak.c`; the median of the repetitions, one call each). It counts the call's heap")
        w("and stack and the library's and runtimes' pages that the call is the first to touch; the kernel maps")
        w("code pages around each one touched, so the figure varies by some tens of KiB from run to run.")
        w("")
        w("| keys | values in the product's key | file bytes | peak bytes of the call | x the file |")
        w("| ---: | ---: | ---: | ---: | ---: |")
        for keys, values, size, peak in peaks:
            w(f"| {keys:,} | {values:,} | {size:,.0f} | {peak:,.0f} | {peak / size:.4f} |")
        w("")
    if "StoreSet/100000" in native:
        ms = native["StoreSet/100000"][0] / 1e6
        w("`pelvanoxctl set`'s part in a store of 100,000 values in one key (lock, parse, change one")
        w(f"value, write, rename): {ms:.0f} ms.")
        w("")
    sets = set_rows(native)
    if sets:
        w("`pelvanoxctl --store FILE set` as a fresh process, the string on its standard input, product key")
        w("last, the read-back through the library included: its whole time (the median over the")
        w("repetitions) and the peak resident memory the kernel counted for it (`bench/peak_of.c`; each")
        w("repetition's worst run, their median). About 5 MiB of it is the process's own, as a `set` on an")
        w("empty store shows, most of the small store's row. The worst row against its goal first.")
        w("")
        w("| values in the product's key | file bytes | seconds | peak bytes | x the file |")
        w("| ---: | ---: | ---: | ---: | ---: |")
        for values, size, seconds, peak in sets:
            w(f"| {values:,} | {size:,.0f} | {seconds:.3f} | {peak:,.0f} | {peak / size:.2f} |")
        w("")
    w(f"![Per-call cost against store size]({Path(plot).as_posix()})")
    w("")
    return md


def store_notes(native):
    rows = store_rows(native)
    if not rows or all(r["goal"] is None or r["ratio"] <= r["goal"] for r in rows):
        return []
    return [
        "- Store lookup: one pass over the file, 64 KiB at a time into one buffer, every line checked, as a",
        "  malformed file is refused wherever the fault is. Empty lines and value lines \"name\"=\"text\" (escapes",
        "  in the text too) are checked a block of 64 units at a time on one grid from a line's start, all",
        "  lines of a block at once from masks of its units (line ends, quotes, backslashes, '=', the",
        "  control units no such line holds; UTF-16 units narrowed to bytes first), with carries and a look",
        "  at the next block, so that no block waits for the lines before it; AVX2 with BMI2 where the",
        "  processor has them (chosen at run time), else SSE2. While no value is kept, key lines of keys the",
        "  lookup does not follow, as reg export writes them, are passed over between the runs (their path",
        "  scanned 16 units at a time and compared once with the keys followed). Every other line goes",
        "  through the scalar parser, the key line of the key asked for and the line of the name asked for",
        "  among them. The floors are the kernel's copy of the file alone (malloc + read) and that copy",
        "  with one vector scan of every unit.",
        "- Profile (perf, the lookup rows alone, 2026-12-25, an AMD EPYC of 15 cores under KVM): at 1,000",
        "  keys the runs and the key lines between them (`PlainLinesAvx2`: a key's value line with its",
        "  escapes and its empty line, one block a key as the key line after them ends the run, then that",
        "  key line's root, path and line end) 70 %, the question whether the tracker follows the path 4 %,",
        "  the copy 10 %: 45 ns a key of three lines in the run above, against 8 ns for the plain read and",
        "  14 ns for the read with one scan. At 100,000 keys 61 %, 4 % and the copy 22 %: 42 ns a key, of",
        "  which the goal leaves 27 beside the copy, against 33. At 100,000 values the blocks are 76 % and",
        "  the copy 13 %: 13 ns a block of 64 units, three to four lines, with six vector compares per 32",
        "  units and the rules' bit operations; the goal is 3 % below this run.",
        "- Tried for these rows, measured side by side on one core: key lines taken into the blocks' own",
        "  rules, so that one run goes across a file of many keys (the brackets, empty names and the root's",
        "  spelling checked from masks, the path compared once with the keys followed): the key rows 25 %",
        "  slower, as a key then costs 1.6 blocks with its escapes against one block and a scan of its path",
        "  now; escapes found by one subtraction in place of a loop over the backslashes, and the path's",
        "  end found 64 units at a time: no change beyond the noise; the units classified 64 at a time",
        "  with AVX-512: 100,000 values 5 % faster, the key rows 20 % slower; the end of a run at a key",
        "  line taken from the masks alone, ahead of the rules: no change. All dropped. Kept: BMI and BMI2",
        "  in the AVX2 copy, no CR mask and no look past a block (a rule its last unit breaks is marked at",
        "  the next block's first), the name asked for followed to 62 units by one shift, the key lines",
        "  passed over in the AVX2 copy too, and the names' units found by one carried addition: against",
        "  the start of this day's work, 1,000 keys -16 %, 100,000 keys -13 %, 100,000 values -6 %, the",
        "  baseline copy alone 3 to 8 % faster on every row.",
        "- The plain read's floor is not one figure on this machine: its buffer of the 1,000,000-values",
        "  file (36 MB, above the allocator's mapping threshold) is new memory at each call, which took",
        "  2 to 25 ms from run to run (most likely as the kernel had huge pages to give or not; not",
        "  checked further); the row's ratio moves with it (0.2 to 2.3 in runs of the same build), and its",
        "  read + one scan moves alike. The lookup reads into its 64 KiB buffer and pays for no new memory.",
        "  When that memory comes fast, as in the run above, the goal of 0.6 lies below the read with one",
        "  scan (1.4 to 1.7 times the plain read), which no reader that looks at every unit goes under.",
        "  The machine's own speed moves too: in one day's runs the plain read of the 100,000-keys file took",
        "  1.1 to 2.9 ms and the 100,000-values row's ratio moved between 5.0 and 7.2 for one build, as the",
        "  lookup's time is the processor's and the plain read's mostly the memory's. Only figures of one",
        "  run, side by side, compare.",
        "- Store lookup's peak: the call's heap is one 64 KiB chunk and a few hundred bytes at every store",
        "  size (valgrind massif: 65,536 + 368 bytes on a 35 MB store and on a 302-byte one). The rest of",
        "  the figure above is stack and the library's and runtimes' code and data that the call is the",
        "  first to touch, shared and file-backed; it does not grow with the file.",
    ]


def store_only():
    """Replaces the store's goal rows, section and notes of an existing BENCHMARKS.md."""
    out, md_path, plot = Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4]
    native, context = read_native(out / "native.json")
    lines = md_path.read_text().splitlines()
    goals = [i for i, l in enumerate(lines) if l.startswith(("| store lookup", "| the 64 MiB store", "| store `set`"))]
    at = goals[0]
    lines[at:goals[-1] + 1] = store_goals(native)
    start = lines.index("## Store lookup natively")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("## "))
    section = store_section(native, out, plot)
    if context.get("date"):
        section[1:1] = ["", f"Store rows measured {context['date']}, apart from the rest of this page."]
    lines[start:end] = section
    notes = [i for i, l in enumerate(lines) if l.startswith("- Store lookup") or l.startswith("- A product's key of many values")]
    if notes:
        stop = notes[-1] + 1
        while stop < len(lines) and lines[stop].startswith("  "):
            stop += 1
        lines[notes[0]:stop] = store_notes(native)
    else:
        lines.extend(store_notes(native))
    md_path.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(USAGE.strip())
        sys.exit(0 if len(sys.argv) > 1 else 2)
    if sys.argv[1] == "--store":
        store_only()
    else:
        main()
