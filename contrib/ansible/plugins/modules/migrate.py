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
  - In check mode tammig makes a dry run, which changes nothing; the result holds what the dry run
    says the real run would do. Its exit code is the real run's, so check mode fails where the real
    run would, an incomplete run included.
  - An incomplete migration (tammig's exit code 6, something could not be placed) fails the task
    with its causes, grouped by error and folder, unless I(allow_incomplete) is set. Running the
    task again once the cause is removed completes the migration.
options:
  source:
    description: The old installation's directory.
    type: path
    required: true
    aliases: [src]
  target:
    description: The new installation's directory. It must exist.
    type: path
    required: true
    aliases: [dest]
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
    description: Report an incomplete migration as a success, with a warning naming its causes.
    type: bool
    default: false
  changes:
    description:
      - How much of the run the result holds. With C(summary), the counts in RV(summary), the
        causes of what was not transferred in RV(causes), and the first 20 items of
        RV(not_transferred) and RV(skipped_files); RV(changes) is left out. With C(full), every
        file, folder, profile entry and removal in RV(changes), and every item not transferred or
        skipped.
      - A migration of many thousand files gives a result of megabytes with C(full), for every host.
    type: str
    choices: [summary, full]
    default: summary
  expect_owner:
    description:
      - The user, by name or number, whose rights tammig is expected to use. tammig still decides
        itself (as root, the target installation's owner, or I(owner)); when it decides otherwise,
        the task fails naming both, before anything is written.
      - Outside check mode this costs a dry run first, which reads both installations once more.
    type: str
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
seealso:
  - module: tammig.migration.undo
  - module: tammig.migration.forget
'''

EXAMPLES = r'''
- name: Carry Jane's data into the new installation
  tammig.migration.migrate:
    src: /home/jane/tamberlyne51
    dest: /home/jane/tamberlyne6
    expect_owner: jane

- name: A 5.0 installation with its own copy script, as Jane
  tammig.migration.migrate:
    source: /home/jane/tamberlyne50
    target: /home/jane/tamberlyne6
    source_version: Tamberlyne 5.0
    script: /etc/tammig/copyscript.ini
    owner: jane
    changes: full
  register: migration

- name: Show why some of it was not transferred
  ansible.builtin.debug:
    var: migration.causes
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
  description: The files, directories and profile entries the run changed (for a dry run, the ones it would change).
  returned: with I(changes=full), when tammig ran the migration
  type: dict
causes:
  description: What kept things from being placed, by error and top folder, the largest first, each with C(error), C(folder) and C(count).
  returned: when tammig ran the migration
  type: list
  elements: dict
  sample: [{error: Permission denied, folder: user/work, count: 120}]
not_transferred:
  description: What could not be placed, each with C(path), C(source), C(bytes), C(errno) and C(error); with I(changes=summary) the first 20.
  returned: when tammig ran the migration
  type: list
  elements: dict
skipped_files:
  description: What was left out on purpose or for want of a source, each with C(path), C(source) and C(reason); with I(changes=summary) the first 20.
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
  description: What tammig says to do about it, in its own words (the task's message says it in the module's).
  returned: on failure
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tammig.migration.plugins.module_utils.tammig import (
    EXIT_INCOMPLETE, SUMMARY_ITEMS, causes, common_argument_spec, common_options,
    failure_message, incomplete_text, profile_diff, run_tammig, summary_changes)

REPORTED = ('status', 'summary', 'changes', 'not_transferred', 'journal',
            'already_migrated', 'calculated_bytes', 'total_bytes', 'run_as', 'error', 'hint')

# tammig's flags in this module's words.
OPTIONS = {
    '--again': 'again: true', '--force': 'force: true', '--dry-run': 'check mode',
    '--source': 'source', '--target': 'target', '--script': 'script',
    '--source-version': 'source_version', '--owner': 'owner',
}


def would_change(document):
    """Whether the run that this dry run stands for would change the target."""
    if document.get('status') == 'already-migrated':
        return False
    if summary_changes(document):
        return True
    # A dry run that lists nothing still says what it would transfer.
    return bool(document.get('total_bytes') or document.get('calculated_bytes'))


def did_change(document):
    # A resumed run that could place nothing still keeps a journal of its
    # failures, and tammig counts that as a change; the installation holds
    # nothing new for its user, so the task reports none, and a rerun while
    # the cause remains is not changed.
    if document.get('status') == 'already-migrated' or not summary_changes(document):
        return False
    return bool(document.get('changed', True))


def owner_mismatch(document, expected, ran):
    """The message when tammig chose another user than the expected one."""
    run_as = document.get('run_as')
    if not expected or not run_as:
        return None
    if expected in (run_as.get('user'), str(run_as.get('uid'))):
        return None
    return ('tammig %s as %s (uid %s), not as the expected owner %s: it acts as the owner of the '
            'target installation, or as owner when that is given.%s'
            % ('ran' if ran else 'would run', run_as.get('user'), run_as.get('uid'), expected,
               '' if ran else ' Nothing was written.'))


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        source=dict(type='path', required=True, aliases=['src']),
        script=dict(type='path'),
        source_version=dict(type='str'),
        again=dict(type='bool', default=False),
        allow_incomplete=dict(type='bool', default=False),
        changes=dict(type='str', choices=['summary', 'full'], default='summary'),
        expect_owner=dict(type='str'),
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

    if p['expect_owner'] and not module.check_mode:
        # Whose rights tammig takes is known before it writes: a dry run
        # says, and a mismatch stops the task before the real run.
        rc, document, command = run_tammig(module, args + ['--dry-run'])
        mismatch = owner_mismatch(document, p['expect_owner'], ran=False)
        if mismatch:
            module.fail_json(msg=mismatch, changed=False, cmd=command, exit_code=rc,
                             status=document.get('status'), run_as=document.get('run_as'))
    if module.check_mode:
        args.append('--dry-run')

    rc, document, command = run_tammig(module, args)
    result = dict((key, document[key]) for key in REPORTED if key in document)
    not_transferred = document.get('not_transferred') or []
    skipped = document.get('skipped') or []
    # "skipped" would tell Ansible that the task itself was skipped.
    result.update(cmd=command, exit_code=rc, skipped_files=skipped, causes=causes(not_transferred))
    result['changed'] = would_change(document) if module.check_mode else did_change(document)
    if module._diff:
        result['diff'] = profile_diff(document)
    if p['changes'] == 'summary':
        result.pop('changes', None)
        result['not_transferred'] = not_transferred[:SUMMARY_ITEMS]
        result['skipped_files'] = skipped[:SUMMARY_ITEMS]

    mismatch = owner_mismatch(document, p['expect_owner'], ran=not module.check_mode)
    if mismatch:
        if module.check_mode:
            result['changed'] = False
        module.fail_json(msg=mismatch, **result)
    if rc == EXIT_INCOMPLETE and p['allow_incomplete']:
        module.warn(incomplete_text(document, module.check_mode))
    elif rc != 0:
        lead = incomplete_text(document, module.check_mode) if rc == EXIT_INCOMPLETE else ''
        module.fail_json(msg=failure_message(document, rc, OPTIONS, lead), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
