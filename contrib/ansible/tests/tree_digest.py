# Copyright: 2026 Seed deffbcea maintainers
# SPDX-License-Identifier: GPL-3.0-or-later
"""Prints a digest of directory trees, or with --list their entries.

The digest covers every entry's relative path, type, mode, size,
modification time, link target and content, so that any write into the
tree (a file added, removed, touched or rewritten) changes it.
"""

import hashlib
import os
import stat
import sys


def entries(root):
    for top, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(top, name)
            yield os.path.relpath(path, root), os.lstat(path)


def digest(root):
    h = hashlib.sha256()
    st = os.lstat(root)
    h.update(('.\0%o\0%d\n' % (st.st_mode, st.st_mtime_ns)).encode())
    for rel, st in entries(root):
        h.update(('%s\0%o\0%d\0%d\n' % (rel, st.st_mode, st.st_size, st.st_mtime_ns)).encode())
        path = os.path.join(root, rel)
        if stat.S_ISLNK(st.st_mode):
            h.update(os.readlink(path).encode())
        elif stat.S_ISREG(st.st_mode):
            with open(path, 'rb') as f:
                h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()


def listing(root):
    return ['%s%s' % (rel, '/' if stat.S_ISDIR(st.st_mode) else '') for rel, st in entries(root)]


if __name__ == '__main__':
    if sys.argv[1] == '--list':
        print('\n'.join(listing(sys.argv[2])))
    else:
        print(' '.join(digest(root) for root in sys.argv[1:]))
