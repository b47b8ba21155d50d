#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 The pelvanox developers
# MIT License (see LICENSE in the pelvanox source tree)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: connection_string
short_description: Set or remove a product's pelvanox connection string
version_added: "1.0.0"
description:
  - Sets or removes the SQL connection string that C(libpelvanox.so) gives a host for one product,
    by running C(pelvanoxctl) on the managed host.
  - The string reaches the tool on its standard input, never on a command line.
  - The tool decides whether anything changes, by comparing what the store holds with what it
    would write; the task is changed exactly when the store changed.
  - The C(#:) form is not encryption; only the store file's access rights protect the string.
options:
  product:
    description:
      - The product, by number or by name in any case, as C(pelvanoxctl check) lists them.
    type: str
    required: true
  value:
    description:
      - The connection string, or with O(form=stored) the stored form as C(pelvanoxctl encipher) prints it.
      - Required when O(state=present).
    type: str
  form:
    description:
      - How the string is stored. V(enciphered) and V(plain) take the connection string itself;
        V(stored) takes a stored form, which is stored as it is.
    type: str
    choices: [enciphered, plain, stored]
    default: enciphered
  state:
    description:
      - V(present) stores the string; V(absent) removes the product's setting (nothing stored is no failure).
    type: str
    choices: [present, absent]
    default: present
  store:
    description:
      - The store file to use instead of the tool's default (C($PELVANOX_REGISTRY), else C(/etc/pelvanox/registry.reg)).
    type: path
  timeout:
    description:
      - How long the tool waits for another run's change of the same store, in seconds.
    type: int
  executable:
    description:
      - The tool, by name on the host's C(PATH) or by path.
    type: path
    default: pelvanoxctl
attributes:
  check_mode:
    support: full
    description: The tool is run with C(--dry-run); it says what would change and writes nothing.
  diff_mode:
    support: full
    description:
      - The form and the string before and after, passwords masked by the tool itself.
      - When only a masked part changed, a line says so, without showing it.
notes:
  - Needs the C(pelvanoxctl) package (or the tool) on the managed host, and the rights to write the store.
  - With O(state=absent) a host with no store file yet, or no folder for it, has nothing stored,
    and the task is unchanged, as the tool's C(unset --missing-ok) says.
author:
  - The pelvanox developers
"""

EXAMPLES = r"""
- name: Pellino's connection string, enciphered in the default store
  pelvanox.fleet.connection_string:
    product: Pellino
    value: "{{ pellino_connection_string }}"

- name: Product 2 in plain text, in a store of its own
  pelvanox.fleet.connection_string:
    product: 2
    value: "Driver=PostgreSQL Unicode;Server=db;Database=ordexa;Uid=app;Pwd={{ ordexa_password }}"
    form: plain
    store: /srv/ordexa/registry.reg

- name: A stored form made once with pelvanoxctl encipher
  pelvanox.fleet.connection_string:
    product: merkova
    value: "{{ merkova_stored_form }}"
    form: stored

- name: No setting for Vantora
  pelvanox.fleet.connection_string:
    product: 0
    state: absent
"""

RETURN = r"""
product:
  description: The product's number.
  returned: success
  type: int
  sample: 1
name:
  description: The product's name.
  returned: success
  type: str
  sample: Pellino
state:
  description: Whether a setting is stored afterwards (V(set) or V(absent)); in check mode, whether it would be.
  returned: success
  type: str
  sample: set
form:
  description: The stored form afterwards, V(plain) or V(enciphered); null when absent.
  returned: success
  type: str
  sample: enciphered
store:
  description: Where the setting lives, as C(pelvanoxctl check --json) reports it.
  returned: success
  type: dict
  sample: {"kind": "file", "path": "/etc/pelvanox/registry.reg", "view": null}
"""

import json
import subprocess

from ansible.module_utils.basic import AnsibleModule

HIDDEN_CHANGED = "(a masked part changed: the masks hide what)\n"


def shown(side):
    # The tool masks; a side is its form and the string as hosts get it, or nothing stored.
    if side is None:
        return ""
    return "%s: %s\n" % (side["form"], side["text"])


def run(module, args, data):
    """The tool's exit code and output. A tool that refuses before it reads its input (an unknown
    product) closes the pipe: its own message is the answer, not the write that failed, so the
    input is written while the output is read and a closed pipe is passed over (communicate)."""
    try:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL if data is None else subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        module.fail_json(msg="cannot run %s: %s (the option executable names the tool)" % (args[0], e.strerror))
    # The tool takes one trailing newline off.
    out, err = proc.communicate(None if data is None else (data + "\n").encode("utf-8"))
    return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def main():
    module = AnsibleModule(
        argument_spec=dict(
            product=dict(type="str", required=True),
            value=dict(type="str", no_log=True),
            form=dict(type="str", default="enciphered", choices=["enciphered", "plain", "stored"]),
            state=dict(type="str", default="present", choices=["present", "absent"]),
            store=dict(type="path"),
            timeout=dict(type="int"),
            executable=dict(type="path", default="pelvanoxctl"),
        ),
        required_if=[("state", "present", ["value"])],
        supports_check_mode=True,
    )
    p = module.params
    tool = p["executable"]
    if "/" not in tool:
        tool = module.get_bin_path(tool, required=True)

    present = p["state"] == "present"
    args = [tool, "set" if present else "unset", p["product"], "--json"]
    if present and p["form"] != "enciphered":
        args.append("--" + p["form"])
    if not present:
        args.append("--missing-ok")
    if module._diff:
        args.append("--diff")
    if module.check_mode:
        args.append("--dry-run")
    if p["store"]:
        args += ["--store", p["store"]]
    if p["timeout"] is not None:
        args += ["--timeout", str(p["timeout"])]

    rc, out, err = run(module, args, p["value"] if present else None)
    if rc != 0:
        message = err.strip() or out.strip() or "pelvanoxctl exited %d" % rc
        module.fail_json(msg=message, rc=rc)
    try:
        line = json.loads(out)
    except ValueError:
        module.fail_json(msg="pelvanoxctl printed no JSON line: %s" % out.strip(), rc=rc)

    result = dict(
        changed=line["changed"],
        product=line["product"],
        name=line["name"],
        state=line["state"],
        form=line["form"],
        store=line["store"],
    )
    if module._diff and "diff" in line:
        before, after = shown(line["diff"]["before"]), shown(line["diff"]["after"])
        # Masked alike on both sides: only a hidden part changed. Say that, and nothing of it.
        if line["changed"] and before == after:
            after += HIDDEN_CHANGED
        result["diff"] = dict(before=before, after=after)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
