"""The exact system calls the built launcher makes, recorded with strace -f.

The loader and the C runtime run before main and make calls of their own,
which differ between a dynamic and a static build. The launcher's part of a
log therefore starts at its first access() of the "launcher-target" path, and
before that point none of the launcher's kind of call may appear (an open of
that file, a change of directory, a start of a program or a process, a write
to descriptor 1 or 2), so the cut cannot hide one. From the cut on, every
call is compared, in order, with what the launcher must do; only the runtime's
own memory and lock calls (harness.RUNTIME_CALLS) are left out.
"""

import os
import re
import signal
import stat

import contract_rows as rows
import harness
from ctest_environment import required
from strace_log import decode_string, decode_string_array

FORK_CALLS = {"fork", "vfork", "clone", "clone3"}
WRITE_CALLS = {"write", "writev", "pwrite64", "pwritev", "pwritev2", "sendfile", "splice"}


def normalize(call):
    """A call as a comparable tuple; calls of other kinds keep their raw text."""
    n, a, v = call.name, call.args, call.value
    if n == "access":
        return ("access", decode_string(a[0]), a[1], v)
    if n in ("faccessat", "faccessat2") and a[0] == "AT_FDCWD":
        return ("access", decode_string(a[1]), a[2], v)
    if n in ("stat", "lstat"):
        return (n, decode_string(a[0]), v)
    if n in ("newfstatat", "fstatat64", "statx") and a[0] == "AT_FDCWD":
        flags = a[3] if n != "statx" else a[2]
        kind = "lstat" if "AT_SYMLINK_NOFOLLOW" in flags else "stat"
        return (kind, decode_string(a[1]), v)
    if n == "open":
        return ("open", decode_string(a[0]), a[1], v)
    if n == "openat" and a[0] == "AT_FDCWD":
        return ("open", decode_string(a[1]), a[2], v)
    if n == "read":
        return ("read", int(a[0]), int(a[2]), v)
    if n == "close":
        return ("close", int(a[0]), v)
    if n == "chdir":
        return ("chdir", decode_string(a[0]), v)
    if n == "getcwd":
        return ("getcwd", int(a[1]), decode_string(a[0]) if v > 0 else v)
    if n == "execve":
        return (
            "execve",
            decode_string(a[0]),
            tuple(decode_string_array(a[1])),
            tuple(decode_string_array(a[2])),
            v,
        )
    if n in FORK_CALLS:
        return ("fork", v)
    if n == "wait4":
        return ("wait", int(a[0]), a[2], v)
    if n == "write":
        return ("write", int(a[0]), decode_string(a[1]), v)
    if n == "rt_sigaction":
        return ("sigaction", a[0], signal_action(a[1]), signal_action(a[2]), v)
    if n == "exit_group":
        return ("exit", int(a[0]))
    return ("other", n, tuple(a), v)


def signal_action(arg):
    """A struct sigaction as (handler, mask, flags), without the SA_RESTORER
    that the C library adds on its own; None for NULL."""
    if arg == "NULL":
        return None
    fields = dict(re.findall(r"(sa_\w+)=(\[[^\]]*\]|[^,}]*)", arg))
    flags = [f for f in fields.get("sa_flags", "0").split("|") if f not in ("SA_RESTORER", "0")]
    return (fields["sa_handler"], fields.get("sa_mask"), "|".join(flags))


def launcher_part(test, process, bundle, start=None):
    """The process's calls from the launcher's first look at its
    "launcher-target" file (or from index `start`), normalized, runtime calls
    left out, consecutive writes to one descriptor joined, and cut after a
    successful execve."""
    calls = process.calls
    if start is None:
        target = os.fsencode(bundle.target_file)
        marks = [
            i
            for i, c in enumerate(calls)
            if c.name in ("access", "faccessat", "faccessat2") and target in strings_in(c)
        ]
        test.assertTrue(marks, "the launcher never looked for launcher-target")
        start = marks[0]
        assert_nothing_of_the_launchers_before(test, calls[:start], bundle)
    part = []
    for call in calls[start:]:
        if call.name in harness.RUNTIME_CALLS:
            continue
        item = normalize(call)
        if item[0] == "write" and part and part[-1][0] == "write" and part[-1][1] == item[1]:
            item = ("write", item[1], part[-1][2] + item[2], part[-1][3] + item[3])
            part[-1] = item
            continue
        part.append(item)
        if item[0] == "execve" and item[-1] == 0:
            break  # from here on the process is the program it started
    return part


def strings_in(call):
    """The string arguments of a call, decoded."""
    return [decode_string(arg) for arg in call.args if arg.startswith('"')]


def assert_nothing_of_the_launchers_before(test, calls, bundle):
    own_names = {os.fsencode(n) for n in (bundle.target_file, bundle.korvane, bundle.prog)}
    for i, call in enumerate(calls):
        where = f"before the first look at launcher-target, call {i}: {call.line[:200]}"
        test.assertFalse(own_names.intersection(strings_in(call)), where)
        test.assertNotIn(call.name, {"chdir", "fchdir", "wait4"} | FORK_CALLS, where)
        test.assertFalse(call.name in WRITE_CALLS and call.args[0] in ("1", "2"), where)
        test.assertFalse(call.name == "execve" and i != 0, where)


