#!/usr/bin/env python3
"""The floor check fails on each kind of planted include and passes on the allowed ones."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check_floors.py")


def run_check(files):
    with tempfile.TemporaryDirectory() as src:
        for rel, text in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True)


class FloorCheck(unittest.TestCase):
    REFUSED = [
        # (file, include line, what the report names)
        ("desktop/vault/vault_commands.cpp", '#include "app/commands.h"', "higher floor"),
        ("base/text.h", '#include "shell/app.h"', "higher floor"),
        ("acl/tables.cpp", '#include "dispatch/args.h"', "higher floor"),
        ("plugins/fs.cpp", '#include "app/placeholders.h"', "higher floor"),
        ("shell/app.cpp", '#include "config/app_config.h"', "across"),
        ("config/app_dirs.cpp", '  #  include "shell/state_registry.h"', "across"),
        ("desktop/windows/tray.cpp", "#include <gtk/gtk.h>", "GTK"),
        ("dispatch/args.cpp", "#include <webkit2/webkit2.h>", "GTK"),
        ("base/net.cpp", "#include <gdk/gdk.h>", "GTK"),
        ("misc/thing.cpp", '#include "base/text.h"', "no floor"),
    ]
    ALLOWED = [
        ("desktop/os/linux/windows/frame.cpp", "#include <gtk/gtk.h>"),
        ("plugins/dialog.cpp", "#include <gtk/gtk.h>"),
        ("app/application.cpp", '#include "plugins/fs.h"'),
        ("main.cpp", '#include "app/application.h"'),
        ("desktop/vault/vault_commands.cpp", '#include "dispatch/dispatcher.h"'),
        ("desktop/vault/vault_commands.cpp", '#include "desktop/storage/atomic.h"'),
        ("acl/tables.cpp", '#include "shell/invoke.h"'),
        ("shell/app.cpp", "#include <glib.h>"),
        ("desktop/agent/run.cpp", '#include "local.h"'),
    ]

    def test_refused_includes_are_named_with_file_and_line(self):
        for rel, line, kind in self.REFUSED:
            with self.subTest(rel=rel, line=line):
                r = run_check({rel: "// first line\n" + line + "\n"})
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(rel + (":2:" if kind != "no floor" else ":"), r.stdout)
                self.assertIn(kind, r.stdout)

    def test_allowed_includes_pass(self):
        for rel, line in self.ALLOWED:
            with self.subTest(rel=rel, line=line):
                r = run_check({rel: line + "\n"})
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")

    def test_one_bad_include_among_good_files_fails(self):
        files = {rel: line + "\n" for rel, line in self.ALLOWED[:4]}
        files["desktop/workspace/write.cpp"] = '#include "base/text.h"\n#include "plugins/opener.h"\n'
        r = run_check(files)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.count("\n"), 1, r.stdout)
        self.assertIn("desktop/workspace/write.cpp:2:", r.stdout)


if __name__ == "__main__":
    unittest.main()
