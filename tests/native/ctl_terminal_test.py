#!/usr/bin/env python3
"""pelvanoxctl at a terminal (a pseudo-terminal): a typed string is asked for twice and not shown,
and export refuses to write its file there.  ctl_terminal_test.py PELVANOXCTL"""
import os
import pty
import select
import subprocess
import sys
import tempfile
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


class Terminal(unittest.TestCase):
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

    def test_export_refuses_the_terminal_before_asking(self):
        code, seen = at_terminal(["export", "1"])
        self.assertEqual(code, 2, seen)
        self.assertIn("not text for a terminal: give -o FILE", seen)
        self.assertNotIn("not shown", seen)


if __name__ == "__main__":
    unittest.main(verbosity=2)
