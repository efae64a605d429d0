"""The launcher's cases on one slice of the macOS build (EMULATED_ARCH),
executed under CPU emulation against the model of libSystem.

Every row compares the whole sequence of calls with the one the Linux strace
tests expect for the same case: the sequences come from
tests/fixtures/contract_rows.py, the table both platforms answer to. On top of
that each row checks what the Linux tests read from their probe and
recording runner: the execve's path, argv, envp and the working directory
at that moment, the descriptors still open, stdout and stderr byte for byte
and the exit status.
"""

import os
import re
import unittest

import emulated
import contract_rows as rows
import libsystem_model as model
from libsystem_model import Fault
from records import DIALOG_SCRIPT

LAUNCHER = os.path.join(emulated.BUILD_DIR, "launcher", "launcher")
RUNNER = b"/usr/bin/osascript"
HOME = b"/Users/u"
APPS = HOME + b"/Applications"
BUNDLE = APPS + b"/A.app"
LAUNCHER_PATH = BUNDLE + b"/Contents/MacOS/A"
TARGET_FILE = BUNDLE + b"/Contents/Resources/launcher-target"
PROG = HOME + b"/my prog"
START = HOME + b"/start"
ENV = (b"HOME=" + HOME, b"PATH=/usr/bin:/bin", b"MARKER=passed on = unchanged", b"LANG=de_DE.UTF-8")


class World:
    """A Mac as the launcher finds it: its bundle, the program directory
    with korvane, /usr/bin/osascript, a start directory."""

    def __init__(self, content=b"{prog}\n", bundle=BUNDLE, korvane=True, runner=("exit", 0)):
        self.fs = fs = model.FileSystem()
        for d in (b"/usr/bin", b"/dev", START, PROG, bundle + b"/Contents/MacOS"):
            fs.mkdirs(d)
        fs.add(b"/dev/zero", "chr", mode=0o666, device="zero")
        fs.file(bundle + b"/Contents/MacOS/A", b"\xcf\xfa\xed\xfe", mode=0o755)
        self.target_file = bundle + b"/Contents/Resources/launcher-target"
        fs.mkdirs(bundle + b"/Contents/Resources")
        if content is not None:
            self.content = content(PROG) if callable(content) else content.replace(b"{prog}", PROG)
            fs.file(self.target_file, self.content)
        if korvane:
            self.korvane = fs.file(
                PROG + b"/korvane", b"\xcf\xfa\xed\xfe", mode=0o755, program=lambda record: ("exit", 0)
            )
        if runner is not None:
            fs.file(RUNNER, b"\xca\xfe\xba\xbe", mode=0o755, program=lambda record: runner)

    def run(self, argv0=LAUNCHER_PATH, cwd=START, env=ENV, **options):
        return emulated.run(LAUNCHER, [argv0, b"ignored argument"], env, self.fs, cwd, **options)


def places(target_file=TARGET_FILE, prog=PROG, korvane=None):
    return rows.Places(
        target_file=target_file,
        korvane=korvane or prog.rstrip(b"/") + b"/korvane",
        prog=prog,
        runner=RUNNER,
        script=DIALOG_SCRIPT,
        env=ENV,
    )


def opened_fd(run):
    opens = [c for c in run.main.calls if c[0] == "open" and c[3] >= 0]
    return opens[0][3] if opens else None


def child_pid(run):
    return run.children[0].pid if run.children else None


