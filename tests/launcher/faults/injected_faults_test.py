"""Faults injected into the launcher's own system calls with strace.

strace's injected error replaces the call: the real call is not made, so the
call after an injected EINTR is the first real one. `-P PATH` restricts the
injection (and the log) to calls naming PATH or a descriptor open on it, which
is how exactly the launcher's open, read and close of "launcher-target" are
hit and not the loader's or the C runtime's. Where no path can tell the call
apart (fork, wait), the log shows which call got the fault.
"""

import errno
import os
import unittest

import harness
from ctest_environment import required
import strace_log


def unlisted(name):
    """The failure line for an errno outside the launcher's table."""
    return f"EInOutError: I/O error {getattr(errno, name)} ({name})"


def runner_failure(result):
    runner = required("RECORDING_RUNNER")
    return f'EOSError: Failed to execute "{runner}", error code: {result}'


class FaultTest(harness.BundleTest):
    def calls_on_target(self, run, names):
        """The main process's calls from `names`; with -P only those on the target file show."""
        return [c for c in run.main.calls if c.name in names]

    def assert_closed_before_report(self, run, fd):
        """In the -P log: descriptor `fd` on the target file is closed, and the
        report written to descriptor 2 only after that."""
        names = [c.name for c in run.main.calls]
        self.assertIn("close", names, "the file was never closed")
        self.assertIn("write", names, "the report was not written to descriptor 2")
        self.assertEqual(run.main.calls[names.index("close")].args, [fd])
        self.assertLess(
            names.index("close"), names.index("write"), "the report was written while the file was still open"
        )


class OpenFaults(FaultTest):
    def test_interrupted_open_is_retried_and_the_hand_over_happens(self):
        bundle = self.bundle()
        run = bundle.run("-P", bundle.target_file, "-e", "inject=open,openat:error=EINTR:when=1")
        self.assert_handed_over(run, bundle)
        opens = self.calls_on_target(run, {"open", "openat"})
        self.assertEqual([(c.errno, c.injected) for c in opens], [("EINTR", True), ("", False)])

    def test_failed_open_ends_in_the_report_for_its_errno(self):
        cases = [
            ("ENOENT", "EInOutError: File not found"),
            ("EACCES", "EInOutError: Access denied"),
            ("EMFILE", "EInOutError: Too many open files"),
            ("ENFILE", "EInOutError: Too many open files"),
            ("EPERM", unlisted("EPERM")),
        ]
        for error, line in cases:
            with self.subTest(error=error):
                bundle = self.bundle()
                run = bundle.run("-P", bundle.target_file, "-e", f"inject=open,openat:error={error}:when=1")
                self.assert_report(run, line)
                opens = self.calls_on_target(run, {"open", "openat"})
                self.assertEqual([(c.errno, c.injected) for c in opens], [(error, True)])
                # Nothing was opened, so nothing is read or closed.
                self.assertEqual(self.calls_on_target(run, {"read", "close"}), [])


