#!/usr/bin/env python3
"""The edit road as other users, a careless administrator and other processes meet it: two
members of a shared store's group setting at once, sets killed while another runs, a disk that
fills during a set, stores and locks of every kind of file. Nothing may hang, abort, lose an
update, touch a file it did not make or show a secret.  edit_attack_test.py PELVANOXCTL"""
import atexit
import contextlib
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CTL = os.path.abspath(sys.argv.pop(1))
# Members run the tool and work in the test's folders: those and a copy of the tool live under
# /tmp, as a clone in root's home (0700) is closed to them.
WORK = tempfile.mkdtemp(prefix="pelvanox-attacks-", dir="/tmp")
os.chmod(WORK, 0o755)
tempfile.tempdir = WORK
CTL = shutil.copy2(CTL, os.path.join(WORK, "pelvanoxctl"))
atexit.register(shutil.rmtree, WORK, True)

ADMINS = 4300  # a group and its members, none in the account database, as the C++ tests use them
MEMBERS = (4301, 4302)
SECRET = "Pwd=Ge;h'e\"i}m{"


def run(args, store, text="", user=None, timeout=60):
    """The tool on `store` as `user` (None: the caller, root); (exit code, stdout, stderr) as text."""
    def become():
        if user is not None:
            os.setgroups([ADMINS])
            os.setgid(user)
            os.setuid(user)
    p = subprocess.run([CTL, *args], input=text.encode(), capture_output=True, timeout=timeout, preexec_fn=become,
                       env=dict(os.environ, PELVANOX_REGISTRY=store))
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def reveal(store, product):
    code, out, err = run(["get", str(product), "--reveal"], store)
    return out.rstrip("\n") if code == 0 else (code, err)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def files_of(folder):
    """Every name in `folder`, with what identifies its content."""
    seen = {}
    for name in os.listdir(folder):
        st = os.lstat(os.path.join(folder, name))
        seen[name] = (stat.S_IFMT(st.st_mode), st.st_ino, st.st_mtime_ns, st.st_size)
    return seen


