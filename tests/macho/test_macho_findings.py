"""The Mach-O findings on bundles built around real files: each fixture
gives exactly its ids, through the probe's own reads (descriptors, regular
files only) and the seal written here with plistlib and hashlib."""

import hashlib
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import macho_fixtures  # noqa: E402

FINDINGS = os.environ.get("MACHO_FINDINGS", "")
CHECK = os.environ.get("LAUNCHER_CHECK", "")
MISSING = macho_fixtures.missing_tools()
INFO_PLIST = plistlib.dumps({"CFBundleExecutable": "launcher", "LSMinimumSystemVersion": "11.0"})


def findings(executable, korvane, host=()):
    done = subprocess.run([FINDINGS, executable, korvane, *host], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return [line.split("\t") for line in done.stdout.splitlines()]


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
        # The checker models the launcher as Contents/MacOS/NAME of NAME.app,
        # as launcher-bundle create lays it out.
        os.rename(launcher, os.path.join(os.path.dirname(launcher), os.path.basename(app)[: -len(".app")]))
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
                self.assertEqual([f["id"] for f in report["mac_findings"]], expected, report["mac_findings"])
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
