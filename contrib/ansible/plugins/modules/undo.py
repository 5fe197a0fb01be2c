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
  - Runs C(tammig undo --all --json) on the managed host, which takes back every migration the
    target's journals hold, newest first, and leaves the target as it was before it was migrated.
    A target without a journal is reported as not changed, so the task can run again and again.
  - Files, profile entries and modes changed since a migration are left alone; the task then fails,
    naming them, unless I(keep_changed) is set. Running the task again goes on where it stopped.
  - In check mode tammig predicts the whole undo, every journal newest first, each seeing what the
    newer ones would have taken back, and changes nothing.
  - In diff mode the steps undo takes (or would take) are shown.
options:
  target:
    description: The installation the migrations went into.
    type: path
    required: true
    aliases: [dest]
  journal:
    description: Take back only the migration of this journal, not all of them.
    type: path
  all:
    description:
      - Take back every migration the target's journals hold, newest first; with C(false), only the
        newest one. Ignored when I(journal) is given.
    type: bool
    default: true
  keep_changed:
    description:
      - Keep what was changed since the migration as it is. Undo leaves such files, entries and modes
        alone either way; with C(true) that is no failure, the task passes with a warning naming them,
        and a rerun, which finds them alone again, changes nothing.
      - The journal stays, with what was left; M(tammig.migration.forget) removes it once the
        target is to stay as it is.
    type: bool
    default: false
  changes:
    description:
      - How much of the undo the result holds. With C(summary), the counts of each migration taken
        back in RV(undone) and what was left alone in RV(left). With C(full), also every step in
        RV(steps).
    type: str
    choices: [summary, full]
    default: summary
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
    details: tammig's dry run of the whole undo, which changes nothing.
  diff_mode:
    support: full
    details: The steps undo takes, or in check mode would take.
  platform:
    support: full
    platforms: posix
author:
  - Seed deffbcea maintainers (@maintainers)
seealso:
  - module: tammig.migration.migrate
  - module: tammig.migration.forget
'''

EXAMPLES = r'''
- name: Take Jane's migrations back
  tammig.migration.undo:
    target: /home/jane/tamberlyne6

- name: Take them back, keeping what Jane changed since
  tammig.migration.undo:
    target: /home/jane/tamberlyne6
    keep_changed: true

- name: Take back only the newest migration
  tammig.migration.undo:
    target: /home/jane/tamberlyne6
    all: false
'''

RETURN = r'''
status:
  description: The outcome of the whole undo, for example C(done), C(nothing-to-undo) or C(left-alone).
  returned: always
  type: str
  sample: nothing-to-undo
exit_code:
  description: tammig's exit code.
  returned: always
  type: int
cmd:
  description: The command that ran.
  returned: always
  type: list
  elements: str
undone:
  description: Each migration taken back (or, in check mode, that would be), newest first, with its C(journal), C(counts) and what it C(left) alone.
  returned: always
  type: list
  elements: dict
counts:
  description:
    - What was (or would be) taken back in all, by kind (C(removed), C(restored), C(modes), C(directories),
      C(profiles), C(profile_entries), C(left_alone)).
  returned: always
  type: dict
left:
  description: What undo left alone, with the reason.
  returned: always
  type: list
  elements: str
steps:
  description: Every step, with C(action) and C(what).
  returned: with I(changes=full)
  type: list
  elements: dict
error:
  description: tammig's message, when it failed.
  returned: on failure
  type: str
hint:
  description: What tammig says to do about it, in its own words (the task's message says it in the module's).
  returned: on failure
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tammig.migration.plugins.module_utils.tammig import (
    EXIT_LEFT_ALONE, common_argument_spec, common_options, failure_message, listed,
    run_tammig)

OPTIONS = {
    '--force': 'force: true', '--dry-run': 'check mode', '--target': 'target',
    '--journal': 'journal', '--owner': 'owner', '--all': 'all: true',
}


def took_something(counts):
    return any(value for key, value in (counts or {}).items() if key != 'left_alone')


def left_alone_message(left, check_mode):
    return ('Undo %s %d %s of the migration alone: %s. Run the task again once %s as '
            'the migration left %s, or gone; or keep %s as %s with keep_changed: true.'
            % ('would leave' if check_mode else 'left', len(left),
               'change' if len(left) == 1 else 'changes', listed(left),
               'it is' if len(left) == 1 else 'these are', 'it' if len(left) == 1 else 'them',
               'it' if len(left) == 1 else 'them', 'it is' if len(left) == 1 else 'they are'))


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        journal=dict(type='path'),
        all=dict(type='bool', default=True),
        keep_changed=dict(type='bool', default=False),
        changes=dict(type='str', choices=['summary', 'full'], default='summary'),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params

    args = ['undo', '--target', p['target']]
    if p['journal']:
        args += ['--journal', p['journal']]
    elif p['all']:
        args.append('--all')
    args += common_options(module)
    if module.check_mode:
        args.append('--dry-run')

    rc, document, command = run_tammig(module, args)
    left = document.get('left') or []
    counts = document.get('counts') or {}
    steps = document.get('steps') or []
    if 'journals' in document:
        undone = [dict(journal=j.get('journal'), counts=j.get('counts'), left=j.get('left') or [])
                  for j in document['journals']]
    elif document.get('kind') == 'undo' and document.get('journal'):
        undone = [dict(journal=document['journal'], counts=counts, left=left)]
    else:
        undone = []
    result = dict(changed=took_something(counts), cmd=command, exit_code=rc,
                  status=document.get('status'), undone=undone, counts=counts, left=left)
    if p['changes'] == 'full':
        result['steps'] = steps
    if module._diff:
        result['diff'] = dict(prepared=''.join(
            '%s %s\n' % (step.get('action'), step.get('what')) for step in steps))
    for key in ('error', 'hint'):
        if document.get(key):
            result[key] = document[key]

    if rc == EXIT_LEFT_ALONE and p['keep_changed']:
        module.warn('kept as changed since the migration: %s' % listed(left))
    elif rc == EXIT_LEFT_ALONE:
        module.fail_json(msg=left_alone_message(left, module.check_mode), **result)
    elif rc != 0:
        module.fail_json(msg=failure_message(document, rc, OPTIONS), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
