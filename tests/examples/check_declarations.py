#!/usr/bin/env python3
"""The C#, Pascal and Python examples declare HoleVerbindung as the C header does: the same
library and entry name, stdcall, UTF-16 text, and the header's argument and result types in the
header's order.

    check_declarations.py INCLUDE_DIR EXAMPLES_DIR     checks the examples
    check_declarations.py --self-test INCLUDE_DIR EXAMPLES_DIR
                                                        also proves that broken copies are refused
"""
import ast
import pathlib
import re
import sys

# What each language may write for a C type of the header (on Windows, where pelvanox_char is
# wchar_t: UTF-16).
TYPES = {
    "csharp": {"int32_t": {"int", "Int32", "System.Int32"}, "pelvanox_char*": {"char[]", "StringBuilder"}},
    "pascal": {"int32_t": {"LongInt", "Int32"}, "pelvanox_char*": {"PWideChar"}},
    "python": {"int32_t": {"ctypes.c_int32"}, "pelvanox_char*": {"ctypes.c_wchar_p", "ctypes.POINTER(ctypes.c_wchar)"}},
}


class Mismatch(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Mismatch(message)


def header_prototype(text):
    """[(type, name)...] of the parameters and the result type, from the declaration in pelvanox.h."""
    m = re.search(r"PELVANOX_API\s+(\w+)\s+PELVANOX_CALL\s+HoleVerbindung\s*\(([^)]*)\)\s*;", text)
    expect(m, "no declaration of HoleVerbindung in the header")
    windows = text[text.index("#if defined(_WIN32)"):text.index("#define PELVANOX_CALL\n")]
    expect("#define PELVANOX_CALL __stdcall" in windows, "the header's Windows calling convention is not __stdcall")
    expect("typedef wchar_t pelvanox_char;" in windows, "the header's Windows text unit is not wchar_t")
    params = []
    for part in m.group(2).split(","):
        pm = re.fullmatch(r"\s*(\w+)\s*(\*?)\s*(\w+)\s*", part)
        expect(pm, f"cannot read header parameter {part!r}")
        params.append((pm.group(1) + pm.group(2), pm.group(3)))
    return m.group(1), params


def compare(language, result, params, found_result, found_params, names=True):
    allowed = TYPES[language]
    expect(found_result in allowed[result], f"{language}: result {found_result!r}, header has {result}")
    expect(len(found_params) == len(params), f"{language}: {len(found_params)} parameters, header has {len(params)}")
    for (ctype, cname), (ftype, fname) in zip(params, found_params):
        expect(ftype in allowed[ctype], f"{language}: parameter {cname} is {ftype!r}, header has {ctype}")
        if names:
            expect(fname == cname, f"{language}: parameter {fname!r} where the header has {cname}")


def check_csharp(text, result, params):
    m = re.search(r"\[DllImport\((.*?)\)\]\s*(?:(?:private|public|internal)\s+)?static\s+extern\s+(\S+)\s+"
                  r"HoleVerbindung\s*\(([^)]*)\)\s*;", text, re.S)
    expect(m, "csharp: no [DllImport] extern HoleVerbindung")
    attribute = m.group(1)
    expect(re.match(r'\s*"pelvanox\.dll"', attribute), "csharp: not imported from \"pelvanox.dll\"")
    expect("CallingConvention = CallingConvention.StdCall" in attribute, "csharp: not CallingConvention.StdCall")
    expect("CharSet = CharSet.Unicode" in attribute, "csharp: not CharSet.Unicode")
    expect("SetLastError = true" in attribute, "csharp: without SetLastError = true, GetLastWin32Error says nothing")
    entry = re.search(r'EntryPoint\s*=\s*"(\w+)"', attribute)
    expect(entry is None or entry.group(1) == "HoleVerbindung", "csharp: wrong EntryPoint")
    found = []
    for part in m.group(3).split(","):
        part = re.sub(r"^\s*(\[[^\]]*\]\s*)*", "", part).split()  # drop [Out], [In]
        expect(len(part) == 2, f"csharp: cannot read parameter {part!r}")
        found.append((part[0], part[1]))
    compare("csharp", result, params, m.group(2), found)


def check_pascal(text, result, params):
    m = re.search(r"function\s+HoleVerbindung\s*\(([^)]*)\)\s*:\s*(\w+)\s*;\s*(\w+)\s*;\s*"
                  r"external\s+'([^']+)'(?:\s+name\s+'([^']+)')?\s*;", text, re.I)
    expect(m, "pascal: no external function HoleVerbindung")
    expect(m.group(3).lower() == "stdcall", f"pascal: calling convention {m.group(3)}, not stdcall")
    expect(m.group(4) == "pelvanox.dll", f"pascal: external {m.group(4)!r}, not 'pelvanox.dll'")
    expect(m.group(5) in (None, "HoleVerbindung"), f"pascal: name {m.group(5)!r}")
    found = []
    for group in m.group(1).split(";"):
        names, _, ptype = group.partition(":")
        for name in names.split(","):
            found.append((ptype.strip(), name.strip()))
    compare("pascal", result, params, m.group(2), found)


def check_python(text, result, params):
    tree = ast.parse(text)
    loads = [n for n in ast.walk(tree) if isinstance(n, ast.Call) and ast.unparse(n.func).endswith("WinDLL")]
    expect(loads, "python: the DLL is not loaded with ctypes.WinDLL (stdcall)")
    expect(all(any(k.arg == "use_last_error" and ast.unparse(k.value) == "True" for k in c.keywords) for c in loads),
           "python: WinDLL without use_last_error=True, get_last_error says nothing")
    defaults = [d for n in ast.walk(tree) if isinstance(n, ast.FunctionDef) for d in n.args.defaults]
    expect(any(isinstance(d, ast.Constant) and d.value == "pelvanox.dll" for d in defaults)
           or any(ast.unparse(a) == "'pelvanox.dll'" for c in loads for a in c.args), "python: not 'pelvanox.dll'")
    assigned = {}
    for n in ast.walk(tree):
        if isinstance(n, ast.Assign) and isinstance(n.targets[0], ast.Attribute):
            assigned[n.targets[0].attr] = n.value
        if isinstance(n, ast.Assign) and isinstance(n.value, ast.Attribute) and n.value.attr == "HoleVerbindung":
            assigned["entry"] = n.value
    expect("entry" in assigned, "python: HoleVerbindung is not taken from the DLL")
    expect(isinstance(assigned.get("argtypes"), ast.List), "python: no argtypes list")
    found = [(ast.unparse(e), None) for e in assigned["argtypes"].elts]
    expect("restype" in assigned, "python: no restype")
    compare("python", result, params, ast.unparse(assigned["restype"]), found, names=False)


# Each example asks for the length with a null buffer first, and reads the last error after -1.
PROTOCOL = {
    "csharp": (r"HoleVerbindung\(programm, null, 0\)", r"n < 0\) throw new Win32Exception\(Marshal\.GetLastWin32Error\(\)\)"),
    "pascal": (r"HoleVerbindung\(Programm, nil, 0\)", r"if N < 0 then\s+Fehlschlag\(GetLastError\)"),
    "python": (r"hole\(programm, None, 0\)", r"if n < 0:\s+raise ctypes\.WinError\(ctypes\.get_last_error\(\)\)"),
}


def check_protocol(language, text):
    first_call, last_error = PROTOCOL[language]
    expect(re.search(first_call, text), f"{language}: no first call with a null buffer for the length")
    expect(re.search(last_error, text), f"{language}: -1 is not answered with the last error")


CHECKS = {
    "csharp": (check_csharp, "csharp/ShowConnection.cs"),
    "pascal": (check_pascal, "pascal/pelvanox.pas"),
    "python": (check_python, "python/show_connection.py"),
}

# Faults that the checks must catch: each turns a good declaration into a wrong one.
BROKEN = [
    ("csharp", "CallingConvention.StdCall", "CallingConvention.Cdecl"),
    ("csharp", "CharSet.Unicode", "CharSet.Ansi"),
    ("csharp", "(int Programm, [Out] char[] Buffer, int Size)", "([Out] char[] Buffer, int Programm, int Size)"),
    ("csharp", "extern int HoleVerbindung", "extern long HoleVerbindung"),
    ("csharp", ", SetLastError = true", ""),
    ("pascal", "LongInt): LongInt; stdcall;", "LongInt): LongInt; cdecl;"),
    ("pascal", "Buffer: PWideChar", "Buffer: PAnsiChar"),
    ("pascal", "Size: LongInt)", "Size: Int64)"),
    ("pascal", "external 'pelvanox.dll'", "external 'pelvanox32.dll'"),
    ("python", "ctypes.WinDLL", "ctypes.CDLL"),
    ("python", "[ctypes.c_int32, ctypes.c_wchar_p, ctypes.c_int32]", "[ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]"),
    ("python", "[ctypes.c_int32, ctypes.c_wchar_p, ctypes.c_int32]", "[ctypes.c_wchar_p, ctypes.c_int32, ctypes.c_int32]"),
    ("python", "hole.restype = ctypes.c_int32", "hole.restype = ctypes.c_int64"),
    ("python", "use_last_error=True", "use_last_error=False"),
    ("csharp", "HoleVerbindung(programm, null, 0)", "HoleVerbindung(programm, new char[256], 255)"),
    ("pascal", "Fehlschlag(GetLastError); { -1", "Exit; { -1"),
    ("python", "raise ctypes.WinError(ctypes.get_last_error())", "return None"),
]


def main(argv):
    self_test = "--self-test" in argv
    include, examples = (pathlib.Path(a) for a in argv[1:] if a != "--self-test")
    result, params = header_prototype((include / "pelvanox.h").read_text())
    sources = {lang: (examples / path).read_text() for lang, (_, path) in CHECKS.items()}
    failed = False
    for lang, (check, path) in CHECKS.items():
        try:
            check(sources[lang], result, params)
            check_protocol(lang, sources[lang])
            print(f"{path}: matches the header")
        except Mismatch as e:
            print(f"{path}: {e}")
            failed = True
    if self_test:
        for lang, good, bad in BROKEN:
            if good not in sources[lang]:
                print(f"self-test: {lang} example no longer contains {good!r}")
                failed = True
                continue
            try:
                broken = sources[lang].replace(good, bad, 1)
                CHECKS[lang][0](broken, result, params)
                check_protocol(lang, broken)
                print(f"self-test: {lang} with {bad!r} was not refused")
                failed = True
            except Mismatch:
                pass
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