class ReadFaults(FaultTest):
    # A first line of 300 bytes (blanks before the directory are trimmed)
    # takes two blocks, so the second read can be hit as well.
    TWO_BLOCKS = b" " * 300 + b"{prog}\nsecond line\n"

    def test_interrupted_and_unavailable_reads_are_retried(self):
        cases = [
            ("EINTR on the first read", b"{prog}\n", "error=EINTR:when=1"),
            ("EAGAIN twice", b"{prog}\n", "error=EAGAIN:when=1..2"),
            ("EINTR on the second block", self.TWO_BLOCKS, "error=EINTR:when=2"),
        ]
        for label, content, fault in cases:
            with self.subTest(label):
                bundle = self.bundle(content=content)
                run = bundle.run("-P", bundle.target_file, "-e", f"inject=read:{fault}")
                self.assert_handed_over(run, bundle)
                self.assertTrue(self.injected(run), "no read got the fault")

    def test_failed_read_closes_the_file_then_reports(self):
        cases = [
            ("first read", b"{prog}\n", "when=1"),
            ("second read", self.TWO_BLOCKS, "when=2"),
        ]
        for label, content, when in cases:
            with self.subTest(label):
                bundle = self.bundle(content=content)
                run = bundle.run(
                    "-P", bundle.target_file, "-P", bundle.stderr_file, "-e", f"inject=read:error=EIO:{when}"
                )
                self.assert_report(run, unlisted("EIO"))
                failed = [c for c in run.main.calls if c.injected]
                self.assertEqual([c.name for c in failed], ["read"])
                self.assert_closed_before_report(run, failed[0].args[0])

    # AddressSanitizer reserves far more address space than any limit under
    # which the launcher runs out.
    @unittest.skipIf(harness.SANITIZED, "cannot run under AddressSanitizer (RLIMIT_AS)")
    def test_read_left_by_running_out_of_memory_closes_the_file_then_reports(self):
        # /dev/zero's first line never ends. -P on the link would make strace
        # say where it leads on the launcher's standard error, so the calls are
        # picked by the device itself. The reads are left untraced, and with
        # --seccomp-bpf they do not stop the launcher: stopped at each of its
        # hundreds of thousands of reads, a run took over two minutes.
        bundle = self.bundle(content=None)
        os.symlink("/dev/zero", bundle.target_file)
        run = bundle.run(
            "--seccomp-bpf",
            "-e",
            "trace=execve,close,write",
            "-P",
            "/dev/zero",
            "-P",
            bundle.stderr_file,
            address_space=256 * 1024 * 1024,
        )
        self.assert_report(run, "EOutOfMemory: Out of memory")
        # The log holds no open: any close in it is one of the device.
        closes = [c for c in run.main.calls if c.name == "close"]
        self.assertTrue(closes, "the file was never closed")
        self.assert_closed_before_report(run, closes[0].args[0])


class CloseFaults(FaultTest):
    def test_interrupted_close_is_retried_and_the_hand_over_happens(self):
        # (interruptions in a row, the when= of the fault)
        for interruptions, when in ((1, "1"), (2, "1..2"), (3, "1..3")):
            with self.subTest(interruptions=interruptions):
                bundle = self.bundle()
                run = bundle.run("-P", bundle.target_file, "-e", f"inject=close:error=EINTR:when={when}")
                self.assert_handed_over(run, bundle)
                closes = self.calls_on_target(run, {"close"})
                self.assertEqual(
                    [(c.errno, c.injected) for c in closes], [("EINTR", True)] * interruptions + [("", False)]
                )
                self.assertEqual(
                    {c.args[0] for c in closes}, {closes[0].args[0]}, "a retry closed another descriptor"
                )

    def test_failed_close_is_reported(self):
        # EBADF is forgiven only on a retry after EINTR; a first close that
        # says EBADF is a fault like any other.
        for error in ("EIO", "EBADF"):
            with self.subTest(error=error):
                bundle = self.bundle()
                run = bundle.run("-P", bundle.target_file, "-e", f"inject=close:error={error}:when=1")
                self.assert_report(run, unlisted(error))

    def test_failed_close_outranks_a_failed_read(self):
        bundle = self.bundle()
        run = bundle.run(
            "-P",
            bundle.target_file,
            "-e",
            "inject=read:error=EIO:when=1",
            "-e",
            "inject=close:error=ENOSPC:when=1",
        )
        self.assert_report(run, unlisted("ENOSPC"))
        self.assertEqual(
            [(c.name, c.errno) for c in self.injected(run)], [("read", "EIO"), ("close", "ENOSPC")]
        )


