"""The architectures of the CMake route: those read from the launcher's
Mach-O header, and the layout step that lays out a bundle only when its
Info.plist lists the same as the launcher it puts in."""

import os
import struct
import subprocess
import tempfile
import unittest
from ctest_environment import required

CMAKE = required("CMAKE_COMMAND")
SCRIPTS = os.path.join(required("LAUNCHER_SOURCE_DIR"), "cmake", "launcher-bundle")
ARM64, X86_64, POWERPC64 = 0x0100000C, 0x01000007, 0x01000012


def thin(cpu):
    """The header of a thin 64-bit Mach-O executable of `cpu`, as a Mac
    writes it: little-endian."""
    return struct.pack("<7I", 0xFEEDFACF, cpu, 0, 2, 0, 0, 0) + bytes(4)


def universal(*cpus):
    """A universal header, big-endian, and one fat_arch entry per CPU."""
    entries = b"".join(struct.pack(">5I", cpu, 0, 0x4000 * (i + 1), 0x1000, 14) for i, cpu in enumerate(cpus))
    return struct.pack(">2I", 0xCAFEBABE, len(cpus)) + entries


# (row, the launcher's first bytes, the architectures the route reads)
HEADERS = [
    ("thin arm64", thin(ARM64), ["arm64"]),
    ("thin x86_64", thin(X86_64), ["x86_64"]),
    ("thin, of a CPU no Mac of today has", thin(POWERPC64), []),
    ("universal arm64 and x86_64", universal(ARM64, X86_64), ["arm64", "x86_64"]),
    ("an ELF file", b"\x7fELF\x02\x01\x01" + bytes(57), []),
]


class LauncherArchitecturesTest(unittest.TestCase):
    def test_each_header_gives_its_architectures(self):
        with tempfile.TemporaryDirectory() as scratch:
            script = os.path.join(scratch, "read.cmake")
            with open(script, "w") as f:
                f.write(
                    f'include("{SCRIPTS}/macho_architectures.cmake")\n'
                    '_launcher_bundle_macho_architectures(found "${FILE}")\n'
                    'message(NOTICE "found=[${found}]")\n'
                )
            for row, header, expected in HEADERS:
                with self.subTest(row):
                    launcher = os.path.join(scratch, "launcher")
                    with open(launcher, "wb") as f:
                        f.write(header + bytes(4096))
                    done = subprocess.run(
                        [CMAKE, f"-DFILE={launcher}", "-P", script],
                        capture_output=True,
                        text=True,
                        timeout=30,
                    )
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stderr, "found=[%s]\n" % ";".join(expected))


class LayOutTest(unittest.TestCase):
    def test_a_bundle_is_laid_out_only_where_its_info_plist_lists_the_launchers_architectures(self):
        # (row, the launcher's first bytes, ARCHITECTURES, what the launcher
        # is said to have, or None where the bundle is laid out)
        rows = [
            ("thin arm64 listed as it is", thin(ARM64), "arm64", None),
            ("thin arm64 listed as universal", thin(ARM64), "arm64,x86_64", "arm64"),
            ("thin arm64 listed as none", thin(ARM64), "", "arm64"),
            ("universal listed in another order", universal(ARM64, X86_64), "x86_64,arm64", None),
            ("universal listed as x86_64", universal(ARM64, X86_64), "x86_64", "arm64,x86_64"),
            ("no Mach-O listed as none", b"\x7fELF" + bytes(60), "", None),
            ("no Mach-O listed as arm64", b"\x7fELF" + bytes(60), "arm64", "none: it is no Mach-O file"),
        ]
        for row, header, listed, has in rows:
            with self.subTest(row), tempfile.TemporaryDirectory() as scratch:
                stage = os.path.join(scratch, "stage")
                os.mkdir(stage)
                for name in ("Info.plist", "PkgInfo", "launcher-target"):
                    with open(os.path.join(stage, name), "wb") as f:
                        f.write(name.encode() + b"\n")
                launcher = os.path.join(scratch, "launcher")
                with open(launcher, "wb") as f:
                    f.write(header + bytes(4096))
                # An earlier layout, which a refused one leaves as it was.
                bundle = os.path.join(scratch, "A.app")
                os.makedirs(os.path.join(bundle, "Contents"))
                with open(os.path.join(bundle, "Contents", "earlier"), "wb") as f:
                    f.write(b"earlier\n")
                done = subprocess.run(
                    [
                        CMAKE,
                        f"-DBUNDLE={bundle}",
                        f"-DSTAGE={stage}",
                        "-DEXECUTABLE=A",
                        f"-DLAUNCHER={launcher}",
                        f"-DARCHITECTURES={listed}",
                        "-P",
                        os.path.join(SCRIPTS, "lay_out.cmake"),
                    ],
                    capture_output=True,
                    text=True,
                    timeout=30,
                )
                laid_out = os.path.exists(os.path.join(bundle, "Contents", "MacOS", "A"))
                if has is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertTrue(laid_out)
                    self.assertFalse(os.path.exists(os.path.join(bundle, "Contents", "earlier")))
                    continue
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(
                    f"Not laying out {bundle}: its Info.plist lists the architectures "
                    f'"{listed}", but the launcher {launcher} has {has}.',
                    " ".join(done.stderr.split()),
                )
                self.assertFalse(laid_out)
                self.assertTrue(os.path.exists(os.path.join(bundle, "Contents", "earlier")))


if __name__ == "__main__":
    unittest.main()
