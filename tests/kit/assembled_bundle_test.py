"""The bundles that tests/kit/CMakeLists.txt assembles with
add_launcher_bundle: their tree, their Info.plist, the hand-over from the
launcher inside them, and their installation."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import bundle_checks as checks
from ctest_environment import required

TEST_DIR = os.fsencode(required("BUNDLE_TEST_DIR"))
# Those of the launcher the bundles get, none for this host's; the plist puts
# arm64 first.
ARCHITECTURES = [a for a in os.environ.get("BUNDLE_ARCHITECTURES", "").split(",") if a]

# Spelled out byte by byte, as tests/kit/CMakeLists.txt means them.
BUNDLES = [
    {
        "name": "Tom's Korvane & Söhne",
        "program_dir": TEST_DIR + b"/program dir;\xc3\xa4 \xe9",
        "identifier": "org.korvane.bundle-test",
        "version": "2.5.1",
        "icon": "korvane icon.icns",
    },
    {
        "name": "Plain",
        "program_dir": b"/nonexistent/plain",
        "identifier": "com.example.Plain",
        "version": required("LAUNCHER_PROJECT_VERSION"),
        "icon": None,
    },
]


def bundle_path(bundle, root=TEST_DIR):
    return os.path.join(root, os.fsencode(bundle["name"] + ".app"))


def contents(bundle, relative, root=TEST_DIR):
    return os.path.join(bundle_path(bundle, root), b"Contents", os.fsencode(relative))


class BundleTreeTest(unittest.TestCase):
    def test_holds_exactly_the_bundle_files(self):
        for bundle in BUNDLES:
            with self.subTest(bundle["name"]):
                self.assertEqual(
                    checks.entries(bundle_path(bundle).decode()),
                    checks.expected_entries(bundle["name"], bundle["icon"]),
                )

    def test_launcher_target_is_the_program_directory_and_one_lf(self):
        for bundle in BUNDLES:
            with self.subTest(bundle["name"]):
                self.assertEqual(
                    checks.read_bytes(contents(bundle, "Resources/launcher-target")),
                    bundle["program_dir"] + b"\n",
                )

    def test_pkginfo_says_application(self):
        for bundle in BUNDLES:
            with self.subTest(bundle["name"]):
                self.assertEqual(checks.read_bytes(contents(bundle, "PkgInfo")), b"APPL????")

    @unittest.skipIf(
        os.environ.get("BUNDLE_EXECUTABLE_BUILT_FROM_SOURCES") == "1",
        "each bundle's executable is a build of its own; tests/macos checks it",
    )
    def test_executable_is_the_launcher_build(self):
        launcher = checks.read_bytes(required("LAUNCHER"))
        for bundle in BUNDLES:
            with self.subTest(bundle["name"]):
                path = contents(bundle, "MacOS/" + bundle["name"])
                self.assertTrue(checks.read_bytes(path) == launcher, "not a copy of $LAUNCHER")
                self.assertTrue(os.stat(path).st_mode & stat.S_IXUSR)

    def test_icon_is_copied_unchanged(self):
        bundle = BUNDLES[0]
        self.assertEqual(
            checks.read_bytes(contents(bundle, "Resources/" + bundle["icon"])),
            checks.read_bytes(required("BUNDLE_ICON")),
        )


class InfoPlistTest(unittest.TestCase):
    def test_keys_values_and_types(self):
        for bundle in BUNDLES:
            with self.subTest(bundle["name"]):
                plist = checks.read_plist(contents(bundle, "Info.plist"))
                architectures = [a for a in ["arm64"] if a in ARCHITECTURES] + [
                    a for a in ARCHITECTURES if a != "arm64"
                ]
                expected = checks.expected_plist(
                    bundle["name"], bundle["identifier"], bundle["version"], bundle["icon"], architectures
                )
                self.assertEqual(checks.typed(plist), checks.typed(expected))


class HandOverTest(unittest.TestCase):
    """The launcher started by its path inside the bundle becomes the probe in
    the program directory that launcher-target names."""

    def test_hands_over_to_korvane_in_the_program_directory(self):
        bundle = BUNDLES[0]
        program_dir = bundle["program_dir"]
        target = program_dir + b"/korvane"
        macos = os.path.dirname(contents(bundle, "MacOS/" + bundle["name"]))
        executable = os.fsencode(bundle["name"])
        starts = [
            ("by its absolute path", os.path.join(macos, executable), TEST_DIR),
            ("by ./name from Contents/MacOS", b"./" + executable, macos),
        ]
        self.addCleanup(shutil.rmtree, program_dir, True)
        for how, command, cwd in starts:
            with self.subTest(how), tempfile.TemporaryDirectory() as probe_out:
                checks.put_probe(program_dir)
                process = checks.start_launcher([command], cwd, probe_out, probe_exit=42)
                out, err = process.communicate(timeout=20)
                self.assertEqual((process.returncode, out, err), (42, b"", b""))
                self.assertEqual(checks.probe_record(probe_out, "pid"), str(process.pid).encode())
                self.assertEqual(checks.probe_record(probe_out, "argv"), target + b"\0" + target + b"\0")
                self.assertEqual(checks.probe_record(probe_out, "cwd"), program_dir)


class InstallTest(unittest.TestCase):
    def test_install_puts_the_bundles_into_the_prefix(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(
                [
                    required("CMAKE_COMMAND"),
                    "--install",
                    required("LAUNCHER_BUILD_DIR"),
                    "--prefix",
                    prefix,
                    "--component",
                    "launcher-tests",
                ],
                check=True,
                stdout=subprocess.DEVNULL,
                timeout=60,
            )
            root = os.fsencode(prefix)
            for bundle in BUNDLES:
                with self.subTest(bundle["name"]):
                    built = bundle_path(bundle).decode()
                    installed = bundle_path(bundle, root).decode()
                    self.assertEqual(checks.entries(installed), checks.entries(built))
                    for entry in checks.entries(built):
                        if entry.endswith("/"):
                            continue
                        source, copy = os.path.join(built, entry), os.path.join(installed, entry)
                        self.assertTrue(
                            checks.read_bytes(copy) == checks.read_bytes(source),
                            entry + " differs from the built one",
                        )
                        self.assertEqual(
                            os.stat(copy).st_mode & 0o111, os.stat(source).st_mode & 0o111, entry
                        )


if __name__ == "__main__":
    unittest.main()
