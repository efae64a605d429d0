"""Every row of the Mach-O fixture table on whole bundles, from both tools:
the Linux build of launcher-check and of `launcher-bundle check` runs on the
bundle as it lies on disk, the tool's own slice (EMULATED_ARCH) runs under CPU
emulation on the same tree copied into the model's file system at the same
path, and both reports are held to the table and to each other.

The emulated Mac answers what Linux cannot: its processor, Rosetta and macOS
version (sysctlbyname) and the quarantine attribute (fgetxattr), as each row
sets them in the model. Those findings are the Mac's own; every other finding
agrees with the Linux run's in id, severity, subject, text and fix."""

import json
import os
import plistlib
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass, field

import emulated
import libsystem_model as model
from ctest_environment import required
from emulated_tools_test import BUNDLE_TOOL, CHECK

import macho_fixtures

LINUX_TOOLS = required("LINUX_TOOLS_DIR")
LINUX_CHECK = os.path.join(LINUX_TOOLS, "launcher-check", "launcher-check")
LINUX_BUNDLE_TOOL = os.path.join(LINUX_TOOLS, "launcher-bundle", "launcher-bundle")
ROSETTA = b"/Library/Apple/usr/share/rosetta/rosetta"
QUARANTINE = b"0083;675f3c00;Safari;6A1B2C3D-0000-4000-8000-00000000CAFE"
# The findings that only a Mac can give: the host's and the attribute's.
MAC_ONLY = {"host-needs-rosetta", "host-below-minos", "quarantined"}
START = b"/Users/u/start"
ENV = (b"HOME=/Users/u", b"PATH=/usr/bin:/bin", b"LANG=de_DE.UTF-8")
NOT_CHECKED = {"checked": False, "cpu": None, "rosetta": None, "macos": None}
# Where macOS runs a quarantined bundle opened in place; on Linux the Linux
# build's run gets it on a /var of its own (a mount namespace).
TRANSLOCATED = (
    "/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T/AppTranslocation/6A1B2C3D-0000-4000-8000-00000000CAFE/d"
)

_private_var = []


def private_var_problem():
    """Why no mount namespace with a tmpfs on /var can be made here (a
    container whose mounts unshare cannot make private), or ""."""
    if not _private_var:
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", "mount -t tmpfs tmpfs /var"],
            capture_output=True,
            text=True,
            timeout=60,
        )
        _private_var.append("" if done.returncode == 0 else f"unshare and mount say: {done.stderr.strip()}")
    return _private_var[0]


@dataclass(frozen=True)
class Host:
    """The emulated Mac: its processor, macOS version and whether Rosetta 2
    is installed."""

    cpu: str
    version: str
    rosetta: bool = False

    def sysctls(self, arch):
        """What sysctlbyname answers a slice for `arch` on this Mac, or None
        where this Mac cannot run that slice at all."""
        version = {"kern.osproductversion": self.version.encode()}
        if self.cpu == "x86_64":
            # An Intel Mac has no hw.optional.arm64 (ENOENT) and runs no arm64 code.
            return {"sysctl.proc_translated": 0, **version} if arch == "x86_64" else None
        if arch == "x86_64":
            # Only Rosetta runs an x86_64 slice here, and tells it so.
            return {"hw.optional.arm64": 1, "sysctl.proc_translated": 1, **version} if self.rosetta else None
        return {"hw.optional.arm64": 1, "sysctl.proc_translated": 0, **version}

    @property
    def json(self):
        """The report's "host"."""
        macos = ".".join((self.version.split(".") + ["0", "0"])[:3])
        return {"checked": True, "cpu": self.cpu, "rosetta": self.rosetta, "macos": macos}

    @property
    def text(self):
        """The text report's words for it."""
        if self.cpu == "x86_64":
            return f"x86_64, macOS {self.version}"
        return f"arm64, macOS {self.version}, Rosetta " + ("installed" if self.rosetta else "not installed")


