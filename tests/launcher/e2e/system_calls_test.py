"""The exact bytes the launcher gives chdir and execve, seen with strace:
the working directory alone cannot show whether chdir got a final "/", or
that it was not called at all."""

import os
import re
import shutil
import unittest

from harness import LAUNCHER_RECORDING, LauncherTestCase, Workspace, missing_tool, run

_CALL = re.compile(rb'(chdir|execve)\("((?:\\x[0-9a-f]{2})*)".*\)\s+= (-?\d+)')


def traced_calls(log):
    """[(name, path bytes, result)] for every chdir and execve in the log."""
    calls = []
    for line in log.splitlines():
        match = _CALL.match(line)
        if match:
            path = bytes.fromhex(match.group(2).replace(b"\\x", b"").decode())
            calls.append((match.group(1).decode(), path, int(match.group(3))))
    return calls


# Each row returns (launcher-target content, [(call, path, result)] expected
# after the launcher's own start).


def plain(ws):
    prog = ws.path(b"prog")
    ws.install_probe(prog)
    return prog + b"\n", [("chdir", prog, 0), ("execve", prog + b"/korvane", 0)]


def final_slash_reaches_chdir(ws):
    prog = ws.path(b"prog")
    ws.install_probe(prog)
    return prog + b"/\n", [("chdir", prog + b"/", 0), ("execve", prog + b"/korvane", 0)]


def final_backslash(ws):
    ws.install_probe(b"", b"prog\\korvane")
    prog = ws.path(b"prog\\")
    return prog + b"\n", [("chdir", prog, -1), ("execve", prog + b"korvane", 0)]


def nul_cuts_every_name(ws):
    target = ws.install_probe(b"prog")
    return target + b"\0tail\n", [("chdir", target, -1), ("execve", target, 0)]


def relative(ws):
    ws.write(b"start/rel/prog/korvane", b"", 0o644)
    ws.install_probe(b"start/rel/prog/rel/prog")
    return b"rel/prog\n", [("chdir", b"rel/prog", 0), ("execve", b"rel/prog/korvane", 0)]


def relative_without_second_copy(ws):
    ws.install_probe(b"start/rel/prog")
    return b"rel/prog\n", [("chdir", b"rel/prog", 0), ("execve", b"rel/prog/korvane", -1)]


def korvane_not_executable(ws):
    path = ws.install_probe(b"prog")
    os.chmod(path, 0o644)
    return ws.path(b"prog") + b"\n", [("chdir", ws.path(b"prog"), 0), ("execve", path, -1)]


def korvane_missing_no_chdir(ws):
    ws.mkdir(b"prog")
    return ws.path(b"prog") + b"\n", []


def empty_value_no_chdir(ws):
    ws.install_probe(b"prog")
    return b"  \n" + ws.path(b"prog") + b"\n", []


CALL_LAYOUTS = [
    plain,
    final_slash_reaches_chdir,
    final_backslash,
    nul_cuts_every_name,
    relative,
    relative_without_second_copy,
    korvane_not_executable,
    korvane_missing_no_chdir,
    empty_value_no_chdir,
]


class SystemCallArgumentsTest(LauncherTestCase):
    def test_chdir_and_execve_get_the_bytes_as_built(self):
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest(missing_tool("strace", "strace"))
        for layout in CALL_LAYOUTS:
            with self.subTest(layout.__name__):
                self.ws = Workspace(self)
                content, expected = layout(self.ws)
                bundle = self.ws.bundle(target=content, launcher=LAUNCHER_RECORDING)
                log = self.ws.path(b"strace.log")
                argv0 = b"strace"
                args = [
                    b"-xx",
                    b"-s",
                    b"65535",
                    b"-e",
                    b"trace=chdir,execve",
                    b"-o",
                    log,
                    b"--",
                    bundle.executable,
                ]

                run(os.fsencode(strace), argv0, self.ws.environment(), self.ws.start, args=args)

                with open(log, "rb") as f:
                    calls = traced_calls(f.read())
                self.assertEqual(calls[0], ("execve", bundle.executable, 0))
                self.assertEqual(calls[1:], expected)


if __name__ == "__main__":
    unittest.main()
