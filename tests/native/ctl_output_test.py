#!/usr/bin/env python3
"""pelvanoxctl as a process whose output or memory fails: a write, flush or close of standard
output or standard error that fails is never success, a closed pipe ends the tool quietly, and an
allocation that fails anywhere after main() starts gives the out-of-memory message, never a cut
text or an abort.  ctl_output_test.py PELVANOXCTL FAIL_ALLOC_SO"""
import concurrent.futures
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

CTL = sys.argv.pop(1)
FAIL_ALLOC = sys.argv.pop(1)

SECRET = "Driver=End;Server=db;Uid=u;Pwd=geheim"
NO_SPACE = "pelvanoxctl: cannot write standard output: No space left on device\n"
BAD_DESCRIPTOR = "pelvanoxctl: cannot write standard output: Bad file descriptor\n"


def run(args, folder, stdin=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=None, text=SECRET + "\n"):
    """The tool on the store `folder`/registry.reg; (exit code, stdout, stderr), streams as bytes."""
    env = dict(os.environ, PELVANOX_REGISTRY=os.path.join(folder, "registry.reg"), **(env or {}))
    p = subprocess.run([CTL, *args], input=None if stdin is not None else text.encode(), stdin=stdin,
                       stdout=stdout, stderr=stderr, env=env, timeout=60)
    return p.returncode, p.stdout or b"", p.stderr or b""


def run_closed(args, folder, closed_fd, env=None):
    """The tool with standard output (1) or standard error (2) closed as `>&-` closes it."""
    env = dict(os.environ, PELVANOX_REGISTRY=os.path.join(folder, "registry.reg"), **(env or {}))
    keep = 2 if closed_fd == 1 else 1
    p = subprocess.run(["sh", "-c", f'exec "$0" "$@" {closed_fd}>&-', CTL, *args], input=(SECRET + "\n").encode(),
                       stdout=subprocess.PIPE if keep == 1 else None, stderr=subprocess.PIPE if keep == 2 else None,
                       env=env, timeout=60)
    return p.returncode, (p.stderr if keep == 2 else p.stdout) or b""


def seeded_store(folder):
    code, _, err = run(["set", "1"], folder)
    assert code == 0, err


@contextlib.contextmanager
def store_folder():
    folder = tempfile.mkdtemp(prefix="pelvanoxctl-output-")
    try:
        seeded_store(folder)
        yield folder
    finally:
        shutil.rmtree(folder)


# Commands that print, and whether they read standard input.
PRINTING = [
    ["get", "1", "--reveal"],
    ["get", "1"],
    ["encipher", "1"],
    ["export", "1"],
    ["check"],
    ["check", "--json"],
    ["help"],
    ["--help"],
    ["set", "1", "--json"],
    ["unset", "1"],
]


