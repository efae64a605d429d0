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
import subprocess
import sys
import tempfile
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
# The checkers know the shipped dialog runner: where it is missing, the
# dialog the content leads to is the crash report for them.
DIALOG_STATUS = 1 if os.access(required("SHIPPED_RUNNER"), os.X_OK) else 2


def run(*argv, **kwargs):
    return subprocess.run([*map(str, argv)], capture_output=True, timeout=TIMEOUT, cwd="/",
                          env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}, **kwargs)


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
                    self.assertIn(b"Fails at: existence test on the target executable", text.stdout)
                    facts = json.loads(js.stdout)
                    if shown:
                        self.assertIn(SECRET.encode(), text.stdout)
                        self.assertEqual(facts["first_line"], SECRET)
                        self.assertIsNone(facts["first_line_withheld"])
                    else:
                        for out in (text.stdout, js.stdout):
                            self.assertNotIn(b"root-only-first-line", out, tool)
                            self.assertNotIn(b"second line", out, tool)
                        self.assertIn(f"4. First line: not shown: this check runs as root, and uid {owner}".encode(),
                                      text.stdout)
                        self.assertIsNone(facts["first_line"])
                        self.assertIn(f"uid {owner}, who owns the bundle, may not read", facts["first_line_withheld"])


class WarningsAboveTheProgramDirectory(unittest.TestCase):
    def test_every_directory_above_that_others_could_write(self):
        # (how the directory above the program directory is set, the warning or None)
        rows = [
            ("writable by everyone", 0o757, None, "is writable by everyone"),
            ("group-writable", 0o775, None, "is writable by its group"),
            ("writable by everyone but sticky", 0o1777, None, None),
            ("owned by nobody", 0o755, NOBODY, "is owned by uid 65534, neither root nor you"),
        ]
        for name, mode, owner, expected in rows:
            with self.subTest(name):
                if owner is not None and os.geteuid() != 0:
                    continue  # only root may give a directory away
                layout = Layout(self)
                above = layout.root / "above"
                above.mkdir()
                prog = above / "deeper" / "prog"
                prog.mkdir(parents=True)
                shutil.copy2(PROBE, prog / "korvane")
                (above / "deeper").chmod(0o755)
                above.chmod(mode)
                if owner is not None:
                    os.chown(above, owner, owner)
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
                    else:
                        self.assertIn(f'"{above}", above the program directory, {expected}', said, command)
                        # Only that directory: those below it are safe.
                        self.assertNotIn(f'"{above / "deeper"}"', said, command)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
