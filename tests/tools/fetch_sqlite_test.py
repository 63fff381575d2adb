#!/usr/bin/env python3
"""The SQLite fetch, when npm cannot reach the registry, says what failed and where npm's output is."""
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "third_party", "fetch-sqlite.sh")


class FetchSqlite(unittest.TestCase):
    def test_failed_npm_names_the_failure_and_its_log(self):
        with tempfile.TemporaryDirectory() as root:
            # A copy of the script, so that it works in its own folder and not in the checkout's.
            third_party = os.path.join(root, "third_party")
            os.makedirs(third_party)
            script = os.path.join(third_party, "fetch-sqlite.sh")
            shutil.copy(SCRIPT, script)
            bin_dir = os.path.join(root, "bin")
            os.makedirs(bin_dir)
            npm = os.path.join(bin_dir, "npm")
            with open(npm, "w") as f:
                f.write("#!/bin/sh\necho 'npm error code EAI_AGAIN' >&2\necho 'npm error request to the registry failed' >&2\nexit 1\n")
            os.chmod(npm, 0o755)
            env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin")
            run = subprocess.run(["bash", script], capture_output=True, text=True, env=env, timeout=60)
            self.assertNotEqual(run.returncode, 0)
            log = os.path.join(third_party, "sqlite", "npm-pack.log")
            self.assertIn("npm could not fetch better-sqlite3@", run.stderr)
            self.assertIn(log, run.stderr)
            with open(log) as f:
                self.assertIn("EAI_AGAIN", f.read())


if __name__ == "__main__":
    unittest.main()
