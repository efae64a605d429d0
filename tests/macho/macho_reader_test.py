"""The Mach-O reader's facts of real files, built here, held to independent
readers: LLVM's otool (load commands, header flags) and lipo (slices),
Debian's macholib (the same from Python) and a few lines of hashlib over the
code directory's page hashes."""

import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import macho_fixtures
from zig_driver import llvm_tool

DUMP = os.environ.get("MACHO_DUMP", "")
MISSING = macho_fixtures.missing_tools()
HASHES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}


def dump(path, *budget):
    done = subprocess.run([DUMP, path, *map(str, budget)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def otool(path, arch, *flags):
    """otool's words on one slice. LLVM's otool shows only the first slice of
    a universal file, whatever -arch says: the slice is taken out with lipo."""
    with tempfile.TemporaryDirectory() as scratch:
        thin = os.path.join(scratch, arch)
        if subprocess.run(
            [llvm_tool("lipo"), "-info", path], capture_output=True, text=True
        ).stdout.startswith("Architectures in the fat file"):
            subprocess.run([llvm_tool("lipo"), "-thin", arch, "-output", thin, path], check=True, timeout=60)
        else:
            thin = path
        return subprocess.run(
            [llvm_tool("otool"), *flags, thin], capture_output=True, text=True, check=True, timeout=60
        ).stdout


def otool_commands(text):
    """The load commands otool prints, each as a dict of its lines."""
    commands, current = [], None
    for line in text.splitlines():
        m = re.match(r"^\s*(\w+) (.*)$", line)
        if line.startswith("Load command"):
            current = {}
            commands.append(current)
        elif current is not None and m:
            current.setdefault(m.group(1), m.group(2).strip())
    return commands


def macholib_facts(path):
    """Slices by macholib, from whichever interpreter has it (Debian's)."""
    program = (
        "import json,sys\n"
        "from macholib.MachO import MachO\n"
        "from macholib import mach_o\n"
        "m = MachO(sys.argv[1])\n"
        "out = []\n"
        "for h in m.headers:\n"
        "    cmds = {c[0].cmd: c[1] for c in h.commands}\n"
        "    sig = cmds.get(mach_o.LC_CODE_SIGNATURE)\n"
        "    bv = cmds.get(mach_o.LC_BUILD_VERSION)\n"
        "    out.append({'cputype': h.header.cputype, 'cpusubtype': h.header.cpusubtype & 0xffffff,\n"
        "                'offset': h.offset, 'size': h.size, 'flags': h.header.flags,\n"
        "                'dataoff': sig.dataoff if sig else None,\n"
        "                'datasize': sig.datasize if sig else None,\n"
        "                'minos': bv.minos if bv else None, 'sdk': bv.sdk if bv else None,\n"
        "                'platform': bv.platform if bv else None})\n"
        "print(json.dumps(out))\n"
    )
    for python in (sys.executable, "/usr/bin/python3"):
        if not os.access(python, os.X_OK):
            continue
        done = subprocess.run([python, "-c", program, path], capture_output=True, text=True, timeout=60)
        if done.returncode == 0:
            return json.loads(done.stdout)
        if "No module named 'macholib'" not in done.stderr:
            raise AssertionError(done.stderr)
    return None


def version_text(packed):
    major, minor, patch = packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF
    return f"{major}.{minor}" + (f".{patch}" if patch else "")


def python_code_directory(data, offset, dataoff, datasize):
    """The first code directory of a slice's signature and the index of the
    first page whose hash differs (None when all match), by hashlib."""
    blob = data[offset + dataoff : offset + dataoff + datasize]
    magic, length, count = struct.unpack_from(">III", blob, 0)
    assert magic == 0xFADE0CC0
    for i in range(count):
        kind, at = struct.unpack_from(">II", blob, 12 + 8 * i)
        if kind == 0:
            cd = blob[at:]
            break
    (version, flags, hash_offset, ident_offset, _special, slots, limit) = struct.unpack_from(">7I", cd, 8)
    hash_size, hash_type, _platform, page_log2 = struct.unpack_from(">BBBB", cd, 36)
    exec_seg = struct.unpack_from(">QQQ", cd, 64) if version >= 0x20400 else (0, 0, 0)
    identifier = cd[ident_offset : cd.index(b"\0", ident_offset)].decode()
    name, size = HASHES[hash_type]
    page = 1 << page_log2
    bad = None
    for n in range(slots):
        code = data[offset + n * page : offset + min((n + 1) * page, limit)]
        if (
            hashlib.new(name, code).digest()[:size]
            != cd[hash_offset + n * size : hash_offset + (n + 1) * size]
        ):
            bad = n
            break
    return {
        "version": version,
        "flags": flags,
        "hash_type": hash_type,
        "hash_size": hash_size,
        "page_size": page,
        "code_limit": limit,
        "code_slots": slots,
        "exec_seg": list(exec_seg),
        "identifier": identifier,
        "first_bad_page": bad,
    }


@unittest.skipIf(MISSING, MISSING)
class ReaderAgainstOtherReadersTest(unittest.TestCase):
    """Every fact the reader gives, on each fixture, against the other readers."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="macho-reader-")
        cls.paths = macho_fixtures.build(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def check_against_others(self, name):
        path = self.paths[name]
        facts = dump(path)
        with open(path, "rb") as f:
            data = f.read()
        lipo = subprocess.run([llvm_tool("lipo"), "-archs", path], capture_output=True, text=True, check=True)
        self.assertEqual([s["cpu"] for s in facts["slices"]], lipo.stdout.split())
        self.assertEqual(facts["file_size"], len(data))
        if facts["kind"] in ("fat", "fat64"):
            detailed = subprocess.run(
                [llvm_tool("otool"), "-f", path], capture_output=True, text=True, check=True
            ).stdout
            cputypes = [int(x) for x in re.findall(r"^\s*cputype (\d+)", detailed, re.M)]
            self.assertEqual([s["cpu_type"] for s in facts["slices"]], cputypes)
            offsets = [int(x) for x in re.findall(r"^\s*offset (\d+)", detailed, re.M)]
            sizes = [int(x) for x in re.findall(r"^\s*size (\d+)", detailed, re.M)]
            self.assertEqual([s["offset"] for s in facts["slices"]], offsets)
            self.assertEqual([s["size"] for s in facts["slices"]], sizes)
        by_macholib = macholib_facts(path)
        for i, s in enumerate(facts["slices"]):
            with self.subTest(fixture=name, slice=s["cpu"]):
                self.assertEqual(s["problems"], [])
                header = otool(path, s["cpu"], "-hv")
                self.assertEqual(s["pie"], re.search(r"\bPIE\b", header) is not None, header)
                commands = otool_commands(otool(path, s["cpu"], "-l"))
                build = [c for c in commands if c.get("cmd") == "LC_BUILD_VERSION"]
                self.assertEqual(s["has_minos"], bool(build))
                if build:
                    self.assertEqual(s["minos"], build[0]["minos"])
                    self.assertEqual(s["sdk"], build[0]["sdk"])
                    self.assertEqual(s["platform"], 1 if build[0]["platform"] == "macos" else -1)
                text = [
                    c for c in commands if c.get("segname") == "__TEXT" and c.get("cmd") == "LC_SEGMENT_64"
                ]
                self.assertEqual(s["text"], [int(text[0]["fileoff"]), int(text[0]["filesize"])])
                sig = [c for c in commands if c.get("cmd") == "LC_CODE_SIGNATURE"]
                g = s["signature"]
                self.assertEqual(g["present"], bool(sig))
                if by_macholib is not None:
                    m = by_macholib[i]
                    self.assertEqual(
                        (s["cpu_type"], s["offset"], s["size"]), (m["cputype"], m["offset"], m["size"])
                    )
                    self.assertEqual(s["pie"], bool(m["flags"] & 0x200000))
                    self.assertEqual(g["data_offset"] if g["present"] else None, m["dataoff"])
                    if m["minos"] is not None:
                        self.assertEqual(
                            (s["minos"], s["sdk"]), (version_text(m["minos"]), version_text(m["sdk"]))
                        )
                if not sig:
                    self.assertEqual(g["pages"], "not-checked")
                    continue
                self.assertEqual(
                    (g["data_offset"], g["data_size"]), (int(sig[0]["dataoff"]), int(sig[0]["datasize"]))
                )
                cd = python_code_directory(data, s["offset"], g["data_offset"], g["data_size"])
                for key in (
                    "version",
                    "flags",
                    "hash_type",
                    "hash_size",
                    "page_size",
                    "code_limit",
                    "code_slots",
                    "exec_seg",
                    "identifier",
                ):
                    self.assertEqual(g[key], cd[key], key)
                self.assertEqual(g["pages"], "match" if cd["first_bad_page"] is None else "mismatch")
                if cd["first_bad_page"] is not None:
                    self.assertEqual(g["first_bad_page"], cd["first_bad_page"])
        return facts

    def test_signed_universal(self):
        facts = self.check_against_others("universal")
        self.assertEqual(facts["kind"], "fat")
        by_cpu = {s["cpu"]: s for s in facts["slices"]}
        arm64, x86_64 = by_cpu["arm64"], by_cpu["x86_64"]
        self.assertEqual(arm64["signature"]["pages"], "match")
        self.assertEqual(arm64["signature"]["disagreements"], [])
        self.assertEqual(x86_64["signature"]["present"], False)

    def test_thin_slices(self):
        for name, minos in (("x86_64", "10.13"), ("arm64", "11.0"), ("arm64-minos14", "14.0")):
            with self.subTest(name):
                facts = self.check_against_others(name)
                self.assertEqual(facts["kind"], "thin")
                self.assertEqual(facts["slices"][0]["minos"], minos)

    def test_unsigned_arm64(self):
        facts = self.check_against_others("arm64-unsigned")
        self.assertEqual(facts["slices"][0]["signature"]["present"], False)

    def test_flipped_byte_in_text(self):
        facts = self.check_against_others("arm64-flipped")
        g = facts["slices"][0]["signature"]
        self.assertEqual(g["pages"], "mismatch")
        self.assertEqual(g["first_bad_page"], 0)

    def test_not_macho(self):
        for name, script, elf in (("script", True, False), ("elf", False, True)):
            with self.subTest(name):
                facts = dump(self.paths[name])
                self.assertEqual(
                    (facts["kind"], facts["script"], facts["elf"], facts["slices"]), ("none", script, elf, [])
                )

    def test_cut_short_anywhere_gives_problems_not_a_crash(self):
        # Every cut of the universal file: the reader names what is missing
        # and what it read before; it neither crashes nor calls a cut
        # signature whole.
        with open(self.paths["universal"], "rb") as f:
            data = f.read()
        cut = os.path.join(self.dir, "cut")
        for length in list(range(0, 64, 7)) + list(range(64, len(data), 1531)) + [len(data) - 1]:
            with self.subTest(length=length):
                with open(cut, "wb") as f:
                    f.write(data[:length])
                facts = dump(cut)
                if facts["kind"] == "none":
                    continue
                self.assertTrue(facts["problems"] or any(s["problems"] for s in facts["slices"]), facts)
                for s in facts["slices"]:
                    self.assertNotEqual(s["signature"]["pages"], "match", s)


def damaged(data, at):
    """`data` with the byte at `at` changed."""
    data = bytearray(data)
    data[at] ^= 0x01
    return bytes(data)


@unittest.skipIf(MISSING, MISSING)
class SignatureBlobsTest(unittest.TestCase):
    """Every code directory, every bound blob and the CMS, on signatures
    written here by the published layout (two directories, the three bound
    blobs, a CMS by openssl), intact and with one byte changed in each part."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="macho-blobs-")
        with open(macho_fixtures.build(cls.dir)["arm64"], "rb") as f:
            linked = f.read()
        cls.adhoc = macho_fixtures.resign(linked, hash_types=(1, 2), cms=b"")
        cls.cms = macho_fixtures.resign(linked, cms=cls.dir)
        cls.cms_two = macho_fixtures.resign(linked, hash_types=(1, 2), cms=cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def signature(self, data):
        path = os.path.join(self.dir, "file")
        with open(path, "wb") as f:
            f.write(data)
        return dump(path)["slices"][0]["signature"]

    def test_each_part_damaged(self):
        blobs = macho_fixtures.blob_offsets(self.adhoc)
        ident = blobs[0] + 88
        sha1_hashes = blobs[0] + struct.unpack_from(">I", self.adhoc, blobs[0] + 16)[0]
        sha256_hashes = blobs[0x1000] + struct.unpack_from(">I", self.adhoc, blobs[0x1000] + 16)[0]
        cms_blobs = macho_fixtures.blob_offsets(self.cms)
        cms_end = cms_blobs[0x10000] + struct.unpack_from(">I", self.cms, cms_blobs[0x10000] + 4)[0]
        ok = {"2": "match", "5": "match", "7": "match"}
        # (row, file, [(pages, special) of each directory], CMS state, words of the CMS problem)
        rows = [
            ("intact, ad hoc", self.adhoc, [("match", ok)] * 2, "empty", ""),
            (
                "the requirement set",
                damaged(self.adhoc, blobs[2] + 11),
                [("match", {**ok, "2": "mismatch"})] * 2,
                "empty",
                "",
            ),
            (
                "the entitlements",
                damaged(self.adhoc, blobs[5] + 40),
                [("match", {**ok, "5": "mismatch"})] * 2,
                "empty",
                "",
            ),
            (
                "the DER entitlements",
                damaged(self.adhoc, blobs[7] + 9),
                [("match", {**ok, "7": "mismatch"})] * 2,
                "empty",
                "",
            ),
            (
                "the SHA-1 directory's first page hash",
                damaged(self.adhoc, sha1_hashes),
                [("mismatch", ok), ("match", ok)],
                "empty",
                "",
            ),
            (
                "the SHA-256 directory's first page hash",
                damaged(self.adhoc, sha256_hashes),
                [("match", ok), ("mismatch", ok)],
                "empty",
                "",
            ),
            # Nothing binds an ad-hoc directory but the directory itself.
            ("the identifier, ad hoc", damaged(self.adhoc, ident), [("match", ok)] * 2, "empty", ""),
            ("intact, with a CMS", self.cms, [("match", ok)], "verified", ""),
            (
                "the identifier under a CMS",
                damaged(self.cms, cms_blobs[0] + 88),
                [("match", ok)],
                "broken",
                "the message digest the CMS signs is not the primary code directory's",
            ),
            (
                "the CMS's signature",
                damaged(self.cms, cms_end - 1),
                [("match", ok)],
                "broken",
                "signature over its signed attributes does not verify",
            ),
            (
                "two directories, a CMS that names neither",
                self.cms_two,
                [("match", ok)] * 2,
                "broken",
                "names none of the signature's 2 code directories",
            ),
        ]
        for what, data, directories, cms, words in rows:
            with self.subTest(what):
                g = self.signature(data)
                self.assertEqual(g["disagreements"], [])
                self.assertEqual([(d["pages"], d["special"]) for d in g["directories"]], directories)
                self.assertEqual(
                    [d["hash_type"] for d in g["directories"]], [1, 2] if len(directories) == 2 else [2]
                )
                self.assertEqual(g["cms"]["state"], cms, g["cms"])
                self.assertIn(words, g["cms"]["problem"])

    def test_cms_agrees_with_openssl(self):
        # openssl's own verdict over the primary directory, no chain judged:
        # the independent half of the CMS rows above.
        blobs = macho_fixtures.blob_offsets(self.cms)
        cd_len = struct.unpack_from(">I", self.cms, blobs[0] + 4)[0]
        cms_len = struct.unpack_from(">I", self.cms, blobs[0x10000] + 4)[0]
        for what, data, verified in (
            ("intact", self.cms, True),
            ("identifier", damaged(self.cms, blobs[0] + 88), False),
            ("signature", damaged(self.cms, blobs[0x10000] + cms_len - 1), False),
        ):
            with self.subTest(what):
                content = os.path.join(self.dir, "cd")
                der = os.path.join(self.dir, "cms.der")
                with open(content, "wb") as f:
                    f.write(data[blobs[0] : blobs[0] + cd_len])
                with open(der, "wb") as f:
                    f.write(data[blobs[0x10000] + 8 : blobs[0x10000] + cms_len])
                done = subprocess.run(
                    [
                        "openssl",
                        "cms",
                        "-verify",
                        "-inform",
                        "DER",
                        "-in",
                        der,
                        "-content",
                        content,
                        "-binary",
                    ]
                    + ["-noverify", "-out", os.devnull],
                    capture_output=True,
                    timeout=60,
                )
                self.assertEqual(done.returncode == 0, verified, done.stderr)
                self.assertEqual(self.signature(data)["cms"]["state"] == "verified", verified)


@unittest.skipIf(MISSING, MISSING)
class BudgetTest(unittest.TestCase):
    """No code directory decides how long a check hashes: bytes and time are
    the check's, and past either the pages not hashed are said to be so."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="macho-budget-")
        cls.paths = macho_fixtures.build(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_bytes_and_time(self):
        path = self.paths["arm64"]
        limit = dump(path)["slices"][0]["signature"]["code_limit"]
        # (row, most bytes, seconds, pages, bytes verified)
        rows = [
            ("exactly the code", limit, 60, "match", limit),
            ("a byte short: the one block is not read", limit - 1, 60, "budget-spent", 0),
            ("out of time before the first block", 1 << 40, -1, "budget-spent", 0),
        ]
        for what, most, seconds, pages, verified in rows:
            with self.subTest(what):
                g = dump(path, most, seconds)["slices"][0]["signature"]
                self.assertEqual((g["pages"], g["directories"][0]["bytes_verified"]), (pages, verified))

    def test_a_terabyte_claimed_in_a_sparse_file(self):
        huge = os.path.join(self.dir, "huge")
        with open(self.paths["arm64"], "rb") as f:
            macho_fixtures.huge_code_limit(f.read(), huge)
        g = dump(huge)["slices"][0]["signature"]
        self.assertEqual(g["code_limit"], 1 << 40)
        self.assertEqual((g["pages"], g["directories"][0]["bytes_verified"]), ("budget-spent", 2 << 30))


if __name__ == "__main__":
    unittest.main()
