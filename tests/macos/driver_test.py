"""cmake/macos/zig_driver.py called directly, with stand-ins for zig and
llvm-lipo that write down how they were called: several -arch without -o is
refused before anything runs, and a response file is read as the words it
holds, so that a universal link through @file stays universal. Needs neither
zig nor the macOS emulator."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from zig_driver import LLVM_LIPO

DRIVER = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "macos", "zig_driver.py"
)
TIMEOUT = 30

# Writes its arguments as one JSON line to $STANDIN_LOG and, where it is given
# an output, a file saying which tool made it. Plays zig ("zig c++ ...") and
# llvm-lipo ("-create -output OUT ..." or "IN -thin ARCH -output OUT").
STANDIN = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["STANDIN_LOG"], "a") as log:
    log.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + "\\n")
args = sys.argv[1:]
for flag in ("-o", "-output"):
    if flag in args:
        with open(args[args.index(flag) + 1], "w") as out:
            out.write(os.path.basename(sys.argv[0]) + " " + " ".join(args))
"""


class DriverTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="zig-driver-test-")
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name
        tools = os.path.join(self.root, "tools")
        os.mkdir(tools)
        for name in ("zig", LLVM_LIPO):
            path = os.path.join(tools, name)
            with open(path, "w") as f:
                f.write(STANDIN)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.root, "calls")
        self.env = {
            "PATH": tools + ":/usr/bin:/bin",
            "LAUNCHER_ZIG": os.path.join(tools, "zig"),
            "STANDIN_LOG": self.log,
            "HOME": self.root,
        }
        self.work = os.path.join(self.root, "work")
        os.mkdir(self.work)
        with open(os.path.join(self.work, "main.o"), "wb") as f:
            f.write(b"\xcf\xfa\xed\xfe thin object")

    def drive(self, *args):
        """The driver's status, its standard error and the calls it made."""
        done = subprocess.run(
            [sys.executable, DRIVER, "c++", *args],
            cwd=self.work,
            env=self.env,
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
        )
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = [json.loads(line) for line in f]
            os.remove(self.log)
        return done.returncode, done.stderr, calls

    def response_file(self, name, text):
        with open(os.path.join(self.work, name), "w") as f:
            f.write(text)
        return "@" + name

    def targets(self, calls):
        return [c[c.index("-target") + 1] for c in calls if c[0] == "zig"]

    def test_several_arch_without_an_output_are_refused(self):
        # (name, arguments); a response file counts as the words it holds.
        rows = [
            ("on the command line", ["-arch", "arm64", "-arch", "x86_64", "-c", "main.cpp"]),
            (
                "in a response file",
                [self.response_file("compile.rsp", "-arch arm64 -arch x86_64 -c main.cpp")],
            ),
        ]
        for name, args in rows:
            with self.subTest(name):
                status, stderr, calls = self.drive(*args)
                self.assertEqual(
                    (status, stderr), (2, "zig_driver: several -arch options need an output named with -o\n")
                )
                self.assertEqual(calls, [], "something ran before the refusal")

    def test_one_arch_or_one_file_per_run_needs_no_output(self):
        rows = [
            ("one -arch", ["-arch", "x86_64", "-c", "main.cpp"], ["x86_64-macos.11.0"]),
            (
                "preprocessing with two",
                ["-arch", "arm64", "-arch", "x86_64", "-E", "main.cpp"],
                ["aarch64-macos.11.0"],
            ),
        ]
        for name, args, targets in rows:
            with self.subTest(name):
                status, stderr, calls = self.drive(*args)
                self.assertEqual((status, stderr), (0, ""))
                self.assertEqual(self.targets(calls), targets)

    def test_a_universal_link_through_a_response_file_stays_universal(self):
        # (name, the driver's arguments, the output's name)
        words = "-arch arm64 -arch x86_64 -mmacosx-version-min=11.0 main.o -o"
        rows = [
            ("arguments given directly", [*words.split(), "app"], "app"),
            ("all in a response file", [self.response_file("link.rsp", words + " app")], "app"),
            (
                "a response file naming another, with a quoted name",
                [
                    self.response_file("outer.rsp", "@inner.rsp -o 'my app'"),
                    self.response_file("inner.rsp", "-arch arm64 -arch x86_64\nmain.o"),
                ],
                "my app",
            ),
        ]
        for name, args, output in rows:
            with self.subTest(name):
                status, stderr, calls = self.drive(*args)
                self.assertEqual((status, stderr), (0, ""))
                self.assertEqual(self.targets(calls), ["aarch64-macos.11.0", "x86_64-macos.11.0"])
                links = [c for c in calls if c[0] == "zig"]
                for link in links:
                    self.assertIn("main.o", link)
                    self.assertFalse([a for a in link if a.startswith("@")], link)
                    self.assertEqual(os.path.basename(link[link.index("-o") + 1]), output)
                    # Frame records in every slice, ahead of the caller's own options.
                    self.assertEqual(link[2:3], ["-fno-omit-frame-pointer"], link)
                slices = [link[link.index("-o") + 1] for link in links]
                lipo = [c for c in calls if c[0] == LLVM_LIPO]
                self.assertEqual(lipo, [[LLVM_LIPO, "-create", "-output", output, *slices]])
                with open(os.path.join(self.work, output)) as f:
                    self.assertTrue(
                        f.read().startswith(LLVM_LIPO + " -create"), "the output is not the joined one"
                    )


if __name__ == "__main__":
    unittest.main()
