#!/usr/bin/env python3
"""The include checker on small trees, one fault each: it must name the
fault and fail, and pass a tree that keeps the rules."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_includes.py")

# A tree that keeps every rule: two platform rooms, an exported header, the
# storage library, and cli rooms in layers above core.
GOOD = {
    "platform/dir.h": "",
    "platform/store/store.h": "",
    "platform/store/file_ops.h": '#include "platform/store/store.h"\n',
    "platform/run/placement.h": '#include "platform/dir.h"\n',
    "platform/fs/dir.cpp": '#include "platform/run/placement.h"\n#include "platform/store/store.h"\n',
    "platform/fs/tests/dir_test.cpp": '#include "platform/dir.h"\n#include "tests/support/temp_dir.h"\n',
    "tests/support/temp_dir.h": "",
    "host/entry_points.h": "",
    "cli/core/error.h": "",
    "cli/text/format.h": '#include "cli/core/error.h"\n',
    "cli/undo/undo.cpp": '#include "cli/text/format.h"\n#include "platform/dir.h"\n',
    "cli/run/run.cpp": '#include "host/entry_points.h"\n#include "platform/store/store.h"\n',
    "cli/tests/undo_test.cpp": '#include "cli/undo/undo.cpp"\n#include "cli/run/run.cpp"\n',
}


def run(files):
    with tempfile.TemporaryDirectory() as tree:
        for path, text in files.items():
            full = os.path.join(tree, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECKER, tree], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


class CheckIncludes(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes(self):
        code, out = run(GOOD)
        self.assertEqual(code, 0, out)
        # The rooms by layer: core below text below undo.
        self.assertLess(out.index("cli/core"), out.index("cli/text"))
        self.assertLess(out.index("cli/text"), out.index("cli/undo"))

    def test_each_fault_is_named(self):
        cases = [
            ("a cycle between cli rooms",
             {"cli/core/error.h": '#include "cli/undo/undo.cpp"\n'},
             "cycle between the rooms cli/core, cli/text, cli/undo"),
            ("a cycle between platform rooms",
             {"platform/run/placement.h": '#include "platform/fs/anchor.h"\n',
              "platform/fs/anchor.h": ""},
             "cycle between the rooms platform/fs, platform/run"),
            ("the runtime's own header outside platform/",
             {"cli/run/run.cpp": '#include "platform/run/placement.h"\n'},
             "only platform/*.h and platform/store/store.h are for outside platform/"),
            ("the storage library's own header in another room",
             {"platform/fs/dir.cpp": '#include "platform/store/file_ops.h"\n'},
             "the storage library's own header, outside platform/store/"),
            ("an exported header that includes the runtime's own",
             {"platform/dir.h": '#include "platform/run/placement.h"\n'},
             "an exported header includes one of the runtime's own"),
            ("a test that reaches into another room",
             {"platform/fs/tests/dir_test.cpp": '#include "platform/run/placement.h"\n'},
             "a test of platform/fs includes the internals of platform/run"),
            ("code that includes a test's header",
             {"cli/text/format.h": '#include "tests/support/temp_dir.h"\n'},
             "code that is no test includes a test's header"),
            ("cli reaching into the plug-in",
             {"cli/run/run.cpp": '#include "tasks/views/view.h"\n', "tasks/views/view.h": ""},
             "cli/ reaches into the plug-in"),
        ]
        for what, change, message in cases:
            with self.subTest(what):
                files = dict(GOOD)
                files.update(change)
                code, out = run(files)
                self.assertEqual(code, 1, out)
                self.assertIn(message, out)


if __name__ == "__main__":
    unittest.main()
