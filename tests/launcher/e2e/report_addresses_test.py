"""Where the addresses of a crash report point: the failure address into the
routine that saw the fault, its callers after it, nothing of the machinery
that raised the failure and took the addresses."""

import errno
import os
import re
import socket
import unittest

import symbols
from harness import (
    LAUNCHER,
    LAUNCHER_NO_RUNNER,
    NO_RUNNER_PATH,
    LauncherTestCase,
    Workspace,
    missing_tool,
    parse_report,
    run,
)

ADDRESS_SPACE_LIMIT = 256 * 1024 * 1024

# The sequence's one routine may or may not have been inlined into main.
TO_MAIN = r"(launcher::\(anonymous namespace\)::run_main_sequence\(\)\n)?main"

# Each row lays out a bundle and returns (bundle, run options, failure line,
# pattern of the functions the addresses lie in, one per line, up to main).


def runner_missing(ws):
    bundle = ws.bundle(launcher=LAUNCHER_NO_RUNNER)
    line = b'EOSError: Failed to execute "' + NO_RUNNER_PATH + b'", error code: 127'
    return bundle, {}, line, r"launcher::ZEIGEFEHLER\(\)\n" + TO_MAIN


def launcher_target_cannot_be_opened(ws):
    # A socket passes the existence test, and opening one fails with ENXIO.
    bundle = ws.bundle(launcher=LAUNCHER)
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(bundle.target_file)
    line = b"EInOutError: I/O error %d (ENXIO)" % errno.ENXIO
    return bundle, {}, line, r"launcher::READLAUNCHERTARGET\(\)\n" + TO_MAIN


def memory_runs_out_in_the_first_line(ws):
    # The allocation that failed is operator new's, on behalf of the string
    # the first line grows in, for the routine that reads it.
    bundle = ws.bundle(launcher=LAUNCHER)
    os.symlink(b"/dev/zero", bundle.target_file)
    string_growth = r"((std::|launcher::FirstLineReader::)[^\n]*\n)*"
    pattern = (
        r"operator new\(unsigned long\)\n" + string_growth + r"launcher::READLAUNCHERTARGET\(\)\n" + TO_MAIN
    )
    return bundle, {"address_space": ADDRESS_SPACE_LIMIT}, b"EOutOfMemory: Out of memory", pattern


CRASHES = [
    runner_missing,
    launcher_target_cannot_be_opened,
    memory_runs_out_in_the_first_line,
]


@unittest.skipIf(symbols.NM is None, missing_tool("nm", "binutils"))
@unittest.skipUnless(
    symbols.fixed_and_static(LAUNCHER) and symbols.fixed_and_static(LAUNCHER_NO_RUNNER),
    "the launcher is position independent or dynamically linked: the addresses "
    "of its reports are not those of its symbol table",
)
class ReportAddressTest(LauncherTestCase):
    def test_addresses_lie_in_the_routine_that_saw_the_fault_and_its_callers(self):
        for row in CRASHES:
            with self.subTest(row.__name__):
                self.ws = Workspace(self)
                bundle, options, failure_line, pattern = row(self.ws)

                result = run(
                    bundle.executable, bundle.executable, self.ws.environment(), self.ws.start, **options
                )

                self.assertCrashReport(result, failure_line)
                _, address, callers = parse_report(result.stderr)
                addresses = [int(a, 16) for a in [address, *callers]]
                chain = symbols.SymbolTable(bundle.executable).call_chain(addresses)
                if re.fullmatch(pattern, "\n".join(chain)) is None:
                    self.fail("the addresses lie in " + " <- ".join(chain))


if __name__ == "__main__":
    unittest.main()
