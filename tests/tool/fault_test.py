"""A retarget whose write, sync, rename or mode change fails, by a fault
injected with strace or on a real full disk (a small tmpfs), ends with 74 and
the system's reason, leaves the old launcher-target byte for byte as it was
and no file beside it; a create that fails leaves no bundle behind."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_harness import LAUNCHER, TOOL, Workspace, missing_tool, run_tool  # noqa: E402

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


def traced_environment():
    """LeakSanitizer cannot stop the world in a process that strace traces;
    the other tests check the tool for leaks without strace."""
    env = dict(os.environ)
    if env.get("LAUNCHER_SANITIZED") == "1":
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def injected(calls, error):
    return [STRACE, "-f", "-o", "/dev/null", "-e", "trace=" + calls,
            "-e", f"inject={calls}:error={error}:when=1", "--"]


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
                before = ws.resources_snapshot()
                result = run_tool("retarget", ws.app, ws.path(b"prog-b"), prefix=injected(calls, error),
                                  env=traced_environment())
                self.assertEqual(result.returncode, 74, result)
                self.assertIn(words, result.stderr)
                self.assertTrue(result.stderr.startswith(b"launcher-bundle: cannot "), result.stderr)
                self.assertEqual(ws.resources_snapshot(), before)

    def test_a_signal_during_the_retarget_leaves_no_temporary_file(self):
        # The new file's sync is held up for a second; a terminate signal
        # meanwhile must wait until the file is renamed into place.
        ws = Workspace(self)
        ws.create()
        command = [STRACE, "-f", "-o", "/dev/null", "-e", "trace=fsync",
                   "-e", "inject=fsync:delay_enter=1000000:when=1", "--",
                   TOOL, b"retarget", ws.app, ws.path(b"prog-b")]
        tracer = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=traced_environment())
        self.addCleanup(tracer.kill)
        tool = None
        deadline = time.monotonic() + 10
        while tool is None and time.monotonic() < deadline:
            temporary = [n for n in os.listdir(ws.resources) if n != b"launcher-target"]
            children = open(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read().split()
            if temporary and children:
                tool = int(children[0])
            time.sleep(0.02)
        self.assertIsNotNone(tool, "the retarget never got as far as its temporary file")
        os.kill(tool, signal.SIGTERM)
        tracer.communicate(timeout=20)
        self.assertEqual(os.listdir(ws.resources), [b"launcher-target"])
        with open(ws.launcher_target, "rb") as f:
            self.assertEqual(f.read(), ws.path(b"prog-b") + b"\n")

    def test_create_fails_without_leaving_a_bundle(self):
        for calls, error, words in FAULTS[:3]:
            with self.subTest(calls, error=error):
                ws = Workspace(self)
                before = sorted(os.listdir(ws.root))
                result = run_tool("create", ws.app, "--program-dir", ws.path(b"prog-a"), "--launcher", LAUNCHER,
                                  prefix=injected(calls, error),
                                  env=traced_environment())
                self.assertEqual(result.returncode, 74, result)
                self.assertIn(words, result.stderr)
                self.assertEqual(sorted(os.listdir(ws.root)), before)


class FullDiskTest(unittest.TestCase):
    def setUp(self):
        self.mount_point = tempfile.mkdtemp(prefix="launcher-bundle-disk-")
        self.addCleanup(os.rmdir, self.mount_point)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", self.mount_point],
                               capture_output=True, text=True)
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
