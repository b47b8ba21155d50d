#!/usr/bin/env python3
"""pelvanoxctl.exe under Wine, against the private prefix: what it writes, the DLL reads back.

Run by ctest from the folder of the .exe files, with WINEPREFIX, WINEARCH and WINEDEBUG set.
"""
import functools
import json
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

BIN = os.getcwd()
# The build's version, from its one source.
VERSION = os.environ["PELVANOX_EXPECTED_VERSION"]


@functools.cache
def products():
    """Each product's number, name and key, as the tool takes them from the library's table."""
    lines = [json.loads(line) for line in ctl("check", "--json").stdout.decode().splitlines()]
    return [(o["product"], o["name"], o["key"]) for o in lines if o["record"] == "product"]


def key(row):
    return products()[row][2]


def maker_key():
    """The key above every product's: HKLM\\...\\NAME\\Einstellungen\\Verzeichnis less its last three parts."""
    return key(0).rsplit("\\", 3)[0]


def wine(*args, stdin=b""):
    return subprocess.run(["wine", *args], input=stdin, capture_output=True, cwd=BIN, timeout=60)


def ctl(*args, text=None):
    return wine("pelvanoxctl.exe", *args, stdin=b"" if text is None else text.encode() + b"\r\n")


def hole(row):
    """What the DLL, loaded by a host, gives for the product."""
    r = wine("hole_host.exe", str(row))
    if r.returncode != 0:
        raise AssertionError(f"hole_host {row}: {r.stdout!r} {r.stderr!r}")
    return r.stdout.decode()


# Connection strings that must come back unchanged, each with a product it can be enciphered for.
ROUND_TRIP = [
    (0, "Driver=SQLite3;Database=C:\\demo\\vantora.db"),
    (1, "Driver=SQLite3;Database=C:\\daten\\pellin.db;Server=127.0.0.1;Uid=u;Pwd={p;ä€}}x};"),
    (2, "Server=db.example;Uid=\"sa\";Pwd=Grüße€"),
    (3, "Server=localhost;Database=lager;Pwd=" + "z" * 200),
]


