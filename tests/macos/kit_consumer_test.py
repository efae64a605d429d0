"""The macOS kit used from Linux: `cmake --install` of the cross build, then
a project with LANGUAGES NONE, configured and built here without the cross
toolchain, that finds the kit with find_package and lays out its bundle with
add_launcher_bundle around the kit's universal launcher, compiling nothing."""

import os
import subprocess
import tempfile
import unittest
from ctest_environment import required

import bundle_checks as checks
import macho
import structure_test

CONSUMER_CMAKELISTS = """\
cmake_minimum_required(VERSION 3.25)
project(mac_kit_consumer VERSION 5.1 LANGUAGES NONE)
find_package(korvane_launcher CONFIG REQUIRED)
add_launcher_bundle(NAME "Mac Kit" PROGRAM_DIR /Applications/Korvane IDENTIFIER org.example.mac-kit)
"""


class KitConsumerTest(unittest.TestCase):
    def test_lays_out_a_universal_bundle_around_the_kits_launcher(self):
        cmake = required("CMAKE_COMMAND")
        with tempfile.TemporaryDirectory() as root:
            prefix, source, build = (os.path.join(root, d) for d in ("kit", "source", "build"))
            os.mkdir(source)
            with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
                f.write(CONSUMER_CMAKELISTS)
            for step in (
                [cmake, "--install", required("MACOS_BUILD_DIR"), "--prefix", prefix],
                [cmake, "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix],
                [cmake, "--build", build],
            ):
                result = subprocess.run(
                    step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120
                )
                self.assertEqual(result.returncode, 0, result.stdout[-4000:])
            bundle = os.path.join(build, "Mac Kit.app")
            self.assertEqual(checks.entries(bundle), checks.expected_entries("Mac Kit"))
            executable = checks.read_bytes(os.path.join(bundle, "Contents", "MacOS", "Mac Kit"))
            self.assertTrue(
                executable
                == checks.read_bytes(os.path.join(prefix, "libexec", "korvane-launcher", "launcher")),
                "not the kit's launcher",
            )
            self.assertEqual(sorted(macho.slices(executable)), structure_test.ARCHITECTURES)
            plist = checks.read_plist(os.path.join(bundle, "Contents", "Info.plist"))
            expected = checks.expected_plist(
                "Mac Kit",
                "org.example.mac-kit",
                "5.1",
                architectures=["arm64"] + [a for a in structure_test.ARCHITECTURES if a != "arm64"],
            )
            self.assertEqual(checks.typed(plist), checks.typed(expected))
            self.assertEqual(
                checks.read_bytes(os.path.join(bundle, "Contents", "Resources", "launcher-target")),
                b"/Applications/Korvane\n",
            )
            objects = [n for _p, _d, files in os.walk(build) for n in files if n.endswith((".o", ".obj"))]
            self.assertEqual(objects, [])


if __name__ == "__main__":
    unittest.main()