class LauncherCase(unittest.TestCase):
    maxDiff = None

    def assert_calls(self, run, expected):
        self.assertEqual(emulated.joined(run.main.calls), expected)

    def assert_handed_over(self, run, where, cwd):
        self.assertEqual((run.how, run.stdout, run.stderr), ("execve", b"", b""))
        record = run.handover
        self.assertEqual(record.pid, run.main.pid, "the hand-over made a new process")
        self.assertEqual(record.path, where.korvane)
        self.assertEqual(record.argv, (where.korvane, where.korvane))
        self.assertEqual(record.envp, ENV)
        self.assertEqual(record.cwd, cwd)
        self.assertEqual(record.fds, [0, 1, 2], "launcher-target was left open")
        self.assertEqual(run.children, [])

    def assert_dialog(self, run, where, runner_cwd, inherited=rows.DEFAULT):
        self.assertEqual((run.how, run.status, run.stdout, run.stderr), ("exit", 1, b"", b""))
        [child] = run.children
        self.assertEqual(child.calls, rows.runner_child(where, True, inherited))
        [record] = [r for r in run.execs if r.pid == child.pid]
        self.assertEqual(
            record.sigchld, inherited[0], "the runner did not get SIGCHLD as the launcher got it"
        )
        self.assertEqual(len(record.argv[2]), 159)
        self.assertEqual(record.argv, (RUNNER, b"-e", DIALOG_SCRIPT))
        self.assertEqual(record.envp, ENV)
        self.assertEqual(record.cwd, runner_cwd)
        self.assertEqual(record.fds, [0, 1, 2], "launcher-target was left open")
        self.assertEqual(run.main.children, {}, "the runner was not waited for")

    def assert_report(self, run, failure_line):
        """Exact stderr apart from the address digits, and status 217."""
        self.assertEqual((run.how, run.status, run.stdout), ("exit", 217, b""), run.stderr)
        text = emulated.ADDRESS.sub(b"X" * 16, run.stderr)
        self.assertRegex(
            text,
            re.compile(
                rb"\AAn unhandled exception occurred at \$X{16}:\n"
                + re.escape(failure_line)
                + rb"\n  \$X{16}\n(  \$X{16}\n){1,16}\n\Z"
            ),
        )
        failure, callers = emulated.report_addresses(run.stderr)
        self.assertEqual(failure, callers[0], "the failure address is not the first caller line's")


class HandOverTest(LauncherCase):
    def test_first_line_against_the_blocks_it_is_read_in(self):
        for label, content in rows.SUCCESS_ROWS:
            with self.subTest(label):
                world = World(content)
                run = world.run()
                self.assert_handed_over(run, places(), cwd=PROG)
                self.assert_calls(run, rows.handed_over(places(), opened_fd(run), world.content))

    def test_launcher_path_forms(self):
        # (row, argv[0], working directory at the start, where the bundle is,
        # the launcher-target name the launcher builds, the getcwd it costs)
        backslash_bundle = HOME + b"/App/lications/A.app"
        cases = [
            ("absolute", LAUNCHER_PATH, START, BUNDLE, TARGET_FILE, None),
            (
                "relative",
                b"Applications/A.app/Contents/MacOS/A",
                HOME,
                BUNDLE,
                HOME + b"/Applications/A.app/Contents/Resources/launcher-target",
                HOME,
            ),
            (
                "no separator",
                b"A",
                BUNDLE + b"/Contents/MacOS",
                BUNDLE,
                TARGET_FILE,
                BUNDLE + b"/Contents/MacOS",
            ),
            ("~/ with HOME", b"~/Applications/A.app/Contents/MacOS/A", START, BUNDLE, TARGET_FILE, None),
            (
                "backslash in a directory name",
                HOME + b"/App\\lications/A.app/Contents/MacOS/A",
                START,
                backslash_bundle,
                backslash_bundle + b"/Contents/Resources/launcher-target",
                None,
            ),
            (
                "// at the start, /./ and repeated separators",
                b"//Users/./u//Applications/A.app/Contents///MacOS/./A",
                START,
                BUNDLE,
                b"/" + TARGET_FILE,
                None,
            ),
            (
                "dot-dot components",
                HOME + b"/Applications/A.app/Contents/MacOS/../MacOS/A",
                START,
                BUNDLE,
                TARGET_FILE,
                None,
            ),
        ]
        for label, argv0, cwd, bundle, target_file, getcwd in cases:
            with self.subTest(label):
                world = World(bundle=bundle)
                run = world.run(argv0=argv0, cwd=cwd)
                where = places(target_file=target_file)
                self.assert_handed_over(run, where, cwd=PROG)
                self.assert_calls(run, rows.handed_over(where, opened_fd(run), world.content, cwd=getcwd))

    def test_program_directory_values(self):
        cases = [
            ("blanks, tabs and control bytes trimmed", b"\x00\x01\t {prog}\x1a \r\nrest", PROG),
            ("inner blank kept", b"{prog}\n", PROG),
            ("final slash: no second one", b"{prog}/\n", PROG + b"/"),
        ]
        for label, content, prog in cases:
            with self.subTest(label):
                world = World(content)
                run = world.run()
                where = places(prog=prog, korvane=PROG + b"/korvane")
                self.assert_handed_over(run, where, cwd=PROG)
                self.assert_calls(run, rows.handed_over(where, opened_fd(run), world.content))

    def test_retried_calls_still_hand_over(self):
        # EINTR and EAGAIN on every call that retries; the failed call is
        # logged as made, the retry after it is the real one.
        two_blocks = b" " * 300 + b"{prog}\nsecond line\n"
        cases = [
            ("open EINTR", b"{prog}\n", Fault("open", "EINTR", {1}), "open", 1),
            ("read EINTR", b"{prog}\n", Fault("read", "EINTR", {1}), "read", 1),
            ("read EAGAIN twice", b"{prog}\n", Fault("read", "EAGAIN", {1, 2}), "read", 2),
            ("read EINTR on the second block", two_blocks, Fault("read", "EINTR", {2}), "read", 1),
            ("close EINTR", b"{prog}\n", Fault("close", "EINTR", {1}), "close", 1),
        ]
        for label, content, fault, call, times in cases:
            with self.subTest(label):
                world = World(content)
                run = world.run(faults=[fault])
                self.assert_handed_over(run, places(), cwd=PROG)
                expected = rows.handed_over(places(), opened_fd(run), world.content)
                at = [i for i, c in enumerate(expected) if c[0] == call][min(fault.when) - 1]
                failed = expected[at][:-1] + (-1, "INJECTED")
                expected[at:at] = [failed] * times
                self.assert_calls(run, expected)

    def test_short_reads(self):
        content = b" " * 300 + b"{prog}\nsecond line\n"
        world = World(content)
        run = world.run(faults=[Fault("read", short=100)])
        self.assert_handed_over(run, places(), cwd=PROG)
        self.assert_calls(run, rows.handed_over(places(), opened_fd(run), world.content, short=100))

    def test_failed_chdir_hands_over_in_the_start_directory(self):
        world = World()
        run = world.run(faults=[Fault("chdir", "EACCES", {1})])
        self.assert_handed_over(run, places(), cwd=START)
        expected = rows.handed_over(places(), opened_fd(run), world.content)
        expected[-2] = ("chdir", PROG, -1, "INJECTED")
        self.assert_calls(run, expected)


