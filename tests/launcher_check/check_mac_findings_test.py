"""What the Mac does beyond the launcher's rules, end to end: the bundle's
surroundings give their findings beside the verdict, in both checkers and in
root's check through the owner's child, and a clean bundle gives none."""

import hashlib
import json
import os
import plistlib
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path
from bundles import put_korvane
from ctest_environment import required
import macho_fixtures

CHECK = required("LAUNCHER_CHECK")
BUNDLE_TOOL = required("LAUNCHER_BUNDLE")
LAUNCHER = required("LAUNCHER")
NOBODY = 65534
TIMEOUT = 20
# Where the shipped dialog runner is missing, the dialog is the crash report.
DIALOG_STATUS = 1 if os.access(required("SHIPPED_RUNNER"), os.X_OK) else 2


# The ids of the bundle's surroundings. The launcher of this suite is this
# host's, no Mach-O, so the Mach-O files' ids (executable-not-macho, ...)
# come beside them on every bundle here.
SURROUNDINGS = {"quarantined", "translocated", "stray-bundle-file"}


def own(findings):
    return [f for f in findings if f["id"] in SURROUNDINGS]


def run(*argv):
    return subprocess.run(
        [*map(str, argv)],
        capture_output=True,
        timeout=TIMEOUT,
        cwd="/",
        env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"},
    )


