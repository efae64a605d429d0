"""add_launcher_bundle refuses, at configure time, what would give a bundle
that does not start or a build that breaks later."""

import os
import subprocess
import tempfile
import unittest
from ctest_environment import required

# (arguments in CMake syntax, a piece of the error message)
REFUSED = [
    ("PROGRAM_DIR /opt/prog", "NAME is required"),
    ('NAME "" PROGRAM_DIR /opt/prog', "NAME is required"),
    ("NAME PROGRAM_DIR /opt/prog", "NAME is required"),
    ('NAME "A/B" PROGRAM_DIR /opt/prog', "NAME must be a file name"),
    ('NAME "A<B" PROGRAM_DIR /opt/prog', "NAME must be a file name"),
    ('NAME "A\\"B" PROGRAM_DIR /opt/prog', "NAME must be a file name"),
    ('NAME "A\\\\B" PROGRAM_DIR /opt/prog', "NAME must be a file name"),
    ('NAME "A\\$B" PROGRAM_DIR /opt/prog', "NAME must be a file name"),
    ('NAME "A\\;B" PROGRAM_DIR /opt/prog', "NAME must be a file name"),
    ('NAME "A\\tB" PROGRAM_DIR /opt/prog', "NAME must not hold control characters"),
    # The last of the control characters, written into the file as the byte itself.
    ('NAME "A\x1fB" PROGRAM_DIR /opt/prog', "NAME must not hold control characters"),
    ("NAME A", "PROGRAM_DIR is required"),
    ("NAME A PROGRAM_DIR opt/prog", "PROGRAM_DIR must be an absolute path"),
    ('NAME A PROGRAM_DIR "~/prog"', "PROGRAM_DIR must be an absolute path"),
    ('NAME A PROGRAM_DIR "/opt/prog\\nsecond"', "PROGRAM_DIR must not hold a line break"),
    ('NAME A PROGRAM_DIR "/opt/prog\\r"', "PROGRAM_DIR must not hold a line break"),
    ('NAME A PROGRAM_DIR "/opt/prog "', "PROGRAM_DIR must not end in a blank"),
    ('NAME A PROGRAM_DIR "/opt/prog\\t"', "PROGRAM_DIR must not end in a blank"),
    ('NAME A PROGRAM_DIR "/opt/prog\\\\"', "PROGRAM_DIR must not end in a backslash"),
    ("NAME A PROGRAM_DIR /opt/prog IDENTIFIER korvane", "IDENTIFIER must be reverse-DNS"),
    ('NAME A PROGRAM_DIR /opt/prog IDENTIFIER "org.korvane app"', "IDENTIFIER must be reverse-DNS"),
    ("NAME A PROGRAM_DIR /opt/prog IDENTIFIER org..korvane", "IDENTIFIER must be reverse-DNS"),
    ("NAME A PROGRAM_DIR /opt/prog VERSION 1.2.3.4", "VERSION must be x, x.y or x.y.z"),
    ("NAME A PROGRAM_DIR /opt/prog VERSION 1.2-beta", "VERSION must be x, x.y or x.y.z"),
    ("NAME A PROGRAM_DIR /opt/prog ICON no-such.icns", "ICON is not a file"),
    ("NAME A PROGRAM_DIR /opt/prog ICON .", "ICON is not a file"),
    ("NAME A PROGRAM_DIR /opt/prog ICON launcher-target", "ICON must not be called launcher-target"),
    ("NAME A PROGRAM_DIR /opt/prog WINDOWED", "unknown arguments: WINDOWED"),
]

# Arguments that pass every check: the call only stops where, in script mode,
# there is no launcher target to build the bundle around.
ACCEPTED = [
    'NAME "Tom\'s Korvane & Söhne" PROGRAM_DIR "/opt/my prog;ä/" IDENTIFIER org.korvane.app-1',
    "NAME A PROGRAM_DIR / VERSION 3",
    'NAME A PROGRAM_DIR /opt/prog VERSION 10.0 ICON "korvane icon.icns"',
]


def configure(arguments, cwd):
    script = os.path.join(cwd, "call.cmake")
    with open(script, "w") as f:
        f.write(
            f'include("{required("LAUNCHER_SOURCE_DIR")}/cmake/LauncherBundle.cmake")\n'
            f"add_launcher_bundle({arguments})\n"
        )
    return subprocess.run(
        [required("CMAKE_COMMAND"), "-P", script], cwd=cwd, capture_output=True, text=True, timeout=30
    )


class ArgumentCheckTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        for name in ("korvane icon.icns", "launcher-target"):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(b"icns\0\0\0\x08")

    def test_refuses_with_a_message(self):
        for arguments, message in REFUSED:
            with self.subTest(arguments):
                result = configure(arguments, self.dir)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("add_launcher_bundle: " + message, " ".join(result.stderr.split()))

    def test_accepts_what_a_bundle_can_hold(self):
        for arguments in ACCEPTED:
            with self.subTest(arguments):
                result = configure(arguments, self.dir)
                self.assertIn(
                    "add_launcher_bundle: the launcher project must be added first",
                    " ".join(result.stderr.split()),
                )


if __name__ == "__main__":
    unittest.main()
