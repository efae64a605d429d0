"""create as an installer runs it: as root in a directory that another user
owns and races, killed at any moment, on a file system without an exchange
call. Nothing outside the bundle changes, APP always names a whole bundle,
what a killed run left is removed by the next, and every refusal says why."""

import atexit
import os
import platform
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from bundles import lay_out_bundle
from ctest_environment import required
from tool_harness import (
    HAND_OVER_STATUS,
    LAUNCHER,
    TOOL,
    Workspace,
    missing_tool,
    run_tool,
    traced_environment,
)

NOBODY = 65534
STRACE = shutil.which("strace")
SETPRIV = shutil.which("setpriv")
# The interpreter running the tests may live where nobody cannot reach.
PYTHON_FOR_NOBODY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
RACE_SECONDS = 60  # a limit; the races take a few seconds
ROOTS_OWN = b"root's own\n"  # what root's files hold where a user must not reach
# Why an old bundle is kept.
MOUNTED_INSIDE = b"another file system is mounted inside it, and what is on that mount is kept"
TOO_DEEP = b"it holds directories more than 64 levels deep, which are kept"

# Every file of a bundle made by create with the harness's defaults.
BUNDLE_FILES = {
    b"Contents",
    b"Contents/Info.plist",
    b"Contents/PkgInfo",
    b"Contents/MacOS",
    b"Contents/MacOS/Tool",
    b"Contents/Resources",
    b"Contents/Resources/launcher-target",
}

# Renames every name of create's that it sees, and every directory inside
# them, and puts a symbolic link to a directory only root may touch in its
# place, or root's own other directory; now and then APP itself. Prints how
# many swaps it made and where root's other directory is.
SWAPPER = r"""
import os, random, sys, time
parent, secret, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
deadline = time.monotonic() + seconds
swaps = turn = 0
decoy = os.path.join(parent, "Decoy")  # where root's own other directory is now
def swap(path):
    global swaps
    try:
        os.rename(path, os.path.join(parent, "moved.%d" % swaps))
        os.symlink(secret, path)
        swaps += 1
    except OSError:
        pass
def put_decoy(path):
    global swaps, decoy
    if path == decoy:
        return
    try:
        os.rename(path, os.path.join(parent, "moved.%d" % swaps))
        os.rename(decoy, path)
        decoy = path
        swaps += 1
    except OSError:
        pass
while time.monotonic() < deadline and not os.path.exists(os.path.join(parent, "stop")):
    if os.path.exists(os.path.join(parent, "pause")):
        continue  # while the user's own create runs
    try:
        names = os.listdir(parent)
    except OSError:
        continue
    for name in names:
        if name.startswith(".Tool.app."):
            turn += 1
            (put_decoy if turn % 3 == 1 else swap)(os.path.join(parent, name))
        if name.startswith(".Tool.app.") or name == "Tool.app":
            for inner in ("Contents/Resources", "Contents/MacOS", "Contents"):
                swap(os.path.join(parent, name, inner))
    if swaps % 7 == 3:
        swap(os.path.join(parent, "Tool.app"))
    # Now and then a pause, so that root's runs get through as well as fail.
    time.sleep(random.uniform(0, 0.003))
print(swaps, decoy)
"""


_REACHABLE = {}


def reachable_by_nobody(path):
    """A copy of the build's `path` that nobody may run: the build tree may
    lie in a directory that only root can enter."""
    if path not in _REACHABLE:
        directory = tempfile.mkdtemp(prefix="launcher-bundle-tools-")
        os.chmod(directory, 0o755)
        atexit.register(shutil.rmtree, directory, True)
        copy = os.path.join(os.fsencode(directory), os.path.basename(path))
        shutil.copy2(path, copy)
        os.chmod(copy, 0o755)
        _REACHABLE[path] = copy
    return _REACHABLE[path]


def as_nobody(command):
    if SETPRIV is None:
        raise unittest.SkipTest(missing_tool("setpriv", "util-linux"))
    command = [reachable_by_nobody(a) if a in (TOOL, LAUNCHER) else a for a in command]
    return [SETPRIV, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--", *command]


def snapshot(root):
    """Every entry under root with its type, mode, owner and bytes."""
    found = {}
    for parent, dirs, files in os.walk(root):
        for name in [""] + dirs + files:
            path = os.path.join(parent, name) if name else parent
            info = os.lstat(path)
            content = None
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            found[os.path.relpath(path, root)] = (info.st_mode, info.st_uid, info.st_gid, content)
    return found


def bundle_files(app):
    """The relative paths under `app`, None when app is no directory."""
    if not os.path.isdir(app) or os.path.islink(app):
        return None
    return {
        os.path.relpath(os.path.join(parent, name), app)
        for parent, dirs, files in os.walk(app)
        for name in dirs + files
    }


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith(b".Tool.app."))


def dead_pid():
    """The pid of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def create_command(ws, program_dir, *extra, app=None):
    return [
        TOOL,
        b"create",
        app or ws.app,
        b"--program-dir",
        ws.path(program_dir),
        b"--launcher",
        LAUNCHER,
        *extra,
    ]


def run_create(ws, program_dir, *extra, app=None, **options):
    """create_command through run_tool (`options`: its prefix, env, umask);
    the CompletedProcess."""
    return run_tool(*create_command(ws, program_dir, *extra, app=app)[1:], **options)


def run_as_nobody(command):
    """`command` run as nobody; the CompletedProcess."""
    return subprocess.run(as_nobody(command), capture_output=True, stdin=subprocess.DEVNULL, timeout=20)


def kept_as(ws, old, why):
    """What create says when the new bundle is in place but the old one,
    OLD in APP's directory, stays for `why`."""
    return (
        b'launcher-bundle: the new bundle is at "'
        + ws.app
        + b'", but the old one could not be removed and is kept as "'
        + ws.path(old)
        + b'": '
        + why
        + b"\n"
    )


def write_file(path, content, mode=0o644):
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)


def lay_tree(base, entries):
    """BASE and `entries` below it: (relative path, the bytes of a file or
    None for a directory, its mode) each. The modes are set last, deepest
    first, so that a directory closed to others is still filled."""
    os.makedirs(base, exist_ok=True)
    for relative, content, mode in entries:
        path = os.path.join(base, relative)
        if content is None:
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write_file(path, content, mode)
    for relative, _, mode in reversed(entries):
        os.chmod(os.path.join(base, relative), mode)


def nobodys_directory(path):
    """A new directory at `path` that nobody owns; `path`."""
    os.mkdir(path)
    os.chown(path, NOBODY, NOBODY)
    return path


def traced(calls, *injections, paths=()):
    """strace failing the calls it is told to, only on `paths` when given,
    keeping no log."""
    if STRACE is None:
        raise unittest.SkipTest(missing_tool("strace", "strace"))
    command = [STRACE, "-f", "-o", "/dev/null"]
    for path in paths:
        command += ["-P", path]
    command += ["-e", "trace=" + calls]
    for injection in injections:
        command += ["-e", "inject=" + injection]
    return command + ["--"]


def target_of(ws):
    with open(ws.launcher_target, "rb") as f:
        return f.read()


# The numbers of the calls a test holds the tool in, for the machines whose
# numbers differ (arm64 has no renameat: its C library renames with renameat2).
CALL_NUMBERS = {
    "x86_64": {"openat": 257, "renameat": 264, "renameat2": 316, "fsync": 74},
    "aarch64": {"openat": 56, "renameat2": 276, "fsync": 82},
}


