"""What launcher-bundle refuses, with which status and message, and that a
refusal leaves the bundle's launcher-target byte for byte as it was and no
file beside it; its --help texts."""

import os
import plistlib
import shutil
import struct
import subprocess
import unittest
import zlib

from tool_harness import LAUNCHER, RUN_TIMEOUT, TOOL, Workspace, run_tool
from installer_safety_test import as_nobody, reachable_by_nobody

# The longest argument Linux passes to a program: 128 KiB with its NUL.
LONGEST_ARGUMENT = 128 * 1024 - 1

# Program directories the launcher would misread: (value, piece of the message).
MISREAD = [
    (b"", b"it is empty"),
    (b"opt/prog", b"it is relative"),
    (b"~/prog", b"it is relative"),
    (b"/opt/prog\nsecond", b"it holds a line break"),
    (b"/opt/prog\r", b"it holds a line break"),
    (b" /opt/prog", b"it begins with a blank or control byte"),
    (b"\t/opt/prog", b"it begins with a blank or control byte"),
    (b"/opt/prog ", b"it ends with a blank or control byte"),
    (b"/opt/prog\x1f", b"it ends with a blank or control byte"),
    (b"\xef\xbb\xbf/opt/prog", b"it begins with a UTF-8 byte-order mark"),
    (b"/opt/prog\\", b"it ends with a backslash"),
    # With "/korvane" after it, longer than any path the system starts.
    (
        b"/" + b"p" * 4087,
        b'it is too long: the program in it, 4096 bytes with "korvane", is longer than the 4095 '
        b"bytes a path may have, so the launcher could never start it",
    ),
]


class RefusalTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)
        self.ws.create()
        self.before = self.ws.resources_snapshot()

    def assertRefused(self, result, status, message):
        self.assertEqual(result.returncode, status, result)
        self.assertIn(message, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(self.ws.resources_snapshot(), self.before)

    def test_program_directories_the_launcher_would_misread(self):
        # The value is judged first: with the bundle, the launcher or the icon
        # missing as well, the status is still the value's.
        missing = self.ws.path(b"missing")
        for value, message in MISREAD:
            for label, command in (
                ("retarget", ["retarget", self.ws.app, value]),
                ("retarget --force", ["retarget", self.ws.app, value, "--force"]),
                ("retarget, bundle missing", ["retarget", self.ws.path(b"missing.app"), value]),
                (
                    "create",
                    ["create", self.ws.path(b"New.app"), "--program-dir", value, "--launcher", LAUNCHER],
                ),
                (
                    "create, launcher missing",
                    ["create", self.ws.path(b"New.app"), "--program-dir", value, "--launcher", missing],
                ),
                (
                    "create, icon missing",
                    [
                        "create",
                        self.ws.path(b"New.app"),
                        "--program-dir",
                        value,
                        "--launcher",
                        LAUNCHER,
                        "--icon",
                        missing,
                    ],
                ),
            ):
                with self.subTest(value=value, command=label):
                    self.assertRefused(run_tool(*command), 65, message)
                    self.assertFalse(os.path.exists(self.ws.path(b"New.app")))

    def test_retarget_to_a_directory_without_an_executable_korvane(self):
        no_exec = self.ws.program_dir(b"prog-no-exec", 0)
        os.chmod(os.path.join(no_exec, b"korvane"), 0o644)
        os.makedirs(self.ws.path(b"empty"))
        rows = [
            (
                b"empty",
                b'"%s" holds no korvane: install the program first, or give --force' % self.ws.path(b"empty"),
            ),
            (
                b"nonexistent",
                b'"%s" does not exist: install the program first, or give --force'
                % self.ws.path(b"nonexistent"),
            ),
            (
                b"prog-no-exec",
                b'"%s/korvane" is not executable for this user: make it executable (chmod 755), '
                b"or give --force" % no_exec,
            ),
        ]
        for directory, message in rows:
            with self.subTest(directory):
                self.assertRefused(run_tool("retarget", self.ws.app, self.ws.path(directory)), 65, message)
        result = run_tool("retarget", self.ws.app, self.ws.path(b"empty"), "--force")
        self.assertEqual(result.returncode, 0, result)
        with open(self.ws.launcher_target, "rb") as f:
            self.assertEqual(f.read(), self.ws.path(b"empty") + b"\n")

    def test_refusals_name_the_next_step(self):
        # Each refusal says what to give instead: the absolute path a relative
        # one stands for (from the directory the tool runs in, or HOME for a
        # quoted "~/"), a program's directory instead of the program, the
        # bundle around a path inside it.
        prog = self.ws.path(b"prog-b")
        korvane = os.path.join(prog, b"korvane")
        env = {"PATH": "/usr/bin:/bin", "HOME": self.ws.path(b"home").decode()}
        rows = [
            ("relative", ["retarget", self.ws.app, "prog-b"], 65, b'Give the absolute path: "%s".' % prog),
            (
                "dot-relative",
                ["retarget", self.ws.app, "./prog-b/"],
                65,
                b'Give the absolute path: "%s/".' % prog,
            ),
            (
                "relative korvane",
                ["retarget", self.ws.app, "prog-b/korvane"],
                65,
                b'Give the absolute path: "%s".' % prog,
            ),
            (
                "quoted tilde",
                ["retarget", self.ws.app, "~/prog"],
                65,
                b'Give the absolute path: "%s/prog".' % self.ws.path(b"home"),
            ),
            (
                "create relative",
                ["create", self.ws.path(b"New.app"), "--program-dir", "prog-b", "--launcher", LAUNCHER],
                65,
                b'Give the absolute path: "%s".' % prog,
            ),
            (
                "korvane itself",
                ["retarget", self.ws.app, korvane],
                65,
                b'"%s" is the program korvane itself: give the directory that holds it, "%s".'
                % (korvane, prog),
            ),
            (
                "create korvane itself",
                ["create", self.ws.path(b"New.app"), "--program-dir", korvane, "--launcher", LAUNCHER],
                65,
                b"is the program korvane itself",
            ),
            (
                "a file",
                ["retarget", self.ws.app, os.path.join(self.ws.app, b"Contents", b"PkgInfo")],
                65,
                b"is a file, not a directory.",
            ),
            (
                "inside a bundle",
                ["retarget", self.ws.executable(), prog],
                66,
                b'no Contents/Resources directory; give the bundle itself, "%s".' % self.ws.app,
            ),
            (
                "no bundle",
                ["check", self.ws.path(b"missing.app")],
                66,
                b"Give the path of an existing NAME.app directory (launcher-bundle create makes one).",
            ),
        ]
        for name, args, status, message in rows:
            with self.subTest(name):
                self.assertRefused(run_tool(*args, env=env, cwd=self.ws.root), status, message)
                self.assertFalse(os.path.exists(self.ws.path(b"New.app")))

    def test_retarget_by_a_user_who_cannot_write_the_bundle(self):
        setpriv = shutil.which("setpriv")
        if os.geteuid() != 0 or setpriv is None:
            self.skipTest("needs root and setpriv (util-linux) to drop to the user nobody")
        result = run_tool(
            "retarget",
            self.ws.app,
            self.ws.path(b"prog-b"),
            prefix=[setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"],
        )
        self.assertRefused(
            result,
            77,
            b'cannot write launcher-target in "%s": Permission denied. The bundle '
            b"belongs to the user root and this is the user nobody: retarget it as its owner or as "
            b"root (a package's post-install script runs as root)." % self.ws.app,
        )

    def test_missing_or_not_a_bundle(self):
        with open(self.ws.path(b"file.app"), "wb"):
            pass
        os.makedirs(self.ws.path(b"NoResources.app", b"Contents"))
        prog = self.ws.path(b"prog-b")
        for app in (b"missing.app", b"file.app", b"NoResources.app"):
            for command in (["retarget", self.ws.path(app), prog], ["check", self.ws.path(app)]):
                with self.subTest(app=app, command=command[0]):
                    self.assertRefused(run_tool(*command), 66, self.ws.path(app))
        self.assertRefused(
            run_tool(
                "create",
                self.ws.path(b"New.app"),
                "--program-dir",
                prog,
                "--launcher",
                self.ws.path(b"no-launcher"),
            ),
            66,
            b"cannot find the launcher",
        )

    def test_retarget_writes_only_inside_the_bundle(self):
        # Contents or Resources as a link to elsewhere: a root post-install
        # would otherwise write wherever the bundle's owner points it.
        prog = self.ws.path(b"prog-b")
        for linked in (b"Contents", b"Contents/Resources"):
            with self.subTest(linked):
                ws = Workspace(self)
                ws.create()
                real = os.path.join(ws.app, linked)
                elsewhere = ws.path(b"elsewhere")
                os.rename(real, elsewhere)
                os.symlink(elsewhere, real)
                outside = {
                    name: open(os.path.join(parent, name), "rb").read()
                    for parent, _dirs, files in os.walk(elsewhere)
                    for name in files
                }
                result = run_tool("retarget", ws.app, prog)
                self.assertEqual(result.returncode, 66, result)
                self.assertIn(b"is a symbolic link", result.stderr)
                self.assertEqual(
                    {
                        name: open(os.path.join(parent, name), "rb").read()
                        for parent, _dirs, files in os.walk(elsewhere)
                        for name in files
                    },
                    outside,
                )

    def test_an_app_whose_files_the_launcher_could_never_open_is_not_made(self):
        # Directories that make APP's path about 4,000 bytes: each name is
        # short, so the tool could make the bundle, but the launcher inside
        # could never open its launcher-target.
        parts = [b"d" * 200] * 21
        fd = os.open(self.ws.root, os.O_RDONLY | os.O_DIRECTORY)
        for part in parts:
            os.mkdir(part, dir_fd=fd)
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        self.addCleanup(os.close, fd)
        relative = os.path.join(*parts, b"Tool.app")
        app = os.path.join(self.ws.root, relative)
        self.assertGreater(len(app) + len(b"/Contents/Resources/launcher-target"), 4095)
        for label, given, cwd in (("absolute", app, None), ("relative", relative, self.ws.root)):
            with self.subTest(label):
                result = run_tool(
                    "create", given, "--program-dir", self.ws.path(b"prog-b"), "--launcher", LAUNCHER, cwd=cwd
                )
                self.assertRefused(
                    result,
                    73,
                    b'cannot create "' + given + b'": the files inside it would have paths '
                    b"of up to %d bytes, longer than the 4095 bytes a path may have, and the launcher "
                    b"could never open them; make it in a shorter path.\n"
                    % (len(app) + len(b"/Contents/Resources/launcher-target")),
                )
                self.assertEqual(os.listdir(fd), [])

    def test_create_over_an_existing_bundle_needs_force(self):
        result = run_tool(
            "create", self.ws.app, "--program-dir", self.ws.path(b"prog-b"), "--launcher", LAUNCHER
        )
        self.assertRefused(result, 73, b"exists: give --force")
        result = run_tool(
            "create", self.ws.app, "--program-dir", self.ws.path(b"prog-b"), "--launcher", LAUNCHER, "--force"
        )
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        with open(self.ws.launcher_target, "rb") as f:
            self.assertEqual(f.read(), self.ws.path(b"prog-b") + b"\n")
        self.assertEqual(sorted(os.listdir(self.ws.root)), [b"Tool.app", b"prog-a", b"prog-b"])

    def test_a_mistake_on_the_command_line_is_one_line_and_where_the_usage_is(self):
        prog = self.ws.path(b"prog-b")
        # (arguments, the line that says the mistake, the command whose --help it points at)
        rows = [
            ([], b"no command given", b""),
            (["--version", "create"], b"--version takes nothing after it", b""),
            (["remake", self.ws.app], b"unknown command remake", b""),
            (["--bogus"], b"unknown option --bogus", b""),
            (
                ["--force", self.ws.app],
                b"--force comes after a command: launcher-bundle create|retarget APP ... --force",
                b"",
            ),
            (
                ["retarget", self.ws.app],
                b'retarget takes APP and DIR, given 1: "%s"' % self.ws.app,
                b" retarget",
            ),
            (["check", "A.app", "B.app"], b'check takes one APP, given 2: "A.app" "B.app"', b" check"),
            (["create", "--program-dir", prog], b"create takes one APP, given none", b" create"),
            (["retarget", self.ws.app, prog, "--json"], b"unknown option --json", b" retarget"),
            (["check", self.ws.app, "--force"], b"unknown option --force", b" check"),
            (["create", self.ws.path(b"New.app")], b"create needs --program-dir DIR", b" create"),
            (
                ["create", self.ws.path(b"New.app"), "--program-dir"],
                b"--program-dir needs a value",
                b" create",
            ),
        ]
        for args, message, command in rows:
            with self.subTest(args):
                result = run_tool(*args)
                self.assertRefused(result, 64, message)
                self.assertEqual(
                    result.stderr,
                    b"launcher-bundle: %s\nTry 'launcher-bundle%s --help' for more "
                    b"information.\n" % (message, command),
                )
        self.assertFalse(os.path.exists(self.ws.path(b"New.app")))

    def test_a_value_a_bundle_cannot_hold_is_64(self):
        prog = self.ws.path(b"prog-b")
        rows = [
            (["create", self.ws.path(b"New"), "--program-dir", prog], b"APP must be named NAME.app"),
            (["create", self.ws.path(b"..app"), "--program-dir", prog], b'must not be "." or ".."'),
            (
                ["create", self.ws.path(b"New.app"), "--program-dir", prog, "--identifier", "korvane"],
                b"IDENTIFIER (--identifier) must be reverse-DNS",
            ),
            (
                ["create", self.ws.path(b"New.app"), "--program-dir", prog, "--version", "1.2-beta"],
                b"VERSION (--version) must be x, x.y or x.y.z",
            ),
        ]
        for args, message in rows:
            with self.subTest(args):
                self.assertRefused(run_tool(*args), 64, message)
        self.assertFalse(os.path.exists(self.ws.path(b"New.app")))

    def test_values_as_long_as_an_argument_can_be(self):
        # A value of the installer's choosing, up to the 128 KiB that Linux
        # passes in one argument, of parts each of which the rule's pattern
        # repeats: the answer is the rule's, never a crash. CMake's own
        # expressions crash on these (tens of thousands of parts), so this
        # route alone takes them; the value table holds a long run both take.
        prog = self.ws.path(b"prog-b")
        many_parts = b"a" + b".a" * ((LONGEST_ARGUMENT - 1) // 2)
        self.assertEqual(len(many_parts), LONGEST_ARGUMENT)
        category = b"public.app-category.a" + b"-a" * ((LONGEST_ARGUMENT - 22) // 2)
        rows = [
            ("identifier of many parts", "--identifier", many_parts, None),
            (
                "identifier of many parts, one empty",
                "--identifier",
                many_parts[:-3] + b"..a",
                b"IDENTIFIER (--identifier) must be reverse-DNS",
            ),
            ("category of many words", "--category", category, None),
            (
                "category of many words, a dash at the end",
                "--category",
                category[:-1] + b"-",
                b"CATEGORY (--category) must be public.app-category.KIND",
            ),
        ]
        for row, option, value, message in rows:
            with self.subTest(row):
                made = self.ws.path(b"New.app")
                result = run_tool(
                    "create", made, "--program-dir", prog, "--launcher", LAUNCHER, option, value
                )
                if message is not None:
                    self.assertRefused(result, 64, message)
                    self.assertFalse(os.path.exists(made))
                    continue
                self.assertEqual((result.returncode, result.stderr), (0, b""), result)
                with open(os.path.join(made, b"Contents", b"Info.plist"), "rb") as f:
                    self.assertIn(b"<string>" + value + b"</string>", f.read())
                shutil.rmtree(made)


class UnreachableTest(unittest.TestCase):
    """A path behind a directory that this user may not search is named as
    such (77), never as missing: root's tests run the tool as nobody, a
    user's tests take the search permission from themselves."""

    def setUp(self):
        self.ws = Workspace(self)
        self.ws.create()
        self.locked = self.ws.path(b"locked")
        os.mkdir(self.locked)
        self.app = os.path.join(self.locked, b"Tool.app")
        os.rename(self.ws.app, self.app)
        # Two names below the directory that may not be searched.
        os.mkdir(os.path.join(self.locked, b"icons"))
        self.icon = os.path.join(self.locked, b"icons", b"korvane.icns")
        with open(self.icon, "wb") as f:
            f.write(b"icns")
        self.open_app = self.ws.path(b"Open.app")
        os.rename(self.ws.create(), self.open_app)
        self.contents = os.path.join(self.open_app, b"Contents")
        for directory in (self.locked, self.contents):
            # Root's directories that nobody may enter; for a user, no search permission of their own.
            os.chmod(directory, 0o700 if os.geteuid() == 0 else 0o600)
            self.addCleanup(os.chmod, directory, 0o755)

    def run_unprivileged(self, *args):
        command = [TOOL, *[os.fsencode(a) for a in args]]
        if os.geteuid() == 0:
            command = as_nobody(command)
        return subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)

    def test_the_directory_that_may_not_be_searched_is_named(self):
        launcher = reachable_by_nobody(LAUNCHER) if os.geteuid() == 0 else LAUNCHER
        # (arguments, what, the path given, the directory named)
        rows = [
            (["check", self.app], b"bundle", self.app, self.locked),
            (["retarget", self.app, self.ws.path(b"prog-b")], b"bundle", self.app, self.locked),
            (["check", self.open_app], b"bundle", self.open_app, self.contents),
            (
                [
                    "create",
                    self.ws.path(b"New.app"),
                    "--program-dir",
                    self.ws.path(b"prog-a"),
                    "--launcher",
                    launcher,
                    "--icon",
                    self.icon,
                ],
                b"icon",
                self.icon,
                self.locked,
            ),
        ]
        for args, what, path, directory in rows:
            with self.subTest(args[0], path=path):
                result = self.run_unprivileged(*args)
                self.assertEqual((result.returncode, result.stdout), (77, b""), result)
                self.assertEqual(
                    result.stderr,
                    b'launcher-bundle: cannot reach the %s "%s": this user may not search '
                    b'the directory "%s" on the way (Permission denied): run it as a user who may (the '
                    b"directory's owner, or root), or give this user search permission on it.\n"
                    % (what, path, directory),
                )
        self.assertFalse(os.path.exists(self.ws.path(b"New.app")))


class HelpTest(unittest.TestCase):
    def test_each_command_has_its_help(self):
        rows = [
            (["--help"], b"usage: launcher-bundle create APP --program-dir DIR"),
            (["create", "--help"], b"usage: launcher-bundle create APP --program-dir DIR"),
            (["retarget", "--help"], b"usage: launcher-bundle retarget APP DIR [--force]\n"),
            (
                ["check", "-h"],
                b"usage: launcher-bundle check APP [--json] [--verbose] [--machine mac|host]\n",
            ),
            (["help"], b"usage: launcher-bundle create APP --program-dir DIR"),
            (["help", "retarget"], b"usage: launcher-bundle retarget APP DIR [--force]\n"),
            # --help wins wherever it stands as an option.
            (["--help", "extra"], b"usage: launcher-bundle create APP --program-dir DIR"),
            (["--version", "--help"], b"usage: launcher-bundle create APP --program-dir DIR"),
            (["--bogus", "--help"], b"usage: launcher-bundle create APP --program-dir DIR"),
            (
                ["check", "A.app", "--force", "--help"],
                b"usage: launcher-bundle check APP [--json] [--verbose] [--machine mac|host]\n",
            ),
        ]
        for args, first in rows:
            with self.subTest(args):
                result = run_tool(*args)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.startswith(first), result.stdout)
                self.assertIn(b"\nExit status:\n  0   ", result.stdout)

    def test_the_tools_help_says_every_commands_statuses(self):
        result = run_tool("--help")
        for line in (
            b"  1   check: it would show the failure dialog\n",
            b"  3   check: it would wait",
            b"  73  create: APP exists",
            b"  77  this user may not search a directory",
        ):
            with self.subTest(line):
                self.assertIn(line, result.stdout)


def png(width, height):
    """A PNG's signature and IHDR chunk: all that decides what create makes of it."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + struct.pack(">I", 13)
        + b"IHDR"
        + ihdr
        + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr))
    )


def icns_entries(data):
    """(type, payload) of each entry of an .icns file, read by its published
    layout: 'icns', the file's length, then type, length (with its 8 bytes)
    and payload, big-endian."""
    assert data[:4] == b"icns", data[:8]
    assert struct.unpack(">I", data[4:8])[0] == len(data)
    entries, at = [], 8
    while at < len(data):
        kind, length = data[at : at + 4], struct.unpack(">I", data[at + 4 : at + 8])[0]
        entries.append((kind.decode(), data[at + 8 : at + length]))
        at += length
    return entries


# The header of a thin x86_64 Mach-O executable: a launcher for a Mac.
THIN_MACHO = struct.pack("<IiiIIIII", 0xFEEDFACF, 0x01000007, 3, 2, 0, 0, 0, 0) + bytes(64)


class IconTest(unittest.TestCase):
    """--icon takes an .icns as it is and a square PNG of an icon's size,
    made into an .icns of one PNG entry; any other file is refused with
    what it is, and nothing is made."""

    def setUp(self):
        self.ws = Workspace(self)

    def make(self, name, data):
        icon = self.ws.path(name)
        with open(icon, "wb") as f:
            f.write(data)
        app = self.ws.path(b"Icon-" + name + b".app")
        result = run_tool(
            "create", app, "--program-dir", self.ws.path(b"prog-a"), "--launcher", LAUNCHER, "--icon", icon
        )
        return result, app

    def test_icns_and_png_icons(self):
        # (row, file name, bytes, the name in Resources, its entries)
        square = png(256, 256)
        rows = [
            ("an .icns as it is", b"a.icns", b"icns\0\0\0\x08", b"a.icns", []),
            ("a PNG of 16", b"s.png", png(16, 16), b"s.icns", [("icp4", png(16, 16))]),
            ("a PNG of 256", b"big.png", square, b"big.icns", [("ic08", square)]),
            ("a PNG of 1024", b"x.PNG", png(1024, 1024), b"x.icns", [("ic10", png(1024, 1024))]),
            ("a PNG without .png", b"logo", png(128, 128), b"logo.icns", [("ic07", png(128, 128))]),
        ]
        for row, name, data, made, entries in rows:
            with self.subTest(row):
                result, app = self.make(name, data)
                self.assertEqual(result.returncode, 0, result)
                resources = os.path.join(app, b"Contents", b"Resources")
                self.assertEqual(sorted(os.listdir(resources)), sorted([made, b"launcher-target"]))
                with open(os.path.join(resources, made), "rb") as f:
                    written = f.read()
                self.assertEqual(icns_entries(written) if entries else written, entries or data)
                with open(os.path.join(app, b"Contents", b"Info.plist"), "rb") as f:
                    self.assertEqual(plistlib.load(f)["CFBundleIconFile"], made.decode())

    def test_other_files_are_refused_with_what_they_are(self):
        sizes = "give an .icns file, or a square PNG of 16, 32, 64, 128, 256, 512 or 1024 pixels"
        rows = [
            ("JPEG", b"\xff\xd8\xff\xe0\0\x10JFIF", "is a JPEG image"),
            ("GIF", b"GIF89a\x01\0", "is a GIF image"),
            ("TIFF", b"II*\0\x08\0", "is a TIFF image"),
            ("text", b"hello", "is a file of no image format known here"),
            ("a PNG not square", png(100, 80), "is a PNG image of 100 x 80 pixels"),
            ("a PNG of no icon's size", png(48, 48), "is a PNG image of 48 x 48 pixels"),
            ("a PNG cut short", png(16, 16)[:20], "is a PNG image whose header is cut short"),
        ]
        for row, data, what in rows:
            with self.subTest(row):
                result, app = self.make(b"icon", data)
                self.assertEqual((result.returncode, result.stdout), (65, b""), result)
                self.assertEqual(
                    result.stderr.decode(),
                    f'launcher-bundle: the icon "{self.ws.path(b"icon").decode()}" {what}: {sizes}.\n',
                )
                self.assertFalse(os.path.exists(app))


class CreateSaysWhatItMadeTest(unittest.TestCase):
    """One line on success; a korvane missing on this machine is a note for
    a bundle for a Mac (the Mac's program directory counts) and a warning for
    one that starts only here."""

    def test_the_line_and_the_missing_korvane(self):
        ws = Workspace(self)
        mac_launcher = ws.path(b"mac-launcher")
        with open(mac_launcher, "wb") as f:
            f.write(THIN_MACHO)
        rows = [
            (
                "for a Mac, korvane there",
                mac_launcher,
                b"prog-a",
                "the launcher for x86_64",
                "",
            ),
            (
                "for a Mac, no korvane here",
                mac_launcher,
                b"nowhere",
                "the launcher for x86_64",
                'launcher-bundle: note: the program directory "{dir}" holds no korvane on this machine; '
                "the Mac the bundle is opened on needs korvane there, and shows the failure dialog until "
                "it has it.\n",
            ),
            (
                "for this machine, no korvane here",
                LAUNCHER,
                b"nowhere",
                "a launcher that is no Mach-O (it starts only on a machine like this one)",
                'launcher-bundle: warning: the program directory "{dir}" holds no korvane yet: until it '
                "does, the bundle shows the failure dialog.\n",
            ),
        ]
        for n, (row, launcher, prog, made, stderr) in enumerate(rows):
            with self.subTest(row):
                app = ws.path(b"M%d.app" % n)
                program_dir = ws.path(prog).decode()
                result = run_tool("create", app, "--program-dir", program_dir, "--launcher", launcher)
                self.assertEqual(result.returncode, 0, result)
                self.assertEqual(
                    result.stdout.decode(),
                    f'launcher-bundle: made "{app.decode()}": {made}, not sealed, program directory '
                    f'"{program_dir}".\n',
                )
                self.assertEqual(result.stderr.decode(), stderr.format(dir=program_dir))


if __name__ == "__main__":
    unittest.main()
