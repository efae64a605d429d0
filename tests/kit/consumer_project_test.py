"""A user's project that pulls the launcher project in with FetchContent and
packages its program with add_launcher_bundle: configured, built, run and
installed from scratch, the way the README tells a user to."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import bundle_checks as checks
from ctest_environment import required

CONSUMER_CMAKELISTS = """\
cmake_minimum_required(VERSION 3.25)
project(packaged_app VERSION 3.1 LANGUAGES NONE)

include(FetchContent)
FetchContent_Declare(korvane_launcher SOURCE_DIR "{launcher_source}")
FetchContent_MakeAvailable(korvane_launcher)

add_launcher_bundle(NAME "Packaged App" PROGRAM_DIR "{program_dir}"
                    IDENTIFIER org.example.packaged-app)
"""


def cmake(*args, cwd=None):
    return subprocess.run(
        [required("CMAKE_COMMAND"), *args],
        cwd=cwd,
        check=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=240,
    )


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    return None


class ConsumerProjectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        root = cls.scratch.name
        cls.source = os.path.join(root, "source")
        cls.build = os.path.join(root, "build")
        cls.prefix = os.path.join(root, "prefix")
        cls.program_dir = os.path.join(root, "program dir")
        os.makedirs(cls.source)
        with open(os.path.join(cls.source, "CMakeLists.txt"), "w") as f:
            f.write(
                CONSUMER_CMAKELISTS.format(
                    launcher_source=required("LAUNCHER_SOURCE_DIR"), program_dir=cls.program_dir
                )
            )
        cls.configured = cmake(
            "-S",
            cls.source,
            "-B",
            cls.build,
            "-G",
            required("TEST_GENERATOR"),
            "-DCMAKE_C_COMPILER=" + required("TEST_C_COMPILER"),
            "-DCMAKE_CXX_COMPILER=" + required("TEST_CXX_COMPILER"),
            "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
            # A universal build, listed Intel first; ignored by compilers
            # other than Apple's, but the Info.plist must still put arm64 first.
            "-DCMAKE_OSX_ARCHITECTURES=x86_64;arm64",
            # Asked for: a bundle that starts here, so that it can be run.
            "-DLAUNCHER_BUNDLE_EXECUTABLE=host",
        ).stdout.decode()
        cmake("--build", cls.build, "--parallel", "4")
        cmake("--install", cls.build, "--prefix", cls.prefix)
        cls.bundle = os.path.join(cls.build, "Packaged App.app")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_bundle_is_assembled_in_the_consumer_build(self):
        self.assertEqual(checks.entries(self.bundle), checks.expected_entries("Packaged App"))
        self.assertEqual(
            checks.read_bytes(os.path.join(self.bundle, "Contents/Resources/launcher-target")),
            os.fsencode(self.program_dir) + b"\n",
        )
        # VERSION left out: the consumer's own project version.
        plist = checks.read_plist(os.path.join(self.bundle, "Contents/Info.plist"))
        # This host's launcher: no architecture a Mac would try, whatever
        # CMAKE_OSX_ARCHITECTURES says.
        expected = checks.expected_plist("Packaged App", "org.example.packaged-app", "3.1")
        self.assertEqual(checks.typed(plist), checks.typed(expected))
        said = " ".join(self.configured.split())
        self.assertIn(
            "add_launcher_bundle: Packaged App.app gets a launcher that is no Mach-O executable", said
        )
        self.assertIn("the bundle starts only on such a host, never on a Mac", said)

    def test_launcher_in_the_bundle_hands_over(self):
        checks.put_probe(os.fsencode(self.program_dir))
        with tempfile.TemporaryDirectory() as probe_out:
            process = checks.start_launcher(
                [os.path.join(self.bundle, "Contents/MacOS/Packaged App")],
                self.scratch.name,
                probe_out,
                probe_exit=0,
            )
            out, err = process.communicate(timeout=20)
            self.assertEqual((process.returncode, out, err), (0, b"", b""))
            target = os.fsencode(self.program_dir) + b"/korvane"
            self.assertEqual(checks.probe_record(probe_out, "argv"), target + b"\0" + target + b"\0")
            self.assertEqual(checks.probe_record(probe_out, "cwd"), os.fsencode(self.program_dir))

    def test_install_gives_the_bundle_and_nothing_else(self):
        self.assertEqual(
            checks.entries(self.prefix),
            {"Packaged App.app/"}
            | {"Packaged App.app/" + e for e in checks.expected_entries("Packaged App")},
        )

    def test_launcher_check_is_built_and_installed_on_request(self):
        built = os.path.join(self.build, "_deps/korvane_launcher-build/tools/launcher-check/launcher-check")
        self.assertTrue(os.access(built, os.X_OK), built)
        with tempfile.TemporaryDirectory() as prefix:
            cmake("--install", self.build, "--prefix", prefix, "--component", "launcher-check")
            self.assertEqual(checks.entries(prefix), {"bin/", "bin/launcher-check"})
            done = subprocess.run(
                [os.path.join(prefix, "bin/launcher-check"), "--json", self.bundle],
                capture_output=True,
                timeout=20,
            )
            self.assertEqual(
                json.loads(done.stdout)["resources_dir"], os.path.join(self.bundle, "Contents/Resources/")
            )

    def test_our_tests_demo_and_warnings_as_errors_stay_off(self):
        for option in ("LAUNCHER_BUILD_TESTS", "LAUNCHER_BUILD_DEMO", "LAUNCHER_WARNINGS_AS_ERRORS"):
            with self.subTest(option):
                self.assertEqual(cache_value(self.build, option), "OFF")
        with open(os.path.join(self.build, "compile_commands.json")) as f:
            commands = json.load(f)
        compiled = {os.path.basename(c["file"]) for c in commands}
        self.assertIn("launch_sequence.cpp", compiled)
        self.assertNotIn("probe_korvane.c", compiled)
        self.assertNotIn("korvane.cpp", compiled)
        self.assertEqual([c["file"] for c in commands if "-Werror" in c["command"]], [])

    def test_launcher_gets_the_release_flags_under_an_empty_build_type(self):
        self.assertEqual(cache_value(self.build, "CMAKE_BUILD_TYPE"), "")
        with open(os.path.join(self.build, "compile_commands.json")) as f:
            commands = json.load(f)
        launcher = [
            c["command"].split()
            for c in commands
            if os.path.basename(c["file"]) in ("launch_sequence.cpp", "target_lookup.cpp")
        ]
        self.assertEqual(len(launcher), 2)
        for command in launcher:
            self.assertIn("-O3", command)
            self.assertIn("-DNDEBUG", command)
        self.assertIn(
            "the build type is empty; the launcher is compiled with the Release flags",
            " ".join(self.configured.split()),
        )


class UniversalConsumerTest(unittest.TestCase):
    """The same project on this Linux host without asking for anything: its
    bundle gets the universal launcher, cross-built with zig, or the
    configure stops and says how to get it; never a silent host launcher."""

    def configure(self, root, env):
        source = os.path.join(root, "source")
        os.makedirs(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(
                CONSUMER_CMAKELISTS.format(
                    launcher_source=required("LAUNCHER_SOURCE_DIR"),
                    program_dir="/Applications/Packaged Program",
                )
            )
        build = os.path.join(root, "build")
        return build, subprocess.run(
            [required("CMAKE_COMMAND"), "-S", source, "-B", build, "-G", required("TEST_GENERATOR")],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=240,
        )

    def test_without_the_cross_toolchain_the_configure_stops_and_says_why(self):
        with tempfile.TemporaryDirectory() as root:
            env = dict(os.environ, LAUNCHER_ZIG=os.path.join(root, "no-zig-here"))
            _build, configured = self.configure(root, env)
            self.assertNotEqual(configured.returncode, 0)
            said = " ".join(configured.stdout.decode().split())
            self.assertIn(
                "A bundle's executable is the universal macOS launcher, cross-built here with zig, "
                "and the cross toolchain is incomplete",
                said,
            )
            self.assertIn("-DLAUNCHER_BUNDLE_EXECUTABLE=host", said)

    def test_bundle_executable_is_the_universal_launcher(self):
        driver = os.path.join(required("LAUNCHER_SOURCE_DIR"), "cmake", "macos", "zig_driver.py")
        if subprocess.run([sys.executable, driver, "--check"], capture_output=True).returncode != 0:
            self.skipTest("the macOS cross toolchain is not installed (script/macos installs it)")
        import macho

        with tempfile.TemporaryDirectory() as root:
            build, configured = self.configure(root, dict(os.environ))
            self.assertEqual(configured.returncode, 0, configured.stdout[-4000:])
            built = subprocess.run(
                [required("CMAKE_COMMAND"), "--build", build],
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                timeout=900,
            )
            self.assertEqual(built.returncode, 0, built.stdout[-4000:])
            bundle = os.path.join(build, "Packaged App.app")
            executable = checks.read_bytes(os.path.join(bundle, "Contents/MacOS/Packaged App"))
            self.assertEqual(sorted(macho.slices(executable)), ["arm64", "x86_64"])
            plist = checks.read_plist(os.path.join(bundle, "Contents/Info.plist"))
            self.assertEqual(plist["LSArchitecturePriority"], ["arm64", "x86_64"])
            # Sealed ad hoc by the launcher-bundle built for this host.
            import sealed_bundle

            self.assertEqual(sealed_bundle.seal_problems(bundle), [])
            # Only the launcher is cross-built for a consumer, not the tools.
            self.assertFalse(
                os.path.exists(
                    os.path.join(
                        build,
                        "_deps",
                        "korvane_launcher-build",
                        "macos-kit",
                        "tools",
                        "launcher-bundle",
                        "launcher-bundle",
                    )
                )
            )


# A project around the installed kit that a test builds again after a
# change: the icon given or not, as ICON_FILE says.
REBUILT_CMAKELISTS = """\
cmake_minimum_required(VERSION 3.25)
project(rebuilt_app VERSION 1.0 LANGUAGES NONE)
find_package(korvane_launcher CONFIG REQUIRED)
set(icon "")
if(NOT ICON_FILE STREQUAL "")
  set(icon ICON "${{ICON_FILE}}")
