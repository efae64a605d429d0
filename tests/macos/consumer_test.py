"""A user's project, cross-built for macOS, that pulls the launcher project
in and packages its program with add_launcher_bundle while its own code is
C++14, the default of the Apple Clang of Xcode 12 and 13. The bundle's
executable is built in the user's directory, with the user's settings: it
must still be compiled as C++17."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import macho  # noqa: E402
import structure_test  # noqa: E402

CONSUMER_CMAKELISTS = """\
cmake_minimum_required(VERSION 3.25)
project(cxx14_app VERSION 4.2 LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 14)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
add_subdirectory("{launcher_source}" korvane_launcher)
add_launcher_bundle(NAME Fourteen PROGRAM_DIR /opt/fourteen IDENTIFIER org.example.fourteen)
"""


class Cxx14ConsumerTest(unittest.TestCase):
    def test_builds_a_universal_bundle(self):
        with tempfile.TemporaryDirectory() as root:
            source, build = os.path.join(root, "source"), os.path.join(root, "build")
            os.mkdir(source)
            with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
                f.write(CONSUMER_CMAKELISTS.format(launcher_source=os.environ["LAUNCHER_SOURCE_DIR"]))
            cmake = os.environ["CMAKE_COMMAND"]
            for step in ([cmake, "-S", source, "-B", build,
                          "--toolchain", os.environ["LAUNCHER_TOOLCHAIN_FILE"],
                          "-DCMAKE_OSX_ARCHITECTURES=" + os.environ["MACOS_ARCHITECTURES"].replace(",", ";")],
                         [cmake, "--build", build, "--target", "Fourteen.app", "-j", "4"]):
                result = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, timeout=600)
                self.assertEqual(result.returncode, 0, result.stdout[-4000:])
            executable = os.path.join(build, "Fourteen.app", "Contents", "MacOS", "Fourteen")
            with open(executable, "rb") as f:
                slices = macho.slices(f.read())
            self.assertEqual(sorted(slices), structure_test.ARCHITECTURES)
            for arch, data in slices.items():
                with self.subTest(arch):
                    self.assertEqual(macho.MachO(data).build_version(), [(macho.PLATFORM_MACOS, "11.0.0")])
            self.assertEqual(structure_test.signature_problems(slices["arm64"], "Fourteen"), [])
            with open(os.path.join(build, "Fourteen.app", "Contents", "Resources", "launcher-target"), "rb") as f:
                self.assertEqual(f.read(), b"/opt/fourteen\n")


if __name__ == "__main__":
    unittest.main()
