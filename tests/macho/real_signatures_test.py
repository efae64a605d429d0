"""launcher-check's signature findings on real Mac binaries (macos_binaries.py:
Go, Rust, Zig, C, C++ and Objective-C; the linker's, codesign's ad hoc and
Developer ID signatures; 4K and 16K pages; executables, dylibs and a bundle),
held to the truth of signature_reference.py (hashlib and `openssl cms`, no
project code): intact, and with one byte changed in each bound blob (-2, -5,
-7), in the CMS, in each code directory's page hashes and in its identifier."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import macho_fixtures
import macos_binaries as mb
import signature_reference as sr

FINDINGS = os.environ.get("MACHO_FINDINGS", "")
MISSING = macho_fixtures.missing_tools()
MESSAGE_DIGEST_OID = bytes.fromhex("06092a864886f70d010904")
# What a Mac refuses to start in a file that is no program: these ids are
# right on a dylib or a bundle, and the only refusals an intact file may get.
NOT_A_PROGRAM = {"target-not-mh-execute", "executable-not-mh-execute"}


def available():
    """{row: path} of the rows that can be had, and why the others cannot."""
    paths, missing = {}, []
    for row in mb.ROWS:
        try:
            paths[row] = mb.fetch(row)
        except mb.Unavailable as e:
            missing.append(f"{row.name}: {e.reason}")
    return paths, missing


def blob_offsets(data, sl):
    """{SuperBlob type: file offset of its blob} of a slice."""
    count = struct.unpack_from(">I", data, sl.signature_offset + 8)[0]
    found = {}
    for i in range(count):
        kind, offset = struct.unpack_from(">II", data, sl.signature_offset + 12 + 8 * i)
        found[kind] = sl.signature_offset + offset
    return found


def reference_breaks(data):
    """Why the reference finds the file's signature broken, per slice; [] when
    it holds: every directory's pages, slots -2, -5 and -7, and the CMS over
    the primary directory naming every directory's hash."""
    why = []
    for sl in sr.slices_of(data):
        for cd in sl.code_directories:
            if sr.verify_pages(data, sl, cd):
                why.append(f"pages of {cd.slot:#x}")
            for slot in (2, 5, 7):
                if not sr.special_slot_ok(cd, -slot, sl.blob(slot)):
                    why.append(f"slot -{slot} of {cd.slot:#x}")
        cms = sl.blob(sr.SLOT_CMS)
        if cms is None or not sr.cms_payload(cms) or not sl.code_directories:
            continue
        primary = [cd for cd in sl.code_directories if cd.slot == 0][0]
        facts = sr.cms_verify(sr.cms_payload(cms), primary.raw)
        hashes = sorted(sr.cdhash(cd.raw, cd.hash_type)[:20] for cd in sl.code_directories)
        if not facts.verified:
            why.append("the CMS does not verify")
        elif facts.cdhashes_plist and sorted(facts.cdhashes_plist) != hashes:
            why.append("the CMS names other directories")
    return why