class FailedWrites(unittest.TestCase):
    def test_a_full_device_or_closed_output_is_a_failure_named_by_its_reason(self):
        for args in PRINTING:
            with self.subTest(args=args, to="/dev/full"), store_folder() as folder:
                with open("/dev/full", "wb") as full:
                    code, _, err = run(args, folder, stdout=full)
                self.assertEqual((code, err.decode()), (3, NO_SPACE))
            with self.subTest(args=args, to="closed"), store_folder() as folder:
                code, err = run_closed(args, folder, 1)
                self.assertEqual((code, err.decode()), (3, BAD_DESCRIPTOR))

    def test_a_closed_output_is_never_a_file_the_tool_opened(self):
        # The store, its lock and the new file are opened while standard output is closed; what
        # the command prints must not land in one of them.
        with store_folder() as folder:
            store = os.path.join(folder, "registry.reg")
            code, err = run_closed(["set", "1"], folder, 1)
            self.assertEqual((code, err.decode()), (3, BAD_DESCRIPTOR))
            code, out, _ = run(["get", "1", "--reveal"], folder)
            self.assertEqual((code, out.decode()), (0, SECRET + "\n"))
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn(b"SQLVerbindung set", f.read(), name)
            with open(store, "rb") as f:
                before = f.read()
            # Nothing to print: nothing failed.
            code, err = run_closed(["set", "1", "-q"], folder, 1)
            self.assertEqual((code, err), (0, b""))
            with open(store, "rb") as f:
                self.assertEqual(f.read(), before)

    def test_a_failed_message_on_standard_error_is_a_failure_too(self):
        with store_folder() as folder:
            with open("/dev/full", "wb") as full:
                code, out, _ = run(["get", "7"], folder, stderr=full)
            self.assertEqual((code, out), (3, b""))
            code, _ = run_closed(["get", "7"], folder, 2)
            self.assertEqual(code, 3)
            # A command that says nothing there is not failed by it.
            code, out = run_closed(["get", "1", "--reveal"], folder, 2)
            self.assertEqual((code, out.decode()), (0, SECRET + "\n"))

    def test_a_closed_pipe_ends_the_tool_quietly(self):
        for args in PRINTING:
            for ignored in (False, True):
                with self.subTest(args=args, sigpipe_ignored=ignored), store_folder() as folder:
                    read_end, write_end = os.pipe()
                    os.close(read_end)
                    handler = signal.SIG_IGN if ignored else signal.SIG_DFL
                    try:
                        p = subprocess.run([CTL, *args], input=(SECRET + "\n").encode(), stdout=write_end,
                                           stderr=subprocess.PIPE, timeout=60,
                                           preexec_fn=lambda: signal.signal(signal.SIGPIPE, handler),
                                           env=dict(os.environ, PELVANOX_REGISTRY=os.path.join(folder, "registry.reg")))
                    finally:
                        os.close(write_end)
                    self.assertEqual(p.stderr, b"")
                    self.assertEqual(p.returncode, 3 if ignored else -signal.SIGPIPE)

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small tmpfs needs root")
    def test_a_full_disk_leaves_no_success_and_no_cut_file_claimed(self):
        mount = tempfile.mkdtemp(prefix="pelvanoxctl-full-")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mount]).returncode != 0:
            os.rmdir(mount)
            self.skipTest("cannot mount a tmpfs here")
        try:
            with contextlib.suppress(OSError), open(os.path.join(mount, "filler"), "wb", buffering=0) as filler:
                while True:
                    filler.write(b"x" * 4096)
            for args in (["export", "1"], ["get", "1", "--reveal"], ["check", "--json"]):
                with self.subTest(args=args), store_folder() as folder:
                    with open(os.path.join(mount, "out"), "wb") as out:
                        code, _, err = run(args, folder, stdout=out)
                    self.assertEqual((code, err.decode()), (3, NO_SPACE))
        finally:
            subprocess.run(["umount", mount], check=True)
            os.rmdir(mount)


# Commands on a tiny store, each run with every allocation after main() failing in turn.
SWEPT = [
    ["get", "1"],
    ["get", "1", "--reveal"],
    ["encipher", "1"],
    ["set", "1", "--dry-run"],
    ["set", "2", "--dry-run", "--json", "--diff"],
    ["unset", "1", "--dry-run", "--json", "--diff"],
    ["export", "1"],
    ["check"],
    ["check", "--json"],
    ["help"],
    ["help", "-q"],
    ["--help"],
    ["--store", "{store}", "--help"],
    ["get", "9"],
]
# Edits that write, and their input: each ends with the store as it was or as the edit makes it,
# nothing of its own left beside it, and the next set working. A set of the string stored writes
# nothing, whatever allocation fails.
NEW_SECRET = "Driver=End;Server=db2;Uid=u;Pwd=neu"
SWEPT_EDITS = [
    (["set", "2"], NEW_SECRET),
    (["unset", "1"], NEW_SECRET),
    (["set", "1", "--json", "--diff"], NEW_SECRET),
    (["export", "1", "-o", "{dir}/out.reg"], NEW_SECRET),
    (["set", "1"], SECRET),
]
# What an edit may leave in its folder: the store, its lock (never removed), the export and the
# allocator's report.
KEPT = {"registry.reg", ".registry.reg.lock", "out.reg", "report"}

OUT_OF_MEMORY = ("out of memory", "Cannot allocate memory")


