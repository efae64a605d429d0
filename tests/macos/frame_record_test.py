"""Frame records in every Mach-O executable the kit installs, each slice:
every function that calls out, or saves x29/rbp, points x29/rbp at its
record (see frame_records.py)."""

import os
import subprocess
import tempfile
import unittest

import frame_records
import macho
from ctest_environment import required


BUILD_DIR = required("MACOS_BUILD_DIR")
ZIG = required("ZIG")

# Three routines of zig's prebuilt-from-source libc++abi come without a
# frame record even when zig builds it with -fno-omit-frame-pointer; their
# callers' records stay intact, so a walk loses only these frames.
LIBCXXABI_WITHOUT_RECORDS = {"__ZSt9terminatev", "___cxa_begin_catch", "___dynamic_cast"}

FIXTURE = b"""
int outer(int (*inner)(int), int x) { return inner(x) * 3 + 1; }
"""


def installed_mach_o_files(prefix):
    found = []
    for parent, _dirs, files in os.walk(prefix):
        for name in files:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                head = f.read(4)
            if head in (b"\xca\xfe\xba\xbe", b"\xcf\xfa\xed\xfe"):
                found.append(path)
    return sorted(found)


class FrameRecordTest(unittest.TestCase):
    def test_every_installed_executable_keeps_its_frame_records(self):
        with tempfile.TemporaryDirectory() as prefix:
            for component in ([], ["--component", "demo"]):
                subprocess.run(
                    [required("CMAKE_COMMAND"), "--install", BUILD_DIR, "--prefix", prefix, *component],
                    check=True,
                    stdout=subprocess.DEVNULL,
                    timeout=120,
                )
            files = installed_mach_o_files(prefix)
            names = {os.path.relpath(p, prefix) for p in files}
            self.assertTrue(
                {"libexec/korvane-launcher/launcher", "bin/launcher-check", "bin/launcher-bundle"} <= names,
                names,
            )
            for path in files:
                for arch, data in frame_records.every_slice_of(path):
                    with self.subTest(f"{os.path.relpath(path, prefix)} {arch}"):
                        self.assertEqual(macho.MachO(data).filetype, macho.MH_EXECUTE)
                        broken = set(frame_records.chain_breakers(data, arch))
                        self.assertEqual(sorted(broken - LIBCXXABI_WITHOUT_RECORDS), [])

    def test_the_check_finds_a_function_without_its_record(self):
        # The fixture calls out: built without frame pointers (zig's clang's
        # own choice at -O2) it must be found, built as our toolchain builds
        # it, it must not.
        with tempfile.TemporaryDirectory() as directory:
            source = os.path.join(directory, "fixture.c")
            with open(source, "wb") as f:
                f.write(FIXTURE)
            for arch, cpu in (("arm64", "aarch64"), ("x86_64", "x86_64")):
                for flag, breaks in (("-fomit-frame-pointer", True), ("-fno-omit-frame-pointer", False)):
                    with self.subTest(f"{arch} {flag}"):
                        obj = os.path.join(directory, f"{arch}{flag}.o")
                        subprocess.run(
                            [ZIG, "cc", "-target", f"{cpu}-macos.11.0", "-O2", flag, "-c", source, "-o", obj],
                            check=True,
                            timeout=120,
                        )
                        # The object's one function, labelled by its section's start.
                        [instructions] = frame_records.functions(obj, arch).values()
                        self.assertEqual(
                            frame_records.breaks_the_chain(arch, instructions), breaks, instructions
                        )


if __name__ == "__main__":
    unittest.main()
