"""launcher-check against broken bundles, each cross-examined with the launcher.

Every row lays out a bundle, asks launcher-check what the launcher would do,
then starts the launcher, built with the same dialog runner as that checker,
on the very same bundle and checks that it does exactly that: a hand-over runs
the probe korvane with the arguments and working directory the checker named,
a dialog runs the recording runner and ends with 1, a report ends with 217 and
the failure line the checker named, with no runner.
"""

import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, List, Optional
from bundles import lay_out_bundle, put_korvane
from ctest_environment import required

CHECK = required("LAUNCHER_CHECK")  # as shipped, with the launcher as shipped
CHECK_RECORDING = required("LAUNCHER_CHECK_RECORDING")
LAUNCHER = required("LAUNCHER_RECORDING")
SHIPPED_LAUNCHER = required("LAUNCHER")
SHIPPED_RUNNER = required("SHIPPED_RUNNER")
RECORDING_RUNNER = required("RECORDING_RUNNER")
SETPRIV = shutil.which("setpriv")
NOBODY_UID = 65534
TIMEOUT = 20
# Enough for the checker many times over; a checker that reads a device
# without its bound runs out of it at once instead of filling the machine.
CHECK_ADDRESS_SPACE = 1 << 30
SANITIZED = os.environ.get("LAUNCHER_SANITIZED") == "1"


def skip_unless_can_drop_to_nobody(test: unittest.TestCase):
    if SETPRIV is None:
        test.skipTest(
            "setpriv is not installed; the rows that run as nobody need it "
            "(Debian: apt-get install util-linux)"
        )
    if os.geteuid() != 0:
        test.skipTest("not root: the rows that run as nobody need root to drop to it")


