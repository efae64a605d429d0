"""create as an installer runs it: as root in a directory that another user
owns and races, killed at any moment, on a file system without an exchange
call. Nothing outside the bundle changes, APP always names a whole bundle,
what a killed run left is removed by the next, and every refusal says why."""

import os
import random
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_harness import (HAND_OVER_STATUS, LAUNCHER, TOOL, Workspace, missing_tool,  # noqa: E402
                          run_tool)

NOBODY = 65534
STRACE = shutil.which("strace")
SETPRIV = shutil.which("setpriv")
# The interpreter running the tests may live where nobody cannot reach.
PYTHON_FOR_NOBODY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
RACE_SECONDS = 60  # a limit; the races take a few seconds

# Every file of a bundle made by create with the harness's defaults.
BUNDLE_FILES = {b"Contents", b"Contents/Info.plist", b"Contents/PkgInfo", b"Contents/MacOS",
                b"Contents/MacOS/Tool", b"Contents/Resources", b"Contents/Resources/launcher-target"}

# Renames every name of create's that it sees, and every directory inside
# them, and puts a symbolic link to a directory only root may touch in its
# place; now and then APP itself. Prints how many swaps it made.
SWAPPER = r"""
import os, random, sys, time
parent, secret, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
deadline = time.monotonic() + seconds
swaps = 0
def swap(path):
    global swaps
    try:
        os.rename(path, os.path.join(parent, "moved.%d" % swaps))
        os.symlink(secret, path)
        swaps += 1
    except OSError:
        pass
while time.monotonic() < deadline and not os.path.exists(os.path.join(parent, "stop")):
    try:
        names = os.listdir(parent)
    except OSError:
        continue
    for name in names:
        if name.startswith(".Tool.app."):
            swap(os.path.join(parent, name))
        if name.startswith(".Tool.app.") or name == "Tool.app":
            for inner in ("Contents/Resources", "Contents/MacOS", "Contents"):
                swap(os.path.join(parent, name, inner))
    if swaps % 7 == 3:
        swap(os.path.join(parent, "Tool.app"))
    # Now and then a pause, so that root's runs get through as well as fail.
    time.sleep(random.uniform(0, 0.003))
print(swaps)
"""


def as_nobody(command):
    if SETPRIV is None:
        raise unittest.SkipTest(missing_tool("setpriv", "util-linux"))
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
    return {os.path.relpath(os.path.join(parent, name), app)
            for parent, dirs, files in os.walk(app) for name in dirs + files}


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith(b".Tool.app."))


