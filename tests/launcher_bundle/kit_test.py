"""The installed kit: `cmake --install` of this build, then a project with
LANGUAGES NONE that finds it with find_package and lays out its bundle with
add_launcher_bundle around the installed launcher, compiling nothing; the
same bundle as the installed launcher-bundle makes, found on PATH with its
default launcher."""

import os
import subprocess
import tempfile
import unittest
from ctest_environment import required

import bundle_checks as checks
from tool_harness import HAND_OVER_STATUS, Workspace, tree_of

CONSUMER_CMAKELISTS = """\
cmake_minimum_required(VERSION 3.25)
project(kit_consumer VERSION 2.4 LANGUAGES NONE)
find_package(korvane_launcher 1.0 CONFIG REQUIRED)
add_launcher_bundle(NAME "Kit App" PROGRAM_DIR "{program_dir}" IDENTIFIER org.example.kit-app)
"""

# Uses each tool the kit installs through its imported target, by name.
TOOLS_CONSUMER_CMAKELISTS = """\
cmake_minimum_required(VERSION 3.25)
project(tools_consumer LANGUAGES NONE)
find_package(korvane_launcher CONFIG REQUIRED)
set(lines "")
foreach(tool IN ITEMS {tools})
  if(NOT TARGET korvane_launcher::${{tool}})
    message(FATAL_ERROR "the kit imports no korvane_launcher::${{tool}}")
  endif()
  string(APPEND lines "${{tool}}=$<TARGET_FILE:korvane_launcher::${{tool}}>\\n")
endforeach()
file(GENERATE OUTPUT "${{CMAKE_BINARY_DIR}}/tools.txt" CONTENT "${{lines}}")
"""


