"""The frame of the libSystem model: Darwin's numbers, the processes, the
injected faults and the one way a handler is declared.

A call that the Linux strace tests also see is declared with `system_call`:
its handler is a generator that decodes its arguments, yields the item the
log shows (the call's name and its arguments as the Linux tests normalize
strace's lines), then does the call and returns its result. The declaration
owns what every such call has in common: the fault injected into it, the
failure return with errno set (the handler raises `Failure`), and the log
line with the result. A call that no strace line stands for (strlen, malloc)
is declared with `handles` and answers directly.
"""

import copy
from dataclasses import dataclass, field

from mach_o_runner import EmulationFault

# Darwin's numbers, from <sys/errno.h>; where Linux differs it says so.
ERRNO = {
    "EPERM": 1,
    "ENOENT": 2,
    "ESRCH": 3,
    "EINTR": 4,
    "EIO": 5,
    "ENXIO": 6,
    "E2BIG": 7,
    "ENOEXEC": 8,
    "EBADF": 9,
    "ECHILD": 10,
    "EDEADLK": 11,
    "ENOMEM": 12,
    "EACCES": 13,
    "EFAULT": 14,
    "ENOTBLK": 15,
    "EBUSY": 16,
    "EEXIST": 17,
    "EXDEV": 18,
    "ENODEV": 19,
    "ENOTDIR": 20,
    "EISDIR": 21,
    "EINVAL": 22,
    "ENFILE": 23,
    "EMFILE": 24,
    "ENOTTY": 25,
    "ETXTBSY": 26,
    "EFBIG": 27,
    "ENOSPC": 28,
    "ESPIPE": 29,
    "EROFS": 30,
    "EMLINK": 31,
    "EPIPE": 32,
    "EDOM": 33,
    "ERANGE": 34,
    "EAGAIN": 35,  # Linux: 11
    "ENOTSUP": 45,  # Linux: 95
    "EOPNOTSUPP": 102,  # Linux: 95
    "ELOOP": 62,  # Linux: 40
    "ENAMETOOLONG": 63,  # Linux: 36
    "ENOTEMPTY": 66,  # Linux: 39
    "ENOSYS": 78,  # Linux: 38
    "EOVERFLOW": 84,  # Linux: 75
    "ENOATTR": 93,  # Linux: ENODATA, 61
}
ERRNO_NAME = {v: k for k, v in ERRNO.items()}

USER_UID, USER_GID = 501, 20

# Darwin's signal numbers; logged by name, since Linux numbers SIGCHLD (17)
# and others differently.
SIGNALS = {
    1: "SIGHUP",
    2: "SIGINT",
    3: "SIGQUIT",
    4: "SIGILL",
    5: "SIGTRAP",
    6: "SIGABRT",
    9: "SIGKILL",
    13: "SIGPIPE",
    15: "SIGTERM",
    17: "SIGSTOP",
    20: "SIGCHLD",
    25: "SIGXFSZ",
}
SIGKILL, SIGSTOP, SIGCHLD = 9, 17, 20
SIG_DFL, SIG_IGN = 0, 1
SA_RESTART, SA_NOCLDWAIT = 0x2, 0x20


class Failure(Exception):
    """A call fails with the errno named `errno` (Darwin's name)."""

    def __init__(self, name):
        super().__init__(name)
        self.errno = name


PathError = Failure


@dataclass
class Fault:
    """Like strace's inject=CALL:error=ERRNO:when=WHEN: on the `when`th calls
    (1-based, a set; None for every call) of `call` in a process, the call is
    not made and fails with `error`; or, with `short`, a read or a write
    moves at most that many bytes. With `then`, `then(model)` changes the
    world right after the call (made or failed), as another process could
    have meanwhile."""

    call: str
    error: str = ""
    when: object = None
    short: int = 0
    then: object = None


@dataclass
class Action:
    """A signal's disposition as sigaction sees it: Darwin's struct
    sigaction without the trampoline."""

    handler: int = SIG_DFL
    mask: int = 0
    flags: int = 0


