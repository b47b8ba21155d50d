#!/usr/bin/env python3
"""The collection's module run by the real engine: ansible-playbook with a local connection,
against a store file of the test's own, every run at -vvv with --diff.

    ansible_module_test.py PELVANOXCTL COLLECTION_DIR WORK_DIR
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

TOOL, COLLECTION, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
SECRET = "Driver=SQLite3;Database=/srv/pellino.db;Uid=app;Pwd={ge;}}heim-7Qx}"
OTHER = "Driver=SQLite3;Database=/srv/pellino.db;Uid=app;Pwd=zweites-Kennwort-4Rt"
# What the tool shows in their place.
MASKED = "Driver=SQLite3;Database=/srv/pellino.db;Uid=app;Pwd=****"


def utf16(s):
    return s.encode("utf-16-le")


class Run:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.output = proc.stdout + proc.stderr
        recap = re.search(r"localhost\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=\d+\s+failed=(\d+)", self.output)
        self.changed = int(recap.group(2)) if recap else None
        self.failed = int(recap.group(3)) if recap else None


class ModuleTest(unittest.TestCase):
    outputs = []

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        home = os.path.join(WORK, "home")
        os.makedirs(home)
        # Built and installed as an administrator does, which also checks galaxy.yml.
        galaxy = {"PATH": os.environ["PATH"], "HOME": home}
        subprocess.run(["ansible-galaxy", "collection", "build", COLLECTION, "--output-path", WORK],
                       env=galaxy, check=True, capture_output=True)
        subprocess.run(["ansible-galaxy", "collection", "install", "-p", os.path.join(WORK, "collections"),
                        *glob.glob(os.path.join(WORK, "pelvanox-fleet-*.tar.gz"))], env=galaxy, check=True, capture_output=True)
        cls.env = {
            "PATH": os.environ["PATH"],
            "HOME": home,  # the engine's own files stay in the build folder
            "ANSIBLE_CONFIG": os.path.join(WORK, "ansible.cfg"),
            "ANSIBLE_COLLECTIONS_PATH": os.path.join(WORK, "collections"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(WORK, "tmp-local"),
            "ANSIBLE_REMOTE_TEMP": os.path.join(WORK, "tmp-remote"),
            "ANSIBLE_PYTHON_INTERPRETER": sys.executable,
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "LC_ALL": "C.UTF-8",
        }
        with open(cls.env["ANSIBLE_CONFIG"], "w") as f:
            f.write("[defaults]\n")

    def setUp(self):
        self.dir = os.path.join(WORK, self.id().rsplit(".", 1)[-1])
        os.makedirs(self.dir)
        self.store = os.path.join(self.dir, "registry.reg")

    def play(self, module_args, *flags):
        """One task of the module, run by ansible-playbook; the value comes in as an extra var."""
        args = dict(module_args)
        args.setdefault("store", self.store)
        args.setdefault("executable", TOOL)
        playbook = [{
            "hosts": "localhost",
            "connection": "local",
            "gather_facts": False,
            "tasks": [{"name": "connection string", "pelvanox.fleet.connection_string": args}],
        }]
        path = os.path.join(self.dir, "play.yml")
        with open(path, "w") as f:
            json.dump(playbook, f)  # JSON is YAML
        extra = os.path.join(self.dir, "vars.json")
        with open(extra, "w") as f:
            json.dump({"secret": SECRET, "other": OTHER}, f)
        proc = subprocess.run(
            ["ansible-playbook", "-i", "localhost,", "-vvv", "--diff", *flags, "-e", "@" + extra, path],
            env=self.env, cwd=self.dir, capture_output=True, text=True, timeout=300)
        run = Run(proc)
        for secret in (SECRET, OTHER):
            self.assertNotIn(secret, run.output)
            self.assertNotIn("heim-7Qx", run.output)
            self.assertNotIn("Kennwort-4Rt", run.output)
        return run

    def tool(self, *args, input=None):
        store = [] if args[0] == "encipher" else ["--store", self.store]  # encipher reads no store
        return subprocess.run([TOOL, *args, *store], input=input, capture_output=True, text=True)

    def snapshot(self):
        st = os.stat(self.store)
        with open(self.store, "rb") as f:
            return f.read(), st.st_ino, st.st_mtime_ns, sorted(os.listdir(self.dir))

    def test_second_run_changes_nothing_and_check_mode_writes_nothing(self):
        check = self.play({"product": "Pellino", "value": "{{ secret }}"}, "--check")
        self.assertEqual((check.rc, check.changed), (0, 1), check.output)
        self.assertFalse(os.path.exists(self.store), "check mode wrote the store")

        first = self.play({"product": "Pellino", "value": "{{ secret }}"})
        self.assertEqual((first.rc, first.changed), (0, 1), first.output)
        self.assertIn("+enciphered: " + MASKED, first.output, "the diff, masked by the tool")
        with open(self.store, "rb") as f:
            stored = f.read()
        for part in ("heim-7Qx", "Pwd="):
            self.assertNotIn(part.encode(), stored)
            self.assertNotIn(utf16(part), stored)
        self.assertEqual(self.tool("get", "1", "--reveal").stdout, SECRET + "\n")

        before = self.snapshot()
        second = self.play({"product": "1", "value": "{{ secret }}"})
        self.assertEqual((second.rc, second.changed), (0, 0), second.output)
        again = self.play({"product": "pellino", "value": "{{ other }}"}, "--check")
        self.assertEqual((again.rc, again.changed), (0, 1), again.output)
        self.assertEqual(self.snapshot(), before, "store, inode, time and folder as they were")

    def test_forms_and_absent(self):
        plain = self.play({"product": "Ordexa", "value": "{{ secret }}", "form": "plain"})
        self.assertEqual((plain.rc, plain.changed), (0, 1), plain.output)
        self.assertIn(utf16("heim-7Qx"), self.snapshot()[0], "asked for plain text")
        enciphered = self.play({"product": "Ordexa", "value": "{{ secret }}"})
        self.assertEqual(enciphered.changed, 1, "another form is another store")

        # The stored form of what is there already changes nothing.
        stored_form = self.tool("encipher", "2", input=SECRET + "\n").stdout
        form = os.path.join(self.dir, "form.json")
        with open(form, "w") as f:
            json.dump({"stored_form": stored_form.rstrip("\n")}, f)
        same = self.play({"product": "2", "value": "{{ stored_form }}", "form": "stored"}, "-e", "@" + form)
        self.assertEqual((same.rc, same.changed), (0, 0), same.output)

        removed_check = self.play({"product": "Ordexa", "state": "absent"}, "--check")
        self.assertEqual((removed_check.rc, removed_check.changed), (0, 1), removed_check.output)
        self.assertEqual(self.tool("get", "2", "--reveal").stdout, SECRET + "\n")
        removed = self.play({"product": "Ordexa", "state": "absent"})
        self.assertEqual((removed.rc, removed.changed), (0, 1), removed.output)
        self.assertEqual(self.tool("get", "2").returncode, 1, "nothing stored")
        gone = self.play({"product": "Ordexa", "state": "absent"})
        self.assertEqual((gone.rc, gone.changed), (0, 0), gone.output)

    def test_absent_on_a_host_with_no_store_yet(self):
        # A host just installed from the packages: no store file, or not even its folder.
        for store in (self.store, os.path.join(self.dir, "none", "registry.reg")):
            with self.subTest(store=store):
                for flags in ((), ("--check",)):
                    run = self.play({"product": "Ordexa", "state": "absent", "store": store}, *flags)
                    self.assertEqual((run.rc, run.changed, run.failed), (0, 0, 0), run.output)
                self.assertFalse(os.path.exists(store), "nothing to remove, nothing written")

    def test_diff_says_a_masked_part_changed_and_shows_none_of_it(self):
        self.play({"product": "Pellino", "value": "{{ secret }}"})
        # Only the password differs: masked, before and after read alike.
        other = self.play({"product": "Pellino", "value": "{{ other }}"})
        self.assertEqual((other.rc, other.changed), (0, 1), other.output)
        self.assertIn("\n enciphered: %s\n+(a masked part changed" % MASKED, other.output)
        self.assertEqual(self.tool("get", "1", "--reveal").stdout, OTHER + "\n")
        # A change that shows needs no such line.
        plain = self.play({"product": "Pellino", "value": "{{ other }}", "form": "plain"})
        self.assertEqual(plain.changed, 1, plain.output)
        self.assertNotIn("a masked part changed", plain.output)

    def test_the_tools_error_is_the_tasks_message(self):
        message = self.tool("set", "Pelino", input=SECRET + "\n").stderr.strip()
        self.assertIn('unknown product "Pelino"', message)
        # The tool refuses the product before it reads its input. A value longer than a pipe
        # holds makes the closed pipe certain, where a short one only races with the exit.
        for value in ("{{ secret }}", "{{ secret ~ ('x' * 300000) }}"):
            with self.subTest(value=value):
                wrong = self.play({"product": "Pelino", "value": value})
                self.assertNotEqual(wrong.rc, 0)
                self.assertEqual(wrong.failed, 1, wrong.output)
                self.assertIn('"msg": ' + json.dumps(message), wrong.output)
                self.assertNotIn("Broken pipe", wrong.output)
                self.assertFalse(os.path.exists(self.store))

        refused = self.play({"product": "0", "value": "{{ secret }}", "form": "stored"})
        self.assertEqual(refused.failed, 1, refused.output)
        self.assertIn('"msg": "pelvanoxctl: refused for Vantora', refused.output)

    def test_a_tool_that_cannot_run_is_named_in_one_line(self):
        for executable, reason in ((os.path.join(self.dir, "none", "pelvanoxctl"), "No such file or directory"),
                                   (self.dir, "Permission denied")):
            with self.subTest(executable=executable):
                run = self.play({"product": "1", "value": "{{ secret }}", "executable": executable})
                self.assertEqual(run.failed, 1, run.output)
                msg = "cannot run %s: %s (the option executable names the tool)" % (executable, reason)
                self.assertIn('"msg": ' + json.dumps(msg), run.output)
                self.assertNotIn("Errno", run.output)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