def apple_silicon(version, rosetta):
    return Host("arm64", version, rosetta)


# The usual Mac of these rows, on which a good bundle needs nothing more.
MAC = apple_silicon("15.1", rosetta=True)
INTEL = Host("x86_64", "12.0")


@dataclass
class Row:
    label: str
    korvane: str = "universal"  # a fixture, or "fifo"
    executable: str = "universal"  # a fixture, or None for none
    host: Host = MAC
    linux: list = field(default_factory=list)  # the ids, both sides
    mac: list = None  # the emulated Mac's ids, where they differ from linux
    # The Mac's own findings among them: (severity, what they name: the
    # "bundle", the bundle "executable" or "korvane").
    mac_only: list = field(default_factory=list)
    change: object = None  # change(bundle_dir, row_dir) on disk before the runs
    xattrs: dict = field(default_factory=dict)  # path below the bundle -> {name: value}, the Mac's only
    text_has: str = ""  # in the text of each side's first common finding
    translocated: bool = False  # both runs see the bundle below TRANSLOCATED


def seal(app, names=("Resources/launcher-target",)):
    """A CodeResources of the bundle as it is now, as codesign lays it out."""
    import hashlib

    files, files2 = {}, {}
    for name in names:
        with open(os.path.join(app, "Contents", name), "rb") as f:
            data = f.read()
        files[name] = hashlib.sha1(data).digest()
        files2[name] = {"hash": hashlib.sha1(data).digest(), "hash2": hashlib.sha256(data).digest()}
    rules = {"^Resources/": True, "^Info\\.plist$": {"omit": True, "weight": 20.0}}
    os.makedirs(os.path.join(app, "Contents", "_CodeSignature"))
    with open(os.path.join(app, "Contents", "_CodeSignature", "CodeResources"), "wb") as f:
        plistlib.dump({"files": files, "files2": files2, "rules": rules, "rules2": rules}, f)


def sealed(app, row_dir):
    seal(app)


def seal_then_retarget(app, row_dir):
    seal(app)
    with open(os.path.join(app, "Contents", "Resources", "launcher-target"), "ab") as f:
        f.write(b"# moved\n")


def seal_then_link(app, row_dir):
    # A link in place of the sealed file is not followed; it names a file
    # of the same first line outside the bundle, on both systems.
    seal(app)
    target = os.path.join(app, "Contents", "Resources", "launcher-target")
    outside = os.path.join(row_dir, "elsewhere")
    shutil.copy(target, outside)
    os.unlink(target)
    os.symlink(outside, target)


def stray_files(app, row_dir):
    for name in ("README", "Contents/._Info.plist"):
        with open(os.path.join(app, name), "wb") as f:
            f.write(b"x")


# The bundles here are laid out by hand around the linker-signed launcher, and
# each is unsealed on both systems; the rows about other things leave that
# finding out, and the row of its own holds it.
UNSEALED = "bundle-unsealed"
ARCH = "target-arch-not-covered"  # an arm64-only korvane under the universal launcher


def without_unsealed(report, row):
    if UNSEALED not in row.linux:
        report["mac_findings"] = [f for f in report["mac_findings"] if f["id"] != UNSEALED]
    return report