class ContractTest(harness.BundleTest):
    def assert_calls(self, actual, expected):
        self.assertEqual(
            len(actual),
            len(expected),
            "calls differ:\n  got      "
            + "\n           ".join(map(short, actual))
            + "\n  expected "
            + "\n           ".join(map(short, expected)),
        )
        for i, (got, want) in enumerate(zip(actual, expected)):
            self.assertEqual(got, want, f"call {i}")

    def places(self, run, bundle, runner=None):
        return rows.Places(
            target_file=os.fsencode(bundle.target_file),
            korvane=os.fsencode(bundle.korvane),
            prog=os.fsencode(bundle.prog),
            runner=os.fsencode(runner or required("RECORDING_RUNNER")),
            script=harness.DIALOG_SCRIPT,
            env=self.start_environment(run),
        )

    def opened_fd(self, part):
        opens = [c for c in part if c[0] == "open"]
        self.assertTrue(opens, "launcher-target was never opened")
        return opens[0][3]

    def start_environment(self, run):
        env = decode_string_array(run.main.calls[0].args[2])
        self.assertEqual(sorted(env), sorted(os.fsencode(f"{k}={v}") for k, v in run.env.items()))
        return tuple(env)

    def assert_runner_child(self, run, bundle, runner, started, sigchld=rows.DEFAULT):
        """The one child: SIGCHLD given back as the launcher received it
        (`sigchld`), then the dialog runner, with its three arguments and the
        launcher's environment."""
        children = run.children()
        self.assertEqual(len(children), 1)
        child = children[0]
        part = launcher_part(self, child, bundle, start=0)
        self.assert_calls(part, rows.runner_child(self.places(run, bundle, runner), started, sigchld))
        return child.pid

    def test_success_path(self):
        for label, content in rows.SUCCESS_ROWS:
            with self.subTest(label):
                bundle = self.bundle(content=content)
                run = bundle.run("-f")
                self.assert_handed_over(run, bundle)
                part = launcher_part(self, run.main, bundle)
                self.assert_calls(
                    part, rows.handed_over(self.places(run, bundle), self.opened_fd(part), bundle.content)
                )
                self.assertEqual(run.children(), [])

    def test_dialog_path_without_launcher_target(self):
        bundle = self.bundle(content=None)
        run = bundle.run("-f")
        self.assert_dialog(run, runner_cwd=bundle.start)
        part = launcher_part(self, run.main, bundle)
        child = self.assert_runner_child(run, bundle, required("RECORDING_RUNNER"), True)
        self.assert_calls(part, rows.dialog_without_launcher_target(self.places(run, bundle), child))

    def test_dialog_path_under_an_ignored_sigchld(self):
        # Ignored, the runner would be reaped by the system and the wait
        # would fail: the default goes back before the fork, and the child
        # gives the runner the ignored SIGCHLD it came with.
        bundle = self.bundle(content=None)
        run = bundle.run("-f", ignored_signals=(signal.SIGCHLD,))
        self.assert_dialog(run, runner_cwd=bundle.start)
        part = launcher_part(self, run.main, bundle)
        child = self.assert_runner_child(
            run, bundle, required("RECORDING_RUNNER"), True, sigchld=rows.IGNORED
        )
        self.assert_calls(
            part, rows.dialog_without_launcher_target(self.places(run, bundle), child, inherited=rows.IGNORED)
        )

    def test_dialog_path_when_korvane_cannot_be_executed(self):
        bundle = self.bundle()
        os.chmod(bundle.korvane, stat.S_IRUSR | stat.S_IWUSR)
        run = bundle.run("-f")
        self.assert_dialog(run, runner_cwd=bundle.prog)
        part = launcher_part(self, run.main, bundle)
        child = self.assert_runner_child(run, bundle, required("RECORDING_RUNNER"), True)
        self.assert_calls(
            part,
            rows.dialog_when_korvane_cannot_be_executed(
                self.places(run, bundle), self.opened_fd(part), bundle.content, child
            ),
        )

    def test_report_path_when_the_runner_cannot_start(self):
        bundle = self.bundle("LAUNCHER_NO_RUNNER", content=None)
        run = bundle.run("-f")
        runner = required("NO_RUNNER_PATH")
        self.assertEqual(
            run.stderr.split(b"\n")[1], f'EOSError: Failed to execute "{runner}", error code: 127'.encode()
        )
        self.assertEqual(run.status, 217)
        part = launcher_part(self, run.main, bundle)
        child = self.assert_runner_child(run, bundle, runner, False)
        self.assert_calls(
            part,
            rows.report_when_the_runner_cannot_start(self.places(run, bundle, runner), child, run.stderr),
        )


def short(item):
    text = repr(item)
    return text if len(text) < 160 else text[:157] + "..."


if __name__ == "__main__":
    harness.main()
