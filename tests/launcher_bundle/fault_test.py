"""A retarget whose write, sync, rename or mode change fails, by a fault
injected with strace or on a real full disk (a small tmpfs), ends with 74 and
the system's reason, leaves the old launcher-target byte for byte as it was
and no file beside it; a create that fails leaves no bundle behind."""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import strace_log
from tool_harness import (
    HAND_OVER_STATUS,
    LAUNCHER,
    TOOL,
    Workspace,
    missing_tool,
    run_tool,
    traced_environment,
)

STRACE = shutil.which("strace")

# (system calls, error, the system's words for it). Only the first call of
# each is failed: for write and fsync that is the new file's.
FAULTS = [
    ("write", "ENOSPC", b"No space left on device"),
    ("write", "EIO", b"Input/output error"),
    ("fsync", "EIO", b"Input/output error"),
    ("fchmod", "EPERM", b"Operation not permitted"),
    ("rename,renameat,renameat2", "EXDEV", b"Invalid cross-device link"),
    ("rename,renameat,renameat2", "EACCES", b"Permission denied"),
    ("fchown", "EPERM", b"Operation not permitted"),
]


def injected(calls, error, when=1):
    return [
        STRACE,
        "-f",
        "-o",
        "/dev/null",
        "-e",
        "trace=" + calls,
        "-e",
        f"inject={calls}:error={error}:when={when}",
        "--",
    ]


def first_write_to_a_file(log):
    """Which write of the run the log shows (1 for the first) is the first
    that is not into a pipe: a sanitized build's runtime probes memory by
    writing it into a pipe of its own before the tool writes anything."""
    pipes, writes = set(), 0
    with open(log, encoding="ascii", errors="replace") as f:
        for line in f:
            call = strace_log.parse_line(line.rstrip("\n"))
            if call is None:
                continue
            if call.name in ("pipe", "pipe2") and call.value == 0:
                pipes.update(int(fd) for fd in call.args[0].strip("[]").split(","))
            elif call.name == "close":
                # The number may come back as the tool's own file.
                pipes.discard(int(call.args[0]))
            elif call.name == "write":
                writes += 1
                if int(call.args[0]) not in pipes:
                    return writes
    raise AssertionError(f"{log}: no write into a file")


def first_write_of(args):
    """first_write_to_a_file of a traced run of launcher-bundle with `args`,
    which must succeed."""
    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "trace")
        prefix = [STRACE, "-o", log, "-e", "trace=write,pipe,pipe2,close", "--"]
        done = run_tool(*args, prefix=prefix, env=traced_environment())
        if done.returncode != 0:
            raise AssertionError(done)
        return first_write_to_a_file(log)


class InjectedFaultTest(unittest.TestCase):
    def setUp(self):
        if STRACE is None:
            self.skipTest(missing_tool("strace", "strace"))

    def test_retarget_fails_cleanly(self):
        for calls, error, words in FAULTS:
            with self.subTest(calls, error=error):
                ws = Workspace(self)
                ws.create()
                if calls == "fchown":
                    # fchown is only called by root, to keep another owner.
                    if os.geteuid() != 0:
                        self.skipTest("needs root")
                    os.chown(ws.launcher_target, 65534, 65534)
                when = 1
                if calls == "write":
                    dry = Workspace(self)
                    dry.create()
                    when = first_write_of(("retarget", dry.app, dry.path(b"prog-b")))
                before = ws.resources_snapshot()
                result = run_tool(
                    "retarget",
                    ws.app,
                    ws.path(b"prog-b"),
                    prefix=injected(calls, error, when),
                    env=traced_environment(),
                )
                self.assertEqual(result.returncode, 74, result)
                self.assertIn(words, result.stderr)
                self.assertTrue(result.stderr.startswith(b"launcher-bundle: cannot "), result.stderr)
                self.assertEqual(ws.resources_snapshot(), before)

    def test_create_fails_without_leaving_a_bundle(self):
        for calls, error, words in FAULTS[:3]:
            with self.subTest(calls, error=error):
                ws = Workspace(self)
                create = ("create", ws.app, "--program-dir", ws.path(b"prog-a"), "--launcher", LAUNCHER)
                when = 1
                if calls == "write":
                    when = first_write_of(("create", ws.path(b"Dry.app"), *create[2:]))
                    shutil.rmtree(ws.path(b"Dry.app"))
                before = sorted(os.listdir(ws.root))
                result = run_tool(*create, prefix=injected(calls, error, when), env=traced_environment())
                self.assertEqual(result.returncode, 74, result)
                self.assertIn(words, result.stderr)
                self.assertEqual(sorted(os.listdir(ws.root)), before)


