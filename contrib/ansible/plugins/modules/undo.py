#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Seed deffbcea maintainers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: undo
short_description: Take back tammig's migrations of a new Tamberlyne installation
version_added: "1.0.0"
description:
  - Runs C(tammig undo --json) on the managed host, newest migration first, until the target
    holds no journal, which leaves it as it was before it was migrated. A target without a
    journal is reported as not changed, so the task can run again and again.
  - Files, profile entries and modes changed since a migration are left alone; tammig then exits
    with 5 and the task fails, naming each. Running the task again goes on where it stopped.
  - In check mode tammig makes a dry run of the newest migration's undo, which changes nothing.
  - In diff mode the steps undo takes (or would take) are shown.
options:
  target:
    description: The installation the migrations went into.
    type: path
    required: true
  journal:
    description: Take back only the migration of this journal, not all of them.
    type: path
  all:
    description:
      - Take back every migration the target's journals hold, newest first; with C(false), only the
        newest one. Ignored when I(journal) is given.
    type: bool
    default: true
  force:
    description: Run on a file system that takes no locks.
    type: bool
    default: false
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - tammig.migration.tammig
attributes:
  check_mode:
    support: full
    details: tammig's dry run of the undo, which changes nothing.
  diff_mode:
    support: full
    details: The steps undo takes, or in check mode would take.
  platform:
    support: full
    platforms: posix
author:
  - Seed deffbcea maintainers (@maintainers)
'''

EXAMPLES = r'''
- name: Take Jane's migrations back
  tammig.migration.undo:
    target: /home/jane/tamberlyne6

- name: Take back only the newest migration
  tammig.migration.undo:
    target: /home/jane/tamberlyne6
    all: false
'''

RETURN = r'''
status:
  description: The outcome of the last undo, for example C(done), C(nothing-to-undo) or C(left-alone).
  returned: always
  type: str
  sample: nothing-to-undo
exit_code:
  description: tammig's exit code of the last undo.
  returned: always
  type: int
cmd:
  description: The last command that ran.
  returned: always
  type: list
  elements: str
undone:
  description: Each migration taken back (or, in check mode, that would be), newest first, with its C(journal), C(counts) and C(steps).
  returned: always
  type: list
  elements: dict
left:
  description: What undo left alone, with the reason.
  returned: always
  type: list
  elements: str
error:
  description: tammig's message, when it failed.
  returned: on failure
  type: str
hint:
  description: What tammig says to do about it.
  returned: on failure
  type: str
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tammig.migration.plugins.module_utils.tammig import (
    EXIT_LEFT_ALONE, common_argument_spec, common_options, failure_message, listed,
    run_tammig)


def journal_count(target):
    """How many journals the target holds: an upper bound on the undos to run."""
    try:
        names = os.listdir(os.path.join(target, 'user', '.migration'))
    except OSError:
        return 0
    return sum(1 for name in names if name.endswith('.jsonl'))


def took_something(document):
    counts = document.get('counts') or {}
    return any(value for key, value in counts.items() if key != 'left_alone')


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        journal=dict(type='path'),
        all=dict(type='bool', default=True),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params

    args = ['undo', '--target', p['target']]
    if p['journal']:
        args += ['--journal', p['journal']]
    args += common_options(module)
    if module.check_mode:
        args.append('--dry-run')
    repeat = p['all'] and not p['journal'] and not module.check_mode

    # Each undo that takes a migration back whole removes its journal, so
    # the count only falls; the bound stops a journal that will not go.
    runs = journal_count(p['target']) + 1 if repeat else 1
    undone = []
    changed = False
    for _run in range(runs):
        rc, document, command = run_tammig(module, args)
        if document.get('kind') == 'undo' and document.get('status') != 'nothing-to-undo':
            undone.append(dict(journal=document.get('journal'), counts=document.get('counts'),
                               steps=document.get('steps') or []))
            changed = changed or (not module.check_mode and took_something(document))
        if rc != 0 or document.get('status') != 'done':
            break
    if module.check_mode:
        changed = any(took_something(run) for run in undone)

    result = dict(changed=changed, cmd=command, exit_code=rc, status=document.get('status'),
                  undone=undone, left=document.get('left') or [])
    if module._diff:
        result['diff'] = dict(prepared=''.join(
            '%s %s\n' % (step.get('action'), step.get('what'))
            for run in undone for step in run['steps']))
    if rc != 0:
        details = ''
        if rc == EXIT_LEFT_ALONE:
            details = 'Left alone: %s' % listed(result['left'])
        module.fail_json(msg=failure_message(document, rc, details),
                         error=document.get('error'), hint=document.get('hint'), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
