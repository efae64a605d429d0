"""`launcher-bundle create` and add_launcher_bundle lay out the same bundle,
byte for byte, for the same arguments: the two bundles of tests/kit/,
made again by the tool and compared file by file."""

import os
import plistlib
import tempfile
import unittest
from ctest_environment import required

import bundle_checks as checks
from tool_harness import LAUNCHER, run_tool, tree_of

BUNDLE_TEST_DIR = os.fsencode(required("BUNDLE_TEST_DIR"))

# The arguments of tests/kit/test_bundles.cmake, spelled out byte by byte.
BUNDLES = [
    (
        "Tom's Korvane & Söhne",
        [
            "--program-dir",
            BUNDLE_TEST_DIR + b"/program dir;\xc3\xa4 \xe9",
            "--identifier",
            "org.korvane.bundle-test",
            "--version",
            "2.5.1",
            "--icon",
            required("BUNDLE_ICON"),
        ],
    ),
    # The identifier left to its default; CMake's version default is the
    # project's, the tool's 1.0.0, so it is given.
    ("Plain", ["--program-dir", "/nonexistent/plain", "--version", required("LAUNCHER_PROJECT_VERSION")]),
]


class SameTreeTest(unittest.TestCase):
    def test_tool_and_cmake_lay_out_identical_files(self):
        for name, arguments in BUNDLES:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                made = os.path.join(os.fsencode(scratch), os.fsencode(name + ".app"))
                result = run_tool("create", made, "--launcher", LAUNCHER, *arguments)
                self.assertEqual(result.returncode, 0, result)
                by_tool = tree_of(made)
                by_cmake = tree_of(os.path.join(BUNDLE_TEST_DIR, os.fsencode(name + ".app")))
                self.assertEqual(sorted(by_tool), sorted(by_cmake))
                for entry, (content, mode) in by_cmake.items():
                    with self.subTest(entry=entry):
                        self.assertTrue(by_tool[entry][0] == content, f"{entry!r} differs")
                        self.assertEqual(by_tool[entry][1], mode, f"{entry!r}: mode")
                plist = checks.read_plist(os.path.join(made, b"Contents", b"Info.plist"))
                self.assertEqual(plist["CFBundleExecutable"], name)
                self.assertEqual(
                    checks.typed(plist),
                    checks.typed(
                        checks.read_plist(
                            os.path.join(
                                BUNDLE_TEST_DIR, os.fsencode(name + ".app"), b"Contents", b"Info.plist"
                            )
                        )
                    ),
                )

    def test_info_plist_lists_the_architectures_of_the_launcher_it_copies(self):
        # A universal macOS launcher's header, x86_64 named first, then a
        # whole thin header for each slice (64-bit magic and CPU, no load
        # command): nothing damaged to warn of.
        header = bytes.fromhex("cafebabe00000002") + bytes.fromhex(
            "01000007" "00000003" "00001000" "00000020" "0000000c"
        )
        header += bytes.fromhex("0100000c" "00000000" "00002000" "00000020" "0000000e")

        def thin(cpu):
            return bytes.fromhex("cffaedfe") + bytes.fromhex(cpu)[::-1] + bytes(24)

        with tempfile.TemporaryDirectory() as scratch:
            scratch = os.fsencode(scratch)
            universal = os.path.join(scratch, b"launcher")
            with open(universal, "wb") as f:
                f.write(header + bytes(0x1000 - len(header)) + thin("01000007") + bytes(0x1000 - 32))
                f.write(thin("0100000c"))
            made = os.path.join(scratch, b"Two.app")
            result = run_tool("create", made, "--program-dir", "/opt/two", "--launcher", universal)
            self.assertEqual(result.returncode, 0, result)
            with open(os.path.join(made, b"Contents", b"Info.plist"), "rb") as f:
                plist = plistlib.load(f)
            self.assertEqual(plist["LSArchitecturePriority"], ["arm64", "x86_64"])
            self.assertNotIn(b"damaged", result.stderr)
            # A table cut short lists nothing rather than the entries left,
            # and create says the launcher is damaged.
            cut = os.path.join(scratch, b"cut")
            with open(cut, "wb") as f:
                f.write(header[: 8 + 20 + 10])
            made = os.path.join(scratch, b"Cut.app")
            result = run_tool("create", made, "--program-dir", "/opt/two", "--launcher", cut)
            self.assertEqual(result.returncode, 0, result)
            with open(os.path.join(made, b"Contents", b"Info.plist"), "rb") as f:
                self.assertNotIn("LSArchitecturePriority", plistlib.load(f))
            self.assertIn(
                b'launcher-bundle: warning: the launcher "' + cut + b'" is a damaged Mach-O file '
                b"(the universal header is cut short at byte 38): a Mac refuses to start it, "
                b"and the bundle's Info.plist names no architecture; copy it again from the release archive",
                result.stderr,
            )


if __name__ == "__main__":
    unittest.main()
