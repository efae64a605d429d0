"""The kit as a packager gets it: `cmake --workflow --preset release` run on
two copies of the sources in different directories with different HOMEs
(one given SOURCE_DATE_EPOCH, the other a git checkout that goes without it),
the demo preset's build, and a plain configure without GoogleTest, each
installed or unpacked into a fresh prefix. The archives must be the same
bytes, hold the kit with its modes, the licence and the README, carry no path
of the build machine, and work for a LANGUAGES NONE consumer; every installed
executable must name /usr/bin/osascript as its dialog runner and nothing of
the build tree."""

import hashlib
import os
import platform
import plistlib
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest
from ctest_environment import required
import bundle_handover
import sealed_bundle
import macho

SOURCE = required("LAUNCHER_SOURCE_DIR")
CMAKE = required("CMAKE_COMMAND")
VERSION = required("LAUNCHER_PROJECT_VERSION")
ARCHIVE_STEM = f"korvane-launcher-{VERSION}-Linux-{platform.machine()}"
ARCHIVE = ARCHIVE_STEM + ".tar.gz"
MACOS_STEM = f"korvane-launcher-{VERSION}-macOS-universal"
MACOS_ARCHIVE = MACOS_STEM + ".tar.gz"
DRIVER = os.path.join(SOURCE, "cmake", "macos", "zig_driver.py")

# Any fixed time: both builds pack with it.
SOURCE_DATE_EPOCH = "1798761600"
RUNNER = b"/usr/bin/osascript"
LAUNCHER = "libexec/korvane-launcher/launcher"
EXECUTABLES = (LAUNCHER, "bin/launcher-bundle", "bin/launcher-check")
DOCS = sorted(
    "share/doc/korvane-launcher/docs/" + name
    for name in os.listdir(os.path.join(SOURCE, "docs"))
    if name.endswith(".md")
)
KIT_ENTRIES = {
    "/",
    "bin/",
    "bin/launcher-bundle",
    "bin/launcher-check",
    "libexec/",
    "libexec/korvane-launcher/",
    LAUNCHER,
    "lib/cmake/korvane_launcher/launcher-bundle/macho_architectures.cmake",
    "share/doc/korvane-launcher/THIRD-PARTY-NOTICES",
    "share/doc/korvane-launcher/docs/",
    *DOCS,
    "lib/",
    "lib/cmake/",
    "lib/cmake/korvane_launcher/",
    "lib/cmake/korvane_launcher/korvane_launcherConfig.cmake",
    "lib/cmake/korvane_launcher/korvane_launcherConfigVersion.cmake",
    "lib/cmake/korvane_launcher/LauncherBundle.cmake",
    "lib/cmake/korvane_launcher/launcher-bundle/",
    "lib/cmake/korvane_launcher/launcher-bundle/Info.plist.in",
    "lib/cmake/korvane_launcher/launcher-bundle/PkgInfo",
    "lib/cmake/korvane_launcher/launcher-bundle/README",
    "lib/cmake/korvane_launcher/launcher-bundle/lay_out.cmake",
    "lib/cmake/korvane_launcher/launcher-bundle/set_modes.cmake",
    "lib/cmake/korvane_launcher/launcher-bundle/value_rules",
    "share/",
    "share/doc/",
    "share/doc/korvane-launcher/",
    "share/doc/korvane-launcher/LICENSE",
    "share/doc/korvane-launcher/README.md",
    "share/doc/korvane-launcher/CHANGELOG.md",
    "share/man/",
    "share/man/man1/",
    "share/man/man1/launcher-bundle.1",
    "share/man/man1/launcher-check.1",
}

CONSUMER_CMAKELISTS = """\
cmake_minimum_required(VERSION 3.25)
project(archive_consumer VERSION 4.2 LANGUAGES NONE)
find_package(korvane_launcher {version} EXACT CONFIG REQUIRED)
add_launcher_bundle(NAME "Archive App" PROGRAM_DIR "{program_dir}" IDENTIFIER org.example.archive-app)
"""


def run(command, cwd=None, env=None, check=True):
    result = subprocess.run(
        command,
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        stdin=subprocess.DEVNULL,
        timeout=1500,
    )
    if check and result.returncode != 0:
        raise AssertionError(f"{command} failed:\n{result.stdout[-6000:].decode(errors='replace')}")
    return result