# The calls that make up a replacement of launcher-target, and the signals it
# holds while its temporary file exists.
REPLACEMENT_CALLS = (
    "rt_sigprocmask,openat,write,fchmod,fchown,fsync,fdatasync,close,rename,renameat,renameat2,unlinkat"
)
HELD_SIGNALS = "[HUP INT QUIT TERM]"
NEW_FILE_FLAGS = {"O_WRONLY", "O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_CLOEXEC"}
OWNER = (65534, 4242)  # an owner and a group that differ, so that a mix-up shows


def traced(log, *options):
    return [STRACE, "-xx", "-o", log, "-e", "trace=" + REPLACEMENT_CALLS, *options, "--"]


def name_of(arg):
    return strace_log.decode_string(arg)


class Replacement:
    """The replacement as the strace log shows it: the temporary file's
    openat, its descriptor and name, and the index of each call."""

    def __init__(self, log):
        self.process = strace_log.read_process(log, 0)
        self.calls = self.process.calls
        with open(log, encoding="ascii", errors="replace") as f:
            self.lines = [l.rstrip("\n") for l in f]
        creating = [i for i, c in enumerate(self.calls) if c.name == "openat" and "O_CREAT" in c.args[2]]
        if len(creating) != 1:
            raise AssertionError(
                f"expected one openat that creates a file: {[self.calls[i].line for i in creating]}"
            )
        self.create_at = creating[0]
        self.create = self.calls[self.create_at]
        self.dir_fd = self.create.args[0]
        self.name = name_of(self.create.args[1])
        self.fd = str(self.create.value)

    def index(self, name, *args, after=None):
        """The first call `name` from `after` on whose leading arguments are `args`."""
        start = self.create_at if after is None else after
        for i in range(start, len(self.calls)):
            c = self.calls[i]
            if c.name == name and c.args[: len(args)] == list(args):
                return i
        raise AssertionError(
            f"no {name}({', '.join(args)}) after call {start}: "
            + "\n".join(c.line for c in self.calls[start:])
        )

    def masks(self, how):
        return [i for i, c in enumerate(self.calls) if c.name == "rt_sigprocmask" and c.args[0] == how]

    def line_of_signal(self, signal_name):
        """Where the signal was delivered: the number of calls logged before it."""
        calls = 0
        for line in self.lines:
            if line.startswith(f"--- {signal_name} "):
                return calls
            if strace_log.parse_line(line) is not None:
                calls += 1
        return None


def traced_retarget(ws, *options):
    """A retarget of `ws`'s bundle to prog-b under strace with `options`
    (a fault injected): the tool's result and its replacement as logged."""
    log = ws.path(b"trace")
    result = run_tool(
        "retarget", ws.app, ws.path(b"prog-b"), prefix=traced(log, *options), env=traced_environment()
    )
    return result, Replacement(log)