class DialogTest(LauncherCase):
    def test_dialog_rows(self):
        # (row, launcher-target, korvane there, setup, expected calls, runner's directory)
        def not_executable(world):
            world.korvane.mode = 0o644

        def not_a_mac_program(world):
            # A Linux ELF where a Mach-O belongs: the model's execve fails
            # with ENOEXEC, as the Mac's kernel does for a format it cannot run.
            world.korvane.data = b"\x7fELF"
            world.korvane.program = None

        def a_directory(world):
            world.fs.remove(PROG + b"/korvane")
            world.fs.mkdirs(PROG + b"/korvane")

        where = places()
        missing = [("access", where.korvane, "F_OK", -1)]
        cases = [
            (
                "no launcher-target",
                None,
                None,
                lambda run: rows.dialog_without_launcher_target(where, child_pid(run)),
                START,
            ),
            (
                "only blanks on the first line",
                b" \t\r\n{prog}\n",
                None,
                lambda run: rows.lookup(where, opened_fd(run), run.content) + rows.dialog(child_pid(run)),
                START,
            ),
            (
                "korvane missing",
                b"{prog}\n",
                lambda w: w.fs.remove(PROG + b"/korvane"),
                lambda run: rows.lookup(where, opened_fd(run), run.content)
                + missing
                + rows.dialog(child_pid(run)),
                START,
            ),
            (
                "korvane a directory",
                b"{prog}\n",
                a_directory,
                lambda run: rows.lookup(where, opened_fd(run), run.content)
                + rows.korvane_exists(where)
                + rows.dialog(child_pid(run)),
                START,
            ),
            (
                "korvane not executable",
                b"{prog}\n",
                not_executable,
                lambda run: rows.dialog_when_korvane_cannot_be_executed(
                    where, opened_fd(run), run.content, child_pid(run)
                ),
                PROG,
            ),
            (
                "korvane in a format the Mac cannot execute (ENOEXEC)",
                b"{prog}\n",
                not_a_mac_program,
                lambda run: rows.dialog_when_korvane_cannot_be_executed(
                    where, opened_fd(run), run.content, child_pid(run)
                ),
                PROG,
            ),
        ]
        for label, content, setup, expected, runner_cwd in cases:
            with self.subTest(label):
                world = World(content)
                if setup:
                    setup(world)
                run = world.run()
                run.content = getattr(world, "content", None)
                self.assert_dialog(run, where, runner_cwd)
                self.assert_calls(run, expected(run))

    def test_runner_statuses_that_are_no_failure(self):
        for status in (1, 126, 128, 255):
            with self.subTest(status=status):
                run = World(None, runner=("exit", status)).run()
                self.assert_dialog(run, places(), START)
                self.assert_calls(run, rows.dialog_without_launcher_target(places(), child_pid(run)))

    def test_interrupted_wait_is_retried(self):
        run = World(None).run(faults=[Fault("wait", "EINTR", {1})])
        self.assert_dialog(run, places(), START)
        child = child_pid(run)
        expected = rows.dialog_without_launcher_target(places(), child)
        at = next(i for i, call in enumerate(expected) if call[0] == "wait")
        expected[at:at] = [("wait", child, "0", -1, "INJECTED")]
        self.assert_calls(run, expected)

    def test_dialog_under_an_inherited_ignored_sigchld(self):
        # Ignored, SIGCHLD has the system reap the runner, and the wait for
        # it fails: the launcher puts the default back before the fork, and
        # the runner gets the ignored one it came with. Its status is seen:
        # a runner killed by a signal is reported as such, not as -1.
        ignored = {model.SIGCHLD: model.SIG_IGN}
        run = World(None).run(signals=ignored)
        self.assert_dialog(run, places(), START, inherited=rows.IGNORED)
        self.assert_calls(
            run, rows.dialog_without_launcher_target(places(), child_pid(run), inherited=rows.IGNORED)
        )

        run = World(None, runner=("signal", 9)).run(signals=ignored)
        self.assert_report(run, b'EOSError: Failed to execute "/usr/bin/osascript", error code: -9')
        self.assert_calls(
            run,
            rows.target_missing(places()) + rows.report(child_pid(run), run.stderr, inherited=rows.IGNORED),
        )


