#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: the Quorvane developers
# Apache License 2.0 (see the LICENSE file of the project)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: policy
short_description: Make the Quorvane configuration what a policy says
version_added: "1.0.0"
description:
  - Runs C(qv-policy apply --json) on the managed host, so that its APO records, shim
    interpreters and backup roots become exactly what the policy lists, and its monitor
    state and cache size what the policy names.
  - Only the files that differ are written; a policy already in sync reports C(ok).
  - In check mode it runs C(qv-policy apply --dry-run) and writes nothing. A policy that
    is not there yet (on a fresh server, the directory and fragments that earlier tasks
    would make, which check mode does not make) is reported as a change it would apply,
    with no plan. A plan that changes files that the lockdown froze is reported as it is,
    with C(unlock_needed), not with a warning, since check mode changes nothing; only a real
    run is refused until C(qv-unlock-progs) has run.
  - In diff mode it returns the exported policy before and after.
  - A refusal of C(qv-policy) (an error in the policy at its FILE:LINE, a locked-down
    configuration, a policy that would remove most records or leave DENIAL state without
    the programs the server needs) fails the task with C(qv-policy)'s own words.
options:
  src:
    description:
      - A policy file, or a directory of C(*.policy) fragments read in the order of
        their names, on the managed host.
    type: path
  content:
    description:
      - The text of a policy, when it is not a file on the managed host.
    type: str
  allow_shrink:
    description:
      - Apply a policy that would remove more than half of the APO records (and at least
        10), which C(qv-policy) otherwise takes for one cut short or empty.
    type: bool
    default: false
  allow_lockout:
    description:
      - Apply a policy that leaves DENIAL state while a program that the server needs to
        start up, let an administrator in or shut down has no APO record.
    type: bool
    default: false
notes:
  - Supports check mode and diff mode.
  - C(qv-policy baseline) writes the records of the programs that the server needs.
requirements:
  - The Quorvane suite (C(qv-policy)) on the managed host; the module runs as root.
seealso:
  - module: quorvane.suite.status
author:
  - The Quorvane developers
"""

EXAMPLES = r"""
- name: Put the policy fragments in place
  ansible.builtin.template:
    src: "{{ item }}"
    dest: "/etc/quorvane/policy.d/{{ item | basename | regex_replace('\\.j2$', '') }}"
    mode: "0644"
  loop: "{{ query('fileglob', 'policy.d/*.policy.j2') }}"

- name: Apply them
  quorvane.suite.policy:
    src: /etc/quorvane/policy.d

- name: One record, given in the play
  quorvane.suite.policy:
    content: |
      program /usr/sbin/nginx
          read-file /etc/nginx/nginx.conf
          write-dir /var/log/nginx
"""

RETURN = r"""
plan:
  description:
    - What apply changes, as C(qv-policy apply --json) gives it; with no change, C(in_sync)
      is true and C(changes) empty.
  returned: success, but in check mode for a policy that is not there yet
  type: dict
  sample:
    in_sync: false
    changes:
      - action: add
        item: program
        value: /usr/sbin/nginx
        entries:
          - {action: add, item: read-file, value: /etc/nginx/nginx.conf}
unlock_needed:
  description:
    - In check mode, whether the plan changes a file that C(lockdown_QV) froze, so that
      applying it needs C(qv-unlock-progs) first.
  returned: check mode
  type: bool