class DialogRunnerFaults(FaultTest):
    # No "launcher-target" file: straight to the failure dialog.
    FORK_CALLS = "fork,vfork,clone,clone3"

    def assert_hit_after_start(self, run, bundle, names):
        """The one injected call is the launcher's own: it comes after the
        launcher looked for its "launcher-target" file."""
        calls = run.main.calls
        target = os.fsencode(bundle.target_file)
        marks = [
            i
            for i, c in enumerate(calls)
            if c.name == "access" and strace_log.decode_string(c.args[0]) == target
        ]
        hits = [i for i, c in enumerate(calls) if c.injected]
        self.assertEqual(len(hits), 1, "expected exactly one injected call")
        self.assertIn(calls[hits[0]].name, names)
        self.assertTrue(
            marks and marks[0] < hits[0], "the fault hit a call made before the launcher started its work"
        )

    def test_failed_fork_is_the_runner_failure_minus_one(self):
        for error in ("EAGAIN", "ENOMEM"):
            with self.subTest(error=error):
                bundle = self.bundle(content=None)
                run = bundle.run("-f", "-e", f"inject={self.FORK_CALLS}:error={error}:when=1")
                self.assert_report(run, runner_failure(-1))
                self.assert_hit_after_start(run, bundle, set(self.FORK_CALLS.split(",")))
                self.assertEqual(run.children(), [], "a child was created after all")

    def test_interrupted_wait_is_retried_and_the_runners_real_end_counts(self):
        bundle = self.bundle(content=None)
        run = bundle.run("-f", "-e", "inject=wait4:error=EINTR:when=1", env_extra={"RUNNER_MODE": "exit:0"})
        self.assert_dialog(run, runner_cwd=bundle.start)
        self.assert_hit_after_start(run, bundle, {"wait4"})
        [child] = run.children()
        waits = [(c.args[0], c.value, c.injected) for c in run.main.calls if c.name == "wait4"]
        self.assertEqual(waits, [(str(child.pid), -1, True), (str(child.pid), child.pid, False)])

        bundle = self.bundle(content=None)
        run = bundle.run("-f", "-e", "inject=wait4:error=EINTR:when=1", env_extra={"RUNNER_MODE": "signal:9"})
        self.assert_hit_after_start(run, bundle, {"wait4"})
        self.assert_report_line(run, runner_failure(-9))

    def test_failed_wait_is_the_runner_failure_minus_one(self):
        bundle = self.bundle(content=None)
        run = bundle.run("-f", "-e", "inject=wait4:error=ECHILD:when=1")
        self.assert_hit_after_start(run, bundle, {"wait4"})
        self.assert_report_line(run, runner_failure(-1))


class HandOverFaults(FaultTest):
    def test_failed_chdir_still_hands_over_in_the_start_directory(self):
        for error in ("ENOENT", "EACCES"):
            with self.subTest(error=error):
                bundle = self.bundle()
                run = bundle.run(
                    "-P",
                    bundle.prog,
                    "-e",
                    f"inject=chdir:error={error}:when=1",
                    env_extra={"PROBE_EXIT": "7"},
                )
                self.assert_handed_over(run, bundle, cwd=bundle.start, status=7)
                self.assertEqual([c.name for c in self.injected(run)], ["chdir"])

    def test_failed_stat_after_a_passing_access_still_hands_over(self):
        # korvane exists (access says so) but stat cannot tell what it is: the
        # existence test passes, so the launcher goes on to chdir and execve
        # rather than taking korvane for missing and showing the dialog.
        for error in ("EIO", "EACCES", "EOVERFLOW"):
            with self.subTest(error=error):
                bundle = self.bundle()
                run = bundle.run(
                    "-P", bundle.korvane, "-P", bundle.prog, "-e", f"inject=%%stat:error={error}:when=1"
                )
                self.assert_handed_over(run, bundle)
                names = [c.name for c in run.main.calls]
                self.assertEqual([(c.errno, c.injected) for c in self.injected(run)], [(error, True)])
                hit = next(i for i, c in enumerate(run.main.calls) if c.injected)
                self.assertIn("access", names[:hit], "the stat came before the access")
                self.assertIn("chdir", names[hit:], "no chdir after the failed stat")

    def test_failed_execve_of_korvane_shows_the_dialog(self):
        for error in ("EACCES", "ENOEXEC", "E2BIG"):
            with self.subTest(error=error):
                bundle = self.bundle()
                run = bundle.run("-P", bundle.korvane, "-e", f"inject=execve:error={error}:when=1")
                # chdir succeeded, so the runner starts in the program directory.
                self.assert_dialog(run, runner_cwd=bundle.prog)
                self.assertEqual([c.name for c in self.injected(run)], ["execve"])


if __name__ == "__main__":
    harness.main()
