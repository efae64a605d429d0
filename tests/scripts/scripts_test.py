"""The project's scripts as a user meets them: script/macos when npm fails
(npm's own line first, then what it means), and the list of skipped tests
that script/test ends with; and the helper that finds the test classes ctest
registers, with every class of the suite's files registered."""

import contextlib
import html
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
from ctest_environment import required
from test_classes import test_classes
from macos import run_cross_build

SOURCE = required("LAUNCHER_SOURCE_DIR")
DRIVER = os.path.join(SOURCE, "cmake", "macos", "zig_driver.py")


def ask_driver(question):
    """What the compiler driver, which holds the cross toolchain's facts, says."""
    return subprocess.run(
        [sys.executable, DRIVER, question], check=True, capture_output=True, text=True
    ).stdout.split()


LLVM_TOOLS = tuple(ask_driver("--print-llvm-tools"))
ZIG_VERSION = ask_driver("--print-zig-version")[0]


class ScriptMacosNpmTest(unittest.TestCase):
    # (npm's error code, its last line, a piece of the advice that must follow it)
    ROWS = [
        (
            "SELF_SIGNED_CERT_IN_CHAIN",
            "self-signed certificate in certificate chain",
            "npm does not trust the TLS certificate it was shown (SELF_SIGNED_CERT_IN_CHAIN)",
        ),
        (
            "UNABLE_TO_GET_ISSUER_CERT_LOCALLY",
            "unable to get local issuer certificate",
            "NODE_EXTRA_CA_CERTS=",
        ),
        (
            "EINTEGRITY",
            "sha512-... integrity checksum failed",
            "hash differs from the one pinned in cmake/macos/zig/package-lock.json",
        ),
        (
            "ENOTFOUND",
            "getaddrinfo ENOTFOUND example.invalid",
            "npm could not reach its registry (ENOTFOUND)",
        ),
        ("E404", "404 Not Found", "has no such package (E404)"),
        ("EWHATEVER", "something else", "(EWHATEVER): npm's message is above"),
    ]

    def setUp(self):
        missing = [t for t in ("cmake", "make", "python3") + LLVM_TOOLS if shutil.which(t) is None]
        if missing:
            self.skipTest(f"{', '.join(missing)} not installed: run script/macos to install them")
        self.scratch = tempfile.mkdtemp(prefix="script-macos-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.bin = os.path.join(self.scratch, "bin")
        os.mkdir(self.bin)

    def fake_npm(self, code, last_line):
        with open(os.path.join(self.bin, "npm"), "w") as f:
            f.write(
                textwrap.dedent(
                    f"""\
                #!/bin/sh
                echo "npm ERR! code {code}" >&2
                echo "npm ERR! errno {code}" >&2
                echo "npm ERR! request to https://example.invalid/zig failed, reason: {last_line}" >&2
                echo "npm ERR! A complete log of this run can be found in: /nowhere" >&2
                exit 1
                """
                )
            )
        os.chmod(os.path.join(self.bin, "npm"), 0o755)

    def test_npm_s_own_line_then_the_advice(self):
        for code, last_line, advice in self.ROWS:
            with self.subTest(code):
                self.fake_npm(code, last_line)
                env = {
                    "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                    "HOME": self.scratch,
                    "XDG_CACHE_HOME": os.path.join(self.scratch, "cache"),
                }
                result = subprocess.run(
                    [os.path.join(SOURCE, "script", "macos")],
                    env=env,
                    capture_output=True,
                    text=True,
                    timeout=120,
                    stdin=subprocess.DEVNULL,
                )
                self.assertEqual(result.returncode, 1, result)
                own = result.stderr.find(
                    f"npm ERR! request to https://example.invalid/zig failed, reason: {last_line}"
                )
                said = result.stderr.find(advice)
                self.assertGreaterEqual(own, 0, result.stderr)
                self.assertGreater(said, own, result.stderr)
                self.assertNotIn("no network, or its hash differs", result.stderr)
                self.assertEqual(
                    os.listdir(os.path.join(self.scratch, "cache", "korvane-launcher")),
                    [],
                    "a failed install leaves nothing that looks installed",
                )


class MacosPresetTest(unittest.TestCase):
    def test_a_missing_toolchain_stops_the_configure_step_after_its_list(self):
        # The macos preset's configure step, with zig named where there is none.
        with tempfile.TemporaryDirectory() as scratch:
            env = dict(os.environ, LAUNCHER_ZIG=os.path.join(scratch, "no-zig"))
            result = subprocess.run(
                [
                    required("CMAKE_COMMAND"),
                    "-S",
                    SOURCE,
                    "-B",
                    os.path.join(scratch, "build"),
                    "--toolchain",
                    os.path.join(SOURCE, "cmake", "macos", "toolchain.cmake"),
                    "-DCMAKE_OSX_ARCHITECTURES=arm64;x86_64",
                    "-DCMAKE_BUILD_TYPE=Release",
                ],
                env=env,
                capture_output=True,
                text=True,
                timeout=120,
            )
        self.assertNotEqual(result.returncode, 0, result)
        self.assertIn(
            f"missing: zig {ZIG_VERSION} at " + env["LAUNCHER_ZIG"], " ".join(result.stderr.split())
        )
        after = result.stderr.split("Run script/macos to install what is missing.", 1)
        self.assertEqual(len(after), 2, result.stderr)
        self.assertNotIn("CMake Error", after[1], result.stderr)


class SkippedTestsTest(unittest.TestCase):
    JUNIT = """\
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="t" tests="4" failures="0" disabled="0" skipped="1">
  <testcase name="macos.cross_build" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>missing: zig 0.11.0
The macOS cross toolchain is not installed: run script/macos to install it.
</system-out>
  </testcase>
  <testcase name="faults.Injected" status="run">
    <system-out>test_open (__main__.T.test_open) ... skipped 'strace is not installed (apt-get install strace)'
test_read (__main__.T.test_read) ... ok
  test_examples_run (__main__.E.test_examples_run) [docs/x.md:3] ... skipped "docs/x.md:3 not run: needs macOS's pkgbuild"
</system-out>
  </testcase>
  <testcase name="unit.rules" status="run">
    <system-out>[  SKIPPED ] Rules.NeedsRoot
[  SKIPPED ] Rules.NeedsRoot (0 ms)
[  SKIPPED ] 1 test, listed below:
</system-out>
  </testcase>
  <testcase name="unit.clean" status="run"><system-out>all good
</system-out></testcase>
</testsuite>
"""

    def list_of(self, junit):
        path = os.path.join(tempfile.mkdtemp(prefix="skipped-"), "junit.xml")
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        with open(path, "w") as f:
            f.write(junit)
        result = subprocess.run(
            [os.path.join(SOURCE, "script", "skipped-tests"), path],
            capture_output=True,
            text=True,
            timeout=30,
        )
        self.assertEqual((result.returncode, result.stderr), (0, ""), result)
        return result.stdout

    def test_each_skip_with_its_reason(self):
        self.assertEqual(
            self.list_of(self.JUNIT),
            textwrap.dedent(
                """\
            script/test: 4 skipped, with their reasons:
              macos.cross_build: The macOS cross toolchain is not installed: run script/macos to install it.
              faults.Injected test_open: strace is not installed (apt-get install strace)
              faults.Injected test_examples_run [docs/x.md:3]: docs/x.md:3 not run: needs macOS's pkgbuild
              unit.rules Rules.NeedsRoot: skipped by GoogleTest
            """
            ),
        )

    def test_a_skip_inside_the_cross_build_is_listed(self):
        # macos.cross_build runs a ctest of its own and passes: what that
        # one skipped must still reach the list, one line each.
        nested = """\
<testsuite>
  <testcase name="macos.emulated.arm64.CheckRowsTest" status="run">
    <system-out>test_rows (__main__.C.test_rows) [translocated] ... skipped 'no /var of its own: unshare says: x'
</system-out>
  </testcase>
  <testcase name="macos.frame_records" status="notrun"><skipped/><system-out>needs zig</system-out></testcase>
</testsuite>
"""
        scratch = tempfile.mkdtemp(prefix="nested-skips-")
        self.addCleanup(shutil.rmtree, scratch, True)
        path = os.path.join(scratch, "junit.xml")
        with open(path, "w") as f:
            f.write(nested)
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            run_cross_build.print_skips(SOURCE, path)
        outer = (
            '<testsuite><testcase name="macos.cross_build" status="run"><system-out>'
            + html.escape(printed.getvalue())
            + "</system-out></testcase></testsuite>"
        )
        self.assertEqual(
            self.list_of(outer),
            "script/test: 2 skipped, with their reasons:\n"
            "  macos.cross_build macos.emulated.arm64.CheckRowsTest [test_rows [translocated]]: "
            "no /var of its own: unshare says: x\n"
            "  macos.cross_build macos.frame_records [the whole test]: needs zig\n",
        )

    def test_nothing_skipped(self):
        self.assertEqual(
            self.list_of(
                '<testsuite><testcase name="a"><system-out>ok</system-out></testcase>' "</testsuite>"
            ),
            "script/test: no test was skipped\n",
        )


class TestRegistrationTest(unittest.TestCase):
    """Test classes are found, not listed: tests/test_classes.py picks the
    classes a file's tests run in, and the build registers every one."""

    # (row, source, the classes ctest must run)
    ROWS = [
        ("plain", "class A(unittest.TestCase):\n    def test_a(self): pass\n", ["A"]),
        (
            "in file order",
            "class B(TestCase):\n    def test_b(self): pass\n"
            "class A(TestCase):\n    def test_a(self): pass\n",
            ["B", "A"],
        ),
        (
            "base without tests left out",
            "class Base(unittest.TestCase):\n    def setUp(self): pass\n"
            "class A(Base):\n    def test_a(self): pass\n",
            ["A"],
        ),
        (
            "tests from a base of the file",
            "class Base(TestCase):\n    def test_shared(self): pass\n" "class A(Base):\n    pass\n",
            ["Base", "A"],
        ),
        (
            "through two bases",
            "class Root(TestCase):\n    def test_r(self): pass\n"
            "class Mid(Root):\n    x = 1\nclass A(Mid):\n    pass\n",
            ["Root", "Mid", "A"],
        ),
        (
            "helpers are not tests",
            "class Bundle:\n    def make(self): pass\n" "class Unmarked(Exception):\n    pass\n",
            [],
        ),
        (
            "a nested class is not run",
            "class A(TestCase):\n    class Inner(TestCase):\n" "        def test_i(self): pass\n",
            [],
        ),
        ("async test", "class A(IsolatedAsyncioTestCase):\n    async def test_a(self): pass\n", ["A"]),
        ("a cycle of names ends", "class A(B):\n    pass\nclass B(A):\n    pass\n", []),
    ]

    def test_the_classes_of_a_file(self):
        for row, source, expected in self.ROWS:
            with self.subTest(row):
                self.assertEqual(test_classes(source), expected)

    def test_every_test_class_of_the_suite_is_registered(self):
        listing = subprocess.run(
            [required("CTEST_COMMAND"), "--test-dir", required("LAUNCHER_BUILD_DIR"), "--show-only=json-v1"],
            capture_output=True,
            text=True,
            timeout=120,
            check=True,
        )
        registered = set()  # (file, class); class None: the whole file in one run
        for test in json.loads(listing.stdout)["tests"]:
            command = test.get("command", [])
            properties = {p["name"]: p["value"] for p in test.get("properties", [])}
            scripts = [arg for arg in command if arg.endswith(".py")]
            if scripts:
                after = command[command.index(scripts[0]) + 1 :]
                classes = [arg for arg in after if not arg.startswith("-")]
                registered.add((os.path.realpath(scripts[0]), classes[0] if classes else None))
            elif "unittest" in command:
                module, _, name = command[-1].partition(".")
                registered.add(
                    (os.path.realpath(os.path.join(properties["WORKING_DIRECTORY"], module + ".py")), name)
                )
        unregistered = []
        for folder, _, names in sorted(os.walk(os.path.join(SOURCE, "tests"))):
            directory = os.path.relpath(folder, os.path.join(SOURCE, "tests"))
            if directory == ".":
                continue
            # The cross build registers the files of tests/macos/ (macos.cross_build runs them);
            # this build only the driver's.
            for name in sorted(names):
                path = os.path.realpath(os.path.join(folder, name))
                if not name.endswith(".py") or (directory == "macos" and name != "driver_test.py"):
                    continue
                with open(path, encoding="utf-8") as f:
                    classes = test_classes(f.read())
                unregistered += [
                    f"tests/{directory}/{name} {c}"
                    for c in classes
                    if (path, c) not in registered and (path, None) not in registered
                ]
        self.assertEqual(
            unregistered,
            [],
            "never run: register the file with add_python_tests " "in its suite's CMakeLists.txt",
        )


if __name__ == "__main__":
    unittest.main()
