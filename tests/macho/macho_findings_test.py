"""The Mach-O findings on bundles built around real files: each fixture
gives exactly its ids, through the probe's own reads (descriptors, regular
files only) and the seal written here with plistlib and hashlib."""

import hashlib
import json
import os
import plistlib
import shutil
import struct
import subprocess
import tempfile
import unittest

import macho_fixtures

FINDINGS = os.environ.get("MACHO_FINDINGS", "")
CHECK = os.environ.get("LAUNCHER_CHECK", "")
MISSING = macho_fixtures.missing_tools()
INFO_PLIST = plistlib.dumps({"CFBundleExecutable": "launcher", "LSMinimumSystemVersion": "11.0"})


# The bundles here are laid out by hand around a linker-signed launcher, so
# each is unsealed; the rows about other things leave that finding out, and
# test_a_bundle_laid_out_by_hand_is_unsealed holds it.
UNSEALED = "bundle-unsealed"
# The universal fixture's x86_64 slice is unsigned, as zig links it: a copy
# of it elsewhere in the bundle is such a Mach-O, which
# test_unsigned_code_in_the_bundle holds.
NESTED = "macho-unsigned-in-bundle"


def findings(executable, korvane, host=(), keep_unsealed=False):
    done = subprocess.run([FINDINGS, executable, korvane, *host], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    rows = [line.split("\t") for line in done.stdout.splitlines()]
    return [r for r in rows if keep_unsealed or r[0] != UNSEALED]


def ids(executable, korvane, host=()):
    return [row[0] for row in findings(executable, korvane, host)]


@unittest.skipIf(MISSING, MISSING)
class FindingsOnFixturesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="macho-findings-")
        cls.f = macho_fixtures.build(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def bundle(self, executable="universal", info=INFO_PLIST, target=b"/opt/prog\n"):
        """A bundle of the fixture `executable` as its launcher."""
        app = tempfile.mkdtemp(dir=self.dir, suffix=".app")
        os.makedirs(os.path.join(app, "Contents", "MacOS"))
        os.makedirs(os.path.join(app, "Contents", "Resources"))
        launcher = os.path.join(app, "Contents", "MacOS", "launcher")
        shutil.copy(self.f[executable], launcher)
        with open(os.path.join(app, "Contents", "Info.plist"), "wb") as f:
            f.write(info)
        with open(os.path.join(app, "Contents", "Resources", "launcher-target"), "wb") as f:
            f.write(target)
        return app, launcher

    def seal(self, app):
        """A CodeResources of the bundle as it is now, as codesign lays it out."""
        files, files2 = {}, {}
        for name in ("Resources/launcher-target",):
            with open(os.path.join(app, "Contents", name), "rb") as f:
                data = f.read()
            files[name] = hashlib.sha1(data).digest()
            files2[name] = {"hash": hashlib.sha1(data).digest(), "hash2": hashlib.sha256(data).digest()}
        rules = {"^Resources/": True, "^Info\\.plist$": {"omit": True, "weight": 20.0}}
        os.makedirs(os.path.join(app, "Contents", "_CodeSignature"))
        with open(os.path.join(app, "Contents", "_CodeSignature", "CodeResources"), "wb") as f:
            plistlib.dump({"files": files, "files2": files2, "rules": rules, "rules2": rules}, f)

    def test_each_fixture_gives_its_ids(self):
        app, launcher = self.bundle()
        rows = [
            ("a signed universal korvane", "universal", (), []),
            ("an x86_64-only korvane", "x86_64", (), ["target-arch-not-covered"]),
            (
                "an arm64 korvane without a signature",
                "arm64-unsigned",
                (),
                ["arm64-unsigned", "target-arch-not-covered"],
            ),
            (
                "a flipped byte in __TEXT",
                "arm64-flipped",
                (),
                ["signature-mismatch", "target-arch-not-covered"],
            ),
            (
                "minos 14 under LSMinimumSystemVersion 11.0",
                "arm64-minos14",
                (),
                ["minos-above-plist", "target-arch-not-covered"],
            ),
            ("an ELF", "elf", (), ["target-not-macho"]),
            ("a script", "script", (), []),
            (
                "x86_64 on Apple silicon without Rosetta",
                "x86_64",
                ("arm64", "0", "14.0"),
                ["target-arch-not-covered", "host-needs-rosetta"],
            ),
            (
                "minos 14 on macOS 13",
                "arm64-minos14",
                ("arm64", "0", "13.6"),
                ["minos-above-plist", "target-arch-not-covered", "host-below-minos"],
            ),
            ("the universal one on an Intel Mac", "universal", ("x86_64", "0", "12.0"), []),
        ]
        for what, korvane, host, expected in rows:
            with self.subTest(what):
                self.assertEqual(ids(launcher, self.f[korvane], host), expected)

    def test_launcher_check_names_the_same_ids_and_no_others(self):
        # The shipped checker on whole bundles, the universal launcher as the
        # bundle executable: the rules' ids come out in its JSON, beside the
        # verdict, and a good universal bundle has none.
        app, launcher = self.bundle()
        prog = tempfile.mkdtemp(dir=self.dir)
        os.chmod(prog, 0o755)
        with open(os.path.join(app, "Contents", "Resources", "launcher-target"), "wb") as f:
            f.write(prog.encode() + b"\n")
        rows = [
            ("universal", []),
            ("x86_64", ["target-arch-not-covered"]),
            ("arm64-unsigned", ["arm64-unsigned", "target-arch-not-covered"]),
            ("elf", ["target-not-macho"]),
        ]
        for korvane, expected in rows:
            with self.subTest(korvane):
                shutil.copy(self.f[korvane], os.path.join(prog, "korvane"))
                os.chmod(os.path.join(prog, "korvane"), 0o755)
                done = subprocess.run([CHECK, "--json", app], capture_output=True, timeout=120)
                report = json.loads(done.stdout)
                found = [f["id"] for f in report["mac_findings"] if f["id"] not in (UNSEALED, NESTED)]
                self.assertEqual(found, expected, report["mac_findings"])
                self.assertEqual(report["verdict"], "hand-over", report)

    def test_bundle_executable_rows(self):
        for what, executable, expected in (
            ("an ELF launcher", "elf", ["executable-not-macho"]),
            ("a script as the launcher", "script", ["executable-not-macho"]),
            ("an arm64-only launcher", "arm64", ["executable-arch-missing"]),
            ("an unsigned arm64 launcher", "arm64-unsigned", ["executable-arch-missing", "arm64-unsigned"]),
        ):
            with self.subTest(what):
                _, launcher = self.bundle(executable)
                self.assertEqual(ids(launcher, self.f["universal"]), expected)

    def check_executable_rows(self, app):
        """The Mach-O files' rows of launcher-check on `app`, its surroundings'
        (a file put beside Contents) left out."""
        done = subprocess.run([CHECK, "--json", app], capture_output=True, timeout=120)
        self.assertEqual(done.stderr, b"")
        report = json.loads(done.stdout)
        return [f for f in report["mac_findings"] if f["id"] not in ("stray-bundle-file", UNSEALED, NESTED)]

    def test_the_executable_is_the_one_info_plist_names(self):
        # What the Mac starts is Contents/MacOS/<CFBundleExecutable>, whatever
        # the bundle is called; only where Info.plist names none is the
        # launcher path of the bundle's own name judged, and said so.
        def plist(**keys):
            return plistlib.dumps({"LSMinimumSystemVersion": "11.0", **keys})

        script = b"#!/bin/sh\nexit 0\n"
        rows = [
            # (row, Info.plist, what the named file holds, what the bundle-name file holds, ids, words)
            (
                "a Mach-O named, a script at the bundle's name",
                plist(CFBundleExecutable="launcher"),
                "mach-o",
                script,
                [],
                None,
            ),
            (
                "a script named, a Mach-O at the bundle's name",
                plist(CFBundleExecutable="launcher"),
                script,
                "mach-o",
                ["executable-not-macho"],
                [
                    'launcher" is a script ("#!")',
                    "Contents/Info.plist's CFBundleExecutable names it, not the launcher path",
                ],
            ),
            (
                "none named, an arm64-only Mach-O at the bundle's name",
                plist(),
                None,
                "arm64",
                ["executable-arch-missing"],
                "Contents/Info.plist names no CFBundleExecutable, so the launcher path itself was judged.",
            ),
            (
                "a binary Info.plist naming a Mach-O, a script at the bundle's name",
                plistlib.dumps({"CFBundleExecutable": "launcher"}, fmt=plistlib.FMT_BINARY),
                "mach-o",
                script,
                ["executable-not-macho"],
                "Contents/Info.plist is a binary property list, which this check does not read, "
                "so the launcher path itself was judged.",
            ),
            ("none named, a Mach-O at the bundle's name", plist(), None, "mach-o", [], None),
            (
                "none named, a script at the bundle's name",
                plist(),
                None,
                script,
                ["executable-not-macho"],
                "Contents/Info.plist names no CFBundleExecutable, so the launcher path itself was judged.",
            ),
            (
                "no Info.plist, a script at the bundle's name",
                None,
                None,
                script,
                ["executable-not-macho"],
                "Contents/Info.plist could not be read (No such file or directory), "
                "so the launcher path itself was judged.",
            ),
        ]
        for what, info, named, own, expected, words in rows:
            with self.subTest(what):
                app, launcher = self.bundle(info=info or b"")
                macos = os.path.dirname(launcher)
                if info is None:
                    os.unlink(os.path.join(app, "Contents", "Info.plist"))
                own_path = os.path.join(macos, os.path.basename(app)[: -len(".app")])
                for path, content in ((launcher, named), (own_path, own)):
                    if content is None:
                        os.unlink(path)
                    elif isinstance(content, str):
                        shutil.copy(self.f["universal" if content == "mach-o" else content], path)
                    else:
                        with open(path, "wb") as f:
                            f.write(content)
                rows = self.check_executable_rows(app)
                self.assertEqual([r["id"] for r in rows], expected, rows)
                for said in [words] if isinstance(words, str) else words or []:
                    self.assertIn(said, rows[0]["text"])
                if words:
                    judged = launcher if named and info and not info.startswith(b"bplist") else own_path
                    self.assertEqual(rows[0]["subject"], judged)

    def test_a_name_that_is_no_plain_file_name_is_never_opened(self):
        # Each hostile name leads to a good universal Mach-O where a checker
        # that followed it would find one (and so say nothing): the finding
        # shows that it was not opened.
        for name in ("../../x", "../MacOS/launcher", "sub/launcher", "/abs", "..", ".", ""):
            with self.subTest(name):
                app, launcher = self.bundle(info=plistlib.dumps({"CFBundleExecutable": name}))
                macos = os.path.dirname(launcher)
                os.makedirs(os.path.join(macos, "sub"))
                shutil.copy(self.f["universal"], os.path.join(macos, "sub", "launcher"))
                shutil.copy(self.f["universal"], os.path.join(app, "x"))
                # And the bundle's own name holds one too: no fallback to it.
                shutil.copy(self.f["universal"], os.path.join(macos, os.path.basename(app)[: -len(".app")]))
                if name == "/abs":
                    name = os.path.join(self.dir, "abs")
                    shutil.copy(self.f["universal"], name)
                    with open(os.path.join(app, "Contents", "Info.plist"), "wb") as f:
                        f.write(plistlib.dumps({"CFBundleExecutable": name}))
                rows = self.check_executable_rows(app)
                self.assertEqual([r["id"] for r in rows], ["executable-not-macho"], rows)
                self.assertIn(
                    f"could not be read (Info.plist's CFBundleExecutable {json.dumps(name)} is no plain file "
                    "name in Contents/MacOS, so it was not opened)",
                    rows[0]["text"],
                )

    def test_a_link_in_contents_macos_is_judged_by_what_it_leads_to(self):
        # The Mac's execve follows a link there, so the file judged is the
        # one it leads to: a good Mach-O gives nothing, an ELF is named.
        app, launcher = self.bundle(info=plistlib.dumps({"CFBundleExecutable": "linked"}))
        linked = os.path.join(os.path.dirname(launcher), "linked")
        os.symlink(launcher, linked)
        self.assertEqual(self.check_executable_rows(app), [])
        os.unlink(linked)
        os.symlink(self.f["elf"], linked)
        rows = self.check_executable_rows(app)
        self.assertEqual([r["id"] for r in rows], ["executable-not-macho"], rows)
        self.assertIn("Contents/MacOS/linked", rows[0]["subject"])

    def test_missing_launcher_and_fifo_korvane(self):
        app, launcher = self.bundle()
        os.unlink(launcher)
        rows = findings(launcher, self.f["universal"])
        self.assertEqual([r[0] for r in rows], ["executable-not-macho"])
        self.assertIn("No such file or directory", rows[0][3])
        # A named pipe as korvane is not opened for a read that would wait:
        # the probe returns at once and says nothing of it.
        _, launcher = self.bundle()
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        self.assertEqual(ids(launcher, fifo), [])

    def test_signatures_as_the_mac_holds_them(self):
        # korvane signed here by the published layout: two directories and the
        # three bound blobs, or one directory under a CMS; each damage gives
        # signature-mismatch with its reason, the exec segment fields a note alone.
        _, launcher = self.bundle()
        with open(self.f["arm64"], "rb") as f:
            linked = f.read()
        adhoc = macho_fixtures.resign(linked, hash_types=(1, 2), cms=b"")
        cms = macho_fixtures.resign(linked, cms=self.dir)
        blobs, cms_blobs = macho_fixtures.blob_offsets(adhoc), macho_fixtures.blob_offsets(cms)
        sha1_hashes = blobs[0] + struct.unpack_from(">I", adhoc, blobs[0] + 16)[0]

        def changed(data, at):
            data = bytearray(data)
            data[at] ^= 1
            return bytes(data)

        huge = os.path.join(self.dir, "huge")
        macho_fixtures.huge_code_limit(linked, huge)
        arch = "target-arch-not-covered"  # an arm64-only korvane under the universal launcher
        # (row, korvane's bytes or path, ids, words of the first row's text, words of its fix)
        rows = [
            ("intact, two directories and three blobs", adhoc, [arch], None, None),
            ("intact, under a CMS", cms, [arch], None, None),
            (
                "an exec segment of 0+0 is no refusal, only a note",
                macho_fixtures.resign(linked, cms=b"", exec_seg=(0, 0)),
                [arch, "exec-segment"],
                None,
                None,
            ),
            (
                "the entitlements changed",
                changed(adhoc, blobs[5] + 40),
                ["signature-mismatch", arch],
                "its entitlements (slot -5) does not hash as its SHA-1 code directory records",
                "Install korvane again from its release",
            ),
            (
                "the requirement set changed",
                changed(adhoc, blobs[2] + 11),
                ["signature-mismatch", arch],
                "requirement set (slot -2)",
                None,
            ),
            (
                "the DER entitlements changed",
                changed(adhoc, blobs[7] + 9),
                ["signature-mismatch", arch],
                "DER entitlements (slot -7)",
                None,
            ),
            (
                "the SHA-1 directory's first page hash changed",
                changed(adhoc, sha1_hashes),
                ["signature-mismatch", arch],
                "page 0 (from byte 0) does not hash as its SHA-1 code directory records",
                None,
            ),
            (
                "the identifier changed under a CMS",
                changed(cms, cms_blobs[0] + 88),
                ["signature-mismatch", arch],
                "the message digest the CMS signs is not the primary code directory's",
                "Install it again from its vendor",
            ),
            (
                "a dylib",
                self.f["dylib"],
                ["target-not-mh-execute", arch],
                "(arm64 MH_DYLIB, not MH_EXECUTE)",
                None,
            ),
            ("a terabyte claimed", huge, ["signature-mismatch", arch, "check-budget-spent"], None, None),
        ]
        korvane = os.path.join(self.dir, "korvane-under-test")
        for what, content, expected, words, fix in rows:
            with self.subTest(what):
                if isinstance(content, bytes):
                    with open(korvane, "wb") as f:
                        f.write(content)
                    path = korvane
                else:
                    path = content
                found = findings(launcher, path)
                self.assertEqual([r[0] for r in found], expected, found)
                if words:
                    self.assertIn(words, found[0][3])
                if fix:
                    self.assertIn(fix, found[0][4])

    def test_the_bundle_executable_must_be_mh_execute(self):
        _, launcher = self.bundle("dylib")
        found = findings(launcher, self.f["universal"])
        rows = [r for r in found if r[0] == "executable-not-mh-execute"]
        self.assertEqual(len(rows), 1, found)
        self.assertIn('"Exec format error"', rows[0][3])

    def test_a_check_past_its_budget_ends_with_status_75(self):
        # A sparse korvane claiming a terabyte of code. A user's check ends
        # within its budget, says how far it got, writes its report and does
        # not finish (75); root's check, run as the owner, ends the same.
        app, _ = self.bundle()
        prog = tempfile.mkdtemp(dir=self.dir)
        with open(self.f["arm64"], "rb") as f:
            macho_fixtures.huge_code_limit(f.read(), os.path.join(prog, "korvane"))
        with open(os.path.join(app, "Contents", "Resources", "launcher-target"), "wb") as f:
            f.write(prog.encode() + b"\n")
        as_user = []
        if os.geteuid() == 0:
            for directory in (self.dir, prog, app):
                os.chmod(directory, 0o755)
            as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            # Whichever comes first on this machine, root's deadline (nothing
            # written) or the budget (the report): the same status.
            root = subprocess.run([CHECK, "--json", app], capture_output=True, timeout=120)
            self.assertEqual(root.returncode, 75, root.stderr)
            if root.stdout:
                self.assertIn(b'"check-budget-spent"', root.stdout)
            else:
                self.assertIn(b"the check could not finish in 5 s", root.stderr)
        done = subprocess.run([*as_user, CHECK, "--json", app], capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 75, done.stderr)
        report = json.loads(done.stdout)
        self.assertEqual(str(report["exit_status"]), "75")
        spent = [f for f in report["mac_findings"] if f["id"] == "check-budget-spent"]
        self.assertEqual(len(spent), 1, report["mac_findings"])
        # One budget for both files: the launcher's pages came first.
        self.assertRegex(spent[0]["text"], r"the check hashed the first \d+ and found them as recorded")
        self.assertIn("The rest was not checked.", spent[0]["text"])
        text = subprocess.run([*as_user, CHECK, app], capture_output=True, timeout=120)
        self.assertEqual(text.returncode, 75)
        self.assertIn(b"Exit status 75.", text.stdout)

    def test_one_budget_for_the_whole_check(self):
        # The bundle executable and korvane both claim a terabyte: the first
        # spends the whole budget, the second gets none of its own.
        _, launcher = self.bundle()
        with open(self.f["arm64"], "rb") as f:
            linked = f.read()
        korvane = os.path.join(self.dir, "huge-korvane")
        macho_fixtures.huge_code_limit(linked, launcher)
        macho_fixtures.huge_code_limit(linked, korvane)
        spent = [r for r in findings(launcher, korvane) if r[0] == "check-budget-spent"]
        self.assertEqual([r[2] for r in spent], [launcher, korvane])
        self.assertIn("the check hashed the first 2147483648 and", spent[0][3])
        self.assertIn("the check hashed the first 0 and", spent[1][3])

    def test_unsigned_code_in_the_bundle(self):
        app, launcher = self.bundle()
        frameworks = os.path.join(app, "Contents", "Frameworks")
        os.makedirs(frameworks)
        shutil.copy(self.f["arm64-unsigned"], os.path.join(frameworks, "bare"))
        shutil.copy(self.f["arm64"], os.path.join(frameworks, "signed"))
        os.symlink(self.f["arm64-unsigned"], os.path.join(frameworks, "link"))
        done = subprocess.run([CHECK, "--json", app], capture_output=True, timeout=120)
        nested = [f for f in json.loads(done.stdout)["mac_findings"] if f["id"] == NESTED]
        self.assertEqual(
            [f["subject"] for f in nested], [os.path.join(app, "Contents", "Frameworks", "bare")]
        )
        self.assertIn('"The binary is not signed."', nested[0]["text"])

    def test_a_bundle_laid_out_by_hand_is_unsealed(self):
        # The linker's signature binds no seal: strict verification fails and
        # a downloaded copy is "damaged"; a CodeResources beside it that the
        # signature does not bind changes nothing.
        app, launcher = self.bundle()
        rows = findings(launcher, self.f["universal"], keep_unsealed=True)
        self.assertEqual([(r[0], r[1], r[2]) for r in rows], [(UNSEALED, "warning", launcher)])
        self.assertIn("carries only the linker's signature", rows[0][3])
        self.assertIn("is damaged and can't be opened", rows[0][3])
        self.assertIn("launcher-bundle seal " + json.dumps(app), rows[0][4])
        self.seal(app)
        self.assertEqual(
            [r[0] for r in findings(launcher, self.f["universal"], keep_unsealed=True)], [UNSEALED]
        )

    def test_seal(self):
        app, launcher = self.bundle()
        self.seal(app)
        self.assertEqual(ids(launcher, self.f["universal"]), [])
        with open(os.path.join(app, "Contents", "Resources", "launcher-target"), "wb") as f:
            f.write(b"/opt/elsewhere\n")
        rows = findings(launcher, self.f["universal"])
        self.assertEqual(
            [(r[0], r[2]) for r in rows], [("seal-broken", "Contents/Resources/launcher-target")]
        )
        self.assertIn("SHA-256", rows[0][3])
        # A link in place of the sealed file is not followed.
        target = os.path.join(app, "Contents", "Resources", "launcher-target")
        os.unlink(target)
        os.symlink("/etc/hostname", target)
        rows = findings(launcher, self.f["universal"])
        self.assertEqual([r[0] for r in rows], ["seal-broken"])
        self.assertIn("cannot be read now", rows[0][3])


if __name__ == "__main__":
    unittest.main()
