"""The tools' own slices (EMULATED_ARCH) under CPU emulation: launcher-check's
verdict on the worlds of the launcher's table agrees with what the emulated
launcher does there, and launcher-bundle's retarget goes through
F_FULLFSYNC, the branch that only the macOS build has, and leaves the old
launcher-target byte for byte when a write, the sync or the rename fails."""

import os
import unittest

import emulated
from emulated_launcher_test import BUNDLE, ENV, LAUNCHER_PATH, PROG, RUNNER, START, TARGET_FILE, World
import libsystem_model as model
import sealed_bundle
from libsystem_model import Fault

CHECK = os.path.join(emulated.BUILD_DIR, "tools", "launcher-check", "launcher-check")
BUNDLE_TOOL = os.path.join(emulated.BUILD_DIR, "tools", "launcher-bundle", "launcher-bundle")

# launcher-check's exit status for what the launcher does.
VERDICT = {("execve", 0): 0, ("exit", 1): 1, ("exit", 217): 2}


def korvane_not_executable(world):
    world.korvane.mode = 0o644


def korvane_a_directory(world):
    world.fs.remove(PROG + b"/korvane")
    world.fs.mkdirs(PROG + b"/korvane")


def target_unreadable(world):
    world.fs.lookup_plain(TARGET_FILE).mode = 0o000


def target_a_directory(world):
    world.fs.remove(TARGET_FILE)
    world.fs.mkdirs(TARGET_FILE)


def runner_missing(world):
    world.fs.remove(RUNNER)


# What an open that may change a file asks for.
WRITING_FLAGS = ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND")


class LauncherCheckTest(unittest.TestCase):
    def test_verdict_agrees_with_the_emulated_launcher(self):
        # (row, launcher-target, change to the world, argv[0], cwd, verdict)
        cases = [
            ("hand-over", b"{prog}\n", None, LAUNCHER_PATH, START, 0),
            (
                "relative launcher path",
                b"{prog}\n",
                None,
                b"Applications/A.app/Contents/MacOS/A",
                b"/Users/u",
                0,
            ),
            ("~/ launcher path", b"{prog}\n", None, b"~/Applications/A.app/Contents/MacOS/A", START, 0),
            ("no launcher-target", None, None, LAUNCHER_PATH, START, 1),
            ("launcher-target a directory", b"{prog}\n", target_a_directory, LAUNCHER_PATH, START, 1),
            ("only blanks", b" \t\r\n", None, LAUNCHER_PATH, START, 1),
            ("korvane not executable", b"{prog}\n", korvane_not_executable, LAUNCHER_PATH, START, 1),
            ("korvane a directory", b"{prog}\n", korvane_a_directory, LAUNCHER_PATH, START, 1),
            ("relative program directory", b"my prog\n", None, LAUNCHER_PATH, b"/Users/u", 1),
            ("launcher-target unreadable", b"{prog}\n", target_unreadable, LAUNCHER_PATH, START, 2),
            ("runner missing", None, runner_missing, LAUNCHER_PATH, START, 2),
        ]
        for label, content, change, argv0, cwd, verdict in cases:
            with self.subTest(label):
                worlds = []
                for _ in range(2):
                    world = World(content)
                    if change:
                        change(world)
                    worlds.append(world)
                launcher = worlds[0].run(argv0=argv0, cwd=cwd)
                check = emulated.run(
                    CHECK, [b"launcher-check", b"--as-launcher", argv0], ENV, worlds[1].fs, cwd
                )
                self.assertEqual((check.how, check.stderr), ("exit", b""), check.stderr)
                self.assertEqual(check.status, verdict, check.stdout.decode("latin-1"))
                self.assertEqual(
                    VERDICT[(launcher.how, 0 if launcher.how == "execve" else launcher.status)],
                    check.status,
                    check.stdout.decode("latin-1"),
                )
                self.assertIn(b"Exit status %d." % verdict, check.stdout)
                self.assertEqual(check.execs, [], "launcher-check started a program")
                writes = [
                    c
                    for p in check.model.processes
                    for c in p.calls
                    if c[0] == "open" and any(flag in c[2] for flag in WRITING_FLAGS)
                ]
                self.assertEqual(writes, [], "launcher-check opened something for writing")

    def test_findings_that_cannot_be_written(self):
        # SIGPIPE ignored, the findings' write checked through fflush and
        # ferror: a closed stdout or a failing write ends with 74 and the
        # system's words, from both tools.
        tools = [
            (CHECK, [b"launcher-check", BUNDLE], b"launcher-check"),
            (CHECK, [b"launcher-check", b"--json", BUNDLE], b"launcher-check"),
            (BUNDLE_TOOL, [b"launcher-bundle", b"check", BUNDLE], b"launcher-bundle"),
        ]
        cases = [
            ("stdout closed", {"closed": (1,)}, b"Bad file descriptor"),
            ("write EIO", {"faults": [Fault("write", "EIO", {1})]}, b"Input/output error"),
            ("write ENOSPC", {"faults": [Fault("write", "ENOSPC", {1})]}, b"No space left on device"),
        ]
        for executable, argv, name in tools:
            for label, options, words in cases:
                with self.subTest(b" ".join(argv[1:]).decode() + ": " + label):
                    run = emulated.run(executable, argv, ENV, World().fs, START, **options)
                    self.assertEqual((run.how, run.status), ("exit", 74), run.stderr)
                    self.assertEqual(run.stderr, name + b": cannot write the findings: " + words + b"\n")
                    stdout_writes = [c for c in run.main.calls if c[:2] == ("write", 1)]
                    self.assertEqual(stdout_writes[0][3], -1, "the failing write was not the findings'")


