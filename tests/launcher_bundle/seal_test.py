"""Bundles sealed ad hoc by create, seal and retarget, held to what Apple's
signing tool writes by an independent reader (sealed_bundle, over
signature_reference): every slice's signature and the CodeResources against
the bundle's files. A real bundle that Apple's tool sealed is sealed again
here and gives its CodeResources byte for byte; a retarget exchanges a whole
new Contents, and one killed on its way leaves the old sealed bundle."""

import os
import shutil
import struct
import subprocess
import tempfile
import stat
import unittest
import zipfile

import macho_fixtures
import macos_binaries
from sealed_bundle import seal_problems
from tool_harness import Workspace, missing_tool, run_tool, tree_of
from zig_driver import llvm_tool

STRACE = shutil.which("strace")
ZIP = shutil.which("zip")
BSDTAR = shutil.which("bsdtar")


def universal_launcher(directory):
    """A universal arm64 and x86_64 Mach-O main executable built here, both
    slices with room for a signature, as the launcher is."""
    paths = macho_fixtures.build(directory)
    source = os.path.join(directory, "korvane.c")
    x86 = os.path.join(directory, "x86_64-padded")
    out = os.path.join(directory, "launcher-universal")
    commands = (
        [
            macho_fixtures.zig(),
            "cc",
            "-target",
            "x86_64-macos.10.13",
            "-Wl,-headerpad,0x100",
            "-o",
            x86,
            source,
        ],
        [llvm_tool("lipo"), "-create", paths["arm64"], x86, "-output", out],
    )
    for command in commands:
        subprocess.run(command, check=True, timeout=300)
    return os.fsencode(out), os.fsencode(paths["arm64"])