def damages(data):
    """(part, file offset) of one byte in each part of the first slice that
    has it."""
    found = {}
    for sl in sr.slices_of(data):
        if not sl.code_directories:
            continue
        at = blob_offsets(data, sl)
        for slot in (2, 5, 7):
            if slot in at:
                length = struct.unpack_from(">I", data, at[slot] + 4)[0]
                found.setdefault(f"blob {slot}", at[slot] + 8 + (length - 8) // 2)
        cms = sl.blob(sr.SLOT_CMS)
        if cms is not None and sr.cms_payload(cms):
            digest = cms.find(MESSAGE_DIGEST_OID)
            # OID, then SET { OCTET STRING }: the digest's last byte.
            set_at = digest + len(MESSAGE_DIGEST_OID)
            value_at = set_at + 2
            found.setdefault(
                "the CMS's signed message digest", at[sr.SLOT_CMS] + value_at + 1 + cms[value_at + 1]
            )
        for cd in sl.code_directories:
            name = f"directory {cd.slot:#x} (hash type {cd.hash_type})"
            found.setdefault(f"{name}: a page hash", at[cd.slot] + cd.hash_offset)
            found.setdefault(f"{name}: the identifier", at[cd.slot] + cd.ident_offset)
    return sorted(found.items())


@unittest.skipIf(MISSING, MISSING)
class RealSignaturesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="real-signatures-")
        cls.fixtures = macho_fixtures.build(cls.dir)
        cls.paths, cls.missing = available()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def findings(self, executable, korvane):
        done = subprocess.run([FINDINGS, executable, korvane], capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        return [line.split("\t") for line in done.stdout.splitlines()]

    def launcher(self):
        app = tempfile.mkdtemp(dir=self.dir, suffix=".app")
        os.makedirs(os.path.join(app, "Contents", "MacOS"))
        shutil.copy(self.fixtures["universal"], os.path.join(app, "Contents", "MacOS", "launcher"))
        return os.path.join(app, "Contents", "MacOS", "launcher")

    def test_verdicts_agree_with_the_reference(self):
        if not self.paths:
            self.skipTest("no real binary could be had: " + "; ".join(self.missing))
        launcher = self.launcher()
        korvane = os.path.join(self.dir, "korvane")
        cases = 0
        for row, path in self.paths.items():
            with open(path, "rb") as f:
                intact = f.read()
            for part, at in [("intact", None)] + damages(intact):
                data = bytearray(intact)
                if at is not None:
                    data[at] ^= 0x01
                with self.subTest(f"{row.name}: {part}"):
                    with open(korvane, "wb") as f:
                        f.write(data)
                    truth = reference_breaks(bytes(data))
                    rows = [r for r in self.findings(launcher, korvane) if r[2] == korvane]
                    ids = [r[0] for r in rows]
                    self.assertEqual("signature-mismatch" in ids, bool(truth), (truth, rows))
                    if at is None:
                        # No intact program draws a refusal; a file that is no
                        # program draws the one that says so.
                        refusals = {r[0] for r in rows if r[1] == "error"}
                        self.assertEqual(
                            refusals, set() if row.filetype == "execute" else {"target-not-mh-execute"}
                        )
                cases += 1
        print(f"\n{cases} cases on {len(self.paths)} real files; not had: {self.missing or 'none'}")

    def test_as_the_bundle_executable(self):
        # Intact, as the bundle executable: no refusal. A bundle laid out by
        # hand around a signed program is unsealed; a Developer ID one says
        # what the notary service will want; the sealed .app of a package
        # holds its seal (slots -1 and -3) until a byte of it changes.
        rows = {row.name: (row, path) for row, path in self.paths.items() if row.filetype == "execute"}
        if not rows:
            self.skipTest("no real program could be had: " + "; ".join(self.missing))
        for name, (row, path) in rows.items():
            with self.subTest(name):
                if row.bundle:
                    app = os.path.join(self.dir, "sealed-" + os.path.basename(mb.bundle_path(row)))
                    shutil.rmtree(app, ignore_errors=True)
                    shutil.copytree(mb.bundle_path(row), app, symlinks=True)
                    executable = os.path.join(app, "Contents", "MacOS", os.path.basename(path))
                else:
                    executable = self.launcher()
                    shutil.copy(path, executable)
                found = [
                    r
                    for r in self.findings(executable, self.fixtures["universal"])
                    if r[2] != self.fixtures["universal"]
                ]
                self.assertEqual({r[0] for r in found if r[1] == "error"}, set(), found)
                ids = [r[0] for r in found]
                if {c.cpu for c in row.slices} != {"arm64", "x86_64"}:
                    self.assertEqual(ids[0], "executable-arch-missing", found)
                    ids = ids[1:]
                kind = row.slices[0].kind
                if row.bundle:
                    self.assertEqual(ids, ["adhoc-signed"], found)
                    for damaged in ("Info.plist", "_CodeSignature/CodeResources"):
                        target = os.path.join(app, "Contents", damaged)
                        with open(target, "rb") as f:
                            before = f.read()
                        with open(target, "wb") as f:
                            f.write(before.replace(b"</dict>", b"</dict> ", 1))
                        self.assertIn(
                            "seal-broken",
                            [r[0] for r in self.findings(executable, self.fixtures["universal"])],
                        )
                        with open(target, "wb") as f:
                            f.write(before)
                elif kind == mb.DEVELOPER_ID:
                    expected = ["bundle-unsealed", "notary-ticket-missing"]
                    if not row.timestamp:
                        expected.insert(1, "secure-timestamp-missing")
                    self.assertEqual(ids, expected, found)
                else:
                    self.assertIn("bundle-unsealed", ids)


if __name__ == "__main__":
    unittest.main()
