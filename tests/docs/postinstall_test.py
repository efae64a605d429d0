"""The post-install script of docs/installing.md, as the Installer runs it:
taken from the document, put in a package's scripts directory beside the
launcher-bundle it calls, run with the Installer's four arguments against a
staged install, from a directory of its own and with no launcher-bundle on
PATH."""

import os
import shutil
import subprocess
import tempfile
import unittest

from doc_examples import blocks_of
from ctest_environment import required

SOURCE = required("LAUNCHER_SOURCE_DIR")
TOOL = required("LAUNCHER_BUNDLE")
LAUNCHER = required("LAUNCHER")
DOCUMENT = "docs/installing.md"
SCRIPT_FILE = "pkg/scripts/postinstall"
RUN_TIMEOUT = 30
HAND_OVER_STATUS = 23  # what the staged korvane exits with; the launcher never does


def postinstall_script():
    with open(os.path.join(SOURCE, DOCUMENT), encoding="utf-8") as f:
        blocks = [b for b in blocks_of(DOCUMENT, f.read()) if b.attributes.get("file") == SCRIPT_FILE]
    if len(blocks) != 1:
        raise AssertionError(f"{DOCUMENT} holds {len(blocks)} blocks marked file={SCRIPT_FILE}, not one")
    return blocks[0].text


class PostinstallTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="postinstall-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        # The package's scripts, as the Installer unpacks them somewhere of its own.
        self.scripts = os.path.join(self.root, "installer-tmp", "Scripts")
        os.makedirs(self.scripts)
        self.script = os.path.join(self.scripts, "postinstall")
        with open(self.script, "w", encoding="utf-8") as f:
            f.write(postinstall_script())
        os.chmod(self.script, 0o755)
        shutil.copy2(TOOL, os.path.join(self.scripts, "launcher-bundle"))
        # The payload, installed below the install location.
        self.location = os.path.join(self.root, "Volumes", "Other Disk")
        self.app = os.path.join(self.location, "Applications", "Korvane.app")
        self.program_dir = os.path.join(self.location, "opt", "korvane")
        os.makedirs(os.path.dirname(self.app))
        made = subprocess.run(
            [
                TOOL,
                "create",
                self.app,
                "--program-dir",
                "/opt/korvane",
                "--launcher",
                LAUNCHER,
                "--identifier",
                "org.example.korvane",
            ],
            capture_output=True,
            timeout=RUN_TIMEOUT,
        )
        self.assertEqual(made.returncode, 0, made)
        os.makedirs(self.program_dir)
        with open(os.path.join(self.program_dir, "korvane"), "w") as f:
            f.write(f"#!/bin/sh\nexit {HAND_OVER_STATUS}\n")
        os.chmod(os.path.join(self.program_dir, "korvane"), 0o755)
        self.launcher_target = os.path.join(self.app, "Contents", "Resources", "launcher-target")

    def run_postinstall(self, location):
        # The Installer's arguments: the package, the install location, the
        # target volume, the root of the running system.
        cwd = os.path.join(self.root, "installer-tmp")
        return subprocess.run(
            ["/bin/sh", self.script, os.path.join(self.root, "Korvane.pkg"), location, self.location, "/"],
            cwd=cwd,
            env={"PATH": "/usr/bin:/bin"},
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=RUN_TIMEOUT,
        )

    def read_target(self):
        with open(self.launcher_target, "rb") as f:
            return f.read()

    def test_points_the_staged_bundle_at_the_staged_program(self):
        for location in (self.location, self.location + "/"):
            with self.subTest(location=location):
                result = self.run_postinstall(location)
                self.assertEqual((result.returncode, result.stderr), (0, b""), result)
                self.assertEqual(self.read_target(), os.fsencode(self.program_dir) + b"\n")
                launch = subprocess.run(
                    [os.path.join(self.app, "Contents", "MacOS", "Korvane")],
                    cwd="/",
                    env={"PATH": "/usr/bin:/bin"},
                    capture_output=True,
                    timeout=RUN_TIMEOUT,
                )
                self.assertEqual(launch.returncode, HAND_OVER_STATUS, launch)

    def test_a_failure_stops_the_script_and_keeps_the_bundle(self):
        os.remove(os.path.join(self.program_dir, "korvane"))
        before = self.read_target()
        result = self.run_postinstall(self.location)
        self.assertEqual(result.returncode, 65, result)
        self.assertIn(b"launcher-bundle: the program directory", result.stderr)
        self.assertEqual(self.read_target(), before)

    def test_the_script_uses_no_launcher_bundle_but_the_one_beside_it(self):
        os.remove(os.path.join(self.scripts, "launcher-bundle"))
        result = self.run_postinstall(self.location)
        self.assertNotEqual(result.returncode, 0, result)
        self.assertEqual(self.read_target(), b"/opt/korvane\n")


if __name__ == "__main__":
    unittest.main()
