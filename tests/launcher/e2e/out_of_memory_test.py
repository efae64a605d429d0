"""Memory running out ends the launcher through the crash report."""

import os
import unittest

from harness import LAUNCHER_RECORDING, LauncherTestCase, run

ADDRESS_SPACE_LIMIT = 256 * 1024 * 1024


# AddressSanitizer reserves terabytes of shadow memory at start-up, which no
# address-space limit that still makes the launcher run out can allow.
@unittest.skipIf(os.environ.get("LAUNCHER_SANITIZED") == "1", "cannot run under AddressSanitizer (RLIMIT_AS)")
class OutOfMemoryTest(LauncherTestCase):
    def test_endless_first_line_runs_out_of_memory(self):
        # /dev/zero passes the existence test and its first line never ends.
        bundle = self.ws.bundle(launcher=LAUNCHER_RECORDING)
        os.symlink(b"/dev/zero", bundle.target_file)

        result = run(
            bundle.executable,
            bundle.executable,
            self.ws.environment(),
            self.ws.start,
            address_space=ADDRESS_SPACE_LIMIT,
        )

        self.assertCrashReport(result, b"EOutOfMemory: Out of memory")
        self.assertIsNone(self.ws.runner_record(), "the failure dialog was shown")


if __name__ == "__main__":
    unittest.main()
