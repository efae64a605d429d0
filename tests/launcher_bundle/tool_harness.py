"""Shared pieces of the launcher-bundle tests: a fresh tree per test, bundles
made by the tool, program directories whose korvane says which one ran, and
a snapshot of a bundle's resources to prove that nothing changed."""

import os
import shutil
import subprocess
import tempfile
import unittest
from bundles import korvane_script, put_korvane
from ctest_environment import required

TOOL = os.fsencode(required("LAUNCHER_BUNDLE"))
LAUNCHER = os.fsencode(required("LAUNCHER"))
RUN_TIMEOUT = 20
# What each program directory's korvane exits with: the launcher itself never
# ends with these, so the status alone says which directory it handed over to.
HAND_OVER_STATUS = {b"prog-a": 11, b"prog-b": 12}


def missing_tool(tool, package):
    """The wording ctest looks for to count a test as skipped."""
    return f"{tool} is not installed (apt-get install {package})"


def traced_environment():
    """LeakSanitizer cannot stop the world in a process that strace traces;
    the other tests check the tool for leaks without strace."""
    env = dict(os.environ)
    if env.get("LAUNCHER_SANITIZED") == "1":
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def run_tool(*args, umask=None, prefix=(), env=None, cwd=None):
    """launcher-bundle with `args`, optionally under `umask` or behind a
    `prefix` command (strace, setpriv); returns the CompletedProcess."""

    def child_setup():
        if umask is not None:
            os.umask(umask)

    return subprocess.run(
        [*prefix, TOOL, *[os.fsencode(a) for a in args]],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=RUN_TIMEOUT,
        preexec_fn=child_setup,
        env=env,
        cwd=cwd,
    )


def tree_of(root):
    """{relative path: (file bytes or None for a directory, mode)} under root."""
    root = os.fsencode(root)
    found = {}
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(parent, name)
            info = os.lstat(path)
            content = None
            if not os.path.isdir(path):
                with open(path, "rb") as f:
                    content = f.read()
            found[os.path.relpath(path, root)] = (content, info.st_mode & 0o7777)
    return found


class Workspace:
    """A fresh directory that an unprivileged user may traverse, with two
    program directories, prog-a and prog-b, each holding a korvane."""

    def __init__(self, test, root=None):
        if root is None:
            root = tempfile.mkdtemp(prefix="launcher-bundle-")
            test.addCleanup(shutil.rmtree, root, True)
            os.chmod(root, 0o755)
        self.root = os.fsencode(os.path.realpath(root))
        self.app = self.path(b"Tool.app")
        for name, status in HAND_OVER_STATUS.items():
            self.program_dir(name, status)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def program_dir(self, name, status):
        directory = self.path(name)
        put_korvane(directory, korvane_script(status))
        os.chmod(directory, 0o755)
        return directory

    def create(self, program_dir=b"prog-a", *args, launcher=LAUNCHER):
        result = run_tool(
            "create", self.app, "--program-dir", self.path(program_dir), "--launcher", launcher, *args
        )
        if result.returncode != 0:
            raise AssertionError(f"create failed: {result!r}")
        return self.app

    @property
    def resources(self):
        return os.path.join(self.app, b"Contents", b"Resources")

    @property
    def launcher_target(self):
        return os.path.join(self.resources, b"launcher-target")

    def executable(self):
        return os.path.join(self.app, b"Contents", b"MacOS", b"Tool")

    def resources_snapshot(self):
        """Every entry of Resources with its bytes, owner and mode."""
        snapshot = {}
        for name in sorted(os.listdir(self.resources)):
            path = os.path.join(self.resources, name)
            info = os.lstat(path)
            with open(path, "rb") as f:
                snapshot[name] = (f.read(), info.st_uid, info.st_gid, info.st_mode)
        return snapshot

    def launch(self, as_nobody=False):
        """Starts the bundle's launcher; returns its exit status."""
        command = [self.executable()]
        if as_nobody:
            setpriv = shutil.which("setpriv")
            if setpriv is None:
                raise unittest.SkipTest(missing_tool("setpriv", "util-linux"))
            command = [
                os.fsencode(setpriv),
                b"--reuid=nobody",
                b"--regid=nogroup",
                b"--clear-groups",
                b"--",
                *command,
            ]
        result = subprocess.run(
            command,
            cwd=b"/",
            env={"PATH": "/usr/bin:/bin"},
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=RUN_TIMEOUT,
        )
        return result.returncode
