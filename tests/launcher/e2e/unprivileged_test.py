"""Permissions only bite an unprivileged user: these runs drop to nobody."""

import os
import unittest

from harness import LAUNCHER_RECORDING, LauncherTestCase, run


class UnprivilegedTest(LauncherTestCase):
    def launch_as_nobody(self, bundle):
        return run(bundle.executable, bundle.executable, self.ws.environment(), self.ws.start, as_nobody=True)

    def test_directory_without_search_permission_on_the_path_shows_the_dialog(self):
        self.ws.install_probe(b"locked/prog")
        os.chmod(self.ws.path(b"locked"), 0o700)
        bundle = self.ws.bundle(target=self.ws.path(b"locked/prog") + b"\n", launcher=LAUNCHER_RECORDING)

        result = self.launch_as_nobody(bundle)

        self.assertDialogShown(result, self.ws.start)

    def test_unreadable_launcher_target_ends_in_the_report(self):
        self.ws.install_probe(b"prog")
        bundle = self.ws.bundle(target=self.ws.path(b"prog") + b"\n", launcher=LAUNCHER_RECORDING)
        os.chmod(bundle.target_file, 0o000)

        result = self.launch_as_nobody(bundle)

        self.assertCrashReport(result, b"EInOutError: Access denied")
        self.assertIsNone(self.ws.runner_record(), "the failure dialog was shown")
        self.assertIsNone(self.ws.probe_record())


if __name__ == "__main__":
    unittest.main()