"""

import json
import os
import tempfile

from ansible.module_utils.basic import AnsibleModule


def parse_export(text):
    """The items of an exported policy, in its order."""
    policy = {"settings": {}, "shims": [], "roots": [], "records": []}
    # Only a newline ends a line: a path may hold any other byte as it is.
    for line in text.split("\n"):
        if line == "":
            continue
        if line.startswith("    "):
            word, _, value = line[4:].partition(" ")
            policy["records"][-1]["entries"].append((word, value))
            continue
        word, _, value = line.partition(" ")
        if word in ("monitor-state", "cache-size"):
            policy["settings"][word] = value
        elif word == "shim":
            kind, _, path = value.partition(" ")
            policy["shims"].append([kind, path])
        elif word == "backup-root":
            policy["roots"].append(value)
        elif word in ("program", "interpreter"):
            policy["records"].append({"kind": word, "path": value, "entries": []})
    return policy


def render(policy):
    """A policy as qv-policy export writes it."""
    lines = []
    for word in ("monitor-state", "cache-size"):
        if word in policy["settings"]:
            lines.append("%s %s" % (word, policy["settings"][word]))
    lines += ["shim %s %s" % (kind, path) for kind, path in policy["shims"]]
    lines += ["backup-root %s" % root for root in policy["roots"]]
    for record in policy["records"]:
        lines += ["", "%s %s" % (record["kind"], record["path"])]
        # A record keeps its locations before its addresses.
        entries = [e for e in record["entries"] if e[0] != "address"]
        entries += [e for e in record["entries"] if e[0] == "address"]
        lines += ["    %s %s" % entry for entry in entries]
    return "\n".join(lines) + "\n" if lines else ""


def planned(before, plan):
    """The export that applying the plan to BEFORE would give, for check mode."""
    policy = parse_export(before)
    for change in plan["changes"]:
        action, item, value = change["action"], change["item"], change["value"]
        if item in ("program", "interpreter"):
            found = [r for r in policy["records"] if r["path"] == value][:1]
            if action == "add":
                policy["records"].append({"kind": item, "path": value, "entries": []})
                found = policy["records"][-1:]
            elif action == "remove":
                policy["records"] = [r for r in policy["records"] if r["path"] != value]
                continue
            for record in found:
                record["kind"] = item
                for entry in change.get("entries", []):
                    pair = (entry["item"], entry["value"])
                    if entry["action"] == "add":
                        record["entries"].append(pair)
                    elif pair in record["entries"]:
                        record["entries"].remove(pair)
        elif item == "shim":
            kind, _, path = value.partition(" ")
            if action == "remove":
                policy["shims"] = [s for s in policy["shims"] if s[0] != kind]
            elif action == "add":
                policy["shims"].append([kind, path])
            else:
                for shim in policy["shims"]:
                    if shim[0] == kind:
                        shim[1] = path
        elif item == "backup-root":
            if action == "remove":
                policy["roots"] = [r for r in policy["roots"] if r != value]
            else:
                policy["roots"].append(value)
        else:
            policy["settings"][item] = value
    return render(policy)


# What qv-policy says of a file that the plan changes and the lockdown froze.
LOCKED_DOWN = "the protection is locked down; run qv-unlock-progs first"


def told(module, err, source):
    """qv-policy's words on standard error: its warnings become the task's,
    the rest is returned (the file of content named as the option). In check
    mode a locked-down file is no warning (nothing is written, and nothing
    has to be unlocked for that), but the second value, true."""
    said = []
    locked = False
    for line in err.splitlines():
        if source is not None:
            line = line.replace(source, "content")
        if module.check_mode and ": warning: " in line and line.endswith(LOCKED_DOWN):
            locked = True
        elif ": warning: " in line:
            module.warn(line)
        else:
            said.append(line)
    return "\n".join(said), locked


def export(module, qv_policy):
    """The present configuration as a policy, for the diff; none, with a
    warning, when it cannot be told whole."""
    rc, out, err = module.run_command([qv_policy, "export"])
    if rc != 0:
        module.warn("qv-policy export: %s" % (err.strip() or "status %d" % rc))
        return None
    return out


def main():
    module = AnsibleModule(
        argument_spec=dict(
            src=dict(type="path"),
            content=dict(type="str"),
            allow_shrink=dict(type="bool", default=False),
            allow_lockout=dict(type="bool", default=False),
        ),
        mutually_exclusive=[("src", "content")],
        required_one_of=[("src", "content")],
        supports_check_mode=True,
    )
    qv_policy = module.get_bin_path("qv-policy", required=True)
    source = module.params["src"]
    content_file = None
    if module.params["content"] is not None:
        fd, source = tempfile.mkstemp(prefix="content-", suffix=".policy", dir=module.tmpdir)
        content_file = source
        with os.fdopen(fd, "wb") as f:
            f.write(module.params["content"].encode("utf-8", "surrogateescape"))

    if module.check_mode and not os.path.lexists(source):
        # Made by a task before this one, which check mode did not run: what
        # it will hold is not known here, only that it is to be applied.
        module.exit_json(
            changed=True,
            msg="%s is not there yet (a task before this one would make it); it would be "
            "applied" % source,
        )
    before = export(module, qv_policy) if module._diff else None
    args = [qv_policy, "apply", "--json"]
    if module.check_mode:
        args.append("--dry-run")
    if module.params["allow_shrink"]:
        args.append("--allow-shrink")
    if module.params["allow_lockout"]:
        args.append("--allow-lockout")
    args.append(os.path.abspath(source))
    rc, out, err = module.run_command(args)
    message, locked = told(module, err, content_file)
    try:
        plan = json.loads(out)
    except ValueError:
        plan = None
    if rc not in (0, 2):
        # A plan printed before a write that failed still tells what was meant.
        details = {} if plan is None else {"plan": plan}
        module.fail_json(
            msg=message or "qv-policy apply failed with status %d" % rc,
            rc=rc,
            stdout=out,
            stderr=err,
            **details
        )
    if plan is None:
        module.fail_json(msg="qv-policy apply gave no plan", rc=rc, stdout=out, stderr=err)
    result = dict(changed=not plan["in_sync"], plan=plan)
    if module.check_mode:
        result["unlock_needed"] = locked
    after = None
    if module._diff and before is not None:
        after = planned(before, plan) if module.check_mode else export(module, qv_policy)
    if after is not None:
        result["diff"] = dict(
            before=before,
            after=after,
            before_header="qv-policy export (before)",
            after_header="qv-policy export (after)",
        )
    module.exit_json(**result)


if __name__ == "__main__":
    main()
