"""Shared pieces of the end-to-end tests.

Each test lays out its bundles in a fresh temporary tree, starts the built
launcher the way the system does (the binary chosen by path, argv[0] chosen
freely), with an environment it spells out itself, and reads back what the
probe target and the recording dialog runner wrote down. Paths are bytes
throughout: the launcher must pass on names that are not valid UTF-8.
"""

import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

from bundles import lay_out_bundle, put_korvane
from ctest_environment import required
from records import DIALOG_SCRIPT, ProbeRecord, RunnerRecord, read_record  # noqa: F401 (for the tests)

# Launcher runs finish in milliseconds; this only turns a hang into a failure.
RUN_TIMEOUT_SECONDS = 20

# Bundles made for runs as nobody must be readable by it.
os.umask(0o022)


def _built(name):
    return os.fsencode(required(name))


LAUNCHER = _built("LAUNCHER")
LAUNCHER_RECORDING = _built("LAUNCHER_RECORDING")
LAUNCHER_NO_RUNNER = _built("LAUNCHER_NO_RUNNER")
NO_RUNNER_PATH = _built("NO_RUNNER_PATH")
RECORDING_RUNNER = _built("RECORDING_RUNNER")


class Workspace:
    """A fresh temporary tree for one test, removed when the test ends.

    `start` is the directory the launcher is started in unless a test says
    otherwise; it lies apart from every program directory, so a working
    directory that was (or was not) changed shows in the records."""

    def __init__(self, test):
        root = tempfile.mkdtemp(prefix="launcher-e2e-")
        test.addCleanup(shutil.rmtree, root)
        os.chmod(root, 0o755)
        self.root = os.fsencode(os.path.realpath(root))
        self.probe_out = self.mkdir(b"probe-out", 0o777)
        self.runner_out = self.mkdir(b"runner-out", 0o777)
        self.start = self.mkdir(b"start")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def mkdir(self, relative, mode=0o755):
        path = self.path(relative)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def write(self, relative, data, mode=0o644):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def install_probe(self, directory, name=b"korvane"):
        """Copies the probe into `directory` (relative to the root or
        absolute) as `name` and returns its absolute path."""
        return put_korvane(self.path(directory), name=name)

    def bundle(self, where=b"X.app", name=b"X", target=None, launcher=LAUNCHER):
        """X.app/Contents/MacOS/<name> (a copy of `launcher`) and
        X.app/Contents/Resources/launcher-target holding `target` (no file
        when None)."""
        return lay_out_bundle(self.path(where), name, launcher, target)

    def environment(self, extra=()):
        """The whole environment of a launcher run: a search path, where the
        probe and the runner write their records, and `extra`."""
        env = {
            b"PATH": b"/usr/bin:/bin",
            b"PROBE_OUT": self.probe_out,
            b"RUNNER_OUT": self.runner_out,
        }
        # Under the sanitizers their settings must reach the launcher, or a
        # fault it finds would end the run with a status a test may expect.
        for name in (b"ASAN_OPTIONS", b"UBSAN_OPTIONS"):
            if name in os.environb:
                env[name] = os.environb[name]
        env.update(extra)
        return env

    def clear_records(self):
        """Forgets the records of an earlier run in the same test."""
        for directory in (self.probe_out, self.runner_out):
            for name in os.listdir(directory):
                os.remove(os.path.join(directory, name))

    def probe_record(self):
        """What the probe wrote down, or None when it did not run."""
        return read_record(self.probe_out, ProbeRecord)

    def runner_record(self):
        """What the recording runner wrote down, or None when it did not run."""
        return read_record(self.runner_out, RunnerRecord)


class Run:
    def __init__(self, pid, status, stdout, stderr):
        self.pid = pid
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return f"Run(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def missing_tool(tool, package):
    """Why a test that needs `tool` is skipped. The wording is what ctest
    looks for to count the test as skipped (see CMakeLists.txt)."""
    return f"{tool} is not installed (apt-get install {package})"


def environ_entries(env):
    """The environment vector a process started with `env` receives."""
    return [key + b"=" + value for key, value in env.items()]


