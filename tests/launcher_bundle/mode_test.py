"""Modes are set, never taken from the umask: both routes to a bundle (the
tool's create, and add_launcher_bundle built and installed by a LANGUAGES NONE
project using the installed kit) give 0755 directories and executables and
0644 files, and the kit's own install is 0755/0644 too, whatever the umask of
the build, the install and the tool."""

import os
import stat
import subprocess
import tempfile
import unittest

from tool_harness import LAUNCHER, run_tool
from ctest_environment import required

UMASKS = (0o000, 0o002, 0o022, 0o077)
EXECUTABLES = {
    "libexec/korvane-launcher/launcher",
    "bin/launcher-bundle",
    "bin/launcher-check",
    "Contents/MacOS/Mode App",
}

CONSUMER_CMAKELISTS = """\
cmake_minimum_required(VERSION 3.25)
project(mode_consumer VERSION 1.2 LANGUAGES NONE)
find_package(korvane_launcher CONFIG REQUIRED)
add_launcher_bundle(NAME "Mode App" PROGRAM_DIR "/opt/mode app" IDENTIFIER org.example.mode-app)
"""


def under_umask(mask, *command):
    def child_setup():
        os.umask(mask)

    result = subprocess.run(
        [os.fsencode(c) for c in command],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        preexec_fn=child_setup,
        timeout=120,
    )
    if result.returncode != 0:
        raise AssertionError(f"{command} failed:\n{result.stdout[-4000:].decode(errors='replace')}")


def modes_of(root, executables):
    """{relative path: (mode, expected mode)} for every entry below root;
    root itself is listed as "."."""
    found = {".": (stat.S_IMODE(os.lstat(root).st_mode), 0o755)}
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, root)
            info = os.lstat(path)
            if stat.S_ISDIR(info.st_mode):
                expected = 0o755
            else:
                bundle_relative = relative.split(".app/", 1)[-1]
                expected = 0o755 if relative in executables or bundle_relative in executables else 0o644
            found[relative] = (stat.S_IMODE(info.st_mode), expected)
    return found


class ModeTest(unittest.TestCase):
    maxDiff = None

    def test_both_routes_give_fixed_modes_under_every_umask(self):
        cmake = required("CMAKE_COMMAND")
        for mask in UMASKS:
            with self.subTest(umask=f"{mask:03o}"), tempfile.TemporaryDirectory() as scratch:
                os.chmod(scratch, 0o755)
                kit = os.path.join(scratch, "kit")
                source = os.path.join(scratch, "source")
                build = os.path.join(scratch, "build")
                installed = os.path.join(scratch, "installed")
                os.mkdir(source)
                with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
                    f.write(CONSUMER_CMAKELISTS)
                under_umask(mask, cmake, "--install", required("LAUNCHER_BUILD_DIR"), "--prefix", kit)
                under_umask(
                    mask,
                    cmake,
                    "-S",
                    source,
                    "-B",
                    build,
                    "-G",
                    required("TEST_GENERATOR"),
                    "-DCMAKE_PREFIX_PATH=" + kit,
                )
                under_umask(mask, cmake, "--build", build)
                under_umask(mask, cmake, "--install", build, "--prefix", installed)
                made = os.path.join(scratch, "Mode App.app")
                result = run_tool(
                    "create", made, "--program-dir", "/opt/mode app", "--launcher", LAUNCHER, umask=mask
                )
                self.assertEqual(result.returncode, 0, result)

                trees = {
                    "kit": modes_of(kit, EXECUTABLES),
                    "built bundle": modes_of(os.path.join(build, "Mode App.app"), EXECUTABLES),
                    "installed bundle": modes_of(os.path.join(installed, "Mode App.app"), EXECUTABLES),
                    "tool's bundle": modes_of(made, EXECUTABLES),
                }
                self.assertGreater(len(trees["kit"]), 10)
                self.assertEqual(len(trees["built bundle"]), 8)
                wrong = {
                    (route, path): f"{mode:04o}, not {expected:04o}"
                    for route, tree in trees.items()
                    for path, (mode, expected) in tree.items()
                    if mode != expected
                }
                self.assertEqual(wrong, {})

    def test_kit_install_leaves_directories_it_did_not_make_as_they_were(self):
        with tempfile.TemporaryDirectory() as prefix:
            os.chmod(prefix, 0o750)
            os.mkdir(os.path.join(prefix, "bin"), 0o700)
            os.mkdir(os.path.join(prefix, "share"))
            os.chmod(os.path.join(prefix, "share"), 0o2775)
            under_umask(
                0o077,
                required("CMAKE_COMMAND"),
                "--install",
                required("LAUNCHER_BUILD_DIR"),
                "--prefix",
                prefix,
            )
            kept = {
                name: stat.S_IMODE(os.lstat(os.path.join(prefix, name)).st_mode)
                for name in (".", "bin", "share", "share/man", "lib/cmake/korvane_launcher")
            }
            self.assertEqual(
                kept,
                {
                    ".": 0o750,
                    "bin": 0o700,
                    "share": 0o2775,
                    "share/man": 0o755,
                    "lib/cmake/korvane_launcher": 0o755,
                },
            )


if __name__ == "__main__":
    unittest.main()