def dead_pid():
    """The pid of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def create_command(ws, program_dir, *extra, app=None):
    return [TOOL, b"create", app or ws.app, b"--program-dir", ws.path(program_dir), b"--launcher", LAUNCHER,
            *extra]


def traced(calls, *injections):
    """strace failing the calls it is told to, keeping no log."""
    if STRACE is None:
        raise unittest.SkipTest(missing_tool("strace", "strace"))
    command = [STRACE, "-f", "-o", "/dev/null", "-e", "trace=" + calls]
    for injection in injections:
        command += ["-e", "inject=" + injection]
    return command + ["--"]


def target_of(ws):
    with open(ws.launcher_target, "rb") as f:
        return f.read()


@unittest.skipIf(os.geteuid() != 0, "needs root, to race another user")
class SwappingUserTest(unittest.TestCase):
    def test_root_touches_nothing_outside_the_bundle_while_the_owner_swaps_names(self):
        top = tempfile.mkdtemp(prefix="launcher-bundle-race-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o755)
        ws = Workspace(self, root=top)
        parent = ws.path(b"apps")
        os.mkdir(parent)
        os.chown(parent, NOBODY, NOBODY)
        ws.app = os.path.join(parent, b"Tool.app")
        secret = ws.path(b"secret")
        os.makedirs(os.path.join(secret, b"inner"))
        for directory, name in ((secret, b"keep"), (os.path.join(secret, b"inner"), b"deep")):
            with open(os.path.join(directory, name), "wb") as f:
                f.write(b"root's own\n")
            os.chmod(os.path.join(directory, name), 0o600)
        os.chmod(os.path.join(secret, b"inner"), 0o700)
        os.chmod(secret, 0o711)  # nobody may pass through, not read or write
        before = snapshot(secret)

        swapper = subprocess.Popen(as_nobody([PYTHON_FOR_NOBODY, "-c", SWAPPER, parent, secret, str(RACE_SECONDS)]),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(swapper.kill)
        deadline = time.monotonic() + RACE_SECONDS / 2
        statuses = []
        for i in range(400):
            # Enough rounds that root got through now and then.
            if time.monotonic() > deadline or (i >= 100 and statuses.count(0) >= 5):
                break
            program_dir = b"prog-a" if i % 2 else b"prog-b"
            # An old bundle of the user's, whose insides the user may swap
            # while root removes it.
            subprocess.run(as_nobody(create_command(ws, program_dir, b"--force")), capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=20)
            result = subprocess.run(create_command(ws, program_dir, b"--force"), capture_output=True,
                                    stdin=subprocess.DEVNULL, timeout=20)
            statuses.append(result.returncode)
            self.assertIn(result.returncode, (0, 73, 74), result)
        with open(os.path.join(parent, b"stop"), "wb"):
            pass
        out, err = swapper.communicate(timeout=RACE_SECONDS)
        self.assertEqual(swapper.returncode, 0, err)
        # The race was on: names were swapped, and root's runs both failed
        # and got through.
        self.assertGreater(int(out), 20, err)
        self.assertIn(0, statuses)
        self.assertEqual(snapshot(secret), before)

    def test_every_change_goes_through_a_descriptor_that_follows_no_link(self):
        ws = Workspace(self)
        ws.create(b"prog-a")
        log = os.path.join(ws.root, b"calls")
        result = subprocess.run([STRACE or "strace", "-f", "-o", log, "-e", "trace=%file,%desc,rt_sigprocmask",
                                 "--", *create_command(ws, b"prog-b", b"--force")],
                                capture_output=True, stdin=subprocess.DEVNULL, timeout=20)
        if STRACE is None:
            self.skipTest(missing_tool("strace", "strace"))
        self.assertEqual(result.returncode, 0, result)
        with open(log, "rb") as f:
            calls = [line.split(b" ", 1)[1].strip() for line in f if b"Tool.app" in line or b"rt_sigprocmask" in line]
        changing = [c for c in calls if not c.startswith((b"newfstatat(AT_FDCWD", b"stat(", b"lstat(",
                                                          b"access(", b"statx(AT_FDCWD", b"rt_sigprocmask"))]
        self.assertTrue(any(c.startswith(b"mkdirat(") for c in changing), calls)
        for call in changing:
            with self.subTest(call=call):
                name, _, arguments = call.partition(b"(")
                self.assertIn(name, {b"mkdirat", b"openat", b"renameat2", b"renameat", b"unlinkat", b"newfstatat"})
                self.assertFalse(arguments.startswith(b"AT_FDCWD"), call)
                if name == b"openat":
                    self.assertIn(b"O_NOFOLLOW", call)
        self.assertTrue(any(c.startswith(b"renameat2(") and b"RENAME_EXCHANGE" in c for c in changing), calls)
        # The signals are held from before the first name is made until
        # after the old bundle is gone.
        held = next(i for i, c in enumerate(calls) if c.startswith(b"rt_sigprocmask(SIG_BLOCK, [HUP INT QUIT TERM]"))
        released = max(i for i, c in enumerate(calls) if c.startswith(b"rt_sigprocmask(SIG_SETMASK"))
        made = [i for i, c in enumerate(calls) if c.startswith((b"mkdirat(", b"unlinkat(", b"renameat"))]
        self.assertLess(held, min(made), calls)
        self.assertGreater(released, max(made), calls)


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
                    result = subprocess.run(create_command(ws, b"prog-b" if i % 2 == 0 else b"prog-a", b"--force"),
                                            capture_output=True, stdin=subprocess.DEVNULL, timeout=20)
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
                    tool = subprocess.Popen(create_command(ws, b"prog-b" if i % 2 == 0 else b"prog-a", b"--force"),
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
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
            ("second rename fails", [no_exchange, "renameat:error=EIO:when=2"], 74,
             b"launcher-bundle: cannot rename the new bundle to ", b"prog-a"),
            ("moving aside fails", [no_exchange, "renameat:error=EACCES:when=1"], 74,
             b"launcher-bundle: cannot move the existing ", b"prog-a"),
            ("exchange fails otherwise", ["renameat2:error=EIO:when=1"], 74,
             b"launcher-bundle: cannot put the new bundle in place of ", b"prog-a"),
        ]
        for label, injections, status, words, program_dir in rows:
            with self.subTest(label):
                ws = Workspace(self)
                ws.create(b"prog-a")
                result = subprocess.run(traced("renameat,renameat2", *injections) +
                                        create_command(ws, b"prog-b", b"--force"),
                                        capture_output=True, stdin=subprocess.DEVNULL, timeout=20)
                self.assertEqual(result.returncode, status, result)
                self.assertTrue(result.stderr.startswith(words), result.stderr)
                self.assertEqual(bundle_files(ws.app), BUNDLE_FILES)
                self.assertEqual(target_of(ws), ws.path(program_dir) + b"\n")
                self.assertEqual(leftovers(ws.root), [])

    def test_an_old_bundle_that_cannot_be_removed_fails_the_run_and_says_where_it_is(self):
        ws = Workspace(self)
        ws.create(b"prog-a")
        result = subprocess.run(traced("unlinkat", "unlinkat:error=EIO:when=1+") +
                                create_command(ws, b"prog-b", b"--force"),
                                capture_output=True, stdin=subprocess.DEVNULL, timeout=20)
        self.assertEqual(result.returncode, 74, result)
        kept = leftovers(ws.root)
        self.assertEqual(len(kept), 1, kept)
        self.assertEqual(result.stderr, b'launcher-bundle: the new bundle is at "' + ws.app +
                         b'", but the old one could not be removed and is kept as "' +
                         os.path.join(ws.root, kept[0]) + b'": Input/output error\n')
        self.assertEqual(target_of(ws), ws.path(b"prog-b") + b"\n")
        # What this run kept, a later one removes: its process is gone.
        ws.create(b"prog-a", "--force")
        self.assertEqual(leftovers(ws.root), [])

    def test_a_dangling_link_as_app_exists_and_force_replaces_the_link_only(self):
        ws = Workspace(self)
        nowhere = ws.path(b"nowhere")
        os.symlink(nowhere, ws.app)
        result = run_tool("create", ws.app, "--program-dir", ws.path(b"prog-a"), "--launcher", LAUNCHER)
        self.assertEqual(result.returncode, 73, result)
        self.assertEqual(result.stderr, b'launcher-bundle: "' + ws.app + b'" exists: give --force to replace it.\n')
        ws.create(b"prog-a", "--force")
        self.assertEqual(bundle_files(ws.app), BUNDLE_FILES)
        self.assertFalse(os.path.lexists(nowhere))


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
                os.makedirs(os.path.join(path, b"Contents", b"MacOS"))
                with open(os.path.join(path, b"Contents", b"MacOS", b"Tool"), "wb"):
                    pass
            else:
                with open(path, "wb"):
                    pass
            if nobodys and os.geteuid() == 0:
                for parent, dirs, files in os.walk(path):
                    for entry in [parent] + [os.path.join(parent, n) for n in files]:
                        os.lchown(entry, NOBODY, NOBODY)
        ws.create(b"prog-a")
        for name, _, _, removed in rows:
            with self.subTest(name):
                self.assertEqual(not os.path.lexists(ws.path(name)), removed)

    def test_retarget_removes_the_temporary_files_of_killed_runs(self):
        ws = Workspace(self)
        ws.create(b"prog-a")
        gone = dead_pid()
        stale = os.path.join(ws.resources, b".launcher-target.tmp.%d.abc123" % gone)
        live = os.path.join(ws.resources, b".launcher-target.tmp.%d.abc123" % os.getpid())
        for path in (stale, live):
            with open(path, "wb") as f:
                f.write(b"/half")
        result = run_tool("retarget", ws.app, ws.path(b"prog-b"))
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        self.assertEqual(sorted(os.listdir(ws.resources)), sorted([b"launcher-target", os.path.basename(live)]))


class PlaceRefusalTest(unittest.TestCase):
    def test_where_a_bundle_cannot_be_made_is_said_with_73(self):
        ws = Workspace(self)
        with open(ws.path(b"plain"), "wb"):
            pass
        rows = [
            ("missing directory", b"dist/Tool.app", b'cannot create "%s": the directory "%s" does not exist; '
             b'make it first (mkdir -p "%s").' % (ws.path(b"dist/Tool.app"), ws.path(b"dist"), ws.path(b"dist"))),
            ("a file for a directory", b"plain/Tool.app", b'cannot create "%s": no directory at "%s": '
             b'Not a directory.' % (ws.path(b"plain/Tool.app"), ws.path(b"plain"))),
        ]
        for label, relative, message in rows:
            with self.subTest(label):
                result = run_tool("create", ws.path(relative), "--program-dir", ws.path(b"prog-a"),
                                  "--launcher", LAUNCHER)
                self.assertEqual((result.returncode, result.stderr), (73, b"launcher-bundle: " + message + b"\n"))

    @unittest.skipIf(os.geteuid() != 0, "needs root, to act as another user")
    def test_another_users_link_or_a_directory_without_write_access(self):
        ws = Workspace(self)
        os.mkdir(ws.path(b"real"))
        os.symlink(ws.path(b"real"), ws.path(b"theirs"))
        os.lchown(ws.path(b"theirs"), NOBODY, NOBODY)
        os.symlink(ws.path(b"real"), ws.path(b"roots"))
        result = run_tool("create", ws.path(b"theirs/Tool.app"), "--program-dir", ws.path(b"prog-a"),
                          "--launcher", LAUNCHER)
        self.assertEqual(result.returncode, 73, result)
        self.assertIn(b"is a symbolic link of user 65534's, who could send the bundle elsewhere", result.stderr)
        self.assertEqual(os.listdir(ws.path(b"real")), [])
        result = run_tool("create", ws.path(b"roots/Tool.app"), "--program-dir", ws.path(b"prog-a"),
                          "--launcher", LAUNCHER)
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)

        result = subprocess.run(as_nobody(create_command(ws, b"prog-a", app=ws.path(b"Nobody.app"))),
                                capture_output=True, stdin=subprocess.DEVNULL, timeout=20)
        self.assertEqual(result.returncode, 77, result)
        self.assertEqual(result.stderr, b'launcher-bundle: cannot create a bundle in "' + ws.root +
                         b'": Permission denied; make it where you may write, or as a user who may '
                         b'(an installer runs as root).\n')

    @unittest.skipIf(os.geteuid() != 0, "needs root, to act as another user")
    def test_retarget_through_another_users_link_needs_force(self):
        ws = Workspace(self)
        ws.create(b"prog-a")
        link = ws.path(b"Link.app")
        os.symlink(ws.app, link)
        os.lchown(link, NOBODY, NOBODY)
        said = b'"' + link + b"\" is a symbolic link of user 65534's, who chooses which bundle it leads to"
        result = run_tool("retarget", link, ws.path(b"prog-b"))
        self.assertEqual((result.returncode, result.stderr),
                         (66, b"launcher-bundle: " + said + b": give the bundle's own path, or --force.\n"))
        self.assertEqual(target_of(ws), ws.path(b"prog-a") + b"\n")
        result = run_tool("retarget", link, ws.path(b"prog-b"), "--force")
        self.assertEqual(result.returncode, 0, result)
        self.assertIn(b"launcher-bundle: warning: " + said + b"; retargeted the bundle it leads to now.\n",
                      result.stderr)
        self.assertEqual(target_of(ws), ws.path(b"prog-b") + b"\n")


if __name__ == "__main__":
    unittest.main()
