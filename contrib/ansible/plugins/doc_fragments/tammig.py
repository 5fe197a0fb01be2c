# -*- coding: utf-8 -*-
# Copyright: 2026 Seed deffbcea maintainers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options every module of the collection shares.
    DOCUMENTATION = r'''
options:
  owner:
    description:
      - The user (C(USER) or C(USER:GROUP)) that tammig acts as when it runs as root. Without it, a
        root tammig acts as the target installation's owner and refuses a target owned by root.
    type: str
  tammig:
    description: The tammig executable, a path or a name looked up on C(PATH).
    type: path
    default: tammig
'''