@unittest.skipUnless(os.geteuid() == 0, "acting as other users needs root")
class SharedStore(unittest.TestCase):
    """The shared folder of docs/pelvanoxctl.md: root's, the group's, group-writable and set-group-ID."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="pelvanox-attack-")
        os.chmod(self.top, 0o755)
        self.folder = os.path.join(self.top, "shared")
        os.mkdir(self.folder)
        os.chown(self.folder, 0, ADMINS)
        os.chmod(self.folder, 0o2775)
        self.store = os.path.join(self.folder, "registry.reg")
        with open(self.store, "w") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n")
        os.chown(self.store, 0, ADMINS)
        os.chmod(self.store, 0o660)

    def tearDown(self):
        shutil.rmtree(self.top)

    def test_two_members_setting_at_once_lose_no_update(self):
        rounds = 15
        failures = []

        def member(user, product):
            for i in range(rounds):
                code, _, err = run(["set", str(product), "-q"], self.store, f"Server=m{user};Round={i}\n", user)
                if code != 0:
                    failures.append((user, i, code, err))

        threads = [threading.Thread(target=member, args=(u, p)) for u, p in zip(MEMBERS, (1, 2))]
        threads.append(threading.Thread(target=member, args=(None, 3)))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertEqual([reveal(self.store, p) for p in (1, 2, 3)],
                         [f"Server=m{MEMBERS[0]};Round={rounds - 1}", f"Server=m{MEMBERS[1]};Round={rounds - 1}",
                          f"Server=mNone;Round={rounds - 1}"])
        st = os.stat(self.store)
        self.assertEqual((st.st_gid, st.st_mode & 0o7777), (ADMINS, 0o660))
        self.assertEqual(sorted(os.listdir(self.folder)), [".registry.reg.lock", "registry.reg"])

    def test_the_first_sets_of_two_members_at_once_both_get_the_lock(self):
        # The lock one makes must never be found with its maker's umask (0600 under 077) by the
        # other, who would be kept out with a message to fix a lock that is already right.
        env = dict(os.environ, PELVANOX_REGISTRY=self.store)
        for i in range(60):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.folder, ".registry.reg.lock"))
            runs = []
            for user, product in zip(MEMBERS, (1, 2)):
                def become(user=user):
                    os.umask(0o077)
                    os.setgroups([ADMINS])
                    os.setgid(user)
                    os.setuid(user)
                runs.append(subprocess.Popen([CTL, "set", str(product), "-q"], stdin=subprocess.PIPE,
                                             stderr=subprocess.PIPE, preexec_fn=become, env=env))
            for p in runs:
                p.stdin.write(f"Server=first;Round={i}\n".encode())
                p.stdin.close()
            for p in runs:
                self.assertEqual((p.wait(timeout=60), p.stderr.read().decode()), (0, ""), i)
                p.stderr.close()
            self.assertEqual([reveal(self.store, p) for p in (1, 2)], [f"Server=first;Round={i}"] * 2)
            lock = os.stat(os.path.join(self.folder, ".registry.reg.lock"))
            self.assertEqual((lock.st_gid, lock.st_mode & 0o7777), (ADMINS, 0o660))

    def test_a_member_killed_at_any_moment_leaves_the_other_members_set_whole(self):
        # One member's sets are killed at random moments while another's run to the end; each
        # kill leaves the store old or new, and the next set works and removes what it left.
        rng = random.Random(33)
        env = dict(os.environ, PELVANOX_REGISTRY=self.store)

        def start(user, args, text):
            def become():
                os.setgroups([ADMINS])
                os.setgid(user)
                os.setuid(user)
            p = subprocess.Popen([CTL, *args], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, preexec_fn=become, env=env)
            p.stdin.write(text.encode())
            p.stdin.close()
            return p

        before = reveal(self.store, 1)
        for i in range(40):
            victim = start(MEMBERS[0], ["set", "1", "-q"], f"Server=killed;Round={i};{SECRET}\n")
            whole = start(MEMBERS[1], ["set", "2", "-q"], f"Server=whole;Round={i}\n")
            time.sleep(rng.uniform(0, 0.006))
            victim.send_signal(signal.SIGKILL)
            victim.wait()
            self.assertEqual((whole.wait(timeout=60), whole.stderr.read()), (0, b""), i)
            whole.stderr.close()
            victim.stderr.close()
            self.assertEqual(reveal(self.store, 2), f"Server=whole;Round={i}", i)
            now = reveal(self.store, 1)
            self.assertIn(now, (before, f"Server=killed;Round={i};{SECRET}"), i)
            before = now
        code, _, err = run(["set", "3", "-q"], self.store, "Server=after\n", MEMBERS[0])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(sorted(os.listdir(self.folder)), [".registry.reg.lock", "registry.reg"])


class OddFiles(unittest.TestCase):
    """A careless administrator's store and lock: each refused with a message, or used, never
    waited on, and no file the tool did not make is changed."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pelvanox-odd-")
        self.store = os.path.join(self.folder, "registry.reg")
        self.lock = os.path.join(self.folder, ".registry.reg.lock")
        self.elsewhere = os.path.join(self.folder, "elsewhere")
        write(self.elsewhere, b"not a store\n")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def seed(self):
        code, _, err = run(["set", "1", "-q"], self.store, "Server=old\n")
        self.assertEqual((code, err), (0, ""))

    def test_a_store_or_lock_of_any_kind_is_refused_or_used_and_nothing_else_is_touched(self):
        big = b"Windows Registry Editor Version 5.00\r\n\r\n" + (b"; " + b"x" * 1000 + b"\r\n") * (67 << 10)
        cases = [
            # what is made, the exit code of `set 2`, words of its message
            ("store FIFO", lambda: os.mkfifo(self.store), 3, "not a regular file"),
            ("store folder", lambda: os.mkdir(self.store), 3, "a folder, not a registry file"),
            ("store empty", lambda: write(self.store, b""), 0, ""),
            ("store of more than 64 MiB", lambda: write(self.store, big), 3, "larger than 64 MiB"),
            ("store link to a store", lambda: (self.seed(), os.unlink(self.lock), os.rename(self.store, self.elsewhere),
                                               os.symlink("elsewhere", self.store)), 0, ""),
            ("lock FIFO", lambda: os.mkfifo(self.lock), 3, "is a FIFO, not a regular file (remove "),
            ("lock folder", lambda: os.mkdir(self.lock), 3, "is a folder, not a regular file (remove "),
            ("lock link", lambda: os.symlink("elsewhere", self.lock), 3, "is a symbolic link, not a regular file"),
            ("lock dangling link", lambda: os.symlink("missing", self.lock), 3, "is a symbolic link, not a regular"),
            ("lock hard link", lambda: os.link(self.elsewhere, self.lock), 3, "has 2 links"),
        ]
        for what, make, code, words in cases:
            with self.subTest(what):
                for name in os.listdir(self.folder):
                    path = os.path.join(self.folder, name)
                    if os.path.isdir(path) and not os.path.islink(path):
                        os.rmdir(path)
                    else:
                        os.unlink(path)
                write(self.elsewhere, b"not a store\n")
                if what.startswith("lock"):
                    self.seed()
                    os.unlink(self.lock)
                make()
                before = files_of(self.folder)
                started = time.monotonic()
                got, out, err = run(["set", "2", "-q"], self.store, f"Server=new;{SECRET}\n", timeout=30)
                self.assertLess(time.monotonic() - started, 20, "waited")
                self.assertEqual(got, code, err)
                self.assertIn(words, err)
                self.assertNotIn("Ge;h", err + out)
                after = files_of(self.folder)
                if got != 0:
                    # The lock of a store that is not a file is the tool's own.
                    after.pop(".registry.reg.lock", None) if not what.startswith("lock") else None
                    self.assertEqual(after, before)
                else:
                    self.assertEqual(reveal(self.store, 2), f"Server=new;{SECRET}")
                    made = {n for n in after if n not in before}
                    self.assertLessEqual(made, {".registry.reg.lock", ".elsewhere.lock"})
                    self.assertEqual(os.path.islink(self.store), what.endswith("link to a store"))

    def test_a_path_that_names_a_folder_is_refused_as_one(self):
        # Not taken for a folder replaced during the check: that would send the administrator
        # looking for an attacker.
        os.mkdir(os.path.join(self.folder, "sub"))
        before = files_of(self.folder)
        for path in (".", "sub/", "sub/.", "sub/..", self.folder + "/"):
            for args in (["--store", path, "set", "1"], ["export", "1", "-o", path]):
                with self.subTest(args=args):
                    p = subprocess.run([CTL, *args], input=b"Server=x\n", capture_output=True, cwd=self.folder,
                                       timeout=60, env=dict(os.environ, PELVANOX_REGISTRY=self.store))
                    self.assertEqual((p.returncode, p.stderr.decode()),
                                     (3, f"pelvanoxctl: cannot write {path}: it names a folder, not a file\n"))
                    self.assertEqual(files_of(self.folder), before)

    def test_a_hard_linked_store_is_replaced_under_its_name_and_its_other_name_is_left_alone(self):
        self.seed()
        other = os.path.join(self.folder, "other.reg")
        os.link(self.store, other)
        with open(other, "rb") as f:
            kept = f.read()
        code, _, err = run(["set", "2", "-q"], self.store, "Server=new\n")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(reveal(self.store, 2), "Server=new")
        with open(other, "rb") as f:
            self.assertEqual(f.read(), kept)