class MechanismTest(unittest.TestCase):
    """What makes a retarget atomic, as the calls show it, and the one failure
    that comes after the rename."""

    def setUp(self):
        if STRACE is None:
            self.skipTest(missing_tool("strace", "strace"))

    def test_calls_of_a_replacement_in_their_order(self):
        ws = Workspace(self)
        ws.create()
        as_root = os.geteuid() == 0
        if as_root:
            os.chown(ws.launcher_target, *OWNER)
        result, r = traced_retarget(ws)
        self.assertEqual(result.returncode, 0, result)

        # Created exclusively, following no link, in Resources' own descriptor,
        # under a name of its own, readable by nobody else while it is written.
        self.assertEqual(set(r.create.args[2].split("|")), NEW_FILE_FLAGS, r.create.line)
        self.assertNotEqual(r.dir_fd, "AT_FDCWD", r.create.line)
        self.assertEqual(r.create.args[3], "0600", r.create.line)
        self.assertTrue(r.name.startswith(b".launcher-target.") and b"/" not in r.name, r.name)

        written = r.index("write", r.fd)
        mode = r.index("fchmod", r.fd, "0644")
        synced = r.index("fsync", r.fd, after=mode)
        closed = r.index("close", r.fd, after=synced)
        renamed = r.index("renameat", r.dir_fd, r.create.args[1], r.dir_fd, after=closed)
        self.assertEqual(name_of(r.calls[renamed].args[3]), b"launcher-target")
        dir_synced = r.index("fsync", r.dir_fd, after=renamed)
        self.assertLess(written, mode)
        if as_root:
            owned = r.index("fchown", r.fd, str(OWNER[0]), str(OWNER[1]))
            self.assertLess(owned, synced, "the owner was given after the sync")
            info = os.stat(ws.launcher_target)
            self.assertEqual((info.st_uid, info.st_gid), OWNER)
        self.assertNotIn("unlinkat", [c.name for c in r.calls[dir_synced:]], "something was removed")
        self.assertEqual(sorted(os.listdir(ws.resources)), [b"launcher-target"])

    def test_failed_directory_sync_after_the_rename(self):
        # The second sync is the directory's: the new file is in place by then
        # and stays, and the tool says so.
        ws = Workspace(self)
        ws.create()
        result, r = traced_retarget(ws, "-e", "inject=fsync:error=EIO:when=2")
        resources = ws.app + b"/Contents/Resources"
        self.assertEqual(result.returncode, 74, result)
        self.assertEqual(
            result.stderr,
            b"launcher-bundle: cannot sync the directory "
            + resources
            + b" to the disk ("
            + resources
            + b"/launcher-target is already replaced): Input/output error\n",
        )
        failed = [c for c in r.calls if c.injected]
        self.assertEqual([(c.name, c.args[0]) for c in failed], [("fsync", r.dir_fd)])
        with open(ws.launcher_target, "rb") as f:
            self.assertEqual(f.read(), ws.path(b"prog-b") + b"\n")
        self.assertEqual(sorted(os.listdir(ws.resources)), [b"launcher-target"])

    def test_an_interrupted_sync_is_made_again(self):
        # A signal that interrupts fsync leaves the file unsynced: the same
        # descriptor is synced again before anything else is done with it.
        ws = Workspace(self)
        ws.create()
        result, r = traced_retarget(ws, "-e", "inject=fsync:error=EINTR:when=1")
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        interrupted = next(i for i, c in enumerate(r.calls) if c.injected)
        self.assertEqual(
            (r.calls[interrupted].name, r.calls[interrupted].args[0], r.calls[interrupted].errno),
            ("fsync", r.fd, "EINTR"),
        )
        again = r.calls[interrupted + 1]
        self.assertEqual((again.name, again.args[0], again.value), ("fsync", r.fd, 0), again.line)
        with open(ws.launcher_target, "rb") as f:
            self.assertEqual(f.read(), ws.path(b"prog-b") + b"\n")


