"""Retargets as a launch sees them: under an installer's umask of 077 an
unprivileged user still gets the hand-over; hundreds of launches racing
retargets between two program directories always hand over to one of them;
root keeps the old file's owner; and the warnings about a sealed bundle and
about who else could change what the application runs, once for a directory
reached by two names."""

import os
import subprocess
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from tool_harness import HAND_OVER_STATUS, LAUNCHER, Workspace, run_tool

NOBODY_UID = 65534
OTHER_GID = 4242
RACE_LAUNCHES = 400
RACE_RETARGETS = 200
RACE_TIME_LIMIT = 60  # seconds; the race takes about 3 on the machine it was written on


class UmaskTest(unittest.TestCase):
    @unittest.skipIf(os.geteuid() != 0, "needs root, to start the bundle as another user")
    def test_bundle_made_and_retargeted_under_umask_077_hands_over_for_another_user(self):
        ws = Workspace(self)
        result = run_tool(
            "create", ws.app, "--program-dir", ws.path(b"prog-a"), "--launcher", LAUNCHER, umask=0o077
        )
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(ws.launch(as_nobody=True), HAND_OVER_STATUS[b"prog-a"])
        result = run_tool("retarget", ws.app, ws.path(b"prog-b"), umask=0o077)
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        self.assertEqual(os.stat(ws.launcher_target).st_mode & 0o777, 0o644)
        self.assertEqual(ws.launch(as_nobody=True), HAND_OVER_STATUS[b"prog-b"])


class RaceTest(unittest.TestCase):
    def test_every_launch_during_retargets_hands_over_to_one_of_the_two(self):
        ws = Workspace(self)
        ws.create()
        deadline = time.monotonic() + RACE_TIME_LIMIT
        retargets_done = threading.Event()
        retarget_failures = []

        def retarget_back_and_forth():
            try:
                for i in range(RACE_RETARGETS):
                    if time.monotonic() > deadline:
                        break
                    result = run_tool("retarget", ws.app, ws.path(b"prog-b" if i % 2 == 0 else b"prog-a"))
                    if result.returncode != 0:
                        retarget_failures.append(result)
            finally:
                retargets_done.set()

        def launch(_):
            return None if time.monotonic() > deadline else ws.launch()

        retargeter = threading.Thread(target=retarget_back_and_forth)
        retargeter.start()
        with ThreadPoolExecutor(max_workers=6) as pool:
            statuses = list(pool.map(launch, range(RACE_LAUNCHES)))
        retargeter.join()
        self.assertEqual(retarget_failures, [])
        self.assertNotIn(None, statuses, f"the race did not finish within {RACE_TIME_LIMIT} s")
        counts = {status: statuses.count(status) for status in set(statuses)}
        # 1 would be the dialog; 217 the report (osascript is missing here).
        self.assertEqual(set(counts) - set(HAND_OVER_STATUS.values()), set(), counts)
        # Both directories were seen, so launches did run while retargets did.
        self.assertEqual(set(counts), set(HAND_OVER_STATUS.values()), counts)
        self.assertEqual(sorted(os.listdir(ws.resources)), [b"launcher-target"])


class OwnerTest(unittest.TestCase):
    def test_root_keeps_the_old_owner_and_group(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        ws = Workspace(self)
        ws.create()
        # An owner and a group that differ: with both 65534 an owner given as
        # the group, or the other way round, would pass.
        os.chown(ws.launcher_target, NOBODY_UID, OTHER_GID)
        result = run_tool("retarget", ws.app, ws.path(b"prog-b"))
        self.assertEqual(result.returncode, 0, result)
        info = os.stat(ws.launcher_target)
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o777), (NOBODY_UID, OTHER_GID, 0o644))


