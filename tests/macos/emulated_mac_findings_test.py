"""What the Mac does beyond the launcher's rules, from the tools' own slices
(EMULATED_ARCH) under CPU emulation: the quarantine attribute through
fgetxattr on the bundle's descriptor, the host's processor, Rosetta and macOS
version through sysctlbyname, as the model of libSystem answers them."""

import json
import os
import unittest

import ad_hoc_signature
import emulated
from ad_hoc_signature import SHA256, SHA384
from emulated_launcher_test import BUNDLE, ENV, START, World
from emulated_tools_test import BUNDLE_TOOL, CHECK

QUARANTINE = b"0083;675f3c00;Safari;6A1B2C3D-0000-4000-8000-00000000CAFE"
ROSETTA = b"/Library/Apple/usr/share/rosetta/rosetta"
# The ids of the bundle's surroundings; the world's launcher and korvane are
# a few bytes of no Mach-O file, which the Mach-O files' ids name beside them.
SURROUNDINGS = {"quarantined", "translocated", "stray-bundle-file"}
TOOLS = [
    ("launcher-check", CHECK, [b"launcher-check"]),
    ("launcher-bundle check", BUNDLE_TOOL, [b"launcher-bundle", b"check"]),
]


def report(executable, argv, world, json_output=True, **options):
    run = emulated.run(
        executable, argv + ([b"--json"] if json_output else []) + [BUNDLE], ENV, world.fs, START, **options
    )
    return run


class MacFindingsTest(unittest.TestCase):
    def json_of(self, run):
        self.assertEqual((run.how, run.stderr), ("exit", b""), run.stderr)
        facts = json.loads(run.stdout)
        # Where the bundle executable is a Mach-O the check answers for a
        # Mac, and a finding of severity error is its status 4.
        refused = facts["machine"] == "mac" and any(f["severity"] == "error" for f in facts["mac_findings"])
        self.assertEqual(run.status, 4 if refused else 0, run.stdout.decode("latin-1"))
        return facts

    def test_surroundings_give_their_ids(self):
        # (row, change to the world, ids, subjects below the bundle)
        def quarantine(world):
            world.fs.lookup_plain(BUNDLE).xattrs[b"com.apple.quarantine"] = QUARANTINE

        def stray(world):
            world.fs.file(BUNDLE + b"/README")
            world.fs.file(BUNDLE + b"/Contents/._Info.plist")

        def quarantine_elsewhere(world):
            # Only the bundle's own attribute counts.
            world.fs.lookup_plain(BUNDLE + b"/Contents").xattrs[b"com.apple.quarantine"] = QUARANTINE
            world.fs.lookup_plain(BUNDLE).xattrs[b"com.apple.metadata:kMDItemWhereFroms"] = b"x"

        rows = [
            ("clean", None, [], []),
            ("quarantined", quarantine, ["quarantined"], [b""]),
            ("an attribute that is not the quarantine", quarantine_elsewhere, [], []),
            ("stray files", stray, ["stray-bundle-file"] * 2, [b"/Contents/._Info.plist", b"/README"]),
        ]
        for label, change, ids, subjects in rows:
            for tool, executable, argv in TOOLS:
                with self.subTest(f"{tool}: {label}"):
                    world = World()
                    if change:
                        change(world)
                    run = report(executable, argv, world)
                    found = [f for f in self.json_of(run)["mac_findings"] if f["id"] in SURROUNDINGS]
                    self.assertEqual([f["id"] for f in found], ids)
                    self.assertEqual([f["subject"].encode() for f in found], [BUNDLE + s for s in subjects])
                    asked = [c for c in run.main.calls if c[0] == "fgetxattr"]
                    self.assertEqual([c[2] for c in asked], [b"com.apple.quarantine"], run.main.calls)
                    if label == "quarantined":
                        self.assertIn(json.dumps(QUARANTINE.decode())[1:-1], found[0]["text"])

    def test_the_mach_o_files_as_the_slices_read_them(self):
        # The universal launcher of this build as the bundle executable and
        # as korvane: the slices read both (pread) and hash each page of the
        # signed arm64 slice (CommonCrypto, as the model answers it). A good
        # universal korvane has no Mach-O finding; a korvane of a few bytes is
        # a damaged Mach-O, and a korvane with a page changed breaks its
        # signature.
        with open(os.path.join(emulated.BUILD_DIR, "launcher", "launcher"), "rb") as f:
            universal = f.read()
        # A byte of the arm64 slice's code, past its headers: the slice's
        # offset from the universal header (big-endian fat_arch entries).
        count = int.from_bytes(universal[4:8], "big")
        arm64 = [
            int.from_bytes(universal[8 + 20 * i + 8 : 8 + 20 * i + 12], "big")
            for i in range(count)
            if int.from_bytes(universal[8 + 20 * i : 8 + 20 * i + 4], "big") == 0x0100000C
        ][0]
        flipped = bytearray(universal)
        flipped[arm64 + 0x4000 + 16] ^= 0xFF
        # The world's bundle is laid out by hand around the linker-signed
        # launcher: unsealed, as the Linux build says of it too.
        rows = [
            ("the universal launcher as korvane", universal, ["bundle-unsealed"]),
            ("a korvane of a few bytes", b"\xcf\xfa\xed\xfe", ["target-not-macho", "bundle-unsealed"]),
            (
                "a page of korvane's arm64 slice changed",
                bytes(flipped),
                ["signature-mismatch", "bundle-unsealed"],
            ),
        ]
        for label, korvane, ids in rows:
            for tool, executable, argv in TOOLS:
                with self.subTest(f"{tool}: {label}"):
                    world = World()
                    world.fs.lookup_plain(BUNDLE + b"/Contents/MacOS/A").data = universal
                    world.korvane.data = korvane
                    run = report(executable, argv, world)
                    found = [f for f in self.json_of(run)["mac_findings"] if f["id"] not in SURROUNDINGS]
                    self.assertEqual([f["id"] for f in found], ids, found)
                    self.assertTrue(any(c[0] == "pread" for c in run.main.calls), run.main.calls)

    def test_the_quarantine_in_the_text_report_with_the_host_it_was_judged_for(self):
        world = World()
        world.fs.lookup_plain(BUNDLE).xattrs[b"com.apple.quarantine"] = QUARANTINE
        world.fs.mkdirs(ROSETTA.rsplit(b"/", 1)[0])
        world.fs.file(ROSETTA, mode=0o755)
        run = report(CHECK, [b"launcher-check"], world, json_output=False)
        self.assertEqual((run.how, run.status), ("exit", 0), run.stderr)
        text = run.stdout.decode("utf-8")
        heading = (
            "What the Mac does beyond the launcher's rules (host: arm64, macOS 15.1, Rosetta installed):"
        )
        self.assertIn(
            f"\n\n{heading}\n" f'   warning quarantined: "{BUNDLE.decode()}"\n',
            text,
        )
        self.assertIn("      To fix: Notarise the bundle", text)

    def test_host_facts_from_sysctlbyname(self):
        # (row, the Mac's sysctls, Rosetta's runtime present, the JSON's host)
        apple_silicon = {
            "hw.optional.arm64": 1,
            "sysctl.proc_translated": 0,
            "kern.osproductversion": b"15.1",
        }
        rows = [
            ("Apple silicon, no Rosetta", apple_silicon, False, ("arm64", False, "15.1.0")),
            ("Apple silicon with Rosetta", apple_silicon, True, ("arm64", True, "15.1.0")),
            # Translated by Rosetta: the processor is still Apple's, and
            # Rosetta is there whatever the file system shows.
            (
                "translated",
                {**apple_silicon, "sysctl.proc_translated": 1},
                False,
                ("arm64", True, "15.1.0"),
            ),
            # An Intel Mac has no hw.optional.arm64; Rosetta means nothing there.
            ("Intel", {"kern.osproductversion": b"14.6.1"}, True, ("x86_64", False, "14.6.1")),
            ("no version", {"hw.optional.arm64": 1}, False, ("arm64", False, "0.0.0")),
        ]
        for label, sysctls, rosetta, (cpu, has_rosetta, macos) in rows:
            with self.subTest(label):
                world = World()
                if rosetta:
                    world.fs.mkdirs(ROSETTA.rsplit(b"/", 1)[0])
                    world.fs.file(ROSETTA, mode=0o755)
                run = report(CHECK, [b"launcher-check"], world, sysctls=sysctls)
                host = self.json_of(run)["host"]
                self.assertEqual(host, {"checked": True, "cpu": cpu, "rosetta": has_rosetta, "macos": macos})
                asked = [c[1] for c in run.main.calls if c[0] == "sysctlbyname"]
                self.assertEqual(
                    asked,
                    ["hw.optional.arm64", "sysctl.proc_translated", "kern.osproductversion"],
                    run.main.calls,
                )


