"""launcher-check's less common verdicts, each cross-examined with the
launcher built with the same dialog runner: a relative runner, found from
where the launcher is when it starts it; a runner that only counts where the
dialog is due; a program directory this user may not search; and a read and
a close that both fail."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from launcher_check_test import (
    RECORDING_RUNNER,
    STATUS,
    TIMEOUT,
    Bundle,
    as_nobody,
    read_vector,
    report_line_of,
    skip_unless_can_drop_to_nobody,
    text_lines,
)
from ctest_environment import required

RELATIVE_RUNNER = required("RELATIVE_RUNNER")  # relative, as both were built with it
RELATIVE_LAUNCHER = required("LAUNCHER_RELATIVE_RUNNER")
RELATIVE_CHECK = required("LAUNCHER_CHECK_RELATIVE_RUNNER")
STRACE = shutil.which("strace")
# LeakSanitizer cannot stop the world in a process that strace traces; the
# untraced rows check for leaks.
TRACED_ENV = {"ASAN_OPTIONS": "detect_leaks=0"} if os.environ.get("LAUNCHER_SANITIZED") == "1" else {}


def runner_failure(runner):
    return f'EOSError: Failed to execute "{runner}", error code: 127'


class VerdictTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="launcher-check-")
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.tmp.chmod(0o755)

    def bundle(self, **kwargs):
        return Bundle(self.tmp / str(len(list(self.tmp.iterdir()))), **kwargs)

    def check(self, bundle, prefix=(), cwd=None, **env):
        """The checker's text and JSON on `bundle`, started in `cwd` (the
        bundle's root unless given) behind `prefix`."""
        cwd = cwd or bundle.root
        text = subprocess.run(
            [*prefix, str(bundle.check), "--verbose", str(bundle.app)],
            cwd=cwd,
            env=bundle.env(**env),
            capture_output=True,
            timeout=TIMEOUT,
        )
        js = subprocess.run(
            [*prefix, str(bundle.check), "--json", str(bundle.app)],
            cwd=cwd,
            env=bundle.env(**env),
            capture_output=True,
            timeout=TIMEOUT,
        )
        self.assertEqual(js.returncode, text.returncode, js)
        return text, json.loads(js.stdout.decode("utf-8"))

    def launch(self, bundle, prefix=(), cwd=None, **env):
        return subprocess.run(
            [*prefix, str(bundle.launcher)],
            cwd=cwd or bundle.root,
            env=bundle.env(**env),
            capture_output=True,
            timeout=TIMEOUT,
        )

    def assert_launcher_did(self, facts, launched, bundle):
        """The launcher ended the way the checker's JSON said."""
        runner_ran = (bundle.runner_out / "argv").exists()
        probe_ran = (bundle.probe_out / "argv").exists()
        if facts["verdict"] == "hand-over":
            self.assertEqual((launched.returncode, probe_ran, runner_ran), (0, True, False), launched)
            self.assertEqual(read_vector(bundle.probe_out / "argv"), facts["hand_over"]["arguments"])
            self.assertEqual((bundle.probe_out / "cwd").read_text(), facts["hand_over"]["working_directory"])
            # What execve is given, taken from the directory it runs in, is what ran.
            hand_over = facts["hand_over"]
            self.assertEqual(
                os.path.realpath(os.path.join(hand_over["working_directory"], hand_over["path"])),
                (bundle.probe_out / "exe").read_text(),
            )
        elif facts["verdict"] == "dialog":
            self.assertEqual(
                (launched.returncode, launched.stderr, probe_ran, runner_ran), (1, b"", False, True)
            )
        else:
            self.assertEqual((launched.returncode, probe_ran, runner_ran), (217, False, False), launched)
            self.assertEqual(report_line_of(launched.stderr), facts["report_line"])


class RelativeRunner(VerdictTest):
    """A launcher built with a relative dialog runner starts it from its
    working directory at that moment: the program directory once the chdir
    has happened (korvane there but not executable), the directory it was
    started in when the dialog comes before any chdir (no launcher-target)."""

    def put_runner(self, directory: Path):
        runner = directory / RELATIVE_RUNNER
        runner.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(RECORDING_RUNNER, runner)
        runner.chmod(0o755)

    def test_runner_is_looked_up_where_the_launcher_is_when_it_shows_the_dialog(self):
        # (name, launcher-target, the runner beside the start directory or
        # the program directory, verdict)
        rows = [
            ("after the chdir, runner in the program directory", True, "prog", "dialog"),
            ("after the chdir, runner only in the start directory", True, "start", "report"),
            ("before any chdir, runner in the start directory", False, "start", "dialog"),
            ("before any chdir, runner only in the program directory", False, "prog", "report"),
        ]
        for name, has_target, where, verdict in rows:
            with self.subTest(name):
                b = self.bundle(launcher=RELATIVE_LAUNCHER, check=RELATIVE_CHECK)
                if has_target:
                    b.write(f"{b.prog}\n".encode())
                    b.korvane.chmod(0o644)  # passes the existence test, execve refuses it
                start = b.root / "start"
                start.mkdir()
                self.put_runner(b.prog if where == "prog" else start)
                text, facts = self.check(b, cwd=start)
                self.assertEqual(
                    (text.returncode, facts["verdict"]), (STATUS[verdict], verdict), text.stdout.decode()
                )
                self.assertEqual(facts["dialog_runner"], RELATIVE_RUNNER)
                if verdict == "report":
                    self.assertEqual(facts["report_line"], runner_failure(RELATIVE_RUNNER))
                launched = self.launch(b, cwd=start)
                self.assert_launcher_did(facts, launched, b)
                if verdict == "dialog":
                    self.assertEqual((b.runner_out / "cwd").read_text(), str(b.prog if has_target else start))


