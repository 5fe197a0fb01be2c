#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Seed deffbcea maintainers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: migrate
short_description: Migrate a user's data from an old Tamberlyne installation into a new one
version_added: "1.0.0"
description:
  - Runs C(tammig migrate --json) on the managed host and reports what its JSON document says.
  - A target that already holds a completed migration from the same source with the same copy
    script is left as it is and reported as not changed, so the task can run again and again.
  - In check mode tammig makes a dry run, which changes nothing; the result holds the changes the
    dry run lists and the bytes it would transfer. Its exit code is the real run's, so check mode
    fails where the real run would, an incomplete run included.
  - In diff mode the profile entries the migration writes are shown as they were and as they are
    after; the values of secret keys (a mail password) are shown as C((hidden)), as tammig shows them.
  - An incomplete migration (tammig's exit code 6, something could not be placed) fails the task,
    naming each file not transferred, unless I(allow_incomplete) is set. Running the task again once
    the cause is removed completes the migration.
options:
  source:
    description: The old installation's directory.
    type: path
    required: true
  target:
    description: The new installation's directory. It must exist.
    type: path
    required: true
  script:
    description: The copy script naming the user folders to carry. Default is the one installed with tammig.
    type: path
  source_version:
    description: The old installation's name and version, for example C(Tamberlyne 5.0). tammig's default is C(Tamberlyne 5.1).
    type: str
  again:
    description: Migrate in full even into a target that is migrated already, or was migrated from another source or with another copy script.
    type: bool
    default: false
  force:
    description: Run past tammig's guard rails, its room check and a file system that cannot lock.
    type: bool
    default: false
  allow_incomplete:
    description: Report an incomplete migration as a success, with a warning naming the files not transferred.
    type: bool
    default: false
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - tammig.migration.tammig
attributes:
  check_mode:
    support: full
    details: tammig's dry run, which changes nothing and fails where the real run would.
  diff_mode:
    support: full
    details: The profile entries the migration writes, before and after; secret values read C((hidden)).
  platform:
    support: full
    platforms: posix
author:
  - Seed deffbcea maintainers (@maintainers)
notes:
  - Until tammig's dry run lists every change, check mode can only report the bytes it would
    transfer; I(changes) then stays empty.
'''

EXAMPLES = r'''
- name: Carry Jane's data into the new installation
  tammig.migration.migrate:
    source: /home/jane/tamberlyne51
    target: /home/jane/tamberlyne6

- name: A 5.0 installation with its own copy script, as Jane
  tammig.migration.migrate:
    source: /home/jane/tamberlyne50
    target: /home/jane/tamberlyne6
    source_version: Tamberlyne 5.0
    script: /etc/tammig/copyscript.ini
    owner: jane
  register: migration

- name: Show what was not transferred
  ansible.builtin.debug:
    var: migration.not_transferred
'''

RETURN = r'''
status:
  description: tammig's outcome, for example C(done), C(already-migrated) or C(incomplete).
  returned: always
  type: str
  sample: done
exit_code:
  description: tammig's exit code (not C(rc), which would make Ansible fail a task that I(allow_incomplete) lets pass).
  returned: always
  type: int
  sample: 0
cmd:
  description: The command that ran.
  returned: always
  type: list
  elements: str
summary:
  description: Counts and bytes of the files added, replaced, removed, skipped and not placed, the directories made and the profile entries set and changed.
  returned: when tammig ran the migration
  type: dict
changes:
  description: The files, directories and profile entries the run changed (for a dry run, the ones it lists).
  returned: when tammig ran the migration
  type: dict
not_transferred:
  description: What could not be placed, each with C(path), C(source), C(bytes), C(errno) and C(error).
  returned: when tammig ran the migration
  type: list
  elements: dict
skipped_files:
  description: What was left out on purpose or for want of a source, each with C(path), C(source) and C(reason).
  returned: when tammig ran the migration
  type: list
  elements: dict
journal:
  description: The journal of the migration, relative to the target; null for a dry run and when nothing changed.
  returned: when tammig ran the migration
  type: str
already_migrated:
  description: For C(status=already-migrated), the migration that made this run unneeded.
  returned: when tammig ran the migration
  type: dict
calculated_bytes:
  description: What tammig calculated it would transfer.
  returned: when tammig ran the migration
  type: int
total_bytes:
  description: The same as a 64-bit total, where the runtime gives one.
  returned: when tammig ran the migration
  type: int
run_as:
  description: Whose rights the run used (C(user), C(uid), C(gid)); C(switched) is true when tammig, run as root, became the target's owner.
  returned: when tammig got as far as choosing
  type: dict
error:
  description: tammig's message, when it failed.
  returned: on failure
  type: str
hint:
  description: What tammig says to do about it.
  returned: on failure
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tammig.migration.plugins.module_utils.tammig import (
    EXIT_INCOMPLETE, common_argument_spec, common_options, failure_message,
    not_transferred_text, profile_diff, run_tammig, summary_changes)

REPORTED = ('status', 'summary', 'changes', 'not_transferred', 'journal',
            'already_migrated', 'calculated_bytes', 'total_bytes', 'run_as', 'error', 'hint')


def would_change(document):
    """Whether the run that this dry run stands for would change the target."""
    if document.get('status') == 'already-migrated':
        return False
    if summary_changes(document):
        return True
    # A dry run that lists nothing still says what it would transfer.
    return bool(document.get('total_bytes') or document.get('calculated_bytes'))


def did_change(document):
    if 'changed' in document:
        return bool(document['changed'])
    return document.get('status') != 'already-migrated' and summary_changes(document)


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        source=dict(type='path', required=True),
        script=dict(type='path'),
        source_version=dict(type='str'),
        again=dict(type='bool', default=False),
        allow_incomplete=dict(type='bool', default=False),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params

    args = ['migrate', '--source', p['source'], '--target', p['target']]
    if p['script']:
        args += ['--script', p['script']]
    if p['source_version']:
        args += ['--source-version', p['source_version']]
    if p['again']:
        args.append('--again')
    args += common_options(module)
    if module.check_mode:
        args.append('--dry-run')

    rc, document, command = run_tammig(module, args)
    result = dict((key, document[key]) for key in REPORTED if key in document)
    # "skipped" would tell Ansible that the task itself was skipped.
    result.update(cmd=command, exit_code=rc, skipped_files=document.get('skipped') or [])
    result['changed'] = would_change(document) if module.check_mode else did_change(document)
    if module._diff:
        result['diff'] = profile_diff(document)

    if rc == EXIT_INCOMPLETE and p['allow_incomplete']:
        module.warn('the migration is incomplete, not transferred: %s'
                    % not_transferred_text(document))
    elif rc != 0:
        details = ''
        if rc == EXIT_INCOMPLETE:
            details = 'Not transferred: %s' % not_transferred_text(document)
        module.fail_json(msg=failure_message(document, rc, details), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