class ReportTest(LauncherCase):
    def test_report_rows(self):
        where = places()
        t = TARGET_FILE

        def unreadable(world):
            world.fs.lookup_plain(t).mode = 0o000

        def failure(result):
            return b'EOSError: Failed to execute "/usr/bin/osascript", error code: %d' % result

        cases = [
            (
                "runner missing: the child ends with 127",
                None,
                {"runner": None},
                [],
                failure(127),
                lambda run: rows.report_when_the_runner_cannot_start(where, child_pid(run), run.stderr),
            ),
            (
                "runner killed by signal 9",
                None,
                {"runner": ("signal", 9)},
                [],
                failure(-9),
                lambda run: rows.target_missing(where) + rows.report(child_pid(run), run.stderr),
            ),
            (
                "fork fails",
                None,
                {},
                [Fault("fork", "EAGAIN", {1})],
                failure(-1),
                lambda run: rows.target_missing(where)
                + rows.reset_sigchld()
                + [("fork", -1, "INJECTED"), ("write", 2, run.stderr, len(run.stderr)), ("exit", 217)],
            ),
            (
                "EIO on read",
                b"{prog}\n",
                {},
                [Fault("read", "EIO", {1})],
                b"EInOutError: I/O error 5 (EIO)",
                lambda run: [
                    ("access", t, "F_OK", 0),
                    ("stat", t, 0),
                    ("open", t, "O_RDONLY", 3),
                    ("read", 3, rows.BLOCK, -1, "INJECTED"),
                    ("close", 3, 0),
                    ("write", 2, run.stderr, len(run.stderr)),
                    ("exit", 217),
                ],
            ),
            (
                "EACCES on open",
                b"{prog}\n",
                {"setup": unreadable},
                [],
                b"EInOutError: Access denied",
                lambda run: [
                    ("access", t, "F_OK", 0),
                    ("stat", t, 0),
                    ("open", t, "O_RDONLY", -1),
                    ("write", 2, run.stderr, len(run.stderr)),
                    ("exit", 217),
                ],
            ),
            (
                "close fails after the read failed",
                b"{prog}\n",
                {},
                [Fault("read", "EIO", {1}), Fault("close", "ENOSPC", {1})],
                b"EInOutError: I/O error 28 (ENOSPC)",
                lambda run: [
                    ("access", t, "F_OK", 0),
                    ("stat", t, 0),
                    ("open", t, "O_RDONLY", 3),
                    ("read", 3, rows.BLOCK, -1, "INJECTED"),
                    ("close", 3, -1, "INJECTED"),
                    ("write", 2, run.stderr, len(run.stderr)),
                    ("exit", 217),
                ],
            ),
        ]
        for label, content, options, faults, line, expected in cases:
            with self.subTest(label):
                options = dict(options)
                setup = options.pop("setup", None)
                world = World(content, **options)
                if setup:
                    setup(world)
                run = world.run(faults=faults)
                self.assert_report(run, line)
                self.assert_calls(run, expected(run))
                self.assertIsNone(run.handover)
                if run.children:
                    [child] = run.children
                    self.assertEqual(
                        child.calls, rows.runner_child(where, options.get("runner", 1) is not None)
                    )

    def test_addresses_lie_in_the_raising_routine_and_its_callers(self):
        # Each address mapped with the slice's own symbol table; and the walk
        # of the frame records from the raise point gives the same chain as
        # the unwinder did for the report, up to the process's start.
        to_main = r"(launcher::\(anonymous namespace\)::run_main_sequence\(\)\n)?main"
        read_target = r"launcher::READLAUNCHERTARGET\(\)\n" + to_main

        def unreadable(world):
            world.fs.lookup_plain(TARGET_FILE).mode = 0o000

        def endless(world):
            world.fs.remove(TARGET_FILE)
            world.fs.symlink(TARGET_FILE, b"/dev/zero")

        cases = [
            ("runner missing", {"runner": None}, None, {}, r"launcher::ZEIGEFEHLER\(\)\n" + to_main),
            ("EIO on read", {}, None, {"faults": [Fault("read", "EIO", {1})]}, read_target),
            ("EACCES on open", {}, unreadable, {}, read_target),
            (
                "memory running out in the first line",
                {},
                endless,
                {"heap_limit": 1 << 20},
                r"operator new\(unsigned long\)\n((std::|launcher::FirstLineReader::)[^\n]*\n)*"
                + read_target,
            ),
        ]
        for label, options, setup, run_options, pattern in cases:
            with self.subTest(label):
                world = World(None if options.get("runner", 1) is None else b"{prog}\n", **options)
                if setup:
                    setup(world)
                run = world.run(
                    walk_frames_at=("__ZN8launcher13raise_failure", "__ZN8launcher19raise_out_of_memory"),
                    **run_options,
                )
                failure, callers = emulated.report_addresses(run.stderr)
                chain = emulated.SymbolTable(run.machine.main).call_chain(callers)
                if re.fullmatch(pattern, "\n".join(chain)) is None:
                    self.fail("the addresses lie in " + " <- ".join(chain))
                [walk] = run.machine.frame_walks
                self.assertEqual(
                    walk, callers + [run.machine.main_returned], "the frame records and the unwinder disagree"
                )

    def test_memory_running_out(self):
        world = World(None)
        world.fs.symlink(TARGET_FILE, b"/dev/zero")
        run = world.run(heap_limit=1 << 20)
        self.assert_report(run, b"EOutOfMemory: Out of memory")
        calls = emulated.joined(run.main.calls)
        t = TARGET_FILE
        self.assertEqual(calls[:3], [("access", t, "F_OK", 0), ("stat", t, 0), ("open", t, "O_RDONLY", 3)])
        reads = calls[3:-3]
        self.assertGreater(len(reads), 1000)
        self.assertEqual(set(reads), {("read", 3, rows.BLOCK, rows.BLOCK)})
        self.assertEqual(
            calls[-3:], [("close", 3, 0), ("write", 2, run.stderr, len(run.stderr)), ("exit", 217)]
        )
        self.assertEqual(run.children, [], "the failure dialog was shown")


if __name__ == "__main__":
    unittest.main()