class WholeDigestsTest(unittest.TestCase):
    def test_a_sha_384_code_directory_is_held_to_its_whole_hashes(self):
        # The arm64 slice of this build's launcher signed anew as korvane,
        # its pages hashed with SHA-384 (48 bytes) by CommonCrypto as the
        # model answers it: a good signature gives no finding, one page hash
        # recorded wrong gives one, and beside a SHA-256 directory each is
        # held to the code with its own hash.
        with open(os.path.join(emulated.BUILD_DIR, "launcher", "launcher"), "rb") as f:
            universal = f.read()
        count = int.from_bytes(universal[4:8], "big")
        for i in range(count):
            entry = universal[8 + 20 * i : 8 + 20 * (i + 1)]
            if int.from_bytes(entry[0:4], "big") == 0x0100000C:
                offset, size = int.from_bytes(entry[8:12], "big"), int.from_bytes(entry[12:16], "big")
        arm64 = universal[offset : offset + size]
        page = 12
        last = (ad_hoc_signature.code_limit(arm64) + (1 << page) - 1) // (1 << page) - 1
        rows = [
            ("SHA-384, as signed", [(SHA384, page, None)], []),
            ("SHA-384, its last page hash wrong", [(SHA384, page, last)], ["signature-mismatch"]),
            ("a good SHA-256 beside a good SHA-384", [(SHA256, page, None), (SHA384, page, None)], []),
            (
                "a wrong SHA-256 beside a good SHA-384",
                [(SHA256, page, 0), (SHA384, page, None)],
                ["signature-mismatch"],
            ),
            (
                "a good SHA-256 beside a wrong SHA-384",
                [(SHA256, page, None), (SHA384, page, last)],
                ["signature-mismatch"],
            ),
        ]
        for label, directories, ids in rows:
            with self.subTest(label):
                directories = [
                    (kind, log2, last if spoiled == -1 else spoiled) for kind, log2, spoiled in directories
                ]
                world = World()
                world.fs.lookup_plain(BUNDLE + b"/Contents/MacOS/A").data = universal
                world.korvane.data = ad_hoc_signature.sign(arm64, directories)
                run = report(CHECK, [b"launcher-check"], world)
                self.assertEqual((run.how, run.stderr), ("exit", b""), run.stderr)
                found = [f for f in json.loads(run.stdout)["mac_findings"] if f["id"] == "signature-mismatch"]
                self.assertEqual([f["id"] for f in found], ids, found)


if __name__ == "__main__":
    unittest.main()