endif()
add_launcher_bundle(NAME "Rebuilt App" PROGRAM_DIR "{program_dir}" ${{icon}})
file(GENERATE OUTPUT "${{CMAKE_BINARY_DIR}}/launcher-file.txt" CONTENT "$<TARGET_FILE:korvane_launcher::launcher>")
"""


class RebuildTest(unittest.TestCase):
    """A bundle laid out again by the next build of the same build tree:
    what the earlier layout had and this one has not is gone, and a launcher
    that changed is the one in the bundle."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        root = scratch.name
        self.prefix = os.path.join(root, "kit")
        self.source = os.path.join(root, "source")
        self.build = os.path.join(root, "build")
        cmake("--install", required("LAUNCHER_BUILD_DIR"), "--prefix", self.prefix)
        os.makedirs(self.source)
        with open(os.path.join(self.source, "CMakeLists.txt"), "w") as f:
            f.write(REBUILT_CMAKELISTS.format(program_dir=os.path.join(root, "prog")))
        self.bundle = os.path.join(self.build, "Rebuilt App.app")

    def configure_and_build(self, icon):
        cmake(
            "-S",
            self.source,
            "-B",
            self.build,
            "-G",
            required("TEST_GENERATOR"),
            "-DCMAKE_PREFIX_PATH=" + self.prefix,
            "-DICON_FILE=" + icon,
        )
        cmake("--build", self.build)

    def test_an_icon_dropped_since_the_last_build_leaves_the_bundle(self):
        self.configure_and_build(required("BUNDLE_ICON"))
        self.assertIn("Contents/Resources/korvane icon.icns", checks.entries(self.bundle))
        self.configure_and_build("")
        self.assertEqual(checks.entries(self.bundle), checks.expected_entries("Rebuilt App"))

    def test_a_launcher_that_changed_is_laid_out_again(self):
        self.configure_and_build("")
        with open(os.path.join(self.build, "launcher-file.txt")) as f:
            launcher = f.read()
        with open(launcher, "ab") as f:
            f.write(b"\0changed")
        # Newer than the bundle's copy, whatever the file system's clock steps.
        later = os.stat(os.path.join(self.bundle, "Contents/MacOS/Rebuilt App")).st_mtime + 10
        os.utime(launcher, (later, later))
        cmake("--build", self.build)
        self.assertTrue(
            checks.read_bytes(os.path.join(self.bundle, "Contents/MacOS/Rebuilt App"))
            == checks.read_bytes(launcher),
            "the bundle keeps the launcher of the earlier build",
        )


if __name__ == "__main__":
    unittest.main()