def as_nobody() -> List[str]:
    return [SETPRIV, "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


VERDICT_LINES = {
    "hand-over": "Verdict: hand-over to korvane. Exit status 0.",
    "dialog": "Verdict: failure dialog (the launcher ends with status 1). Exit status 1.",
    "report": "Verdict: crash report (the launcher ends with status 217, no dialog). Exit status 2.",
    "wait": "Verdict: the launcher would wait, nothing can be foreseen. Exit status 3.",
}
STATUS = {"hand-over": 0, "dialog": 1, "report": 2, "wait": 3}


class Bundle:
    """T/Broken.app with the launcher in Contents/MacOS, and T/prog/korvane."""

    def __init__(self, root: Path, launcher: str = LAUNCHER, check: str = CHECK_RECORDING):
        self.root = root
        self.app = root / "Broken.app"
        paths = lay_out_bundle(self.app, "Broken", launcher)
        self.launcher = paths.executable
        self.resources = paths.resources
        self.target_file = paths.target_file
        self.prog = root / "prog"
        self.korvane = put_korvane(self.prog)
        self.check = root / "bin" / "launcher-check"
        self.check.parent.mkdir(parents=True)
        # Copied, so that an unprivileged user can run it whatever the build tree allows.
        shutil.copy2(check, self.check)
        self.probe_out = root / "probe-out"
        self.runner_out = root / "runner-out"
        for d in (self.probe_out, self.runner_out):
            d.mkdir()
            d.chmod(0o777)
        root.chmod(0o755)

    def write(self, data: bytes):
        self.target_file.write_bytes(data)

    def env(self, **extra):
        env = {
            "PATH": "/usr/bin:/bin",
            "PROBE_OUT": str(self.probe_out),
            "RUNNER_OUT": str(self.runner_out),
            "LC_ALL": "C",
        }
        env.update(extra)
        return env


@dataclass
class Row:
    name: str
    setup: Callable[[Bundle], None]
    verdict: str
    fails_at: Optional[str] = None
    reason: List[str] = field(default_factory=list)  # fragments of the "Why:" line
    warnings: List[str] = field(default_factory=list)  # fragments, one warning each
    as_nobody: bool = False
    line_end: Optional[str] = None
    blocks_read: Optional[int] = None


def line(value: str) -> Callable[[Bundle], None]:
    """launcher-target holding `value`, where {prog} and {root} stand for the bundle's paths."""

    def setup(b: Bundle):
        b.write(value.format(prog=b.prog, root=b.root).encode("utf-8", "surrogateescape"))

    return setup


def steps(*fns):
    def setup(b: Bundle):
        for fn in fns:
            fn(b)

    return setup


def remove_korvane(b: Bundle):
    b.korvane.unlink()


def korvane_directory(b: Bundle):
    b.korvane.unlink()
    b.korvane.mkdir()


def korvane_not_executable(b: Bundle):
    b.korvane.chmod(0o644)


def target_unreadable(b: Bundle):
    b.target_file.chmod(0o000)


def nul_in_value(b: Bundle):
    b.write(str(b.prog).encode() + b"\0tail\n")


def target_a_directory(b: Bundle):
    b.target_file.mkdir()


def target_links_to_dev_null(b: Bundle):
    b.target_file.symlink_to("/dev/null")


def cr_ends_first_block(b: Bundle):
    value = str(b.prog).encode()
    b.write(b" " * (255 - len(value)) + value + b"\r\nignored\n")


def long_file_short_line(b: Bundle):
    b.write(str(b.prog).encode() + b"\n" + b"x" * 100_000)


ROWS = [
    Row("good bundle", line("{prog}\n"), "hand-over"),
    Row(
        "padding and CR LF are trimmed",
        line("\t{prog} \r\nignored\n"),
        "hand-over",
        warnings=['The line begins with "\\t"'],
    ),
    Row(
        "CR ends the first block, LF begins the next",
        cr_ends_first_block,
        "hand-over",
        warnings=["The line begins with"],
        line_end="CR LF",
        blocks_read=2,
    ),
    Row(
        "only the first line of a long file is read",
        long_file_short_line,
        "hand-over",
        line_end="LF",
        blocks_read=1,
    ),
    Row(
        "missing launcher-target",
        lambda b: None,
        "dialog",
        'finding "launcher-target"',
        ["No such file or directory"],
    ),
    Row(
        "launcher-target is a directory",
        target_a_directory,
        "dialog",
        'finding "launcher-target"',
        ["it is a directory (Is a directory)"],
    ),
    Row(
        "empty value",
        line(" \t\n{prog}\n"),
        "dialog",
        "the value",
        ["first line", "empty", "the launcher reads only the first"],
    ),
    Row(
        "byte-order mark and CR LF",
        line("\ufeff{prog}\r\n"),
        "dialog",
        "existence test on the target executable",
        ["byte-order mark", "does not exist (No such file or directory)"],
        # One fault, one warning: the mark is what makes the value relative.
        ["UTF-8 byte-order mark"],
    ),
    Row(
        "program directory missing",
        line("{root}/gone\n"),
        "dialog",
        "existence test on the target executable",
        ['/gone" does not exist (No such file or directory)'],
    ),
    Row(
        "program directory is a file",
        line("{prog}/korvane\n"),
        "dialog",
        "existence test on the target executable",
        ['/prog/korvane" is a regular file, not a directory (Not a directory)'],
    ),
    Row(
        "korvane missing",
        steps(line("{prog}\n"), remove_korvane),
        "dialog",
        "existence test on the target executable",
        ['exists but holds no "korvane" (No such file or directory)'],
    ),
    Row(
        "korvane is a directory",
        steps(line("{prog}\n"), korvane_directory),
        "dialog",
        "existence test on the target executable",
        ['/prog/korvane" is a directory (Is a directory)'],
    ),
    Row(
        "korvane not executable for the user",
        steps(line("{prog}\n"), korvane_not_executable),
        "dialog",
        "execve",
        [f"not executable for this user (uid {NOBODY_UID}, asked as the real user): Permission denied"],
        as_nobody=True,
    ),
    Row(
        "relative program directory",
        line("prog\n"),
        "dialog",
        "execve",
        ['"prog" is relative', '/prog/prog/korvane": No such file or directory'],
        ["relative"],
    ),
    Row(
        "NUL inside the value",
        nul_in_value,
        "dialog",
        "existence test on the target executable",
        ["NUL byte at byte", "is a directory (Is a directory)"],
        ["NUL byte"],
    ),
    Row(
        "trailing backslash",
        line("{prog}\\\n"),
        "dialog",
        "existence test on the target executable",
        ["ends with a backslash", "No such file or directory"],
        ["backslash"],
    ),
    Row(
        "unreadable launcher-target",
        steps(line("{prog}\n"), target_unreadable),
        "report",
        'open "launcher-target"',
        ["Permission denied"],
        as_nobody=True,
    ),
]


def text_lines(output: bytes, prefix: str) -> List[str]:
    return [l.strip() for l in output.decode("utf-8").splitlines() if l.strip().startswith(prefix)]


def snapshot(root: Path):
    """Every entry under `root` with its type, mode, size and modification time."""
    entries = {}
    for path in [root, *root.rglob("*")]:
        st = path.lstat()
        entries[str(path)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return entries


def read_vector(path: Path) -> List[str]:
    return path.read_bytes().decode("utf-8", "surrogateescape").split("\0")[:-1]


class CheckerAgreesWithLauncher(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="launcher-check-")
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.tmp.chmod(0o755)  # the unprivileged rows walk through it

    def run_as(self, row: Row, argv, bundle: Bundle, **kwargs):
        prefix = as_nobody() if row.as_nobody else []
        return subprocess.run(
            prefix + argv, cwd=bundle.root, env=bundle.env(), capture_output=True, timeout=TIMEOUT, **kwargs
        )

    def test_rows(self):
        for n, row in enumerate(ROWS):
            with self.subTest(row.name):
                if row.as_nobody:
                    skip_unless_can_drop_to_nobody(self)
                bundle = Bundle(self.tmp / str(n))
                row.setup(bundle)
                self.check_row(row, bundle)

    def check_row(self, row: Row, bundle: Bundle):
        before = snapshot(bundle.root)
        text = self.run_as(row, [str(bundle.check), str(bundle.app)], bundle)
        self.assertEqual(text.returncode, STATUS[row.verdict], text.stdout.decode())
        self.assertEqual(text.stderr, b"")
        self.assertEqual(text_lines(text.stdout, "Verdict:"), [VERDICT_LINES[row.verdict]])
        self.assertEqual(
            text_lines(text.stdout, "Fails at:"), [f"Fails at: {row.fails_at}."] if row.fails_at else []
        )
        why = text_lines(text.stdout, "Why:")
        for fragment in row.reason:
            self.assertIn(fragment, why[0] if why else "", text.stdout.decode())
        warnings = text_lines(text.stdout, "- ")
        for fragment in row.warnings:
            self.assertTrue(any(fragment in w for w in warnings), (fragment, warnings))
        self.assertEqual(len(warnings), len(row.warnings), warnings)

        js = self.run_as(row, [str(bundle.check), "--json", str(bundle.app)], bundle)
        facts = json.loads(js.stdout.decode("utf-8"))
        self.assertEqual(js.returncode, text.returncode)
        self.assertEqual(facts["verdict"], row.verdict)
        self.assertEqual(facts["exit_status"], STATUS[row.verdict])
        self.assertEqual(facts["failed_step"], row.fails_at)
        self.assertEqual(facts["resources_dir"], f"{bundle.resources}/")
        # The checker wrote nothing and never ran korvane (the probe would have recorded).
        after = snapshot(bundle.root)
        self.assertEqual(sorted(p for p in before.keys() | after.keys() if before.get(p) != after.get(p)), [])
        if row.line_end is not None:
            self.assertEqual(facts["line_end"], row.line_end)
        if row.blocks_read is not None:
            self.assertEqual(facts["blocks_read"], row.blocks_read)

        launched = self.run_as(row, [str(bundle.launcher)], bundle)
        probe_ran = (bundle.probe_out / "argv").exists()
        runner_ran = (bundle.runner_out / "argv").exists()
        if row.verdict == "hand-over":
            self.assertEqual(launched.returncode, 0)
            self.assertTrue(probe_ran)
            self.assertFalse(runner_ran)
            self.assertEqual(read_vector(bundle.probe_out / "argv"), facts["hand_over"]["arguments"])
            self.assertEqual((bundle.probe_out / "cwd").read_text(), facts["hand_over"]["working_directory"])
            # What execve is given, taken from the directory it runs in, is what ran.
            hand_over = facts["hand_over"]
            self.assertEqual(
                os.path.realpath(os.path.join(hand_over["working_directory"], hand_over["path"])),
                (bundle.probe_out / "exe").read_text(),
            )
        elif row.verdict == "dialog":
            self.assertEqual(launched.returncode, 1, launched.stderr)
            self.assertFalse(probe_ran)
            self.assertTrue(runner_ran)
        else:
            self.assertEqual(launched.returncode, 217)
            self.assertFalse(probe_ran)
            self.assertFalse(runner_ran)
            self.assertEqual(launched.stderr.decode().splitlines()[1], facts["report_line"])
            self.assertEqual(facts["report_line"], "EInOutError: Access denied")

    def test_launcher_would_wait_and_the_checker_does_not(self):
        # What "launcher-target" is, the "Why:" fragment, and whether the
        # launcher is seen waiting too. A device is never read (the read
        # takes what it gives: a terminal's input): the checker says what
        # the launcher would do with each kind. The launcher waits on the
        # terminal; it reads /dev/zero until memory runs out and finds
        # /dev/null empty (the dialog), which the checker's words name.
        device = (
            '"launcher-target" is a character device. The launcher would open and read it: a terminal '
            "makes it wait until a line is typed there"
        )
        cases = [
            ("named pipe", lambda b: os.mkfifo(b.target_file), "named pipe", True),
            (
                "terminal-like device with nothing to read",
                lambda b: b.target_file.symlink_to("/dev/ptmx"),
                device,
                True,
            ),
            (
                "endless device without a line end",
                lambda b: b.target_file.symlink_to("/dev/zero"),
                '"/dev/zero" no line end, until memory runs out',
                False,
            ),
            (
                "device that gives nothing",
                target_links_to_dev_null,
                '"/dev/null" nothing, so the value is empty',
                False,
            ),
        ]
        for name, make, why, launcher_waits in cases:
            with self.subTest(name):
                if not launcher_waits and SANITIZED:
                    self.skipTest("AddressSanitizer's shadow memory does not fit the address-space limit")
                bundle = Bundle(self.tmp / name.replace(" ", "-"))
                make(bundle)
                row = Row(name, lambda b: None, "wait")
                limit = (
                    None
                    if SANITIZED
                    else (lambda: resource.setrlimit(resource.RLIMIT_AS, (CHECK_ADDRESS_SPACE,) * 2))
                )
                started = time.monotonic()
                text = self.run_as(row, [str(bundle.check), str(bundle.app)], bundle, preexec_fn=limit)
                self.assertLess(time.monotonic() - started, 5)
                self.assertEqual((text.returncode, text.stderr), (3, b""), text.stdout.decode())
                self.assertEqual(text_lines(text.stdout, "Verdict:"), [VERDICT_LINES["wait"]])
                self.assertIn(why, text_lines(text.stdout, "Why:")[0])
                facts = json.loads(
                    self.run_as(
                        row, [str(bundle.check), "--json", str(bundle.app)], bundle, preexec_fn=limit
                    ).stdout
                )
                self.assertEqual(facts["verdict"], "wait")
                self.assertEqual(
                    (facts["bytes_read"], facts["blocks_read"], facts["first_line"]), (0, 0, None)
                )
                if not launcher_waits:
                    continue

                launcher = subprocess.Popen([str(bundle.launcher)], cwd=bundle.root, env=bundle.env())
                try:
                    with self.assertRaises(subprocess.TimeoutExpired):
                        launcher.wait(timeout=1)
                finally:
                    launcher.kill()
                    launcher.wait()
                self.assertFalse((bundle.runner_out / "argv").exists())


# The header of a thin x86_64 Mach-O executable and nothing else: a bundle
# executable that a Mac would start (under Rosetta on Apple silicon, a
# warning, which leaves the status alone), that this machine cannot run.
THIN_MACHO = struct.pack("<IiiIIIII", 0xFEEDFACF, 0x01000007, 3, 2, 0, 0, 0, 0) + bytes(64)


class VerdictPerMachine(unittest.TestCase):
    """Every launcher-rule row, answered for this machine and for a Mac, by
    the checker as shipped, whose dialog runner this machine lacks: for this
    machine a dialog is the crash report (status 2), for a Mac, whose
    /usr/bin/osascript is part of every macOS, the dialog (status 1). The
    bundle executable chooses (a Mach-O is for a Mac), --machine overrides;
    a Mac finding of severity error (this host's launcher, which no Mac
    starts) is status 4 for a Mac and changes nothing for this machine."""

    def setUp(self):
        if os.access(SHIPPED_RUNNER, os.X_OK):
            self.skipTest(f"{SHIPPED_RUNNER} exists here: both machines would show the dialog")
        tmp = tempfile.TemporaryDirectory(prefix="launcher-check-")
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.tmp.chmod(0o755)

    def answer(self, row, bundle, *options):
        prefix = as_nobody() if row.as_nobody else []
        done = subprocess.run(
            [*prefix, str(bundle.check), "--json", *options, str(bundle.app)],
            cwd=bundle.root,
            env=bundle.env(),
            capture_output=True,
            timeout=TIMEOUT,
        )
        facts = json.loads(done.stdout)
        self.assertEqual(done.returncode, facts["exit_status"])
        self.findings = [(f["id"], f["severity"]) for f in facts["mac_findings"]]
        return (
            facts["machine"],
            facts["verdict"],
            done.returncode,
            facts["report_line"],
            facts["dialog_runner"],
        )

    def test_each_row_for_each_machine(self):
        osascript = "/usr/bin/osascript"
        for n, row in enumerate(ROWS):
            with self.subTest(row.name):
                if row.as_nobody:
                    skip_unless_can_drop_to_nobody(self)
                bundle = Bundle(self.tmp / str(n), check=CHECK)
                row.setup(bundle)
                runner_line = f'EOSError: Failed to execute "{SHIPPED_RUNNER}", error code: 127'
                here = "report" if row.verdict == "dialog" else row.verdict
                here_line = runner_line if row.verdict == "dialog" else None
                if row.verdict == "report":
                    here_line = "EInOutError: Access denied"
                expected_here = ("host", here, STATUS[here], here_line, SHIPPED_RUNNER)
                on_a_mac = (
                    "mac",
                    row.verdict,
                    STATUS[row.verdict],
                    here_line if row.verdict == "report" else None,
                    osascript,
                )
                # This host's launcher as the bundle executable.
                self.assertEqual(self.answer(row, bundle), expected_here)
                self.assertEqual(
                    self.answer(row, bundle, "--machine", "mac"), (*on_a_mac[:2], 4, *on_a_mac[3:])
                )
                # A Mach-O as the bundle executable, and a korvane a Mac
                # runs (a script: no Mach-O to judge). Its one finding, that
                # it lacks arm64, is a warning: the status stays the verdict's.
                bundle.launcher.write_bytes(THIN_MACHO)
                if bundle.korvane.is_file():
                    bundle.korvane.write_bytes(b"#!/bin/sh\n")
                self.assertEqual(self.answer(row, bundle), on_a_mac)
                self.assertIn(("executable-arch-missing", "warning"), self.findings)
                self.assertEqual(self.answer(row, bundle, "--machine", "host"), expected_here)

    def test_a_korvane_that_no_mac_runs_is_the_mac_s_refusal(self):
        # The launcher's rules hand over; the Mac's execve refuses the Linux
        # korvane and the launcher shows its dialog: status 4, said first.
        bundle = Bundle(self.tmp / "elf", check=CHECK)
        line("{prog}\n")(bundle)
        bundle.launcher.write_bytes(THIN_MACHO)
        done = subprocess.run(
            [str(bundle.check), str(bundle.app)], env=bundle.env(), capture_output=True, timeout=TIMEOUT
        )
        lines = done.stdout.decode().splitlines()
        self.assertEqual(done.returncode, 4, done.stdout.decode())
        self.assertTrue(
            lines[0].startswith("Answers for a Mac: the bundle executable is a Mach-O."), lines[0]
        )
        self.assertEqual(
            lines[1],
            "Verdict: a Mac would refuse it, at its start or as a download (the errors below say which). "
            "Exit status 4.",
        )
        self.assertEqual(lines[2], f'   error target-not-macho: "{bundle.korvane}"')
        self.assertIn("the launcher shows its failure dialog (status 1).", lines[3])
        self.assertEqual(
            lines[5], "   By the launcher's rules, once the Mac starts it: hand-over to korvane."
        )
        # A word a packager may not know is explained once, where it is used.
        terms = lines[lines.index("Terms:") + 1 :]
        self.assertEqual(
            [t for t in terms if t.startswith("   execve: ")],
            ["   execve: the system call by which the launcher becomes korvane (same process, same pid)."],
        )
        self.assertFalse(any(t.startswith("   EOSError: ") for t in terms), terms)


def report_line_of(stderr: bytes) -> str:
    lines = stderr.decode("utf-8", "surrogateescape").splitlines()
    return lines[1] if len(lines) > 1 else ""


class DialogRunnerDecides(unittest.TestCase):
    """Where the launcher would show the dialog, the runner it was built with
    decides between the dialog and the report; the checker built with the same
    runner says which. The bundle names no launcher-target at all."""

    SWITCHED = required("SWITCHED_RUNNER")

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="launcher-check-")
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.addCleanup(self.remove_runner)

    def remove_runner(self):
        path = Path(self.SWITCHED)
        if path.is_dir() and not path.is_symlink():
            path.rmdir()
        elif path.exists() or path.is_symlink():
            path.unlink()

    def put_runner(self, kind: str):
        self.remove_runner()
        path = Path(self.SWITCHED)
        if kind == "missing":
            return
        if kind == "directory":
            path.mkdir()
        elif kind == "dangling link":
            path.symlink_to(path.parent / "nothing-here")
        else:
            shutil.copy2(RECORDING_RUNNER, path)
            path.chmod(0o644 if kind == "not executable" else 0o755)

    def run_pair(self, check: str, launcher: str, **env):
        bundle = Bundle(self.tmp / str(len(list(self.tmp.iterdir()))), launcher=launcher, check=check)
        text = subprocess.run(
            [str(bundle.check), "--verbose", str(bundle.app)],
            cwd=bundle.root,
            env=bundle.env(**env),
            capture_output=True,
            timeout=TIMEOUT,
        )
        js = subprocess.run(
            [str(bundle.check), "--json", str(bundle.app)],
            cwd=bundle.root,
            env=bundle.env(**env),
            capture_output=True,
            timeout=TIMEOUT,
        )
        launched = subprocess.run(
            [str(bundle.launcher)],
            cwd=bundle.root,
            env=bundle.env(**env),
            capture_output=True,
            timeout=TIMEOUT,
        )
        runner_ran = (bundle.runner_out / "argv").exists()
        return text, json.loads(js.stdout), launched, runner_ran

    def test_checker_and_launcher_agree_for_each_runner(self):
        failure_line = f'EOSError: Failed to execute "{self.SWITCHED}", error code: 127'
        # (runner, verdict, check line detail)
        cases = [
            ("missing", "report", "No such file or directory"),
            (
                "not executable",
                "report",
                f"not executable for this user (uid {os.getuid()}): Permission denied",
            ),
            ("directory", "report", "it is a directory, which execve refuses (Permission denied)"),
            (
                "dangling link",
                "report",
                "it is a symbolic link that leads nowhere (No such file or directory)",
            ),
            ("program", "dialog", "exists, executable for this user"),
        ]
        for kind, verdict, detail in cases:
            with self.subTest(kind):
                self.put_runner(kind)
                text, facts, launched, runner_ran = self.run_pair(
                    required("LAUNCHER_CHECK_SWITCHED_RUNNER"), required("LAUNCHER_SWITCHED_RUNNER")
                )
                self.assertEqual(text.returncode, STATUS[verdict], text.stdout.decode())
                self.assertEqual(text_lines(text.stdout, "Verdict:"), [VERDICT_LINES[verdict]])
                self.assertIn(
                    f'{"ok    " if verdict == "dialog" else "FAIL  "}start the dialog runner '
                    f'"{self.SWITCHED}": {detail}',
                    text.stdout.decode(),
                )
                self.assertEqual(
                    (facts["verdict"], facts["dialog_runner"], facts["dialog_runner_executable"]),
                    (verdict, self.SWITCHED, verdict == "dialog"),
                )
                if verdict == "report":
                    self.assertEqual(text_lines(text.stdout, failure_line), [failure_line])
                    self.assertEqual(
                        text_lines(text.stdout, "Fails at:"),
                        ['Fails at: finding "launcher-target", then starting the dialog runner.'],
                    )
                    self.assertEqual(facts["report_line"], failure_line)
                    self.assertEqual(
                        (launched.returncode, report_line_of(launched.stderr)), (217, failure_line)
                    )
                else:
                    self.assertIsNone(facts["report_line"])
                    self.assertEqual((launched.returncode, launched.stderr), (1, b""))
                    self.assertTrue(runner_ran)

    def test_a_runner_that_exists_but_fails_is_named_as_unforeseeable(self):
        self.put_runner("program")
        text, facts, launched, _ = self.run_pair(
            required("LAUNCHER_CHECK_SWITCHED_RUNNER"),
            required("LAUNCHER_SWITCHED_RUNNER"),
            RUNNER_MODE="exit:127",
        )
        self.assertEqual((text.returncode, facts["verdict"]), (1, "dialog"))
        self.assertTrue(
            any("cannot be foreseen" in n and "exit with 127" in n for n in facts["notes"]), facts["notes"]
        )
        self.assertEqual(
            (launched.returncode, report_line_of(launched.stderr)),
            (217, f'EOSError: Failed to execute "{self.SWITCHED}", error code: 127'),
        )

    def test_as_shipped_they_agree(self):
        if os.access(SHIPPED_RUNNER, os.X_OK):
            self.skipTest(f"{SHIPPED_RUNNER} exists here: the launcher would show a real dialog")
        text, facts, launched, _ = self.run_pair(CHECK, SHIPPED_LAUNCHER)
        line = f'EOSError: Failed to execute "{SHIPPED_RUNNER}", error code: 127'
        self.assertEqual(
            (text.returncode, facts["verdict"], facts["launcher_status"], facts["report_line"]),
            (2, "report", 217, line),
        )
        self.assertEqual(text_lines(text.stdout, line), [line])
        self.assertEqual((launched.returncode, report_line_of(launched.stderr)), (217, line))

        # The same pair with a runner that exists: both say dialog.
        text, facts, launched, runner_ran = self.run_pair(CHECK_RECORDING, LAUNCHER)
        self.assertEqual((text.returncode, facts["verdict"], facts["launcher_status"]), (1, "dialog", 1))
        self.assertEqual((launched.returncode, runner_ran), (1, True))


class WaysToNameTheLauncher(unittest.TestCase):
    """A bundle directory, the launcher inside it and --as-launcher agree."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="launcher-check-")
        self.addCleanup(tmp.cleanup)
        self.bundle = Bundle(Path(tmp.name) / "b")
        self.bundle.write(f"{self.bundle.prog}\n".encode())

    def check_json(self, args, cwd, **env):
        done = subprocess.run(
            [str(self.bundle.check), "--json", *args],
            cwd=cwd,
            env=self.bundle.env(**env),
            capture_output=True,
            timeout=TIMEOUT,
        )
        return done.returncode, json.loads(done.stdout.decode("utf-8"))

    def test_each_form_finds_the_same_resources(self):
        b = self.bundle
        forms = {
            "bundle directory": ([str(b.app)], b.root, {}),
            "bundle directory with a final slash": ([f"{b.app}/"], b.root, {}),
            "launcher inside it": ([str(b.launcher)], b.root, {}),
            "relative argv[0]": (["--as-launcher", "Contents/MacOS/anything"], b.app, {}),
            "argv[0] without a separator": (["--as-launcher", "Broken"], b.launcher.parent, {}),
            "argv[0] under ~": (
                ["--as-launcher", "~/Broken.app/Contents/MacOS/Broken"],
                b.prog,
                {"HOME": str(b.root)},
            ),
        }
        for name, (args, cwd, env) in forms.items():
            with self.subTest(name):
                status, facts = self.check_json(args, cwd, **env)
                self.assertEqual(facts["resources_dir"], f"{b.resources}/")
                self.assertEqual((status, facts["verdict"]), (0, "hand-over"))

    def test_as_launcher_agrees_with_a_launcher_started_under_that_name(self):
        b = self.bundle
        argv0 = "~/Broken.app/Contents/MacOS/Broken"
        for home, verdict in ((str(b.root), "hand-over"), ("/nowhere", "dialog")):
            with self.subTest(home=home):
                status, facts = self.check_json(["--as-launcher", argv0], b.prog, HOME=home)
                self.assertEqual(facts["verdict"], verdict)
                for f in b.probe_out.iterdir():
                    f.unlink()
                launched = subprocess.run(
                    [argv0], executable=str(b.launcher), cwd=b.prog, env=b.env(HOME=home), timeout=TIMEOUT
                )
                self.assertEqual(launched.returncode, 0 if verdict == "hand-over" else 1)
                self.assertEqual((b.probe_out / "argv").exists(), verdict == "hand-over")


class Usage(unittest.TestCase):
    def test_bad_usage_is_64_in_one_line_and_where_the_usage_is(self):
        cases = {
            "nothing": ([], "no bundle or launcher path given"),
            "two subjects": (["/", "/"], "more than one bundle or launcher path given"),
            "unknown option": (["--loud", "/"], "unknown option --loud"),
            "a machine that is neither": (["--machine", "linux", "/"], "--machine takes mac or host"),
            "--as-launcher without a path": (["--as-launcher"], "--as-launcher needs a path"),
            "a path that names nothing": (
                ["/no/such/Bundle.app"],
                'cannot examine "/no/such/Bundle.app": No such '
                "file or directory (use --as-launcher to model an argv[0] that names "
                "nothing)",
            ),
            "version with a path": (["--version", "/"], "--version takes nothing else"),
        }
        for name, (args, line) in cases.items():
            with self.subTest(name):
                done = subprocess.run([CHECK, *args], capture_output=True, timeout=TIMEOUT)
                self.assertEqual((done.returncode, done.stdout), (64, b""))
                self.assertEqual(
                    done.stderr.decode(),
                    f"launcher-check: {line}\n" "Try 'launcher-check --help' for more information.\n",
                )

    def test_a_path_behind_a_directory_that_may_not_be_searched_is_not_permitted(self):
        skip_unless_can_drop_to_nobody(self)
        with tempfile.TemporaryDirectory(prefix="launcher-check-") as tmp:
            os.chmod(tmp, 0o755)
            locked = os.path.join(tmp, "locked")
            os.makedirs(os.path.join(locked, "Korvane.app"))
            os.chmod(locked, 0o700)
            app = os.path.join(locked, "Korvane.app")
            done = subprocess.run([*as_nobody(), CHECK, app], capture_output=True, timeout=TIMEOUT)
        # 77, as launcher-bundle says it: not a mistake of usage.
        self.assertEqual((done.returncode, done.stdout), (77, b""))
        self.assertEqual(
            done.stderr.decode(),
            f'launcher-check: cannot examine "{app}": this user may not search the '
            f'directory "{locked}" on the way (Permission denied): run it as a user who may (the '
            "directory's owner, or root), or give this user search permission on it\n",
        )

    def test_a_directory_that_is_not_a_bundle_is_refused_before_anything_in_it_is_listed(self):
        # (row, what the directory holds). /tmp-like directories full of
        # other users' files are refused in one line, none of their names
        # read: strace sees no getdents of the directory.
        rows = [
            ("empty", []),
            ("files of others", ["a.txt", "._b", "c/d"]),
            ("Contents without Resources", ["Contents/Info.plist"]),
        ]
        strace = shutil.which("strace")
        for name, files in rows:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="launcher-check-") as tmp:
                for f in files:
                    path = Path(tmp, f)
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.write_text("")
                prefix = (
                    [strace, "-f", "-qq", "-e", "trace=getdents64", "-e", "signal=none", "-o", f"{tmp}.log"]
                    if strace
                    else []
                )
                # LeakSanitizer cannot stop the world of a traced process.
                env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
                done = subprocess.run([*prefix, CHECK, tmp], capture_output=True, timeout=TIMEOUT, env=env)
                self.assertEqual((done.returncode, done.stdout), (66, b""))
                self.assertEqual(
                    done.stderr.decode(),
                    f'launcher-check: "{tmp}" is not a bundle: it has no Contents/Resources directory; give '
                    "the NAME.app directory that holds Contents/Resources, or the launcher inside it.\n",
                )
                if strace:
                    self.assertEqual(Path(f"{tmp}.log").read_text(), "")
                    os.unlink(f"{tmp}.log")

    def test_help_wins_wherever_it_stands(self):
        for args in (["--help"], ["--help", "a", "b"], ["--version", "--help"], ["--verbose", "-h"]):
            with self.subTest(args):
                done = subprocess.run([CHECK, *args], capture_output=True, timeout=TIMEOUT)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertTrue(
                    done.stdout.startswith(
                        b"usage: launcher-check [--json] [--verbose] [--machine mac|host] BUNDLE.app\n"
                    )
                )
                self.assertIn(
                    b"\n  3   it would wait on a pipe or device: no verdict\n"
                    b"  4   a Mac would refuse to start it: a Mac finding of severity error\n"
                    b"  64  bad usage\n",
                    done.stdout,
                )


class JsonForScripts(unittest.TestCase):
    def test_any_bytes_give_valid_utf8_json(self):
        with tempfile.TemporaryDirectory(prefix="launcher-check-") as tmp:
            bundle = Bundle(Path(tmp))
            value = b'/tmp/\xff\x01\xc3\xa9\tx"\\'
            bundle.write(b" " + value + b" \r\n")
            done = subprocess.run(
                [CHECK_RECORDING, "--json", str(bundle.app)], capture_output=True, timeout=TIMEOUT
            )
            self.assertEqual(done.returncode, 1)
            facts = json.loads(done.stdout.decode("utf-8"))  # strict: raises on invalid UTF-8
            self.assertEqual(facts["value_hex"], value.hex())
            self.assertEqual(facts["value"], '/tmp/\\xFF\x01\u00e9\tx"\\')
            self.assertEqual(facts["first_line_hex"], (b" " + value + b" ").hex())
            self.assertEqual(facts["line_end"], "CR LF")
            self.assertEqual(facts["verdict"], "dialog")
            self.assertIsNone(facts["hand_over"])

    def test_every_path_has_its_exact_bytes_beside_it(self):
        # (row, the name of the directory that holds the bundle and the
        #  program directory). The text of a path is for people and reads
        #  the byte 0xA0 and the text "\xA0" alike; its *_hex key gives the
        #  bytes back exactly, and for valid UTF-8 the text is the path
        #  itself. The launcher takes a backslash in its own path for "/",
        #  so the bundle's directory has a dash in its place.
        rows = [
            ("plain ASCII", b"plain"),
            ("valid UTF-8", b"caf\xc3\xa9 \xe2\x9c\x93"),
            ("the byte 0xA0", b"\xa0"),
            ("the text \\xA0", b"\\xA0"),
            ("control bytes", b"a\x01\x1b\x7fz"),
            ("a lone continuation byte", b"\x80"),
            ("an overlong form", b"\xc0\xaf"),
        ]
        seen = {}
        with tempfile.TemporaryDirectory(prefix="launcher-check-") as tmp:
            for number, (row, name) in enumerate(rows):
                with self.subTest(row):
                    bundle = Bundle(Path(tmp) / str(number) / os.fsdecode(name.replace(b"\\", b"-")))
                    prog = os.fsencode(bundle.root) + b"/" + name
                    put_korvane(prog)
                    bundle.write(prog + b"\n")
                    # A stray file of the same name: a Mac finding's subject.
                    stray = os.fsencode(bundle.app) + b"/" + name
                    with open(stray, "wb"):
                        pass
                    done = subprocess.run(
                        [CHECK_RECORDING, "--json", str(bundle.app)], capture_output=True, timeout=TIMEOUT
                    )
                    self.assertEqual(done.returncode, 0, done.stdout)
                    facts = json.loads(done.stdout.decode("utf-8"))  # strict: raises on invalid UTF-8
                    app = os.fsencode(bundle.app)
                    resources = app + b"/Contents/Resources/"
                    korvane = prog + b"/korvane"
                    paths = {
                        ("launcher_path",): app + b"/Contents/MacOS/Broken",
                        ("resources_dir",): resources,
                        ("launcher_target",): resources + b"launcher-target",
                        ("target_path",): korvane,
                        ("dialog_runner",): os.fsencode(RECORDING_RUNNER),
                        ("hand_over", "working_directory"): prog,
                        ("hand_over", "path"): korvane,
                    }
                    for keys, expected in paths.items():
                        where = facts
                        for key in keys[:-1]:
                            where = where[key]
                        self.assertEqual(bytes.fromhex(where[keys[-1] + "_hex"]), expected, keys)
                        try:
                            self.assertEqual(where[keys[-1]], expected.decode("utf-8"), keys)
                        except UnicodeDecodeError:
                            pass
                    self.assertEqual(
                        [bytes.fromhex(a) for a in facts["hand_over"]["arguments_hex"]], [korvane, korvane]
                    )
                    strays = [f for f in facts["mac_findings"] if f["id"] == "stray-bundle-file"]
                    self.assertEqual([bytes.fromhex(f["subject_hex"]) for f in strays], [stray])
                    seen[row] = facts
        # What the text alone cannot tell apart, the bytes do.
        names = {
            row: (
                facts["target_path"].split("/")[-2],
                bytes.fromhex(facts["target_path_hex"]).split(b"/")[-2],
            )
            for row, facts in seen.items()
        }
        strays = {
            row: [
                (f["subject"].split("/")[-1], bytes.fromhex(f["subject_hex"]).split(b"/")[-1])
                for f in facts["mac_findings"]
                if f["id"] == "stray-bundle-file"
            ]
            for row, facts in seen.items()
        }
        self.assertEqual(strays["the byte 0xA0"], [("\\xA0", b"\xa0")])
        self.assertEqual(strays["the text \\xA0"], [("\\xA0", b"\\xA0")])
        self.assertEqual(names["the byte 0xA0"], ("\\xA0", b"\xa0"))
        self.assertEqual(names["the text \\xA0"], ("\\xA0", b"\\xA0"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
