# -*- coding: utf-8 -*-
# Copyright: 2026 Seed deffbcea maintainers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""Running tammig with --json and reading the one document it prints.

Shared by the collection's modules. tammig prints exactly one JSON
document on stdout whatever the outcome, so everything a module reports
comes from that document; the exit code is taken from the process, the
document's own exit_code only confirms it.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re

# How many examples a message or a summary result shows of a long list.
MESSAGE_ITEMS = 5
SUMMARY_ITEMS = 20

# Exit codes that carry a meaning of their own for the modules.
EXIT_INCOMPLETE = 6
EXIT_LEFT_ALONE = 5

HIDDEN = '(hidden)'

# tammig's hints name its command-line options; a playbook author needs the
# module's. Each module says which of its options stand for which flags.
_FLAG = re.compile(r'`?(--[a-z][a-z-]*)(?: ([A-Z]+(?:\[:GROUP\])?|root)\b)?`?')
_COMMAND = re.compile(r'(?:\bthe same )?\btammig (undo|forget|migrate)((?: --?[a-z][a-z-]*(?: [^ ,;:()]*[^ ,;:().])?)*)')


def common_argument_spec():
    """The parameters every module of the collection takes."""
    return dict(
        target=dict(type='path', required=True, aliases=['dest']),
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


def in_module_words(text, options):
    """tammig's text with its commands and flags said as module options.

    options maps a flag (--force) to what stands for it in the module
    (force: true, or an option's name for a flag with a value); a flag the
    module has no option for stays as it is.
    "tammig undo --target X" becomes the undo module.
    """
    if not text:
        return text

    def command(match):
        return 'the tammig.migration.%s module' % match.group(1)

    def flag(match):
        said = options.get(match.group(1))
        if not said:
            return match.group(0)
        # A flag's value goes with its option: "--owner root" is "owner: root".
        if match.group(2) and ':' not in said:
            return '%s: %s' % (said, match.group(2))
        return said

    return _FLAG.sub(flag, _COMMAND.sub(command, text))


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


def listed(items, limit=MESSAGE_ITEMS):
    """Items for a message, the first few of them, and how many more."""
    shown = [str(item) for item in items[:limit]]
    if len(items) > limit:
        shown.append('and %d more' % (len(items) - limit))
    return '; '.join(shown)


def top_folder(path):
    """The folder a path lies in, two levels deep (user/work), for grouping."""
    return '/'.join((path or '?').split('/')[:2])


def causes(not_transferred):
    """What kept a run from placing things: by error, then by top folder.

    A list of dicts (error, folder, count), the largest first, so that one
    cause (an unwritable user/work) reads as one line however many files it
    stopped. A file below a folder that could not be made failed for that
    folder's reason ("No such file or directory" is only its consequence),
    so it counts under the folder's error.
    """
    errors = dict((item.get('path'), item.get('error') or 'unknown') for item in not_transferred)
    counts = {}
    for item in not_transferred:
        path = item.get('path') or '?'
        parts = path.split('/')
        error = errors.get(path, 'unknown')
        for depth in range(1, len(parts)):
            ancestor = '/'.join(parts[:depth])
            if ancestor in errors:
                error = errors[ancestor]
                break
        key = (error, top_folder(path))
        counts[key] = counts.get(key, 0) + 1
    return [dict(error=error, folder=folder, count=count)
            for (error, folder), count in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))]


def causes_text(not_transferred):
    """The causes as words: "Permission denied: 120 in user/work, 3 in user/basic"."""
    by_error = {}
    order = []
    for cause in causes(not_transferred):
        if cause['error'] not in by_error:
            order.append(cause['error'])
        by_error.setdefault(cause['error'], []).append('%d in %s' % (cause['count'], cause['folder']))
    return '; '.join('%s: %s' % (error, ', '.join(by_error[error])) for error in order)


def incomplete_text(document, would=False):
    """An incomplete run's message: its causes first, then a few examples."""
    items = document.get('not_transferred') or []
    paths = []
    seen = set()
    for item in items:
        if item.get('path') not in seen:
            seen.add(item.get('path'))
            paths.append('%s (%s)' % (item.get('path'), item.get('error')))
    return '%s %d %s (%s). For example: %s.' % (
        'The migration would be incomplete:' if would else 'The migration is incomplete:',
        len(items), 'item not transferred' if len(items) == 1 else 'items not transferred',
        causes_text(items), listed(paths))


def failure_message(document, rc, options, lead=''):
    """The task's message: lead (the causes, when the module knows them
    better), else tammig's message, then its hint, in module words."""
    error = lead or document.get('error') or 'tammig exited with %d (%s).' % (rc, document.get('status'))
    parts = [error]
    if document.get('hint'):
        # The first line only: what follows it lists items the result holds.
        parts.append(document['hint'].split('\n', 1)[0])
    return in_module_words(' '.join(part.strip() for part in parts), options)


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
