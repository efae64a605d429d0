"""Processes and signals of the libSystem model: fork by cloning the emulated
process and running the child to its end first, execve recorded (it ends the
run or the child), waitpid for the child it names, exit running the atexit
handlers and flushing stdio, _exit; each process's own signal dispositions
and mask, copied by fork, and SIGCHLD's disposition deciding whether the
system reaps a child itself."""

import struct
from dataclasses import dataclass

from libsystem_core import (
    SIG_DFL,
    SIG_IGN,
    SIGCHLD,
    SIGKILL,
    SIGNALS,
    SIGSTOP,
    USER_GID,
    USER_UID,
    Action,
    Failure,
    handles,
    system_call,
)
from libsystem_files import may, resolve
from libsystem_stdio import flush_all
from mach_o_runner import EmulationFault, ProcessEnded

ARG_MAX = 1024 * 1024
WNOHANG = 1


@dataclass
class ExecRecord:
    pid: int
    path: bytes
    argv: tuple
    envp: tuple
    cwd: bytes
    fds: list  # the descriptors the program starts with (none marked close-on-exec)
    sigchld: str  # SIGCHLD's disposition it starts with: SIG_DFL or SIG_IGN


def end_process(m, status):
    """What exit does after the atexit handlers: stdio flushed, whatever
    the writes answer."""
    flush_all(m)
    m.log("exit", status & 0xFF)
    raise ProcessEnded("exit", status & 0xFF)


@handles("_exit")
def _exit(m):
    m.exit(m.sarg(0))


@handles("__exit")
def __exit(m):
    status = m.sarg(0) & 0xFF
    m.log("exit", status)
    raise ProcessEnded("exit", status)


@handles("_abort")
def _abort(m):
    m.log("abort")
    raise ProcessEnded("signal", 6)


@handles("___error")
def ___error(m):
    return m.errno_at


@handles("_getenv")
def _getenv(m):
    name = m.string(0) + b"="
    cpu = m.machine.cpu
    at = m.envp_at
    while True:
        p = cpu.read_u64(at)
        if p == 0:
            return 0
        if cpu.c_string(p).startswith(name):
            return p + len(name)
        at += 8


def execve_arguments(m):
    cpu = m.machine.cpu
    return m.string(0), tuple(cpu.c_string_array(m.arg(1))), tuple(cpu.c_string_array(m.arg(2)))


@system_call("_execve", arguments=execve_arguments)
def _execve(m, path, argv, envp):
    yield ("execve", path, argv, envp)
    node = resolve(m, path)
    if node.kind != "file" or not may(node, 1, m.uid) or not node.mode & 0o111:
        raise Failure("EACCES")
    if sum(len(s) + 1 + 8 for s in argv + envp) > ARG_MAX:
        raise Failure("E2BIG")
    if node.program is None:
        raise Failure("ENOEXEC")
    m.log("execve", path, argv, envp, 0)
    process = m.process
    # A caught signal goes back to its default in the new program; an
    # ignored one stays ignored.
    process.actions = {n: a for n, a in process.actions.items() if a.handler == SIG_IGN}
    sigchld = "SIG_IGN" if process.action(SIGCHLD).handler == SIG_IGN else "SIG_DFL"
    record = ExecRecord(
        process.pid,
        path,
        argv,
        envp,
        process.cwd,
        [fd for fd in sorted(process.fds) if not process.fds[fd].cloexec],
        sigchld,
    )
    m.execs.append(record)
    how, value = node.program(record)
    if process is m.processes[0]:
        # The launcher's own process became the program: the run is over.
        raise ProcessEnded("execve", value, record)
    raise ProcessEnded(how, value, record)


def fork_process(m):
    machine = m.machine
    parent = m.process
    saved = machine.snapshot()
    saved_model = (
        m.heap_next,
        m.heap_live,
        dict(m.blocks),
        list(m.atexit),
        set(m.once_done),
        dict(m.specific),
    )
    child = parent.forked(m.next_pid)
    m.next_pid += 1
    m.processes.append(child)
    m.process = child
    machine.set_result(0)
    machine.return_from_call()
    try:
        machine.run(machine.cpu.reg(machine.arch.pc), None)
    except ProcessEnded as end:
        child.end = end
    machine.restore(saved)
    (m.heap_next, m.heap_live, m.blocks, m.atexit, m.once_done, m.specific) = saved_model
    m.process = parent
    # The child ran to its end while the parent stood still: what decides
    # whether the system reaps it is the parent's SIGCHLD at that moment.
    if parent.reaps_children_itself():
        parent.reaped.append(child)
    else:
        parent.children[child.pid] = child
    return child.pid


@system_call("_fork")
def _fork(m):
    yield ("fork",)
    return fork_process(m)


