"""Finding launcher-target from the launcher's own argv[0], and reading the
program directory out of it."""

import os
import re
import shutil
import sys
import unittest

from harness import LAUNCHER, LauncherTestCase, Workspace, missing_tool, run

_OPEN = re.compile(rb'open(?:at)?\((?:AT_FDCWD, )?"((?:\\x[0-9a-f]{2})*)"')

# Each row lays out a bundle at X.app (or where it says) with no
# launcher-target of its own and returns
#   (argv0, working directory, HOME or None, executable,
#    resources directory the launcher must read launcher-target from).


def relative_path(ws):
    b = ws.bundle()
    return b"X.app/Contents/MacOS/X", ws.root, None, b.executable, b.resources


def relative_path_from_root(ws):
    # The working directory "/" is joined to the path with no second "/".
    b = ws.bundle()
    return b.executable[1:], b"/", None, b.executable, b.resources


def bare_name_in_macos(ws):
    b = ws.bundle()
    return b"X", b.macos, None, b.executable, b.resources


def dot_slash_in_macos(ws):
    b = ws.bundle()
    return b"./X", b.macos, None, b.executable, b.resources


def dot_dot_components(ws):
    b = ws.bundle()
    return b"../MacOS/./X", b.macos, None, b.executable, b.resources


def home_tilde(ws):
    b = ws.bundle()
    return b"~/X.app/Contents/MacOS/X", ws.start, ws.root, b.executable, b.resources


def home_tilde_home_ends_in_slash(ws):
    b = ws.bundle()
    return b"~/X.app/Contents/MacOS/X", ws.start, ws.root + b"/", b.executable, b.resources


def home_tilde_relative_home(ws):
    # HOME is taken as it is; being relative, it is then resolved against
    # the working directory.
    b = ws.bundle(where=b"h/X.app")
    return b"~/X.app/Contents/MacOS/X", ws.root, b"h", b.executable, b.resources


def tilde_without_slash_is_a_name(ws):
    b = ws.bundle(where=b"~x/X.app")
    return b"~x/X.app/Contents/MacOS/X", ws.root, ws.start, b.executable, b.resources


def backslash_separators(ws):
    b = ws.bundle()
    argv0 = ws.root + b"\\X.app\\Contents\\MacOS\\X"
    return argv0, ws.start, None, b.executable, b.resources


def started_through_symlink(ws):
    # The link's own path counts, not where it leads: root/bin/X gives
    # root/Resources/. The bundle's own launcher-target would lead nowhere.
    b = ws.bundle(target=ws.path(b"no-such-prog") + b"\n")
    ws.mkdir(b"bin")
    link = ws.path(b"bin/X")
    os.symlink(b.executable, link)
    return link, ws.start, None, link, ws.mkdir(b"Resources")


def working_directory_longer_than_getcwd_buffer(ws):
    # getcwd into 2048 bytes fails here, so the relative launcher path is
    # taken from "/". A decoy where the deep working directory would lead
    # catches a launcher that still found it.
    b = ws.bundle()
    deep = ws.root
    while len(deep) <= 2100:
        deep = os.path.join(deep, b"d" * 200)
    os.makedirs(deep)
    decoy = os.path.join(deep, b.resources[1:], b"launcher-target")
    os.makedirs(os.path.dirname(decoy))
    ws.install_probe(b"decoy-prog")
    with open(decoy, "wb") as f:
        f.write(ws.path(b"decoy-prog") + b"\n")
    return b.executable[1:], deep, None, b.executable, b.resources


LAUNCHER_PATHS = [
    relative_path,
    relative_path_from_root,
    bare_name_in_macos,
    dot_slash_in_macos,
    dot_dot_components,
    home_tilde,
    home_tilde_home_ends_in_slash,
    home_tilde_relative_home,
    tilde_without_slash_is_a_name,
    backslash_separators,
    started_through_symlink,
    working_directory_longer_than_getcwd_buffer,
]


