"""Runs the built launcher inside a throw-away bundle under strace.

A bundle is laid out as the launcher expects it:
    ROOT/A.app/Contents/MacOS/launcher    a copy of the launcher under test
    ROOT/A.app/Contents/Resources/launcher-target
    ROOT/prog/korvane                     a copy of the probe
    ROOT/start                            the directory the launcher is started in
Copies, not symbolic links: strace's -P resolves links and says so on the
standard error that the launcher shares with it.
"""

import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass

import strace_log
from bundles import lay_out_bundle, put_korvane
from ctest_environment import required
from records import DIALOG_SCRIPT, ProbeRecord, RunnerRecord, read_record

STRACE = shutil.which("strace")
SKIP_STATUS = 77  # ctest's SKIP_RETURN_CODE for these tests
RUN_TIMEOUT = 30
SANITIZED = os.environ.get("LAUNCHER_SANITIZED") == "1"

# Calls the C library, the C++ runtime and the dynamic loader make on their
# own behalf (memory, locks, glibc's fork bookkeeping in the child). None of
# them can open, read, close, write, change directory or start a program, so
# leaving them out cannot hide a call of the launcher's.
RUNTIME_CALLS = {"brk", "mmap", "munmap", "mremap", "mprotect", "madvise", "futex", "set_robust_list"}
# The sanitizer runtime's own bookkeeping on top of that.
if SANITIZED:
    RUNTIME_CALLS |= {"sigaltstack", "gettid", "getpid", "sched_yield", "prctl"}


def require_strace():
    if STRACE is None:
        raise unittest.SkipTest(
            "strace is not installed; the fault tests need it " "(apt-get install strace)"
        )


def main():
    """unittest's main, but ends with ctest's skip status when strace is absent."""
    if STRACE is None:
        print("SKIP: strace is not installed; the fault tests need it (apt-get install strace)")
        sys.exit(SKIP_STATUS)
    unittest.main(verbosity=2)


def launcher_environment(root):
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": os.path.join(root, "home"),
        "PROBE_OUT": os.path.join(root, "probe-out"),
        "RUNNER_OUT": os.path.join(root, "runner-out"),
        "FAULTS_MARKER": "passed on = unchanged",
    }
    if SANITIZED:
        # LeakSanitizer cannot stop the world in a process that strace traces;
        # the suite's other tests check for leaks without strace.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        if "UBSAN_OPTIONS" in os.environ:
            env["UBSAN_OPTIONS"] = os.environ["UBSAN_OPTIONS"]
    return env


@dataclass
class Run:
    status: int
    stdout: bytes
    stderr: bytes
    processes: dict  # pid -> strace_log.Process
    main: strace_log.Process  # the launcher's own process
    probe: ProbeRecord  # what the probe recorded, None when it never ran
    runner: RunnerRecord  # what the dialog runner recorded, None when it never ran
    env: dict

    def children(self):
        return [p for p in self.processes.values() if p.pid != self.main.pid]


