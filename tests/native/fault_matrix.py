#!/usr/bin/env python3
"""Every system call that pelvanoxctl's set, unset and export -o make on the store, its lock, the
new content, their folder and standard output, failed in turn with each error it can meet and
killed there (strace's fault injection), on a small store.

After each run: a failure exits with one clear line (or the run succeeds where a retry is right);
a success left the new state; every product reads its old or its new string; no file but the
one being changed was changed (mode, owner and group kept); and the next change works without
help and removes what a killed run left. The order of the durable write is checked on a clean
run: the new content's data flushed before it takes the store's place, the folder flushed after.

    fault_matrix.py PELVANOXCTL [--jobs N]

As root the store lies in a folder an administrators' group shares, last written by a member.
Exit 77 (skipped) without strace.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

# What each call can meet; EINTR wherever a signal may interrupt it.
ERRORS = {
    "openat": ["EACCES", "EMFILE", "ENOSPC", "EDQUOT", "EIO", "EINTR"],
    "read": ["EIO", "EINTR"],
    "pread64": ["EIO", "EINTR"],
    "write": ["ENOSPC", "EDQUOT", "EIO", "EINTR"],
    "fsync": ["EIO", "ENOSPC", "EDQUOT", "EINTR"],
    "newfstatat": ["EIO", "EACCES"],
    "flock": ["EINTR", "ENOLCK"],
    "fchmod": ["EPERM", "EIO"],
    "fchown": ["EPERM", "EIO"],
    "fcntl": ["EMFILE"],
    "linkat": ["ENOSPC", "EDQUOT", "EIO", "EINTR"],
    "renameat2": ["ENOSPC", "EDQUOT", "EIO", "EINVAL"],
    "renameat": ["ENOSPC", "EDQUOT", "EIO"],
    "unlinkat": ["EIO", "EACCES"],
    "getdents64": ["EIO"],
    "close": ["EIO", "EINTR"],
    "access": ["EACCES"],
}
DEFAULT_ERRORS = ["EIO", "EINTR"]

OLD = {0: "Server=a;Pwd=alt0", 1: "Server=b;Pwd=alt1"}
NEW = "Server=new;Pwd=neu1"
NEXT = "Server=next"
ADMINS, MEMBER, OTHER_MEMBER = 4300, 4301, 4302  # IDs the kernel gives without an account
EXPORTED = [None]  # what the export writes, from a run without a fault
TEMP = re.compile(r"^\..+\.pelvanox-[A-Za-z0-9]{6}\.tmp$")
LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)$")


def env_for(case):
    return dict(os.environ, PELVANOX_REGISTRY=os.path.join(case, "store", "registry.reg"), LC_ALL="C.UTF-8")


def as_user(uid):
    """subprocess's options for running as `uid`, a member of the administrators' group."""
    return {} if uid is None else {"user": uid, "group": uid, "extra_groups": [ADMINS]}


def ctl(tool, case, args, text=None, prefix=(), user=None):
    args = [a.replace("{case}", case) for a in args]
    return subprocess.run([*prefix, tool, *args], **as_user(user), input=(text + "\n").encode() if text is not None else b"",
                          capture_output=True, env=env_for(case), cwd="/", timeout=60)


def reads(tool, case, row):
    r = ctl(tool, case, ["get", str(row), "--reveal"])
    if r.returncode == 0:
        return r.stdout.decode().rstrip("\n")
    if r.returncode == 1:
        return None  # no setting
    return "unreadable: " + r.stderr.decode()


def snapshot(root):
    """Every name under root: kind, mode, owner, group and bytes."""
    files = {}
    for folder, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    data = f.read()
            files[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid,
                                                  st.st_gid, data)
    return files


class Command:
    def __init__(self, name, args, text, changes, variant=None, new_state=None, user=None):
        self.name = name
        self.args = args
        self.text = text
        self.changes = changes  # the one file it may change, relative to the case
        self.variant = variant  # a call failed on every run of the variant (the named path): (name, errno)
        self.new_state = new_state
        self.user = user  # who runs it (and the next change); None: the test's user


def template(tool, root):
    case = os.path.join(root, "template")
    os.makedirs(os.path.join(case, "store"))
    os.makedirs(os.path.join(case, "out"))
    for row, text in OLD.items():
        r = ctl(tool, case, ["set", str(row), "--plain"], text)
        if r.returncode != 0:
            sys.exit("cannot make the store: " + r.stderr.decode())
    # A store an administrators' group shares, last written by a member (root gives the new content
    # that owner before the rename): its mode, owner and group must survive every run.
    store = os.path.join(case, "store")
    for path, mode in ((store, 0o2770), (os.path.join(store, "registry.reg"), 0o660),
                       (os.path.join(store, ".registry.reg.lock"), 0o660)):
        if os.geteuid() == 0:
            os.chown(path, MEMBER if path != store else 0, ADMINS)
        os.chmod(path, mode)
    r = ctl(tool, case, ["export", "1", "--plain"], NEW)
    if r.returncode != 0:
        sys.exit("cannot export: " + r.stderr.decode())
    EXPORTED[0] = r.stdout
    with open(os.path.join(case, "out", "exported.reg"), "wb") as f:
        f.write(b"the export before\n")
    return case


def copy_case(tmpl, root):
    case = tempfile.mkdtemp(prefix="case-", dir=root)
    os.rmdir(case)
    shutil.copytree(tmpl, case, symlinks=True)
    for folder, dirs, names in os.walk(tmpl):
        for name in dirs + names:
            src = os.path.join(folder, name)
            st = os.lstat(src)
            dst = os.path.join(case, os.path.relpath(src, tmpl))
            os.chown(dst, st.st_uid, st.st_gid, follow_symlinks=False)
    return case


def variant_options(command):
    if not command.variant:
        return []
    return ["-e", f"inject={command.variant[0]}:error={command.variant[1]}"]


def trace(tool, case, command):
    """The run's system calls, as (name, ordinal of that name, line), every call of the process."""
    log = os.path.join(case, "..", os.path.basename(case) + ".log")
    # Written by whoever runs the command.
    open(log, "w").close()
    if command.user is not None:
        os.chown(log, command.user, command.user)
    args = [a.replace("{case}", case) for a in command.args]
    r = subprocess.run(["strace", "-f", "-qq", "-y", "-o", log, *variant_options(command), tool, *args],
                       **as_user(command.user),
                       input=(command.text + "\n").encode() if command.text else b"", capture_output=True,
                       env=env_for(case), cwd="/", timeout=60)
    if r.returncode != 0:
        sys.exit(f"{command.name} fails without a fault: {r.stderr.decode()}")
    calls = []
    seen = {}
    with open(log, encoding="utf-8", errors="replace") as f:
        lines = f.readlines()
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        name = m.group(2)
        seen[name] = seen.get(name, 0) + 1
        calls.append((name, seen[name], line.rstrip("\n")))
    os.remove(log)
    return calls