class SignalTest(unittest.TestCase):
    def setUp(self):
        if STRACE is None:
            self.skipTest(missing_tool("strace", "strace"))

    def test_a_signal_during_the_retarget_waits_and_then_ends_the_tool(self):
        # The new file's sync is held up for a second (and fails, in the rows
        # that say so); a signal sent meanwhile must wait until the temporary
        # file is renamed into place or removed, and then end the tool as it
        # would have: killed by that signal, not a status of 0 or 74.
        rows = [
            (sig, fails)
            for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)
            for fails in (False, True)
        ]
        for sig, fails in rows:
            with self.subTest(sig.name, sync_fails=fails):
                ws = Workspace(self)
                ws.create()
                before = ws.resources_snapshot()
                log = ws.path(b"trace")
                fault = "inject=fsync:delay_enter=1000000:when=1" + (":error=EIO" if fails else "")
                status, tool = self.signal_during(ws, traced(log, "-e", fault), sig)
                self.assertIsNotNone(tool, "the retarget never got as far as its temporary file")
                self.assertEqual(os.listdir(ws.resources), [b"launcher-target"])
                if fails:
                    self.assertEqual(ws.resources_snapshot(), before)
                else:
                    with open(ws.launcher_target, "rb") as f:
                        self.assertEqual(f.read(), ws.path(b"prog-b") + b"\n")

                r = Replacement(log)
                self.assertEqual(r.process.end, f"killed by {sig.name}")
                # strace ends the way its tracee did.
                self.assertIn(status, (-sig, 128 + sig))
                masks = [c.line for c in r.calls if c.name == "rt_sigprocmask"]
                held = [i for i in r.masks("SIG_BLOCK") if r.calls[i].args[1] == HELD_SIGNALS]
                restored = r.masks("SIG_SETMASK")
                self.assertTrue(held, f"{HELD_SIGNALS} were never held: {masks}")
                self.assertLess(held[0], r.create_at, "the signals were held only after the file existed")
                gone = (
                    r.index("unlinkat", r.dir_fd, r.create.args[1])
                    if fails
                    else r.index("renameat", r.dir_fd, r.create.args[1])
                )
                self.assertTrue(
                    [i for i in restored if i > gone], "the signals were let go before the file was gone"
                )
                delivered = r.line_of_signal(sig.name)
                self.assertIsNotNone(delivered, f"{sig.name} never reached the tool")
                self.assertGreater(delivered, gone, f"{sig.name} came while the temporary file existed")

    def signal_during(self, ws, prefix, sig):
        """Runs the retarget behind `prefix`, sends `sig` to the tool once its
        temporary file exists; returns strace's status and the tool's pid."""
        command = [*prefix, TOOL, b"retarget", ws.app, ws.path(b"prog-b")]
        # No core file from SIGQUIT, in the tool or in strace.
        tracer = subprocess.Popen(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=traced_environment(),
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)),
        )
        self.addCleanup(tracer.kill)
        tool = None
        deadline = time.monotonic() + 10
        while tool is None and time.monotonic() < deadline:
            temporary = [n for n in os.listdir(ws.resources) if n != b"launcher-target"]
            children = open(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read().split()
            if temporary and children:
                tool = int(children[0])
            time.sleep(0.02)
        if tool is not None:
            os.kill(tool, sig)
        tracer.communicate(timeout=20)
        return tracer.returncode, tool


class ShortWriteTest(unittest.TestCase):
    """A file-size limit below the launcher's size: the write of the launcher
    stops short, and the next one fails. The copy is whole or the create
    fails; never status 0 with half a launcher."""

    def create_under_limit(self, ws, limit, sigxfsz):
        def child_setup():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            signal.signal(signal.SIGXFSZ, sigxfsz)

        return subprocess.run(
            [TOOL, b"create", ws.app, b"--program-dir", ws.path(b"prog-a"), b"--launcher", LAUNCHER],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=20,
            preexec_fn=child_setup,
            restore_signals=False,
        )

    def test_create_past_the_file_size_limit_fails_whole(self):
        limit = os.path.getsize(LAUNCHER) // 2
        # How SIGXFSZ is disposed when the tool starts: either way the tool
        # ignores it, so that the write fails with EFBIG and is cleaned up
        # after, instead of the signal ending it with its assembly beside APP.
        rows = [("ignored by the caller", signal.SIG_IGN), ("at its default", signal.SIG_DFL)]
        for label, disposition in rows:
            with self.subTest(label):
                ws = Workspace(self)
                before = sorted(os.listdir(ws.root))
                result = self.create_under_limit(ws, limit, disposition)
                self.assertNotEqual(result.returncode, 0, result)
                self.assertFalse(
                    os.path.lexists(ws.app), "a bundle with half a launcher has the bundle's name"
                )
                self.assertEqual(result.returncode, 74, result)
                self.assertIn(b"File too large", result.stderr)
                self.assertEqual(sorted(os.listdir(ws.root)), before, "something was left beside APP")


class DescriptorLimitTest(unittest.TestCase):
    """A descriptor limit so low that some open fails, at each step of a
    create in turn: the run ends with the system's own reason (Too many open
    files), never with a story of someone else, and leaves APP whole."""

    def test_every_step_short_of_descriptors_says_so(self):
        ws = Workspace(self)
        ws.create(b"prog-a")
        ended_early = 0
        for limit in range(4, 17):
            with self.subTest(limit=limit):

                def child_setup():
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

                result = subprocess.run(
                    [
                        TOOL,
                        b"create",
                        ws.app,
                        b"--program-dir",
                        ws.path(b"prog-b"),
                        b"--launcher",
                        LAUNCHER,
                        b"--force",
                    ],
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    timeout=20,
                    preexec_fn=child_setup,
                )
                self.assertIn(result.returncode, (0, 74), result)
                if result.returncode == 74:
                    ended_early += 1
                    self.assertTrue(result.stderr.endswith(b": Too many open files\n"), result.stderr)
                    self.assertNotIn(b"someone else", result.stderr)
                self.assertEqual(sorted(os.listdir(ws.root)), [b"Tool.app", b"prog-a", b"prog-b"])
                self.assertIn(ws.launch(), (HAND_OVER_STATUS[b"prog-a"], HAND_OVER_STATUS[b"prog-b"]))
                ws.create(b"prog-a", "--force")
        self.assertGreater(ended_early, 4, "the limits were never low enough to matter")


class FullDiskTest(unittest.TestCase):
    def setUp(self):
        self.mount_point = tempfile.mkdtemp(prefix="launcher-bundle-disk-")
        self.addCleanup(os.rmdir, self.mount_point)
        mount = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", self.mount_point],
            capture_output=True,
            text=True,
        )
        if mount.returncode != 0:
            self.skipTest(f"cannot mount a small tmpfs here (needs root): {mount.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount_point], check=True)

    def test_retarget_on_a_full_disk_fails_cleanly_and_works_once_there_is_room(self):
        ws = Workspace(self, root=self.mount_point)
        # A small stand-in for the launcher: the bundle is only written here.
        small_launcher = ws.path(b"small-launcher")
        with open(small_launcher, "wb") as f:
            f.write(b"\x7fELF stand-in")
        ws.create(b"prog-a", launcher=small_launcher)
        filler = ws.path(b"filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        before = ws.resources_snapshot()
        result = run_tool("retarget", ws.app, ws.path(b"prog-b"))
        self.assertEqual(result.returncode, 74, result)
        self.assertIn(b"No space left on device", result.stderr)
        self.assertEqual(ws.resources_snapshot(), before)

        os.remove(filler)
        result = run_tool("retarget", ws.app, ws.path(b"prog-b"))
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        with open(ws.launcher_target, "rb") as f:
            self.assertEqual(f.read(), ws.path(b"prog-b") + b"\n")


if __name__ == "__main__":
    unittest.main()