class Bundle:
    def __init__(self, launcher, content=b"{prog}\n", korvane=True):
        """`content` is what "launcher-target" holds, with "{prog}" standing
        for the program directory, or a function of the program directory
        that gives it; None leaves the file out."""
        self._tmp = tempfile.TemporaryDirectory(prefix="launcher-faults-")
        root = self.root = self._tmp.name
        self.prog = os.path.join(root, "prog")
        self.start = os.path.join(root, "start")
        for d in (
            self.prog,
            self.start,
            os.path.join(root, "home"),
            os.path.join(root, "probe-out"),
            os.path.join(root, "runner-out"),
        ):
            os.makedirs(d, exist_ok=True)
        if callable(content):
            content = content(os.fsencode(self.prog))
        elif content is not None:
            content = content.replace(b"{prog}", os.fsencode(self.prog))
        self.content = content
        paths = lay_out_bundle(os.path.join(root, "A.app"), "launcher", launcher, content)
        self.launcher = paths.executable
        self.target_file = paths.target_file
        self.korvane = os.path.join(self.prog, "korvane")
        if korvane:
            put_korvane(self.prog)
        self.stdout_file = os.path.join(root, "stdout")
        self.stderr_file = os.path.join(root, "stderr")
        self.log_prefix = os.path.join(root, "logs", "trace")
        os.makedirs(os.path.dirname(self.log_prefix))

    def close(self):
        self._tmp.cleanup()

    def run(self, *strace_options, env_extra=None, address_space=None, ignored_signals=()):
        """`address_space` limits strace and the launcher to that many bytes;
        `ignored_signals` are set to SIG_IGN for strace, which passes them on
        to the launcher as a parent that ignores them would."""
        env = launcher_environment(self.root)
        env.update(env_extra or {})
        if "-P" in strace_options:
            # So that the launcher's own start shows in a path-filtered log too.
            strace_options += ("-P", self.launcher)
        command = [
            STRACE,
            "-ff",
            "-v",
            "-xx",
            "-s",
            "4000000",
            "-o",
            self.log_prefix,
            *strace_options,
            "--",
            self.launcher,
        ]
        with open(self.stdout_file, "wb") as out, open(self.stderr_file, "wb") as err:
            completed = subprocess.run(
                command,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                cwd=self.start,
                env=env,
                timeout=RUN_TIMEOUT,
                preexec_fn=child_setup(address_space, ignored_signals),
            )
        processes = strace_log.read_logs(self.log_prefix)
        main = next(
            p
            for p in processes.values()
            if p.calls
            and p.calls[0].name == "execve"
            and strace_log.decode_string(p.calls[0].args[0]) == os.fsencode(self.launcher)
        )
        return Run(
            status=completed.returncode,
            stdout=read_file(self.stdout_file),
            stderr=read_file(self.stderr_file),
            processes=processes,
            main=main,
            probe=read_record(os.path.join(self.root, "probe-out"), ProbeRecord),
            runner=read_record(os.path.join(self.root, "runner-out"), RunnerRecord),
            env=env,
        )


def child_setup(address_space, ignored_signals):
    def setup():
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        for sig in ignored_signals:
            signal.signal(sig, signal.SIG_IGN)

    return setup


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


class BundleTest(unittest.TestCase):
    """Gives each test a fresh bundle through self.bundle(...)."""

    def setUp(self):
        require_strace()

    def bundle(self, launcher_variable="LAUNCHER_RECORDING", **kwargs):
        bundle = Bundle(required(launcher_variable), **kwargs)
        self.addCleanup(bundle.close)
        return bundle

    def assert_report_line(self, run, failure_line):
        """Ended through the uncaught-failure report with `failure_line`."""
        lines = run.stderr.decode("latin-1").split("\n")
        self.assertRegex(lines[0], r"^An unhandled exception occurred at \$[0-9A-F]{16}:$", run.stderr)
        self.assertEqual(lines[1:2], [failure_line], run.stderr)
        self.assertEqual(run.status, 217, run.stderr)
        self.assertEqual(run.stdout, b"")

    def assert_report(self, run, failure_line):
        """The report with `failure_line`, and no dialog was shown."""
        self.assert_report_line(run, failure_line)
        self.assertIsNone(run.runner, "the failure dialog was shown")

    def assert_handed_over(self, run, bundle, cwd=None, status=0):
        """The process became korvane, started as the launcher promises."""
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.status, status, run.stderr)
        self.assertIsNotNone(run.probe, "korvane never ran")
        korvane = os.fsencode(bundle.korvane)
        self.assertEqual(run.probe.argv, [korvane, korvane])
        self.assertEqual(run.probe.cwd, os.fsencode(cwd or bundle.prog))
        self.assertEqual(run.probe.pid, run.main.pid, "the hand-over made a new process")
        self.assertIsNone(run.runner, "the failure dialog was shown")

    def assert_dialog(self, run, runner_cwd):
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.status, 1)
        self.assertIsNone(run.probe, "korvane ran")
        self.assertIsNotNone(run.runner, "the failure dialog was not shown")
        runner = os.fsencode(required("RECORDING_RUNNER"))
        self.assertEqual(run.runner.argv, [runner, b"-e", DIALOG_SCRIPT])
        self.assertEqual(run.runner.cwd, os.fsencode(runner_cwd))

    def injected(self, run):
        """Every call that got an injected fault, in the launcher's processes."""
        return [c for p in run.processes.values() for c in p.calls if c.injected]