class LauncherPathTest(LauncherTestCase):
    def test_launcher_target_is_found_from_argv0(self):
        for row in LAUNCHER_PATHS:
            with self.subTest(row.__name__):
                self.ws = Workspace(self)
                target = self.ws.install_probe(b"prog")
                argv0, cwd, home, executable, resources = row(self.ws)
                with open(os.path.join(resources, b"launcher-target"), "wb") as f:
                    f.write(self.ws.path(b"prog") + b"\n")
                env = self.ws.environment({b"HOME": home} if home is not None else {})

                result = run(executable, argv0, env, cwd)

                self.assertHandedOver(result, target, self.ws.path(b"prog"))

    def test_launcher_target_is_opened_by_the_path_as_built(self):
        # The same file can be reached by many spellings ("//x", "a/../x");
        # the open itself shows the one the launcher built.
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest(missing_tool("strace", "strace"))
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        for row in LAUNCHER_PATHS:
            with self.subTest(row.__name__):
                self.ws = Workspace(self)
                self.ws.install_probe(b"prog")
                argv0, cwd, home, executable, resources = row(self.ws)
                with open(os.path.join(resources, b"launcher-target"), "wb") as f:
                    f.write(self.ws.path(b"prog") + b"\n")
                env = self.ws.environment({b"HOME": home} if home is not None else {})
                # LeakSanitizer cannot work under ptrace (the sanitizer build).
                env[b"ASAN_OPTIONS"] = os.environb.get(b"ASAN_OPTIONS", b"") + b":detect_leaks=0"
                log = self.ws.path(b"strace.log")
                # strace starts a program by its path; Python's execv gives
                # the launcher the row's argv[0].
                args = [
                    b"-f",
                    b"-xx",
                    b"-s",
                    b"65535",
                    b"-e",
                    b"trace=open,openat",
                    b"-o",
                    log,
                    b"--",
                    os.fsencode(python),
                    b"-c",
                    b"import os, sys; os.execv(sys.argv[1], sys.argv[2:])",
                    executable,
                    argv0,
                ]

                result = run(os.fsencode(strace), b"strace", env, cwd, args=args)

                self.assertEqual(result.status, 0, result)
                with open(log, "rb") as f:
                    opened = [
                        bytes.fromhex(m.group(1).replace(b"\\x", b"").decode())
                        for m in _OPEN.finditer(f.read())
                    ]
                self.assertEqual(
                    [p for p in opened if p.endswith(b"launcher-target")],
                    [os.path.join(resources, b"launcher-target")],
                )


BOM = b"\xef\xbb\xbf"

# Each row returns (launcher-target content, target path, working directory
# of the probe).


def blanks_and_crlf(ws):
    prog = ws.path(b"prog")
    return b"  " + prog + b"  \r\n/elsewhere\n", prog + b"/korvane", prog


def lone_cr(ws):
    prog = ws.path(b"prog")
    return prog + b"\r/elsewhere", prog + b"/korvane", prog


def no_line_end(ws):
    prog = ws.path(b"prog")
    return prog, prog + b"/korvane", prog


def tabs_around_final_slash(ws):
    prog = ws.path(b"prog")
    return b"\t" + prog + b"/\t\n", prog + b"/korvane", prog


def inner_blank_and_tab_kept(ws):
    ws.install_probe(b"my prog\tx")
    prog = ws.path(b"my prog\tx")
    return b"\t" + prog + b"\t\n", prog + b"/korvane", prog


def byte_order_mark_kept(ws):
    # The mark stays part of the value, which makes it a relative path:
    # found from the start directory, executed below the program directory.
    ws.write(b"start/" + BOM + b"prog/korvane", b"only here to be found\n", 0o644)
    ws.install_probe(b"start/" + BOM + b"prog/" + BOM + b"prog")
    return BOM + b"prog\r\n", BOM + b"prog/korvane", ws.path(b"start/" + BOM + b"prog")


def line_longer_than_a_block(ws):
    deep = b"d" * 200 + b"/" + b"e" * 200
    ws.install_probe(deep)
    prog = ws.path(deep)
    return prog + b"\n", prog + b"/korvane", prog


def cr_ends_the_first_block(ws):
    prog = ws.path(b"prog")
    line = b" " * (255 - len(prog)) + prog + b"\r"
    assert len(line) == 256
    return line + b"\n/elsewhere\n", prog + b"/korvane", prog


LAUNCHER_TARGET_CONTENTS = [
    blanks_and_crlf,
    lone_cr,
    no_line_end,
    tabs_around_final_slash,
    inner_blank_and_tab_kept,
    byte_order_mark_kept,
    line_longer_than_a_block,
    cr_ends_the_first_block,
]


class LauncherTargetContentTest(LauncherTestCase):
    def test_first_line_trimmed_names_the_program_directory(self):
        for row in LAUNCHER_TARGET_CONTENTS:
            with self.subTest(row.__name__):
                self.ws = Workspace(self)
                self.ws.install_probe(b"prog")
                content, target, cwd = row(self.ws)
                bundle = self.ws.bundle(target=content, launcher=LAUNCHER)

                result = run(bundle.executable, bundle.executable, self.ws.environment(), self.ws.start)

                self.assertHandedOver(result, target, cwd)


if __name__ == "__main__":
    unittest.main()
