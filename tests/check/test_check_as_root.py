"""Root's checks of a bundle that another user owns, and the warnings about
who could change what the application runs.

Root reads what a user's launcher-target leads to, a root-only file too; the
check shows that file's first line only where the bundle's owners could read
it themselves. The warnings name every directory above the program directory
that others could write, since whoever can rename entries there can put a
directory of their own in its place.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from ctest_environment import required

CHECK = required("LAUNCHER_CHECK")
BUNDLE_TOOL = required("LAUNCHER_BUNDLE")
LAUNCHER = required("LAUNCHER")
PROBE = required("PROBE_KORVANE")
NOBODY = 65534
TIMEOUT = 20
SECRET = "/root-only-first-line"
STRACE = shutil.which("strace")
SETPRIV = shutil.which("setpriv")
# What the check says in place of the step that the content decides.
WITHHELD_STEP = 'Fails at: the first line of "launcher-target", not shown'
# The checkers know the shipped dialog runner: where it is missing, the
# dialog the content leads to is the crash report for them.
DIALOG_STATUS = 1 if os.access(required("SHIPPED_RUNNER"), os.X_OK) else 2


def run(*argv, **kwargs):
    return subprocess.run([*map(str, argv)], capture_output=True, timeout=TIMEOUT, cwd="/",
                          env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}, **kwargs)


def children_of(pid: int):
    found = []
    for entry in Path("/proc").iterdir():
        try:
            status = (entry / "status").read_text()
        except OSError:
            continue
        if f"\nPPid:\t{pid}\n" in status:
            found.append(int(entry.name))
    return found


class Layout:
    """ROOT/User.app (made by launcher-bundle create) and ROOT/prog/korvane."""

    def __init__(self, test: unittest.TestCase):
        tmp = tempfile.mkdtemp(prefix="launcher-check-root-")
        test.addCleanup(shutil.rmtree, tmp, True)
        self.root = Path(os.path.realpath(tmp))
        self.root.chmod(0o755)
        self.prog = self.root / "prog"
        self.prog.mkdir(mode=0o755)
        shutil.copy2(PROBE, self.prog / "korvane")
        self.app = self.root / "User.app"
        made = run(BUNDLE_TOOL, "create", self.app, "--program-dir", self.prog, "--launcher", LAUNCHER)
        test.assertEqual(made.returncode, 0, made)
        self.target_file = self.app / "Contents" / "Resources" / "launcher-target"

    def give_to(self, uid: int):
        for path in [self.app, *self.app.rglob("*")]:
            os.lchown(path, uid, uid)


@unittest.skipUnless(os.geteuid() == 0, "root's checks need root")
class RootCheckShowsOnlyWhatTheOwnerCouldRead(unittest.TestCase):
    def secret_file(self, where: Path, mode: int, dir_mode: int = 0o755) -> Path:
        where.mkdir(mode=dir_mode)
        where.chmod(dir_mode)
        path = where / "first-line"
        path.write_text(SECRET + "\nsecond line\n")
        path.chmod(mode)
        return path

    def test_a_link_to_what_the_owner_may_not_read(self):
        # (row, bundle owner, mode of the file linked to, mode of its directory, shown)
        rows = [
            ("a root-only file", NOBODY, 0o600, 0o755, False),
            ("a readable file in a root-only directory", NOBODY, 0o644, 0o700, False),
            ("a readable file", NOBODY, 0o644, 0o755, True),
            ("a root-only file in root's own bundle", 0, 0o600, 0o755, True),
        ]
        for name, owner, mode, dir_mode, shown in rows:
            with self.subTest(name):
                layout = Layout(self)
                secret = self.secret_file(layout.root / "secrets", mode, dir_mode)
                layout.target_file.unlink()
                layout.target_file.symlink_to(secret)
                layout.give_to(owner)
                for tool, argv in (("launcher-check", [CHECK, layout.app]),
                                   ("launcher-bundle check", [BUNDLE_TOOL, "check", layout.app])):
                    text = run(*argv)
                    js = run(*argv, "--json")
                    # The verdict is the one the content gives, shown or not: the
                    # program directory it names does not exist.
                    self.assertEqual((text.returncode, js.returncode), (DIALOG_STATUS,) * 2, (tool, text.stdout))
                    facts = json.loads(js.stdout)
                    if shown:
                        self.assertIn(b"Fails at: existence test on the target executable", text.stdout)
                        self.assertIn(SECRET.encode(), text.stdout)
                        self.assertEqual(facts["first_line"], SECRET)
                        self.assertIsNone(facts["first_line_withheld"])
                    else:
                        self.assert_withheld(text.stdout, js.stdout, owner, tool)

    def assert_withheld(self, text: bytes, js: bytes, owner: int, tool: str):
        """Nothing of the file root read shows: not its line, its size, nor
        the step its line decides."""
        for out in (text, js):
            self.assertNotIn(b"root-only-first-line", out, tool)
            self.assertNotIn(b"second line", out, tool)
            self.assertNotIn(b"bytes read", out, tool)
        self.assertIn(f"4. First line: not shown: this check runs as root, and uid {owner}".encode(), text)
        self.assertIn(WITHHELD_STEP.encode(), text)
        facts = json.loads(js)
        self.assertIsNone(facts["first_line"])
        self.assertEqual((facts["bytes_read"], facts["blocks_read"]), (0, 0))
        self.assertNotIn("open and read", " ".join(c["check"] for c in facts["checks"]))
        self.assertIn(f"uid {owner}, who owns the bundle, may not read", facts["first_line_withheld"])

    def user_bundle(self, mode: int = 0o644, owner: int = NOBODY, group: int = NOBODY):
        """A bundle of `owner`'s linked to a file of root's, readable as `mode` says."""
        layout = Layout(self)
        secret = self.secret_file(layout.root / "secrets", mode)
        os.chown(secret, 0, group)
        layout.target_file.unlink()
        layout.target_file.symlink_to(secret)
        for path in [layout.app, *layout.app.rglob("*")]:
            os.lchown(path, owner, group)
        return layout

    def test_an_owner_without_an_entry_in_the_user_database(self):
        # No groups can be had for such a user: the check does not guess one
        # (the bundle's group could read this file, the user maybe not).
        uid = 4242
        import pwd
        try:
            pwd.getpwuid(uid)
            self.skipTest(f"uid {uid} has an entry here")
        except KeyError:
            pass
        layout = self.user_bundle(0o640, uid, uid)
        for argv in ([CHECK, layout.app], [BUNDLE_TOOL, "check", layout.app]):
            text, js = run(*argv), run(*argv, "--json")
            self.assert_withheld(text.stdout, js.stdout, uid, argv[-1])

    def test_under_an_ignored_sigchld_a_readable_file_is_shown(self):
        # The system reaps an ignored SIGCHLD's children itself; the check
        # must still hear how its child ended.
        layout = self.user_bundle(0o644)
        for argv in ([CHECK, layout.app], [BUNDLE_TOOL, "check", layout.app]):
            done = run(*argv, preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
            self.assertIn(SECRET.encode(), done.stdout, argv)
        if STRACE is None:
            self.skipTest("strace is not installed (apt-get install strace)")
        # The child stays unreaped until it has been waited for, so that the
        # kill that ends a late one cannot reach a process that took its pid:
        # SIGCHLD at its default from before the fork until after the wait,
        # then as it came.
        log = layout.root / "trace"
        run(STRACE, "-o", log, "-e", "trace=rt_sigaction,clone,clone3,fork,vfork,wait4,kill", CHECK, layout.app,
            preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
        calls = [l for l in log.read_text().splitlines() if "SIGCHLD" in l or l.startswith(("clone", "fork", "wait4", "kill"))]
        calls = [l.split("(", 1)[0] + ("" if "SIGCHLD" not in l else " SIG_DFL" if "SIG_DFL" in l.split("}", 1)[0]
                                       else " SIG_IGN" if "SIG_IGN" in l.split("}", 1)[0] else " ?")
                 for l in calls if not l.startswith(("rt_sigaction(SIGCHLD, NULL", "---", "+++"))]
        start = next(i for i, c in enumerate(calls) if c.startswith(("clone", "fork")))
        self.assertEqual(calls[start - 1:start + 4],
                         ["rt_sigaction SIG_DFL", calls[start], "kill", "wait4", "rt_sigaction SIG_IGN"], calls)

    def test_a_child_that_is_stopped_is_given_up_on(self):
        # The child that opens the file as the user can be made to wait for
        # good: an open on the user's FUSE mount, or a kill -STOP by the same
        # uid. Here its setuid is held for half a second (strace) while the
        # test stops it. The check gives up on it and withholds the content.
        if STRACE is None:
            self.skipTest("strace is not installed (apt-get install strace)")
        layout = self.user_bundle(0o644)
        for argv in ([CHECK, layout.app], [BUNDLE_TOOL, "check", layout.app]):
            with self.subTest(argv[-2]):
                started = time.monotonic()
                traced = subprocess.Popen([STRACE, "-f", "-o", "/dev/null", "-e", "trace=setuid",
                                           "-e", "inject=setuid:delay_enter=500000", *map(str, argv), "--json"],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/",
                                          env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
                self.addCleanup(traced.wait)
                self.addCleanup(traced.kill)
                child = None
                while child is None and time.monotonic() - started < 5:
                    check = children_of(traced.pid)
                    grandchildren = children_of(check[0]) if check else []
                    child = grandchildren[0] if grandchildren else None
                self.assertIsNotNone(child, "the check's child was not seen")
                os.kill(child, signal.SIGSTOP)
                try:
                    out, _ = traced.communicate(timeout=15)
                except subprocess.TimeoutExpired:
                    self.fail("the check waited for its stopped child")
                self.assertNotIn(b"root-only-first-line", out)
                facts = json.loads(out)
                self.assertIn(f"uid {NOBODY}, who owns the bundle, may not read", facts["first_line_withheld"])

    def test_the_owner_renaming_the_bundle_meanwhile(self):
        # The owner of the directory that holds the bundle renames it away
        # and back as fast as she can while root checks it: whatever moment
        # root's look at the owners falls on, the root-only line never shows.
        if SETPRIV is None:
            self.skipTest("setpriv is not installed (apt-get install util-linux)")
        layout = self.user_bundle(0o600)
        home = layout.root / "home"
        home.mkdir()
        os.chown(home, NOBODY, NOBODY)
        app = home / "M.app"
        layout.app.rename(app)
        swapper = subprocess.Popen(
            [SETPRIV, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", sys.executable, "-c",
             "import os, sys\nwhile True:\n    os.rename(sys.argv[1], sys.argv[2]); os.rename(sys.argv[2], sys.argv[1])",
             str(app), str(home / "N.app")])
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.kill)
        for argv in ([CHECK, app], [BUNDLE_TOOL, "check", app]):
            for form in ([], ["--json"]) * 150:
                done = run(*argv, *form)
                self.assertNotIn(b"root-only-first-line", done.stdout, argv)
                self.assertEqual(swapper.poll(), None, "the swapper stopped")


class WarningsAboveTheProgramDirectory(unittest.TestCase):
    def test_every_directory_above_that_others_could_write(self):
        # (how the directory above the program directory is set, its owner,
        #  whether the program directory is reached through a link to it,
        #  the warning and its advice, or None)
        me = os.geteuid()
        rows = [
            ("writable by everyone", 0o757, None, False, ("is writable by everyone", "chmod o-w")),
            ("writable by everyone, reached through a link", 0o757, None, True,
             ("is writable by everyone", "chmod o-w")),
            ("group-writable, reached through a link", 0o775, None, True, ("is writable by its group", None)),
            ("writable by everyone but sticky", 0o1777, None, False, None),
            ("writable by everyone but sticky, reached through a link", 0o1777, None, True, None),
            ("owned by nobody", 0o755, NOBODY, False, ("is owned by uid 65534, neither root nor you",
                                                       "chown it to root")),
        ]
        if me == 0:
            # A root-owned directory that its group may write is how macOS
            # ships /Applications (root:admin 0775): the system's own setting.
            rows.append(("group-writable, owned by root", 0o775, None, False,
                         ("is writable by its group", "nothing need be done")))
        else:
            rows.append(("group-writable", 0o775, None, False, ("is writable by its group", "chmod g-w")))
        for name, mode, owner, through_link, expected in rows:
            with self.subTest(name):
                if owner is not None and me != 0:
                    continue  # only root may give a directory away
                layout = Layout(self)
                above = layout.root / "above"
                above.mkdir()
                real_prog = above / "deeper" / "prog"
                real_prog.mkdir(parents=True)
                shutil.copy2(PROBE, real_prog / "korvane")
                (above / "deeper").chmod(0o755)
                above.chmod(mode)
                if owner is not None:
                    os.chown(above, owner, owner)
                prog = real_prog
                if through_link:
                    # As /tmp and /var lead into /private on a Mac: the text
                    # names no directory that others may write.
                    (layout.root / "linked").mkdir()
                    (layout.root / "linked" / "deeper").symlink_to(above / "deeper")
                    prog = layout.root / "linked" / "deeper" / "prog"
                runs = {
                    "check": None,
                    "retarget": run(BUNDLE_TOOL, "retarget", layout.app, prog),
                    "create": run(BUNDLE_TOOL, "create", layout.root / "Other.app", "--program-dir", prog,
                                  "--launcher", LAUNCHER),
                }
                runs["check"] = run(BUNDLE_TOOL, "check", layout.app)
                for command, result in runs.items():
                    said = (result.stdout if command == "check" else result.stderr).decode()
                    self.assertIn(result.returncode, (0, 1, 2), (command, result))
                    if expected is None:
                        self.assertNotIn("could change what the application runs", said, command)
                        continue
                    warning, advice = expected
                    line = next((l for l in said.splitlines() if f'"{above}", above the program directory, ' in l),
                                "")
                    self.assertIn(f'"{above}", above the program directory, {warning}', line, (command, said))
                    if advice is not None:
                        self.assertIn(advice, line, command)
                    if advice not in (None, "nothing need be done"):
                        self.assertNotIn("nothing need be done", line, command)
                    # Only that directory: those below it are safe.
                    self.assertNotIn(f'"{above / "deeper"}"', said, command)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
