"""A model of the part of libSystem that our executables import, with
Darwin's ABI and Darwin's answers: its errno numbers, open flags, fcntl
commands, wait statuses, the 144-byte 64-bit-inode struct stat, strerror's
texts. Behind it: a file system of volumes (libsystem_files), processes
with their own descriptors, signal state and stdio (libsystem_processes,
libsystem_stdio), a heap (libsystem_heap), strings (libsystem_strings) and
dyld (libsystem_dyld); this module holds the machine's side and what one
process tree shares.

Each system-level call is logged in the form the Linux strace tests compare
(tests/launcher/faults/syscall_contract_test.py normalize()), so the same expected
sequences serve both. Faults are injected per call as strace's inject= does:
an errno on chosen calls or always, short reads and writes, and a change of
the world right after a call (libsystem_core.Fault).

A symbol that the model does not know stops the load with its name; a known
symbol whose behaviour is not modelled (the floating-point parsers that
libc++ imports but our code never calls) stops the run with its name when
called.
"""

import struct

import libsystem_digest  # noqa: F401  (its handlers register themselves)
import libsystem_dyld  # noqa: F401  (its handlers register themselves)
import libsystem_sysctl  # noqa: F401  (its handlers register themselves)
from libsystem_core import (
    ERRNO,
    ERRNO_NAME,
    HANDLERS,
    NO_RETURN,
    NOT_MODELLED,
    SIG_DFL,
    SIG_IGN,
    SIGCHLD,
    USER_GID,
    USER_UID,
    Action,
    Failure,
    Fault,
    PathError,
    Process,
    Volume,
)
from libsystem_files import O_RDONLY, O_WRONLY, Descriptor, FileSystem, Node
from libsystem_heap import HeapFault
from libsystem_processes import ExecRecord, end_process
from libsystem_stdio import standard_streams
from libsystem_strings import STRERROR
from mach_o_runner import DATA_BASE, HEAP_BASE, EmulationFault, LoadError

# What the tests take from the model, whichever of its files holds it.
__all__ = [
    "ERRNO",
    "ERRNO_NAME",
    "HANDLERS",
    "NOT_MODELLED",
    "SIG_DFL",
    "SIG_IGN",
    "SIGCHLD",
    "USER_GID",
    "USER_UID",
    "Action",
    "Failure",
    "Fault",
    "PathError",
    "Process",
    "Volume",
    "Descriptor",
    "FileSystem",
    "Node",
    "HeapFault",
    "ExecRecord",
    "STRERROR",
    "Model",
]


