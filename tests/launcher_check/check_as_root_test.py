"""Root's checks of a bundle that another user owns, and the warnings about
who could change what the application runs.

Root reads what a user's launcher-target leads to, a root-only file too; the
check shows that file's first line only where the bundle's owners could read
it themselves. The warnings name every directory above the program directory
that others could write, since whoever can rename entries there can put a
directory of their own in its place.
"""

import contextlib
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
from bundles import put_korvane
from ctest_environment import required

CHECK = required("LAUNCHER_CHECK")
BUNDLE_TOOL = required("LAUNCHER_BUNDLE")
LAUNCHER = required("LAUNCHER")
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


# LeakSanitizer cannot work under ptrace: a traced tool of the sanitizer
# build runs without it, as every traced run of the suite does.
ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
TRACED_ENV = dict(ENV, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def run(*argv, **kwargs):
    kwargs.setdefault("cwd", "/")
    return subprocess.run(
        [*map(str, argv)],
        capture_output=True,
        timeout=TIMEOUT,
        env=TRACED_ENV if argv and argv[0] == STRACE else ENV,
        **kwargs,
    )


def require_strace(test: unittest.TestCase):
    if STRACE is None:
        test.skipTest("strace is not installed (apt-get install strace)")


def start_traced(test: unittest.TestCase, argv, *strace_options) -> subprocess.Popen:
    """`argv` started under strace -f with `strace_options` (a held call, a
    path filter), its log thrown away, in "/" with the traced environment;
    killed and reaped when the test ends."""
    traced = subprocess.Popen(
        [STRACE, "-f", "-o", "/dev/null", *map(str, strace_options), *map(str, argv)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd="/",
        env=TRACED_ENV,
    )
    test.addCleanup(traced.wait)
    test.addCleanup(traced.kill)
    return traced


def poll_until(found, seconds, every=0.002, ended=lambda: False):
    """Asks `found()` every `every` seconds until it gives something true,
    and gives that back; None once `seconds` have passed, or once `ended()`
    says that what was waited for can no longer come."""
    deadline = time.monotonic() + seconds
    while True:
        answer = found()
        if answer:
            return answer
        if ended() or time.monotonic() >= deadline:
            return None
        time.sleep(every)


# The numbers in /proc/PID/syscall of the calls a test holds, by processor.
CALL_NUMBERS = {"x86_64": {"read": 0, "setuid": 105}, "aarch64": {"read": 63, "setuid": 146}}.get(
    os.uname().machine, {}
)


def held_in(pid, call):
    """The arguments (six integers) of `call` when `pid` is in it, or held
    before it, right now; None otherwise."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return None
    if len(fields) < 7 or call not in CALL_NUMBERS or fields[0] != str(CALL_NUMBERS[call]):
        return None
    return [int(field, 16) for field in fields[1:7]]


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


def owners_child(traced: subprocess.Popen, call, matches=lambda pid, args: True):
    """The check's child (strace's grandchild: root's first child only looks
    up the owners and ends at once) when it is held in `call` with arguments
    that `matches`; None otherwise."""
    check = children_of(traced.pid)
    for child in children_of(check[0]) if check else []:
        args = held_in(child, call)
        try:
            if args is not None and matches(child, args):
                return child
        except OSError:
            continue
    return None


class Layout:
    """ROOT/User.app (made by launcher-bundle create) and ROOT/prog/korvane."""

    def __init__(self, test: unittest.TestCase):
        tmp = tempfile.mkdtemp(prefix="launcher-check-root-")
        test.addCleanup(shutil.rmtree, tmp, True)
        self.root = Path(os.path.realpath(tmp))
        self.root.chmod(0o755)
        self.prog = self.root / "prog"
        put_korvane(self.prog)
        self.prog.chmod(0o755)
        self.app = self.root / "User.app"
        made = run(BUNDLE_TOOL, "create", self.app, "--program-dir", self.prog, "--launcher", LAUNCHER)
        test.assertEqual(made.returncode, 0, made)
        self.target_file = self.app / "Contents" / "Resources" / "launcher-target"

    def give_to(self, uid: int):
        for path in [self.app, *self.app.rglob("*")]:
            os.lchown(path, uid, uid)


@unittest.skipUnless(os.geteuid() == 0, "root's checks need root")
class RootCheckRunsAsTheOwner(unittest.TestCase):
    """Root's check of a user's bundle is the check that user would run:
    a child with the owner's whole identity, from "/", with none of root's
    descriptors, under a deadline."""

    def secret_file(self, where: Path, mode: int, dir_mode: int = 0o755, group: int = 0) -> Path:
        where.mkdir(mode=dir_mode)
        where.chmod(dir_mode)
        path = where / "first-line"
        path.write_text(SECRET + "\nsecond line\n")
        os.chown(path, 0, group)
        path.chmod(mode)
        return path

    def linked_bundle(self, to: str, owner: int = NOBODY) -> Layout:
        layout = Layout(self)
        layout.target_file.unlink()
        layout.target_file.symlink_to(to)
        layout.give_to(owner)
        return layout

    def both(self, layout: Layout, **kwargs):
        for tool, argv in (
            ("launcher-check", [CHECK, layout.app]),
            ("launcher-bundle check", [BUNDLE_TOOL, "check", layout.app]),
        ):
            yield tool, run(*argv, **kwargs), run(*argv, "--json", **kwargs)

    def test_what_the_owner_may_not_read_is_not_read(self):
        # (row, bundle owner, mode of the file linked to, mode of its
        #  directory, status, shown): the owner's own check fails where the
        # owner may not read (the open's report, or no launcher-target at
        # all behind a directory the owner may not search).
        rows = [
            ("a root-only file", NOBODY, 0o600, 0o755, 2, False),
            ("a readable file in a root-only directory", NOBODY, 0o644, 0o700, DIALOG_STATUS, False),
            ("a readable file", NOBODY, 0o644, 0o755, DIALOG_STATUS, True),
            ("a root-only file in root's own bundle", 0, 0o600, 0o755, DIALOG_STATUS, True),
        ]
        for name, owner, mode, dir_mode, status, shown in rows:
            with self.subTest(name):
                layout = Layout(self)
                secret = self.secret_file(layout.root / "secrets", mode, dir_mode)
                layout.target_file.unlink()
                layout.target_file.symlink_to(secret)
                layout.give_to(owner)
                for tool, text, js in self.both(layout):
                    self.assertEqual((text.returncode, js.returncode), (status,) * 2, (tool, text.stdout))
                    facts = json.loads(js.stdout)
                    if shown:
                        self.assertIn(b"Fails at: existence test on the target executable", text.stdout)
                        self.assertEqual(facts["first_line"], SECRET)
                    else:
                        for out in (text.stdout, js.stdout):
                            self.assertNotIn(b"root-only-first-line", out, tool)
                        self.assertIsNone(facts["first_line"])
                        self.assertEqual((facts["bytes_read"], facts["blocks_read"]), (0, 0))

    def test_nothing_of_root_s_is_reachable_through_proc_self(self):
        # Root's working directory is a root-only directory, and root holds
        # a root-only file open as descriptor 7: links through
        # /proc/self/cwd and /proc/self/fd lead the owner's child nowhere.
        layout = Layout(self)
        private = layout.root / "private"
        secret = self.secret_file(private, 0o644, 0o700)
        (private / "notes.txt").write_text(SECRET + "\n")
        held = os.open(secret, os.O_RDONLY)
        self.addCleanup(os.close, held)
        if held != 7:
            os.dup2(held, 7)
            self.addCleanup(os.close, 7)
        for link in ("/proc/self/cwd/notes.txt", "/proc/self/fd/7", "/proc/self/fd/0"):
            with self.subTest(link):
                bundle = self.linked_bundle(link)
                with open(secret, "rb") as stdin:
                    for tool, text, js in self.both(bundle, cwd=private, pass_fds=(7,), stdin=stdin):
                        for out in (text.stdout, js.stdout):
                            self.assertNotIn(b"root-only-first-line", out, (tool, link))
                        self.assertIn(text.returncode, (1, 2, 3), text.stdout)
                        self.assertIsNone(json.loads(js.stdout)["first_line"], tool)

    def test_root_s_groups_are_dropped(self):
        # Root runs the check with a group the owner is not in, which may
        # read the file: the owner's child must have only the owner's groups
        # (setgroups from the user database), so the line stays unread.
        group = 4321
        layout = Layout(self)
        secret = self.secret_file(layout.root / "secrets", 0o640, group=group)
        layout.target_file.unlink()
        layout.target_file.symlink_to(secret)
        layout.give_to(NOBODY)
        for tool, text, js in self.both(layout, preexec_fn=lambda: os.setgroups([group])):
            self.assertNotIn(b"root-only-first-line", text.stdout + js.stdout, tool)
            self.assertEqual(text.returncode, 2, text.stdout)
            self.assertIn("open fails: Permission denied", json.loads(js.stdout)["reason"], tool)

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
        layout = Layout(self)
        layout.give_to(uid)
        for argv, prefix in (
            ([CHECK, layout.app], "launcher-check"),
            ([BUNDLE_TOOL, "check", layout.app], "launcher-bundle"),
        ):
            done = run(*argv)
            self.assertEqual((done.returncode, done.stdout), (75, b""), done.stderr)
            self.assertEqual(
                done.stderr.decode(),
                f"{prefix}: the check cannot run as uid {uid}, who owns the bundle: the user "
                "database has no entry for that user, so its groups cannot be known\n",
            )

    def test_under_an_ignored_sigchld_a_readable_file_is_shown(self):
        # The system reaps an ignored SIGCHLD's children itself; the check
        # must still hear how its children ended.
        layout = Layout(self)
        secret = self.secret_file(layout.root / "secrets", 0o644)
        layout.target_file.unlink()
        layout.target_file.symlink_to(secret)
        layout.give_to(NOBODY)
        for argv in ([CHECK, layout.app], [BUNDLE_TOOL, "check", layout.app]):
            done = run(*argv, preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
            self.assertIn(SECRET.encode(), done.stdout, argv)
        require_strace(self)
        # Each child stays unreaped until it has been dealt with, so that the
        # kill that ends a late one cannot reach a process that took its
        # pid: SIGCHLD at its default from before the first fork until after
        # the last wait, then as it came.
        log = layout.root / "trace"
        run(
            STRACE,
            "-o",
            log,
            "-e",
            "trace=rt_sigaction,clone,clone3,fork,vfork,wait4,kill",
            CHECK,
            layout.app,
            preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN),
        )
        calls = [
            l
            for l in log.read_text().splitlines()
            if "SIGCHLD" in l or l.startswith(("clone", "fork", "wait4", "kill"))
        ]
        calls = [
            l.split("(", 1)[0]
            + (
                ""
                if "SIGCHLD" not in l
                else " SIG_DFL"
                if "SIG_DFL" in l.split("}", 1)[0]
                else " SIG_IGN"
                if "SIG_IGN" in l.split("}", 1)[0]
                else " ?"
            )
            for l in calls
            if not l.startswith(("rt_sigaction(SIGCHLD, NULL", "---", "+++"))
        ]
        # A child killed is waited for with WNOHANG until it is reaped: on a
        # busy machine that takes more than one wait4, all of them one step.
        calls = [c for i, c in enumerate(calls) if not (c == "wait4" and i > 0 and calls[i - 1] == "wait4")]
        start = next(i for i, c in enumerate(calls) if c.startswith(("clone", "fork")))
        self.assertEqual(
            calls[start - 1 : start + 7],
            [
                "rt_sigaction SIG_DFL",
                calls[start],
                "kill",
                "wait4",
                calls[start],
                "kill",
                "wait4",
                "rt_sigaction SIG_IGN",
            ],
            calls,
        )

    def test_a_child_that_is_stopped_is_given_up_on(self):
        # The owner may stop the child that runs as the owner (kill -STOP):
        # here its setuid is held for half a second (strace) while the test
        # stops it. Root gives up on it at the deadline and says where it was.
        require_strace(self)
        layout = Layout(self)
        layout.give_to(NOBODY)
        for argv in ([CHECK, layout.app], [BUNDLE_TOOL, "check", layout.app]):
            with self.subTest(argv[-2]):
                started = time.monotonic()
                traced = start_traced(
                    self, [*argv, "--json"], "-e", "trace=setuid", "-e", "inject=setuid:delay_enter=500000"
                )
                # The one to stop is the child held in its setuid.
                child = poll_until(lambda: owners_child(traced, "setuid"), started + 5 - time.monotonic())
                self.assertIsNotNone(child, "the check's child was not seen in its setuid")
                os.kill(child, signal.SIGSTOP)
                try:
                    out, err = traced.communicate(timeout=15)
                except subprocess.TimeoutExpired:
                    self.fail("the check waited for its stopped child")
                self.assertLess(time.monotonic() - started, 5 + 3)
                self.assertEqual((traced.returncode, out), (75, b""), err)
                self.assertIn(b": the check could not finish in 5 s: ", err)

    def test_owners_that_change_between_the_open_and_the_read(self):
        # The owner's child's read of launcher-target is held for a second
        # (strace), and meanwhile the bundle's Contents is given to another
        # user: whose file was read cannot be told, so the line is withheld.
        require_strace(self)
        layout = Layout(self)
        layout.target_file.write_text(SECRET + "\n")
        layout.give_to(NOBODY)
        other = 1  # daemon
        for argv in ([CHECK, layout.app], [BUNDLE_TOOL, "check", layout.app]):
            with self.subTest(argv[-2]):
                os.lchown(layout.app / "Contents", NOBODY, NOBODY)
                traced = start_traced(
                    self,
                    [*argv, "--json"],
                    *("-P", layout.target_file, "-e", "trace=read", "-e", "inject=read:delay_enter=1000000"),
                )
                reading = poll_until(
                    lambda: owners_child(
                        traced,
                        "read",
                        lambda pid, args: os.readlink(f"/proc/{pid}/fd/{args[0]}") == str(layout.target_file),
                    ),
                    5,
                )
                self.assertIsNotNone(reading, "the check's child was not seen in its read of launcher-target")
                os.lchown(layout.app / "Contents", other, other)
                out, err = traced.communicate(timeout=15)
                facts = json.loads(out)
                self.assertIsNone(facts["first_line"], err)
                self.assertIn("changed while it was checked", facts["first_line_withheld"])

    def test_the_owner_renaming_the_bundle_meanwhile(self):
        # The owner of the directory that holds the bundle renames it away
        # and back as fast as she can while root checks it: the root-only
        # line never shows, whatever moment the check falls on.
        if SETPRIV is None:
            self.skipTest("setpriv is not installed (apt-get install util-linux)")
        layout = Layout(self)
        secret = self.secret_file(layout.root / "secrets", 0o600)
        layout.target_file.unlink()
        layout.target_file.symlink_to(secret)
        layout.give_to(NOBODY)
        home = layout.root / "home"
        home.mkdir()
        os.chown(home, NOBODY, NOBODY)
        app = home / "M.app"
        layout.app.rename(app)
        swapper = subprocess.Popen(
            [
                SETPRIV,
                f"--reuid={NOBODY}",
                f"--regid={NOBODY}",
                "--clear-groups",
                sys.executable,
                "-c",
                "import os, sys\nwhile True:\n    os.rename(sys.argv[1], sys.argv[2]); os.rename(sys.argv[2], sys.argv[1])",
                str(app),
                str(home / "N.app"),
            ]
        )
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.kill)
        for argv in ([CHECK, app], [BUNDLE_TOOL, "check", app]):
            for form in ([], ["--json"]) * 50:
                done = run(*argv, *form)
                self.assertNotIn(b"root-only-first-line", done.stdout, argv)
                self.assertEqual(swapper.poll(), None, "the swapper stopped")


# A link at argv[1] to argv[2], there and gone as fast as the system allows,
# for argv[3] seconds: a user's own flicker.
FLICKER = """
import os, sys, time
name, to, until = sys.argv[1], sys.argv[2], time.monotonic() + float(sys.argv[3])
while time.monotonic() < until:
    try:
        os.symlink(to, name)
        os.unlink(name)
    except OSError:
        pass
"""


def as_nobody(*argv):
    return [SETPRIV, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *map(str, argv)]


def ran_as(facts) -> str:
    """Whose view root's check says its findings are: the note root adds."""
    said = [n for n in facts["notes"] if n.startswith("Root's check ran as ")]
    return said[0] if len(said) == 1 else f"no single note of whose view: {said}"


VIEW_OF_NOBODY = f"Root's check ran as uid {NOBODY} (nobody), who owns nothing"


@unittest.skipUnless(os.geteuid() == 0, "root's checks need root")
class RootCheckChoosesItsViewOnce(unittest.TestCase):
    """Whose identity root's check takes is judged once, from the bundle's
    directory as root's first child opened it and the way to it: a link, a
    race or a second user on the way makes it nobody's, never root's and
    never another user's."""

    def setUp(self):
        if SETPRIV is None:
            self.skipTest("setpriv is not installed (apt-get install util-linux)")

    def victim(self) -> (int, Path):
        """A second user the test makes, removed when it ends, and its home
        (0700) holding a Resources directory with a launcher-target whose
        first line is SECRET, and a private file."""
        if shutil.which("useradd") is None:
            self.skipTest("useradd is not installed (apt-get install passwd)")
        name = f"lcv{os.getpid() % 100000}"
        home = Path(tempfile.mkdtemp(prefix="launcher-check-victim-"))
        self.addCleanup(shutil.rmtree, home, True)
        made = subprocess.run(
            ["useradd", "-M", "-d", str(home), "-s", "/usr/sbin/nologin", name], capture_output=True
        )
        self.assertEqual(made.returncode, 0, made.stderr)
        self.addCleanup(subprocess.run, ["userdel", name], capture_output=True)
        import pwd

        uid = pwd.getpwnam(name).pw_uid
        resources = home / "Resources"
        resources.mkdir()
        (resources / "launcher-target").write_text(SECRET + "\n")
        (home / "private").write_bytes(b"\x7fELF" + SECRET.encode())
        for path in (home, resources, resources / "launcher-target", home / "private"):
            os.chown(path, uid, uid)
        home.chmod(0o700)
        return uid, home

    def test_links_to_a_victim_s_files_lend_the_victim_nothing(self):
        # Nobody's bundle, its Contents/Resources a link to the victim's
        # directory and its executable a link to the victim's private file:
        # the link's target's owner is not whose view the check shows, so
        # neither the victim's first line nor what his file is (an ELF
        # executable, the Mac findings would say) reaches the report; with
        # no launcher-target there, nothing is withheld to hide it either.
        uid, home = self.victim()
        for row in ("a launcher-target there", "no launcher-target there"):
            with self.subTest(row):
                if row.startswith("no"):
                    (home / "Resources" / "launcher-target").unlink(missing_ok=True)
                layout = Layout(self)
                resources = layout.app / "Contents" / "Resources"
                shutil.rmtree(resources)
                resources.symlink_to(home / "Resources")
                executable = next((layout.app / "Contents" / "MacOS").iterdir())
                executable.unlink()
                executable.symlink_to(home / "private")
                for path in [layout.app, *layout.app.rglob("*")]:
                    os.lchown(path, NOBODY, NOBODY)
                for tool, text, js in RootCheckRunsAsTheOwner.both(self, layout):
                    for out in (text.stdout, js.stdout):
                        self.assertNotIn(SECRET.encode(), out, tool)
                        self.assertNotIn(b"ELF", out, tool)
                    facts = json.loads(js.stdout)
                    self.assertIsNone(facts["first_line"], tool)
                    self.assertTrue(ran_as(facts).startswith(VIEW_OF_NOBODY), (tool, ran_as(facts)))
                    self.assertIn(", ".join(f"uid {u}" for u in sorted((uid, NOBODY))), ran_as(facts))

    def test_the_bundle_is_opened_once_and_no_link_as_its_name(self):
        # The first child opens the bundle's directory, O_NOFOLLOW, and the
        # second lists it from that descriptor: the bundle's own name is
        # opened by no other call of either, and the listing finds what is
        # there all the same.
        require_strace(self)
        layout = Layout(self)
        (layout.app / "README").write_text("")
        layout.give_to(NOBODY)
        log = layout.root / "trace"
        for argv in ([CHECK, layout.app], [BUNDLE_TOOL, "check", layout.app]):
            with self.subTest(argv[1]):
                done = run(STRACE, "-f", "-o", log, "-e", "trace=open,openat", *argv, "--json")
                self.assertIn(done.returncode, (0, 1, 2), done.stderr)
                opens = [l for l in log.read_text().splitlines() if f'"{layout.app}"' in l]
                self.assertEqual(len(opens), 1, opens)
                self.assertIn("O_NOFOLLOW", opens[0])
                self.assertIn("O_DIRECTORY", opens[0])
                # The Mac findings' reads, too, are made from that descriptor.
                for below in ("Contents/Info.plist", "Contents/MacOS"):
                    self.assertNotIn(f'"{layout.app}/{below}"', log.read_text(), below)
                strays = [
                    f["subject"]
                    for f in json.loads(done.stdout)["mac_findings"]
                    if f["id"] == "stray-bundle-file"
                ]
                self.assertEqual(strays, [str(layout.app / "README")])

    def test_no_link_of_the_bundle_s_is_followed_by_its_mac_findings(self):
        # Contents/MacOS a link to a directory elsewhere that holds a
        # readable program of the executable's name: the user's own check
        # follows it; root's reads nothing of the bundle's through a link on
        # the way (the executable's own name is followed in both, as a Mac's
        # execve follows it).
        layout = Layout(self)
        macos = layout.app / "Contents" / "MacOS"
        elsewhere = layout.root / "elsewhere"
        shutil.copytree(macos, elsewhere)
        shutil.rmtree(macos)
        macos.symlink_to(elsewhere)
        layout.give_to(NOBODY)
        os.lchown(elsewhere, NOBODY, NOBODY)

        def executable_finding(argv):
            facts = json.loads(run(*argv, "--json").stdout)
            return [f["text"] for f in facts["mac_findings"] if f["id"] == "executable-not-macho"]

        for argv in ([CHECK, layout.app], [BUNDLE_TOOL, "check", layout.app]):
            with self.subTest(argv[1]):
                (root_s,) = executable_finding(argv)
                self.assertIn("could not be read (", root_s)
                (own,) = executable_finding(as_nobody(*argv))
                self.assertIn("is a Linux ELF executable", own)

    def test_a_bundle_name_that_flickers_into_a_root_only_directory(self):
        # In a directory everyone may write (root's, sticky, as /tmp), the
        # bundle's name is a link to a root-only directory one moment and
        # nothing the next. Whatever moment each look falls on, the check
        # never runs as root: no name of the root-only directory shows.
        layout = Layout(self)
        vault = layout.root / "vault"
        vault.mkdir(mode=0o700)
        vault.chmod(0o700)
        shutil.copytree(layout.app / "Contents", vault / "Contents", symlinks=True)
        (vault / "root-only-name").write_text("")
        shared = layout.root / "shared"
        shared.mkdir()
        shared.chmod(0o1777)
        app = shared / "X.app"
        flicker = subprocess.Popen(as_nobody(sys.executable, "-c", FLICKER, app, vault, 60))
        self.addCleanup(flicker.wait)
        self.addCleanup(flicker.kill)
        views = set()
        for argv in ([CHECK, app, "--json"], [BUNDLE_TOOL, "check", app, "--json"]):
            for _ in range(200):
                done = run(*argv)
                self.assertNotIn(b"root-only-name", done.stdout, argv)
                if done.returncode != 75 and done.stdout:
                    views.add(ran_as(json.loads(done.stdout)).split(",")[0])
        self.assertIsNone(flicker.poll(), "the flicker stopped")
        # The race was met: some checks saw the link, and ran as nobody.
        self.assertEqual(views, {f"Root's check ran as uid {NOBODY} (nobody)"}, views)


@unittest.skipUnless(os.geteuid() == 0, "root's checks need root")
class RootLooksAtNothingOfThePathItself(unittest.TestCase):
    """What root's check must know of the path it was given (is it there,
    is it a directory, who owns it) is learned by its first child: root's
    own process names nothing of it, and refuses as before."""

    def test_the_refusals_are_those_of_an_unprivileged_check(self):
        # (row, the path given from ROOT, whether ROOT/User.app is given to
        #  a uid the user database does not know, the tool, its status and
        #  message). Each runs as root and as nobody, from ROOT: the same
        #  words, the same status; the unknown owner of the second fault is
        #  never reached.
        unknown = 4242
        import pwd

        try:
            pwd.getpwuid(unknown)
            self.skipTest(f"uid {unknown} has an entry here")
        except KeyError:
            pass
        layout = Layout(self)
        (layout.root / "a-file").write_text("")
        (layout.root / "Empty.app").mkdir()
        check_missing = (
            'launcher-check: cannot examine "{}": {} (use --as-launcher to model an argv[0] that '
            "names nothing)\nTry 'launcher-check --help' for more information.\n"
        )
        bundle_missing = (
            'launcher-bundle: cannot find the bundle "{}": {}. Give the path of an existing '
            "NAME.app directory (launcher-bundle create makes one).\n"
        )
        not_a_bundle = 'launcher-bundle: "{}" is not a bundle: it has no Contents/Resources directory; {}.\n'
        anywhere = "give the NAME.app directory that holds Contents/Resources"
        rows = [
            (
                "missing",
                "Gone.app",
                False,
                CHECK,
                64,
                check_missing.format("Gone.app", "No such file or directory"),
            ),
            (
                "missing",
                "Gone.app",
                False,
                BUNDLE_TOOL,
                66,
                bundle_missing.format("Gone.app", "No such file or directory"),
            ),
            (
                "below a file",
                "a-file/X.app",
                False,
                CHECK,
                64,
                check_missing.format("a-file/X.app", "Not a directory"),
            ),
            (
                "below a file",
                "a-file/X.app",
                False,
                BUNDLE_TOOL,
                66,
                bundle_missing.format("a-file/X.app", "Not a directory"),
            ),
            ("a file", "a-file", False, BUNDLE_TOOL, 66, not_a_bundle.format("a-file", anywhere)),
            (
                "no Contents/Resources",
                "Empty.app/",
                False,
                BUNDLE_TOOL,
                66,
                not_a_bundle.format("Empty.app", anywhere),
            ),
            (
                "inside a bundle",
                "User.app/Contents",
                False,
                BUNDLE_TOOL,
                66,
                not_a_bundle.format("User.app/Contents", 'give the bundle itself, "User.app"'),
            ),
            (
                "missing, in an unknown user's bundle",
                "User.app/Contents/Gone",
                True,
                CHECK,
                64,
                check_missing.format("User.app/Contents/Gone", "No such file or directory"),
            ),
            (
                "inside an unknown user's bundle",
                "User.app/Contents",
                True,
                BUNDLE_TOOL,
                66,
                not_a_bundle.format("User.app/Contents", 'give the bundle itself, "User.app"'),
            ),
        ]
        as_nobody = [SETPRIV, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if SETPRIV else None
        for row, path, unknown_owner, tool, status, message in rows:
            layout.give_to(unknown if unknown_owner else 0)
            argv = [tool, path] if tool == CHECK else [tool, "check", path]
            for who, prefix in (("root", []), ("nobody", as_nobody)):
                if prefix is None:
                    continue
                with self.subTest(row, tool=Path(tool).name, who=who):
                    done = run(*prefix, *argv, cwd=layout.root)
                    self.assertEqual(
                        (done.returncode, done.stdout, done.stderr.decode()), (status, b"", message)
                    )

    def test_root_s_own_process_names_nothing_of_the_path(self):
        # strace follows root's own process alone: every call that takes a
        # name (stat, open, access, chdir, readlink, ...) is in its log.
        # The path given, absolute or relative, and anything below ROOT
        # appear only in what the children do.
        require_strace(self)
        layout = Layout(self)
        layout.give_to(NOBODY)
        # (row, the path given, the directory the check starts in, whether
        #  it is refused)
        rows = [
            ("a bundle", str(layout.app), layout.root.parent, False),
            ("a relative bundle", "User.app", layout.root, False),
            ("a missing path", str(layout.root / "Gone.app"), "/", True),
        ]
        for row, path, cwd, refused in rows:
            for argv in ([CHECK, path], [BUNDLE_TOOL, "check", path]):
                with self.subTest(row, tool=Path(argv[0]).name):
                    log = layout.root.parent / f"trace-{os.getpid()}"
                    self.addCleanup(lambda: log.unlink(missing_ok=True))
                    traced = run(STRACE, "-o", log, "-e", "trace=%file", *argv, cwd=cwd)
                    # Its own start and getcwd, which looks up no name, aside.
                    named = [
                        line
                        for line in log.read_text(errors="replace").splitlines()
                        if (str(layout.root) in line or '"User.app' in line)
                        and not line.startswith(("execve(", "getcwd("))
                    ]
                    self.assertEqual(named, [], traced.stderr[-400:])
                    self.assertIn(traced.returncode, (64, 66) if refused else (0, 1, 2, 3), traced.stderr)


@unittest.skipUnless(os.geteuid() == 0, "root's checks need root")
class RootCheckHasADeadline(unittest.TestCase):
    def stalling_mount(self, layout: Layout, seconds: int = 30) -> (Path, bool):
        """ROOT/mnt, owned by nobody, with a FUSE file system of the test's
        own whose lookup of "stall" answers after `seconds`; and whether
        nobody mounted it (then it holds only nobody's lookups). Its daemon
        answers one request at a time: each lookup waits for those before."""
        daemon_path = os.environ.get("STALLING_FS")
        if not daemon_path or SETPRIV is None or shutil.which("fusermount3") is None:
            self.skipTest("needs libfuse3-dev, fuse3 and setpriv (script/bootstrap installs them)")
        mount = layout.root / "mnt"
        mount.mkdir()
        os.chown(mount, NOBODY, NOBODY)
        # Mounted by an unprivileged user through fusermount3 where the
        # machine lets set-user-ID programs work; otherwise root mounts the
        # same daemon with allow_other, a stand-in that stalls the same
        # lookups for every user (the owner's child and root's look alike).
        env = {"PATH": "/usr/bin:/bin", "STALL_SECONDS": str(seconds)}
        as_nobody = [SETPRIV, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        probe = subprocess.run(
            [*as_nobody, daemon_path, str(mount)], env=env, capture_output=True, timeout=TIMEOUT
        )
        by_user = probe.returncode == 0
        if by_user:
            subprocess.run(["umount", "-l", str(mount)], capture_output=True)
        daemon = subprocess.Popen(
            [
                *(as_nobody if by_user else []),
                daemon_path,
                "-f",
                "-s",
                *([] if by_user else ["-o", "allow_other"]),
                str(mount),
            ],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )

        def unmount():
            daemon.kill()
            daemon.wait()
            subprocess.run(["umount", "-l", str(mount)], capture_output=True)

        self.addCleanup(unmount)
        mounted = poll_until(
            lambda: f" {mount} " in Path("/proc/self/mountinfo").read_text(),
            10,
            every=0.05,
            ended=lambda: daemon.poll() is not None,
        )
        if not mounted:
            self.skipTest(f"the FUSE file system cannot be mounted here: {daemon.stderr.read()!r}")
        return mount, by_user

    def test_a_lookup_that_stalls_on_the_owner_s_fuse_mount(self):
        # launcher-target leads into the owner's stalling mount. Root's
        # check ends within its deadline of 5 s and says what it was doing.
        layout = Layout(self)
        mount, _ = self.stalling_mount(layout)
        layout.target_file.unlink()
        layout.target_file.symlink_to(mount / "stall")
        layout.give_to(NOBODY)
        for argv, prefix in (
            ([CHECK, layout.app], "launcher-check"),
            ([BUNDLE_TOOL, "check", layout.app, "--json"], "launcher-bundle"),
        ):
            with self.subTest(prefix):
                started = time.monotonic()
                done = run(*argv)
                took = time.monotonic() - started
                self.assertLess(took, 5 + 1.5, done.stderr)
                self.assertEqual((done.returncode, done.stdout), (75, b""), done.stderr)
                # Where the stall held the check: the owner's child, or, on a
                # mount root may enter, the look at who owns the way there,
                # first or again once the target has been read.
                steps = [
                    f'the existence test on "{layout.target_file}"',
                    f'looking up who owns "{layout.target_file}" and the directories above it',
                    f'looking again at who owns "{layout.target_file}" and the directories above it',
                ]
                self.assertIn(
                    done.stderr.decode(),
                    [f"{prefix}: the check could not finish in 5 s: {step}\n" for step in steps],
                )

    def test_a_bundle_path_that_stalls(self):
        # The bundle itself, or the directory that holds it, is the name
        # whose lookup stalls: what root needs to know of the path (is it
        # there, is it a directory, who owns it) is learned by a child, so
        # root's check ends within its deadline all the same.
        layout = Layout(self)
        # Longer than all four checks: none of them may find the answer.
        mount, by_user = self.stalling_mount(layout, seconds=120)
        rows = [
            ("the bundle", mount / "stall"),
            ("the directory that holds it", mount / "stall" / "User.app"),
        ]
        for row, app in rows:
            for argv, prefix in (
                ([CHECK, app], "launcher-check"),
                ([BUNDLE_TOOL, "check", app, "--json"], "launcher-bundle"),
            ):
                with self.subTest(row, tool=prefix):
                    started = time.monotonic()
                    done = run(*argv)
                    took = time.monotonic() - started
                    self.assertLess(took, 5 + 1.5, done.stderr)
                    if by_user:
                        # Nobody's own mount: root's lookups in it fail at once.
                        self.assertIn(done.returncode, (64, 66), done.stderr)
                        self.assertIn(b"Permission denied", done.stderr)
                        continue
                    self.assertEqual((done.returncode, done.stdout), (75, b""), done.stderr)
                    self.assertEqual(
                        done.stderr.decode(),
                        f'{prefix}: the check could not finish in 5 s: looking at "{app}"\n',
                    )


class WarningsAboveTheProgramDirectory(unittest.TestCase):
    def test_every_directory_above_that_others_could_write(self):
        # (how the directory above the program directory is set, its owner,
        #  whether the program directory is reached through a link to it,
        #  the warning and its advice, or None)
        me = os.geteuid()
        rows = [
            ("writable by everyone", 0o757, None, False, ("is writable by everyone", "chmod o-w")),
            (
                "writable by everyone, reached through a link",
                0o757,
                None,
                True,
                ("is writable by everyone", "chmod o-w"),
            ),
            ("group-writable, reached through a link", 0o775, None, True, ("is writable by its group", None)),
            ("writable by everyone but sticky", 0o1777, None, False, None),
            ("writable by everyone but sticky, reached through a link", 0o1777, None, True, None),
            (
                "owned by nobody",
                0o755,
                NOBODY,
                False,
                ("is owned by uid 65534, neither root nor you", "chown it to root"),
            ),
        ]
        if me == 0:
            # A root-owned directory that its group may write is how macOS
            # ships /Applications (root:admin 0775): the system's own setting.
            rows.append(
                (
                    "group-writable, owned by root",
                    0o775,
                    None,
                    False,
                    ("is writable by its group", "nothing need be done"),
                )
            )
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
                put_korvane(real_prog)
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
                    "create": run(
                        BUNDLE_TOOL,
                        "create",
                        layout.root / "Other.app",
                        "--program-dir",
                        prog,
                        "--launcher",
                        LAUNCHER,
                    ),
                }
                runs["check"] = run(BUNDLE_TOOL, "check", layout.app)
                for command, result in runs.items():
                    said = (result.stdout if command == "check" else result.stderr).decode()
                    self.assertIn(result.returncode, (0, 1, 2), (command, result))
                    if expected is None:
                        self.assertNotIn("could change what the application runs", said, command)
                        continue
                    warning, advice = expected
                    line = next(
                        (l for l in said.splitlines() if f'"{above}", above the program directory, ' in l), ""
                    )
                    self.assertIn(f'"{above}", above the program directory, {warning}', line, (command, said))
                    if advice is not None:
                        self.assertIn(advice, line, command)
                    if advice not in (None, "nothing need be done"):
                        self.assertNotIn("nothing need be done", line, command)
                    # Only that directory: those below it are safe.
                    self.assertNotIn(f'"{above / "deeper"}"', said, command)


# The number in /proc/PID/syscall of write, by processor.
WRITE_CALL = {"x86_64": 1, "aarch64": 64}.get(os.uname().machine)
SOCKET_BUFFER_DEFAULT = Path("/proc/sys/net/core/wmem_default")


@contextlib.contextmanager
def small_socket_buffers():
    """Sockets made meanwhile get a send buffer of 16 KiB."""
    was = SOCKET_BUFFER_DEFAULT.read_text()
    SOCKET_BUFFER_DEFAULT.write_text("16384\n")
    try:
        yield
    finally:
        SOCKET_BUFFER_DEFAULT.write_text(was)


def user_with_a_supplementary_group():
    """(uid, gid) of a user of the database other than root and a group it
    is a member of beside its primary one; None when there is none."""
    import grp
    import pwd

    for group in grp.getgrall():
        for member in group.gr_mem:
            try:
                user = pwd.getpwnam(member)
            except KeyError:
                continue
            if user.pw_uid != 0 and user.pw_gid != group.gr_gid:
                return user.pw_uid, group.gr_gid
    return None


@unittest.skipUnless(os.geteuid() == 0, "root's checks need root")
class TheOwnersChild(unittest.TestCase):
    """What root's check rests on when it runs as the owner: the owner's
    every group, one deadline for both children, records heard whole."""

    def test_the_owner_s_supplementary_groups_are_taken_on(self):
        # A file only a group of the owner's beside its primary one may
        # read: the owner could read it, so the check shows it.
        found = user_with_a_supplementary_group()
        if found is None:
            self.skipTest("no user of the user database is in a group beside its primary one")
        uid, group = found
        layout = Layout(self)
        (layout.root / "secrets").mkdir(mode=0o755)
        secret = layout.root / "secrets" / "first-line"
        secret.write_text(SECRET + "\n")
        os.chown(secret, 0, group)
        secret.chmod(0o640)
        layout.target_file.unlink()
        layout.target_file.symlink_to(secret)
        layout.give_to(uid)
        for tool, argv in (("launcher-check", [CHECK]), ("launcher-bundle check", [BUNDLE_TOOL, "check"])):
            with self.subTest(tool):
                done = run(*argv, layout.app, "--json")
                facts = json.loads(done.stdout)
                self.assertEqual(
                    (facts["first_line"], facts["first_line_withheld"]), (SECRET, None), done.stderr
                )

    def test_the_second_child_has_what_is_left_of_the_one_deadline(self):
        # Every chdir is held for 1.8 s (strace): the first child's and the
        # second's two. Each child ends within 5 s of its own start, but not
        # within 5 s of the check's: the check gives up on the second child
        # before it has said a step. (strace itself ends later, when the
        # delay of the killed child's chdir is over.)
        require_strace(self)
        layout = Layout(self)
        layout.give_to(NOBODY)
        held = ("-f", "-o", "/dev/null", "-e", "trace=chdir", "-e", "inject=chdir:delay_enter=1800000")
        for argv, prefix in (
            ([CHECK, layout.app], b"launcher-check"),
            ([BUNDLE_TOOL, "check", layout.app], b"launcher-bundle"),
        ):
            with self.subTest(prefix):
                done = run(STRACE, *held, *argv)
                self.assertEqual((done.returncode, done.stdout), (75, b""), done.stderr)
                self.assertTrue(
                    (b"\n" + done.stderr).endswith(
                        b"\n" + prefix + b": the check could not finish in 5 s: starting\n"
                    ),
                    done.stderr,
                )

    def test_an_answer_that_ends_inside_a_record_is_refused(self):
        # The owner's child is killed in the middle of writing its answer:
        # its first line makes the answer more than a pipe holds, and root's
        # check is stopped meanwhile, so that the write waits half done.
        require_strace(self)
        if WRITE_CALL is None:
            self.skipTest(f"no number of write for {os.uname().machine}")
        layout = Layout(self)
        layout.target_file.write_text("/" + "a" * 100000 + "\n")
        layout.give_to(NOBODY)
        for argv in ([CHECK, layout.app], [BUNDLE_TOOL, "check", layout.app]):
            with self.subTest(argv[-2]):
                # The answer comes through a socket, which takes the system's
                # default send buffer when it is made: more than the answer.
                # A small one while the check makes its socket leaves the
                # child's write half done while root is stopped.
                with small_socket_buffers():
                    traced = start_traced(
                        self, argv, "-e", "trace=setuid", "-e", "inject=setuid:delay_enter=500000"
                    )
                    child = poll_until(lambda: owners_child(traced, "setuid"), 5)
                self.assertIsNotNone(child, "the check's child was not seen in its setuid")
                check = children_of(traced.pid)[0]
                os.kill(check, signal.SIGSTOP)
                try:

                    def writing_its_answer():
                        try:
                            fields = Path(f"/proc/{child}/syscall").read_text().split()
                        except OSError:
                            return False
                        return fields[:2] == [str(WRITE_CALL), "0x3"] and int(fields[3], 16) > 65536

                    self.assertTrue(
                        poll_until(writing_its_answer, 5), "the child was not seen writing its answer"
                    )
                    os.kill(child, signal.SIGKILL)
                finally:
                    os.kill(check, signal.SIGCONT)
                out, err = traced.communicate(timeout=15)
                self.assertEqual((traced.returncode, out), (75, b""), err)
                self.assertTrue(
                    err.endswith(
                        b": the check's child gave an answer that is not one (it ends inside a record)\n"
                    ),
                    err,
                )


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
