#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Seed deffbcea maintainers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: installations
short_description: Find the old Tamberlyne installations below a directory
version_added: "1.0.0"
description:
  - Looks for old installations below I(path), a user's home directory say, as tammig knows them, that is
    directories that hold a profile C(tamlynerc) or a root storage file C(config/rootstg.scs).
  - Searches at most I(depth) levels below I(path), follows no symbolic link and looks into no
    hidden directory, so a new installation's C(user/.migration) journals are never taken for one.
  - Changes nothing; the same in check mode.
options:
  path:
    description: The directory to search below.
    type: path
    required: true
  depth:
    description: How many levels below I(path) an installation may lie; C(1) finds C(~/tamberlyne51) only.
    type: int
    default: 2
  exclude:
    description: Directories to leave out, and everything below them (the new installations, say).
    type: list
    elements: path
    default: []
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: It only reads.
  diff_mode:
    support: none
  platform:
    support: full
    platforms: posix
author:
  - Seed deffbcea maintainers (@maintainers)
seealso:
  - module: tammig.migration.migrate
'''

EXAMPLES = r'''
- name: Find Jane's old installations
  tammig.migration.installations:
    path: /home/jane
    exclude: [/home/jane/tamberlyne6]
  register: found
'''

RETURN = r'''
installations:
  description: The installations found, sorted.
  returned: always
  type: list
  elements: str
  sample: [/home/jane/tamberlyne51]
'''

import os

from ansible.module_utils.basic import AnsibleModule


def is_installation(directory):
    return (os.path.isfile(os.path.join(directory, 'tamlynerc'))
            or os.path.isfile(os.path.join(directory, 'config', 'rootstg.scs')))


def below(path, directory):
    return path == directory or path.startswith(directory.rstrip(os.sep) + os.sep)


def find(top, depth, exclude):
    found = []
    top = os.path.abspath(top)
    base = top.rstrip(os.sep).count(os.sep)
    for directory, subdirs, _names in os.walk(top):
        level = directory.rstrip(os.sep).count(os.sep) - base
        subdirs[:] = sorted(d for d in subdirs if not d.startswith('.')
                            and not any(below(os.path.join(directory, d), e) for e in exclude))
        if level >= depth:
            subdirs[:] = []
        if level >= 1 and is_installation(directory):
            found.append(directory)
            # An installation's own folders hold no other one.
            subdirs[:] = []
    return sorted(found)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type='path', required=True),
            depth=dict(type='int', default=2),
            exclude=dict(type='list', elements='path', default=[]),
        ),
        supports_check_mode=True,
    )
    p = module.params
    if not os.path.isdir(p['path']):
        module.exit_json(changed=False, installations=[])
    exclude = [os.path.abspath(e) for e in p['exclude']]
    module.exit_json(changed=False, installations=find(p['path'], p['depth'], exclude))


if __name__ == '__main__':
    main()