class MacFindingsOfTheSurroundings(unittest.TestCase):
    def bundle(self) -> Path:
        tmp = tempfile.mkdtemp(prefix="launcher-check-mac-")
        self.addCleanup(shutil.rmtree, tmp, True)
        root = Path(os.path.realpath(tmp))
        root.chmod(0o755)
        put_korvane(root / "prog")
        (root / "prog").chmod(0o755)
        app = root / "A.app"
        made = run(BUNDLE_TOOL, "create", app, "--program-dir", root / "prog", "--launcher", LAUNCHER)
        self.assertEqual(made.returncode, 0, made)
        return app

    def check(self, *argv):
        """(exit status, the JSON report) of a checker; the text report is
        asked too and must agree on the exit status."""
        tool = 2 if argv[0] == BUNDLE_TOOL else 1
        done = run(*argv[:tool], "--json", *argv[tool:])
        self.assertEqual(done.stderr, b"")
        text = run(*argv)
        self.assertEqual(text.returncode, done.returncode, text)
        return done.returncode, json.loads(done.stdout), text.stdout.decode("utf-8", "replace")

    def test_each_stray_file_gives_its_id_and_nothing_else_changes(self):
        # (row, files made in the bundle, the subjects of stray-bundle-file)
        rows = [
            ("clean", [], []),
            ("a file beside Contents", ["README"], ["README"]),
            ("an AppleDouble Info.plist", ["Contents/._Info.plist"], ["Contents/._Info.plist"]),
            (
                "both, and an AppleDouble file deep inside",
                ["notes.txt", "Contents/._Info.plist", "Contents/Resources/._launcher-target"],
                ["Contents/._Info.plist", "Contents/Resources/._launcher-target", "notes.txt"],
            ),
        ]
        tools = [("launcher-check", (CHECK,)), ("launcher-bundle check", (BUNDLE_TOOL, "check"))]
        for label, files, strays in rows:
            for tool, argv in tools:
                with self.subTest(f"{tool}: {label}"):
                    app = self.bundle()
                    _, clean, _ = self.check(*argv, app)
                    for name in files:
                        (app / name).write_bytes(b"")
                    status, report, text = self.check(*argv, app)
                    found = own(report["mac_findings"])
                    self.assertEqual([f["id"] for f in found], ["stray-bundle-file"] * len(strays))
                    self.assertEqual([f["subject"] for f in found], [str(app / s) for s in strays])
                    for f in found:
                        self.assertEqual(
                            sorted(f), ["fix", "id", "severity", "subject", "subject_hex", "text"]
                        )
                        self.assertEqual(f["severity"], "warning")
                    # The verdict, its status and every other key as they were.
                    self.assertEqual(status, 0)
                    self.assertEqual(own(clean["mac_findings"]), [])
                    del report["mac_findings"], clean["mac_findings"]
                    self.assertEqual(report, clean)
                    self.assertEqual(report["verdict"], "hand-over")
                    self.assertEqual(
                        report["host"], {"checked": False, "cpu": None, "rosetta": None, "macos": None}
                    )
                    section = (
                        "What the Mac does beyond the launcher's rules (host: not checked on this system):"
                    )
                    self.assertIn(section, text)
                    self.assertEqual("stray-bundle-file" in text, bool(strays), text)
                    for s in strays:
                        self.assertIn(f'   warning stray-bundle-file: "{app / s}"\n', text)

    def test_both_checkers_answer_for_the_machine_chosen_and_verbose_adds_the_steps(self):
        # A bundle around this host's launcher: a Mac would refuse it (4),
        # this machine hands over (0), and by default it is this machine's.
        app = self.bundle()
        for machine, status in (([], 0), (["--machine", "host"], 0), (["--machine", "mac"], 4)):
            for checker in ([CHECK], [BUNDLE_TOOL, "check"]):
                with self.subTest(machine=machine, checker=checker[-1]):
                    self.assertEqual(run(*checker, *machine, app).returncode, status)
        for checker in ([CHECK], [BUNDLE_TOOL, "check"]):
            with self.subTest(checker=checker[-1]):
                terse, verbose = run(*checker, app).stdout, run(*checker, "--verbose", app).stdout
                self.assertGreater(len(verbose), len(terse))

    def test_an_executable_that_is_no_mach_o_is_told_once(self):
        # This suite's launcher is an ELF of this host; a script in its place
        # is no Mach-O either. Each checker says so in the one shared finding,
        # launcher-bundle check adds no warning of its own beside it, and
        # neither the verdict nor its status changes.
        rows = [
            ("the host's ELF launcher", None, "a Linux ELF executable"),
            ("a script", b"#!/bin/sh\n", 'a script ("#!")'),
        ]
        tools = [("launcher-check", (CHECK,)), ("launcher-bundle check", (BUNDLE_TOOL, "check"))]
        for label, replacement, what in rows:
            for tool, argv in tools:
                with self.subTest(f"{tool}: {label}"):
                    app = self.bundle()
                    executable = app / "Contents" / "MacOS" / "A"
                    if replacement is not None:
                        executable.write_bytes(replacement)
                    status, report, text = self.check(*argv, app)
                    self.assertEqual(status, 0)
                    self.assertEqual(report["verdict"], "hand-over")
                    about = [f for f in report["mac_findings"] if f["subject"] == str(executable)]
                    self.assertEqual(
                        [f["id"] for f in about], ["executable-not-macho"], report["mac_findings"]
                    )
                    self.assertIn(f'The bundle executable "{executable}" is {what}: ', about[0]["text"])
                    self.assertEqual(
                        [w for w in report["warnings"] if "Mach-O" in w or str(executable) in w], []
                    )
                    self.assertEqual(text.count("executable-not-macho"), 1, text)
                    self.assertEqual(text.count(f'The bundle executable "{executable}"'), 1, text)
                    self.assertNotIn("is not a Mach-O executable", text)

    def test_a_translocated_launcher_path(self):
        # Nothing needs to exist: the mount is told from the path alone.
        bundle = "/private/var/folders/zz/abc123/T/AppTranslocation/0F1E-77/d/A.app"
        status, report, text = self.check(CHECK, "--as-launcher", bundle + "/Contents/MacOS/A")
        self.assertEqual([f["id"] for f in own(report["mac_findings"])], ["translocated"])
        self.assertEqual(own(report["mac_findings"])[0]["subject"], bundle)
        self.assertEqual(own(report["mac_findings"])[0]["severity"], "note")
        self.assertEqual(status, DIALOG_STATUS)
        self.assertIn(f'   note translocated: "{bundle}"\n', text)
        status, report, _ = self.check(CHECK, "--as-launcher", "/Applications/A.app/Contents/MacOS/A")
        self.assertEqual(own(report["mac_findings"]), [])

    @unittest.skipUnless(os.geteuid() == 0, "root's check needs root")
    def test_root_s_check_brings_the_findings_from_the_owner_s_child(self):
        app = self.bundle()
        (app / "README").write_bytes(b"")
        (app / "Contents" / "._Info.plist").write_bytes(b"")
        for path in [app, *app.rglob("*")]:
            os.lchown(path, NOBODY, NOBODY)
        status, report, _ = self.check(CHECK, app)
        self.assertEqual(status, 0)
        self.assertEqual(report["first_line_withheld"], None)
        self.assertEqual(
            [f["subject"] for f in own(report["mac_findings"])],
            [str(app / "Contents" / "._Info.plist"), str(app / "README")],
        )

        # Where another user shares the way to launcher-target, root withholds
        # what it holds, and the bundle's names are not looked at either.
        os.lchown(app / "Contents" / "Resources", NOBODY - 1, NOBODY - 1)
        status, report, _ = self.check(CHECK, app)
        self.assertIsNotNone(report["first_line_withheld"])
        self.assertEqual(report["mac_findings"], [])