def with_certificate(path):
    """The thin file at `path` as if a certificate had signed it: its CMS blob
    grown from the empty wrapper to one holding 64 bytes."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    ncmds = struct.unpack_from("<I", data, 16)[0]
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, at)
        if cmd == 0x1D:
            dataoff, datasize = struct.unpack_from("<II", data, at + 8)
            signature = at
        if cmd == 0x19 and data[at + 8 : at + 18] == b"__LINKEDIT":
            linkedit = at
        at += size
    magic, length, count = struct.unpack_from(">III", data, dataoff)
    index = [struct.unpack_from(">II", data, dataoff + 12 + 8 * i) for i in range(count)]
    blobs = []
    for kind, offset in index:
        blob_length = struct.unpack_from(">I", data, dataoff + offset + 4)[0]
        blob = bytes(data[dataoff + offset : dataoff + offset + blob_length])
        if kind == 0x10000:
            blob = struct.pack(">II", 0xFADE0B01, 8 + 64) + bytes(range(64))
        blobs.append((kind, blob))
    superblob = b""
    offset = 12 + 8 * count
    header = b""
    for kind, blob in blobs:
        header += struct.pack(">II", kind, offset)
        offset += len(blob)
        superblob += blob
    superblob = struct.pack(">III", magic, offset, count) + header + superblob
    del data[dataoff:]
    data += superblob
    struct.pack_into("<I", data, signature + 12, len(superblob))
    fileoff = struct.unpack_from("<Q", data, linkedit + 40)[0]
    struct.pack_into("<Q", data, linkedit + 48, len(data) - fileoff)
    with open(path, "wb") as f:
        f.write(data)


class WithALauncher(unittest.TestCase):
    """The universal launcher (and its thin arm64 slice) that zig builds,
    once for the class; skipped where the cross toolchain is missing."""

    @classmethod
    def setUpClass(cls):
        why = macho_fixtures.missing_tools()
        if why:
            raise unittest.SkipTest(why)
        cls.scratch = tempfile.TemporaryDirectory()
        cls.launcher, cls.thin = universal_launcher(cls.scratch.name)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()


class SealTest(WithALauncher):
    def sealed_workspace(self, launcher=None, *args):
        ws = Workspace(self)
        ws.create(b"prog-a", *args, launcher=launcher or self.launcher)
        return ws

    def test_create_seals_unless_told_not_to(self):
        icon = os.fsencode(os.environ["BUNDLE_ICON"])
        ws = self.sealed_workspace(None, "--icon", icon)
        self.assertEqual(seal_problems(os.fsdecode(ws.app)), [])
        unsealed = Workspace(self)
        unsealed.create(b"prog-a", "--no-seal", launcher=self.launcher)
        self.assertFalse(os.path.lexists(os.path.join(unsealed.app, b"Contents", b"_CodeSignature")))
        with open(unsealed.executable(), "rb") as f, open(self.launcher, "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_sealing_is_reproducible(self):
        # The same inputs in two places (and at two times) give the same bytes.
        first, second = self.sealed_workspace(), Workspace(self)
        os.rename(first.app, first.path(b"First.app"))
        second.root = first.root
        second.app = first.app
        second.create(b"prog-a", launcher=self.launcher)
        os.rename(second.app, second.path(b"Second.app"))
        self.assertEqual(tree_of(first.path(b"First.app")), tree_of(first.path(b"Second.app")))

    def test_seal_seals_what_other_means_laid_out(self):
        # A bundle with what the default rules treat each their own way.
        ws = self.sealed_workspace()
        shutil.rmtree(os.path.join(ws.app, b"Contents", b"_CodeSignature"))
        contents = os.fsdecode(os.path.join(ws.app, b"Contents"))
        files = {
            "Resources/en.lproj/Localizable.strings": b"optional",
            "Resources/en.lproj/locversion.plist": b"omitted",
            "Resources/Base.lproj/Main.nib": b"not optional",
            "Resources/.DS_Store": b"omitted",
            "Resources/sub/deeper/data.bin": bytes(range(256)),
            "version.plist": b"<plist/>",
            "notes.txt": b"a file at the top is sealed as a resource",
        }
        for rel, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(contents, rel)), exist_ok=True)
            with open(os.path.join(contents, rel), "wb") as f:
                f.write(content)
        os.symlink("launcher-target", os.path.join(contents, "Resources", "link"))
        result = run_tool("seal", ws.app)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(seal_problems(os.fsdecode(ws.app)), [])
        self.assertEqual(os.readlink(os.path.join(contents, "Resources", "link")), "launcher-target")
        self.assertEqual([n for n in os.listdir(ws.app) if n != b"Contents"], [])

    def test_seal_refuses_what_it_cannot_seal(self):
        # (what is put into Contents, the refusal's end): nothing changes.
        rows = [
            ("MacOS/helper", "Contents/MacOS/helper is nested code"),
            ("Frameworks/Lib.framework/Lib", "Contents/Frameworks/Lib.framework/Lib is nested code"),
        ]
        for rel, why in rows:
            with self.subTest(rel=rel):
                ws = self.sealed_workspace()
                path = os.path.join(ws.app, b"Contents", os.fsencode(rel))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                shutil.copy(self.thin, path)
                before = tree_of(ws.app)
                result = run_tool("seal", ws.app)
                self.assertEqual(result.returncode, 65, result)
                self.assertIn(why.encode(), result.stderr)
                self.assertEqual(tree_of(ws.app), before)

    def test_a_user_s_tree_gives_root_nothing_that_is_not_the_bundle_s(self):
        # Root seals a tree that its owner may have laid out to trick it: a
        # second name of another's file, a file system mounted inside, a
        # file its owner keeps to himself.
        if os.geteuid() != 0:
            self.skipTest("needs root, to give a file to another user and to mount")
        ws = self.sealed_workspace()
        resources = os.path.join(ws.app, b"Contents", b"Resources")
        private = os.path.join(resources, b"private")
        with open(private, "wb") as f:
            f.write(b"mine")
        os.chmod(private, 0o600)
        result = run_tool("seal", ws.app)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(stat.S_IMODE(os.lstat(private).st_mode), 0o600)
        self.assertEqual(seal_problems(os.fsdecode(ws.app)), [])

        secret = ws.path(b"secret")
        with open(secret, "wb") as f:
            f.write(b"another's")
        os.chown(secret, 65534, 65534)
        os.chmod(secret, 0o600)
        os.link(secret, os.path.join(resources, b"notes"))
        before = tree_of(ws.app)
        result = run_tool("seal", ws.app)
        self.assertEqual(result.returncode, 66, result)
        self.assertIn(b'Resources/notes" has 2 names (hard links)', result.stderr)
        self.assertEqual(tree_of(ws.app), before)
        os.unlink(os.path.join(resources, b"notes"))

        mounted = os.path.join(resources, b"m")
        os.mkdir(mounted)
        source = ws.path(b"elsewhere")
        os.mkdir(source)
        with open(os.path.join(source, b"f"), "wb") as f:
            f.write(b"not the bundle's")
        mount = subprocess.run(["mount", "--bind", source, mounted], capture_output=True)
        if mount.returncode != 0:
            self.skipTest(f"cannot bind-mount here: {mount.stderr.decode().strip()}")
        try:
            result = run_tool("seal", ws.app)
        finally:
            subprocess.run(["umount", mounted], check=True)
        self.assertEqual(result.returncode, 66, result)
        self.assertIn(b'Resources/m" lies on another mount than the bundle', result.stderr)

    def test_a_certificate_signature_is_replaced_only_when_asked(self):
        ws = self.sealed_workspace(self.thin)
        with_certificate(ws.executable())
        before = tree_of(ws.app)
        result = run_tool("seal", ws.app)
        self.assertEqual(result.returncode, 65, result)
        self.assertIn(
            b"is signed with a certificate, its CMS signature in the slices arm64 (72 bytes)", result.stderr
        )
        self.assertIn(b"the signer's identity and team, the notarisation", result.stderr)
        self.assertIn(b"--replace-signature", result.stderr)
        self.assertEqual(tree_of(ws.app), before)
        # retarget does not sign it again either: it says what breaks.
        result = run_tool("retarget", ws.app, ws.path(b"prog-b"))
        self.assertEqual(result.returncode, 0, result)
        self.assertIn(b"made with a certificate", result.stderr)
        result = run_tool("seal", ws.app, "--replace-signature")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(seal_problems(os.fsdecode(ws.app)), [])

    def test_the_seal_of_apples_tool_comes_out_byte_for_byte(self):
        row = next(r for r in macos_binaries.ROWS if r.bundle)
        try:
            macos_binaries.fetch(row)
        except macos_binaries.Unavailable as e:
            self.skipTest(e.reason)
        original = macos_binaries.bundle_path(row)
        with open(os.path.join(original, "Contents", "_CodeSignature", "CodeResources"), "rb") as f:
            apples = f.read()
        with tempfile.TemporaryDirectory() as d:
            app = os.path.join(d, os.path.basename(original))
            shutil.copytree(original, app, symlinks=True)
            shutil.rmtree(os.path.join(app, "Contents", "_CodeSignature"))
            result = run_tool("seal", app)
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            with open(os.path.join(app, "Contents", "_CodeSignature", "CodeResources"), "rb") as f:
                self.assertEqual(f.read(), apples)
            self.assertEqual(seal_problems(app), [])

    def test_the_cmake_route_seals_through_the_tool(self):
        # add_launcher_bundle's build step, lay_out.cmake, given the tool.
        ws = Workspace(self)
        stage = ws.path(b"stage")
        os.mkdir(stage)
        made = ws.path(b"Made.app")
        ws.create(b"prog-a", launcher=self.launcher)
        for name in (b"Info.plist", b"PkgInfo"):
            shutil.copy(os.path.join(ws.app, b"Contents", name), os.path.join(stage, name))
        shutil.copy(ws.launcher_target, os.path.join(stage, b"launcher-target"))
        source = os.environ["LAUNCHER_SOURCE_DIR"]
        command = [
            os.environ["CMAKE_COMMAND"],
            b"-DBUNDLE=" + made,
            b"-DSTAGE=" + stage,
            b"-DEXECUTABLE=Tool",
            b"-DLAUNCHER=" + self.launcher,
            b"-DARCHITECTURES=arm64,x86_64",
            b"-DSEAL_TOOL=" + os.fsencode(os.environ["LAUNCHER_BUNDLE"]),
            b"-P",
            os.path.join(os.fsencode(source), b"cmake", b"launcher-bundle", b"lay_out.cmake"),
        ]
        result = subprocess.run(command, capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(seal_problems(os.fsdecode(made)), [])
        # The same bundle as create's, byte for byte.
        self.assertEqual(tree_of(made), tree_of(ws.app))


class RetargetSealTest(WithALauncher):
    def test_a_retarget_seals_the_bundle_anew(self):
        ws = Workspace(self)
        ws.create(b"prog-a", launcher=self.launcher)
        contents_before = os.stat(os.path.join(ws.app, b"Contents")).st_ino
        result = run_tool("retarget", ws.app, ws.path(b"prog-b"))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        with open(ws.launcher_target, "rb") as f:
            self.assertEqual(f.read(), ws.path(b"prog-b") + b"\n")
        self.assertEqual(seal_problems(os.fsdecode(ws.app)), [])
        # A new Contents took the old one's place, and nothing else is left.
        self.assertNotEqual(os.stat(os.path.join(ws.app, b"Contents")).st_ino, contents_before)
        self.assertEqual(os.listdir(ws.app), [b"Contents"])

    def test_an_unsealed_mach_o_bundle_is_told_how_to_seal_it(self):
        # The bundle of a Mach-O launcher with no seal: retarget writes the
        # target and names the command that seals it; once sealed, nothing.
        ws = Workspace(self)
        ws.create(b"prog-a", "--no-seal", launcher=self.launcher)
        result = run_tool("retarget", ws.app, ws.path(b"prog-b"))
        self.assertEqual(result.returncode, 0, result)
        self.assertIn(b'"' + ws.app + b'" is not sealed', result.stderr)
        self.assertIn(b'launcher-bundle seal "' + ws.app + b'".', result.stderr)
        with open(ws.launcher_target, "rb") as f:
            self.assertEqual(f.read(), ws.path(b"prog-b") + b"\n")
        self.assertEqual(run_tool("seal", ws.app).returncode, 0)
        result = run_tool("retarget", ws.app, ws.path(b"prog-a"))
        self.assertEqual((result.returncode, result.stderr), (0, b""))

    def test_a_killed_retarget_leaves_the_old_sealed_bundle(self):
        # Killed as it syncs the first and a later entry of the new Contents,
        # and as it exchanges the new Contents for the old one.
        if STRACE is None:
            self.skipTest(missing_tool("strace", "strace"))
        for call, nth in (("fsync", 1), ("fsync", 5), ("renameat2", 1)):
            with self.subTest(call=call, nth=nth):
                ws = Workspace(self)
                ws.create(b"prog-a", launcher=self.launcher)
                before = tree_of(ws.app)
                trace = (
                    STRACE,
                    "-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    f"inject={call}:signal=SIGKILL:when={nth}",
                )
                result = run_tool("retarget", ws.app, ws.path(b"prog-b"), prefix=trace)
                self.assertEqual(result.returncode, -9, result)
                now = {
                    k: v for k, v in tree_of(ws.app).items() if k == b"Contents" or k.startswith(b"Contents/")
                }
                self.assertEqual(now, before)
                self.assertEqual(seal_problems(os.fsdecode(ws.app)), [])
                # The next run removes what the killed one left.
                result = run_tool("retarget", ws.app, ws.path(b"prog-b"))
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(os.listdir(ws.app), [b"Contents"])
                self.assertEqual(seal_problems(os.fsdecode(ws.app)), [])


def unpack_with_zipfile(archive, into):
    """Python's zipfile, with the modes and links the entries' Unix
    attributes carry put back by hand: extractall alone drops both."""
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            mode = info.external_attr >> 16
            path = os.path.join(into, info.filename)
            if stat.S_ISLNK(mode):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                os.symlink(z.read(info).decode(), path)
            elif info.is_dir():
                os.makedirs(path, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(z.read(info))
                os.chmod(path, stat.S_IMODE(mode))


class DistributableTest(WithALauncher):
    """A zip of a sealed bundle, made with Info-ZIP on Linux, unpacked as a
    Mac would (Archive Utility and ditto honour the entries' Unix modes and
    links): bsdtar, and Python's zipfile with those attributes."""

    @classmethod
    def setUpClass(cls):
        for tool, package in ((ZIP, "zip"), (BSDTAR, "libarchive-tools")):
            if tool is None:
                raise unittest.SkipTest(missing_tool(os.path.basename(package), package))
        super().setUpClass()

    def test_a_zip_that_keeps_modes_and_links_keeps_the_seal(self):
        ws = Workspace(self)
        ws.create(b"prog-a", launcher=self.launcher)
        os.symlink("launcher-target", os.path.join(ws.resources, b"current"))
        result = run_tool("seal", ws.app)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        # (zip's options, whether the seal holds once unpacked): -y stores a
        # link as a link, without it zip stores what it leads to.
        for options, holds in ((["-ry", "-X"], True), (["-r", "-X"], False)):
            archive = os.fsdecode(ws.path(b"Tool-%s.zip" % "".join(options).encode()))
            subprocess.run([ZIP, "-q", *options, archive, "Tool.app"], cwd=ws.root, check=True, timeout=120)
            with zipfile.ZipFile(archive) as z:
                names = z.namelist()
            self.assertFalse([n for n in names if "__MACOSX" in n or "/._" in n or n.endswith(".DS_Store")])
            for unpack in ("bsdtar", "zipfile"):
                with self.subTest(options=options, unpack=unpack):
                    into = tempfile.mkdtemp(dir=os.fsdecode(ws.root))
                    if unpack == "bsdtar":
                        subprocess.run([BSDTAR, "-xf", archive, "-C", into], check=True, timeout=120)
                    else:
                        unpack_with_zipfile(archive, into)
                    app = os.path.join(into, "Tool.app")
                    self.assertEqual(seal_problems(app) == [], holds, seal_problems(app))
                    executable = os.path.join(app, "Contents", "MacOS", "Tool")
                    self.assertEqual(stat.S_IMODE(os.stat(executable).st_mode), 0o755)


if __name__ == "__main__":
    unittest.main()