def relevant(call, case):
    name, _, line = call
    if name in ("execve", "exit_group"):
        return False
    if case in line:
        return True
    return name == "write" and re.search(r"\bwrite\((1|2)<", line) is not None


def durable_order(calls, case, command):
    """The new content's data flushed before the rename, the folder flushed after it."""
    folder = os.path.join(case, os.path.dirname(command.changes))
    target = os.path.basename(command.changes)
    lines = [line for _, _, line in calls]

    def first(pred, start=0):
        return next((i for i in range(start, len(lines)) if pred(lines[i])), None)

    temp = re.compile(r"\((\d+)<[^>]*(#\d+>\(deleted\)|\.pelvanox-\w{6}\.tmp>)")
    writes = [i for i, l in enumerate(lines) if l.split("(")[0].endswith("write") and temp.search(l)]
    rename = first(lambda l: re.search(r"\b(renameat2|renameat|rename|linkat)\(.*[\"/]" + re.escape(target) + r"\"", l)
                   is not None)
    if not writes or rename is None:
        return "no write of new content, or no rename, was seen"
    synced = first(lambda l: re.search(r"\bfsync\(\d+<[^>]*(#\d+>\(deleted\)|\.pelvanox-\w{6}\.tmp>)", l) is not None,
                   writes[-1])
    if synced is None or synced > rename:
        return "the new content is not flushed before it takes the store's place"
    after = first(lambda l: re.search(r"\bfsync\(\d+<" + re.escape(folder) + r">\)", l) is not None, rename)
    if after is None:
        return "the folder is not flushed after the rename"
    return None