class Ctl(unittest.TestCase):
    def setUp(self):
        wine("reg", "delete", maker_key(), "/f")

    tearDown = setUp

    def assertFailed(self, r, code, phrase):
        err = r.stderr.decode()
        self.assertEqual(r.returncode, code, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn(phrase, err)
        self.assertEqual(r.stdout, b"")

    def test_set_then_the_dll_returns_the_same_string(self):
        for row, text in ROUND_TRIP:
            for plain in (False, True):
                with self.subTest(row=row, plain=plain):
                    r = ctl("set", products()[row][1].lower(), *(["--plain"] if plain else []), text=text)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(hole(row), text)
                    self.assertIn("enciphered" if not plain else "plain", ctl("check").stdout.decode())

    def test_set_replaces_any_old_value(self):
        wine("reg", "add", key(1), "/v", "SQLVerbindung", "/t", "REG_DWORD", "/d", "7", "/f")
        self.assertEqual(ctl("set", "1", text="Server=db").returncode, 0)
        self.assertEqual(hole(1), "Server=db")

    def test_exported_file_imported_with_reg_is_read_through_the_dll(self):
        for row, text in ROUND_TRIP:
            with self.subTest(row=row):
                r = ctl("export", str(row), "--view", "32", text=text)
                self.assertEqual(r.returncode, 0, r.stderr)
                with tempfile.NamedTemporaryFile(dir=BIN, suffix=".reg", delete=False) as f:
                    f.write(r.stdout)
                try:
                    imported = wine("reg", "import", os.path.basename(f.name))
                    self.assertEqual(imported.returncode, 0, imported.stderr)
                finally:
                    os.unlink(f.name)
                self.assertEqual(hole(row), text)
                check = ctl("check")
                self.assertEqual(check.returncode, 0)
                self.assertIn(f"{row}  {key(row)}  enciphered  {len(text)}\n", check.stdout.decode())

    def test_export_to_a_file_replaces_it_whole_or_not_at_all(self):
        folder = tempfile.mkdtemp(dir=BIN)
        try:
            name = os.path.join(os.path.basename(folder), "ordexa.reg")
            for text in ("Server=one", "Server=two"):
                r = ctl("export", "2", "-o", name, text=text)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(BIN, name), "rb") as f:
                    self.assertEqual(f.read(), ctl("export", "2", text=text).stdout)
            missing = os.path.join(os.path.basename(folder), "none", "x.reg")
            r = ctl("export", "2", "-o", missing, text="Server=db")
            self.assertFailed(r, 3, "cannot write " + missing + ": ")
            self.assertRegex(r.stderr.decode(), r"\(\d+\)\r?\n$")  # the system's reason and its number
            self.assertEqual(os.listdir(folder), ["ordexa.reg"])
        finally:
            shutil.rmtree(folder)

    def test_export_for_64_bit_windows_names_wow6432node(self):
        out = ctl("export", "2", text="Server=db").stdout.decode("utf-16")
        self.assertIn(r"[HKEY_LOCAL_MACHINE\Software\WOW6432Node\Quendal-Software\Ordexa\Einstellungen\Verzeichnis]", out)
        self.assertEqual(out, ctl("export", "2", "--view", "64", text="Server=db").stdout.decode("utf-16"))

    def test_check_reports_a_dword_as_the_readers_error(self):
        self.assertEqual(ctl("set", "0", "--plain", text="Server=plain").returncode, 0)
        wine("reg", "add", key(2), "/v", "SQLVerbindung", "/t", "REG_DWORD", "/d", "1", "/f")
        r = ctl("check")
        self.assertEqual(r.returncode, 4)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1 + len(products()))
        self.assertEqual(lines[0], "store: the registry (32-bit view)")
        self.assertEqual(lines[1], f"0  {key(0)}  plain  12")
        self.assertTrue(lines[3].startswith(f"2  {key(2)}  error: Ungültiger Datentyp für 'SQLVerbindung' "
                                            "(hosts get -1, last error "), lines[3])
        self.assertEqual(lines[4], f"3  {key(3)}  absent  0")
        self.assertFailed(ctl("get", "2"), 4, "Ungültiger Datentyp für 'SQLVerbindung'")
        self.assertFailed(ctl("get", "3"), 1, "no setting is stored")
        self.assertEqual(ctl("check", "0", "3").returncode, 0)

    def test_unset_removes_the_value_in_the_32_bit_view_and_keeps_the_key(self):
        self.assertEqual(ctl("set", "1", text="Server=db;Pwd=x").returncode, 0)
        wine("reg", "add", key(3), "/v", "SQLVerbindung", "/t", "REG_DWORD", "/d", "1", "/f")
        for row in (1, 3):
            with self.subTest(row=row):
                r = ctl("unset", str(row))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("SQLVerbindung removed from the registry (32-bit view); hosts get 0", r.stdout.decode())
                self.assertEqual(hole(row), "")
                self.assertEqual(wine("reg", "query", key(row)).returncode, 0, "the key stays")
                self.assertNotEqual(wine("reg", "query", key(row), "/v", "SQLVerbindung").returncode, 0)
        self.assertFailed(ctl("unset", "1"), 1, "no setting is stored")
        self.assertFailed(ctl("unset", "2"), 1, "no setting is stored")  # no key at all

    def test_set_and_unset_that_change_nothing_write_nothing(self):
        absent = lambda row: wine("reg", "query", key(row)).returncode != 0
        # A dry run, and an unset of nothing, do not even make the key.
        r = ctl("set", "2", "--dry-run", text="Server=db;Pwd=geheim")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("would be set enciphered in the registry (32-bit view)", r.stdout.decode())
        r = ctl("unset", "2", "--missing-ok", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["changed"], False)
        self.assertFailed(ctl("unset", "2"), 1, "no setting is stored")
        self.assertTrue(absent(2), "no key made")

        for form in ([], ["--plain"]):
            with self.subTest(form=form):
                first = json.loads(ctl("set", "Ordexa", *form, "--json", text="Server=db;Pwd=geheim").stdout)
                again = ctl("set", "2", *form, "--json", "--diff", text="Server=db;Pwd=geheim")
                self.assertEqual(again.returncode, 0, again.stderr)
                line = json.loads(again.stdout)
                self.assertEqual((first["changed"], line["changed"]), (True, False))
                self.assertEqual(line["store"], {"kind": "registry", "path": "HKEY_LOCAL_MACHINE", "view": 32})
                self.assertEqual(line["diff"]["before"], line["diff"]["after"])
                self.assertEqual(line["diff"]["after"]["text"], "Server=db;Pwd=****")
                self.assertNotIn("geheim", again.stdout.decode())
                self.assertIn("unchanged", ctl("set", "2", *form, text="Server=db;Pwd=geheim").stdout.decode())
                self.assertEqual(hole(2), "Server=db;Pwd=geheim")

        # The same text as REG_EXPAND_SZ reads the same, but is another value: set writes REG_SZ.
        wine("reg", "add", key(1), "/v", "SQLVerbindung", "/t", "REG_EXPAND_SZ", "/d", "Server=db", "/f")
        r = ctl("set", "1", "--plain", text="Server=db")
        self.assertNotIn("unchanged", r.stdout.decode())
        self.assertIn("REG_SZ", wine("reg", "query", key(1), "/v", "SQLVerbindung").stdout.decode())
        self.assertEqual(ctl("unset", "1", "--dry-run").returncode, 0)
        self.assertEqual(hole(1), "Server=db")

    def test_encipher_refuses_each_kind_of_text_that_would_not_round_trip(self):
        cases = [
            ("", "is empty"),
            (" Server=db", "at the start"),
            ("Server=db\t", "at the end"),
            ("Pwd=Łódź", "no byte of its own in code page 1252"),
            ("Pwd=\U0001F600", "no byte of its own"),
            ("x" * 251, "251 bytes"),
            ("Server=db\x0f;x", "becomes byte 0"),  # U+000F under Pellino's key byte
            ("Server=db\nUid=u", "more than one line"),
        ]
        for text, phrase in cases:
            with self.subTest(text=text[:20]):
                self.assertFailed(ctl("encipher", "1", text=text), 5, phrase)
                self.assertFailed(ctl("set", "1", text=text), 5, phrase)
        self.assertEqual(hole(1), "", "nothing was written")

    def test_get_masks_passwords_unless_revealed(self):
        ctl("set", "1", "--plain", text="Server=db;PASSWORD={a;b}}c};Uid=u")
        self.assertEqual(ctl("get", "1").stdout, b"Server=db;PASSWORD=****;Uid=u\n")
        self.assertEqual(ctl("get", "1", "--reveal").stdout, b"Server=db;PASSWORD={a;b}}c};Uid=u\n")

    def test_the_tool_alone_reads_what_the_dll_reads(self):
        # The read path is linked into the tool: no DLL beside it, none that could disagree.
        alone = tempfile.mkdtemp(dir=BIN)
        try:
            shutil.copy(os.path.join(BIN, "pelvanoxctl.exe"), alone)
            tool = os.path.join(os.path.basename(alone), "pelvanoxctl.exe")
            self.assertEqual(wine(tool, "set", "2", stdin=b"Server=db;Pwd={x;}}y}\n").returncode, 0)
            self.assertEqual(wine(tool, "get", "2", "--reveal").stdout.decode().strip(), hole(2))
            self.assertEqual(hole(2), "Server=db;Pwd={x;}}y}")
        finally:
            shutil.rmtree(alone)

    def test_gpp_item_that_applies_here_carries_the_value_the_dll_reads_back(self):
        # For Vantora, '#', '$' and "'" encipher to tab, LF and CR, which must survive as references.
        cases = [(0, "Server=db;Pwd=a#b$c'd", False), (1, "Server=db", False), (2, "Server=db; Pwd=ä€ 1.5", True)]
        for row, text, plain in cases:
            with self.subTest(row=row):
                r = ctl("export", str(row), "--format", "gpp", *(["--plain"] if plain else []), text=text)
                self.assertEqual(r.returncode, 0, r.stderr)
                root = ET.fromstring(r.stdout)
                self.assertEqual(root.tag, "RegistrySettings")
                applying = [item for item in root.findall("Registry") if self.applies_here(item)]
                self.assertEqual(len(applying), 1, "exactly one item for this machine's bitness")
                props = applying[0].find("Properties")
                self.assertEqual((props.get("hive"), props.get("name"), props.get("type")),
                                 ("HKEY_LOCAL_MACHINE", "SQLVerbindung", "REG_SZ"))
                self.assertEqual(props.get("key"), key(row)[len("HKLM\\"):])
                if row == 0:
                    self.assertTrue(set("\t\n\r") <= set(props.get("value")), "the case must hold them")
                self.write_sz(props.get("key"), props.get("name"), props.get("value"))
                self.assertEqual(hole(row), text)
        self.assertFailed(ctl("export", "1", "--format", "gpp", text="Server=db;Pwd=a b"), 5, "reg import setting.reg")

    @staticmethod
    def applies_here(item):
        """Evaluates the item's one targeting filter against this prefix, as the client would."""
        (f,) = item.find("Filters")
        assert f.tag == "FilterRegistry" and f.get("type") == "KEYEXISTS" and f.get("hive") == "HKEY_LOCAL_MACHINE"
        exists = wine("reg", "query", "HKLM\\" + f.get("key")).returncode == 0
        return exists != (f.get("not") == "1")

    def write_sz(self, path, name, value):
        """Writes a REG_SZ the way Group Policy would: every unit as given (hex(1) of UTF-16LE)."""
        data = (value + "\0").encode("utf-16-le")
        lines = ["Windows Registry Editor Version 5.00", "", f"[HKEY_LOCAL_MACHINE\\{path}]",
                 f'"{name}"=hex(1):' + ",".join(f"{b:02x}" for b in data), ""]
        with tempfile.NamedTemporaryFile(dir=BIN, suffix=".reg", delete=False) as f:
            f.write("\r\n".join(lines).encode("utf-16"))
        try:
            imported = wine("reg", "import", os.path.basename(f.name))
            self.assertEqual(imported.returncode, 0, imported.stderr)
        finally:
            os.unlink(f.name)

    def test_usage_errors_and_help(self):
        self.assertFailed(ctl("get", str(len(products()))), 2, "unknown product")
        self.assertFailed(ctl("export", "1", "--view", "16", text="x"), 2, "--view")
        self.assertFailed(ctl("gett", "1"), 2, "did you mean get?")
        self.assertEqual(ctl("--version").stdout.decode().strip(), "pelvanoxctl " + VERSION)
        self.assertEqual(ctl("-V").stdout.decode().strip(), "pelvanoxctl " + VERSION)
        self.assertIn("the registry, 32-bit view", ctl("help").stdout.decode())
        self.assertIn("--format", ctl("help", "export").stdout.decode())
        self.assertNotIn("--store", ctl("help").stdout.decode(), "the registry is the only store on Windows")
        for command in ("get", "encipher", "set", "export", "check"):
            r = ctl(command, "--help")
            self.assertEqual(r.returncode, 0)
            self.assertIn("Usage", r.stdout.decode())
            self.assertEqual(ctl("help", command).stdout, r.stdout)

    def test_store_names_the_linux_build_and_the_way_to_prepare_its_file(self):
        for args in (["--store", "x.reg", "get", "1"], ["set", "1", "--store", "x.reg"]):
            with self.subTest(args=args):
                r = ctl(*args, text="Server=db")
                self.assertFailed(r, 2, "--store names a store file of the Linux build")
                self.assertIn("pelvanoxctl export PRODUCT --view 32 -o registry.reg", r.stderr.decode())
        self.assertEqual(hole(1), "")

    # Without a lock, runs at once restored each other's "value before" and reported exit 5.
    def test_sixteen_sets_at_once_all_succeed_and_one_of_them_stays(self):
        for round in range(3):
            values = [f"Server=r{round}n{i};Pwd=x" for i in range(16)]
            runs = [subprocess.Popen(["wine", "pelvanoxctl.exe", "set", "1"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=BIN) for _ in values]
            for p, value in zip(runs, values):
                p.stdin.write(value.encode() + b"\r\n")
                p.stdin.close()
            for p in runs:
                err = p.stderr.read().decode()
                p.stdout.read()
                self.assertEqual(p.wait(timeout=120), 0, f"round {round}: {err}")
            self.assertIn(hole(1), values, f"round {round}")

    def at_console(self, *args):
        """Exit code and what a console (Wine's, on a pseudo-terminal) shows of one run."""
        master, slave = pty.openpty()
        p = subprocess.Popen(["wine", "pelvanoxctl.exe", *args], stdin=slave, stdout=slave, stderr=slave,
                             cwd=BIN, close_fds=True)
        os.close(slave)
        seen = b""
        while p.poll() is None or select.select([master], [], [], 0.2)[0]:
            if select.select([master], [], [], 0.2)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
        os.close(master)
        return p.wait(timeout=60), seen

    def test_a_stored_control_sequence_reaches_the_console_escaped_and_a_pipe_exactly(self):
        # (stored, what the console shows of it)
        values = [
            ("A=\x1b]0;pwned\x07\x1b[2J", rb"A=\x1B]0;pwned\x07\x1B[2J"),
            ("A=\u009b2J\u202eabc\u2066", rb"A=\u009B2J\u202Eabc\u2066"),
        ]
        for raw, escaped in values:
            with self.subTest(value=escaped):
                value = f"Driver=x;{raw};Pwd=geheim"
                wine("reg", "add", key(1), "/v", "SQLVerbindung", "/t", "REG_SZ", "/d", value, "/f")
                code, seen = self.at_console("get", "1")
                self.assertEqual(code, 0, seen)
                # Wine's console draws with sequences of its own (the cursor); the value's never reach it.
                for part in (b"\x1b]0;pwned", b"\x1b[2J", "\u009b".encode(), "\u202e".encode(), "\u2066".encode()):
                    self.assertNotIn(part, seen)
                self.assertIn(b'"Driver=x;' + escaped + b';Pwd=****"', seen)
                self.assertEqual(ctl("get", "1").stdout, value.replace("geheim", "****").encode() + b"\n")
                self.assertEqual(ctl("get", "1", "--reveal").stdout, value.encode() + b"\n")

    def test_what_standard_error_shows_of_the_command_line_is_never_raw_at_the_console(self):
        # The command line comes in the ANSI code page, where U+202E is no character. A refused
        # value that is not a number is not shown at all.
        code, seen = self.at_console("export", "1", "--view", "\x1b[2J\x7f")
        self.assertEqual(code, 2, seen)
        self.assertNotIn(b"\x1b[2J", seen)
        self.assertNotIn(b"\x7f", seen)
        self.assertIn(b"--view: ... (not shown", seen)
        code, seen = self.at_console("set", "1", "Server=x;Pwd=geheim")
        self.assertEqual(code, 2, seen)
        self.assertNotIn(b"geheim", seen)
        self.assertIn(b"read from standard input", seen)

    def test_a_stored_form_is_refused_for_set_and_stored_as_it_is_with_stored(self):
        stored = ctl("encipher", "2", text="Driver=X;Pwd=a").stdout
        piped = wine("pelvanoxctl.exe", "set", "2", stdin=stored)
        self.assertFailed(piped, 5, "set --stored")
        self.assertEqual(hole(2), "")
        r = wine("pelvanoxctl.exe", "set", "2", "--stored", stdin=stored)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("it deciphers to Driver=X;Pwd=**** (14 characters)", r.stdout.decode())
        self.assertEqual(hole(2), "Driver=X;Pwd=a")

    def test_a_stored_form_saved_with_cr_lf_never_keeps_the_line_ends_cr(self):
        # For Vantora the CR deciphers to a character it reads, for Ordexa to one the trim drops.
        plain = "Server=db;Uid=app;Pwd=geheim"
        for row, taken in ((0, False), (2, True)):
            with self.subTest(row=row):
                form = ctl("encipher", str(row), text=plain).stdout
                self.assertFalse(form.endswith(b"\r\n"))
                r = wine("pelvanoxctl.exe", "set", str(row), "--stored", stdin=form[:-1] + b"\r\n")
                if taken:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(hole(row), plain)
                else:
                    self.assertFailed(r, 5, "ends in CR LF")
                    self.assertEqual(hole(row), "")

    def test_check_json_names_the_registry_and_parses_in_every_state(self):
        self.assertEqual(ctl("set", "0", "--plain", text="Server=plain;Pwd=geheim").returncode, 0)
        wine("reg", "add", key(2), "/v", "SQLVerbindung", "/t", "REG_DWORD", "/d", "1", "/f")
        r = ctl("check", "--json")
        self.assertEqual(r.returncode, 4, r.stderr)
        lines = [json.loads(line) for line in r.stdout.decode().splitlines()]
        self.assertEqual(len(lines), 1 + len(products()))
        registry = {"kind": "registry", "path": "HKEY_LOCAL_MACHINE", "view": 32}
        self.assertEqual(lines[0]["record"], "store")
        self.assertEqual(lines[0]["store"], registry)
        self.assertEqual(lines[0]["state"], "ok")
        self.assertEqual([line["state"] for line in lines[1:]], ["set", "absent", "error"] + ["absent"] * (len(lines) - 4))
        for line in lines[1:]:
            self.assertEqual(line["store"], registry)
            self.assertIsInstance(line["access"]["known"], bool)
        self.assertEqual(lines[3]["error"], {"number": 1804, "message": lines[3]["error"]["message"],
                                             "library": "Ungültiger Datentyp für 'SQLVerbindung'"})
        self.assertTrue(lines[3]["error"]["message"])
        # Who may read the key, or that the platform would not say: a warning either way.
        access = lines[1]["access"]
        self.assertTrue(access["warning"] is None or access["warning"].startswith(key(0)), access)
        if access["warning"]:
            self.assertIn(f"pelvanoxctl: warning: {key(0)}", r.stderr.decode())
        self.assertNotIn("geheim", r.stdout.decode())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
