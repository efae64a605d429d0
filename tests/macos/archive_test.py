"""The macOS kit as released: this build packed by CPack into
korvane-launcher-<version>-macOS-universal.tar.gz with SHA256SUMS, unpacked
into a fresh prefix and used by a LANGUAGES NONE project on this machine;
its executables keep their symbol table but carry no path of the build
machine; and a second build from a copy of the sources in another directory,
with another HOME and so another compiler cache, packs the same bytes."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
from ctest_environment import required
from zig_driver import llvm_tool

import bundle_checks as checks

BUILD_DIR = required("MACOS_BUILD_DIR")
SOURCE = required("LAUNCHER_SOURCE_DIR")
CMAKE = required("CMAKE_COMMAND")
CPACK = os.path.join(os.path.dirname(CMAKE), "cpack")
VERSION = required("LAUNCHER_PROJECT_VERSION")
STEM = f"korvane-launcher-{VERSION}-macOS-universal"
SOURCE_DATE_EPOCH = "1798761600"
EXECUTABLES = ("libexec/korvane-launcher/launcher", "bin/launcher-bundle", "bin/launcher-check")

CONSUMER_CMAKELISTS = """\
cmake_minimum_required(VERSION 3.25)
project(mac_archive_consumer VERSION 5.0 LANGUAGES NONE)
find_package(korvane_launcher {version} EXACT CONFIG REQUIRED)
add_launcher_bundle(NAME "Mac App" PROGRAM_DIR "/Applications/Mac App Program" IDENTIFIER org.example.mac-app)
"""


def run(command, cwd=None, env=None, umask=None):
    def child_setup():
        if umask is not None:
            os.umask(umask)

    result = subprocess.run(
        command,
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        stdin=subprocess.DEVNULL,
        timeout=1200,
        preexec_fn=child_setup,
    )
    if result.returncode != 0:
        raise AssertionError(f"{command} failed:\n{result.stdout[-6000:].decode(errors='replace')}")
    return result.stdout.decode(errors="replace")


def pack(build, into, env=None, umask=None):
    env = dict(env or os.environ, SOURCE_DATE_EPOCH=SOURCE_DATE_EPOCH)
    run([CPACK, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", into], env=env, umask=umask)
    return os.path.join(into, STEM + ".tar.gz")


def zig_install(home):
    """Where script/macos put zig for `home` (the driver's own rule)."""
    driver = os.path.join(SOURCE, "cmake", "macos", "zig_driver.py")
    zig = subprocess.run(
        [sys.executable, driver, "--print-zig"],
        env=dict(os.environ, HOME=home),
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    return zig[: zig.index("/node_modules/")]


class ArchiveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = cls.scratch.name
        os.chmod(cls.root, 0o755)
        cls.archive = pack(BUILD_DIR, os.path.join(cls.root, "packed"))
        cls.prefix = os.path.join(cls.root, "kit")
        with tarfile.open(cls.archive) as tar:
            tar.extractall(os.path.join(cls.root, "unpacked"))
        os.rename(os.path.join(cls.root, "unpacked", STEM), cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_archive_and_checksum(self):
        packed = os.path.dirname(self.archive)
        with open(self.archive, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        with open(os.path.join(packed, "SHA256SUMS")) as f:
            self.assertEqual(f.read(), f"{digest}  {STEM}.tar.gz\n")
        with tarfile.open(self.archive) as tar:
            names = {m.name[len(STEM) + 1 :] for m in tar.getmembers() if m.name != STEM}
            modes = {m.name[len(STEM) + 1 :]: m.mode for m in tar.getmembers() if m.isfile()}
        for relative in (
            *EXECUTABLES,
            "share/doc/korvane-launcher/LICENSE",
            "share/doc/korvane-launcher/README.md",
            "share/man/man1/launcher-bundle.1",
            "share/man/man1/launcher-check.1",
            "lib/cmake/korvane_launcher/korvane_launcherConfig.cmake",
        ):
            self.assertIn(relative, names)
        self.assertEqual(
            {name: oct(mode) for name, mode in modes.items() if mode != 0o644},
            {name: oct(0o755) for name in EXECUTABLES},
        )

    def test_consumer_of_the_unpacked_archive_lays_out_a_universal_bundle_on_linux(self):
        source = os.path.join(self.root, "consumer")
        build = os.path.join(self.root, "consumer-build")
        os.makedirs(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(CONSUMER_CMAKELISTS.format(version=VERSION))
        run([CMAKE, "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + self.prefix])
        run([CMAKE, "--build", build])
        bundle = os.path.join(build, "Mac App.app")
        self.assertEqual(checks.entries(bundle), checks.expected_entries("Mac App"))
        plist = checks.read_plist(os.path.join(bundle, "Contents", "Info.plist"))
        expected = checks.expected_plist(
            "Mac App", "org.example.mac-app", "5.0", architectures=("arm64", "x86_64")
        )
        self.assertEqual(checks.typed(plist), checks.typed(expected))
        executable = checks.read_bytes(os.path.join(bundle, "Contents", "MacOS", "Mac App"))
        self.assertTrue(
            executable
            == checks.read_bytes(os.path.join(self.prefix, "libexec", "korvane-launcher", "launcher"))
        )
        self.assertEqual(executable[:4], bytes.fromhex("cafebabe"), "not a universal Mach-O file")

    def test_executables_keep_their_symbols_but_no_path_of_the_build_machine(self):
        places = [
            BUILD_DIR,
            SOURCE,
            os.path.expanduser("~"),
            zig_install(os.path.expanduser("~")),
            tempfile.gettempdir() + "/zig-driver",
        ]
        for relative in EXECUTABLES:
            path = os.path.join(self.prefix, relative)
            data = checks.read_bytes(path)
            with self.subTest(relative):
                for place in places:
                    self.assertFalse(os.fsencode(place) in data, f"{relative} names {place}")
                for arch in ("arm64", "x86_64"):
                    symbols = run([llvm_tool("nm"), "--arch=" + arch, path])
                    debug_entries = run([llvm_tool("nm"), "-a", "--arch=" + arch, path])
                    self.assertRegex(symbols, r"(?m) T _main$")
                    self.assertGreater(len(symbols.splitlines()), 100)
                    # The debug map's entries (SO, OSO, FUN, ...) are the
                    # lines nm -a adds, shown with "-" as their type.
                    self.assertEqual(
                        [line for line in debug_entries.splitlines() if re.search(r" - ", line)], []
                    )


def modes_below(root):
    found = {}
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(parent, name)
            found[os.path.relpath(path, root)] = oct(os.lstat(path).st_mode & 0o7777)
    return found


class ReproducibleTest(unittest.TestCase):
    """Built under umask 000, which must change nothing: neither the archive
    nor the modes of the bundles CMake itself builds (the Apple branch)."""

    def test_build_from_another_directory_and_home_packs_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as scratch:
            here = pack(BUILD_DIR, os.path.join(scratch, "here"))
            source = os.path.join(scratch, "a different place", "korvane-source")
            home = os.path.join(scratch, "another home")
            shutil.copytree(
                SOURCE,
                source,
                symlinks=True,
                ignore=lambda parent, names: [n for n in names if n in (".git", "build", "__pycache__")],
            )
            # The same zig, installed where that HOME's script/macos would put
            # it: every path of the compiler and its cache differs.
            zig = zig_install(home)
            os.makedirs(os.path.dirname(zig))
            shutil.copytree(zig_install(os.path.expanduser("~")), zig, symlinks=True)
            env = {
                key: value
                for key, value in os.environ.items()
                if not key.startswith(("CMAKE_", "CTEST_", "LAUNCHER_", "MACOS_", "BUNDLE_", "XDG_"))
            }
            env["HOME"] = home
            build = os.path.join(source, "build", "macos")
            run([CMAKE, "--preset", "macos", "-DLAUNCHER_BUILD_TESTS=OFF"], cwd=source, env=env, umask=0)
            run([CMAKE, "--build", build, "-j", str(min(8, os.cpu_count() or 2))], env=env, umask=0)
            there = pack(build, os.path.join(scratch, "there"), env=env, umask=0)
            installed = os.path.join(scratch, "demo")
            os.mkdir(installed)
            run(
                [CMAKE, "--install", build, "--prefix", installed, "--component", "demo"],
                env=env,
                umask=0o077,
            )
            for bundle in (os.path.join(build, "demo", "Demo.app"), os.path.join(installed, "Demo.app")):
                with self.subTest(bundle):
                    expected = {
                        entry: oct(
                            0o755
                            if entry == "Contents/MacOS/Demo"
                            or not os.path.isfile(os.path.join(bundle, entry))
                            else 0o644
                        )
                        for entry in modes_below(bundle)
                    }
                    self.assertEqual(len(expected), 7)
                    self.assertEqual(modes_below(bundle), expected)
                    self.assertEqual(oct(os.lstat(bundle).st_mode & 0o7777), oct(0o755))
            with open(here, "rb") as f, open(there, "rb") as g:
                first, second = f.read(), g.read()
            if first != second:
                with tarfile.open(here) as a, tarfile.open(there) as b:
                    differing = [
                        m.name
                        for m, n in zip(a.getmembers(), b.getmembers())
                        if m.isfile() and a.extractfile(m).read() != b.extractfile(n).read()
                    ]
                self.fail(f"the archives differ ({len(first)} and {len(second)} bytes) in {differing}")


if __name__ == "__main__":
    unittest.main()