def check(tool, tmpl, root, command, call, fault):
    """One run with `fault` (an errno name, or KILL) at `call`; the list of what went wrong."""
    name, nth, line, folder_sync = call
    case = copy_case(tmpl, root)
    problems = []
    try:
        before = snapshot(case)
        action = "signal=KILL" if fault == "KILL" else "error=" + fault
        traced = name + ("," + command.variant[0] if command.variant else "")
        r = ctl(tool, case, command.args, command.text,
                prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + traced, *variant_options(command),
                        "-e", f"inject={name}:{action}:when={nth}"], user=command.user)
        err = r.stderr.decode()
        killed = r.returncode in (-9, 137)
        if fault == "KILL" and not killed:
            problems.append(f"not killed (exit {r.returncode})")
        if fault != "KILL":
            if r.returncode < 0 or r.returncode > 100:
                problems.append(f"died: exit {r.returncode}: {err}")
            elif r.returncode != 0:
                lines = err.splitlines()
                if not lines or not all(l.startswith("pelvanoxctl: ") for l in lines):
                    problems.append(f"exit {r.returncode} without a clear message: {err!r}")
        state = command.new_state(tool, case)
        if state not in ("old", "new"):
            problems.append("products read neither the old nor the new strings: " + state)
        if fault != "KILL" and r.returncode == 0 and state != "new":
            problems.append("success claimed, but the change is not there")
        if fault not in ("KILL", "EINTR") and r.returncode == 0 and re.search(r"\bwrite\((1|2)<", line):
            problems.append("a failed write to standard output or error reported as success")
        if fault not in ("KILL", "EINTR") and folder_sync and (
                r.returncode != 3 or "may not survive a power loss" not in err or state != "new"):
            problems.append(f"a failed flush of the folder after the rename: exit {r.returncode}, {state}: {err!r}")
        after = snapshot(case)
        left = []
        for path in sorted(set(before) | set(after)):
            if before.get(path) == after.get(path):
                continue
            if path == command.changes and path in before and path in after:
                # A member may not give the file away: her write makes it hers.
                kept = before[path][:4] if command.user is None or after[path][2] == before[path][2] else \
                    (before[path][0], before[path][1], command.user, before[path][3])
                if kept != after[path][:4]:
                    problems.append(f"{path}: kind, mode, owner or group changed: {before[path][:4]} -> {after[path][:4]}")
                continue
            if path not in before and TEMP.match(os.path.basename(path)) and \
                    os.path.dirname(path) == os.path.dirname(command.changes):
                left.append(path)
                continue
            problems.append(f"{path} changed")
        # The next change works without help and removes what this one left.
        nxt = ctl(tool, case, ["set", "2", "--plain"], NEXT, user=command.user) if command.name != "export" else \
            ctl(tool, case, command.args, NEXT)
        if nxt.returncode != 0:
            problems.append("the next change fails: " + nxt.stderr.decode())
        remaining = [p for p in snapshot(case) if TEMP.match(os.path.basename(p))]
        if remaining:
            problems.append("left after the next change: " + ", ".join(remaining))
        if problems:
            problems.insert(0, f"{command.name}: {fault} at {name} #{nth}: {line}")
        return problems, left
    finally:
        shutil.rmtree(case, ignore_errors=True)


