#!/usr/bin/env python3
"""Writes the fuzzers' seed inputs into fuzz/corpus/<target>/ (their layouts are in the fuzzers)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
VERSATZ = 0x35  # the default build's shift and key bytes
KEYS = [0x11, 0x5C, 0x27, 0x73]


def utf16(text):
    return text.encode("utf-16-le")


def cp1252_unit(b):
    try:
        return bytes([b]).decode("cp1252")
    except UnicodeDecodeError:
        return chr(b)  # bytes the code page leaves undefined map to the unit of the same number


def encipher(text, row):
    return "".join(cp1252_unit((b + VERSATZ + KEYS[row]) & 0xFF) for b in text.encode("cp1252"))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def kod(name, key, key2, mode, units):
    write("kod", name, bytes([key, key2, mode]) + units)


def entry(name, programm, size, flags, typ, data, type_after=1, after=b""):
    header = struct.pack("<iiBBBH", programm, size, flags, typ, type_after, len(data))
    write("entry", name, header + data + after)


def main():
    conn = "Server=db;Uid=u;Pwd={p;\u00e4\u20ac}}x}"
    kod("plain-encipher", 0x5C, 0x5C, 1, utf16(conn))
    kod("plain-decipher", 0x73, 0x11, 0, utf16(encipher(conn, 3)))
    kod("long-300", 0x27, 0x00, 1, utf16("x" * 300))
    kod("best-fit-and-unmapped", 0x11, 0xFF, 1, utf16("A\u0100\u0141\uff21\u4e00") + b"\x00\xd8")
    kod("undefined-bytes", 0x00, 0x01, 0, utf16("\x81\x8d\x8f\x90\x9d\x00\xff"))
    kod("double-byte-fits", 0x42, 0x42, 2, utf16("y" * 200))
    kod("double-byte-overflows", 0x42, 0x42, 2, utf16("y" * 256))
    kod("triple-byte", 0x01, 0x02, 4, utf16("z" * 170))
    kod("empty", 0, 0, 0, b"")

    sz = utf16(conn) + b"\0\0"
    entry("plain", 1, 600, 0, 1, sz)
    entry("enciphered", 3, 600, 0, 1, utf16("#:" + encipher("  " + conn + "\t", 3)) + b"\0\0")
    entry("enciphered-other-key", 7, 600, 0, 1, utf16("#:" + encipher(conn, 0)) + b"\0\0")
    entry("marker-after-blank", 2, 600, 0, 2, utf16(" #:abc ") + b"\0\0")
    entry("long-marked", 0, 600, 0, 1, utf16("#:" + encipher("q" * 300, 0)))
    entry("inner-nul", 1, 600, 0, 1, utf16("ab\0cd"))
    entry("odd-size", 1, 600, 0, 1, utf16("abc")[:5])
    entry("exact-size", 1, 0, 0x80, 1, sz)
    entry("one-short", 1, 0xFF, 0x80, 1, sz)
    entry("null-buffer", 1, 0x7FFFFFFF, 1, 1, sz)
    entry("negative-size", 1, -0x80000000, 0, 1, sz)
    entry("dword", 2, 600, 0, 4, b"\x01\0\0\0")
    entry("multi-sz", 0, 600, 0, 7, utf16("a\0b\0") + b"\0\0")
    entry("binary-empty", 0, 600, 0, 3, b"")
    entry("unknown-type", -1, 600, 0, 0xFF, b"xyz")
    entry("vanishes", 3, 600, 2, 1, sz)
    entry("key-vanishes", 3, 600, 4, 1, sz)
    entry("shrinks", 3, 600, 6, 1, sz, 1, utf16("short") + b"\0\0")
    entry("grows", 3, 600, 6, 1, utf16("s") + b"\0\0", 1, sz)
    entry("turns-dword", 3, 600, 6, 1, sz, 4, b"\x02\0\0\0")
    entry("no-create", 2, 600, 0x18, 1, b"")
    entry("other-product", 1, 600, 0x20, 1, sz)
    entry("lower-case", -0x80000000, 600, 0x40, 1, sz)

    v5 = "Windows Registry Editor Version 5.00"
    key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]"
    items = ["%02x" % (i * 37 & 0xFF) for i in range(60)]
    wrapped = ",".join(items[:25]) + ",\\\r\n  " + ",".join(items[25:])
    export = "\r\n".join([
        v5, "", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quendal-Software]", "", key,
        '"SQLVerbindung"="Server=db;Pwd={p;\u00e4\u20ac}}x}"', '"Quoted"="a\\\\b \\"c\\""',
        '"Expand"=hex(2):25,00,53,00,00,00', '"Number"=dword:0000002a', '"Blob"=hex:' + wrapped,
        '@="default"', "", ""])
    regfile("export-utf16", b"\xff\xfe" + export.encode("utf-16-le"))
    regfile("utf8-lf", "\n".join([
        v5, "; a comment", key, '"SQLVerbindung"="#:abc"', '"Gone"=-', "",
        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]", "[HKEY_CURRENT_USER\\Software\\Other]",
        '"x"="y"', ""]).encode())
    regfile("utf8-bom", b"\xef\xbb\xbf" + "\r\n".join([v5, key, '"SQLVerbindung"=hex(1):41,00,00,00', ""]).encode())
    regfile("regedit4", "\r\n".join([
        "REGEDIT4", "", "[HKLM\\Software\\Wow6432Node\\Quendal-Software\\Merkova\\Einstellungen\\Verzeichnis]",
        '"SQLVerbindung"="Server=m\xe4;x"', '"Expand"=hex(2):25,53,25,00', '"Multi"=hex(7):61,00,62,00,00', ""]).encode("cp1252"))
    regfile("bad-escape", (v5 + "\n" + key + '\n"a"="\\q"\n').encode())
    regfile("bad-root", (v5 + "\n[HKEY_NOWHERE\\x]\n").encode())
    regfile("continues-past-end", (v5 + "\n" + key + '\n"b"=hex:01,02,\\\n').encode())
    regfile("continues-past-end-comment", (v5 + "\n" + key + '\n"b"=hex:01,02,\\;\n').encode())
    regfile("value-before-key", (v5 + '\n"a"="b"\n').encode())
    regfile("not-a-registry-file", b"[section]\nkey=value\n")
    # Found by the fuzzer: an empty hex(2) in a REGEDIT4 file.
    regfile("empty-hex2-regedit4", b'REGEDIT4\r\n[HKLM\\S]\r\n"a"=hex(2):\r\n')
    # Found by the fuzzer: a deletion below Software\Wow6432Node is the file's only section.
    regfile("wow64-deletion-alone", b"REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Q]\r\n")
    regfile("odd-utf16", b"\xff\xfe" + v5.encode("utf-16-le") + b"\x00")
    # What Windows' import reads and the store reads alike.
    regfile("lax-lines", b"\xff\xfe" + "\r\n".join([
        "\ufeff" + v5, "", key[:-1] + " ;note]x", "\x1a", key.replace("Pellino\\", "Pellino\\\\") + "#",
        '"SQLVerbindung"=hex(1):41,00,  \\', '  42,00,00,00', '"Gone"=-"x"', '"Bin"=hex:\\', "  01,02", "\x00\x00"]).encode("utf-16-le"))
    regfile("cp1252-v5", "\r\n".join([v5, key, '"SQLVerbindung"="\xe4\u20ac"', '"Text"=hex(1):e4,00', "\x1a"]).encode("cp1252"))
    regfile("nul-inside", (v5 + "\n" + key + '\n"a"="b"\n\x00"c"="d"\n').encode())


def regfile(name, data):
    write("regfile", name, data)


if __name__ == "__main__":
    main()
