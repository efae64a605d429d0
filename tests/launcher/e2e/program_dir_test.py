"""What the program directory named in launcher-target leads to: a hand-over
(possibly from an unexpected directory) or the failure dialog."""

import os
import unittest

from harness import LAUNCHER, LAUNCHER_RECORDING, LauncherTestCase, Workspace, run


# Each layout takes the workspace, builds the program side and returns
# (launcher-target content, target path the probe must be started as,
#  working directory the probe must run in).


def plain_directory(ws):
    ws.install_probe(b"prog")
    return ws.path(b"prog") + b"\n", ws.path(b"prog/korvane"), ws.path(b"prog")


def trailing_slash(ws):
    # No second "/" is added, and chdir gets the value as it stands.
    ws.install_probe(b"prog")
    return ws.path(b"prog/") + b"\n", ws.path(b"prog/korvane"), ws.path(b"prog")


def two_trailing_slashes(ws):
    ws.install_probe(b"prog")
    return ws.path(b"prog//") + b"\n", ws.path(b"prog//korvane"), ws.path(b"prog")


def trailing_backslash_no_such_directory(ws):
    # "prog\" + "korvane" is a file in the root; chdir("prog\") fails and
    # korvane runs where the launcher was started.
    target = ws.install_probe(b"", b"prog\\korvane")
    return ws.path(b"prog\\") + b"\n", target, ws.start


def trailing_backslash_directory_too(ws):
    # With a directory "prog\" as well, chdir succeeds into it, but the
    # target is still the file "prog\korvane" beside it.
    ws.mkdir(b"prog\\")
    target = ws.install_probe(b"", b"prog\\korvane")
    return ws.path(b"prog\\") + b"\n", target, ws.path(b"prog\\")


def korvane_symlink_to_probe(ws):
    real = ws.install_probe(b"elsewhere", b"real-probe")
    ws.mkdir(b"prog")
    os.symlink(real, ws.path(b"prog/korvane"))
    return ws.path(b"prog") + b"\n", ws.path(b"prog/korvane"), ws.path(b"prog")


def program_directory_symlink(ws):
    ws.install_probe(b"real-prog")
    os.symlink(ws.path(b"real-prog"), ws.path(b"prog"))
    return ws.path(b"prog") + b"\n", ws.path(b"prog/korvane"), ws.path(b"real-prog")


def relative_with_second_copy(ws):
    # The existence test finds start/rel/prog/korvane, which could not run;
    # execve resolves the same relative path after chdir and finds the copy
    # below the program directory.
    ws.write(b"start/rel/prog/korvane", b"only here to be found\n", 0o644)
    ws.install_probe(b"start/rel/prog/rel/prog")
    return b"rel/prog\n", b"rel/prog/korvane", ws.path(b"start/rel/prog")


def nul_after_korvane(ws):
    # The system sees "<prog>/korvane": it passes the existence test, chdir
    # into it fails, and execve starts it from where the launcher started.
    target = ws.install_probe(b"prog")
    return target + b"\0tail\n", target, ws.start


def bytes_not_utf8(ws):
    directory = b"pro g\xff\xfe\x80"
    ws.install_probe(directory)
    return ws.path(directory) + b"\n", ws.path(directory + b"/korvane"), ws.path(directory)


HAND_OVER_LAYOUTS = [
    plain_directory,
    trailing_slash,
    two_trailing_slashes,
    trailing_backslash_no_such_directory,
    trailing_backslash_directory_too,
    korvane_symlink_to_probe,
    program_directory_symlink,
    relative_with_second_copy,
    nul_after_korvane,
    bytes_not_utf8,
]


class HandOverEdgeCaseTest(LauncherTestCase):
    def test_layouts_that_hand_over(self):
        for layout in HAND_OVER_LAYOUTS:
            with self.subTest(layout.__name__):
                self.ws = Workspace(self)
                content, target, cwd = layout(self.ws)
                bundle = self.ws.bundle(target=content, launcher=LAUNCHER)
                result = run(bundle.executable, bundle.executable, self.ws.environment(), self.ws.start)
                self.assertHandedOver(result, target, cwd)