def store_state(old_one, new_one):
    def state(tool, case):
        zero, one = reads(tool, case, 0), reads(tool, case, 1)
        if zero != OLD[0]:
            return f"product 0 reads {zero!r}"
        if one == old_one:
            return "old"
        if one == new_one:
            return "new"
        return f"product 1 reads {one!r}"
    return state


def export_state(tool, case):
    if reads(tool, case, 0) != OLD[0] or reads(tool, case, 1) != OLD[1]:
        return "the store changed"
    with open(os.path.join(case, "out", "exported.reg"), "rb") as f:
        data = f.read()
    if data == b"the export before\n":
        return "old"
    return "new" if data == EXPORTED[0] else f"the export holds {data[:40]!r}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tool")
    parser.add_argument("--jobs", type=int, default=min(8, max(2, (os.cpu_count() or 2) // 2)))
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    if shutil.which("strace") is None:
        print("strace is not installed (scripts/setup.sh tests); skipped")
        return 77
    commands = [
        Command("set", ["set", "1", "--plain"], NEW, "store/registry.reg", new_state=store_state(OLD[1], NEW)),
        # Without /proc's names of descriptors the new content is made under a temporary name.
        Command("set (named)", ["set", "1", "--plain"], NEW, "store/registry.reg",
                variant=("access", "ENOENT"), new_state=store_state(OLD[1], NEW)),
        Command("unset", ["unset", "1"], None, "store/registry.reg", new_state=store_state(OLD[1], None)),
        # Another member of the group, whose write makes the store hers.
        Command("set by a member", ["set", "1", "--plain"], NEW, "store/registry.reg",
                new_state=store_state(OLD[1], NEW), user=OTHER_MEMBER if os.geteuid() == 0 else None),
        Command("export", ["export", "1", "--plain", "-o", "{case}/out/exported.reg"], NEW, "out/exported.reg",
                new_state=export_state),
    ]
    # A member runs the tool and works in this folder too: under /tmp, with a copy of the tool, as a
    # clone in root's home (0700) is closed to her.
    root = tempfile.mkdtemp(prefix="pelvanox-faults-", dir="/tmp")
    os.chmod(root, 0o755)
    try:
        tool = shutil.copy2(tool, os.path.join(root, "pelvanoxctl"))
        tmpl = template(tool, root)
        jobs = []
        order_problems = []
        for command in commands:
            probe = copy_case(tmpl, root)
            every = trace(tool, probe, command)
            folder = os.path.join(probe, os.path.dirname(command.changes))
            calls = [(*c, re.search(r"\bfsync\(\d+<" + re.escape(folder) + r">\)", c[2]) is not None) for c in every
                     if relevant(c, probe) and not (command.variant and c[0] == command.variant[0])]
            problem = durable_order(every, probe, command)
            if problem:
                order_problems.append(f"{command.name}: {problem}")
            shutil.rmtree(probe)
            # The probe's folder names differ from each case's: the calls are matched by name and ordinal.
            for call in calls:
                for fault in ERRORS.get(call[0], DEFAULT_ERRORS) + ["KILL"]:
                    jobs.append((command, call, fault))
        calls_tried = len({(j[0].name, j[1][0], j[1][1]) for j in jobs})
        failures = []
        leftovers = 0
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for problems, left in pool.map(lambda j: check(tool, tmpl, root, *j), jobs):
                failures.extend(problems)
                leftovers += len(left)
        kills = sum(1 for j in jobs if j[2] == "KILL")
        print(f"{calls_tried} system calls of {len(commands)} runs, {len(jobs) - kills} errors injected, "
              f"{kills} kills; names left by a run and removed by the next: {leftovers}")
        for p in order_problems + failures:
            print("FAIL " + p)
        return 1 if order_problems or failures else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