def copy_sources(to):
    """The sources as a fresh checkout has them: no build trees, no git."""
    shutil.copytree(
        SOURCE,
        to,
        symlinks=True,
        ignore=lambda parent, names: [n for n in names if n in (".git", "build", "__pycache__")]
        if parent == SOURCE
        else [n for n in names if n == "__pycache__"],
    )


def release_build(source, home, from_commit=False):
    """The release workflow in `source`, given SOURCE_DATE_EPOCH, or
    `from_commit`: a git checkout whose one commit has that time, and no
    SOURCE_DATE_EPOCH, so that the commit's time must stand in for it."""
    os.makedirs(home)
    env = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith(("CMAKE_", "CTEST_", "LAUNCHER_", "BUNDLE_", "GIT_", "SOURCE_DATE_EPOCH"))
    }
    # The one zig script/macos installed: another HOME would not find it.
    zig = subprocess.run(
        [sys.executable, DRIVER, "--print-zig"], capture_output=True, text=True, check=True
    ).stdout.strip()
    env.update(HOME=home, LAUNCHER_ZIG=zig)
    if from_commit:
        commit_env = dict(
            env,
            GIT_COMMITTER_DATE=f"@{SOURCE_DATE_EPOCH} +0000",
            GIT_AUTHOR_DATE=f"@{SOURCE_DATE_EPOCH} +0000",
        )
        for command in (
            ["init", "-q"],
            ["add", "-A"],
            [
                "-c",
                "user.name=Packager",
                "-c",
                "user.email=packager@example.org",
                "commit",
                "-q",
                "-m",
                "release",
            ],
        ):
            run(["git", *command], cwd=source, env=commit_env)
    else:
        env.update(SOURCE_DATE_EPOCH=SOURCE_DATE_EPOCH)
    run([CMAKE, "--workflow", "--preset", "release"], cwd=source, env=env)


def runner_strings(path):
    """The C strings of an executable that name a dialog runner."""
    with open(path, "rb") as f:
        data = f.read()
    return sorted(set(re.findall(rb"[\x21-\x7e]*(?:osascript|standin)[\x21-\x7e]*(?=\0)", data)))


def unpack(archive, prefix, stem=ARCHIVE_STEM):
    """The archive unpacked by tar under umask 077, with the modes of its
    entries (-p); its top directory becomes `prefix`."""
    os.makedirs(prefix + ".unpacked")
    subprocess.run(
        ["tar", "-xpzf", archive, "-C", prefix + ".unpacked"],
        check=True,
        timeout=120,
        preexec_fn=lambda: os.umask(0o077),
    )
    os.rename(os.path.join(prefix + ".unpacked", stem), prefix)


def entries_of(archive, stem):
    with tarfile.open(archive) as tar:
        members = tar.getmembers()
    top = stem + "/"
    return {("/" if m.name == stem else m.name[len(top) :] + ("/" if m.isdir() else "")): m for m in members}


class ReleaseTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if subprocess.run([sys.executable, DRIVER, "--check"], capture_output=True).returncode != 0:
            raise unittest.SkipTest(
                "the release cross-builds the universal launcher, and the macOS cross "
                "toolchain is not installed (script/macos installs it)"
            )
        cls.scratch = tempfile.TemporaryDirectory()
        root = cls.scratch.name
        os.chmod(root, 0o755)
        cls.sources = [
            os.path.join(root, "one", "src"),
            os.path.join(root, "a second place", "korvane-source"),
        ]
        cls.homes = [os.path.join(root, "home-a"), os.path.join(root, "home of the second builder")]
        cls.demo_build = os.path.join(root, "demo-build")
        cls.demo_prefix = os.path.join(root, "demo-kit")
        cls.plain_build = os.path.join(root, "plain-build")
        cls.plain_prefix = os.path.join(root, "plain-kit")
        for source in cls.sources:
            copy_sources(source)

        failures = []

        def step(work):
            try:
                work()
            except Exception as failure:  # reported once every build has ended
                failures.append(failure)

        def demo():
            run([CMAKE, "--preset", "demo", "-B", cls.demo_build], cwd=SOURCE)
            run([CMAKE, "--build", cls.demo_build, "-j", "4"])
            run([CMAKE, "--install", cls.demo_build, "--prefix", cls.demo_prefix])

        def plain():
            cls.plain_configure = run(
                [
                    CMAKE,
                    "-S",
                    SOURCE,
                    "-B",
                    cls.plain_build,
                    "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                    "-DLAUNCHER_BUNDLE_EXECUTABLE=host",
                ]
            ).stdout.decode()
            run([CMAKE, "--build", cls.plain_build, "-j", "4"])
            run([CMAKE, "--install", cls.plain_build, "--prefix", cls.plain_prefix])

        # The second build's file times are its own, far from the first's
        # SOURCE_DATE_EPOCH: only the commit's time makes the archives alike.
        builds = [
            threading.Thread(target=step, args=(lambda s=s, h=h, c=c: release_build(s, h, c),))
            for s, h, c in zip(cls.sources, cls.homes, (False, True))
        ]
        builds += [threading.Thread(target=step, args=(demo,)), threading.Thread(target=step, args=(plain,))]
        for build in builds:
            build.start()
        for build in builds:
            build.join()
        if failures:
            # The build's own failure is the news: a tree it left half made
            # must not hide it.
            shutil.rmtree(root, ignore_errors=True)
            raise failures[0]
        cls.archives = [os.path.join(source, "build", "release", ARCHIVE) for source in cls.sources]
        cls.macos_archives = [
            os.path.join(source, "build", "release", MACOS_ARCHIVE) for source in cls.sources
        ]
        cls.release_prefix = os.path.join(root, "release-kit")
        unpack(cls.archives[0], cls.release_prefix)
        cls.macos_prefix = os.path.join(root, "macos-kit")
        unpack(cls.macos_archives[0], cls.macos_prefix, MACOS_STEM)
        cls.unwinders = None
        if bundle_handover.missing() is None:
            cls.unwinders = bundle_handover.build_unwinders(os.path.join(root, "unwinders"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_archive_is_named_after_version_system_and_processor_with_its_checksum(self):
        for archive in self.archives:
            with self.subTest(archive):
                release_dir = os.path.dirname(archive)
                self.assertEqual(
                    sorted(n for n in os.listdir(release_dir) if n.endswith(".tar.gz")),
                    [ARCHIVE, MACOS_ARCHIVE],
                )
                sums = ""
                for name in (ARCHIVE, MACOS_ARCHIVE):
                    with open(os.path.join(release_dir, name), "rb") as f:
                        sums += f"{hashlib.sha256(f.read()).hexdigest()}  {name}\n"
                with open(os.path.join(release_dir, "SHA256SUMS")) as f:
                    self.assertEqual(f.read(), sums)
                # The checksum file as the tools that check it read it.
                run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=release_dir)

    def test_archive_holds_the_kit_licence_and_readme_with_their_modes(self):
        with tarfile.open(self.archives[0]) as tar:
            members = tar.getmembers()
        top = ARCHIVE_STEM + "/"
        self.assertTrue(all(m.name == ARCHIVE_STEM or m.name.startswith(top) for m in members))
        entries = entries_of(self.archives[0], ARCHIVE_STEM)
        self.assertEqual(set(entries), KIT_ENTRIES)
        # The macOS kit: the same layout, Mach-O tools.
        self.assertEqual(set(entries_of(self.macos_archives[0], MACOS_STEM)), KIT_ENTRIES)
        # Unpacked under umask 077, every directory is still 0755, the top one too.
        self.assertEqual(oct(stat.S_IMODE(os.stat(self.release_prefix).st_mode)), oct(0o755))
        self.assertEqual(
            sorted(os.listdir(os.path.join(self.release_prefix, "bin"))),
            ["launcher-bundle", "launcher-check"],
        )
        modes = {name: oct(m.mode) for name, m in entries.items()}
        expected = {
            name: oct(0o755 if name.endswith("/") or name in EXECUTABLES else 0o644) for name in entries
        }
        self.assertEqual(modes, expected)
        for archive in self.archives + self.macos_archives:  # given, and taken from the commit
            with self.subTest(archive), tarfile.open(archive) as tar:
                members = tar.getmembers()
                self.assertEqual({m.mtime for m in members}, {int(SOURCE_DATE_EPOCH)})
                # Whoever packs: root's, by number and by name.
                self.assertEqual(
                    {(m.uid, m.gid, m.uname, m.gname) for m in members}, {(0, 0, "root", "root")}
                )
                names = [m.name for m in members]
                self.assertEqual(names, sorted(names, key=lambda n: n.encode().split(b"/")))
        with open(os.path.join(self.release_prefix, "share/doc/korvane-launcher/THIRD-PARTY-NOTICES")) as f:
            notices = f.read()
        for named in (
            "libc++",
            "libc++abi",
            "libunwind",
            "Apache-2.0 WITH LLVM-exception",
            "As an exception, if, as a result of your compiling your source code",
        ):
            self.assertIn(named, notices)
        for name in ("LICENSE", "README.md", "docs/installing.md"):
            with self.subTest(name), open(os.path.join(SOURCE, name), "rb") as f, open(
                os.path.join(self.release_prefix, "share/doc/korvane-launcher", name), "rb"
            ) as g:
                self.assertTrue(f.read() == g.read(), f"{name} differs from the source's")
        with open(os.path.join(self.release_prefix, "share/doc/korvane-launcher/LICENSE")) as f:
            self.assertEqual(f.readline(), "MIT License\n")

    def test_two_builds_from_different_places_give_the_same_archive(self):
        for one, other in ((self.macos_archives[0], self.macos_archives[1]),):
            with open(one, "rb") as f, open(other, "rb") as g:
                self.assertTrue(f.read() == g.read(), "the macOS archives differ")
        with open(self.archives[0], "rb") as f, open(self.archives[1], "rb") as g:
            first, second = f.read(), g.read()
        if first != second:
            differing = []
            with tarfile.open(self.archives[0]) as a, tarfile.open(self.archives[1]) as b:
                for m, n in zip(a.getmembers(), b.getmembers()):
                    if (m.name, m.mode, m.mtime, m.uid, m.gid) != (n.name, n.mode, n.mtime, n.uid, n.gid) or (
                        m.isfile() and a.extractfile(m).read() != b.extractfile(n).read()
                    ):
                        differing.append(m.name)
            self.fail(f"the archives differ ({len(first)} and {len(second)} bytes) in: {differing}")

    def test_packing_on_a_tmpfs_gives_the_same_bytes(self):
        # The same build tree packed twice, CPack's staging tree once in the
        # test's own directory of the build (ext4, overlayfs, ...) and once on
        # a tmpfs, which lists a directory in another order: the archives
        # must not differ by a byte.
        build = os.path.join(self.sources[0], "build", "release")
        config = os.path.join(build, "CPackConfig.cmake")
        cpack = os.path.join(os.path.dirname(CMAKE), "cpack")
        env = dict(os.environ, SOURCE_DATE_EPOCH=SOURCE_DATE_EPOCH)
        on_disk = tempfile.mkdtemp(prefix="packed-", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, on_disk, True)
        here = subprocess.run(
            ["stat", "-f", "-c", "%T", on_disk], capture_output=True, text=True
        ).stdout.strip()
        if here == "tmpfs":
            self.skipTest(f"{os.getcwd()} lies on a tmpfs itself: there is no second file system to pack on")
        run([cpack, "--config", config, "-B", on_disk], env=env)
        mount_point = os.path.join(self.scratch.name, "tmpfs")
        packed = os.path.join(self.scratch.name, "packed-on-tmpfs")
        os.makedirs(mount_point)
        os.makedirs(packed)
        script = 'mount -t tmpfs tmpfs "$1" && "$2" --config "$3" -B "$1" >"$4/cpack.log" && '
        script += 'cp "$1"/*.tar.gz "$4"/'
        # As root a mount namespace of its own; otherwise a user namespace too.
        unshare = ["unshare", "-m", "--propagation", "private"] + ([] if os.geteuid() == 0 else ["-r"])
        done = run(
            [*unshare, "sh", "-c", script, "sh", mount_point, cpack, config, packed], env=env, check=False
        )
        output = done.stdout.decode(errors="replace")
        if done.returncode != 0 and not os.path.exists(os.path.join(packed, "cpack.log")):
            self.skipTest(f"a tmpfs cannot be mounted here (unshare and mount say: {output.strip()})")
        self.assertEqual(done.returncode, 0, output)
        for name in (ARCHIVE, MACOS_ARCHIVE):
            with self.subTest(name), open(os.path.join(on_disk, name), "rb") as f, open(
                os.path.join(packed, name), "rb"
            ) as g:
                self.assertTrue(f.read() == g.read(), f"{name} packed on {here} and on a tmpfs differ")

    def test_no_installed_executable_names_a_path_of_the_build_machine(self):
        installs = {
            "release": (self.release_prefix, [*self.sources, *self.homes]),
            "demo": (self.demo_prefix, [SOURCE, self.demo_build]),
            "plain": (self.plain_prefix, [SOURCE, self.plain_build]),
        }
        for label, (prefix, places) in installs.items():
            for relative in EXECUTABLES:
                with self.subTest(f"{label} {relative}"), open(os.path.join(prefix, relative), "rb") as f:
                    data = f.read()
                    for place in places:
                        self.assertFalse(os.fsencode(place) in data, f"{relative} names {place}")
        with open(
            os.path.join(self.sources[1], "build", "release", "macos-kit", "launcher", "launcher"), "rb"
        ) as f:
            self.assertFalse(os.fsencode(os.path.realpath(self.sources[1])) in f.read())

    def test_every_installed_executable_shows_its_dialog_through_osascript(self):
        for label, prefix in (
            ("release", self.release_prefix),
            ("demo", self.demo_prefix),
            ("plain", self.plain_prefix),
        ):
            for relative in EXECUTABLES:
                with self.subTest(f"{label} {relative}"):
                    self.assertEqual(runner_strings(os.path.join(prefix, relative)), [RUNNER])
        # The demo's own bundles still show the dialog as text, through the
        # stand-in in the build tree, which is why they are not the kit.
        demo_launcher = os.path.join(self.demo_build, "demo", "Demo.app", "Contents", "MacOS", "Demo")
        standin = os.fsencode(os.path.join(self.demo_build, "tests", "fixtures", "osascript-standin"))
        self.assertEqual(runner_strings(demo_launcher), [standin])

    def test_install_of_a_build_whose_runner_lies_in_the_build_tree_stops(self):
        with tempfile.TemporaryDirectory() as scratch:
            build = os.path.join(scratch, "build")
            prefix = os.path.join(scratch, "kit")
            standin = os.path.join(build, "tests", "fixtures", "osascript-standin")
            run(
                [
                    CMAKE,
                    "-S",
                    SOURCE,
                    "-B",
                    build,
                    "-DLAUNCHER_BUILD_TESTS=OFF",
                    "-DLAUNCHER_DIALOG_RUNNER=" + standin,
                ]
            )
            result = run([CMAKE, "--install", build, "--prefix", prefix], check=False)
            self.assertNotEqual(result.returncode, 0)
            said = " ".join(result.stdout.decode().split())
            self.assertIn(
                f"its launcher and launcher-check show the failure dialog through {standin}, inside "
                "the build tree",
                said,
            )
            self.assertIn("cmake --workflow --preset release", said)
            self.assertFalse(os.path.exists(prefix))

    def test_plain_configure_without_googletest_builds_the_kit_and_says_tests_are_off(self):
        said = [line for line in self.plain_configure.splitlines() if "Tests" in line]
        self.assertEqual(
            said,
            [
                "-- Tests are off: GoogleTest was not found (script/bootstrap installs it; then "
                "configure with -DLAUNCHER_BUILD_TESTS=ON, or use the test preset)"
            ],
        )
        for relative in EXECUTABLES:
            self.assertTrue(os.access(os.path.join(self.plain_prefix, relative), os.X_OK), relative)
        with tempfile.TemporaryDirectory() as build:
            result = run(
                [CMAKE, "--preset", "test", "-B", build, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"],
                cwd=SOURCE,
                check=False,
            )
            self.assertNotEqual(result.returncode, 0)
            self.assertIn(b"GTest", result.stdout)

    def assert_universal_bundle_that_hands_over(self, bundle, program_dir):
        executable = os.path.join(bundle, "Contents", "MacOS", os.path.basename(bundle)[: -len(".app")])
        with open(executable, "rb") as f, open(os.path.join(self.release_prefix, LAUNCHER), "rb") as g:
            data = f.read()
            # The archive's launcher, sealed ad hoc as every route seals it.
            self.assertTrue(sealed_bundle.same_code(g.read(), data), "not the archive's launcher")
        self.assertEqual(sealed_bundle.seal_problems(bundle), [])
        self.assertEqual(sorted(macho.slices(data)), ["arm64", "x86_64"])
        self.assertEqual(stat.S_IMODE(os.stat(executable).st_mode), 0o755)
        with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
            self.assertEqual(plistlib.load(f)["LSArchitecturePriority"], ["arm64", "x86_64"])
        if self.unwinders is None:
            self.skipTest(bundle_handover.missing())
        korvane = os.fsencode(program_dir) + b"/korvane"
        for arch in ("arm64", "x86_64"):
            with self.subTest(arch=arch):
                started = bundle_handover.start(bundle, arch, self.unwinders)
                self.assertEqual((started.how, started.stdout, started.stderr), ("execve", b"", b""))
                self.assertEqual(
                    (started.handover.path, started.handover.argv, started.handover.cwd),
                    (korvane, (korvane, korvane), os.fsencode(program_dir)),
                )

    def test_consumer_of_the_unpacked_archive_lays_out_a_universal_bundle_that_hands_over(self):
        with tempfile.TemporaryDirectory() as scratch:
            os.chmod(scratch, 0o755)
            program_dir = "/Applications/Archive Program"
            source = os.path.join(scratch, "consumer")
            build = os.path.join(scratch, "consumer-build")
            os.mkdir(source)
            with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
                f.write(CONSUMER_CMAKELISTS.format(version=VERSION, program_dir=program_dir))
            configured = run([CMAKE, "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + self.release_prefix])
            self.assertNotIn(b"no Mach-O executable", configured.stdout)
            run([CMAKE, "--build", build])
            self.assert_universal_bundle_that_hands_over(os.path.join(build, "Archive App.app"), program_dir)

    def test_launcher_bundle_of_the_unpacked_archive_makes_a_universal_bundle_that_hands_over(self):
        with tempfile.TemporaryDirectory() as scratch:
            program_dir = "/Applications/Tool Program"
            made = os.path.join(scratch, "Tool App.app")
            # By name from PATH, with its default launcher, found from its own place.
            env = {"PATH": os.path.join(self.release_prefix, "bin") + ":/usr/bin:/bin"}
            created = run(["launcher-bundle", "create", made, "--program-dir", program_dir], env=env)
            self.assertNotIn(b"error", created.stdout)
            self.assert_universal_bundle_that_hands_over(made, program_dir)
            checked = run(["launcher-bundle", "check", made], env=env, check=False)
            self.assertNotIn(b"executable-not-macho", checked.stdout)

    def test_kit_of_a_host_build_says_its_bundles_start_only_on_this_host(self):
        with open(os.path.join(self.plain_prefix, LAUNCHER), "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")
        with tempfile.TemporaryDirectory() as scratch:
            source = os.path.join(scratch, "consumer")
            os.mkdir(source)
            with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
                f.write(CONSUMER_CMAKELISTS.format(version=VERSION, program_dir="/opt/host"))
            build = os.path.join(scratch, "build")
            said = " ".join(
                run([CMAKE, "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + self.plain_prefix])
                .stdout.decode()
                .split()
            )
            self.assertIn("Archive App.app gets a launcher that is no Mach-O executable", said)
            run([CMAKE, "--build", build])
            bundle = os.path.join(build, "Archive App.app")
            with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
                self.assertNotIn("LSArchitecturePriority", plistlib.load(f))
            checked = run(
                [os.path.join(self.plain_prefix, "bin", "launcher-bundle"), "check", bundle], check=False
            )
            # Told once, by the finding launcher-check shares.
            said = b" ".join(checked.stdout.split())
            self.assertIn(
                b"is a Linux ELF executable: LaunchServices opens only a Mach-O as an application", said
            )
            self.assertEqual(said.count(b"executable-not-macho"), 1, said)


if __name__ == "__main__":
    unittest.main()