def rows():
    # The table of tests/macho/macho_findings_test.py, row by row, on whole
    # bundles, then the seal and the bundle's surroundings.
    return [
        Row("a signed universal korvane"),
        Row("a bundle laid out by hand, unsealed", linux=[UNSEALED]),
        Row(
            "an x86_64-only korvane",
            "x86_64",
            linux=["target-arch-not-covered"],
            mac=["target-arch-not-covered", "host-needs-rosetta"],
            mac_only=[("note", "korvane")],
        ),
        Row(
            "an arm64 korvane without a signature",
            "arm64-unsigned",
            linux=["arm64-unsigned", "target-arch-not-covered"],
        ),
        Row(
            "a flipped byte in __TEXT",
            "arm64-flipped",
            linux=["signature-mismatch", "target-arch-not-covered"],
        ),
        Row(
            "minos 14 under LSMinimumSystemVersion 11.0",
            "arm64-minos14",
            linux=["minos-above-plist", "target-arch-not-covered"],
        ),
        Row("an ELF korvane", "elf", linux=["target-not-macho"]),
        Row("a korvane signed again, two directories and three blobs", "arm64-resigned", linux=[ARCH]),
        Row(
            "its entitlements changed",
            "arm64-entitlements-changed",
            linux=["signature-mismatch", ARCH],
            text_has="its entitlements (slot -5) does not hash as its SHA-1 code directory records",
        ),
        Row(
            "its SHA-1 directory's page hash changed",
            "arm64-sha1-page-changed",
            linux=["signature-mismatch", ARCH],
            text_has="does not hash as its SHA-1 code directory records",
        ),
        Row("an exec segment of 0+0 is no refusal", "arm64-exec-segment-zero", linux=[ARCH, "exec-segment"]),
        Row("a dylib korvane", "dylib", linux=["target-not-mh-execute", ARCH]),
        Row(
            "a dylib launcher",
            executable="dylib",
            linux=["executable-arch-missing", "executable-not-mh-execute"],
        ),
        Row("a script korvane", "script"),
        Row(
            "x86_64 on Apple silicon without Rosetta",
            "x86_64",
            host=apple_silicon("14.0", rosetta=False),
            linux=["target-arch-not-covered"],
            mac=["target-arch-not-covered", "host-needs-rosetta"],
            mac_only=[("error", "korvane")],
        ),
        Row(
            "minos 14 on macOS 13",
            "arm64-minos14",
            host=apple_silicon("13.6", rosetta=True),
            linux=["minos-above-plist", "target-arch-not-covered"],
            mac=["minos-above-plist", "target-arch-not-covered", "host-below-minos"],
            mac_only=[("error", "korvane")],
        ),
        Row("the universal one on an Intel Mac", host=INTEL),
        Row("an ELF launcher", executable="elf", linux=["executable-not-macho"]),
        Row("a script as the launcher", executable="script", linux=["executable-not-macho"]),
        Row("an arm64-only launcher", executable="arm64", linux=["executable-arch-missing"]),
        Row(
            "an arm64-only launcher on an Intel Mac",
            executable="arm64",
            host=INTEL,
            linux=["executable-arch-missing"],
            mac=["executable-arch-missing", "host-needs-rosetta"],
            mac_only=[("error", "executable")],
        ),
        Row(
            "an unsigned arm64 launcher",
            executable="arm64-unsigned",
            linux=["executable-arch-missing", "arm64-unsigned"],
        ),
        Row(
            "no launcher",
            executable=None,
            linux=["executable-not-macho"],
            text_has="No such file or directory",
        ),
        # Both answer for a Mac, whose /usr/bin/osascript shows the dialog.
        Row("a named pipe as korvane", "fifo"),
        Row("a seal that holds", change=sealed),
        Row(
            "a sealed file changed",
            change=seal_then_retarget,
            linux=["seal-broken"],
            text_has="SHA-256",
        ),
        Row(
            "a link in place of a sealed file",
            change=seal_then_link,
            linux=["seal-broken"],
            text_has="cannot be read now",
        ),
        Row(
            "quarantined",
            xattrs={"": {b"com.apple.quarantine": QUARANTINE}},
            mac=["quarantined"],
            mac_only=[("warning", "bundle")],
        ),
        Row(
            # fgetxattr's ERANGE: an attribute longer than the tool keeps is
            # still the quarantine.
            "a quarantine longer than the tool reads",
            xattrs={"": {b"com.apple.quarantine": b"0083;" + b"x" * 5000}},
            mac=["quarantined"],
            mac_only=[("warning", "bundle")],
        ),
        Row(
            "an attribute that is not the quarantine, and the quarantine below the bundle",
            xattrs={
                "": {b"com.apple.metadata:kMDItemWhereFroms": b"x"},
                "/Contents": {b"com.apple.quarantine": QUARANTINE},
            },
        ),
        Row("stray files", change=stray_files, linux=["stray-bundle-file", "stray-bundle-file"]),
        Row("run from an App Translocation mount", translocated=True, linux=["translocated"]),
    ]