# Each layout returns (launcher-target content or None for no file, the
# directory the dialog runner must start in: "start" or a path below the
# root). The bundle is made afterwards, so layouts may also shape it.

START = "start"


def no_launcher_target(ws):
    return None, START


def launcher_target_empty(ws):
    return b"", START


def launcher_target_blank(ws):
    ws.install_probe(b"prog")
    return b" \t\x00\x1f \r\n" + ws.path(b"prog") + b"\n", START


def launcher_target_line_feed_first(ws):
    ws.install_probe(b"prog")
    return b"\n" + ws.path(b"prog") + b"\n", START


def launcher_target_directory(ws):
    os.makedirs(ws.path(b"X.app/Contents/Resources/launcher-target"))
    return None, START


def program_directory_missing(ws):
    return ws.path(b"no-such-prog") + b"\n", START


def korvane_missing(ws):
    ws.mkdir(b"prog")
    ws.write(b"prog/korvane.exe", b"")
    return ws.path(b"prog") + b"\n", START


def korvane_directory(ws):
    ws.mkdir(b"prog/korvane")
    return ws.path(b"prog") + b"\n", START


def korvane_symlink_to_directory(ws):
    ws.mkdir(b"prog")
    os.symlink(ws.path(b"prog"), ws.path(b"prog/korvane"))
    return ws.path(b"prog") + b"\n", START


def korvane_dangling_symlink(ws):
    ws.mkdir(b"prog")
    os.symlink(ws.path(b"prog/gone"), ws.path(b"prog/korvane"))
    return ws.path(b"prog") + b"\n", START


def value_names_regular_file(ws):
    path = ws.install_probe(b"", b"prog")
    return path + b"\n", START


def korvane_not_executable(ws):
    path = ws.install_probe(b"prog")
    os.chmod(path, 0o644)
    return ws.path(b"prog") + b"\n", "prog"


def korvane_not_a_program(ws):
    ws.write(b"prog/korvane", b"no interpreter line, no binary header\n", 0o755)
    return ws.path(b"prog") + b"\n", "prog"


def relative_without_second_copy(ws):
    # start/rel/prog/korvane exists and could run, but after chdir the
    # relative path leads to start/rel/prog/rel/prog/korvane.
    ws.install_probe(b"start/rel/prog")
    return b"rel/prog\n", "start/rel/prog"


def nul_inside_value(ws):
    # The system sees only "<prog>", a directory, with no "korvane" appended.
    ws.install_probe(b"prog")
    return ws.path(b"prog") + b"\0/sub\n", START


def trailing_backslash_only_directory(ws):
    # "prog\" is a directory holding korvane, but the target is the file
    # "prog\korvane" beside it, which does not exist.
    ws.install_probe(b"prog\\")
    return ws.path(b"prog\\") + b"\n", START


DIALOG_LAYOUTS = [
    no_launcher_target,
    launcher_target_empty,
    launcher_target_blank,
    launcher_target_line_feed_first,
    launcher_target_directory,
    program_directory_missing,
    korvane_missing,
    korvane_directory,
    korvane_symlink_to_directory,
    korvane_dangling_symlink,
    value_names_regular_file,
    korvane_not_executable,
    korvane_not_a_program,
    relative_without_second_copy,
    nul_inside_value,
    trailing_backslash_only_directory,
]


class FailureDialogTest(LauncherTestCase):
    def test_layouts_that_show_the_dialog(self):
        for layout in DIALOG_LAYOUTS:
            with self.subTest(layout.__name__):
                self.ws = Workspace(self)
                content, runner_cwd = layout(self.ws)
                bundle = self.ws.bundle(target=content, launcher=LAUNCHER_RECORDING)
                result = run(bundle.executable, bundle.executable, self.ws.environment(), self.ws.start)
                expected_cwd = self.ws.start if runner_cwd == START else self.ws.path(os.fsencode(runner_cwd))
                self.assertDialogShown(result, expected_cwd)


if __name__ == "__main__":
    unittest.main()