PROG_B = b"/Users/u/prog-b"
RESOURCES = TARGET_FILE.rsplit(b"/", 1)[0]
NEW_APP = b"/Users/u/Applications/B.app"
RENAMES = ("rename", "renameat", "renameatx_np")


def tree(node, prefix=b""):
    """{path: (kind, mode, bytes)} below `node`."""
    out = {}
    for name, child in sorted(node.children.items()):
        path = prefix + b"/" + name
        out[path] = (child.kind, child.mode, child.data)
        out.update(tree(child, path))
    return out


def synced_before_close(test, calls):
    """Every file the tool created and wrote was sent to the drive with
    F_FULLFSYNC (or fsync after F_FULLFSYNC was refused) before its close."""
    created = {}
    for i, call in enumerate(calls):
        if call[0] in ("open", "openat") and "O_CREAT" in call[-2] and call[-1] >= 0:
            created[call[-1]] = i
        elif call[0] == "close" and call[1] in created:
            start = created.pop(call[1])
            between = calls[start:i]
            full = [c for c in between if c[:3] == ("fcntl", call[1], "F_FULLFSYNC")]
            test.assertTrue(full, f"no F_FULLFSYNC before {call}")
            if full[-1][3] != 0:
                test.assertIn(("fsync", call[1], 0), between, "F_FULLFSYNC refused and no fsync")
    test.assertEqual(created, {}, "a created file was never closed")


class BundleToolWorld(World):
    def __init__(self):
        super().__init__()
        self.fs.mkdirs(PROG_B)
        self.fs.file(PROG_B + b"/korvane", b"\xcf\xfa\xed\xfe", mode=0o755, program=lambda r: ("exit", 0))
        with open(os.path.join(emulated.BUILD_DIR, "launcher", "launcher"), "rb") as f:
            self.launcher_bytes = f.read()
        self.fs.file(b"/Users/u/launcher", self.launcher_bytes, mode=0o755)
        # The bundle's own identifier, which create --force checks before it replaces the bundle.
        self.fs.file(
            BUNDLE + b"/Contents/Info.plist",
            b'<?xml version="1.0"?>\n<plist version="1.0">\n<dict>\n'
            b"\t<key>CFBundleIdentifier</key>\n\t<string>com.example.A</string>\n</dict>\n</plist>\n",
        )

    def tool(self, *arguments, faults=(), uid=model.USER_UID, argv0=b"launcher-bundle", **process):
        return emulated.run(
            BUNDLE_TOOL, [argv0, *arguments], ENV, self.fs, START, faults=faults, uid=uid, **process
        )

    def create(self, app, *more, faults=(), **process):
        return self.tool(
            b"create",
            app,
            b"--program-dir",
            PROG,
            b"--launcher",
            b"/Users/u/launcher",
            *more,
            faults=faults,
            **process,
        )