class FailedAllocations(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pelvanoxctl-alloc-")
        seed = os.path.join(self.root, "seed")
        os.mkdir(seed)
        seeded_store(seed)
        with open(os.path.join(seed, "registry.reg"), "rb") as f:
            self.seed = f.read()
        self.runs = 0

    def tearDown(self):
        shutil.rmtree(self.root)

    def one(self, args, fail_at, text=SECRET + "\n"):
        """Runs `args` on a fresh copy of the store with allocation `fail_at` failing (0: none);
        (exit code, stdout, stderr, the store's bytes after, the report, whether the store is the
        same file, and what the run left)."""
        folder = tempfile.mkdtemp(dir=self.root)
        store = os.path.join(folder, "registry.reg")
        with open(store, "wb") as f:
            f.write(self.seed)
        inode = os.stat(store).st_ino
        # As an administrator keeps it: check has no warning, whose owner's name may fall back to a number.
        os.chmod(store, 0o600)
        report = os.path.join(folder, "report")
        env = {"LD_PRELOAD": FAIL_ALLOC, "PELVANOX_FAIL_ALLOC": str(fail_at), "PELVANOX_ALLOC_REPORT": report}
        code, out, err = run([a.replace("{store}", store).replace("{dir}", folder) for a in args], folder, env=env,
                             text=text)
        with open(store, "rb") as f:
            stored = f.read()
        # A run that writes nothing keeps the very file.
        kept = os.stat(store).st_ino == inode
        reached = None
        with contextlib.suppress(FileNotFoundError), open(report) as f:
            words = f.read().split()
            reached = (int(words[0]), words[1] == "1") if len(words) == 2 else None
        left = self.left_by(folder)
        shutil.rmtree(folder)
        return code, out.replace(folder.encode(), b"{dir}"), err.replace(folder.encode(), b"{dir}"), stored, reached, (kept, *left)

    @staticmethod
    def left_by(folder):
        """What a run left in its folder: the export's bytes, files not of KEPT, and whether the
        next set works there unaided and reads back."""
        names = set(os.listdir(folder))
        export = None
        with contextlib.suppress(FileNotFoundError), open(os.path.join(folder, "out.reg"), "rb") as f:
            export = f.read()
        next_set = None
        # Only a run that got as far as the lock can have left one that blocks.
        if ".registry.reg.lock" in names:
            code, _, err = run(["set", "3"], folder)
            got = run(["get", "3", "--reveal"], folder)
            next_set = (code, err, got[0], got[1].decode())
        return export, sorted(names - KEPT), next_set

    def test_every_allocation_that_fails_gives_the_right_output_or_the_message(self):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for args, text in [(a, SECRET + "\n") for a in SWEPT] + [(a, t + "\n") for a, t in SWEPT_EDITS]:
                code, out, err, stored, reached, (kept, export, _, _) = self.one(args, 0, text)
                self.assertIsNotNone(reached, args)
                allocations = reached[0]
                results = pool.map(lambda n: (n, self.one(args, n, text)), range(1, allocations + 1))
                for n, (got_code, got_out, got_err, got_stored, got_reached, left) in results:
                    what = (f"{' '.join(args)}, allocation {n} of {allocations} failing: exit {got_code}, {got_out!r}, {got_err!r}; "
                            f"without: {out!r}")
                    self.assertGreaterEqual(got_code, 0, what)
                    # The same bytes as before or as after: every product reads its old or its new string.
                    self.assertIn(got_stored, (self.seed, stored), what)
                    got_kept, got_export, debris, next_set = left
                    self.assertTrue(got_kept or not kept, what)
                    self.assertIn(got_export, (None, export), what)
                    self.assertEqual(debris, [], what)
                    if next_set is not None:
                        self.assertEqual(next_set, (0, b"", 0, SECRET + "\n"), what)
                    if (got_code, got_out, got_err) == (code, out, err):
                        continue
                    self.assertEqual(got_code, 3, what)
                    # Lines handed on before memory ran out are whole lines of the right output, or
                    # say that memory ran out (check's line of a product whose read it stopped).
                    self.assertTrue(not got_out or got_out.endswith(b"\n"), what)
                    said = 0
                    for got_line, line in zip(got_out.splitlines(), out.splitlines() + [b""] * len(got_out)):
                        said += got_line != line
                        self.assertTrue(got_line == line or about_memory(got_line), what)
                    for got_line in got_err.splitlines():
                        said += about_memory(got_line)
                        self.assertTrue(got_line in err.splitlines() or about_memory(got_line), what)
                        self.assertTrue(got_line.startswith(b"pelvanoxctl: ") or got_line in err.splitlines(), what)
                    self.assertGreaterEqual(said, 1, what)


def about_memory(line):
    return any(words.encode() in line for words in OUT_OF_MEMORY)

if __name__ == "__main__":
    unittest.main(verbosity=2)
