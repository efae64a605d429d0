"""The signature writer held to real signatures and to an independent reader.

Code directories: given the inputs a real signature was made from (its code
bytes up to the code limit, identifier, team, flags, version, hash type,
page size, exec segment, special slots), the writer gives that directory
byte for byte, for the linkers' signatures and for those of Apple's signing
tool (ad hoc and Developer ID, 4 KiB and 16 KiB pages) in pinned npm
packages. Signed files: a linker-signed, an unsigned and a universal file
signed anew are read whole by signature_reference, hash page by page as
they say, and LLVM's reader takes them; the same input signs to the same
bytes."""

import os
import struct
import subprocess
import tempfile
import unittest

import macho_fixtures
import macos_binaries
import signature_reference as ref
from ctest_environment import required
from zig_driver import llvm_tool

SIGN = required("MACHO_SIGN")


def crafted_macho(size, segments, signature):
    """An arm64 MH_EXECUTE of `size` bytes with (name, fileoff, filesize)
    segments and, given (dataoff, datasize), an LC_CODE_SIGNATURE."""
    commands = b""
    for name, fileoff, filesize in segments:
        commands += struct.pack("<II16sQQQQIIII", 0x19, 72, name, 0, filesize, fileoff, filesize, 5, 5, 0, 0)
    if signature is not None:
        commands += struct.pack("<IIII", 0x1D, 16, *signature)
    count = len(segments) + (signature is not None)
    header = struct.pack("<IIIIIIII", 0xFEEDFACF, 0x0100000C, 0, 2, count, len(commands), 0, 0)
    return (header + commands).ljust(size, b"\0")


def rebuilt_directory(data, sl, cd, scratch, identifier_alignment=1):
    """The writer's code directory from the inputs `cd` of slice `sl` records;
    a linker may pad the identifier to 16 bytes."""
    code = os.path.join(scratch, "code")
    with open(code, "wb") as f:
        f.write(data[sl.offset : sl.offset + cd.effective_code_limit])
    special = []
    for n in range(1, cd.n_special_slots + 1):
        slot = cd.special_hashes[-n]
        special.append("-" if slot == bytes(cd.hash_size) else slot.hex())
    args = [
        f"identifier={cd.identifier}",
        f"team={cd.team_id}",
        f"version={cd.version:#x}",
        f"flags={cd.flags:#x}",
        f"hash-type={cd.hash_type}",
        f"page-log2={cd.page_size.bit_length() - 1 if cd.page_size else 0}",
        f"platform={cd.platform}",
        f"exec-base={cd.exec_seg_base}",
        f"exec-limit={cd.exec_seg_limit}",
        f"exec-flags={cd.exec_seg_flags}",
        f"runtime={cd.runtime:#x}",
        f"identifier-alignment={identifier_alignment}",
    ]
    if special:
        args.append("special=" + ",".join(special))
    result = subprocess.run([SIGN, "directory", code, *args], capture_output=True, timeout=60, check=True)
    return result.stdout


class CodeDirectoryTest(unittest.TestCase):
    def assert_rebuilt(self, path, label):
        with open(path, "rb") as f:
            data = f.read()
        signed = 0
        with tempfile.TemporaryDirectory() as scratch:
            for sl in ref.slices_of(data):
                for cd in sl.code_directories:
                    # Apple's signing tool pads nothing; newer ld64 and lld
                    # pad a linker signature's identifier to 16 bytes.
                    padded = cd.hash_offset - cd.n_special_slots * cd.hash_size - cd.ident_offset
                    alignment = (
                        16 if cd.flags & ref.CS_LINKER_SIGNED and padded > len(cd.identifier) + 1 else 1
                    )
                    with self.subTest(file=label, slice=sl.index, slot=cd.slot):
                        self.assertEqual(rebuilt_directory(data, sl, cd, scratch, alignment), cd.raw)
                    signed += 1
        return signed

    def test_the_linkers_directories(self):
        why = macho_fixtures.missing_tools()
        if why:
            self.skipTest(why)
        with tempfile.TemporaryDirectory() as d:
            paths = macho_fixtures.build(d)
            self.assertGreater(self.assert_rebuilt(paths["universal"], "zig universal"), 0)

    def test_the_directories_of_real_signatures(self):
        # Every signed row: Go's and lld's linker signatures, Apple's tool ad
        # hoc and with a Developer ID, 4 KiB and 16 KiB pages, team ids,
        # hardened runtime, special slots up to -7.
        rows = [r for r in macos_binaries.ROWS if any(s.kind != macos_binaries.UNSIGNED for s in r.slices)]
        compared = {}
        for row in rows:
            try:
                path = macos_binaries.fetch(row)
            except macos_binaries.Unavailable as e:
                print(f"{row.name}: {e.reason}")
                continue
            compared[row.name] = self.assert_rebuilt(path, row.name)
        if not compared:
            self.skipTest("no real binary could be fetched")
        print("compared byte for byte:", compared)


class SignedFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = macho_fixtures.missing_tools()
        if why:
            raise unittest.SkipTest(why)
        cls.dir = tempfile.TemporaryDirectory()
        cls.paths = macho_fixtures.build(cls.dir.name)
        # zig leaves an x86_64 file no room for a load command unless asked.
        source = os.path.join(cls.dir.name, "korvane.c")
        padded = os.path.join(cls.dir.name, "x86_64-padded")
        cls.paths["universal-padded"] = os.path.join(cls.dir.name, "universal-padded")
        for command in (
            [
                macho_fixtures.zig(),
                "cc",
                "-target",
                "x86_64-macos.10.13",
                "-Wl,-headerpad,0x100",
                "-o",
                padded,
                source,
            ],
            [
                llvm_tool("lipo"),
                "-create",
                cls.paths["arm64"],
                padded,
                "-output",
                cls.paths["universal-padded"],
            ],
        ):
            subprocess.run(command, check=True, timeout=300)
        cls.info = os.path.join(cls.dir.name, "Info.plist")
        cls.resources = os.path.join(cls.dir.name, "CodeResources")
        for path, text in ((cls.info, b"<plist/>\n"), (cls.resources, b"<dict/>\n")):
            with open(path, "wb") as f:
                f.write(text)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def sign(self, name, out_name=None):
        out = os.path.join(self.dir.name, (out_name or name) + ".signed")
        result = subprocess.run(
            [SIGN, "sign", self.paths[name], out, "com.example.Tool", self.info, self.resources],
            capture_output=True,
            timeout=60,
        )
        return result, out

    def test_signed_files_read_whole(self):
        # (input, slices): linker-signed thin, no signature at all (the load
        # command is added), universal with a slice of each processor.
        with open(self.info, "rb") as f:
            info = f.read()
        with open(self.resources, "rb") as f:
            resources = f.read()
        for name, count in (("arm64", 1), ("arm64-unsigned", 1), ("universal-padded", 2)):
            with self.subTest(name=name):
                result, out = self.sign(name)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(out, "rb") as f:
                    data = f.read()
                slices = ref.slices_of(data)
                self.assertEqual(len(slices), count)
                for sl in slices:
                    self.assertEqual(
                        sorted(sl.blobs), [ref.SLOT_CODE_DIRECTORY, ref.SLOT_REQUIREMENTS, ref.SLOT_CMS]
                    )
                    self.assertEqual(sl.blob(ref.SLOT_CMS), bytes.fromhex("fade0b0100000008"))
                    (cd,) = sl.code_directories
                    self.assertEqual(
                        (cd.version, cd.flags, cd.hash_type, cd.page_size, cd.identifier, cd.n_special_slots),
                        (0x20400, ref.CS_ADHOC, 2, 4096, "com.example.Tool", 3),
                    )
                    self.assertEqual(cd.effective_code_limit, sl.signature_offset - sl.offset)
                    self.assertEqual(cd.exec_seg_flags, 1)
                    self.assertEqual(ref.verify_pages(data, sl, cd), [])
                    for slot, blob in ((-1, info), (-2, sl.blob(ref.SLOT_REQUIREMENTS)), (-3, resources)):
                        self.assertTrue(ref.special_slot_ok(cd, slot, blob), slot)
                    self.assertLessEqual(sl.signature_offset - sl.offset + sl.signature_size, sl.size)
                listing = subprocess.run(
                    [llvm_tool("objdump"), "--macho", "--private-headers", "--arch=all", out],
                    capture_output=True,
                    text=True,
                    timeout=60,
                )
                self.assertEqual(listing.returncode, 0, listing.stderr)
                self.assertEqual(listing.stdout.count("LC_CODE_SIGNATURE"), count)
                again, again_out = self.sign(name, name + "-again")
                with open(again_out, "rb") as f:
                    self.assertEqual(f.read(), data, "signing is not reproducible")

    def test_files_that_cannot_be_signed(self):
        # Offsets a hostile file gives: each would make the writer cut the
        # bytes it rewrites short, or drop what follows the signature.
        crafted = {
            "wrapped __LINKEDIT": (
                0x4000,
                [(b"__TEXT", 0, 0x4000), (b"__LINKEDIT", 2**64 - 16, 0x20)],
                None,
            ),
            "__LINKEDIT among the load commands": (
                0x4000,
                [(b"__TEXT", 0, 0x4000), (b"__LINKEDIT", 0x20, 0x100)],
                (0x40, 0x20),
            ),
            "a signature before __LINKEDIT's end": (
                0x2000,
                [(b"__TEXT", 0, 0x1000), (b"__LINKEDIT", 0x1000, 0x1000)],
                (0x1000, 0x100),
            ),
        }
        for name, (size, segments, signature) in crafted.items():
            self.paths[name] = os.path.join(self.dir.name, name)
            with open(self.paths[name], "wb") as f:
                f.write(crafted_macho(size, segments, signature))
        rows = [
            ("x86_64", "its load commands leave no room for LC_CODE_SIGNATURE"),
            ("elf", "it is not a 64-bit little-endian Mach-O file"),
            ("script", "it is not a 64-bit little-endian Mach-O file"),
            ("wrapped __LINKEDIT", "a segment lies past its end"),
            ("__LINKEDIT among the load commands", "__LINKEDIT begins among its load commands"),
            ("a signature before __LINKEDIT's end", "its signature is not the last of __LINKEDIT"),
        ]
        for name, why in rows:
            with self.subTest(name=name):
                result, out = self.sign(name)
                self.assertEqual((result.returncode, result.stderr), (1, f"macho-sign: {why}\n".encode()))
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