def copy_into(fs, top, at=None):
    """The tree at `top` on disk into the model's file system at the same
    path, or at `at`: directories, files with their bytes, links, named
    pipes, modes."""
    top = os.fsencode(top)
    at = top if at is None else os.fsencode(at)
    fs.mkdirs(at)
    for directory, dirs, files in os.walk(top):
        for name in sorted(dirs) + sorted(files):
            source = os.path.join(directory, name)
            path = at + source[len(top) :]
            st = os.lstat(source)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                fs.symlink(path, os.readlink(source))
            elif stat.S_ISDIR(st.st_mode):
                fs.mkdirs(path, mode=mode)
            elif stat.S_ISFIFO(st.st_mode):
                fs.add(path, "fifo", mode=mode)
            else:
                with open(source, "rb") as f:
                    fs.file(path, f.read(), mode=mode)


class FixtureRowsCase(unittest.TestCase):
    """One tool's rows; each subclass names its tool and runs them."""

    maxDiff = None
    tool = None  # (label, the slice's file, its argv before the options, the Linux build's argv)

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="emulated-rows-")
        started = time.monotonic()
        cls.fixtures = macho_fixtures.build(cls.dir)
        cls.build_seconds = time.monotonic() - started
        cls.linux_seconds = cls.mac_seconds = 0.0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)
        print(
            f"\n{cls.__name__}: fixtures {cls.build_seconds:.1f} s, Linux runs {cls.linux_seconds:.1f} s, "
            f"emulated {emulated.ARCH} runs {cls.mac_seconds:.1f} s",
            file=sys.stderr,
        )

    def bundle(self, row):
        """The row's bundle A.app on disk and the directory of its korvane."""
        row_dir = tempfile.mkdtemp(dir=self.dir)
        os.chmod(row_dir, 0o755)
        app = os.path.join(row_dir, "A.app")
        prog = os.path.join(row_dir, "prog")
        for d in ("Contents/MacOS", "Contents/Resources"):
            os.makedirs(os.path.join(app, d))
        os.makedirs(prog)
        if row.executable:
            shutil.copy(self.fixtures[row.executable], os.path.join(app, "Contents", "MacOS", "A"))
        with open(os.path.join(app, "Contents", "Info.plist"), "wb") as f:
            f.write(plistlib.dumps({"CFBundleExecutable": "A", "LSMinimumSystemVersion": "11.0"}))
        with open(os.path.join(app, "Contents", "Resources", "launcher-target"), "wb") as f:
            f.write(prog.encode() + b"\n")
        korvane = os.path.join(prog, "korvane")
        if row.korvane == "fifo":
            os.mkfifo(korvane, 0o755)
        else:
            shutil.copy(self.fixtures[row.korvane], korvane)
            os.chmod(korvane, 0o755)
        if row.change:
            row.change(app, row_dir)
        return row_dir, app

    def linux_run(self, app, json_output=True, copied_from=None):
        """The Linux build's report on `app`; with `copied_from`, on a copy of
        that bundle made at `app` on a /var of the run's own."""
        command = self.tool[3] + (["--json"] if json_output else []) + [app]
        if copied_from:
            command = [
                "unshare", "--mount", "--propagation", "private", "sh", "-ec",
                'mount -t tmpfs tmpfs /var; mkdir -p "${1%/*}"; cp -a "$2" "$1"; shift 2; exec "$@"',
                "sh", app, copied_from, *command,
            ]  # fmt: skip
        started = time.monotonic()
        done = subprocess.run(command, capture_output=True, timeout=120)
        type(self).linux_seconds += time.monotonic() - started
        self.assertEqual(done.stderr, b"")
        return done.returncode, done.stdout

    def mac_run(self, row, row_dir, app, json_output=True, **options):
        fs = model.FileSystem()
        for d in (b"/usr/bin", b"/dev", START):
            fs.mkdirs(d)
        fs.add(b"/dev/zero", "chr", mode=0o666, device="zero")
        fs.file(b"/usr/bin/osascript", b"\xca\xfe\xba\xbe", mode=0o755, program=lambda record: ("exit", 0))
        if row.host.rosetta:
            fs.mkdirs(ROSETTA.rsplit(b"/", 1)[0])
            fs.file(ROSETTA, mode=0o755)
        copy_into(fs, row_dir)
        if row.translocated:
            copy_into(fs, os.path.join(row_dir, "A.app"), app)
        for below, attributes in row.xattrs.items():
            fs.lookup_plain(app.encode() + below.encode()).xattrs.update(attributes)
        sysctls = row.host.sysctls(emulated.ARCH)
        self.assertIsNotNone(sysctls, f"{row.host.text} runs no {emulated.ARCH} process")
        started = time.monotonic()
        run = emulated.run(
            self.tool[1],
            self.tool[2] + ([b"--json"] if json_output else []) + [app.encode()],
            ENV,
            fs,
            START,
            sysctls=sysctls,
            **options,
        )
        type(self).mac_seconds += time.monotonic() - started
        self.assertEqual((run.how, run.stderr), ("exit", b""), run.stdout[-2000:])
        asked = [c[1] for c in run.main.calls if c[0] == "sysctlbyname"]
        self.assertEqual(asked, ["hw.optional.arm64", "sysctl.proc_translated", "kern.osproductversion"])
        return run

    def each_row_agrees_with_the_linux_build(self):
        for row in rows():
            with self.subTest(row.label):
                if row.host.sysctls(emulated.ARCH) is None:
                    self.skipTest(f"{row.host.text} runs no {emulated.ARCH} process")
                row_dir, app = self.bundle(row)
                copied_from = None
                if row.translocated:
                    if os.geteuid() != 0:
                        self.skipTest(
                            "the Linux run of a translocated bundle needs root, for a /var of its own"
                        )
                    problem = private_var_problem()
                    if problem:
                        self.skipTest(
                            f"the Linux run of a translocated bundle needs a /var of its own: {problem}"
                        )
                    copied_from, app = app, TRANSLOCATED + "/A.app"
                linux_status, linux_out = self.linux_run(app, copied_from=copied_from)
                linux = without_unsealed(json.loads(linux_out), row)
                run = self.mac_run(row, row_dir, app)
                mac = without_unsealed(json.loads(run.stdout), row)
                # Each side against the table, so that agreeing on a wrong
                # answer fails too.
                self.assertEqual([f["id"] for f in linux["mac_findings"]], row.linux, linux["mac_findings"])
                expected_mac = row.linux if row.mac is None else row.mac
                self.assertEqual([f["id"] for f in mac["mac_findings"]], expected_mac, mac["mac_findings"])
                # Apart from the Mac's own findings, the emulated slice says
                # what the Linux build says, word for word.
                common = [f for f in mac["mac_findings"] if f["id"] not in MAC_ONLY]
                self.assertEqual(common, linux["mac_findings"])
                if row.text_has:
                    self.assertIn(row.text_has, linux["mac_findings"][0]["text"])
                # Linux has no host to judge for; the Mac gives its own.
                self.assertEqual(linux["host"], NOT_CHECKED)
                self.assertEqual(mac["host"], row.host.json)
                # Both answer for a Mac where the bundle executable is a
                # Mach-O, else for their own machine: each side's status is
                # its verdict's, or for a Mac 4 for a Mac finding of severity
                # error, the Mac's own ones included.
                machine = "host" if "executable-not-macho" in row.linux else "mac"
                self.assertEqual((linux["machine"], mac["machine"]), (machine, machine))
                self.assertEqual(linux_status, status_of(linux))
                self.assertEqual(run.status, status_of(mac))
                self.assertEqual(mac["verdict"], linux["verdict"])
                attribute = [c for c in run.main.calls if c[0] == "fgetxattr"]
                self.assertEqual([c[2] for c in attribute], [b"com.apple.quarantine"])
                named = {
                    "bundle": app,
                    "executable": app + "/Contents/MacOS/A",
                    "korvane": os.path.join(row_dir, "prog", "korvane"),
                }
                self.assertEqual(
                    [(f["severity"], f["subject"]) for f in mac["mac_findings"] if f["id"] in MAC_ONLY],
                    [(severity, named[who]) for severity, who in row.mac_only],
                )
                self.check_mac_only(row, app, mac["mac_findings"])

    def check_mac_only(self, row, app, findings):
        by_id = {f["id"]: f for f in findings}
        quarantine = row.xattrs.get("", {}).get(b"com.apple.quarantine")
        if quarantine is not None:
            found = by_id["quarantined"]
            # What fgetxattr answers ERANGE for is there, its value unread.
            kept = quarantine if len(quarantine) <= 4096 else b""
            self.assertIn(f'com.apple.quarantine ("{kept.decode()}")', found["text"])
        if "host-needs-rosetta" in by_id:
            found = by_id["host-needs-rosetta"]
            if found["severity"] == "error":
                self.assertIn(f"and this Mac is {row.host.json['cpu']}", found["text"])
            else:
                self.assertIn("it runs under Rosetta 2, which is installed", found["text"])
        if "host-below-minos" in by_id:
            running = row.host.json["macos"].removesuffix(".0")
            self.assertIn(f"needs macOS 14.0 and this Mac runs {running}", by_id["host-below-minos"]["text"])

    def the_text_report_names_the_host_that_linux_cannot(self):
        row = next(r for r in rows() if r.label == "minos 14 on macOS 13")
        row_dir, app = self.bundle(row)
        linux = self.linux_run(app, json_output=False)[1].decode()
        mac = self.mac_run(row, row_dir, app, json_output=False).stdout.decode()
        heading = "What the Mac does beyond the launcher's rules (host: {}):"
        self.assertIn(heading.format("not checked on this system"), linux)
        self.assertNotIn("host-below-minos", linux)
        self.assertIn(heading.format(row.host.text), mac)
        self.assertIn("host-below-minos", mac)


def status_of(report):
    """The exit status that a report's verdict and Mac findings give."""
    if report["machine"] == "mac" and any(f["severity"] == "error" for f in report["mac_findings"]):
        return 4
    return {"hand-over": 0, "dialog": 1, "report": 2, "wait": 3}[report["verdict"]]


class CheckRowsTest(FixtureRowsCase):
    tool = ("launcher-check", CHECK, [b"launcher-check"], [LINUX_CHECK])

    def test_each_row_agrees_with_the_linux_build(self):
        self.each_row_agrees_with_the_linux_build()

    def test_the_text_report_names_the_host_that_linux_cannot(self):
        self.the_text_report_names_the_host_that_linux_cannot()


class BundleCheckRowsTest(FixtureRowsCase):
    tool = (
        "launcher-bundle check",
        BUNDLE_TOOL,
        [b"launcher-bundle", b"check"],
        [LINUX_BUNDLE_TOOL, "check"],
    )

    def test_each_row_agrees_with_the_linux_build(self):
        self.each_row_agrees_with_the_linux_build()

    def test_the_text_report_names_the_host_that_linux_cannot(self):
        self.the_text_report_names_the_host_that_linux_cannot()


if __name__ == "__main__":
    unittest.main()
