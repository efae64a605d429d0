"""The hand-over to the target executable: the process the system started
becomes "korvane", keeping what it inherited."""

import os
import signal
import unittest

from harness import LAUNCHER, LauncherTestCase, environ_entries, run


class HandOverTest(LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.program = self.ws.mkdir(b"program")
        self.target = self.ws.install_probe(self.program)
        self.bundle = self.ws.bundle(target=self.program + b"\n", launcher=LAUNCHER)

    def launch(self, env, args=(), pass_fds=()):
        self.ws.clear_records()
        return run(self.bundle.executable, self.bundle.executable, env, self.ws.start, args, pass_fds)

    def test_process_becomes_korvane_with_what_it_inherited(self):
        env = self.ws.environment(
            {
                b"LANG": b"de_DE.UTF-8",
                b"NOT_UTF8": b"caf\xe9 \xff\xfe\x80",
                b"KEY_\xc3\x28": b"key is not UTF-8 either",
                b"EMPTY": b"",
                b"HAS_EQUALS": b"a=b==c",
                b"HOME": b"/nonexistent-home",
            }
        )
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)

        result = self.launch(
            env, args=[b"--launcher-option", b"-psn_0_12345", b"file.txt"], pass_fds=(write_end,)
        )

        record = self.assertHandedOver(result, self.target, self.program)
        self.assertEqual(record.ppid, os.getpid())
        self.assertEqual(record.environ, environ_entries(env))
        # The inherited descriptor is still open; launcher-target has been
        # closed again and nothing else was opened.
        self.assertEqual(record.fds, [0, 1, 2, write_end])

    def test_exit_status_of_korvane_is_the_launchers(self):
        for status in (0, 1, 3, 127, 217, 255):
            with self.subTest(status=status):
                env = self.ws.environment({b"PROBE_EXIT": str(status).encode()})
                result = self.launch(env)
                self.assertEqual((result.status, result.stdout, result.stderr), (status, b"", b""))
                self.assertEqual(self.ws.probe_record().pid, result.pid)

    def test_ignored_signals_pass_on_as_they_came(self):
        # The dialog path sets SIGCHLD to its default to wait for the runner;
        # the hand-over must not: korvane gets what the launcher was given.
        for ignored in ((), (signal.SIGCHLD,), (signal.SIGCHLD, signal.SIGHUP, signal.SIGPIPE)):
            with self.subTest(ignored=ignored):
                self.ws.clear_records()
                result = run(
                    self.bundle.executable,
                    self.bundle.executable,
                    self.ws.environment(),
                    self.ws.start,
                    ignored_signals=ignored,
                )
                record = self.assertHandedOver(result, self.target, self.program)
                self.assertEqual(record.ignored_signals, sorted(ignored))


if __name__ == "__main__":
    unittest.main()
