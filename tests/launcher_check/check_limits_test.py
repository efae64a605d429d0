"""launcher-check and launcher-bundle check on a "launcher-target" that would
make a careless reader hang or fill the memory: swapped for a named pipe while
the check runs, a regular file whose open or read waits, a line of gigabytes,
memory that runs out, output that cannot be written.
"""

import fcntl
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from bundles import lay_out_bundle, put_korvane
from ctest_environment import required

CHECK = required("LAUNCHER_CHECK_RECORDING")
SHIPPED_CHECK = required("LAUNCHER_CHECK")
BUNDLE_TOOL = required("LAUNCHER_BUNDLE")
LAUNCHER = required("LAUNCHER_RECORDING")
FAILING_MALLOC = required("FAILING_MALLOC")
SHIPPED_RUNNER = required("SHIPPED_RUNNER")
STRACE = shutil.which("strace")
SANITIZED = os.environ.get("LAUNCHER_SANITIZED") == "1"
TIMEOUT = 10
# The checker's own needs are a few MiB; a line of gigabytes must fit in this.
ADDRESS_SPACE = 256 << 20
GIB = 1 << 30


class Bundle:
    """T/Limits.app with the recording launcher, T/prog/korvane, T/start."""

    def __init__(self, root: Path):
        self.root = root
        self.app = root / "Limits.app"
        paths = lay_out_bundle(self.app, "Limits", LAUNCHER)
        self.launcher = paths.executable
        self.resources = paths.resources
        self.target_file = paths.target_file
        self.prog = root / "prog"
        self.start = root / "start"
        self.runner_out = root / "runner-out"
        self.probe_out = root / "probe-out"
        for d in (self.start, self.runner_out, self.probe_out):
            d.mkdir(parents=True)
        put_korvane(self.prog)

    def env(self, **extra):
        env = {
            "PATH": "/usr/bin:/bin",
            "LC_ALL": "C",
            "RUNNER_OUT": str(self.runner_out),
            "PROBE_OUT": str(self.probe_out),
        }
        # Under the sanitizers their settings must reach the tools.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra)
        return env


def tools(bundle: Bundle):
    """Both checks of the bundle: launcher-check and launcher-bundle check."""
    return [
        ("launcher-check", [CHECK, str(bundle.app)]),
        ("launcher-bundle check", [BUNDLE_TOOL, "check", str(bundle.app)]),
    ]


def status_of(tool: str, status: int) -> int:
    """launcher-bundle check knows the shipped dialog runner only: where it is
    missing, the dialog (1) is the crash report (2) for it."""
    if tool == "launcher-bundle check" and status == 1 and not os.access(SHIPPED_RUNNER, os.X_OK):
        return 2
    return status


def verdict_line(stdout: bytes) -> str:
    lines = [l for l in stdout.decode("utf-8", "replace").splitlines() if l.startswith("Verdict:")]
    return lines[0] if lines else ""


def why_line(stdout: bytes) -> str:
    lines = [
        l.strip() for l in stdout.decode("utf-8", "replace").splitlines() if l.strip().startswith("Why:")
    ]
    return lines[0] if lines else ""