def run(
    executable, argv0, env, cwd, args=(), pass_fds=(), as_nobody=False, address_space=None, ignored_signals=()
):
    """Starts `executable` with argv[0] = `argv0`, then `args`, and the exact
    environment `env`, in `cwd`; waits for it and returns a Run.

    as_nobody: started through setpriv as nobody/nogroup with no extra
    groups; setpriv executes `argv0`, so it must name the binary.
    address_space: a limit on the address space, in bytes.
    ignored_signals: signals set to SIG_IGN before the start, which execve
    passes on as ignored (a parent that ignores SIGCHLD, for example)."""
    argv = [argv0, *args]
    if as_nobody:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            raise unittest.SkipTest(missing_tool("setpriv", "util-linux"))
        argv = [b"setpriv", b"--reuid=nobody", b"--regid=nogroup", b"--clear-groups", b"--", *argv]
        executable = os.fsencode(setpriv)

    def child_setup():
        # Its own process group, so that a hang can be cleared away along
        # with the dialog runner.
        os.setpgid(0, 0)
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        for sig in ignored_signals:
            signal.signal(sig, signal.SIG_IGN)

    process = subprocess.Popen(
        argv,
        executable=executable,
        env=env,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        pass_fds=pass_fds,
        preexec_fn=child_setup,
    )
    try:
        stdout, stderr = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError(f"{argv0!r} did not end within {RUN_TIMEOUT_SECONDS} s")
    return Run(process.pid, process.returncode, stdout, stderr)


_ADDRESS = rb"[0-9A-F]{16}"
_HEADER = re.compile(rb"An unhandled exception occurred at \$(" + _ADDRESS + rb"):")
_CALLER = re.compile(rb"  \$(" + _ADDRESS + rb")")
MAX_CALLER_LINES = 16


def parse_report(text):
    """Splits an uncaught-failure report into (failure line, failure address,
    caller addresses). Raises ValueError naming the first thing that does not
    match the format exactly:
        An unhandled exception occurred at $<address>:
        <failure line>
          $<address>
          $<caller>            (1 to 16 of these)
        <empty line>
    every line ended by a line feed, every address 16 upper-case hex digits."""
    if not text.endswith(b"\n"):
        raise ValueError("the report does not end with a line feed")
    lines = text[:-1].split(b"\n")
    if len(lines) < 5:
        raise ValueError(f"only {len(lines)} lines")
    header = _HEADER.fullmatch(lines[0])
    if header is None:
        raise ValueError(f"bad first line {lines[0]!r}")
    address = header.group(1)
    failure_line = lines[1]
    if not failure_line:
        raise ValueError("empty failure line")
    if lines[2] != b"  $" + address:
        raise ValueError(f"third line {lines[2]!r} does not repeat the address {address!r}")
    if lines[-1] != b"":
        raise ValueError(f"no empty line at the end, last line {lines[-1]!r}")
    callers = []
    for line in lines[3:-1]:
        caller = _CALLER.fullmatch(line)
        if caller is None:
            raise ValueError(f"bad caller line {line!r}")
        callers.append(caller.group(1))
    if not 1 <= len(callers) <= MAX_CALLER_LINES:
        raise ValueError(f"{len(callers)} caller lines")
    for value in [address, *callers]:
        if int(value, 16) == 0:
            raise ValueError("a zero code address")
    return failure_line, address, callers


class LauncherTestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.ws = Workspace(self)

    def assertCrashReport(self, result, failure_line):
        """The launcher ended through the uncaught-failure report with
        `failure_line`, status 217 and nothing on standard output."""
        try:
            line, _, _ = parse_report(result.stderr)
        except ValueError as error:
            self.fail(f"not an uncaught-failure report ({error}): {result.stderr!r}")
        self.assertEqual(line, failure_line)
        self.assertEqual(result.status, 217, result)
        self.assertEqual(result.stdout, b"")

    def assertDialogShown(self, result, runner_cwd):
        """The launcher showed the failure dialog from `runner_cwd`, ended
        with status 1, printed nothing and did not hand over."""
        self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", b""), result)
        record = self.ws.runner_record()
        self.assertIsNotNone(record, "the dialog runner was not started")
        self.assertEqual(record.cwd, runner_cwd)
        self.assertEqual(record.ppid, result.pid)
        self.assertIsNone(self.ws.probe_record(), "the target executable ran")

    def assertHandedOver(self, result, target_path, cwd):
        """The process became the probe at `target_path` in `cwd`, with no
        dialog and nothing printed by the launcher."""
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"", b""), result)
        self.assertIsNone(self.ws.runner_record(), "the failure dialog was shown")
        record = self.ws.probe_record()
        self.assertIsNotNone(record, "the target executable did not run")
        self.assertEqual(record.argv, [target_path, target_path])
        self.assertEqual(record.cwd, cwd)
        self.assertEqual(record.pid, result.pid)
        return record