def held(*injections, command, paths=()):
    """`command` under strace, which holds it at the calls that `injections`
    delay (on `paths` only, when given); the Popen."""
    calls = sorted({injection.split(":", 1)[0] for injection in injections})
    return subprocess.Popen(
        traced(",".join(calls), *injections, paths=paths) + command,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=traced_environment(),
    )


def descendants(pid):
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue
        for child in children:
            found += [child] + descendants(child)
    return found


def string_at(pid, address):
    """The C string at `address` in process `pid`."""
    with open(f"/proc/{pid}/mem", "rb") as mem:
        mem.seek(address)
        return mem.read(4096).split(b"\0", 1)[0]


def descriptor_path(pid, fd):
    try:
        return os.readlink(b"/proc/%d/fd/%d" % (pid, fd))
    except OSError:
        return None


def wait_until_held_in(tracer, call, matches=lambda pid, args: True, seconds=20):
    """Waits until strace holds a process below `tracer` at the entry of
    `call`, with arguments (six integers) for which `matches(pid, args)` is
    true; returns (pid, args)."""
    number = CALL_NUMBERS.get(platform.machine(), {}).get(call)
    if number is None:
        raise unittest.SkipTest(f"no number of {call} for {platform.machine()}")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if tracer.poll() is not None:
            raise AssertionError(f"the tool ended before it made {call}: {tracer.communicate()}")
        for pid in descendants(tracer.pid):
            try:
                with open(f"/proc/{pid}/syscall") as f:
                    fields = f.read().split()
            except OSError:
                continue
            if len(fields) >= 7 and fields[0] == str(number):
                args = [int(field, 16) for field in fields[1:7]]
                try:
                    if matches(pid, args):
                        return pid, args
                except OSError:
                    continue
        time.sleep(0.002)
    raise AssertionError(f"the tool was never held in {call}: {end_traced(tracer)}")


def end_traced(tracer):
    """Kills what runs under strace, then strace: a process strace lets go
    of would sit on where it waits."""
    for pid in descendants(tracer.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    tracer.kill()
    return tracer.communicate()


def end_traced_if_running(tracer):
    if tracer.poll() is None:
        end_traced(tracer)


def unmount_below(root):
    """Unmounts whatever is mounted at or below `root`, deepest first, wherever
    a rename has taken it."""
    root = os.path.realpath(os.fsdecode(root))
    with open("/proc/self/mountinfo") as f:
        points = [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4]) for line in f]
    for point in sorted((p for p in points if p == root or p.startswith(root + "/")), key=len, reverse=True):
        subprocess.run(["umount", "-l", point], capture_output=True)


def mount_tmpfs(test, ws, path):
    """A small file system of its own at `path`, holding a file; unmounted
    when the test ends, however it ends."""
    os.makedirs(path, exist_ok=True)
    test.addCleanup(unmount_below, ws.root)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", path], check=True)
    with open(os.path.join(path, b"on-the-mount"), "wb") as f:
        f.write(b"not the bundle's\n")


