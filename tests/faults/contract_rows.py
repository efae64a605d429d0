"""The launcher's exact calls, row by row: what the strace tests on Linux
(test_syscall_contract.py) and the emulated runs of both macOS slices
(tests/macos/emulated_launcher_test.py) compare a run against, so that the
two platforms answer to one table.

A call is a tuple as test_syscall_contract.normalize() gives it, e.g.
("open", path, "O_RDONLY", fd) or ("execve", path, argv, envp, 0); the
paths and the environment of a run come in through `Places`."""

from dataclasses import dataclass

BLOCK = 256
CWD_BUFFER = 2048
# SIGCHLD's action as (handler, mask, flags): as the launcher sets it before
# the fork, and as a parent that ignores it leaves it.
DEFAULT = ("SIG_DFL", "[]", "")
IGNORED = ("SIG_IGN", "[]", "")


@dataclass
class Places:
    """The names one run is laid out with, as bytes."""

    target_file: bytes  # the bundle's Resources/launcher-target
    korvane: bytes  # the target executable path the launcher builds
    prog: bytes  # the program directory string
    runner: bytes  # the dialog runner's path
    script: bytes  # the dialog script
    env: tuple  # the environment the launcher was started with


def expected_reads(content, short=BLOCK):
    """What each read of `content` in blocks of 256 returns, up to the block
    that ends the first line, plus the one more block after a CR that ends a
    block; at the end of the file the read that returns 0. `short`: reads
    that return at most that many bytes."""
    sizes, at = [], 0
    while True:
        block = content[at : at + min(BLOCK, short)]
        sizes.append(len(block))
        at += len(block)
        if not block:
            return sizes
        ends = [i for i in (block.find(b"\n"), block.find(b"\r")) if i >= 0]
        if ends:
            end = min(ends)
            if block[end : end + 1] == b"\r" and end == len(block) - 1:
                sizes.append(len(content[at : at + min(BLOCK, short)]))
            return sizes


def line_of(length, ending, rest=b"x" * 2000):
    """A first line of `length` bytes naming `prog` (blanks in front are
    trimmed away), then `ending` and `rest`."""
    return lambda p: b" " * (length - len(p)) + p + ending + rest


def working_directory(cwd):
    """The getcwd that a relative launcher path costs each RESOURCEDIR."""
    return [("getcwd", CWD_BUFFER, cwd)] if cwd is not None else []


def target_missing(places, cwd=None):
    return working_directory(cwd) + [("access", places.target_file, "F_OK", -1)]


def lookup(places, fd, content, cwd=None, short=BLOCK):
    """The existence test, open, reads and close of "launcher-target"."""
    t = places.target_file
    return (
        working_directory(cwd)
        + [("access", t, "F_OK", 0), ("stat", t, 0)]
        + working_directory(cwd)
        + [("open", t, "O_RDONLY", fd)]
        + [("read", fd, BLOCK, n) for n in expected_reads(content, short)]
        + [("close", fd, 0)]
    )


def korvane_exists(places):
    return [("access", places.korvane, "F_OK", 0), ("stat", places.korvane, 0)]


def hand_over(places, result=0):
    k = places.korvane
    return [("chdir", places.prog, 0), ("execve", k, (k, k), places.env, result)]


def reset_sigchld(inherited=DEFAULT):
    """SIGCHLD back at its default before the runner is started: an ignored
    one would have the system reap the runner before the wait."""
    return [("sigaction", "SIGCHLD", DEFAULT, inherited, 0)]


def start_runner(child, inherited=DEFAULT):
    """SIGCHLD at its default, then the runner started and waited for."""
    return reset_sigchld(inherited) + [("fork", child), ("wait", child, "0", child)]


def dialog(child, status=1, inherited=DEFAULT):
    """The runner started and waited for, then the exit after the dialog."""
    return start_runner(child, inherited) + [("exit", status)]


def report(child, stderr, inherited=DEFAULT):
    """The runner started and waited for, then the report on descriptor 2."""
    return start_runner(child, inherited) + [("write", 2, stderr, len(stderr)), ("exit", 217)]


def runner_child(places, started, inherited=DEFAULT):
    """The dialog runner's process: SIGCHLD given back as the launcher got it,
    its one execve, and _exit(127) after a failed one."""
    r = places.runner
    calls = [
        ("sigaction", "SIGCHLD", inherited, None, 0),
        ("execve", r, (r, b"-e", places.script), places.env, 0 if started else -1),
    ]
    return calls if started else calls + [("exit", 127)]


# Where the first line ends, against the 256-byte blocks it is read in.
SUCCESS_ROWS = [
    ("line end in the first block", b"{prog}\nmore\n"),
    ("no line end at all", b"{prog}"),
    ("line end in the third block", line_of(600, b"\n")),
    ("CR LF across the end of a block", line_of(255, b"\r\n")),
    ("lone CR as the last byte of the second block", line_of(511, b"\rsecond")),
    ("CR as the last byte of the file", line_of(255, b"\r", rest=b"")),
    ("CR LF inside a block", line_of(100, b"\r\n")),
    ("file of exactly one block, no line end", line_of(256, b"", rest=b"")),
]


def handed_over(places, fd, content, cwd=None, short=BLOCK):
    return lookup(places, fd, content, cwd, short) + korvane_exists(places) + hand_over(places)


def dialog_without_launcher_target(places, child, inherited=DEFAULT):
    return target_missing(places) + dialog(child, inherited=inherited)


def dialog_when_korvane_cannot_be_executed(places, fd, content, child):
    return lookup(places, fd, content) + korvane_exists(places) + hand_over(places, result=-1) + dialog(child)


def report_when_the_runner_cannot_start(places, child, stderr):
    return target_missing(places) + report(child, stderr)
