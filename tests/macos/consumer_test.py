"""A user's project, cross-built for macOS, that pulls the launcher project
in and packages its program with add_launcher_bundle while its own code is
C++14, the default of the Apple Clang of Xcode 12 and 13. The bundle's
executable is built in the user's directory, with the user's settings: it
must still be compiled as C++17. An icon dropped later leaves the bundle, as
it does on Linux."""

import os
import subprocess
import tempfile
import unittest

import macho
import structure_test
from structure_test import bundle_checks
from ctest_environment import required

CONSUMER_CMAKELISTS = """\
cmake_minimum_required(VERSION 3.25)
project(cxx14_app VERSION 4.2 LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 14)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
add_subdirectory("{launcher_source}" korvane_launcher)
set(icon "")
if(WITH_ICON)
  set(icon ICON fourteen.icns)
endif()
add_launcher_bundle(NAME Fourteen PROGRAM_DIR /opt/fourteen IDENTIFIER org.example.fourteen ${{icon}})
"""


class Cxx14ConsumerTest(unittest.TestCase):
    def test_builds_a_universal_bundle(self):
        with tempfile.TemporaryDirectory() as root:
            source, build = os.path.join(root, "source"), os.path.join(root, "build")
            os.mkdir(source)
            with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
                f.write(CONSUMER_CMAKELISTS.format(launcher_source=required("LAUNCHER_SOURCE_DIR")))
            with open(os.path.join(source, "fourteen.icns"), "wb") as f:
                f.write(b"icns")
            bundle = os.path.join(build, "Fourteen.app")
            cmake = required("CMAKE_COMMAND")
            for with_icon, icon in (("ON", "fourteen.icns"), ("OFF", None)):
                for step in (
                    [
                        cmake,
                        "-S",
                        source,
                        "-B",
                        build,
                        "-DWITH_ICON=" + with_icon,
                        "--toolchain",
                        required("LAUNCHER_TOOLCHAIN_FILE"),
                        "-DCMAKE_OSX_ARCHITECTURES=" + required("MACOS_ARCHITECTURES").replace(",", ";"),
                    ],
                    [cmake, "--build", build, "--target", "Fourteen.app", "-j", "4"],
                ):
                    result = subprocess.run(
                        step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600
                    )
                    self.assertEqual(result.returncode, 0, result.stdout[-4000:])
                with self.subTest(icon=with_icon):
                    self.assertEqual(
                        bundle_checks.entries(bundle), bundle_checks.expected_entries("Fourteen", icon)
                    )
            executable = os.path.join(bundle, "Contents", "MacOS", "Fourteen")
            with open(executable, "rb") as f:
                slices = macho.slices(f.read())
            self.assertEqual(sorted(slices), structure_test.ARCHITECTURES)
            for arch, data in slices.items():
                with self.subTest(arch):
                    self.assertEqual(macho.MachO(data).build_version(), [(macho.PLATFORM_MACOS, "11.0.0")])
            self.assertEqual(structure_test.signature_problems(slices["arm64"], "Fourteen"), [])
            with open(
                os.path.join(build, "Fourteen.app", "Contents", "Resources", "launcher-target"), "rb"
            ) as f:
                self.assertEqual(f.read(), b"/opt/fourteen\n")


if __name__ == "__main__":
    unittest.main()