class SealAndPlistReadingTest(unittest.TestCase):
    """The seal and Info.plist as the readers take them, through launcher-check."""

    def bundle(self):
        tmp = tempfile.mkdtemp(prefix="launcher-check-seal-")
        self.addCleanup(shutil.rmtree, tmp, True)
        root = Path(os.path.realpath(tmp))
        root.chmod(0o755)
        put_korvane(root / "prog")
        app = root / "A.app"
        made = run(BUNDLE_TOOL, "create", app, "--program-dir", root / "prog", "--launcher", LAUNCHER)
        self.assertEqual(made.returncode, 0, made)
        return app

    def findings(self, app, ids):
        done = run(CHECK, "--json", app)
        self.assertEqual(done.stderr, b"")
        return [f for f in json.loads(done.stdout)["mac_findings"] if f["id"] in ids]

    def test_files_are_sha_1_and_files2_sha_256_and_info_plist_is_hashed_for_its_entry(self):
        def sha1(data):
            return hashlib.sha1(data).digest()

        def sha256(data):
            return hashlib.sha256(data).digest()

        target = "Resources/launcher-target"
        # (row, the file sealed, its seal as (files, files2) of its bytes, the hash named when it changes)
        rows = [
            ("files alone, the old form", target, lambda d: ({target: sha1(d)}, {}), "SHA-1"),
            ("files2's hash2 alone", target, lambda d: ({}, {target: {"hash2": sha256(d)}}), "SHA-256"),
            (
                "both, as codesign writes them",
                target,
                lambda d: ({target: sha1(d)}, {target: {"hash": sha1(d), "hash2": sha256(d)}}),
                "SHA-256",
            ),
            ("files2's hash alone", target, lambda d: ({}, {target: {"hash": sha1(d)}}), "SHA-1"),
            (
                "Info.plist in files2",
                "Info.plist",
                lambda d: ({}, {"Info.plist": {"hash2": sha256(d)}}),
                "SHA-256",
            ),
        ]
        for label, name, seal_of, kind in rows:
            with self.subTest(label):
                app = self.bundle()
                sealed = app / "Contents" / name
                files, files2 = seal_of(sealed.read_bytes())
                (app / "Contents" / "_CodeSignature").mkdir()
                (app / "Contents" / "_CodeSignature" / "CodeResources").write_bytes(
                    plistlib.dumps({"files": files, "files2": files2, "rules": {}, "rules2": {}})
                )
                self.assertEqual(self.findings(app, {"seal-broken"}), [])
                sealed.write_bytes(sealed.read_bytes().replace(b"<dict>", b"<dict>\n", 1) + b"\n")
                found = self.findings(app, {"seal-broken"})
                self.assertEqual([f["subject"] for f in found], ["Contents/" + name])
                self.assertIn(f"differs from the {kind} hash the seal records", found[0]["text"])

    def test_an_entity_in_cf_bundle_executable_is_the_character_it_stands_for(self):
        app = self.bundle()
        plist = app / "Contents" / "Info.plist"
        keys = plistlib.loads(plist.read_bytes())
        keys["CFBundleExecutable"] = "A&B"
        plist.write_bytes(plistlib.dumps(keys))
        self.assertIn(b"<string>A&amp;B</string>", plist.read_bytes())
        shutil.copy(app / "Contents" / "MacOS" / "A", app / "Contents" / "MacOS" / "A&B")
        found = self.findings(app, {"executable-not-macho"})
        self.assertEqual([f["subject"] for f in found], [str(app / "Contents" / "MacOS" / "A&B")])
        self.assertIn("is a Linux ELF executable", found[0]["text"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to mount a file system inside the bundle")
    def test_the_bundle_is_looked_at_on_its_own_mount_only(self):
        # A user's mount may stall any look into it, and is none of the bundle's files.
        app = self.bundle()
        mount = app / "Contents" / "mounted"
        plain = app / "Contents" / "plain"
        mount.mkdir()
        plain.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", str(mount)], capture_output=True)
        (mount / "._on-the-mount").write_bytes(b"")
        (plain / "._beside").write_bytes(b"")
        found = self.findings(app, {"stray-bundle-file"})
        self.assertEqual([f["subject"] for f in found], [str(plain / "._beside")])


class EverySealedFileTest(unittest.TestCase):
    """Each file, link and name the seal records is held to it, by both
    checkers, and each one that changed is named."""

    @classmethod
    def setUpClass(cls):
        why = macho_fixtures.missing_tools()
        if why:
            raise unittest.SkipTest(why)
        cls.scratch = tempfile.TemporaryDirectory()
        cls.launcher = macho_fixtures.build(cls.scratch.name)["arm64"]

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def sealed_bundle(self):
        tmp = tempfile.mkdtemp(prefix="launcher-check-sealed-")
        self.addCleanup(shutil.rmtree, tmp, True)
        root = Path(os.path.realpath(tmp))
        put_korvane(root / "prog")
        app = root / "A.app"
        made = run(BUNDLE_TOOL, "create", app, "--program-dir", root / "prog", "--launcher", self.launcher)
        self.assertEqual(made.returncode, 0, made)
        resources = app / "Contents" / "Resources"
        (resources / "data.txt").write_bytes(b"sealed bytes\n")
        (resources / "link").symlink_to("data.txt")
        sealed = run(BUNDLE_TOOL, "seal", app)
        self.assertEqual(sealed.returncode, 0, sealed)
        return app, resources

    def broken(self, *argv):
        done = run(*argv[:-1], "--json", argv[-1])
        self.assertEqual(done.stderr, b"")
        return [
            (f["subject"], f["text"])
            for f in json.loads(done.stdout)["mac_findings"]
            if f["id"] == "seal-broken"
        ]

    def test_each_changed_sealed_file_is_named_by_both_checkers(self):
        # (row, the change, the text of its one seal-broken finding)
        rows = [
            (
                "one byte of a resource",
                lambda r: (r / "data.txt").write_bytes(b"sealed bytez\n"),
                "differs from",
            ),
            ("a resource removed", lambda r: (r / "data.txt").unlink(), "missing"),
            (
                "a link pointed elsewhere",
                lambda r: ((r / "link").unlink(), (r / "link").symlink_to("launcher-target")),
                "symbolic link to",
            ),
        ]
        for label, change, words in rows:
            with self.subTest(label):
                app, resources = self.sealed_bundle()
                for checker in ((CHECK, app), (BUNDLE_TOOL, "check", app)):
                    self.assertEqual(self.broken(*checker), [], checker)
                change(resources)
                name = "Contents/Resources/" + ("link" if "link" in label else "data.txt")
                for checker in ((CHECK, app), (BUNDLE_TOOL, "check", app)):
                    found = self.broken(*checker)
                    self.assertEqual([subject for subject, _ in found], [name], checker)
                    self.assertIn(words, found[0][1])


if __name__ == "__main__":
    unittest.main()