def cmake(*args):
    result = subprocess.run(
        [required("CMAKE_COMMAND"), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=120,
    )
    if result.returncode != 0:
        raise AssertionError(f"cmake {' '.join(args)} failed:\n{result.stdout[-4000:]}")
    return result.stdout


def checks_read(path):
    with open(path, "rb") as f:
        return f.read()


class KitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        root = cls.scratch.name
        os.chmod(root, 0o755)
        cls.prefix = os.path.join(root, "kit")
        cls.source = os.path.join(root, "source")
        cls.build = os.path.join(root, "build")
        cls.program_dir = os.path.join(root, "prog-a")
        cmake("--install", required("LAUNCHER_BUILD_DIR"), "--prefix", cls.prefix)
        os.makedirs(cls.source)
        with open(os.path.join(cls.source, "CMakeLists.txt"), "w") as f:
            f.write(CONSUMER_CMAKELISTS.format(program_dir=cls.program_dir))
        # Nothing in the environment says where the kit is but the prefix path.
        cmake(
            "-S",
            cls.source,
            "-B",
            cls.build,
            "-G",
            required("TEST_GENERATOR"),
            "-DCMAKE_PREFIX_PATH=" + cls.prefix,
        )
        cls.build_output = cmake("--build", cls.build)
        cls.bundle = os.path.join(cls.build, "Kit App.app")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_kit_holds_the_programs_the_package_and_the_manual_pages(self):
        for relative in ("libexec/korvane-launcher/launcher", "bin/launcher-bundle", "bin/launcher-check"):
            with self.subTest(relative):
                self.assertTrue(os.access(os.path.join(self.prefix, relative), os.X_OK))
        for relative in (
            "lib/cmake/korvane_launcher/korvane_launcherConfig.cmake",
            "lib/cmake/korvane_launcher/korvane_launcherConfigVersion.cmake",
            "share/man/man1/launcher-bundle.1",
            "share/man/man1/launcher-check.1",
        ):
            with self.subTest(relative):
                self.assertTrue(os.path.isfile(os.path.join(self.prefix, relative)))

    def test_config_imports_every_tool_the_kit_installs(self):
        installed = sorted(os.listdir(os.path.join(self.prefix, "bin")))
        self.assertIn("launcher-check", installed)
        source = os.path.join(self.scratch.name, "tools-source")
        build = os.path.join(self.scratch.name, "tools-build")
        os.makedirs(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(TOOLS_CONSUMER_CMAKELISTS.format(tools=" ".join(installed)))
        cmake(
            "-S", source, "-B", build, "-G", required("TEST_GENERATOR"), "-DCMAKE_PREFIX_PATH=" + self.prefix
        )
        with open(os.path.join(build, "tools.txt")) as f:
            found = dict(line.split("=", 1) for line in f.read().splitlines())
        self.assertEqual(sorted(found), installed)
        for tool, path in found.items():
            with self.subTest(tool):
                self.assertTrue(os.path.samefile(path, os.path.join(self.prefix, "bin", tool)), path)

    def test_kit_says_the_projects_one_version_and_carries_the_licence(self):
        version = required("LAUNCHER_PROJECT_VERSION")
        for tool in ("launcher-bundle", "launcher-check"):
            with self.subTest(tool):
                done = subprocess.run(
                    [os.path.join(self.prefix, "bin", tool), "--version"], capture_output=True, timeout=20
                )
                self.assertEqual(
                    (done.returncode, done.stdout, done.stderr), (0, f"{tool} {version}\n".encode(), b"")
                )
                with open(os.path.join(self.prefix, "share/man/man1", tool + ".1")) as f:
                    self.assertIn(f'"korvane launcher {version}"', f.readline())
        with open(
            os.path.join(self.prefix, "lib/cmake/korvane_launcher/korvane_launcherConfigVersion.cmake")
        ) as f:
            self.assertIn(f'set(PACKAGE_VERSION "{version}")', f.read())
        for name in ("LICENSE", "README.md", "CHANGELOG.md"):
            with self.subTest(name), open(os.path.join(required("LAUNCHER_SOURCE_DIR"), name), "rb") as f:
                self.assertEqual(
                    checks_read(os.path.join(self.prefix, "share/doc/korvane-launcher", name)), f.read()
                )
        with open(os.path.join(required("LAUNCHER_SOURCE_DIR"), "CHANGELOG.md")) as f:
            self.assertIn(f"## [{version}] - ", f.read())

    def test_consumer_compiles_nothing(self):
        with open(os.path.join(self.build, "CMakeCache.txt")) as f:
            cache = f.read()
        self.assertNotIn("CMAKE_C_COMPILER:", cache)
        self.assertNotIn("CMAKE_CXX_COMPILER:", cache)
        objects = [
            name
            for _parent, _dirs, files in os.walk(self.build)
            for name in files
            if name.endswith((".o", ".obj"))
        ]
        self.assertEqual(objects, [])
        self.assertIn("Assembling Kit App.app", self.build_output)

    def test_bundle_is_the_installed_tools_bundle_around_the_installed_launcher(self):
        with tempfile.TemporaryDirectory() as scratch:
            made = os.path.join(scratch, "Kit App.app")
            # By name from PATH, with its default launcher: the one beside it.
            env = {"PATH": os.path.join(self.prefix, "bin") + ":/usr/bin:/bin"}
            result = subprocess.run(
                [
                    "launcher-bundle",
                    "create",
                    made,
                    "--program-dir",
                    self.program_dir,
                    "--identifier",
                    "org.example.kit-app",
                    "--version",
                    "2.4",
                ],
                env=env,
                capture_output=True,
                timeout=20,
            )
            self.assertEqual(result.returncode, 0, result)
            self.assertEqual(tree_of(made).keys(), tree_of(self.bundle).keys())
            for entry, (content, mode) in tree_of(self.bundle).items():
                with self.subTest(entry=entry):
                    self.assertTrue(tree_of(made)[entry][0] == content, f"{entry!r} differs")
        with open(os.path.join(self.prefix, "libexec", "korvane-launcher", "launcher"), "rb") as f:
            launcher = f.read()
        with open(os.path.join(self.bundle, "Contents", "MacOS", "Kit App"), "rb") as f:
            self.assertTrue(f.read() == launcher, "not the installed launcher")
        plist = checks.read_plist(os.path.join(self.bundle, "Contents", "Info.plist"))
        self.assertEqual(
            checks.typed(plist), checks.typed(checks.expected_plist("Kit App", "org.example.kit-app", "2.4"))
        )

    def test_tool_reached_through_a_link_finds_the_launcher_beside_it(self):
        with tempfile.TemporaryDirectory() as scratch:
            links = os.path.join(scratch, "bin")
            os.mkdir(links)
            os.symlink(
                os.path.join(self.prefix, "bin", "launcher-bundle"), os.path.join(links, "launcher-bundle")
            )
            made = os.path.join(scratch, "Linked.app")
            result = subprocess.run(
                [os.path.join(links, "launcher-bundle"), "create", made, "--program-dir", self.program_dir],
                capture_output=True,
                timeout=20,
            )
            self.assertEqual(result.returncode, 0, result)
            with open(os.path.join(self.prefix, "libexec", "korvane-launcher", "launcher"), "rb") as f:
                launcher = f.read()
            with open(os.path.join(made, "Contents", "MacOS", "Linked"), "rb") as f:
                self.assertTrue(f.read() == launcher, "not the launcher installed beside the tool")

    def test_consumer_bundle_retargeted_by_the_kit_hands_over(self):
        ws = Workspace(self)
        env = {"PATH": os.path.join(self.prefix, "bin") + ":/usr/bin:/bin"}
        app = os.path.join(ws.root, b"Kit App.app")
        subprocess.run(["cp", "-a", self.bundle, app], check=True)
        result = subprocess.run(
            [b"launcher-bundle", b"retarget", app, ws.path(b"prog-b")],
            env=env,
            capture_output=True,
            timeout=20,
        )
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        launch = subprocess.run(
            [os.path.join(app, b"Contents", b"MacOS", b"Kit App")], cwd=b"/", capture_output=True, timeout=20
        )
        self.assertEqual(launch.returncode, HAND_OVER_STATUS[b"prog-b"], launch)

    def test_a_build_directory_that_keeps_its_first_kit_says_so(self):
        # A second kit (the macOS one, say) named later through CMAKE_PREFIX_PATH
        # is not looked at: korvane_launcher_DIR is cached. The warning names
        # both kits; a fresh build directory, or -U, takes the second.
        with tempfile.TemporaryDirectory() as scratch:
            other = os.path.join(scratch, "other-kit")
            cmake("--install", required("LAUNCHER_BUILD_DIR"), "--prefix", other)
            build = os.path.join(scratch, "build")
            first = cmake(
                "-S",
                self.source,
                "-B",
                build,
                "-G",
                required("TEST_GENERATOR"),
                "-DCMAKE_PREFIX_PATH=" + self.prefix,
            )
            self.assertNotIn("korvane_launcher: this build directory", first)
            again = cmake("-S", self.source, "-B", build, "-DCMAKE_PREFIX_PATH=" + other)
            self.assertIn("korvane_launcher: this build directory uses the kit it found first", again)
            flat = " ".join(again.split())
            self.assertIn(os.path.realpath(os.path.join(self.prefix, "lib/cmake/korvane_launcher")), flat)
            self.assertIn(
                "not the one CMAKE_PREFIX_PATH names now, "
                + os.path.realpath(os.path.join(other, "lib/cmake/korvane_launcher")),
                flat,
            )
            fresh = cmake(
                "-S", self.source, "-B", build, "-Ukorvane_launcher_DIR", "-DCMAKE_PREFIX_PATH=" + other
            )
            self.assertNotIn("korvane_launcher: this build directory", fresh)


if __name__ == "__main__":
    unittest.main()
