"""The tools an installer runs as root, launcher-bundle and launcher-check,
read back from their ELF files as readelf shows them: position independent,
full RELRO (a PT_GNU_RELRO segment and binding at start, so that the GOT is
read-only before main), the stack protector's failure routine and a checked
call of _FORTIFY_SOURCE referenced. Each is a flag of the build that a change
to it could drop silently."""

import re
import shutil
import subprocess
import unittest

from ctest_environment import required

TOOLS = ("LAUNCHER_BUNDLE", "LAUNCHER_CHECK")


def readelf(*arguments):
    return subprocess.run(
        ["readelf", "-W", *arguments], check=True, capture_output=True, text=True, timeout=30
    ).stdout


class HardeningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("readelf") is None:
            raise unittest.SkipTest("readelf is not installed (apt-get install binutils)")
        cls.tools = [required(variable) for variable in TOOLS]

    def test_position_independent_executable(self):
        for path in self.tools:
            with self.subTest(tool=path):
                self.assertRegex(readelf("--file-header", path), r"Type:\s+DYN ")
                self.assertRegex(readelf("--dynamic", path), r"\(FLAGS_1\)\s+Flags:.*\bPIE\b")

    def test_full_relro(self):
        for path in self.tools:
            with self.subTest(tool=path):
                self.assertRegex(readelf("--program-headers", path), r"(?m)^\s*GNU_RELRO\s")
                dynamic = readelf("--dynamic", path)
                self.assertRegex(dynamic, r"\(FLAGS\)\s+.*\bBIND_NOW\b")
                self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags:.*\bNOW\b")

    def test_stack_protector_and_fortified_calls(self):
        fortified = required("TOOLS_FORTIFIED") == "1"
        for path in self.tools:
            with self.subTest(tool=path):
                symbols = readelf("--dyn-syms", path)
                self.assertRegex(symbols, r"\b__stack_chk_fail\b")
                checked_calls = set(re.findall(r"\b__\w+_chk\b", symbols))  # __fprintf_chk, __memcpy_chk, ...
                if fortified:
                    self.assertTrue(checked_calls, "no __*_chk call of _FORTIFY_SOURCE is referenced")
                else:
                    # Off on purpose under the sanitizers (AddressSanitizer checks
                    # the same calls itself) and where nothing is optimised.
                    self.assertFalse(checked_calls, checked_calls)


if __name__ == "__main__":
    unittest.main()
