# -*- coding: utf-8 -*-
# Copyright: 2026 Seed deffbcea maintainers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""Running tammig with --json and reading the one document it prints.

Shared by the migrate and undo modules. tammig prints exactly one JSON
document on stdout whatever the outcome, so everything a module reports
comes from that document; the exit code is taken from the process, the
document's own exit_code only confirms it.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

# What a failure message shows of a long list; the result holds all of it.
MESSAGE_ITEMS = 20

# Exit codes that carry a meaning of their own for the modules.
EXIT_INCOMPLETE = 6
EXIT_LEFT_ALONE = 5

HIDDEN = '(hidden)'


def common_argument_spec():
    """The parameters every module of the collection takes."""
    return dict(
        target=dict(type='path', required=True),
        owner=dict(type='str'),
        force=dict(type='bool', default=False),
        tammig=dict(type='path', default='tammig'),
    )


def tammig_binary(module):
    """The tammig executable: a path as given, else looked up on PATH."""
    name = module.params['tammig']
    if os.sep in name:
        if not os.access(name, os.X_OK):
            module.fail_json(msg='tammig is not an executable file: %s' % name)
        return name
    return module.get_bin_path(name, required=True)


def common_options(module):
    """The command-line options that follow from the common parameters."""
    args = []
    if module.params['owner']:
        args += ['--owner', module.params['owner']]
    if module.params['force']:
        args.append('--force')
    return args


def run_tammig(module, args):
    """Runs tammig with args (a list, never through a shell) and --json.

    Returns (rc, document, command). A run that prints no document (a
    tammig too old for --json on every outcome, or one that crashed) fails
    the task with what it printed instead.
    """
    command = [tammig_binary(module)] + list(args) + ['--json', '--quiet']
    rc, out, err = module.run_command(command, check_rc=False,
                                      environ_update={'LC_ALL': 'C.UTF-8'})
    try:
        document = json.loads(out)
    except ValueError:
        document = None
    if not isinstance(document, dict) or 'status' not in document:
        module.fail_json(msg='tammig printed no JSON document (exit code %d): %s'
                         % (rc, (err or out).strip() or 'no output'),
                         cmd=command, rc=rc, stdout=out, stderr=err)
    for warning in document.get('warnings') or []:
        module.warn('tammig: %s' % warning)
    return rc, document, command


def listed(items, describe=str):
    """Items for a message, the first MESSAGE_ITEMS of them, and how many more."""
    shown = [describe(item) for item in items[:MESSAGE_ITEMS]]
    if len(items) > MESSAGE_ITEMS:
        shown.append('and %d more' % (len(items) - MESSAGE_ITEMS))
    return '; '.join(shown)


def not_transferred_text(document):
    """The paths a run could not place, each once, with its first reason.

    A directory that cannot be made is tried again for each file meant for
    it, so one cause can fill the list with the same path.
    """
    reasons = {}
    for item in document.get('not_transferred') or []:
        reasons.setdefault(item.get('path'), item.get('error'))
    return listed(['%s (%s)' % (path, error) for path, error in reasons.items()])


def failure_message(document, rc, details=''):
    """tammig's message, what it names, and its hint, as one line."""
    parts = [document.get('error') or 'tammig exited with %d (%s).' % (rc, document.get('status'))]
    if details:
        parts.append(details + '.')
    if document.get('hint'):
        parts.append(document['hint'])
    return ' '.join(part.strip() for part in parts)


def summary_changes(document):
    """Whether a migrate document's counts or lists name any change."""
    summary = document.get('summary') or {}
    for group in ('added', 'replaced', 'removed'):
        if (summary.get(group) or {}).get('files'):
            return True
    if summary.get('directories'):
        return True
    entries = summary.get('profile_entries') or {}
    if entries.get('set') or entries.get('changed'):
        return True
    changes = document.get('changes') or {}
    return any(changes.get(kind) for kind in ('files', 'directories', 'profiles', 'removed'))


def _entry(profile, value):
    return '%s [%s] %s = %s' % (profile.get('file'), profile.get('group'), profile.get('key'),
                                HIDDEN if value is None else '"%s"' % value)


def profile_diff(document):
    """Ansible's before/after of the profile entries a migration writes.

    tammig gives null for both values of a secret key, and so the diff
    shows "(hidden)" on both sides, never a value.
    """
    profiles = (document.get('changes') or {}).get('profiles') or []
    before, after = [], []
    for profile in profiles:
        if profile.get('action') == 'changed':
            before.append(_entry(profile, profile.get('old')))
        after.append(_entry(profile, profile.get('value')))
    return dict(before_header='profile entries before', after_header='profile entries after',
                before=''.join(line + '\n' for line in before),
                after=''.join(line + '\n' for line in after))