class WarningTest(unittest.TestCase):
    def test_a_sealed_bundle_is_to_be_signed_again(self):
        ws = Workspace(self)
        ws.create()
        result = run_tool("retarget", ws.app, ws.path(b"prog-b"))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        os.mkdir(os.path.join(ws.app, b"Contents", b"_CodeSignature"))
        result = run_tool("retarget", ws.app, ws.path(b"prog-a"))
        self.assertEqual(result.returncode, 0, result)
        self.assertIn(
            b'launcher-bundle: warning: "' + ws.app + b'" carries a bundle signature', result.stderr
        )
        self.assertIn(b'codesign --force --sign - "' + ws.app + b'"', result.stderr)
        self.assertIn(b"docs/signing.md", result.stderr)

    def test_who_else_could_change_what_the_application_runs(self):
        # (what is changed, how, the commands that must warn about it). create
        # lays out a fresh bundle, so only the program side can be at fault;
        # retarget writes a fresh launcher-target.
        rows = [
            (b"Contents/Resources/launcher-target", "group-writable", {"check"}),
            (b"Contents/Resources", "writable by everyone", {"check", "retarget"}),
            (b"Contents", "group-writable", {"check", "retarget"}),
            (b"", "group-writable", {"check", "retarget"}),
            (b"prog-a", "writable by everyone", {"check", "retarget", "create"}),
            (b"prog-a/korvane", "group-writable", {"check", "retarget", "create"}),
            (b"prog-a/korvane", "owned by nobody", {"check", "retarget", "create"}),
        ]
        for relative, how, commands in rows:
            with self.subTest(relative, how=how):
                ws = Workspace(self)
                ws.create()
                path = ws.path(relative) if relative.startswith(b"prog") else os.path.join(ws.app, relative)
                path = path.rstrip(b"/")
                if how == "owned by nobody":
                    if os.geteuid() != 0:
                        continue  # only root may give a file away
                    os.chown(path, NOBODY_UID, NOBODY_UID)
                    expected = b"is owned by uid 65534, neither root nor you"
                else:
                    os.chmod(path, os.stat(path).st_mode | (0o020 if how == "group-writable" else 0o002))
                    expected = b"is writable by " + (b"its group" if how == "group-writable" else b"everyone")
                warning = b'"' + path + b'" ' + expected
                prog = ws.path(b"prog-a")
                runs = {
                    "check": run_tool("check", ws.app),
                    "retarget": run_tool("retarget", ws.app, prog),
                    "create": run_tool(
                        "create", ws.path(b"Other.app"), "--program-dir", prog, "--launcher", LAUNCHER
                    ),
                }
                for command, result in runs.items():
                    with self.subTest(command=command):
                        self.assertEqual(result.returncode, 0, result)
                        said = result.stdout if command == "check" else result.stderr
                        if command in commands:
                            self.assertIn(warning, said)
                        else:
                            self.assertNotIn(b"could change what the application runs", said)

    def test_a_directory_reached_through_a_link_and_by_its_real_path_warns_once(self):
        ws = Workspace(self)
        ws.create()
        shared = ws.path(b"shared")
        os.mkdir(shared)
        os.chmod(shared, 0o775)
        ws.program_dir(b"shared/prog-x", HAND_OVER_STATUS[b"prog-a"])
        os.symlink(b"shared", ws.path(b"link"))
        prog = ws.path(b"link", b"prog-x")
        warning = b'"' + ws.path(b"link") + b'", above the program directory, is writable by its group'
        runs = [
            ("retarget", run_tool("retarget", ws.app, prog)),
            ("check", run_tool("check", ws.app)),
            (
                "create",
                run_tool("create", ws.path(b"Other.app"), "--program-dir", prog, "--launcher", LAUNCHER),
            ),
        ]
        for command, result in runs:
            with self.subTest(command=command):
                self.assertEqual(result.returncode, 0, result)
                said = result.stdout if command == "check" else result.stderr
                self.assertEqual(said.count(warning), 1, said)
                self.assertNotIn(b'"' + shared + b'"', said)

    def test_a_bundle_nobody_else_can_change_gets_no_warning(self):
        ws = Workspace(self)
        ws.create()
        result = run_tool("retarget", ws.app, ws.path(b"prog-b"))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        check = run_tool("check", ws.app, "--json")
        self.assertEqual(check.returncode, 0, check)
        self.assertNotIn(b"could change", check.stdout)
        self.assertEqual(
            subprocess.run([ws.executable()], cwd=b"/", capture_output=True).returncode,
            HAND_OVER_STATUS[b"prog-b"],
        )


if __name__ == "__main__":
    unittest.main()