class SecretsNeverShown(unittest.TestCase):
    def test_no_failure_of_an_edit_quotes_the_string_in_any_quoting(self):
        folder = tempfile.mkdtemp(prefix="pelvanox-secret-")
        try:
            store = os.path.join(folder, "registry.reg")
            # A store that does not parse, on the line of a secret; inputs the form refuses.
            with open(store, "wb") as f:
                f.write(b"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Q]\r\n"
                        b"\"SQLVerbindung\"=\"Pwd=TOPSECRET1\r\n")
            secrets = ["Pwd=TOPSECRET2", "Pwd={TOPSECRET3;}}x}", "Pwd='TOPSECRET4''x'", "Pwd=\"TOPSECRET5\"",
                       "Pwd=TOPSECRET6\x01", "Pwd=TOPSECRET7\nmore", "#:TOPSECRET8", "Pwd=TOPSECRET9\r"]
            said = []
            for secret in secrets:
                for args in (["set", "1"], ["set", "1", "--stored"], ["set", "1", "--plain"], ["unset", "1"],
                             ["export", "1", "-o", os.path.join(folder, "no", "such.reg")], ["check"], ["get", "1"]):
                    code, out, err = run(args, store, secret)
                    self.assertNotEqual(code, 0, (args, secret))
                    said.append(out + err)
            for name in os.listdir(folder):
                self.assertIn(name, ("registry.reg", ".registry.reg.lock"))
            self.assertEqual([s for s in said if "TOPSECRET" in s], [])
        finally:
            shutil.rmtree(folder)


@unittest.skipUnless(os.geteuid() == 0, "mounting a small tmpfs needs root")
class FullDisk(unittest.TestCase):
    def test_a_set_that_fills_the_disk_fails_and_leaves_the_old_store_and_no_copy(self):
        mount = tempfile.mkdtemp(prefix="pelvanox-fulldisk-")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mount]).returncode != 0:
            os.rmdir(mount)
            self.skipTest("cannot mount a tmpfs here")
        try:
            store = os.path.join(mount, "registry.reg")
            self.assertEqual(run(["set", "1", "-q"], store, "Server=old\n")[0], 0)
            with open(store, "rb") as f:
                old = f.read()
            # Room for less than another store, then none, then a little.
            filler = os.path.join(mount, "filler")
            with contextlib.suppress(OSError), open(filler, "wb", buffering=0) as f:
                while True:
                    f.write(b"x" * 4096)
            for room in (0, 1, len(old) // 2):
                with self.subTest(room=room):
                    with open(filler, "r+b") as f:
                        f.truncate(os.path.getsize(filler) - room)
                    code, out, err = run(["set", "2"], store, "Server=" + "n" * 200 + ";Pwd=TOPSECRET\n")
                    self.assertEqual(code, 3, out + err)
                    self.assertIn("No space left on device", err)
                    self.assertNotIn("TOPSECRET", err)
                    with open(store, "rb") as f:
                        self.assertEqual(f.read(), old)
                    self.assertEqual(sorted(os.listdir(mount)), [".registry.reg.lock", "filler", "registry.reg"])
            os.unlink(filler)
            self.assertEqual(run(["set", "2", "-q"], store, "Server=new\n")[0], 0)
            self.assertEqual(reveal(store, 1), "Server=old")
        finally:
            subprocess.run(["umount", mount], check=True)
            os.rmdir(mount)


if __name__ == "__main__":
    unittest.main(verbosity=2)
