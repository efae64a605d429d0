"""launcher-check on bundles whose Mach-O files carry signatures written by
the test (ad_hoc_signature): what the kernel holds a file to is what the
check holds it to, the last page that is only part full, every one of
several code directories, and Info.plist's hash in the special slot."""

import itertools
import json
import os
import plistlib
import shutil
import subprocess
import tempfile
import unittest

import ad_hoc_signature
import macho_fixtures
from ad_hoc_signature import SHA1, SHA256, SHA384, sign

CHECK = os.environ.get("LAUNCHER_CHECK", "")
MISSING = macho_fixtures.missing_tools()
INFO_PLIST = plistlib.dumps({"CFBundleExecutable": "launcher", "LSMinimumSystemVersion": "11.0"})
PAGE_4K = 12
SIGNATURE_IDS = {"signature-mismatch", "seal-broken"}


@unittest.skipIf(MISSING, MISSING)
class SignatureReadingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="signature-check-")
        fixtures = macho_fixtures.build(cls.dir)
        with open(fixtures["arm64"], "rb") as f:
            cls.arm64 = f.read()
        with open(fixtures["universal"], "rb") as f:
            cls.universal = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def findings(self, executable, korvane, info_plist=INFO_PLIST, seal=None):
        """(id, subject with ROOT for the test's directory, text) of the
        signature's and the seal's findings of launcher-check on a bundle of
        these files, with `seal` as its CodeResources when given."""
        root = tempfile.mkdtemp(dir=self.dir)
        os.chmod(root, 0o755)
        app = os.path.join(root, "A.app")
        for directory in ("Contents/MacOS", "Contents/Resources", "Contents/_CodeSignature", "prog"):
            os.makedirs(os.path.join(app if directory != "prog" else root, directory))
        files = [
            (os.path.join(app, "Contents", "MacOS", "launcher"), executable),
            (os.path.join(app, "Contents", "Info.plist"), info_plist),
            (os.path.join(app, "Contents", "Resources", "launcher-target"), (root + "/prog\n").encode()),
            (os.path.join(root, "prog", "korvane"), korvane),
        ]
        if seal is not None:
            files.append((os.path.join(app, "Contents", "_CodeSignature", "CodeResources"), seal))
        for path, data in files:
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o755)
        done = subprocess.run([CHECK, "--json", app], capture_output=True, timeout=120)
        self.assertEqual(done.stderr, b"")
        report = json.loads(done.stdout)
        self.assertEqual(report["verdict"], "hand-over", report)
        found = [f for f in report["mac_findings"] if f["id"] in SIGNATURE_IDS]
        return [(f["id"], f["subject"].replace(root, "ROOT"), f["text"]) for f in found]

    def test_the_last_page_that_is_only_part_full_is_hashed(self):
        limit = ad_hoc_signature.code_limit(self.arm64)
        self.assertNotEqual(limit % 4096, 0, "the code ends on a page boundary: no part-full page to test")
        last = limit // 4096
        korvane = sign(self.arm64, [(SHA256, PAGE_4K, None)])
        # (row, the byte changed after signing, the page the finding names)
        rows = [("as signed", None, None), ("the first page", 0x20, 0), ("the last page", limit - 1, last)]
        for label, at, page in rows:
            with self.subTest(label):
                changed = bytearray(korvane)
                if at is not None:
                    changed[at] ^= 0x01
                found = self.findings(self.universal, bytes(changed))
                self.assertEqual(
                    [(i, s) for i, s, _ in found],
                    [] if page is None else [("signature-mismatch", "ROOT/prog/korvane")],
                )
                if page is not None:
                    self.assertIn(f": page {page} (from byte {page * 4096}) does not hash", found[0][2])

    def test_every_code_directory_is_held_to_the_code(self):
        # (row, the code directories in order, the first in the slot, and
        # the page each spoils; whether the file disagrees with its signature).
        # A spoiled directory is a broken signature whichever one the kernel
        # picks: the CMS of a signed program binds them all.
        rows = [
            ("SHA-1 in the slot spoiled, a good SHA-256 alternate", [(SHA1, 0), (SHA256, None)], True),
            ("a good SHA-1 in the slot, the SHA-256 alternate spoiled", [(SHA1, None), (SHA256, 0)], True),
            ("SHA-256 in the slot spoiled, a good SHA-384 alternate", [(SHA256, 0), (SHA384, None)], True),
            ("a good SHA-384 in the slot, the SHA-1 alternate spoiled", [(SHA384, None), (SHA1, 0)], True),
            ("the SHA-384 alternate spoiled after a good SHA-1", [(SHA1, None), (SHA384, 0)], True),
            ("both good", [(SHA1, None), (SHA256, None)], False),
        ]
        for label, directories, mismatch in rows:
            with self.subTest(label):
                korvane = sign(self.arm64, [(kind, PAGE_4K, spoiled) for kind, spoiled in directories])
                found = self.findings(self.universal, korvane)
                self.assertEqual([i for i, _, _ in found], ["signature-mismatch"] if mismatch else [], found)

    def test_info_plist_is_held_to_the_hash_in_its_special_slot(self):
        # A seal that records no file, and no seal at all: only the signature
        # speaks of Info.plist.
        seals = (
            ("a seal of no file", plistlib.dumps({"files": {}, "files2": {}, "rules": {}, "rules2": {}})),
            ("no seal", None),
        )
        changed = INFO_PLIST.replace(b"11.0", b"12.0")
        for (kind, name), (sealed, seal) in itertools.product(
            ((SHA1, "SHA-1"), (SHA256, "SHA-256"), (SHA384, "SHA-384")), seals
        ):
            executable = sign(self.arm64, [(kind, PAGE_4K, None)], info_plist=INFO_PLIST)
            for label, info_plist, broken in (("as signed", INFO_PLIST, False), ("changed", changed, True)):
                with self.subTest(f"{name}, {sealed}: {label}"):
                    found = self.findings(executable, self.universal, info_plist, seal)
                    self.assertEqual(
                        [(i, s) for i, s, _ in found],
                        [("seal-broken", "Contents/Info.plist")] if broken else [],
                    )
                    if broken:
                        self.assertIn(
                            f"the bundle executable's {name} code directory (arm64 slice) records",
                            found[0][2],
                        )


if __name__ == "__main__":
    unittest.main()