class RunnerOnlyWhereTheDialogIsDue(VerdictTest):
    def test_a_socket_as_launcher_target_with_the_runner_missing_gives_the_open_failure(self):
        # The socket passes the existence test and its open fails: the report
        # is the open's, whatever the runner is; no dialog is due, so the
        # missing runner must not take its place.
        b = self.bundle(launcher=RELATIVE_LAUNCHER, check=RELATIVE_CHECK)
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(str(b.target_file))
        self.assertFalse((b.root / RELATIVE_RUNNER).exists())
        text, facts = self.check(b)
        self.assertEqual(
            (text.returncode, facts["verdict"]), (STATUS["report"], "report"), text.stdout.decode()
        )
        # What Linux's open(2) says of a socket.
        self.assertEqual(facts["report_line"], "EInOutError: I/O error 6 (ENXIO)")
        self.assertEqual(text_lines(text.stdout, "Fails at:"), ['Fails at: open "launcher-target".'])
        self.assertNotIn("dialog runner", " ".join(text_lines(text.stdout, "Why:")))
        self.assert_launcher_did(facts, self.launch(b), b)


class ChdirForesight(VerdictTest):
    def test_a_program_directory_this_user_may_not_search(self):
        # The value ends with a backslash, so korvane is the entry "pd\korvane"
        # beside the directory "pd\" that the launcher changes into. Only the
        # search permission of "pd\" itself stops that chdir: the hand-over
        # then happens in the start directory.
        skip_unless_can_drop_to_nobody(self)
        b = self.bundle()
        program_dir = b.root / "pd\\"
        program_dir.mkdir()
        program_dir.chmod(0o744)  # readable, not searchable, by nobody
        shutil.copy2(b.korvane, b.root / "pd\\korvane")
        b.write(f"{program_dir}\n".encode())
        text, facts = self.check(b, prefix=as_nobody())
        self.assertEqual((text.returncode, facts["verdict"]), (0, "hand-over"), text.stdout.decode())
        self.assertEqual(facts["hand_over"]["working_directory"], str(b.root))
        shown = str(program_dir).replace("\\", "\\\\")  # the text shows a backslash doubled
        self.assertIn(f'change directory to "{shown}": would fail (Permission denied)', text.stdout.decode())
        self.assert_launcher_did(facts, self.launch(b, prefix=as_nobody()), b)


class ReadAndCloseFail(VerdictTest):
    """Faults injected with strace into the checker's and the launcher's
    own read and close of launcher-target: both rank them alike."""

    def setUp(self):
        super().setUp()
        if STRACE is None:
            self.skipTest("strace is not installed; these rows need it (apt-get install strace)")

    def test_checker_and_launcher_rank_the_failures_alike(self):
        # (faults, the report line both must give)
        rows = [
            (["read:error=EIO"], "EInOutError: I/O error 5 (EIO)"),
            (["close:error=ENOSPC"], "EInOutError: I/O error 28 (ENOSPC)"),
            (["read:error=EIO", "close:error=ENOSPC"], "EInOutError: I/O error 28 (ENOSPC)"),
        ]
        for faults, line in rows:
            with self.subTest(faults):
                b = self.bundle()
                b.write(f"{b.prog}\n".encode())
                prefix = [STRACE, "-f", "-o", "/dev/null", "-P", str(b.target_file)]
                for fault in faults:
                    prefix += ["-e", f"inject={fault}:when=1"]
                text, facts = self.check(b, prefix=prefix + ["--"], **TRACED_ENV)
                self.assertEqual(
                    (text.returncode, facts["verdict"], facts["report_line"]),
                    (STATUS["report"], "report", line),
                    text.stdout.decode(),
                )
                self.assert_launcher_did(facts, self.launch(b, prefix=prefix + ["--"], **TRACED_ENV), b)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