class Temporary(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="launcher-check-limits-")
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.bundle = Bundle(self.tmp / "b")

    def check(self, argv, timeout=TIMEOUT, **kwargs):
        # LeakSanitizer cannot stop the world in a process that strace traces.
        traced = bool(argv) and argv[0] == STRACE
        env = (
            self.bundle.env(ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
            if traced
            else self.bundle.env()
        )
        return subprocess.run(
            argv, cwd=self.bundle.start, env=env, capture_output=True, timeout=timeout, **kwargs
        )


# Swaps the name between a regular file (a new link to `source`) and a new
# named pipe, both made in the same short time, as fast as it can.
SWAPPER = r"""
import os, sys
target, source, regular, pipe = sys.argv[1:5]
while True:
    os.link(source, regular)
    os.replace(regular, target)
    os.mkfifo(pipe)
    os.replace(pipe, target)
"""


class CheckCannotHang(Temporary):
    def test_launcher_target_swapped_for_a_named_pipe_while_checks_run(self):
        # Between the checker's look at the name and its open, the name turns
        # into a pipe: an open without O_NONBLOCK would wait for a writer.
        b = self.bundle
        b.target_file.write_bytes(f"{b.prog}\n".encode())
        source = self.tmp / "regular"
        source.write_bytes(f"{b.prog}\n".encode())
        swapper = subprocess.Popen(
            [
                sys.executable,
                "-c",
                SWAPPER,
                str(b.target_file),
                str(source),
                str(b.resources / "regular.tmp"),
                str(b.resources / "pipe.tmp"),
            ]
        )
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.kill)
        for name, argv in tools(b):
            seen = {}
            swapped_after_the_look = 0
            # Each look at the name returns 20 ms late, while the swapper
            # goes on: what the open finds is then as likely a pipe as not.
            widened = (
                []
                if STRACE is None
                else [
                    STRACE,
                    "-f",
                    "-o",
                    "/dev/null",
                    "-P",
                    str(b.target_file),
                    "-e",
                    "trace=stat,newfstatat,statx",
                    "-e",
                    "inject=stat,newfstatat,statx:delay_exit=20000",
                ]
            )
            for _ in range(150 if STRACE is None else 40):
                try:
                    done = self.check(widened + argv + ["--json"], timeout=5)
                except subprocess.TimeoutExpired:
                    self.fail(f"{name} hung on a launcher-target swapped for a pipe; seen so far {seen}")
                seen[done.returncode] = seen.get(done.returncode, 0) + 1
                self.assertIn(done.returncode, (0, 3), done.stdout + done.stderr)
                facts = json.loads(done.stdout)
                if done.returncode == 3:
                    self.assertIn("named pipe", facts["reason"])
                    swapped_after_the_look += "it became one after it was looked at" in facts["reason"]
            # The swap fell between the look at the name and the open at least
            # once, or the race was not run at all. The window is widened so
            # that it is hit on a single CPU too.
            if STRACE is not None:
                self.assertGreater(swapped_after_the_look, 0, (name, seen))

    def test_open_is_nonblocking_and_what_was_opened_is_judged(self):
        if STRACE is None:
            self.skipTest("strace is not installed (apt-get install strace)")
        b = self.bundle
        b.target_file.write_bytes(f"{b.prog}\n".encode())
        log = self.tmp / "trace"
        # LeakSanitizer cannot stop the world in a process that strace traces.
        env = b.env(ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        done = subprocess.run(
            [
                STRACE,
                "-ff",
                "-o",
                str(log),
                "-e",
                "trace=openat,open,fstat,newfstatat,statx,read",
                CHECK,
                str(b.app),
            ],
            cwd=b.start,
            env=env,
            capture_output=True,
            timeout=TIMEOUT,
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        name = str(b.target_file)
        lines = ["0 " + l for l in traced_reader(log, name)]
        opens = [i for i, l in enumerate(lines) if ("openat(" in l or "open(" in l) and f'"{name}"' in l]
        self.assertEqual(len(opens), 1, lines)
        opened = lines[opens[0]]
        self.assertIn("O_NONBLOCK", opened)
        fd = opened.rsplit("= ", 1)[1].split()[0]
        # The descriptor is looked at before its first read.
        after = lines[opens[0] + 1 :]
        first_read = next(i for i, l in enumerate(after) if f"read({fd}," in l)
        self.assertTrue(
            any(
                l.split(None, 1)[1].startswith((f"fstat({fd},", f'newfstatat({fd}, ""', f'statx({fd}, ""'))
                for l in after[:first_read]
            ),
            after[: first_read + 1],
        )

    def test_a_regular_file_whose_open_waits(self):
        # A write lease held by another program: an open for reading waits
        # until it lets go (or the kernel breaks the lease after
        # /proc/sys/fs/lease-break-time seconds, 45 by default).
        b = self.bundle
        b.target_file.write_bytes(f"{b.prog}\n".encode())
        previous = signal.signal(signal.SIGIO, signal.SIG_IGN)  # the lease break's notice
        self.addCleanup(signal.signal, signal.SIGIO, previous)
        holder = os.open(b.target_file, os.O_RDONLY)
        self.addCleanup(os.close, holder)
        try:
            fcntl.fcntl(holder, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        except OSError as error:
            self.skipTest(f"no file leases here ({error})")
        for name, argv in tools(b):
            with self.subTest(name):
                started = time.monotonic()
                done = self.check(argv)
                self.assertLess(time.monotonic() - started, 5)
                self.assertEqual((done.returncode, done.stderr), (3, b""), done.stdout)
                self.assertIn('Opening "launcher-target" would wait', why_line(done.stdout))
        launched = subprocess.Popen([str(b.launcher)], cwd=b.start, env=b.env())
        try:
            with self.assertRaises(subprocess.TimeoutExpired):
                launched.wait(timeout=1)
        finally:
            launched.kill()
            launched.wait()

    def test_a_file_that_a_read_changes_is_not_read(self):
        # /proc/kmsg is a regular file by its mode; each read takes kernel
        # messages away for good, and waits while there is none. The check
        # must neither wait nor read it: strace shows its open, its fstatfs,
        # and no read of that descriptor.
        kmsg = "/proc/kmsg"
        try:
            os.close(os.open(kmsg, os.O_RDONLY | os.O_NONBLOCK))
        except OSError as error:
            self.skipTest(f"{kmsg} cannot be read here ({error})")
        b = self.bundle
        b.target_file.symlink_to(kmsg)
        for name, argv in tools(b):
            with self.subTest(name):
                done = self.check(argv)  # a read that waits would end in the timeout
                self.assertEqual((done.returncode, done.stderr), (3, b""), done.stdout)
                self.assertIn('"launcher-target" is a file of procfs', why_line(done.stdout))
                self.assertIn("The checker does not read it", why_line(done.stdout))
                if STRACE is None:
                    continue
                log = self.tmp / f"kmsg-{name.replace(' ', '-')}"
                subprocess.run(
                    [STRACE, "-ff", "-o", str(log), "-e", "trace=openat,open,read,fstatfs,close", *argv],
                    cwd=b.start,
                    env=b.env(),
                    capture_output=True,
                    timeout=TIMEOUT,
                )
                lines = traced_reader(log, str(b.target_file))
                at = next(i for i, l in enumerate(lines) if f'"{b.target_file}"' in l)
                fd = lines[at].rsplit("= ", 1)[1].split()[0]
                # The descriptor's life: from its open to its close, after
                # which the number may name another file.
                closed = next(
                    (i for i in range(at, len(lines)) if lines[i].startswith(f"close({fd})")), len(lines)
                )
                lines = lines[at:closed]
                self.assertTrue(any(l.startswith(f"fstatfs({fd},") for l in lines), lines)
                self.assertFalse([l for l in lines if l.startswith(f"read({fd},")], lines)

    def test_a_named_pipe_behind_a_link_is_not_opened(self):
        # A writer waiting for the launcher to open the pipe must not be let
        # through by the check, and nothing it would write is taken.
        b = self.bundle
        pipe = self.tmp / "pipe"
        os.mkfifo(pipe)
        b.target_file.symlink_to(pipe)
        writer = subprocess.Popen(
            [sys.executable, "-c", f"open({str(pipe)!r}, 'wb').write(b'/from/the/writer\\n')"]
        )
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        for name, argv in tools(b):
            with self.subTest(name):
                done = self.check(argv)
                self.assertEqual((done.returncode, done.stderr), (3, b""), done.stdout)
                self.assertIn("named pipe", why_line(done.stdout))
        with self.assertRaises(subprocess.TimeoutExpired):
            writer.wait(timeout=0.5)


def traced_reader(log: Path, name: str):
    """The calls of the process that opened `name`, from `strace -ff -o log`:
    run as root, the check reads in a child as the bundle's owner, and one
    file per process keeps its calls whole."""
    for path in sorted(log.parent.glob(log.name + ".*")):
        lines = path.read_text().splitlines()
        if any(l.startswith(("openat(", "open(")) and f'"{name}"' in l for l in lines):
            return lines
    return []


def sparse(path: Path, head: bytes, size: int, tail: bytes = b""):
    """`head` at the start, `tail` at the end, holes (NUL bytes) between."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size - len(tail))
        f.seek(size - len(tail))
        f.write(tail)


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


@unittest.skipIf(SANITIZED, "AddressSanitizer's shadow memory does not fit an address-space limit")
class CheckCannotBalloon(Temporary):
    def run_limited(self, argv):
        """Runs `argv` under the address-space limit; its status, output and
        peak resident memory in KiB."""
        out, err = self.tmp / "out", self.tmp / "err"
        with open(out, "wb") as o, open(err, "wb") as e:
            process = subprocess.Popen(
                argv, cwd=self.bundle.start, env=self.bundle.env(), stdout=o, stderr=e, preexec_fn=limited
            )
            deadline = time.monotonic() + 120
            while True:
                pid, status, usage = os.wait4(process.pid, os.WNOHANG)
                if pid:
                    break
                if time.monotonic() > deadline:
                    process.kill()
                    process.wait()
                    self.fail(f"{argv} did not end within 120 s")
                time.sleep(0.05)
            process.returncode = os.waitstatus_to_exitcode(status)
        return process.returncode, out.read_bytes(), err.read_bytes(), usage.ru_maxrss

    def test_a_line_of_gigabytes_under_a_memory_limit(self):
        b = self.bundle
        prog = str(b.prog).encode()
        # (name, how launcher-target is laid out, verdict status, "Fails at" or None,
        #  first-line length, value length)
        size = 3 * GIB
        rows = [
            ("holes only: nothing but NUL bytes", lambda p: sparse(p, b"", size), 1, "the value", size, 0),
            ("the program directory, then holes", lambda p: sparse(p, prog, size), 0, None, size, len(prog)),
            (
                "blanks and holes, the program directory at the very end",
                lambda p: sparse(p, b" ", size, b" " + prog),
                0,
                None,
                size,
                len(prog),
            ),
            (
                "a value longer than any name, then holes and a line end",
                lambda p: sparse(p, b"/" + b"a" * 200_000, size, b"x\n"),
                1,
                "existence test on the target executable",
                size - 1,
                size - 1,
            ),
        ]
        for name, layout, status, fails_at, line_length, value_length in rows:
            with self.subTest(name):
                if b.target_file.exists():
                    b.target_file.unlink()
                layout(b.target_file)
                for tool, argv in tools(b):
                    code, out, err, peak = self.run_limited(argv + ["--json"])
                    self.assertEqual((code, err), (status_of(tool, status), b""), (tool, out[:2000]))
                    facts = json.loads(out)
                    # launcher-bundle check adds the shipped runner where it is missing.
                    self.assertEqual((facts["failed_step"] or "").split(", then")[0] or None, fails_at)
                    self.assertEqual(
                        (facts["first_line_length"], facts["value_length"]), (line_length, value_length)
                    )
                    self.assertLessEqual(len(facts["first_line_hex"]), 2 * 65536)
                    # What the launcher reads in blocks of 256, the read that
                    # finds the end of the file included when no line end comes.
                    ends = line_length < size
                    self.assertEqual(
                        (facts["bytes_read"], facts["blocks_read"]), (size, size // 256 + (0 if ends else 1))
                    )
                    self.assertLess(peak, 64 * 1024, f"{tool} held {peak} KiB")
                    if status == 0:
                        self.assertEqual(facts["hand_over"]["working_directory"], str(b.prog))
                    if value_length > 65536:
                        self.assertIn("File name too long", facts["reason"])
                    self.assertTrue(any("EOutOfMemory" in n for n in facts["notes"]), facts["notes"])
                    code, text, _, _ = self.run_limited(argv)
                    self.assertEqual(code, status_of(tool, status))
                    self.assertLess(len(text), 64 * 1024)

    def test_long_lines_get_the_launchers_verdict(self):
        # Long, but not too long for the launcher: it is started too and must
        # end the way the checker said.
        b = self.bundle
        korvane = str(b.prog / "korvane").encode()
        rows = [
            ("a value longer than any name", b"/" + b"a" * 200_000 + b"\n", 1),
            # The system reads a name up to its first NUL: korvane itself.
            ("a NUL early in a long value", korvane + b"\0" + b"x" * 200_000 + b"\n", 0),
            (
                "a long blank run, then the program directory",
                b" " * 200_000 + str(b.prog).encode() + b"\r\n",
                0,
            ),
        ]
        for name, content, status in rows:
            with self.subTest(name):
                b.target_file.write_bytes(content)
                for tool, argv in tools(b):
                    done = self.check(argv + ["--json"])
                    self.assertEqual(
                        (done.returncode, done.stderr),
                        (status_of(tool, status), b""),
                        (tool, done.stdout[:2000]),
                    )
                    if tool == "launcher-check":
                        facts = json.loads(done.stdout)
                for f in list(b.runner_out.iterdir()) + list(b.probe_out.iterdir()):
                    f.unlink()
                launched = subprocess.run(
                    [str(b.launcher)], cwd=b.start, env=b.env(), capture_output=True, timeout=TIMEOUT
                )
                self.assertEqual(launched.returncode, status, launched.stderr)
                if status == 0:
                    cwd = (b.probe_out / "cwd").read_text()
                    self.assertEqual(cwd, facts["hand_over"]["working_directory"])
                else:
                    self.assertTrue((b.runner_out / "argv").exists())

    def test_data_scattered_through_holes_stops_at_the_budget(self):
        # One data byte in every MiB of 16 GiB: too little data for the hole
        # skip to help, too much file for any check to read through. The
        # check stops at its budget and says that what follows is foreseen.
        b = self.bundle
        size = 16 * GIB
        if b.target_file.exists():
            b.target_file.unlink()
        with open(b.target_file, "wb") as f:
            f.truncate(size)
            for at in range(0, size, 1 << 20):
                f.seek(at)
                f.write(b"x")
        for name, argv in tools(b):
            with self.subTest(name):
                status, out, err, _ = self.run_limited([*argv, "--json"])
                self.assertEqual(err, b"")
                facts = json.loads(out)
                self.assertIs(facts["estimated"], True, facts)
                self.assertLess(facts["bytes_read"], size)
                self.assertTrue(
                    any(n.startswith("Estimate: the checker stopped reading") for n in facts["notes"]),
                    facts["notes"],
                )

    def test_the_holes_of_a_sparse_file_are_counted_not_read(self):
        # A file of 1 TiB without a block of data: read through, it would
        # take the best part of an hour. Its holes are NUL bytes of the
        # line, counted as the launcher's blocks would read them.
        if STRACE is None:
            self.skipTest("strace is not installed (apt-get install strace)")
        b = self.bundle
        tib = 1 << 40
        # (name, head, tail, verdict status, "Fails at" or None, first-line
        # length, file size)
        rows = [
            ("holes only", b"", b"", 1, "the value", tib, tib),
            (
                "the program directory, holes, blanks at the end",
                str(b.prog).encode(),
                b" " * 300,
                0,
                None,
                tib,
                tib,
            ),
            (
                "a hole that ends inside a block, then a line end",
                b"/x",
                b"y" * 100 + b"\n",
                1,
                "existence test on the target executable",
                tib - 1,
                tib,
            ),
            # The file system knows no holes smaller than its own blocks: the
            # end of the file is where a hole can end inside one of the
            # launcher's, which reads that last part block on its own.
            ("holes up to an end of the file inside a block", b"", b"", 1, "the value", tib + 100, tib + 100),
        ]
        for name, head, tail, status, fails_at, line_length, size in rows:
            with self.subTest(name):
                if b.target_file.exists():
                    b.target_file.unlink()
                sparse(b.target_file, head, size, tail)
                log = self.tmp / "trace"
                env = b.env(ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
                done = subprocess.run(
                    [
                        STRACE,
                        "-ff",
                        "-o",
                        str(log),
                        "-e",
                        "trace=openat,read,lseek",
                        CHECK,
                        "--json",
                        str(b.app),
                    ],
                    cwd=b.start,
                    env=env,
                    capture_output=True,
                    timeout=60,
                )
                self.assertEqual((done.returncode, done.stderr), (status, b""), done.stdout[:2000])
                facts = json.loads(done.stdout)
                self.assertEqual((facts["failed_step"] or "").split(", then")[0] or None, fails_at)
                ends = line_length < size
                # Every block of 256 or less, then the read that finds the end
                # of the file when no line end comes.
                self.assertEqual(
                    (facts["bytes_read"], facts["blocks_read"], facts["first_line_length"]),
                    (size, -(-size // 256) + (0 if ends else 1), line_length),
                )
                lines = traced_reader(log, str(b.target_file))
                opened = next(l for l in lines if "launcher-target" in l and l.startswith("openat"))
                fd = opened.rsplit("= ", 1)[1].split()[0]
                read = sum(int(l.rsplit("= ", 1)[1].split()[0]) for l in lines if l.startswith(f"read({fd},"))
                self.assertLess(read, 4 << 20, "the holes were read")
                self.assertTrue(any(l.startswith(f"lseek({fd},") and "SEEK_DATA" in l for l in lines))

    def test_a_blank_run_longer_than_what_is_kept_is_named_by_its_size(self):
        b = self.bundle
        b.target_file.write_bytes(b" " * (1 << 20) + str(b.prog).encode() + b"\n")
        for tool, argv in tools(b):
            done = self.check(argv)
            self.assertEqual(done.returncode, 0, (tool, done.stderr))
            warning = next(l for l in done.stdout.decode().splitlines() if "The line begins with" in l)
            self.assertIn("(1048576 bytes in all)", warning, tool)

    def test_the_launchers_reads_are_counted_past_the_kept_bytes(self):
        # Past the first 64 KiB the checker reads in large pieces; the bytes
        # and blocks it names must still be those of the launcher's reads.
        if STRACE is None:
            self.skipTest("strace is not installed (apt-get install strace)")
        b = self.bundle
        kept = 65536
        rows = [
            ("LF well past the kept bytes", b"/" + b"a" * 100_000 + b"\n" + b"b" * 5000),
            (
                "CR ending a block past the kept bytes, LF after it",
                b"/" + b"a" * (kept + 3 * 256 - 2) + b"\r\nx",
            ),
            ("CR ending a block, then the end of the file", b"/" + b"a" * (kept + 255 - 1) + b"\r"),
            (
                "CR ending a block, then a lone CR's next block and more",
                b"/" + b"a" * (kept + 3 * 256 - 2) + b"\r" + b"x" * 1000,
            ),
            ("no line end, a last short block", b"/" + b"a" * (kept + 1000)),
            ("no line end, whole blocks", b"/" + b"a" * (kept + 4 * 256 - 1)),
        ]
        for name, content in rows:
            with self.subTest(name):
                b.target_file.write_bytes(content)
                facts = json.loads(self.check([CHECK, "--json", str(b.app)]).stdout)
                log = self.tmp / "launcher-trace"
                subprocess.run(
                    [STRACE, "-o", str(log), "-e", "trace=openat,read", str(b.launcher)],
                    cwd=b.start,
                    env=b.env(),
                    capture_output=True,
                    timeout=TIMEOUT,
                )
                lines = log.read_text().splitlines()
                opened = next(l for l in lines if "launcher-target" in l and l.startswith("openat"))
                fd = opened.rsplit("= ", 1)[1].split()[0]
                reads = [int(l.rsplit("= ", 1)[1].split()[0]) for l in lines if l.startswith(f"read({fd},")]
                self.assertEqual((facts["bytes_read"], facts["blocks_read"]), (sum(reads), len(reads)))


@unittest.skipIf(SANITIZED, "the sanitizers' allocator is not the one LD_PRELOAD replaces")
class CheckOutOfMemory(Temporary):
    def test_a_failed_allocation_is_a_message_and_status_74(self):
        b = self.bundle
        b.target_file.write_bytes(b"/" + b"a" * 300_000 + b"\n")
        rows = [
            ("launcher-check", [CHECK, str(b.app)], b"launcher-check: out of memory\n"),
            (
                "launcher-bundle check",
                [BUNDLE_TOOL, "check", str(b.app)],
                b"launcher-bundle: out of memory\n",
            ),
        ]
        for name, argv, message in rows:
            for form in ([], ["--json"]):
                with self.subTest(name, form=form):
                    done = subprocess.run(
                        argv + form,
                        cwd=b.start,
                        capture_output=True,
                        timeout=TIMEOUT,
                        env=b.env(LD_PRELOAD=FAILING_MALLOC, FAIL_MALLOC_FROM="100000"),
                    )
                    self.assertEqual((done.returncode, done.stderr, done.stdout), (74, message, b""))


class OutputThatCannotBeWritten(Temporary):
    def test_a_full_device_gives_a_message_and_74(self):
        b = self.bundle
        b.target_file.write_bytes(f"{b.prog}\n".encode())
        full = "No space left on device"
        rows = [
            (
                "launcher-check findings",
                [SHIPPED_CHECK, str(b.app)],
                f"launcher-check: cannot write the findings: {full}\n",
            ),
            (
                "launcher-check --json",
                [SHIPPED_CHECK, "--json", str(b.app)],
                f"launcher-check: cannot write the findings: {full}\n",
            ),
            (
                "launcher-bundle check",
                [BUNDLE_TOOL, "check", str(b.app)],
                f"launcher-bundle: cannot write the findings: {full}\n",
            ),
            (
                "launcher-check --help",
                [SHIPPED_CHECK, "--help"],
                f"launcher-check: cannot write the usage: {full}\n",
            ),
            (
                "launcher-bundle --help",
                [BUNDLE_TOOL, "--help"],
                f"launcher-bundle: cannot write the usage: {full}\n",
            ),
            (
                "launcher-bundle check --help",
                [BUNDLE_TOOL, "check", "--help"],
                f"launcher-bundle: cannot write the usage: {full}\n",
            ),
        ]
        for name, argv, message in rows:
            with self.subTest(name):
                with open("/dev/full", "wb") as device:
                    done = subprocess.run(
                        argv, cwd=b.start, env=b.env(), stdout=device, stderr=subprocess.PIPE, timeout=TIMEOUT
                    )
                self.assertEqual((done.returncode, done.stderr.decode()), (74, message))

    def test_findings_larger_than_the_stdio_buffer(self):
        # stdio writes what does not fit its buffer at once, and a later
        # fflush then finds nothing left to fail on: the write itself is judged.
        b = self.bundle
        b.target_file.write_bytes(b"/" + b"a" * 200_000 + b"\n")
        rows = [
            ("launcher-check", [SHIPPED_CHECK, str(b.app)], "launcher-check: cannot write the findings"),
            (
                "launcher-check --json",
                [SHIPPED_CHECK, "--json", str(b.app)],
                "launcher-check: cannot write the findings",
            ),
            (
                "launcher-bundle check",
                [BUNDLE_TOOL, "check", str(b.app)],
                "launcher-bundle: cannot write the findings",
            ),
            (
                "launcher-bundle check --json",
                [BUNDLE_TOOL, "check", "--json", str(b.app)],
                "launcher-bundle: cannot write the findings",
            ),
        ]
        for name, argv, message in rows:
            with self.subTest(name, to="/dev/full"):
                with open("/dev/full", "wb") as device:
                    done = subprocess.run(
                        argv, cwd=b.start, env=b.env(), stdout=device, stderr=subprocess.PIPE, timeout=TIMEOUT
                    )
                self.assertEqual(
                    (done.returncode, done.stderr.decode()), (74, message + ": No space left on device\n")
                )
            with self.subTest(name, to="a closed pipe"):
                # Not ended by SIGPIPE: the write fails, and that is said.
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    done = subprocess.run(
                        argv,
                        cwd=b.start,
                        env=b.env(),
                        stdout=write_end,
                        stderr=subprocess.PIPE,
                        timeout=TIMEOUT,
                    )
                finally:
                    os.close(write_end)
                self.assertEqual((done.returncode, done.stderr.decode()), (74, message + ": Broken pipe\n"))


class ReadBudgetOfBytes(Temporary):
    def test_data_that_the_hole_skip_never_passes_over_stops_at_the_byte_budget(self):
        # A byte of data at the start of every MiB of 16 GiB: each large
        # read starts on data, so no hole is ever passed over, and every
        # MiB read counts. The reading stops at 64 MiB read, long before
        # its time budget would stop it, and says so.
        b = self.bundle
        size, mib = 16 * GIB, 1 << 20
        if b.target_file.exists():
            b.target_file.unlink()
        with open(b.target_file, "wb") as f:
            f.truncate(size)
            for at in range(0, size, mib):
                f.seek(at)
                f.write(b"x")
        for name, argv in tools(b):
            with self.subTest(name):
                done = self.check([*argv, "--json"])
                self.assertEqual(done.stderr, b"")
                facts = json.loads(done.stdout)
                self.assertIs(facts["estimated"], True, facts)
                # The reads that reach the budget: the last may take one MiB more.
                self.assertGreaterEqual(facts["bytes_read"], 64 * mib)
                self.assertLessEqual(facts["bytes_read"], 65 * mib)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