class Model:
    """Answers the calls of one emulated process tree.

    `signals`: the dispositions the first process inherits ({number: Action
    or handler}); `closed`: descriptors of 0, 1, 2 that it starts without;
    `directory_link_error`: what an open of a link with
    O_DIRECTORY|O_NOFOLLOW gives (ENOTDIR as a Mac of today, ELOOP as on
    Linux); `sysctls`: what sysctlbyname answers, by name (unless given, an
    Apple silicon Mac on macOS 15.1, which runs an x86_64 slice translated:
    libsystem_sysctl)."""

    def __init__(
        self,
        fs,
        cwd,
        faults=(),
        heap_limit=64 << 20,
        uid=USER_UID,
        signals=None,
        closed=(),
        directory_link_error="ENOTDIR",
        sysctls=None,
    ):
        self.fs, self.faults, self.heap_limit, self.uid = fs, list(faults), heap_limit, uid
        self.directory_link_error = directory_link_error
        # None: what the Mac of libsystem_sysctl answers the slice that runs.
        self.sysctls = None if sysctls is None else dict(sysctls)
        self.stdout, self.stderr = bytearray(), bytearray()
        self.processes = []
        self.next_pid = 4000
        fds = {
            0: Descriptor(self._device("null"), O_RDONLY),
            1: Descriptor(self._device("out"), O_WRONLY),
            2: Descriptor(self._device("err"), O_WRONLY),
        }
        actions = {n: a if isinstance(a, Action) else Action(a) for n, a in (signals or {}).items()}
        self.process = Process(
            self.next_pid,
            cwd,
            {fd: d for fd, d in fds.items() if fd not in closed},
            actions=actions,
            streams=standard_streams(),
        )
        self.next_pid += 1
        self.processes.append(self.process)
        self.execs = []  # the ExecRecord of every execve that happened
        self.handover = None  # the execve that replaced the first process
        self.heap_next, self.heap_live, self.blocks = HEAP_BASE, 0, {}
        self.atexit, self.once_done, self.keys, self.specific = [], set(), 0, {}
        self.unwinders_removed = []
        self.directories, self.directory_nodes, self.directory_fds = {}, {}, {}
        self.created_files = []  # (path, mode given to open or openat)
        self.clock = 0
        self.calls_made = {}  # model function: how often the guest called it

    def _device(self, kind):
        return self.fs.new("chr", self.fs.root.volume, mode=0o666, device=kind)

    # --- the machine's side -------------------------------------------------

    def attach(self, machine):
        self.machine = machine
        self.data_next = DATA_BASE
        self.errno_at = self._data(16)
        self.stdout_file, self.stderr_file = self._data(0x100), self._data(0x100)
        self.data_symbols = {
            "___stdoutp": self._data(8, struct.pack("<Q", self.stdout_file)),
            "___stderrp": self._data(8, struct.pack("<Q", self.stderr_file)),
            "__DefaultRuneLocale": self._rune_locale(),
            "_environ": self._data(8),
        }
        self.pthread_self_at = self._data(0x100)

    def _data(self, size, content=b""):
        at = self.data_next
        self.data_next += (size + 15) & ~15
        if content:
            self.machine.cpu.write(at, content)
        return at

    def _rune_locale(self):
        # _RuneLocale: magic[8], encoding[32], two function pointers, the
        # invalid rune, then __runetype[256], __maplower[256], __mapupper[256],
        # with <ctype.h>'s _CTYPE_* bits for ASCII.
        base = self._data(0x1000)
        types = []
        for c in range(256):
            ch = chr(c) if c < 128 else ""
            bits = 0
            bits |= 0x100 if ch.isalpha() else 0  # _CTYPE_A
            bits |= 0x200 if c < 32 or c == 127 else 0  # _CTYPE_C
            bits |= 0x400 if ch.isdigit() else 0  # _CTYPE_D
            bits |= 0x800 if 32 < c < 127 else 0  # _CTYPE_G
            bits |= 0x1000 if ch.islower() else 0  # _CTYPE_L
            bits |= 0x2000 if 32 < c < 127 and not ch.isalnum() else 0  # _CTYPE_P
            bits |= 0x4000 if ch and ch in " \t\n\v\f\r" else 0  # _CTYPE_S
            bits |= 0x8000 if ch.isupper() else 0  # _CTYPE_U
            bits |= 0x10000 if ch and ch in "0123456789abcdefABCDEF" else 0  # _CTYPE_X
            bits |= 0x20000 if ch in (" ", "\t") else 0  # _CTYPE_B
            bits |= 0x40000 if 32 <= c < 127 else 0  # _CTYPE_R
            types.append(bits)
        cpu = self.machine.cpu
        cpu.write(base, b"RuneMagA" + b"NONE".ljust(32, b"\0"))
        cpu.write(base + 60, struct.pack("<256I", *types))
        cpu.write(
            base + 60 + 1024,
            struct.pack("<256i", *[ord(chr(c).lower()) if c < 128 else c for c in range(256)]),
        )
        cpu.write(
            base + 60 + 2048,
            struct.pack("<256i", *[ord(chr(c).upper()) if c < 128 else c for c in range(256)]),
        )
        return base

    def address_of(self, symbol):
        if symbol in self.data_symbols:
            return self.data_symbols[symbol]
        if symbol in HANDLERS or symbol in NOT_MODELLED:
            return self.machine.trap(symbol)
        raise LoadError(f"import {symbol} is not in the model of libSystem")

    def started(self, argc, argv, envp):
        self.envp_at = envp
        self.machine.cpu.write_u64(self.data_symbols["_environ"], envp)
        self.start_env = self.machine.cpu.c_string_array(envp)

    def call(self, name):
        if name == "<main returned>":
            self.exit(self.machine.cpu.reg(self.machine.arch.ret) & 0xFFFFFFFF)
        if name in NOT_MODELLED:
            raise EmulationFault(f"called {name}, which the model of libSystem does not implement")
        self.current = name
        self.calls_made[name] = self.calls_made.get(name, 0) + 1
        result = HANDLERS[name](self)
        if result is not NO_RETURN:
            self.machine.set_result(result)
            self.machine.return_from_call()

    # --- helpers ----------------------------------------------------------

    def trap_name_called(self):
        return self.current

    def arg(self, i):
        return self.machine.argument(i)

    def sarg(self, i):
        value = self.arg(i) & 0xFFFFFFFF
        return value - (1 << 32) if value & 0x80000000 else value

    def string(self, i):
        return self.machine.cpu.c_string(self.arg(i))

    def set_errno(self, name):
        self.machine.cpu.write_u32(self.errno_at, ERRNO[name])

    def log(self, *item):
        self.process.calls.append(item)

    def fault(self, call):
        """The fault injected into this call of `call`, if any; counts the call."""
        counts = self.process.counts
        counts[call] = counts.get(call, 0) + 1
        for fault in self.faults:
            if fault.call == call and (fault.when is None or counts[call] in fault.when):
                return fault
        return None

    def failing(self, item, error, injected=False, result=-1, shown=-1):
        """Logs `item` with `shown` and sets errno; gives `result`."""
        self.set_errno(error)
        self.log(*item, shown, *(("INJECTED",) if injected else ()))
        return result

    # --- process ends ----------------------------------------------------------

    def exit(self, status):
        for function, argument in reversed(self.atexit):
            self.machine.call_guest(function, argument)
        self.atexit = []
        end_process(self, status)
