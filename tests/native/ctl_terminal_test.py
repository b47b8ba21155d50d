#!/usr/bin/env python3
"""pelvanoxctl at a terminal (a pseudo-terminal): a typed string is asked for twice and not shown,
and export refuses to write its file there.  ctl_terminal_test.py PELVANOXCTL"""
import contextlib
import os
import pty
import resource
import fcntl
import select
import subprocess
import sys
import signal
import tempfile
import termios
import time
import unittest

CTL = sys.argv.pop(1)


def at_terminal(args, typed=(), store=None):
    """Runs the tool with all three streams on one terminal; types each line when asked."""
    master, slave = pty.openpty()
    env = dict(os.environ, PELVANOX_REGISTRY=store or os.devnull)
    p = subprocess.Popen([CTL, *args], stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
    os.close(slave)
    seen, pending, answered = b"", list(typed), 0
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
            # Each prompt waits for one line.
            prompts = seen.count(b"(not shown): ") + seen.count(b"to compare: ")
            if pending and prompts > answered:
                os.write(master, pending.pop(0).encode() + b"\n")
                answered += 1
        elif p.poll() is not None:
            break
    code = p.wait(timeout=20)
    os.close(master)
    return code, seen.decode(errors="replace")


def fcntl_ctty():
    """In the child: the pseudo-terminal on stdin becomes the controlling terminal, so that
    Ctrl-C and Ctrl-Z typed there reach the tool as signals; a signal that dumps core leaves none."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@contextlib.contextmanager
def on_own_terminal(args, env=None):
    """The tool with a pseudo-terminal of its own as controlling terminal; yields (process, master,
    slave) and kills what is left of it afterwards."""
    master, slave = pty.openpty()
    p = subprocess.Popen([CTL, *args], stdin=slave, stdout=slave, stderr=slave, env=env,
                         start_new_session=True, preexec_fn=fcntl_ctty)
    try:
        yield p, master, slave
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(master)
        os.close(slave)


def read_until(master, text, deadline):
    seen = b""
    while text not in seen and time.monotonic() < deadline:
        if select.select([master], [], [], 0.1)[0]:
            seen += os.read(master, 4096)
    return seen


def raw_controls(seen):
    """What the tool must not have written raw: controls but the line ends a terminal makes, DEL,
    C1, bidi controls."""
    bad = [c for c in seen if (ord(c) < 0x20 and c not in "\r\n") or 0x7f <= ord(c) <= 0x9f
           or 0x202a <= ord(c) <= 0x202e or 0x2066 <= ord(c) <= 0x2069 or c in "\u200e\u200f\u061c"]
    return bad


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


class Terminal(unittest.TestCase):
    def test_echo_comes_back_whichever_way_the_prompt_is_left(self):
        # (what is typed first, how the run is left): Ctrl-C as the terminal sends it, signals.
        ways = [
            ([], lambda p, m: os.write(m, b"\x03"), -signal.SIGINT),
            (["Server=db"], lambda p, m: os.write(m, b"\x03"), -signal.SIGINT),
            ([], lambda p, m: p.send_signal(signal.SIGTERM), -signal.SIGTERM),
            ([], lambda p, m: p.send_signal(signal.SIGHUP), -signal.SIGHUP),
            ([], lambda p, m: os.write(m, b"\x1c"), -signal.SIGQUIT),
        ]
        # Every other signal that ends a process by default, sent from outside.
        for name in ("SIGUSR1", "SIGUSR2", "SIGALRM", "SIGPIPE", "SIGVTALRM", "SIGPROF", "SIGXCPU", "SIGXFSZ",
                     "SIGSYS", "SIGTRAP", "SIGABRT", "SIGPOLL", "SIGPWR", "SIGSTKFLT", "SIGRTMIN", "SIGRTMAX"):
            number = getattr(signal, name, None)
            if number is not None:
                ways.append(([], lambda p, m, n=number: p.send_signal(n), -number))
        for typed, leave, code in ways:
            with self.subTest(typed=typed, code=code), tempfile.TemporaryDirectory() as d:
                env = dict(os.environ, PELVANOX_REGISTRY=os.path.join(d, "registry.reg"))
                with on_own_terminal(["set", "1"], env) as (p, master, slave):
                    deadline = time.monotonic() + 20
                    self.assertIn(b"(not shown): ", read_until(master, b"(not shown): ", deadline))
                    for line in typed:
                        os.write(master, line.encode() + b"\n")
                        read_until(master, b"to compare: ", deadline)
                    self.assertFalse(echo_on(slave), "echo is off at the prompt")
                    leave(p, master)
                    self.assertEqual(p.wait(timeout=20), code)
                    self.assertTrue(echo_on(slave), "echo is back")
                    self.assertFalse(os.path.exists(env["PELVANOX_REGISTRY"]))

    def test_echo_is_back_while_stopped_and_off_again_once_continued(self):
        with on_own_terminal(["encipher", "1"]) as (p, master, slave):
            deadline = time.monotonic() + 20
            read_until(master, b"(not shown): ", deadline)
            os.write(master, b"\x1a")  # Ctrl-Z
            while echo_on(slave) is False and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(echo_on(slave), "echo is back while stopped")
            p.send_signal(signal.SIGCONT)
            while echo_on(slave) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse(echo_on(slave), "echo is off again")
            os.write(master, b"Server=db\n")
            read_until(master, b"to compare: ", deadline)
            os.write(master, b"Server=db\n")
            self.assertEqual(p.wait(timeout=20), 0)
            self.assertTrue(echo_on(slave))

    def test_the_same_string_twice_is_taken_and_never_shown(self):
        code, seen = at_terminal(["encipher", "1"], ["Server=db;Pwd=geheim", "Server=db;Pwd=geheim"])
        self.assertEqual(code, 0, seen)
        self.assertIn("connection string (not shown): ", seen)
        self.assertIn("the same again, to compare: ", seen)
        self.assertIn("#:", seen)
        self.assertNotIn("geheim", seen, "echo is off")

    def test_two_different_strings_are_refused(self):
        with tempfile.TemporaryDirectory() as d:
            store = os.path.join(d, "registry.reg")
            code, seen = at_terminal(["set", "1"], ["Server=db;Pwd=geheim", "Server=db;Pwd=geheimm"], store)
            self.assertEqual(code, 5, seen)
            self.assertIn("the two connection strings typed differ; nothing was done", seen)
            self.assertNotIn("geheim", seen)
            self.assertFalse(os.path.exists(store))

    def test_a_stored_control_sequence_reaches_the_terminal_escaped_and_a_pipe_exactly(self):
        # (stored, what the terminal shows of it): escape sequences, C1, DEL, bidi controls.
        values = [
            ("A=\x1b]0;pwned\x07\x1b[2J", r"A=\x1B]0;pwned\x07\x1B[2J"),
            ("A=\u009b2J\x7f", r"A=\u009B2J\x7F"),
            ("A=abc\u202edef\u2066g\u2069\u200f", r"A=abc\u202Edef\u2066g\u2069\u200F"),
        ]
        for raw, escaped in values:
            value = f"Driver=x;{raw};Pwd=geheim"
            with tempfile.TemporaryDirectory() as d:
                store = os.path.join(d, "registry.reg")
                with open(store, "w", encoding="utf-8") as f:
                    f.write("Windows Registry Editor Version 5.00\n\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]\n"
                            f'"SQLVerbindung"="{value}"\n')
                for args in (["get", "1"], ["get", "1", "--reveal"]):
                    with self.subTest(value=escaped, args=args):
                        code, seen = at_terminal(args, store=store)
                        self.assertEqual(code, 0, seen)
                        self.assertEqual(raw_controls(seen), [], seen)
                        self.assertIn(f'"Driver=x;{escaped};Pwd=', seen)
                        piped = subprocess.run([CTL, *args], capture_output=True,
                                               env=dict(os.environ, PELVANOX_REGISTRY=store))
                        shown = value if "--reveal" in args else value.replace("geheim", "****")
                        self.assertEqual(piped.stdout, shown.encode() + b"\n")

    def test_paths_and_words_from_the_command_line_reach_the_terminal_escaped_on_both_streams(self):
        with tempfile.TemporaryDirectory() as d:
            odd = os.path.join(d, "a\x1b]0;pwned\x07\u009b\u202e.reg")
            # (arguments, variable, what the terminal must show)
            runs = [
                (["check"], odd, r"a\x1B]0;pwned\x07\u009B\u202E.reg"),
                (["get", "1"], odd, r"a\x1B]0;pwned\x07\u009B\u202E.reg"),
                (["get", "1", "--store", odd], None, r"a\x1B]0;pwned\x07\u009B\u202E.reg"),
                (["get", "\x1b[2J"], None, "unknown product"),
                (["\x1b[2J\u202e"], None, "unknown command"),
                (["set", "1", "\x1b[2J"], None, "not expected"),
            ]
            for args, variable, phrase in runs:
                with self.subTest(args=args):
                    code, seen = at_terminal(args, store=variable)
                    self.assertNotEqual(code, 0, seen)
                    self.assertEqual(raw_controls(seen), [], seen)
                    self.assertIn(phrase, seen)
            # A pipe still gets the path as it is.
            piped = subprocess.run([CTL, "check"], capture_output=True, env=dict(os.environ, PELVANOX_REGISTRY=odd))
            self.assertIn(odd.encode(), piped.stderr)

    def test_a_connection_failure_reaches_the_terminal_escaped(self):
        # The message names the database file, as drivers name a server, with what it holds.
        with tempfile.TemporaryDirectory() as d:
            store = os.path.join(d, "registry.reg")
            database = os.path.join(d, "x\x1b[2J\x07\u009b\x7f\u202e.db")
            with open(store, "w", encoding="utf-8") as f:
                f.write("Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\Quendal-Software\\Pellino\\Einstellungen\\Verzeichnis]\n"
                        f'"SQLVerbindung"="Driver=SQLite3;Database={database}"\n')
            code, seen = at_terminal(["check", "--connect", "1"], store=store)
            self.assertEqual(code, 6, seen)
            self.assertEqual(raw_controls(seen), [], seen)
            self.assertIn(r"x\x1B[2J\x07\u009B\x7F\u202E.db does not exist", seen)
            piped = subprocess.run([CTL, "check", "--connect", "1"], capture_output=True,
                                   env=dict(os.environ, PELVANOX_REGISTRY=store))
            self.assertIn(database.encode(), piped.stdout)
            self.assertFalse(os.path.exists(database))

    def test_export_refuses_the_terminal_before_asking(self):
        code, seen = at_terminal(["export", "1"])
        self.assertEqual(code, 2, seen)
        self.assertIn("not text for a terminal: give -o FILE", seen)
        self.assertNotIn("not shown", seen)


if __name__ == "__main__":
    unittest.main(verbosity=2)