@unittest.skipIf(os.geteuid() != 0, "needs root, to race another user")
class SwappingUserTest(unittest.TestCase):
    def test_root_touches_nothing_outside_the_bundle_while_the_owner_swaps_names(self):
        top = tempfile.mkdtemp(prefix="launcher-bundle-race-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o755)
        ws = Workspace(self, root=top)
        parent = nobodys_directory(ws.path(b"apps"))
        ws.app = os.path.join(parent, b"Tool.app")
        secret = ws.path(b"secret")
        lay_tree(
            secret,
            [
                (b".", None, 0o711),  # nobody may pass through, not read or write
                (b"keep", ROOTS_OWN, 0o600),
                (b"inner", None, 0o700),
                (b"inner/deep", ROOTS_OWN, 0o600),
            ],
        )
        before = snapshot(secret)
        # A directory of root's beside the bundle, which the owner of the
        # directory may rename but not change.
        decoy = os.path.join(parent, b"Decoy")
        os.mkdir(decoy)
        write_file(os.path.join(decoy, b"decoy-marker"), ROOTS_OWN)

        swapper = subprocess.Popen(
            as_nobody([PYTHON_FOR_NOBODY, "-c", SWAPPER, parent, secret, str(RACE_SECONDS)]),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.addCleanup(swapper.kill)
        deadline = time.monotonic() + RACE_SECONDS / 2
        statuses = []
        for i in range(400):
            # Enough rounds that root got through now and then.
            if time.monotonic() > deadline or (i >= 150 and statuses.count(0) >= 5):
                break
            program_dir = b"prog-a" if i % 2 else b"prog-b"
            # An old bundle of the user's, whose insides the user may swap
            # while root removes it.
            pause = os.path.join(parent, b"pause")
            with open(pause, "wb"):
                pass
            run_as_nobody(create_command(ws, program_dir, b"--force"))
            os.remove(pause)
            result = run_create(ws, program_dir, b"--force")
            statuses.append(result.returncode)
            self.assertIn(result.returncode, (0, 73, 74), result)
        with open(os.path.join(parent, b"stop"), "wb"):
            pass
        out, err = swapper.communicate(timeout=RACE_SECONDS)
        self.assertEqual(swapper.returncode, 0, err)
        # The race was on: names were swapped, and root's runs both failed
        # and got through.
        swaps, decoy_now = out.split()
        self.assertGreater(int(swaps), 10, err)
        self.assertIn(0, statuses)
        self.assertEqual(snapshot(secret), before)
        # Root's other directory was moved about, but nothing of it removed.
        markers = [
            os.path.join(p, n) for p, _, files in os.walk(parent) for n in files if n == b"decoy-marker"
        ]
        self.assertEqual(len(markers), 1, (markers, decoy_now))
        self.assertNotEqual(os.fsencode(decoy_now), decoy, "root's other directory was never moved")

    def test_every_change_goes_through_a_descriptor_that_follows_no_link(self):
        if STRACE is None:
            self.skipTest(missing_tool("strace", "strace"))
        ws = Workspace(self)
        ws.create(b"prog-a")
        log = os.path.join(ws.root, b"calls")
        result = subprocess.run(
            [
                STRACE,
                "-f",
                "-o",
                log,
                "-e",
                "trace=%file,%desc,rt_sigprocmask",
                "--",
                *create_command(ws, b"prog-b", b"--force"),
            ],
            capture_output=True,
            stdin=subprocess.DEVNULL,
            timeout=20,
            env=traced_environment(),
        )
        self.assertEqual(result.returncode, 0, result)
        with open(log, "rb") as f:
            calls = [line.split(b" ", 1)[1].strip() for line in f]
        # From holding the signals until letting them go, create works in
        # the directory of APP and below: everything that can change a name
        # or a mode there is relative to an open directory.
        held = next(
            i for i, c in enumerate(calls) if c.startswith(b"rt_sigprocmask(SIG_BLOCK, [HUP INT QUIT TERM]")
        )
        released = max(i for i, c in enumerate(calls) if c.startswith(b"rt_sigprocmask(SIG_SETMASK"))
        inside = calls[held + 1 : released]
        by_path = (
            b"open(",
            b"creat(",
            b"mkdir(",
            b"rmdir(",
            b"unlink(",
            b"rename(",
            b"chmod(",
            b"chown(",
            b"lchown(",
            b"link(",
            b"symlink(",
            b"truncate(",
            b"utimes(",
            b"utime(",
        )
        at_calls = (
            b"openat(",
            b"mkdirat(",
            b"unlinkat(",
            b"renameat(",
            b"renameat2(",
            b"fchmodat(",
            b"fchownat(",
            b"linkat(",
            b"symlinkat(",
            b"utimensat(",
        )
        self.assertTrue(any(c.startswith(b"mkdirat(") for c in inside), inside)
        for call in inside:
            with self.subTest(call=call):
                self.assertFalse(call.startswith(by_path), call)
                if call.startswith(at_calls):
                    self.assertFalse(call.split(b"(", 1)[1].startswith(b"AT_FDCWD"), call)
                if call.startswith(b"openat("):
                    self.assertIn(b"O_NOFOLLOW", call)
                    if b"O_CREAT" in call:
                        self.assertIn(b"O_EXCL", call)
        self.assertTrue(any(c.startswith(b"renameat2(") and b"RENAME_EXCHANGE" in c for c in inside), inside)
        made = [i for i, c in enumerate(calls) if c.startswith((b"mkdirat(", b"unlinkat(", b"renameat"))]
        self.assertLess(held, min(made), calls)
        self.assertGreater(released, max(made), calls)

    def test_root_retargets_only_the_bundle_the_owner_of_the_directory_may_point_at(self):
        ws = Workspace(self)
        ws.create(b"prog-a")  # root's bundle, outside the user's directory
        before = snapshot(ws.app)
        parent = nobodys_directory(ws.path(b"apps"))
        hers = os.path.join(parent, b"Tool.app")
        made = run_as_nobody(create_command(ws, b"prog-a", app=hers))
        self.assertEqual(made.returncode, 0, made)
        # She keeps swapping her own bundle and her link to root's under one name.
        swapper_code = r"""
import os, sys, time
parent, target, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
app, real, link = (os.path.join(parent, n) for n in ("Tool.app", "real", "link"))
os.symlink(target, link)
deadline = time.monotonic() + seconds
swaps = 0
while time.monotonic() < deadline and not os.path.exists(os.path.join(parent, "stop")):
    for a, b in ((app, real), (link, app), (app, link), (real, app)):
        try:
            os.rename(a, b)
            swaps += 1
        except OSError:
            pass
print(swaps)
"""
        swapper = subprocess.Popen(
            as_nobody([PYTHON_FOR_NOBODY, "-c", swapper_code, parent, ws.app, str(RACE_SECONDS)]),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.addCleanup(swapper.kill)
        statuses = []
        deadline = time.monotonic() + RACE_SECONDS / 2
        while len(statuses) < 150 and time.monotonic() < deadline:
            result = run_tool("retarget", hers, ws.path(b"prog-b"))
            statuses.append(result.returncode)
        with open(os.path.join(parent, b"stop"), "wb"):
            pass
        out, err = swapper.communicate(timeout=RACE_SECONDS)
        self.assertGreater(int(out or 0), 20, err)
        # Her bundle was retargeted now and then, the link refused, and
        # root's bundle never touched.
        self.assertIn(0, statuses)
        self.assertEqual(snapshot(ws.app), before)


class ForcedCreateTest(unittest.TestCase):
    def test_launches_during_forced_creates_always_hand_over(self):
        ws = Workspace(self)
        ws.create(b"prog-a")
        deadline = time.monotonic() + RACE_SECONDS
        done = threading.Event()
        failures = []

        def recreate():
            try:
                for i in range(150):
                    if time.monotonic() > deadline:
                        break
                    result = subprocess.run(
                        create_command(ws, b"prog-b" if i % 2 == 0 else b"prog-a", b"--force"),
                        capture_output=True,
                        stdin=subprocess.DEVNULL,
                        timeout=20,
                    )
                    if result.returncode != 0:
                        failures.append(result)
            finally:
                done.set()

        def launch(_):
            return None if done.is_set() or time.monotonic() > deadline else ws.launch()

        creator = threading.Thread(target=recreate)
        creator.start()
        with ThreadPoolExecutor(max_workers=6) as pool:
            statuses = list(pool.map(launch, range(1500)))
        creator.join()
        self.assertEqual(failures, [])
        counts = {status: statuses.count(status) for status in set(statuses) if status is not None}
        # 1 would be the dialog; 217 the report; 126 or 127 a failed exec.
        self.assertEqual(set(counts), set(HAND_OVER_STATUS.values()), counts)
        self.assertEqual(leftovers(ws.root), [])

    def test_a_killed_create_leaves_a_whole_bundle_and_the_next_run_cleans_up(self):
        for sig in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                ws = Workspace(self)
                ws.create(b"prog-a")
                rng = random.Random(sig)
                interrupted = 0
                for i in range(60):
                    tool = subprocess.Popen(
                        create_command(ws, b"prog-b" if i % 2 == 0 else b"prog-a", b"--force"),
                        stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL,
                    )
                    time.sleep(rng.uniform(0, 0.015))
                    tool.send_signal(sig)
                    tool.wait(timeout=20)
                    interrupted += tool.returncode == -sig
                    self.assertEqual(bundle_files(ws.app), BUNDLE_FILES, f"round {i}")
                    self.assertIn(target_of(ws), (ws.path(b"prog-a") + b"\n", ws.path(b"prog-b") + b"\n"))
                    if sig == signal.SIGTERM:
                        # Held until the run is over: it leaves nothing behind.
                        self.assertEqual(leftovers(ws.root), [], f"round {i}")
                self.assertGreater(interrupted, 0, "no run was interrupted")
                ws.create(b"prog-b", "--force")
                self.assertEqual(leftovers(ws.root), [])
                self.assertEqual(ws.launch(), HAND_OVER_STATUS[b"prog-b"])

    def test_without_an_exchange_the_two_renames_replace_or_put_the_old_bundle_back(self):
        # (injected faults, status, words, launcher-target afterwards)
        no_exchange = "renameat2:error=EINVAL:when=1"
        rows = [
            ("exchange refused", [no_exchange], 0, b"", b"prog-b"),
            (
                "second rename fails",
                [no_exchange, "renameat:error=EIO:when=2"],
                74,
                b"launcher-bundle: cannot rename the new bundle to ",
                b"prog-a",
            ),
            (
                "moving aside fails",
                [no_exchange, "renameat:error=EACCES:when=1"],
                74,
                b"launcher-bundle: cannot move the existing ",
                b"prog-a",
            ),
            (
                "exchange fails otherwise",
                ["renameat2:error=EIO:when=1"],
                74,
                b"launcher-bundle: cannot put the new bundle in place of ",
                b"prog-a",
            ),
        ]
        for label, injections, status, words, program_dir in rows:
            with self.subTest(label):
                ws = Workspace(self)
                ws.create(b"prog-a")
                result = run_create(
                    ws,
                    b"prog-b",
                    b"--force",
                    prefix=traced("renameat,renameat2", *injections),
                    env=traced_environment(),
                )
                self.assertEqual(result.returncode, status, result)
                self.assertTrue(result.stderr.startswith(words), result.stderr)
                self.assertEqual(bundle_files(ws.app), BUNDLE_FILES)
                self.assertEqual(target_of(ws), ws.path(program_dir) + b"\n")
                self.assertEqual(leftovers(ws.root), [])

    def test_only_the_old_bundle_is_removed_whatever_is_renamed_to_its_name(self):
        if STRACE is None:
            self.skipTest(missing_tool("strace", "strace"))
        ws = Workspace(self)
        ws.create(b"prog-a")
        other = ws.path(b"Other.app")
        lay_tree(other, [(b"Contents/keep", b"another bundle\n", 0o644)])
        # The exchange is held up on its way back, and meanwhile whoever may
        # write the directory renames the old bundle away and another
        # directory to its name.
        tool = held("renameat2:delay_exit=1000000:when=1", command=create_command(ws, b"prog-b", b"--force"))
        self.addCleanup(tool.kill)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            names = leftovers(ws.root)
            if names and target_of(ws) == ws.path(b"prog-b") + b"\n":
                break
            time.sleep(0.01)
        self.assertEqual(len(names), 1, names)
        os.rename(ws.path(names[0]), ws.path(b"moved-away"))
        os.rename(other, ws.path(names[0]))
        _, err = tool.communicate(timeout=20)
        self.assertEqual(tool.returncode, 74, err)
        self.assertIn(b"but the old one could not be removed and is kept as", err)
        with open(os.path.join(ws.path(names[0]), b"Contents", b"keep"), "rb") as f:
            self.assertEqual(f.read(), b"another bundle\n")
        self.assertEqual(bundle_files(ws.path(b"moved-away")), BUNDLE_FILES)

    def test_a_directory_swapped_in_for_the_assembly_is_never_put_at_app(self):
        if STRACE is None:
            self.skipTest(missing_tool("strace", "strace"))

        def syncing_the_assembly(ws):
            def matches(pid, args):
                path = descriptor_path(pid, args[0])
                return (
                    path is not None
                    and os.path.dirname(path) == ws.root
                    and os.path.basename(path).startswith(b".Tool.app.new.")
                )

            return matches

        # (label, an old bundle at APP, the call the tool is held in while
        # whoever may write the directory swaps another directory in under
        # the assembly's name, what the refusal says after the name)
        rows = [
            (
                "before its name is checked, with no APP",
                False,
                "fsync:delay_enter=500000",
                syncing_the_assembly,
                b" meanwhile",
            ),
            (
                "after its name is checked, as it is exchanged with APP",
                True,
                "renameat2:delay_enter=1000000:when=1",
                lambda ws: lambda pid, args: True,
                b' meanwhile, and "%s" was left as it was',
            ),
        ]
        for label, replacing, injection, matcher, said in rows:
            with self.subTest(label):
                ws = Workspace(self)
                if replacing:
                    ws.create(b"prog-a")
                tool = held(
                    injection, command=create_command(ws, b"prog-b", *([b"--force"] if replacing else []))
                )
                self.addCleanup(end_traced_if_running, tool)
                wait_until_held_in(tool, injection.split(":")[0], matcher(ws))
                names = leftovers(ws.root)
                self.assertEqual(len(names), 1, names)
                assembly = ws.path(names[0])
                os.rename(assembly, ws.path(b"moved"))
                os.mkdir(assembly)
                write_file(os.path.join(assembly, b"theirs"), b"another directory\n")
                _, err = tool.communicate(timeout=60)
                self.assertEqual(tool.returncode, 74, err)
                self.assertTrue(err.startswith(b"launcher-bundle: cannot put the new bundle in place"), err)
                self.assertIn(b'"' + assembly + b'"' + (said % ws.app if b"%s" in said else said), err)
                # The other directory is back under its name, and APP is as it was.
                self.assertEqual(bundle_files(assembly), {b"theirs"})
                if replacing:
                    self.assertEqual(bundle_files(ws.app), BUNDLE_FILES)
                    self.assertEqual(target_of(ws), ws.path(b"prog-a") + b"\n")
                else:
                    self.assertFalse(os.path.lexists(ws.app))

    def test_an_app_made_meanwhile_is_kept_without_force(self):
        if STRACE is None:
            self.skipTest(missing_tool("strace", "strace"))
        # (label, injections, the call in which APP is made) Where the file
        # system cannot refuse to replace, the plain rename that is left
        # replaces an empty directory unseen, but fails on one that holds
        # something (ENOTEMPTY).
        rows = [
            ("the rename that does not replace", ["renameat2:delay_enter=500000:when=1"], "renameat2"),
            (
                "the plain rename of a file system without it",
                ["renameat2:error=EINVAL:when=1", "renameat:delay_enter=500000:when=1"],
                "renameat",
            ),
        ]
        for label, injections, call in rows:
            with self.subTest(label):
                ws = Workspace(self)
                tool = held(*injections, command=create_command(ws, b"prog-b"))
                self.addCleanup(end_traced_if_running, tool)
                wait_until_held_in(tool, call)
                os.mkdir(ws.app)
                write_file(os.path.join(ws.app, b"theirs"), b"made meanwhile\n")
                _, err = tool.communicate(timeout=60)
                self.assertEqual(
                    (tool.returncode, err),
                    (
                        73,
                        b'launcher-bundle: "'
                        + ws.app
                        + b'" was made by someone else meanwhile: give --force to replace it.\n',
                    ),
                )
                self.assertEqual(bundle_files(ws.app), {b"theirs"})
                self.assertEqual(leftovers(ws.root), [])

    def test_an_old_bundle_that_cannot_be_removed_fails_the_run_and_says_where_it_is(self):
        ws = Workspace(self)
        ws.create(b"prog-a")
        result = run_create(
            ws,
            b"prog-b",
            b"--force",
            prefix=traced("unlinkat", "unlinkat:error=EIO:when=1+"),
            env=traced_environment(),
        )
        self.assertEqual(result.returncode, 74, result)
        kept = leftovers(ws.root)
        self.assertEqual(len(kept), 1, kept)
        self.assertEqual(result.stderr, kept_as(ws, kept[0], b"Input/output error"))
        self.assertEqual(target_of(ws), ws.path(b"prog-b") + b"\n")
        # What this run kept, a later one removes: its process is gone.
        ws.create(b"prog-a", "--force")
        self.assertEqual(leftovers(ws.root), [])

    def test_a_dangling_link_as_app_exists_and_force_replaces_the_link_only(self):
        ws = Workspace(self)
        nowhere = ws.path(b"nowhere")
        os.symlink(nowhere, ws.app)
        result = run_create(ws, b"prog-a")
        self.assertEqual(result.returncode, 73, result)
        self.assertEqual(
            result.stderr, b'launcher-bundle: "' + ws.app + b'" exists: give --force to replace it.\n'
        )
        ws.create(b"prog-a", "--force")
        self.assertEqual(bundle_files(ws.app), BUNDLE_FILES)
        self.assertFalse(os.path.lexists(nowhere))


def as_nobody_in_python(code, *args):
    """Runs `code` as nobody; fails the test unless it ends well."""
    result = run_as_nobody([PYTHON_FOR_NOBODY, "-c", code, *args])
    if result.returncode != 0:
        raise AssertionError(f"nobody's step failed: {result!r}")


@unittest.skipIf(os.geteuid() != 0, "needs root, to act as another user")
class HostileInputTest(unittest.TestCase):
    def test_an_input_reached_through_another_users_link_is_refused_and_never_read(self):
        ws = Workspace(self)
        # Root's secret, below a directory only root may enter.
        vault = ws.path(b"vault")
        lay_tree(vault, [(b".", None, 0o700), (b"secret", b"root-only secret\n", 0o600)])
        secret = os.path.join(vault, b"secret")
        home = nobodys_directory(ws.path(b"home"))
        # The user links each input and a directory to root's secret.
        as_nobody_in_python(
            "import os, sys\n"
            "home, vault, secret = sys.argv[1:4]\n"
            "for name in ('launcher', 'icon.icns', 'extra.plist'):\n"
            "    os.symlink(secret, os.path.join(home, name))\n"
            "os.symlink(vault, os.path.join(home, 'dir'))\n",
            home,
            vault,
            secret,
        )
        # A link of root's own, in a directory that nobody else may write, is followed.
        os.symlink(LAUNCHER, ws.path(b"roots-launcher"))
        of_nobody = b" is a symbolic link of user 65534's, which chooses the file that is read: give the file's own path."
        # (the input as given, the refusal's start, the link it names)
        rows = [
            (
                [b"--launcher", os.path.join(home, b"launcher")],
                b'the launcher "%s"' % os.path.join(home, b"launcher"),
                os.path.join(home, b"launcher"),
            ),
            (
                [b"--launcher", os.path.join(home, b"dir/secret")],
                b'the launcher "%s"' % os.path.join(home, b"dir/secret"),
                os.path.join(home, b"dir"),
            ),
            (
                [b"--icon", os.path.join(home, b"icon.icns")],
                b'the icon "%s"' % os.path.join(home, b"icon.icns"),
                os.path.join(home, b"icon.icns"),
            ),
            (
                [b"--info-plist-extra", os.path.join(home, b"extra.plist")],
                b'the Info.plist extra file "%s"' % os.path.join(home, b"extra.plist"),
                os.path.join(home, b"extra.plist"),
            ),
            (
                [b"--info-plist-extra", os.path.join(home, b"dir/secret")],
                b'the Info.plist extra file "%s"' % os.path.join(home, b"dir/secret"),
                os.path.join(home, b"dir"),
            ),
        ]
        for given, start, link in rows:
            with self.subTest(given):
                command = [TOOL, b"create", ws.app, b"--program-dir", ws.path(b"prog-a")]
                if given[0] != b"--launcher":
                    command += [b"--launcher", LAUNCHER]
                result = subprocess.run(
                    command + given, capture_output=True, stdin=subprocess.DEVNULL, timeout=20
                )
                self.assertEqual(
                    (result.returncode, result.stderr),
                    (66, b"launcher-bundle: " + start + b' is refused: "' + link + b'"' + of_nobody + b"\n"),
                )
                self.assertFalse(os.path.lexists(ws.app))
                self.assertEqual(leftovers(ws.root), [])
        result = run_tool(
            "create", ws.app, "--program-dir", ws.path(b"prog-a"), "--launcher", ws.path(b"roots-launcher")
        )
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        with open(ws.executable(), "rb") as f, open(LAUNCHER, "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_an_input_larger_than_what_it_is_is_refused_before_it_is_read(self):
        # Each input a sparse file of 1 GiB (4 KiB on disk) that the user
        # made in his own tree: refused by its size, with its name and the
        # limit, and not one byte of it read (strace logs each read of it).
        if STRACE is None:
            self.skipTest(missing_tool("strace", "strace"))
        ws = Workspace(self)
        home = nobodys_directory(ws.path(b"home"))
        as_nobody_in_python(
            "import os, sys\n"
            "for name in ('launcher', 'icon.icns', 'extra.plist'):\n"
            "    with open(os.path.join(sys.argv[1], name), 'wb') as f:\n"
            "        f.truncate(1 << 30)\n",
            home,
        )
        log = ws.path(b"reads")
        # (option, file, its name in the refusal, the limit)
        rows = [
            (b"--launcher", b"launcher", b"a launcher", b"32 MiB"),
            (b"--icon", b"icon.icns", b"an icon", b"16 MiB"),
            (b"--info-plist-extra", b"extra.plist", b"an Info.plist extra file", b"64 KiB"),
        ]
        for option, name, what, limit in rows:
            with self.subTest(option):
                given = os.path.join(home, name)
                command = [TOOL, b"create", ws.app, b"--program-dir", ws.path(b"prog-a")]
                if option != b"--launcher":
                    command += [b"--launcher", LAUNCHER]
                result = subprocess.run(
                    [
                        STRACE,
                        b"-f",
                        b"-o",
                        log,
                        b"-P",
                        given,
                        b"-e",
                        b"trace=read,pread64,mmap",
                        *command,
                        option,
                        given,
                    ],
                    capture_output=True,
                    stdin=subprocess.DEVNULL,
                    timeout=20,
                    env=traced_environment(),
                )
                self.assertEqual(
                    (result.returncode, result.stderr),
                    (
                        65,
                        b'launcher-bundle: the %s "%s" is refused: it is 1073741824 bytes, more than the %s %s may have.\n'
                        % (what.split(b" ", 1)[1], given, limit, what),
                    ),
                )
                with open(log, "rb") as f:
                    self.assertEqual([l for l in f.read().splitlines() if b"(" in l], [])
                self.assertFalse(os.path.lexists(ws.app))
                self.assertEqual(leftovers(ws.root), [])


@unittest.skipIf(os.geteuid() != 0, "needs root, to act as another user")
class ForceReplacesTheSameApplicationTest(unittest.TestCase):
    def test_a_group_member_cannot_have_root_remove_what_he_could_only_rename(self):
        # A shared directory that others may write, without the sticky bit:
        # anyone may rename anything of root's there to APP.
        only = (
            b". --force replaces only a bundle with the same CFBundleIdentifier, an empty directory or a "
            b"symbolic link: remove it yourself if it is to go, or give another APP.\n"
        )

        def roots_tree(path):
            lay_tree(path, [(relative, ROOTS_OWN, 0o644) for relative in (b"one", b"two", b"inner/three")])

        def other_application(path, identifier="com.example.other"):
            result = run_tool(
                "create",
                path,
                "--program-dir",
                ws.path(b"prog-a"),
                "--launcher",
                LAUNCHER,
                "--identifier",
                identifier,
            )
            self.assertEqual(result.returncode, 0, result)

        def identifier_in_a_nested_dictionary(path):
            other_application(path)
            plist = os.path.join(path, b"Contents", b"Info.plist")
            with open(plist, "rb") as f:
                text = f.read()
            write_file(
                plist,
                text.replace(
                    b"<dict>\n",
                    b"<dict>\n\t<key>Nested</key>\n\t<dict>\n\t\t<key>"
                    b"CFBundleIdentifier</key>\n\t\t<string>com.example.Tool</string>\n"
                    b"\t</dict>\n",
                    1,
                ),
            )

        def linked_contents(path):
            other_application(path)
            os.rename(os.path.join(path, b"Contents"), ws.path(b"real-contents"))
            os.symlink(ws.path(b"real-contents"), os.path.join(path, b"Contents"))

        # (what is renamed to APP, how it is made, why it is refused or None when it is replaced)
        rows = [
            ("root's other tree", roots_tree, b"it holds no Contents/Info.plist"),
            (
                "another application",
                other_application,
                b"its Contents/Info.plist gives another CFBundleIdentifier",
            ),
            (
                "our identifier only in a nested dictionary",
                identifier_in_a_nested_dictionary,
                b"its Contents/Info.plist gives another CFBundleIdentifier",
            ),
            ("a Contents that is a link", linked_contents, b"its Contents is no directory"),
            ("a file", lambda path: write_file(path, ROOTS_OWN), b"it is not a directory"),
            ("an empty directory", os.mkdir, None),
            ("the same application", lambda path: other_application(path, "com.example.Tool"), None),
        ]
        for label, make, why in rows:
            with self.subTest(label):
                ws = Workspace(self)
                shared = ws.path(b"shared")
                lay_tree(ws.root, [(b"shared", None, 0o777)])
                theirs = os.path.join(shared, b"Theirs.app")
                make(theirs)
                before = snapshot(theirs) if os.path.isdir(theirs) else None
                app = os.path.join(shared, b"Tool.app")
                as_nobody_in_python("import os, sys\nos.rename(sys.argv[1], sys.argv[2])\n", theirs, app)
                result = run_create(ws, b"prog-b", b"--force", app=app)
                if why is None:
                    self.assertEqual((result.returncode, result.stderr), (0, b""), result)
                    self.assertEqual(bundle_files(app), BUNDLE_FILES)
                    continue
                self.assertEqual(
                    (result.returncode, result.stderr),
                    (
                        73,
                        b'launcher-bundle: "' + app + b'" is not a bundle of com.example.Tool: ' + why + only,
                    ),
                )
                if before is not None:
                    self.assertEqual(snapshot(app), before)
                else:
                    with open(app, "rb") as f:
                        self.assertEqual(f.read(), ROOTS_OWN)
                self.assertEqual(sorted(os.listdir(shared)), [b"Tool.app"])


class OldBundleRemovalTest(unittest.TestCase):
    def test_what_is_mounted_inside_the_old_bundle_is_kept(self):
        # (mount, its options): a bind mount of the same file system has the
        # device of its source, so only the mount's own id tells it apart.
        rows = [("bind mount", ["--bind"]), ("tmpfs", ["-t", "tmpfs", "-o", "size=64k"])]
        for label, options in rows:
            with self.subTest(label):
                ws = Workspace(self)
                self.addCleanup(unmount_below, ws.root)
                ws.create(b"prog-a")
                kept = ws.path(b"kept")
                os.mkdir(kept)
                point = os.path.join(ws.resources, b"data")
                os.mkdir(point)
                source = [kept] if "--bind" in options else ["tmpfs"]
                mount = subprocess.run(["mount", *options, *source, point], capture_output=True, text=True)
                if mount.returncode != 0:
                    self.skipTest(f"cannot mount here (needs root): {mount.stderr.strip()}")
                write_file(os.path.join(point, b"precious"), b"on another mount\n")
                result = run_create(ws, b"prog-b", b"--force")
                [old] = leftovers(ws.root)
                with open(ws.path(old, b"Contents", b"Resources", b"data", b"precious"), "rb") as f:
                    self.assertEqual(f.read(), b"on another mount\n")
                self.assertEqual(
                    (result.returncode, result.stderr),
                    (74, kept_as(ws, old, MOUNTED_INSIDE)),
                )
                self.assertEqual(target_of(ws), ws.path(b"prog-b") + b"\n")

    def test_a_tree_deeper_than_the_walk_goes_is_kept_and_said_so(self):
        ws = Workspace(self)
        ws.create(b"prog-a")
        lay_tree(ws.resources, [(os.path.join(b"deep", *[b"d"] * 70), None, 0o755)])
        result = run_create(ws, b"prog-b", b"--force")
        [old] = leftovers(ws.root)
        self.assertEqual((result.returncode, result.stderr), (74, kept_as(ws, old, TOO_DEEP)))
        self.assertEqual(target_of(ws), ws.path(b"prog-b") + b"\n")
        subprocess.run(["rm", "-rf", ws.path(old)], check=True)


@unittest.skipIf(os.geteuid() != 0, "needs root, to mount file systems")
class OldBundleRemovalRaceTest(unittest.TestCase):
    """What the removal of the old bundle does not enter: a file system
    mounted inside it, also one mounted under a name as the walk opens it,
    and a tree deeper than the walk goes. The old bundle is then kept, and
    the run says so."""

    def test_the_removal_walk_stays_on_its_device_and_within_its_depth(self):
        deep = os.path.join(b"Contents", b"Resources", *[b"d"] * 100)

        def mounted_before(test, ws):
            mount_tmpfs(test, ws, os.path.join(ws.app, b"Contents", b"Resources", b"mounted"))

        def deep_tree(test, ws):
            lay_tree(ws.app, [(os.path.join(deep, b"at-the-bottom"), b"", 0o644)])

        def mounted_as_opened(test, ws):
            os.mkdir(os.path.join(ws.app, b"Contents", b"Resources", b"mounted-later"))

        # (label, the old bundle's extra, the open the walk is held in, what
        # stays in the kept old bundle, the reason)
        rows = [
            (
                "a file system mounted inside",
                mounted_before,
                None,
                b"Contents/Resources/mounted/on-the-mount",
                MOUNTED_INSIDE,
            ),
            (
                "one mounted under a name as the walk opens it",
                mounted_as_opened,
                b"mounted-later",
                b"Contents/Resources/mounted-later/on-the-mount",
                MOUNTED_INSIDE,
            ),
            (
                "a tree 100 directories deep",
                deep_tree,
                None,
                os.path.join(deep, b"at-the-bottom"),
                TOO_DEEP,
            ),
        ]
        for label, extra, held_name, kept_file, reason in rows:
            with self.subTest(label):
                if held_name is not None and STRACE is None:
                    self.skipTest(missing_tool("strace", "strace"))
                ws = Workspace(self)
                ws.create(b"prog-a")
                extra(self, ws)
                command = create_command(ws, b"prog-b", b"--force")
                if held_name is None:
                    tool = subprocess.Popen(
                        command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE
                    )
                else:
                    tool = held("openat:delay_enter=1000000:when=1", command=command, paths=[held_name])
                    self.addCleanup(end_traced_if_running, tool)
                    wait_until_held_in(tool, "openat", lambda pid, args: string_at(pid, args[1]) == held_name)
                    names = leftovers(ws.root)
                    self.assertEqual(len(names), 1, names)
                    mount_tmpfs(
                        self, ws, os.path.join(ws.path(names[0]), b"Contents", b"Resources", held_name)
                    )
                _, err = tool.communicate(timeout=60)
                self.assertEqual(tool.returncode, 74, err)
                kept = leftovers(ws.root)
                self.assertEqual(len(kept), 1, kept)
                self.assertIn(b"but the old one could not be removed and is kept as", err)
                self.assertTrue(err.endswith(b": " + reason + b"\n"), err)
                self.assertTrue(os.path.exists(os.path.join(ws.path(kept[0]), kept_file)), err)
                # The new bundle is in place all the same.
                self.assertEqual(target_of(ws), ws.path(b"prog-b") + b"\n")


class LeftoverTest(unittest.TestCase):
    def test_only_our_own_leftovers_of_ended_runs_are_removed(self):
        ws = Workspace(self)
        gone = dead_pid()
        # (name, a directory or a file, owned by nobody, removed)
        rows = [
            (b".Tool.app.new.%d.abc123" % gone, True, False, True),
            (b".Tool.app.old.%d.abc123" % gone, False, False, True),
            (b".Tool.app.new.%d.abc123" % os.getpid(), True, False, False),  # still running
            (b".Tool.app.old.%d.abc124" % gone, True, True, os.geteuid() != 0),  # another user's
            (b".Tool.app.new.%d.abc1234" % gone, True, False, False),  # not a name of ours
            (b".Tool.app.tmp.%d.abc123" % gone, True, False, False),
            (b".Other.app.new.%d.abc123" % gone, True, False, False),
        ]
        for name, directory, nobodys, _ in rows:
            path = ws.path(name)
            if directory:
                lay_out_bundle(path, b"Tool", LAUNCHER)  # a run's half-made bundle
            else:
                write_file(path, b"")
            if nobodys and os.geteuid() == 0:
                for parent, dirs, files in os.walk(path):
                    for entry in [parent] + [os.path.join(parent, n) for n in files]:
                        os.lchown(entry, NOBODY, NOBODY)
        ws.create(b"prog-a")
        for name, _, _, removed in rows:
            with self.subTest(name):
                self.assertEqual(not os.path.lexists(ws.path(name)), removed)

    def test_nothing_is_taken_for_a_leftover_where_others_may_rename(self):
        ws = Workspace(self)
        leftover = ws.path(b".Tool.app.new.%d.abc123" % dead_pid())
        os.mkdir(leftover)
        for mode, removed in ((0o777, False), (0o775, False), (0o1777, True), (0o755, True)):
            with self.subTest(mode=oct(mode)):
                os.makedirs(leftover, exist_ok=True)
                os.chmod(ws.root, mode)
                ws.create(b"prog-a", "--force")
                self.assertEqual(not os.path.lexists(leftover), removed)

    @unittest.skipIf(os.geteuid() != 0, "needs root, to run the tool as another user")
    def test_a_run_whose_process_is_another_users_is_not_taken_for_ended(self):
        # kill(pid, 0) answers EPERM for a live process the caller may not
        # signal: the run is still going, its files stay.
        if SETPRIV is None:
            self.skipTest(missing_tool("setpriv", "util-linux"))
        ws = Workspace(self)
        parent = nobodys_directory(ws.path(b"apps"))
        live = subprocess.Popen(["sleep", "120"])  # root's, to nobody another user's
        self.addCleanup(live.wait)
        self.addCleanup(live.kill)
        running = os.path.join(parent, b".Tool.app.new.%d.abc123" % live.pid)
        ended = os.path.join(parent, b".Tool.app.new.%d.abc123" % dead_pid())
        for path in (running, ended):
            nobodys_directory(path)
        result = run_as_nobody(create_command(ws, b"prog-a", app=os.path.join(parent, b"Tool.app")))
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        self.assertFalse(os.path.lexists(ended))
        self.assertTrue(os.path.isdir(running))

    def test_retarget_removes_the_temporary_files_of_killed_runs(self):
        ws = Workspace(self)
        ws.create(b"prog-a")
        gone = dead_pid()
        stale = os.path.join(ws.resources, b".launcher-target.tmp.%d.abc123" % gone)
        live = os.path.join(ws.resources, b".launcher-target.tmp.%d.abc123" % os.getpid())
        for path in (stale, live):
            write_file(path, b"/half")
        result = run_tool("retarget", ws.app, ws.path(b"prog-b"))
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        self.assertEqual(
            sorted(os.listdir(ws.resources)), sorted([b"launcher-target", os.path.basename(live)])
        )


class SwappedInputTest(unittest.TestCase):
    def test_a_named_pipe_swapped_in_for_an_input_file_is_refused_without_waiting(self):
        # The input file is looked at first and opened later; between the
        # two a named pipe takes its name. Opened to wait for a writer, it
        # would hold the run for ever.
        if STRACE is None:
            self.skipTest(missing_tool("strace", "strace"))
        with open(required("BUNDLE_ICON"), "rb") as f:
            icon = f.read()
        with open(LAUNCHER, "rb") as f:
            launcher = f.read()
        extra = b"\t<key>LSMinimumSystemVersion</key>\n\t<string>11.0</string>\n"
        # (option, file name, content, what the refusal calls it)
        rows = [
            (b"--launcher", b"input-launcher", launcher, b"launcher"),
            (b"--icon", b"input.icns", icon, b"icon"),
            (b"--info-plist-extra", b"input-extra.plist", extra, b"Info.plist extra file"),
        ]
        for option, name, content, what in rows:
            with self.subTest(what):
                ws = Workspace(self)
                path = ws.path(name)
                write_file(path, content)
                command = [TOOL, b"create", ws.app, b"--program-dir", ws.path(b"prog-a"), option, path]
                if option != b"--launcher":
                    command += [b"--launcher", LAUNCHER]
                tool = held("openat:delay_enter=500000:when=1", command=command, paths=[path, name])
                self.addCleanup(end_traced_if_running, tool)
                wait_until_held_in(tool, "openat", lambda pid, args: string_at(pid, args[1]) in (path, name))
                os.mkfifo(ws.path(b"pipe"))
                os.rename(ws.path(b"pipe"), path)
                try:
                    _, err = tool.communicate(timeout=20)
                except subprocess.TimeoutExpired:
                    end_traced(tool)
                    self.fail("the open of the named pipe waited for a writer")
                self.assertEqual(
                    (tool.returncode, err),
                    (66, b"launcher-bundle: the " + what + b' "' + path + b'" is not a file.\n'),
                )
                self.assertFalse(os.path.lexists(ws.app))
                self.assertEqual(leftovers(ws.root), [])


class PlaceRefusalTest(unittest.TestCase):
    def test_where_a_bundle_cannot_be_made_is_said_with_73(self):
        ws = Workspace(self)
        write_file(ws.path(b"plain"), b"")
        rows = [
            (
                "missing directory",
                b"dist/Tool.app",
                b'cannot create "%s": the directory "%s" does not exist; '
                b'make it first (mkdir -p "%s").'
                % (ws.path(b"dist/Tool.app"), ws.path(b"dist"), ws.path(b"dist")),
            ),
            (
                "a file for a directory",
                b"plain/Tool.app",
                b'cannot create "%s": no directory at "%s": '
                b"Not a directory." % (ws.path(b"plain/Tool.app"), ws.path(b"plain")),
            ),
        ]
        for label, relative, message in rows:
            with self.subTest(label):
                result = run_create(ws, b"prog-a", app=ws.path(relative))
                self.assertEqual(
                    (result.returncode, result.stderr), (73, b"launcher-bundle: " + message + b"\n")
                )

    @unittest.skipIf(os.geteuid() != 0, "needs root, to act as another user")
    def test_a_link_another_user_could_change_anywhere_in_the_path_is_not_followed(self):
        ws = Workspace(self)
        ws.create(b"prog-a")  # root's own bundle, the one a link would lead to
        before = snapshot(ws.app)
        nobodys_directory(ws.path(b"home"))
        lay_tree(ws.root, [(b"shared", None, 0o777), (b"group", None, 0o775)])
        links = [
            (b"home/to-root", NOBODY),
            (b"theirs", NOBODY),
            (b"shared/roots-link", 0),
            (b"group/roots-link", 0),
        ]
        for relative, owner in links:
            os.symlink(ws.root, ws.path(relative))
            os.lchown(ws.path(relative), owner, owner)
        os.symlink(ws.root, ws.path(b"roots"))
        # (path to the bundle, the link the refusal names, why)
        of_nobody = b"of user 65534's"
        rows = [
            (b"home/to-root/Tool.app", b"home/to-root", of_nobody),
            (b"theirs/Tool.app", b"theirs", of_nobody),
            (b"theirs/./Tool.app", b"theirs", of_nobody),
            (b"roots/theirs/Tool.app", b"theirs", of_nobody),
            (b"shared/roots-link/Tool.app", b"shared/roots-link", b"in a directory that others may write"),
            (b"group/roots-link/Tool.app", b"group/roots-link", b"in a directory that others may write"),
        ]
        for relative, link, why in rows:
            with self.subTest(relative):
                said = b'"' + ws.path(link) + b'" is a symbolic link ' + why
                app = ws.path(relative)
                created = run_create(ws, b"prog-b", b"--force", app=app)
                self.assertEqual(
                    (created.returncode, created.stderr),
                    (
                        73,
                        b'launcher-bundle: cannot create "'
                        + app
                        + b'": '
                        + said
                        + b", which could send the bundle elsewhere: give the directory it leads to.\n",
                    ),
                )
                # --force says only that korvane is not installed yet: the link is refused all the same.
                for force in ((), ("--force",)):
                    retargeted = run_tool("retarget", app, ws.path(b"prog-b"), *force)
                    self.assertEqual(
                        (retargeted.returncode, retargeted.stderr),
                        (
                            66,
                            b"launcher-bundle: "
                            + said
                            + b', which chooses the bundle that "'
                            + app
                            + b"\" leads to: give the bundle's own path.\n",
                        ),
                    )
                self.assertEqual(snapshot(ws.app), before)
        # root's own link, in a directory nobody else may write, is followed
        result = run_tool("retarget", ws.path(b"roots/Tool.app"), ws.path(b"prog-b"))
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        self.assertEqual(target_of(ws), ws.path(b"prog-b") + b"\n")
        result = run_create(ws, b"prog-a", b"--force", app=ws.path(b"roots/Tool.app"))
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        self.assertEqual(target_of(ws), ws.path(b"prog-a") + b"\n")

    def test_links_that_lead_on_for_ever_end_the_walk(self):
        # Each link is root's own in a directory only root may write, so
        # each is followed: only the count of links ends the walk. (retarget
        # looks at APP with stat first, which the system itself ends.)
        ws = Workspace(self)
        ws.create(b"prog-a")
        before = snapshot(ws.app)
        os.symlink(b"loop-b", ws.path(b"loop-a"))
        os.symlink(b"loop-a", ws.path(b"loop-b"))
        os.mkdir(ws.path(b"chain"))
        for i in range(41):  # more than either system follows in one path
            os.symlink(b"%d" % (i + 1) if i < 40 else ws.root, ws.path(b"chain/%d" % i))
        for relative in (b"loop-a/Tool.app", b"chain/0/Tool.app"):
            with self.subTest(relative):
                app = ws.path(relative)
                created = run_create(ws, b"prog-b", b"--force", app=app)
                self.assertEqual(created.returncode, 74, created)
                self.assertTrue(
                    created.stderr.endswith(b": Too many levels of symbolic links\n"), created.stderr
                )
                self.assertEqual(snapshot(ws.app), before)

    @unittest.skipIf(os.geteuid() != 0, "needs root, to act as another user")
    def test_a_directory_this_user_may_not_write_is_77(self):
        ws = Workspace(self)
        result = run_as_nobody(create_command(ws, b"prog-a", app=ws.path(b"Nobody.app")))
        self.assertEqual(result.returncode, 77, result)
        self.assertEqual(
            result.stderr,
            b'launcher-bundle: cannot create a bundle in "'
            + ws.root
            + b'": Permission denied; make it where you may write, or as a user who may '
            b"(an installer runs as root).\n",
        )

    def test_an_umask_that_takes_the_owners_own_bits_still_gives_the_fixed_modes(self):
        for umask in (0o200, 0o277, 0o700):
            with self.subTest(umask=oct(umask)):
                ws = Workspace(self)
                result = run_create(ws, b"prog-a", umask=umask)
                self.assertEqual((result.returncode, result.stderr), (0, b""), result)
                modes = {relative: mode & 0o7777 for relative, (mode, _, _, _) in snapshot(ws.app).items()}
                self.assertEqual(
                    modes,
                    {
                        b".": 0o755,
                        b"Contents": 0o755,
                        b"Contents/Info.plist": 0o644,
                        b"Contents/PkgInfo": 0o644,
                        b"Contents/MacOS": 0o755,
                        b"Contents/MacOS/Tool": 0o755,
                        b"Contents/Resources": 0o755,
                        b"Contents/Resources/launcher-target": 0o644,
                    },
                )


class InputFileTest(unittest.TestCase):
    def test_a_named_pipe_or_a_device_as_an_input_is_refused_unopened(self):
        # Opening a device can change it (a tape rewinds, a terminal becomes
        # the run's own), and a pipe's writer would be let through: the walk
        # looks at the last name and opens only a plain file.
        if STRACE is None:
            self.skipTest(missing_tool("strace", "strace"))
        rows = [
            (b"--icon", b"icon", b"named pipe", lambda path: os.mkfifo(path)),
            (b"--info-plist-extra", b"Info.plist extra file", b"named pipe", lambda path: os.mkfifo(path)),
            (b"--launcher", b"launcher", b"named pipe", lambda path: os.mkfifo(path)),
            # The numbers of /dev/null: reading it changes nothing, should the open get through.
            (
                b"--icon",
                b"icon",
                b"device",
                lambda path: os.mknod(path, 0o644 | stat.S_IFCHR, os.makedev(1, 3)),
            ),
        ]
        for option, what, kind, make in rows:
            with self.subTest(option=option, kind=kind):
                ws = Workspace(self)
                name = b"input-" + kind.replace(b" ", b"-")
                path = ws.path(name)
                make(path)
                log = ws.path(b"openat.log")
                command = [TOOL, b"create", ws.app, b"--program-dir", ws.path(b"prog-a"), option, path]
                if option != b"--launcher":
                    command += [b"--launcher", LAUNCHER]
                result = subprocess.run(
                    [STRACE, "-f", "-qq", "-e", "trace=open,openat", "-o", log, "--", *command],
                    capture_output=True,
                    stdin=subprocess.DEVNULL,
                    timeout=20,
                    env=traced_environment(),
                )
                self.assertEqual(
                    (result.returncode, result.stderr),
                    (66, b"launcher-bundle: the " + what + b' "' + path + b'" is not a file.\n'),
                )
                with open(log, "rb") as f:
                    opens = [line for line in f if b'"' + name + b'"' in line or path in line]
                self.assertEqual(opens, [])
                self.assertFalse(os.path.lexists(ws.app))

    def test_an_info_plist_extra_file_past_its_limit_is_refused_whatever_its_first_part_holds(self):
        # Blanks are no pairs: cut at the limit, the file would pass for a
        # whole one.
        limit = 64 * 1024
        rows = [
            ("at the limit", limit, 0),
            ("one byte past it", limit + 1, 65),
            ("far past it", 4 * limit, 65),
        ]
        for label, size, status in rows:
            with self.subTest(label):
                ws = Workspace(self)
                extra = ws.path(b"extra.plist")
                write_file(extra, b" " * size)
                result = run_create(ws, b"prog-a", b"--info-plist-extra", extra)
                refusal = (
                    b'launcher-bundle: INFO_PLIST_EXTRA (--info-plist-extra) "'
                    + extra
                    + b'" is refused: it is larger than 64 KiB.\n'
                )
                self.assertEqual((result.returncode, result.stderr), (status, refusal if status else b""))
                self.assertEqual(os.path.lexists(ws.app), status == 0)


@unittest.skipIf(os.geteuid() != 0, "needs root, to give a link to root and run as another user")
class RootsLinkTest(unittest.TestCase):
    def test_a_link_of_roots_is_trusted_by_a_user_who_is_not_root(self):
        # Root may change anything anyway: its link is no one else's choice,
        # whoever runs the tool.
        ws = Workspace(self)
        home = nobodys_directory(ws.path(b"home"))
        launcher = reachable_by_nobody(LAUNCHER)
        roots_link = ws.path(b"roots-launcher")
        os.symlink(launcher, roots_link)
        app = os.path.join(home, b"Tool.app")
        command = [TOOL, b"create", app, b"--program-dir", ws.path(b"prog-a"), b"--launcher", roots_link]
        result = run_as_nobody(command)
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        with open(os.path.join(app, b"Contents/MacOS/Tool"), "rb") as f, open(LAUNCHER, "rb") as g:
            self.assertEqual(f.read(), g.read())


if __name__ == "__main__":
    unittest.main()
