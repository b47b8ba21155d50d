#!/bin/sh
# A shell first, so that a machine without Python 3 is told what to install.
''':'
command -v python3 >/dev/null 2>&1 ||
  { echo "dll_parts.py: needs Python 3: run scripts/setup.sh package (or apt-get install python3)" >&2; exit 1; }
exec python3 "$0" "$@"
'''
USAGE = """What the DLL is made of, from its linker map: bytes per part (our objects, the compiler's
helpers, import stubs) and, with --check, a failure when anything else was linked in (the C++
library, the thread library, the C runtime's start-up)."""
import re
import sys
from collections import defaultdict

ALLOWED = re.compile(r"(libpelvanox_core\.a|libgcc\.a|lib(kernel32|advapi32|msvcrt)\.a)\(|pelvanox\.dir/")


def parts(map_text):
    members = re.findall(r"^(\S+\.a\([^)]+\))\n", map_text.split("Discarded input sections")[0], re.M)
    layout = map_text.split("Linker script and memory map", 1)[-1]
    sizes = defaultdict(int)
    # An input section: its name (on the line before when long), address, size, file.
    for m in re.finditer(r"^ (\.\S+)?\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+(\S+\.(?:obj|o|a\([^)]*\)))\s*$", layout, re.M):
        size = int(m.group(2), 16)
        if size:
            sizes[m.group(3)] += size
    return members, sizes


def part_name(file):
    m = re.search(r"([^/]+\.a)\(([^)]+)\)", file)
    if m:
        lib, obj = m.groups()
        return obj if lib == "libpelvanox_core.a" else lib
    return file.rsplit("/", 1)[-1]


def main():
    args = [a for a in sys.argv[1:] if a != "--check"]
    if not args or args[0] in ("-h", "--help"):
        print("usage: dll_parts.py [--check] PELVANOX.DLL.MAP\n" + USAGE.strip())
        sys.exit(0 if args else 2)
    text = open(args[0], encoding="utf-8", errors="replace").read()
    members, sizes = parts(text)
    by_part = defaultdict(int)
    for file, size in sizes.items():
        by_part[part_name(file)] += size
    for name, size in sorted(by_part.items(), key=lambda kv: -kv[1]):
        print(f"{size:8d}  {name}")
    print(f"{sum(by_part.values()):8d}  in all (sections before alignment and headers)")
    if "--check" in sys.argv:
        foreign = sorted({m for m in members if not ALLOWED.search(m)})
        if foreign:
            print("linked from outside the project's core, libgcc and the system's import libraries:")
            print("\n".join("  " + f for f in foreign))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