@dataclass
class Process:
    pid: int
    cwd: bytes
    fds: dict
    # What fork copies and execve keeps (the mask) or resets (the handlers).
    actions: dict = field(default_factory=dict)
    mask: int = 0
    streams: dict = field(default_factory=dict)  # stdio's FILEs: fd -> Stream
    calls: list = field(default_factory=list)
    counts: dict = field(default_factory=dict)
    children: dict = field(default_factory=dict)  # pid -> the child, until waited for
    reaped: list = field(default_factory=list)  # children the system reaped itself
    end: object = None

    def action(self, number):
        return self.actions.get(number, Action())

    def reaps_children_itself(self):
        """SIGCHLD ignored or SA_NOCLDWAIT: the system reaps the children,
        and a wait for them fails with ECHILD (xnu: P_NOCLDWAIT)."""
        action = self.action(SIGCHLD)
        return action.handler == SIG_IGN or bool(action.flags & SA_NOCLDWAIT)

    def forked(self, pid):
        """The child fork makes: the descriptors, the dispositions, the mask
        and stdio's buffers copied."""
        return Process(
            pid,
            self.cwd,
            {fd: copy.copy(d) for fd, d in self.fds.items()},
            actions={n: copy.copy(a) for n, a in self.actions.items()},
            mask=self.mask,
            streams={fd: copy.deepcopy(s) for fd, s in self.streams.items()},
        )


NO_RETURN = object()
HANDLERS = {}
# Results in floating-point registers (long double in x87's st0 on x86_64):
# imported by libc++'s number parsing, which none of our code calls.
NOT_MODELLED = {
    "_strtod",
    "_strtof",
    "_strtold",
    "_wcstod",
    "_wcstof",
    "_wcstold",
    # Only root's check of another user's bundle changes user in a
    # child and hears from it through a socket (the bundle's descriptor
    # riding on its first child's answer), falling back to nobody by
    # name; the model runs as one unprivileged user.
    "_socketpair",
    "_sendmsg",
    "_recvmsg",
    "_getpwnam",
    # It waits for that child a few seconds at most, with poll, and
    # looks the user's groups up before the fork.
    "_pipe",
    "_setuid",
    "_setgid",
    "_setgroups",
    "_initgroups",
    "_poll",
    "_getgrouplist",
    # The owner's child sets its descriptors up and closes the rest, and
    # checks that it cannot become root again.
    "_dup2",
    "_sysconf",
    "_nanosleep",
    "_seteuid",
    "_setegid",
    "_getegid",
}


def handles(*names):
    """Declares a handler of the symbols `names` that answers directly."""

    def register(function):
        for name in names:
            HANDLERS[name] = function
        return function

    return register


@dataclass
class Logged:
    """A result whose log shows something else than what the call returns
    (getcwd returns the buffer, its log line the path)."""

    value: int
    shown: object


class SystemCall:
    """A call of the log, declared with `system_call`."""

    def __init__(self, steps, arguments, failure, shown_failure):
        self.steps, self.arguments = steps, arguments
        self.failure, self.shown_failure = failure, shown_failure

    def __call__(self, m):
        return self.call(m, *self.arguments(m))

    def call(self, m, *arguments):
        """The call with `arguments` already decoded: what stdio's writes and
        mkdtemp's mkdir go through, so that their faults and log lines are
        those of the call itself."""
        steps = self.steps(m, *arguments)
        item = next(steps)
        fault = m.fault(item[0])
        if fault and fault.error:
            failed = m.failing(item, fault.error, True, self.failure, self.shown_failure)
            if fault.then:
                fault.then(m)
            return failed
        try:
            steps.send(fault)
            raise EmulationFault(f"{item[0]}: the model's handler yields more than its log item")
        except StopIteration as done:
            result = done.value
        except Failure as failed:
            return m.failing(item, failed.errno, False, self.failure, self.shown_failure)
        value, shown = (result.value, result.shown) if isinstance(result, Logged) else (result, result)
        m.log(*item, shown)
        if fault and fault.then:
            fault.then(m)
        return value


def system_call(*names, arguments=lambda m: (), failure=-1, shown_failure=None):
    """Declares the handler of the symbols `names` for a call of the log.
    `arguments(m)` decodes the call's arguments from the registers;
    `failure` is what the call returns when it fails (-1, or NULL), and
    `shown_failure` what its log line shows then (`failure` if None)."""

    def register(steps):
        declared = SystemCall(steps, arguments, failure, failure if shown_failure is None else shown_failure)
        for name in names:
            HANDLERS[name] = declared
        return declared

    return register


class Volume:
    """A mounted file system: its own st_dev, and what kind it is. APFS
    and HFS+ as a Mac formats them by default are case-insensitive (names
    compared as their case-folded, normalized forms) and keep the case
    given; `case_sensitive` is the option both offer. HFS+ knows no holes
    (no SEEK_DATA) and syncs directories with F_FULLFSYNC as APFS does."""

    def __init__(self, dev, kind="apfs", case_sensitive=False, read_only=False):
        if kind not in ("apfs", "hfs"):
            raise ValueError(kind)
        self.dev, self.kind, self.case_sensitive, self.read_only = dev, kind, case_sensitive, read_only

    def key(self, name):
        if self.case_sensitive:
            return name
        import unicodedata

        return unicodedata.normalize("NFD", name.decode("utf-8", "surrogateescape")).casefold()
