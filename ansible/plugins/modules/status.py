#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: the Quorvane developers
# Apache License 2.0 (see the LICENSE file of the project)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: status
short_description: The status of the Quorvane protection, as qv-status finds it
version_added: "1.0.0"
description:
  - Runs C(qv-status --json) on the managed host and returns its document as the task's
    result. It only reads, and never reports C(changed).
  - It fails when the status has a problem, or could not be checked, so that a play
    stops before it activates the protection.
options:
  verbose:
    description:
      - Also return what is fine (C(qv-status -v)). Among it is the finding of the
        C(lockdown) group that says whether all the files that C(lockdown_QV) covers are
        immutable, its text ending in C(locked down); without this option the report
        says nothing of a server that is locked down, nor of one that is not locked down
        at all.
    type: bool
    default: false
  fail_on_warnings:
    description:
      - Fail on warnings too, not only on problems.
    type: bool
    default: false
notes:
  - Supports check mode; it changes nothing in either mode.
requirements:
  - The Quorvane suite (C(qv-status)) on the managed host; the module runs as root.
seealso:
  - module: quorvane.suite.policy
author:
  - The Quorvane developers
"""

EXAMPLES = r"""
- name: Stop here unless the setup is sound
  quorvane.suite.status:

- name: Read the findings without failing
  quorvane.suite.status:
    verbose: true
  register: quorvane
  failed_when: false
"""

RETURN = r"""
exit_status:
  description: The exit status of C(qv-status) (0 sound, 1 warnings, 2 problems, 3 not checked).
  returned: always
  type: int
  sample: 0
report:
  description:
    - The document of C(qv-status --json) as it is; C(problems) and C(warnings) count the
      findings, C(complete) says whether everything could be checked, and C(groups) holds
      the findings by group (C(directories), C(databases), C(settings), C(shims),
      C(apo_records), C(startup), C(backup_roots), C(lockdown)), each with its C(severity),
      C(text) and, where it is about one, C(path).
  returned: when checked
  type: dict
  sample:
    status: 1
    problems: 0
    warnings: 1
    complete: true
    groups: {}
"""

import json

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(
        argument_spec=dict(
            verbose=dict(type="bool", default=False),
            fail_on_warnings=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    qv_status = module.get_bin_path("qv-status", required=True)
    args = [qv_status, "--json"] + (["-v"] if module.params["verbose"] else [])
    rc, out, err = module.run_command(args)
    try:
        document = json.loads(out)
    except ValueError:
        module.fail_json(
            msg=err.strip() or "qv-status gave no report", exit_status=rc, stdout=out, stderr=err
        )
    result = dict(changed=False, exit_status=rc, report=document)
    failing = ("problem", "warning") if module.params["fail_on_warnings"] else ("problem",)
    warned = document["warnings"] > 0 and module.params["fail_on_warnings"]
    if rc < 0 or rc >= 2 or document["problems"] > 0 or warned:
        lines = [
            "%s: %s" % (finding["severity"], finding["text"])
            for findings in document["groups"].values()
            for finding in findings
            if finding["severity"] in failing
        ]
        summary = "qv-status: %d problem(s), %d warning(s)%s" % (
            document["problems"],
            document["warnings"],
            "" if document["complete"] else "; the rest could not be checked",
        )
        module.fail_json(msg="\n".join([summary] + lines), **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
