"""The failure dialog as the launcher runs it: the runner's command line,
environment and output, and what each way of its ending makes of the
launcher's end."""

import signal
import unittest

from harness import (
    DIALOG_SCRIPT,
    LAUNCHER_NO_RUNNER,
    LAUNCHER_RECORDING,
    NO_RUNNER_PATH,
    RECORDING_RUNNER,
    LauncherTestCase,
    environ_entries,
    run,
)


class DialogRunnerTest(LauncherTestCase):
    def test_runner_gets_its_command_line_our_environment_and_our_stdout(self):
        self.assertEqual(len(DIALOG_SCRIPT), 159)
        self.assertEqual(DIALOG_SCRIPT.count(b'"'), 6)
        say = b"the runner speaks \xff\n"
        env = self.ws.environment(
            {
                b"RUNNER_SAY": say,
                b"NOT_UTF8": b"\xc3\x28\xa0\xa1",
                b"SHOWN_TO_RUNNER": b"yes",
            }
        )
        bundle = self.ws.bundle(launcher=LAUNCHER_RECORDING)

        result = run(bundle.executable, bundle.executable, env, self.ws.start, args=[b"-psn_0_1", b"ignored"])

        self.assertEqual((result.status, result.stdout, result.stderr), (1, say, b""))
        record = self.ws.runner_record()
        self.assertEqual(record.argv, [RECORDING_RUNNER, b"-e", DIALOG_SCRIPT])
        self.assertEqual(record.environ, environ_entries(env))
        self.assertEqual(record.ppid, result.pid)
        self.assertEqual(record.cwd, self.ws.start)

    def test_missing_runner_ends_in_the_report(self):
        bundle = self.ws.bundle(launcher=LAUNCHER_NO_RUNNER)

        result = run(bundle.executable, bundle.executable, self.ws.environment(), self.ws.start)

        self.assertCrashReport(
            result, b'EOSError: Failed to execute "' + NO_RUNNER_PATH + b'", error code: 127'
        )


def runner_failure(code):
    return b'EOSError: Failed to execute "' + RECORDING_RUNNER + b'", error code: ' + code


# (RUNNER_MODE, failure line of the report or None when the launcher must
#  end with status 1 and nothing on stderr)
RUNNER_ENDINGS = [
    (b"exit:0", None),
    (b"exit:1", None),
    (b"exit:126", None),
    (b"exit:128", None),
    (b"exit:255", None),
    # Stopped, then continued by its helper: the stop must not end the wait.
    (b"stop", None),
    (b"exit:127", runner_failure(b"127")),
    (b"signal:9", runner_failure(b"-9")),
    (b"signal:15", runner_failure(b"-15")),
]


class RunnerEndingTest(LauncherTestCase):
    def test_how_the_runner_ends_decides_how_the_launcher_ends(self):
        bundle = self.ws.bundle(launcher=LAUNCHER_RECORDING)
        for mode, failure_line in RUNNER_ENDINGS:
            with self.subTest(mode=mode):
                self.ws.clear_records()
                env = self.ws.environment({b"RUNNER_MODE": mode})

                result = run(bundle.executable, bundle.executable, env, self.ws.start)

                self.assertIsNotNone(self.ws.runner_record(), "the dialog runner was not started")
                if failure_line is None:
                    self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", b""))
                else:
                    self.assertCrashReport(result, failure_line)


class IgnoredChildSignalTest(LauncherTestCase):
    """A parent that leaves SIGCHLD ignored: the system would reap the runner
    by itself and the wait for it would fail; the launcher still waits for it
    and hands the runner the dispositions it inherited."""

    def test_the_runner_is_waited_for_and_inherits_the_ignored_signal(self):
        # (launcher, RUNNER_MODE, failure line or None for the dialog's status 1)
        rows = [
            ("dialog shown", LAUNCHER_RECORDING, b"exit:0", None),
            ("runner ends with 3", LAUNCHER_RECORDING, b"exit:3", None),
            ("runner killed", LAUNCHER_RECORDING, b"signal:9", runner_failure(b"-9")),
            (
                "runner missing",
                LAUNCHER_NO_RUNNER,
                b"exit:0",
                b'EOSError: Failed to execute "' + NO_RUNNER_PATH + b'", error code: 127',
            ),
        ]
        for name, launcher, mode, failure_line in rows:
            with self.subTest(name):
                self.ws.clear_records()
                bundle = self.ws.bundle(where=name.replace(" ", "-").encode() + b".app", launcher=launcher)
                env = self.ws.environment({b"RUNNER_MODE": mode})

                result = run(
                    bundle.executable,
                    bundle.executable,
                    env,
                    self.ws.start,
                    ignored_signals=(signal.SIGCHLD, signal.SIGUSR1),
                )

                if failure_line is None:
                    self.assertDialogShown(result, runner_cwd=self.ws.start)
                else:
                    self.assertCrashReport(result, failure_line)
                record = self.ws.runner_record()
                if launcher == LAUNCHER_NO_RUNNER:
                    self.assertIsNone(record)
                else:
                    self.assertEqual(record.ignored_signals, sorted([signal.SIGCHLD, signal.SIGUSR1]))


if __name__ == "__main__":
    unittest.main()