class BundleToolTest(unittest.TestCase):
    maxDiff = None

    def assert_clean_exit(self, run, status):
        self.assertEqual((run.how, run.status), ("exit", status), run.stderr)
        self.assertEqual(sorted(run.model.process.fds), [0, 1, 2], "a descriptor was left open")
        self.assertEqual(run.model.directories, {}, "a directory stream was left open")

    def assert_created_private(self, run, count):
        """Every new file was asked for with mode 0600, read from the variadic
        argument where the slice's ABI puts it."""
        self.assertEqual([mode for _, mode in run.model.created_files], [0o600] * count)

    def test_retarget_writes_through_f_fullfsync(self):
        world = BundleToolWorld()
        run = world.tool(b"retarget", BUNDLE, PROG_B)
        self.assert_clean_exit(run, 0)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(world.fs.lookup_plain(TARGET_FILE).data, PROG_B + b"\n")
        self.assertEqual(sorted(world.fs.lookup_plain(RESOURCES).children), [b"launcher-target"])
        calls = run.main.calls
        synced_before_close(self, calls)
        self.assert_created_private(run, 1)
        self.assertFalse([c for c in calls if c[0] == "fsync"], "fsync although F_FULLFSYNC worked")
        renames = [i for i, c in enumerate(calls) if c[0] in RENAMES]
        self.assertEqual(len(renames), 1)
        # The directory's entry is sent to the drive after the rename.
        self.assertTrue([c for c in calls[renames[0] :] if c[0] == "fcntl" and c[2] == "F_FULLFSYNC"])

    def test_retarget_falls_back_to_fsync_where_full_sync_is_refused(self):
        for error in ("ENOTSUP", "ENOTTY", "EINVAL"):
            with self.subTest(error=error):
                world = BundleToolWorld()
                run = world.tool(b"retarget", BUNDLE, PROG_B, faults=[Fault("fcntl", error, {1})])
                self.assert_clean_exit(run, 0)
                self.assertEqual(world.fs.lookup_plain(TARGET_FILE).data, PROG_B + b"\n")
                synced_before_close(self, run.main.calls)
                self.assertEqual(len([c for c in run.main.calls if c[0] == "fsync"]), 1)

    def test_a_failed_retarget_leaves_the_old_launcher_target(self):
        # (row, faults, Darwin's words, user, status): a user who is not root
        # is told that it may not write the bundle (77); root gets the I/O
        # failure (74).
        user, root = model.USER_UID, 0
        cases = [
            ("write ENOSPC", [Fault("write", "ENOSPC", {1})], b"No space left on device", user, 74),
            ("write EIO", [Fault("write", "EIO", {1})], b"Input/output error", user, 74),
            ("F_FULLFSYNC EIO", [Fault("fcntl", "EIO", {1})], b"Input/output error", user, 74),
            (
                "fsync after a refused F_FULLFSYNC fails",
                [Fault("fcntl", "ENOTSUP", {1}), Fault("fsync", "EIO", {1})],
                b"Input/output error",
                user,
                74,
            ),
            ("rename EXDEV", [Fault(r, "EXDEV", {1}) for r in RENAMES], b"Cross-device link", user, 74),
            ("fchmod EPERM", [Fault("fchmod", "EPERM", {1})], b"Operation not permitted", user, 77),
            ("rename EACCES", [Fault(r, "EACCES", {1}) for r in RENAMES], b"Permission denied", user, 77),
            ("fchmod EPERM as root", [Fault("fchmod", "EPERM", {1})], b"Operation not permitted", root, 74),
            (
                "rename EACCES as root",
                [Fault(r, "EACCES", {1}) for r in RENAMES],
                b"Permission denied",
                root,
                74,
            ),
        ]
        for label, faults, words, uid, status in cases:
            with self.subTest(label):
                world = BundleToolWorld()
                before = tree(world.fs.lookup_plain(RESOURCES))
                run = world.tool(b"retarget", BUNDLE, PROG_B, faults=faults, uid=uid)
                self.assert_clean_exit(run, status)
                self.assertTrue(run.stderr.startswith(b"launcher-bundle: cannot "), run.stderr)
                self.assertIn(words, run.stderr)
                self.assertEqual(tree(world.fs.lookup_plain(RESOURCES)), before)

    def test_create_lays_out_the_bundle_through_f_fullfsync(self):
        world = BundleToolWorld()
        run = world.tool(b"create", NEW_APP, b"--program-dir", PROG, b"--launcher", b"/Users/u/launcher")
        self.assert_clean_exit(run, 0)
        made = tree(world.fs.lookup_plain(NEW_APP))
        self.assertEqual(
            sorted(made),
            [
                b"/Contents",
                b"/Contents/Info.plist",
                b"/Contents/MacOS",
                b"/Contents/MacOS/B",
                b"/Contents/PkgInfo",
                b"/Contents/Resources",
                b"/Contents/Resources/launcher-target",
                b"/Contents/_CodeSignature",
                b"/Contents/_CodeSignature/CodeResources",
            ],
        )
        # The launcher, sealed ad hoc as every bundle is by default.
        kind, mode, data = made[b"/Contents/MacOS/B"]
        self.assertEqual((kind, mode), ("file", 0o755))
        self.assertTrue(sealed_bundle.same_code(world.launcher_bytes, data))
        self.assertEqual(made[b"/Contents/Resources/launcher-target"], ("file", 0o644, PROG + b"\n"))
        self.assertEqual(made[b"/Contents/PkgInfo"][2], b"APPL????")
        self.assertIn(b"<string>arm64</string>", made[b"/Contents/Info.plist"][2])
        synced_before_close(self, run.main.calls)
        self.assert_created_private(run, 5)  # _CodeSignature too
        self.assertEqual(
            sorted(world.fs.lookup_plain(b"/Users/u/Applications").children), [b"A.app", b"B.app"]
        )

    def test_create_uses_darwins_renameatx_np(self):
        # A new bundle goes into place with RENAME_EXCL; one that --force
        # replaces is exchanged with RENAME_SWAP in one step, then removed.
        world = BundleToolWorld()
        run = world.tool(b"create", NEW_APP, b"--program-dir", PROG, b"--launcher", b"/Users/u/launcher")
        self.assert_clean_exit(run, 0)
        [rename] = [c for c in run.main.calls if c[0] in RENAMES]
        self.assertEqual(
            (rename[0], rename[4], rename[5], rename[6]), ("renameatx_np", b"B.app", "RENAME_EXCL", 0)
        )

        old = tree(world.fs.lookup_plain(BUNDLE))
        run = world.tool(
            b"create", BUNDLE, b"--program-dir", PROG_B, b"--launcher", b"/Users/u/launcher", b"--force"
        )
        self.assert_clean_exit(run, 0)
        [swap] = [c for c in run.main.calls if c[0] in RENAMES]
        self.assertEqual((swap[0], swap[4], swap[5], swap[6]), ("renameatx_np", b"A.app", "RENAME_SWAP", 0))
        self.assertEqual(world.fs.lookup_plain(TARGET_FILE).data, PROG_B + b"\n")
        self.assertNotEqual(tree(world.fs.lookup_plain(BUNDLE)), old)
        self.assertEqual(
            sorted(world.fs.lookup_plain(b"/Users/u/Applications").children), [b"A.app", b"B.app"]
        )

        # Where the file system refuses the exclusive rename, a plain one.
        world = BundleToolWorld()
        run = world.tool(
            b"create",
            NEW_APP,
            b"--program-dir",
            PROG,
            b"--launcher",
            b"/Users/u/launcher",
            faults=[Fault("renameatx_np", "ENOTSUP", {1})],
        )
        self.assert_clean_exit(run, 0)
        self.assertEqual([c[0] for c in run.main.calls if c[0] in RENAMES], ["renameatx_np", "renameat"])

    def test_a_failed_create_leaves_no_bundle(self):
        for label, faults in [
            ("write ENOSPC", [Fault("write", "ENOSPC", {2})]),
            ("F_FULLFSYNC EIO", [Fault("fcntl", "EIO", {3})]),
            ("rename EXDEV", [Fault(r, "EXDEV", {1}) for r in RENAMES]),
            ("F_FULLFSYNC EIO, over an existing bundle", [Fault("fcntl", "EIO", {3})]),
            ("swap EXDEV, over an existing bundle", [Fault("renameatx_np", "EXDEV", {1})]),
        ]:
            with self.subTest(label):
                world = BundleToolWorld()
                before = tree(world.fs.lookup_plain(b"/Users/u/Applications"))
                app, force = (BUNDLE, [b"--force"]) if "existing" in label else (NEW_APP, [])
                run = world.tool(
                    b"create",
                    app,
                    b"--program-dir",
                    PROG,
                    b"--launcher",
                    b"/Users/u/launcher",
                    *force,
                    faults=faults,
                )
                self.assert_clean_exit(run, 74)
                self.assertTrue(run.stderr.startswith(b"launcher-bundle: cannot "), run.stderr)
                self.assertEqual(tree(world.fs.lookup_plain(b"/Users/u/Applications")), before)