@system_call("_waitpid", arguments=lambda m: (m.sarg(0), m.arg(1), m.sarg(2)))
def _waitpid(m, pid, status_at, options):
    yield ("wait", pid, str(options))
    children = m.process.children
    if pid > 0:
        candidates = [children[pid]] if pid in children else []
    elif pid == -1 or pid == 0:  # any child (all of ours share the process group)
        candidates = list(children.values())
    else:
        candidates = []  # no other process groups
    if not candidates:
        raise Failure("ECHILD")
    ended = [c for c in candidates if c.end is not None]
    if not ended:
        if options & WNOHANG:
            return 0
        raise EmulationFault(f"waitpid({pid}) would wait for ever: every child runs to its end at fork")
    child = ended[0]
    del children[child.pid]
    if status_at:
        m.machine.cpu.write_u32(status_at, child.end.wait_status())
    return child.pid


@system_call("_kill", arguments=lambda m: (m.sarg(0), m.sarg(1)))
def _kill(m, pid, number):
    yield ("kill", pid, number)
    alive = [p for p in m.processes if p.pid == pid and p.end is None]
    if not alive:
        raise Failure("ESRCH")
    if number == 0:
        return 0
    raise EmulationFault(f"kill({pid}, {number}): signals other than 0 are not in the model")


# Darwin's struct sigaction as libSystem takes it: the handler (8 bytes), the
# mask (a 32-bit sigset_t) and the flags (int); logged as the Linux contract
# tests normalize strace's rt_sigaction, by names.
SIGACTION = struct.Struct("<QIi")
SA_FLAGS = [
    (0x1, "SA_ONSTACK"),
    (0x2, "SA_RESTART"),
    (0x4, "SA_RESETHAND"),
    (0x8, "SA_NOCLDSTOP"),
    (0x10, "SA_NODEFER"),
    (0x20, "SA_NOCLDWAIT"),
    (0x40, "SA_SIGINFO"),
]
SA_RESTART = 0x2


def render_action(action):
    names = {SIG_DFL: "SIG_DFL", SIG_IGN: "SIG_IGN"}
    signals = [SIGNALS.get(n, str(n))[3:] for n in range(1, 32) if action.mask & (1 << (n - 1))]
    return (
        names.get(action.handler, "handler"),
        "[" + " ".join(signals) + "]",
        "|".join(name for bit, name in SA_FLAGS if action.flags & bit),
    )


def settable(number):
    if number in (SIGKILL, SIGSTOP) or not 0 < number < 32:
        raise Failure("EINVAL")


def sigaction_arguments(m):
    number, new, old = m.sarg(0), m.arg(1), m.arg(2)
    action = Action(*SIGACTION.unpack(m.machine.cpu.read(new, SIGACTION.size))) if new else None
    return number, action, old


@system_call("_sigaction", arguments=sigaction_arguments)
def _sigaction(m, number, action, old):
    previous = m.process.action(number)
    yield (
        "sigaction",
        SIGNALS.get(number, str(number)),
        render_action(action) if action else None,
        render_action(previous) if old else None,
    )
    settable(number)
    if old:
        m.machine.cpu.write(old, SIGACTION.pack(previous.handler, previous.mask, previous.flags))
    if action:
        m.process.actions[number] = action
    return 0


@system_call("_signal", arguments=lambda m: (m.sarg(0), m.arg(1)))
def _signal(m, number, handler):
    # Libc's signal() is sigaction with SA_RESTART (unless siginterrupt said
    # otherwise); it gives the previous handler, or SIG_ERR.
    yield (
        "signal",
        SIGNALS.get(number, str(number)),
        {SIG_DFL: "SIG_DFL", SIG_IGN: "SIG_IGN"}.get(handler, "handler"),
    )
    settable(number)
    previous = m.process.action(number).handler
    m.process.actions[number] = Action(handler, 0, SA_RESTART)
    return previous


@handles("_sigprocmask")
def _sigprocmask(m):
    how, new, old = m.sarg(0), m.arg(1), m.arg(2)
    process = m.process
    if new and how not in (1, 2, 3):
        m.set_errno("EINVAL")
        return -1
    if old:
        m.machine.cpu.write_u32(old, process.mask)
    if new:
        value = m.machine.cpu.read_u32(new) & ~((1 << (SIGKILL - 1)) | (1 << (SIGSTOP - 1)))
        process.mask = {1: process.mask | value, 2: process.mask & ~value, 3: value}[how]
    return 0


@handles("_getuid", "_geteuid")
def _getuid(m):
    return m.uid


@handles("_getpid")
def _getpid(m):
    return m.process.pid


@handles("_getpwuid")
def _getpwuid(m):
    uid = m.sarg(0)
    names = {0: b"root", USER_UID: b"u"}
    if uid not in names:
        return 0
    name = m._data(16, names[uid] + b"\0")
    home = m._data(32, (b"/var/root" if uid == 0 else b"/Users/u") + b"\0")
    empty = m._data(16, b"\0")
    # struct passwd: name, passwd, uid, gid, change, class, gecos, dir, shell, expire
    return m._data(
        72,
        struct.pack("<QQIIqQQQQq", name, empty, uid, USER_GID if uid else 0, 0, empty, name, home, empty, 0),
    )


@handles("_clock_gettime")
def _clock_gettime(m):
    m.clock += 1
    m.machine.cpu.write(m.arg(1), struct.pack("<qq", 1766220000, 123456789 + 1000 * m.clock))
    return 0
