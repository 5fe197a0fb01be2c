#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Seed deffbcea maintainers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: forget
short_description: Keep tammig's migrations of a new Tamberlyne installation for good
version_added: "1.0.0"
description:
  - Runs C(tammig forget --json) on the managed host, which removes what the target's journals keep
    for undo, the journals, their secrets and kept files (the files the migrations replaced, the
    old profile with its mail password among them), once the migration is to stay.
  - Afterwards M(tammig.migration.undo) can no longer take those migrations back. The record that
    the target was migrated stays, so M(tammig.migration.migrate) still finds it migrated.
  - A target with nothing left to forget is reported as not changed, so the task can run again and
    again.
  - In check mode tammig says what it would remove, and removes nothing.
options:
  target:
    description: The installation the migrations went into.
    type: path
    required: true
    aliases: [dest]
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
    details: tammig's dry run, which says what would be removed.
  diff_mode:
    support: none
  platform:
    support: full
    platforms: posix
author:
  - Seed deffbcea maintainers (@maintainers)
seealso:
  - module: tammig.migration.migrate
  - module: tammig.migration.undo
'''

EXAMPLES = r'''
- name: The migration stays; remove what was kept to take it back
  tammig.migration.forget:
    target: /home/jane/tamberlyne6
'''

RETURN = r'''
status:
  description: tammig's outcome, C(done) or C(nothing-to-forget).
  returned: always
  type: str
  sample: done
exit_code:
  description: tammig's exit code.
  returned: always
  type: int
cmd:
  description: The command that ran.
  returned: always
  type: list
  elements: str
journals:
  description: Each journal removed (or, in check mode, that would be), with C(journal), C(secrets), C(kept_files), C(kept_bytes) and C(error).
  returned: when tammig got as far
  type: list
  elements: dict
kept_files:
  description: How many kept files went.
  returned: when tammig got as far
  type: int
kept_bytes:
  description: Their size in bytes.
  returned: when tammig got as far
  type: int
error:
  description: tammig's message, when it failed.
  returned: on failure
  type: str
hint:
  description: What tammig says to do about it, in its own words.
  returned: on failure
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tammig.migration.plugins.module_utils.tammig import (
    common_argument_spec, common_options, failure_message, run_tammig)

OPTIONS = {'--force': 'force: true', '--dry-run': 'check mode', '--target': 'target', '--owner': 'owner'}


def main():
    module = AnsibleModule(argument_spec=common_argument_spec(), supports_check_mode=True)
    args = ['forget', '--target', module.params['target']] + common_options(module)
    if module.check_mode:
        args.append('--dry-run')

    rc, document, command = run_tammig(module, args)
    journals = document.get('journals') or []
    if module.check_mode:
        changed = document.get('status') == 'done' and bool(journals)
    else:
        changed = bool(document.get('changed'))
    result = dict(changed=changed, cmd=command, exit_code=rc, status=document.get('status'),
                  journals=journals)
    for key in ('kept_files', 'kept_bytes', 'error', 'hint'):
        if key in document:
            result[key] = document[key]
    if rc != 0:
        module.fail_json(msg=failure_message(document, rc, OPTIONS), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