def old_node(world, path):
    return world.fs.lookup_plain(BUNDLE + path)


class BundleToolDarwinTest(unittest.TestCase):
    """create and its removal walk where Darwin answers otherwise than
    Linux: a link opened as a directory without following (ENOTDIR), a
    mount inside the old bundle (its own st_dev), a directory renamed onto a
    file (ENOTDIR), names that differ in case only."""

    maxDiff = None

    def assert_exit(self, run, status):
        self.assertEqual((run.how, run.status), ("exit", status), run.stderr)
        self.assertEqual(sorted(run.model.process.fds), [0, 1, 2], "a descriptor was left open")

    def test_a_link_on_the_walked_path_of_create(self):
        # The walk opens each name with O_DIRECTORY|O_NOFOLLOW: a link gives
        # ENOTDIR on a Mac (ELOOP where the open path tests the link first)
        # and is followed when its owner and its directory are trusted,
        # refused otherwise.
        cases = [
            ("a link of ours, ENOTDIR", model.USER_UID, "ENOTDIR", 0),
            ("a link of ours, ELOOP", model.USER_UID, "ELOOP", 0),
            ("another user's link, ENOTDIR", 502, "ENOTDIR", 73),
        ]
        for label, owner, error, status in cases:
            with self.subTest(label):
                world = BundleToolWorld()
                world.fs.symlink(b"/Users/u/Apps", b"Applications", uid=owner)
                run = world.create(b"/Users/u/Apps/B.app", directory_link_error=error)
                self.assert_exit(run, status)
                [refused] = [c for c in run.main.calls if c[0] == "openat" and c[2] == b"Apps"]
                self.assertEqual(refused[-1], -1)
                made = b"B.app" in world.fs.lookup_plain(b"/Users/u/Applications").children
                self.assertEqual(made, status == 0)
                if status:
                    self.assertIn(b'"/Users/u/Apps" is a symbolic link of user 502\'s', run.stderr)

    def test_a_directory_swapped_for_a_link_during_the_removal_walk(self):
        # Between the walk's look at Contents/Resources of the old bundle and
        # its open, someone puts a link there: the open gives ENOTDIR, the
        # walk looks again and removes the link, never what it leads to.
        world = BundleToolWorld()
        contents = old_node(world, b"/Contents")
        swapped = []

        def swap(m):
            call = m.process.calls[-1]
            d = m.process.fds.get(call[1]) if isinstance(call[1], int) else None
            if call[2] == b"Resources" and d is not None and d.node is contents and not swapped:
                contents.children[b"Resources"] = m.fs.new("link", contents.volume, data=PROG)
                swapped.append(call)

        run = world.create(BUNDLE, b"--force", faults=[Fault("fstatat", then=swap)])
        self.assert_exit(run, 0)
        self.assertTrue(swapped, "the removal walk never looked at the old Contents/Resources")
        self.assertEqual(sorted(world.fs.lookup_plain(b"/Users/u/Applications").children), [b"A.app"])
        self.assertEqual(world.fs.lookup_plain(PROG + b"/korvane").kind, "file")
        self.assertEqual(world.fs.lookup_plain(TARGET_FILE).data, PROG + b"\n")

    def test_a_mount_inside_the_old_bundle_is_not_entered(self):
        world = BundleToolWorld()
        world.fs.mount(BUNDLE + b"/Contents/Resources/mnt")
        world.fs.file(BUNDLE + b"/Contents/Resources/mnt/theirs", b"not ours to remove")
        run = world.create(BUNDLE, b"--force")
        self.assert_exit(run, 74)
        self.assertIn(b"but the old one could not be removed and is kept as", run.stderr)
        self.assertTrue(
            run.stderr.endswith(
                b": another file system is mounted inside it, and what is on that mount is kept\n"
            ),
            run.stderr,
        )
        self.assertEqual(world.fs.lookup_plain(TARGET_FILE).data, PROG + b"\n")
        [kept] = [
            n for n in world.fs.lookup_plain(b"/Users/u/Applications").children if n.startswith(b".A.app.")
        ]
        self.assertIn(b'kept as "/Users/u/Applications/' + kept + b'"', run.stderr)
        self.assertEqual(
            world.fs.lookup_plain(b"/Users/u/Applications/" + kept + b"/Contents/Resources/mnt/theirs").data,
            b"not ours to remove",
        )

    def test_the_plain_rename_where_the_exclusive_one_is_refused(self):
        # Where the file system refuses RENAME_EXCL, create renames plainly;
        # a file someone put at APP meanwhile then stays, since Darwin
        # refuses to rename a directory onto a file (ENOTDIR).
        world = BundleToolWorld()

        def file_at_app(m):
            m.fs.file(NEW_APP, b"someone else's")

        run = world.create(NEW_APP, faults=[Fault("renameatx_np", "ENOTSUP", {1}, then=file_at_app)])
        self.assert_exit(run, 74)
        self.assertEqual([c[0] for c in run.main.calls if c[0] in RENAMES], ["renameatx_np", "renameat"])
        self.assertEqual(
            run.stderr,
            b'launcher-bundle: cannot rename the new bundle to "' + NEW_APP + b'": Not a directory\n',
        )
        self.assertEqual(world.fs.lookup_plain(NEW_APP).data, b"someone else's")
        self.assertEqual(
            sorted(world.fs.lookup_plain(b"/Users/u/Applications").children), [b"A.app", b"B.app"]
        )

    def test_names_that_differ_in_case_only(self):
        # A Mac's volume finds a name in any case and realpath gives the case
        # on disk. The tool finds the launcher installed beside it through
        # its real path, and warns once about the directory above the
        # program directory that it reaches both through the link and by its
        # name on disk, under the name it reached it by first.
        world = BundleToolWorld()
        kit = b"/Users/u/Kit"
        world.fs.file(kit + b"/bin/launcher-bundle", b"\xcf\xfa\xed\xfe", mode=0o755)
        world.fs.file(kit + b"/libexec/korvane-launcher/launcher", world.launcher_bytes, mode=0o755)
        world.fs.symlink(b"/Users/u/Tools/launcher-bundle", b"../Kit/bin/launcher-bundle")
        shared = world.fs.mkdirs(b"/Users/u/Shared")
        shared.mode = 0o775
        world.fs.file(b"/Users/u/Shared/Prog/korvane", b"\xcf\xfa\xed\xfe", mode=0o755)
        world.fs.symlink(b"/Users/u/linked", b"Shared")
        program_dir = b"/users/U/LINKED/prog"
        run = world.tool(
            b"create", NEW_APP, b"--program-dir", program_dir, argv0=b"/users/u/TOOLS/launcher-bundle"
        )
        self.assert_exit(run, 0)
        made = world.fs.lookup_plain(NEW_APP)
        self.assertTrue(
            sealed_bundle.same_code(
                world.launcher_bytes, made.children[b"Contents"].children[b"MacOS"].children[b"B"].data
            )
        )
        warnings = [line for line in run.stderr.split(b"\n") if b"above the program directory" in line]
        self.assertEqual(
            [line.split(b",")[0] for line in warnings],
            [b'launcher-bundle: warning: "/users/U/LINKED"'],
            run.stderr,
        )


if __name__ == "__main__":
    unittest.main()
