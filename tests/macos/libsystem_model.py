"""A model of the part of libSystem that our executables import, with
Darwin's ABI: its errno numbers, open flags, fcntl commands, wait statuses
and the 144-byte 64-bit-inode struct stat. Behind it: a file system with
directories, modes, owners, symbolic links and devices; one user, not root;
env, cwd and descriptors per process; fork by cloning the emulated process;
stdout and stderr captured byte for byte.

Each system-level call is logged in the form the Linux strace tests compare
(tests/faults/test_syscall_contract.py normalize()), so the same expected
sequences serve both. Faults are injected per call as strace's inject= does:
an errno on chosen calls or always, short reads.

A symbol that the model does not know stops the load with its name; a known
symbol whose behaviour is not modelled (the floating-point parsers that
libc++ imports but our code never calls) stops the run with its name when
called.
"""

import struct
from dataclasses import dataclass, field

from mach_o_runner import DATA_BASE, HEAP_BASE, EmulationFault, LoadError, ProcessEnded

# Darwin's numbers, from <sys/errno.h>; where Linux differs it says so.
ERRNO = {
    "EPERM": 1, "ENOENT": 2, "ESRCH": 3, "EINTR": 4, "EIO": 5, "ENXIO": 6, "E2BIG": 7,
    "ENOEXEC": 8, "EBADF": 9, "ECHILD": 10, "EDEADLK": 11, "ENOMEM": 12, "EACCES": 13,
    "EFAULT": 14, "EBUSY": 16, "EEXIST": 17, "EXDEV": 18, "ENODEV": 19, "ENOTDIR": 20,
    "EISDIR": 21, "EINVAL": 22, "ENFILE": 23, "EMFILE": 24, "ENOTTY": 25, "ETXTBSY": 26,
    "EFBIG": 27, "ENOSPC": 28, "ESPIPE": 29, "EROFS": 30, "EMLINK": 31, "EPIPE": 32,
    "ERANGE": 34,
    "EAGAIN": 35,        # Linux: 11
    "ENOTSUP": 45,       # Linux: 95
    "EOPNOTSUPP": 102,   # Linux: 95
    "ELOOP": 62,         # Linux: 40
    "ENAMETOOLONG": 63,  # Linux: 36
    "ENOTEMPTY": 66,     # Linux: 39
    "EOVERFLOW": 84,     # Linux: 75
}
ERRNO_NAME = {v: k for k, v in ERRNO.items() if k != "ENOTSUP"}

O_RDONLY, O_WRONLY, O_RDWR, O_ACCMODE = 0, 1, 2, 3
OPEN_FLAGS = [  # Darwin's <sys/fcntl.h>
    ("O_NONBLOCK", 0x4), ("O_APPEND", 0x8), ("O_SHLOCK", 0x10), ("O_EXLOCK", 0x20),
    ("O_NOFOLLOW", 0x100), ("O_CREAT", 0x200), ("O_TRUNC", 0x400), ("O_EXCL", 0x800),
    ("O_NOCTTY", 0x20000), ("O_DIRECTORY", 0x100000), ("O_CLOEXEC", 0x1000000),
]
FLAG = dict(OPEN_FLAGS)
F_GETFD, F_SETFD, F_GETFL, F_FULLFSYNC = 1, 2, 3, 51
AT_FDCWD = -2                 # Linux: -100
AT_SYMLINK_NOFOLLOW = 0x20    # Linux: 0x100
AT_REMOVEDIR = 0x80           # Linux: 0x200
ACCESS_MODES = {0: "F_OK", 1: "X_OK", 2: "W_OK", 4: "R_OK"}

S_IFMT, S_IFIFO, S_IFCHR, S_IFDIR, S_IFREG, S_IFLNK, S_IFSOCK = \
    0o170000, 0o010000, 0o020000, 0o040000, 0o100000, 0o120000, 0o140000
KIND_BITS = {"fifo": S_IFIFO, "chr": S_IFCHR, "dir": S_IFDIR, "file": S_IFREG, "link": S_IFLNK,
             "sock": S_IFSOCK}
STAT_SIZE = 144
PATH_MAX, NAME_MAX, MAXSYMLINKS = 1024, 255, 32
ARG_MAX = 1024 * 1024
USER_UID, USER_GID = 501, 20


def render_open_flags(flags):
    """As strace prints them, so that the Linux and the macOS logs compare."""
    mode = {O_RDONLY: "O_RDONLY", O_WRONLY: "O_WRONLY", O_RDWR: "O_RDWR"}.get(flags & O_ACCMODE, "?")
    names = [mode] + [name for name, bit in OPEN_FLAGS if flags & bit]
    rest = flags & ~O_ACCMODE & ~sum(bit for _, bit in OPEN_FLAGS)
    if rest:
        names.append(f"{rest:#x}")
    return "|".join(names)


# --- the file system ---------------------------------------------------------

@dataclass
class Node:
    kind: str                       # dir, file, link, fifo, chr, sock
    mode: int = 0o755
    uid: int = USER_UID
    gid: int = USER_GID
    data: bytes = b""               # file contents, or a link's target
    children: dict = field(default_factory=dict)
    device: str = ""                # "zero", "null" for character devices
    program: object = None          # for executables: what running it does
    ino: int = 0


class FileSystem:
    def __init__(self):
        self.inodes = 1
        self.root = self._new("dir")

    def _new(self, kind, **kw):
        self.inodes += 1
        return Node(kind, ino=self.inodes, **kw)

    def _parent(self, path):
        parent_path, _, name = path.rstrip(b"/").rpartition(b"/")
        node = self.root
        for part in [p for p in parent_path.split(b"/") if p]:
            if part not in node.children:
                node.children[part] = self._new("dir")
            node = node.children[part]
        return node, name

    def add(self, path, kind, **kw):
        parent, name = self._parent(path)
        node = self._new(kind, **kw)
        parent.children[name] = node
        return node

    def mkdirs(self, path, mode=0o755):
        node = self.root
        for part in [p for p in path.split(b"/") if p]:
            node = node.children.setdefault(part, self._new("dir", mode=mode))
        return node

    def file(self, path, data=b"", mode=0o644, **kw):
        return self.add(path, "file", data=data, mode=mode, **kw)

    def symlink(self, path, target):
        return self.add(path, "link", data=target, mode=0o755)

    def remove(self, path):
        parent, name = self._parent(path)
        del parent.children[name]

    def lookup_plain(self, path):
        node = self.root
        for part in [p for p in path.split(b"/") if p]:
            node = node.children[part]
        return node


def may(node, bit, uid):
    """Whether user `uid` (gid USER_GID) has permission `bit` (4 r, 2 w, 1 x)."""
    if uid == 0:
        return bit != 1 or node.kind == "dir" or node.mode & 0o111
    if node.uid == uid:
        return bool(node.mode >> 6 & bit)
    if node.gid == USER_GID:
        return bool(node.mode >> 3 & bit)
    return bool(node.mode & bit)


class PathError(Exception):
    def __init__(self, name):
        super().__init__(name)
        self.errno = name


# --- processes ---------------------------------------------------------------

@dataclass
class Descriptor:
    node: Node
    flags: int
    offset: int = 0
    path: bytes = b""


@dataclass
class Fault:
    """Like strace's inject=CALL:error=ERRNO:when=WHEN: on the `when`th calls
    (1-based, a set; None for every call) of `call` in a process, the call is
    not made and fails with `error`; or, with `short`, a read returns at most
    that many bytes."""
    call: str
    error: str = ""
    when: object = None
    short: int = 0


@dataclass
class Process:
    pid: int
    cwd: bytes
    fds: dict
    calls: list = field(default_factory=list)
    counts: dict = field(default_factory=dict)
    children: dict = field(default_factory=dict)
    end: object = None


class Model:
    """Answers the calls of one emulated process tree."""

    def __init__(self, fs, cwd, faults=(), heap_limit=64 << 20, uid=USER_UID):
        self.fs, self.faults, self.heap_limit, self.uid = fs, list(faults), heap_limit, uid
        self.stdout, self.stderr = bytearray(), bytearray()
        self.processes = []
        self.next_pid = 4000
        self.process = self._new_process(cwd, {0: Descriptor(self._device("null"), O_RDONLY),
                                               1: Descriptor(self._device("out"), O_WRONLY),
                                               2: Descriptor(self._device("err"), O_WRONLY)})
        self.execs = []          # (pid, path, argv, envp, cwd) of every execve that happened
        self.handover = None     # the execve that replaced the first process
        self.heap_next, self.heap_live, self.blocks = HEAP_BASE, 0, {}
        self.atexit, self.once_done, self.keys, self.specific = [], set(), 0, {}
        self.unwinders_removed = []
        self.directories, self.directory_nodes, self.directory_fds = {}, {}, {}
        self.dispositions = {}
        self.created_files = []  # (path, mode given to open or openat)
        self.clock, self.signal_mask = 0, 0
        self.calls_made = {}     # model function: how often the guest called it

    def _device(self, kind):
        return Node("chr", mode=0o666, device=kind)

    def _new_process(self, cwd, fds):
        process = Process(self.next_pid, cwd, fds)
        self.next_pid += 1
        self.processes.append(process)
        return process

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
            bits |= 0x100 if ch.isalpha() else 0                    # _CTYPE_A
            bits |= 0x200 if c < 32 or c == 127 else 0               # _CTYPE_C
            bits |= 0x400 if ch.isdigit() else 0                     # _CTYPE_D
            bits |= 0x800 if 32 < c < 127 else 0                     # _CTYPE_G
            bits |= 0x1000 if ch.islower() else 0                    # _CTYPE_L
            bits |= 0x2000 if 32 < c < 127 and not ch.isalnum() else 0  # _CTYPE_P
            bits |= 0x4000 if ch and ch in " \t\n\v\f\r" else 0      # _CTYPE_S
            bits |= 0x8000 if ch.isupper() else 0                    # _CTYPE_U
            bits |= 0x10000 if ch and ch in "0123456789abcdefABCDEF" else 0  # _CTYPE_X
            bits |= 0x20000 if ch in (" ", "\t") else 0               # _CTYPE_B
            bits |= 0x40000 if 32 <= c < 127 else 0                  # _CTYPE_R
            types.append(bits)
        cpu = self.machine.cpu
        cpu.write(base, b"RuneMagA" + b"NONE".ljust(32, b"\0"))
        cpu.write(base + 60, struct.pack("<256I", *types))
        cpu.write(base + 60 + 1024, struct.pack("<256i", *[ord(chr(c).lower()) if c < 128 else c for c in range(256)]))
        cpu.write(base + 60 + 2048, struct.pack("<256i", *[ord(chr(c).upper()) if c < 128 else c for c in range(256)]))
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

    def failing(self, item, error, injected=False):
        """Logs `item` with -1 and sets errno; gives -1."""
        self.set_errno(error)
        self.log(*item, -1)
        if injected:
            self.process.calls[-1] = (*self.process.calls[-1], "INJECTED")
        return -1

    def resolve(self, path, follow=True, depth=0):
        """The node that `path` names from the process's working directory."""
        if not path:
            raise PathError("ENOENT")
        if len(path) >= PATH_MAX:
            raise PathError("ENAMETOOLONG")
        start = path.startswith(b"/")
        node = self.fs.root if start else self.resolve_dir(self.process.cwd)
        parts = path.split(b"/")
        trailing_slash = path.endswith(b"/") and len(path.strip(b"/")) > 0
        parts = [p for p in parts if p]
        stack = [self.fs.root] if start else self._dir_stack(self.process.cwd)
        for i, part in enumerate(parts):
            last = i == len(parts) - 1
            if len(part) > NAME_MAX:
                raise PathError("ENAMETOOLONG")
            if node.kind != "dir":
                raise PathError("ENOTDIR")
            if not may(node, 1, self.uid):
                raise PathError("EACCES")
            if part == b".":
                continue
            if part == b"..":
                if len(stack) > 1:
                    stack.pop()
                node = stack[-1]
                continue
            child = node.children.get(part)
            if child is None:
                raise PathError("ENOENT")
            if child.kind == "link" and (follow or not last or trailing_slash):
                if depth >= MAXSYMLINKS:
                    raise PathError("ELOOP")
                target = child.data
                rest = b"/".join(parts[i + 1:])
                here = self._path_of(stack)
                joined = target if target.startswith(b"/") else here + b"/" + target
                if rest:
                    joined += b"/" + rest
                if trailing_slash:
                    joined += b"/"
                return self.resolve(joined, follow, depth + 1)
            node = child
            stack.append(node)
        if trailing_slash and node.kind != "dir":
            raise PathError("ENOTDIR")
        return node

    def _dir_stack(self, cwd):
        stack = [self.fs.root]
        for part in [p for p in cwd.split(b"/") if p]:
            stack.append(stack[-1].children[part])
        return stack

    def _path_of(self, stack):
        # The textual path of a directory stack, for relative link targets.
        names = []
        for parent, child in zip(stack, stack[1:]):
            names.append(next(n for n, c in parent.children.items() if c is child))
        return b"/" + b"/".join(names) if names else b""

    def resolve_dir(self, path):
        return self._dir_stack(path)[-1]

    def stat_bytes(self, node):
        mode = KIND_BITS[node.kind] | (node.mode & 0o7777)
        size = len(node.data) if node.kind in ("file", "link") else 64 * max(1, len(node.children))
        return struct.pack("<iHHQIIi4x" + "qq" * 4 + "qqiIIi" + "qq",
                           0x1000004, mode, 1 + len([c for c in node.children.values() if c.kind == "dir"]),
                           node.ino, node.uid, node.gid, 0,
                           *([1700000000, 0] * 4), size, (size + 511) // 512, 4096, 0, 0, 0, 0, 0)

    # --- process ends ----------------------------------------------------------

    def exit(self, status):
        for function, argument in reversed(self.atexit):
            self.machine.call_guest(function, argument)
        self.atexit = []
        self.log("exit", status & 0xFF)
        raise ProcessEnded("exit", status & 0xFF)


NO_RETURN = object()
HANDLERS = {}


def handles(*names):
    def register(function):
        for name in names:
            HANDLERS[name] = function
        return function
    return register


# --- the launcher's own calls ----------------------------------------------------

@handles("_access")
def _access(m):
    path, mode = m.string(0), m.sarg(1)
    item = ("access", path, ACCESS_MODES.get(mode, str(mode)))
    fault = m.fault("access")
    if fault:
        return m.failing(item, fault.error, True)
    try:
        node = m.resolve(path)
    except PathError as e:
        return m.failing(item, e.errno)
    for bit in (4, 2, 1):
        if mode & bit and not may(node, bit, m.uid):
            return m.failing(item, "EACCES")
    m.log(*item, 0)
    return 0


def _stat_common(m, name, follow):
    path, buffer = m.string(0), m.arg(1)
    item = (name, path)
    fault = m.fault(name)
    if fault:
        return m.failing(item, fault.error, True)
    try:
        node = m.resolve(path, follow=follow)
    except PathError as e:
        return m.failing(item, e.errno)
    m.machine.cpu.write(buffer, m.stat_bytes(node))
    m.log(*item, 0)
    return 0


@handles("_stat", "_stat$INODE64")
def _stat(m):
    return _stat_common(m, "stat", True)


@handles("_lstat", "_lstat$INODE64")
def _lstat(m):
    return _stat_common(m, "lstat", False)


@handles("_read")
def _read(m):
    fd, buffer, size = m.sarg(0), m.arg(1), m.arg(2)
    item = ("read", fd, size)
    fault = m.fault("read")
    if fault and fault.error:
        return m.failing(item, fault.error, True)
    d = m.process.fds.get(fd)
    if d is None or d.flags & O_ACCMODE == O_WRONLY:
        return m.failing(item, "EBADF")
    node = d.node
    limit = min(size, fault.short) if fault else size
    if node.kind == "dir":
        return m.failing(item, "EISDIR")
    if node.kind == "chr":
        chunk = b"\0" * limit if node.device == "zero" else b""
    else:
        chunk = node.data[d.offset:d.offset + limit]
        d.offset += len(chunk)
    m.machine.cpu.write(buffer, chunk)
    m.log(*item, len(chunk))
    return len(chunk)


# Darwin's whence values; a file of the model holds no holes, so SEEK_DATA
# finds data where there is any and SEEK_HOLE the end of the file.
SEEK_SET, SEEK_CUR, SEEK_END, SEEK_HOLE, SEEK_DATA = 0, 1, 2, 3, 4


@handles("_lseek")
def _lseek(m):
    fd, offset, whence = m.sarg(0), m.arg(1), m.sarg(2)
    if offset >= 1 << 63:
        offset -= 1 << 64
    item = ("lseek", fd, offset, whence)
    d = m.process.fds.get(fd)
    if d is None:
        return m.failing(item, "EBADF")
    if d.node.kind not in ("file",):
        return m.failing(item, "ESPIPE" if d.node.kind in ("fifo", "sock") else "EINVAL")
    size = len(d.node.data)
    if whence in (SEEK_DATA, SEEK_HOLE):
        if offset < 0 or offset >= size:
            return m.failing(item, "ENXIO")
        at = offset if whence == SEEK_DATA else size
    elif whence in (SEEK_SET, SEEK_CUR, SEEK_END):
        at = offset + {SEEK_SET: 0, SEEK_CUR: d.offset, SEEK_END: size}[whence]
        if at < 0:
            return m.failing(item, "EINVAL")
    else:
        return m.failing(item, "EINVAL")
    d.offset = at
    m.log(*item, at)
    return at


@handles("_close")
def _close(m):
    fd = m.sarg(0)
    item = ("close", fd)
    fault = m.fault("close")
    if fault:
        # strace's injected close is not made: the descriptor stays open.
        return m.failing(item, fault.error, True)
    if fd not in m.process.fds:
        return m.failing(item, "EBADF")
    del m.process.fds[fd]
    m.log(*item, 0)
    return 0


@handles("_chdir")
def _chdir(m):
    path = m.string(0)
    item = ("chdir", path)
    fault = m.fault("chdir")
    if fault:
        return m.failing(item, fault.error, True)
    try:
        node = m.resolve(path)
    except PathError as e:
        return m.failing(item, e.errno)
    if node.kind != "dir":
        return m.failing(item, "ENOTDIR")
    m.process.cwd = m.canonical(path)
    m.log(*item, 0)
    return 0


def canonical(m, path):
    """The absolute path without links, . or .. that `path` (a directory) names."""
    target = m.resolve(path)

    def find(node, prefix):
        if node is target:
            return prefix
        for name, child in node.children.items():
            if child.kind == "dir":
                found = find(child, prefix + b"/" + name)
                if found is not None:
                    return found
        return None
    return find(m.fs.root, b"") or b"/"


Model.canonical = canonical


@handles("_getcwd")
def _getcwd(m):
    buffer, size = m.arg(0), m.arg(1)
    item = ("getcwd", size)
    fault = m.fault("getcwd")
    if fault:
        m.set_errno(fault.error)
        m.log(*item, 0, "INJECTED")
        return 0
    cwd = m.process.cwd or b"/"
    if len(cwd) + 1 > size:
        m.set_errno("ERANGE")
        m.log(*item, 0)
        return 0
    m.machine.cpu.write(buffer, cwd + b"\0")
    m.log(*item, cwd)
    return buffer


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


@handles("_execve")
def _execve(m):
    cpu = m.machine.cpu
    path = m.string(0)
    argv, envp = tuple(cpu.c_string_array(m.arg(1))), tuple(cpu.c_string_array(m.arg(2)))
    item = ("execve", path, argv, envp)
    fault = m.fault("execve")
    if fault:
        return m.failing(item, fault.error, True)
    try:
        node = m.resolve(path)
    except PathError as e:
        return m.failing(item, e.errno)
    if node.kind != "file" or not may(node, 1, m.uid) or not node.mode & 0o111:
        return m.failing(item, "EACCES")
    if sum(len(s) + 1 + 8 for s in argv + envp) > ARG_MAX:
        return m.failing(item, "E2BIG")
    if node.program is None:
        return m.failing(item, "ENOEXEC")
    m.log(*item, 0)
    record = ExecRecord(m.process.pid, path, argv, envp, m.process.cwd,
                        [fd for fd in sorted(m.process.fds)])
    m.execs.append(record)
    how, value = node.program(record)
    if m.process is m.processes[0]:
        # The launcher's own process became the program: the run is over.
        raise ProcessEnded("execve", value, record)
    raise ProcessEnded(how, value, record)


@dataclass
class ExecRecord:
    pid: int
    path: bytes
    argv: tuple
    envp: tuple
    cwd: bytes
    fds: list


@handles("_fork")
def _fork(m):
    fault = m.fault("fork")
    if fault:
        return m.failing(("fork",), fault.error, True)
    machine = m.machine
    parent = m.process
    saved = machine.snapshot()
    saved_model = (m.heap_next, m.heap_live, dict(m.blocks), list(m.atexit), set(m.once_done),
                   dict(m.specific))
    child = m._new_process(parent.cwd, {fd: Descriptor(d.node, d.flags, d.offset, d.path)
                                        for fd, d in parent.fds.items()})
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
    parent.children[child.pid] = child
    m.log("fork", child.pid)
    return child.pid


@handles("_waitpid")
def _waitpid(m):
    pid, status_at, options = m.sarg(0), m.arg(1), m.sarg(2)
    item = ("wait", pid, str(options))
    fault = m.fault("wait")
    if fault:
        return m.failing(item, fault.error, True)
    child = m.process.children.get(pid)
    if child is None or child.end is None:
        return m.failing(item, "ECHILD")
    del m.process.children[pid]
    if status_at:
        m.machine.cpu.write_u32(status_at, child.end.wait_status())
    m.log(*item, pid)
    return pid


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


# --- stdio -------------------------------------------------------------------

def stream_fd(m, stream):
    if stream == m.stdout_file:
        return 1
    if stream == m.stderr_file:
        return 2
    raise EmulationFault(f"stdio call on {stream:#x}, which is neither stdout nor stderr")


def write_out(m, fd, data):
    (m.stdout if fd == 1 else m.stderr).extend(data)
    m.log("write", fd, bytes(data), len(data))


@handles("_fwrite")
def _fwrite(m):
    pointer, size, count, stream = m.arg(0), m.arg(1), m.arg(2), m.arg(3)
    data = m.machine.cpu.read(pointer, size * count) if size * count else b""
    if data:
        write_out(m, stream_fd(m, stream), data)
    return count if size else 0


@handles("_fputc")
def _fputc(m):
    c, stream = m.arg(0) & 0xFF, m.arg(1)
    write_out(m, stream_fd(m, stream), bytes([c]))
    return c


@handles("_fputs")
def _fputs(m):
    text, stream = m.string(0), m.arg(1)
    if text:
        write_out(m, stream_fd(m, stream), text)
    return 1


@handles("_ferror")
def _ferror(m):
    stream_fd(m, m.arg(0))
    return 0  # every write of the model succeeds


@handles("_fflush")
def _fflush(m):
    stream = m.arg(0)
    if stream:
        stream_fd(m, stream)
    return 0  # nothing is buffered in the model


def format_c(m, fmt, args):
    """printf's formatting for the conversions our code and libunwind use."""
    out, i = bytearray(), 0
    while i < len(fmt):
        c = fmt[i]
        if c != ord("%"):
            out.append(c)
            i += 1
            continue
        j = i + 1
        flags = b""
        while j < len(fmt) and fmt[j:j + 1] in (b"-", b"0", b"+", b" ", b"#"):
            flags += fmt[j:j + 1]
            j += 1
        width = b""
        while j < len(fmt) and fmt[j:j + 1].isdigit():
            width += fmt[j:j + 1]
            j += 1
        if fmt[j:j + 1] == b"*":
            width = str(args.next() & 0xFFFFFFFF).encode()
            j += 1
        precision = None
        if fmt[j:j + 1] == b".":
            j += 1
            precision = b""
            while fmt[j:j + 1].isdigit():
                precision += fmt[j:j + 1]
                j += 1
        length = b""
        while fmt[j:j + 1] in (b"l", b"h", b"z", b"j", b"t", b"q"):
            length += fmt[j:j + 1]
            j += 1
        conv = chr(fmt[j])
        j += 1
        spec = "%" + flags.decode() + width.decode() + ("." + precision.decode() if precision is not None else "")
        if conv == "%":
            out += b"%"
        elif conv == "s":
            p = args.next()
            text = m.machine.cpu.c_string(p) if p else b"(null)"
            if precision:
                text = text[:int(precision)]
            out += (spec.replace("." + (precision or b"").decode(), "") + "s").encode() % text \
                if width else text
        elif conv == "c":
            out.append(args.next() & 0xFF)
        elif conv in "diuxXop":
            value = args.next()
            bits = 64 if length in (b"l", b"ll", b"z", b"j", b"t", b"q") or conv == "p" else 32
            value &= (1 << bits) - 1
            if conv in "di" and value >> (bits - 1):
                value -= 1 << bits
            if conv == "p":
                out += b"0x%x" % value
            else:
                out += (spec + {"u": "d", "i": "d"}.get(conv, conv)).encode() % value
        else:
            raise EmulationFault(f"printf conversion %{conv} is not in the model")
        i = j
    return bytes(out)


@handles("_snprintf")
def _snprintf(m):
    buffer, size = m.arg(0), m.arg(1)
    text = format_c(m, m.string(2), m.machine.variadic(3))
    if size:
        m.machine.cpu.write(buffer, text[:size - 1] + b"\0")
    return len(text)


@handles("_fprintf")
def _fprintf(m):
    stream = m.arg(0)
    text = format_c(m, m.string(1), m.machine.variadic(2))
    write_out(m, stream_fd(m, stream), text)
    return len(text)


@handles("_printf")
def _printf(m):
    text = format_c(m, m.string(0), m.machine.variadic(1))
    write_out(m, 1, text)
    return len(text)


@handles("_vfprintf")
def _vfprintf(m):
    stream = m.arg(0)
    text = format_c(m, m.string(1), m.machine.va_list(m.arg(2)))
    write_out(m, stream_fd(m, stream), text)
    return len(text)


# Darwin's strerror() texts.
STRERROR = {
    "EPERM": "Operation not permitted", "ENOENT": "No such file or directory",
    "EINTR": "Interrupted system call", "EIO": "Input/output error",
    "ENXIO": "Device not configured", "E2BIG": "Argument list too long",
    "ENOEXEC": "Exec format error", "EBADF": "Bad file descriptor", "ECHILD": "No child processes",
    "ENOMEM": "Cannot allocate memory", "EACCES": "Permission denied", "EBUSY": "Resource busy",
    "EEXIST": "File exists", "EXDEV": "Cross-device link", "ENOTDIR": "Not a directory",
    "EISDIR": "Is a directory", "EINVAL": "Invalid argument", "ENFILE": "Too many open files in system",
    "EMFILE": "Too many open files", "ENOSPC": "No space left on device",
    "EROFS": "Read-only file system", "ERANGE": "Result too large",
    "EAGAIN": "Resource temporarily unavailable", "ELOOP": "Too many levels of symbolic links",
    "ENAMETOOLONG": "File name too long", "ENOTEMPTY": "Directory not empty",
    "ENOTSUP": "Operation not supported", "EOPNOTSUPP": "Operation not supported on socket",
}


@handles("_strerror")
def _strerror(m):
    number = m.sarg(0)
    name = ERRNO_NAME.get(number)
    text = (STRERROR[name] if name in STRERROR else f"Unknown error: {number}").encode()
    at = m._data(len(text) + 1, text + b"\0")
    return at


# --- memory ------------------------------------------------------------------

class HeapFault(EmulationFault):
    pass


def allocate(m, size, align=16):
    if m.heap_live + size > m.heap_limit:
        m.set_errno("ENOMEM")
        return 0
    at = (m.heap_next + align - 1) & ~(align - 1)
    m.heap_next = at + max(size, 1)
    m.machine.grow_heap(m.heap_next)
    m.blocks[at] = size
    m.heap_live += size
    return at


def release(m, pointer, call):
    if pointer == 0:
        return
    if pointer not in m.blocks:
        raise HeapFault(f"{call} of {pointer:#x}, which malloc never handed out "
                        f"(called from {m.machine.caller():#x})")
    m.heap_live -= m.blocks.pop(pointer)


@handles("_malloc")
def _malloc(m):
    return allocate(m, m.arg(0))


@handles("_calloc")
def _calloc(m):
    size = m.arg(0) * m.arg(1)
    at = allocate(m, size)
    if at:
        m.machine.cpu.write(at, b"\0" * size)
    return at


@handles("_aligned_alloc")
def _aligned_alloc(m):
    return allocate(m, m.arg(1), max(16, m.arg(0)))


@handles("_realloc")
def _realloc(m):
    pointer, size = m.arg(0), m.arg(1)
    if pointer and pointer not in m.blocks:
        release(m, pointer, "realloc")
    at = allocate(m, size)
    if at and pointer:
        old = m.blocks[pointer]
        m.machine.cpu.write(at, m.machine.cpu.read(pointer, min(old, size)))
        release(m, pointer, "realloc")
    return at


@handles("_free")
def _free(m):
    release(m, m.arg(0), "free")
    return 0


@handles("_bzero", "___bzero")
def _bzero(m):
    if m.arg(1):
        m.machine.cpu.write(m.arg(0), b"\0" * m.arg(1))
    return 0


@handles("_memchr")
def _memchr(m):
    at, c, n = m.arg(0), m.arg(1) & 0xFF, m.arg(2)
    found = m.machine.cpu.read(at, n).find(bytes([c])) if n else -1
    return at + found if found >= 0 else 0


@handles("_strlen")
def _strlen(m):
    return len(m.string(0))


def _compare(a, b):
    return (a > b) - (a < b)


@handles("_strcmp")
def _strcmp(m):
    a, b = m.string(0), m.string(1)
    for x, y in zip(a + b"\0", b + b"\0"):
        if x != y:
            return (x - y) & 0xFFFFFFFF
    return 0


@handles("_strncmp")
def _strncmp(m):
    n = m.arg(2)
    a, b = m.string(0)[:n], m.string(1)[:n]
    for x, y in zip(a + b"\0", b + b"\0"):
        if x != y:
            return (x - y) & 0xFFFFFFFF
    return 0


def wide(m, at, count=None):
    cpu, out = m.machine.cpu, []
    while count is None or len(out) < count:
        c = cpu.read_u32(at + 4 * len(out))
        if count is None and c == 0:
            break
        out.append(c)
    return out


@handles("_wcslen")
def _wcslen(m):
    return len(wide(m, m.arg(0)))


@handles("_wmemchr")
def _wmemchr(m):
    at, c, n = m.arg(0), m.arg(1) & 0xFFFFFFFF, m.arg(2)
    chars = wide(m, at, n)
    return at + 4 * chars.index(c) if c in chars else 0


@handles("_wmemcmp")
def _wmemcmp(m):
    a, b = wide(m, m.arg(0), m.arg(2)), wide(m, m.arg(1), m.arg(2))
    for x, y in zip(a, b):
        if x != y:
            return 1 if x > y else 0xFFFFFFFF
    return 0


def _parse_integer(text, base, signed, bits):
    i = 0
    while i < len(text) and text[i] in b" \t\n\v\f\r":
        i += 1
    sign = 1
    if text[i:i + 1] in (b"+", b"-"):
        sign = -1 if text[i:i + 1] == b"-" else 1
        i += 1
    if base in (0, 16) and text[i:i + 2].lower() == b"0x":
        base, i = 16, i + 2
    elif base == 0:
        base = 8 if text[i:i + 1] == b"0" else 10
    start, value = i, 0
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"[:base]
    while i < len(text) and chr(text[i]).lower() in digits:
        value = value * base + digits.index(chr(text[i]).lower())
        i += 1
    if i == start:
        return 0, 0, False
    value *= sign
    limit_low, limit_high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    overflow = not limit_low <= value <= limit_high
    if not signed and value < 0 and -value <= limit_high:
        value, overflow = value & limit_high, False
    if overflow:
        value = limit_high if value > 0 else limit_low
    return value, i, overflow


def _strto(signed):
    def handler(m):
        at, end_at, base = m.arg(0), m.arg(1), m.sarg(2)
        value, used, overflow = _parse_integer(m.machine.cpu.c_string(at), base, signed, 64)
        if end_at:
            m.machine.cpu.write_u64(end_at, at + used)
        if overflow:
            m.set_errno("ERANGE")
        return value
    return handler


def _wcsto(signed):
    def handler(m):
        at, end_at, base = m.arg(0), m.arg(1), m.sarg(2)
        text = bytes(c if c < 128 else 0x7F for c in wide(m, at))
        value, used, overflow = _parse_integer(text, base, signed, 64)
        if end_at:
            m.machine.cpu.write_u64(end_at, at + 4 * used)
        if overflow:
            m.set_errno("ERANGE")
        return value
    return handler


for _name in ("_strtol", "_strtoll"):
    HANDLERS[_name] = _strto(True)
for _name in ("_strtoul", "_strtoull"):
    HANDLERS[_name] = _strto(False)
for _name in ("_wcstol", "_wcstoll"):
    HANDLERS[_name] = _wcsto(True)
for _name in ("_wcstoul", "_wcstoull"):
    HANDLERS[_name] = _wcsto(False)


@handles("_swprintf")
def _swprintf(m):
    buffer, size = m.arg(0), m.arg(1)
    fmt = bytes(c & 0xFF for c in wide(m, m.arg(2)))
    text = format_c(m, fmt, m.machine.variadic(3))
    if size:
        chars = list(text[:size - 1]) + [0]
        m.machine.cpu.write(buffer, struct.pack(f"<{len(chars)}I", *chars))
    return len(text) if len(text) < size else 0xFFFFFFFF


# Results in floating-point registers (long double in x87's st0 on x86_64):
# imported by libc++'s number parsing, which none of our code calls.
NOT_MODELLED = {"_strtod", "_strtof", "_strtold", "_wcstod", "_wcstof", "_wcstold",
                # Only root's check of another user's bundle changes user in a
                # child and hears from it through a pipe; the model runs as
                # one unprivileged user.
                # It waits for that child a few seconds at most, with poll, and
                # looks the user's groups up before the fork.
                "_pipe", "_setuid", "_setgid", "_setgroups", "_initgroups", "_poll", "_getgrouplist"}


# --- threads, once, keys: one thread only ----------------------------------------

@handles("_pthread_mutex_lock", "_pthread_mutex_unlock", "_pthread_cond_broadcast",
         "_pthread_rwlock_rdlock", "_pthread_rwlock_wrlock", "_pthread_rwlock_unlock")
def _no_contention(m):
    return 0


@handles("_pthread_cond_wait")
def _pthread_cond_wait(m):
    raise EmulationFault("pthread_cond_wait with one thread: it would wait for ever")


@handles("_pthread_once")
def _pthread_once(m):
    once, function = m.arg(0), m.arg(1)
    if once not in m.once_done:
        m.once_done.add(once)
        m.machine.call_guest(function)
    return 0


@handles("_pthread_key_create")
def _pthread_key_create(m):
    m.keys += 1
    m.machine.cpu.write_u64(m.arg(0), m.keys)
    return 0


@handles("_pthread_getspecific")
def _pthread_getspecific(m):
    return m.specific.get(m.arg(0), 0)


@handles("_pthread_setspecific")
def _pthread_setspecific(m):
    m.specific[m.arg(0)] = m.arg(1)
    return 0


@handles("_pthread_self")
def _pthread_self(m):
    return m.pthread_self_at


@handles("_pthread_mach_thread_np")
def _pthread_mach_thread_np(m):
    return 0x103


@handles("___cxa_atexit")
def ___cxa_atexit(m):
    m.atexit.append((m.arg(0), m.arg(1)))
    return 0


# --- dyld ----------------------------------------------------------------------

@handles("dyld_stub_binder")
def dyld_stub_binder(m):
    """What dyld does for a first call through a lazy pointer: __stub_helper
    pushed the image's dyld_private address and the offset of the symbol's
    entry in the lazy-bind opcodes."""
    machine, cpu = m.machine, m.machine.cpu
    sp = cpu.reg(machine.arch.sp)
    if machine.arch.name == "arm64":
        offset, private = cpu.read_u64(sp), cpu.read_u64(sp + 8)
    else:
        private, offset = cpu.read_u64(sp), cpu.read_u64(sp + 8)
    cpu.set_reg(machine.arch.sp, sp + 16)
    image = next((i for i in machine.images
                  if any(s.vmaddr + i.slide <= private < s.vmaddr + i.slide + s.vmsize for s in i.segments)),
                 None)
    if image is None:
        raise EmulationFault(f"dyld_stub_binder: {private:#x} lies in no image")
    cpu.set_reg(machine.arch.pc, machine.lazy_bind(image, offset & 0xFFFFFFFF))
    return NO_RETURN


@handles("__dyld_find_unwind_sections")
def __dyld_find_unwind_sections(m):
    address, info = m.arg(0), m.arg(1)
    image = m.machine.image_at(address)
    if image is None:
        return 0
    eh = image.section("__TEXT", "__eh_frame")
    unwind = image.section("__TEXT", "__unwind_info")
    values = [image.header_address(),
              eh.addr + image.slide if eh else 0, eh.size if eh else 0,
              unwind.addr + image.slide if unwind else 0, unwind.size if unwind else 0]
    m.machine.cpu.write(info, struct.pack("<5Q", *values))
    return 1


@handles("__dyld_register_func_for_remove_image")
def __dyld_register_func_for_remove_image(m):
    m.unwinders_removed.append(m.arg(0))  # no image is ever unloaded
    return 0


@handles("_dladdr")
def _dladdr(m):
    address, info = m.arg(0), m.arg(1)
    image = m.machine.image_at(address)
    if image is None:
        return 0
    m.machine.cpu.write(info, struct.pack("<4Q", 0, image.header_address(), 0, 0))
    return 1


@handles("_dlopen")
def _dlopen(m):
    return 0  # no library can be loaded at run time


@handles("_dlsym")
def _dlsym(m):
    return 0


@handles("__availability_version_check")
def __availability_version_check(m):
    # macOS 11.0: true when every (platform, version) pair asked about is met.
    count, pairs = m.arg(0), m.arg(1)
    for k in range(count):
        platform, version = struct.unpack("<II", m.machine.cpu.read(pairs + 8 * k, 8))
        if platform == 1 and version > 0x000B0000:
            return 0
    return 1


@handles("_sys_icache_invalidate")
def _sys_icache_invalidate(m):
    return 0


@handles("_getuid", "_geteuid")
def _getuid(m):
    return m.uid


@handles("_getpid")
def _getpid(m):
    return m.process.pid


# --- descriptors, directories and writes: what launcher-bundle needs ---------------

UMASK = 0o022


def node_path(m, target):
    """The path at which `target` is now in the tree (None when unlinked):
    a descriptor follows its file through renames, as the kernel's does."""
    def find(node, prefix):
        if node is target:
            return prefix or b"/"
        for name, child in node.children.items():
            if child is target:
                return prefix + b"/" + name
            if child.kind == "dir":
                found = find(child, prefix + b"/" + name)
                if found is not None:
                    return found
        return None
    return find(m.fs.root, b"")


def at_path(m, dirfd, path):
    """`path` relative to the directory open as `dirfd`, as an absolute path."""
    if path.startswith(b"/") or dirfd == AT_FDCWD:
        return path
    d = m.process.fds.get(dirfd)
    if d is None:
        raise PathError("EBADF")
    if d.node.kind != "dir":
        raise PathError("ENOTDIR")
    base = node_path(m, d.node)
    if base is None:
        raise PathError("ENOENT")
    return base.rstrip(b"/") + b"/" + path


def parent_and_name(m, path):
    """The directory node that would hold `path`, and the last name."""
    stripped = path.rstrip(b"/")
    head, _, name = stripped.rpartition(b"/")
    if not name or name in (b".", b".."):
        raise PathError("EINVAL")
    parent = m.resolve(head if head else (b"/" if path.startswith(b"/") else b"."))
    if parent.kind != "dir":
        raise PathError("ENOTDIR")
    return parent, name


def render_at(dirfd):
    return "AT_FDCWD" if dirfd == AT_FDCWD else dirfd


def open_at(m, dirfd, path, flags, mode, item):
    fault = m.fault(item[0])
    if fault:
        return m.failing(item, fault.error, True)
    try:
        full = at_path(m, dirfd, path)
        if flags & FLAG["O_CREAT"]:
            parent, name = parent_and_name(m, full)
            existing = parent.children.get(name)
            if existing is not None and flags & FLAG["O_EXCL"]:
                return m.failing(item, "EEXIST")
            if existing is None:
                if not may(parent, 2, m.uid) or not may(parent, 1, m.uid):
                    return m.failing(item, "EACCES")
                # The mode as asked for: open's third argument is variadic, on
                # the stack on Darwin arm64, in a register on x86_64.
                m.created_files.append((full, mode))
                node = m.fs._new("file", mode=mode & ~UMASK & 0o7777, uid=m.uid, gid=USER_GID)
                parent.children[name] = node
                fd = min(set(range(len(m.process.fds) + 1)) - set(m.process.fds))
                m.process.fds[fd] = Descriptor(node, flags, 0, full)
                m.log(*item, fd)
                return fd
        node = m.resolve(full, follow=not flags & FLAG["O_NOFOLLOW"])
    except PathError as e:
        return m.failing(item, e.errno)
    if node.kind == "link":
        return m.failing(item, "ELOOP")
    access = flags & O_ACCMODE
    if access in (O_RDONLY, O_RDWR) and not may(node, 4, m.uid):
        return m.failing(item, "EACCES")
    if access in (O_WRONLY, O_RDWR):
        if node.kind == "dir":
            return m.failing(item, "EISDIR")
        if not may(node, 2, m.uid):
            return m.failing(item, "EACCES")
    if flags & FLAG["O_DIRECTORY"] and node.kind != "dir":
        return m.failing(item, "ENOTDIR")
    if node.kind == "sock":
        return m.failing(item, "EOPNOTSUPP")
    if flags & FLAG["O_TRUNC"] and access != O_RDONLY and node.kind == "file":
        node.data = b""
    fd = min(set(range(len(m.process.fds) + 1)) - set(m.process.fds))
    m.process.fds[fd] = Descriptor(node, flags, 0, full)
    m.log(*item, fd)
    return fd


@handles("_open")
def _open_any(m):
    path, flags = m.string(0), m.sarg(1)
    mode = m.machine.variadic(2).next() & 0o7777 if flags & FLAG["O_CREAT"] else 0
    return open_at(m, AT_FDCWD, path, flags, mode, ("open", path, render_open_flags(flags)))


@handles("_openat")
def _openat(m):
    dirfd, path, flags = m.sarg(0), m.string(1), m.sarg(2)
    mode = m.machine.variadic(3).next() & 0o7777 if flags & FLAG["O_CREAT"] else 0
    return open_at(m, dirfd, path, flags, mode, ("openat", render_at(dirfd), path, render_open_flags(flags)))


@handles("_write")
def _write(m):
    fd, buffer, size = m.sarg(0), m.arg(1), m.arg(2)
    item = ("write", fd, size)
    fault = m.fault("write")
    if fault and fault.error:
        return m.failing(item, fault.error, True)
    d = m.process.fds.get(fd)
    if d is None or d.flags & O_ACCMODE == O_RDONLY:
        return m.failing(item, "EBADF")
    size = min(size, fault.short) if fault else size
    data = m.machine.cpu.read(buffer, size) if size else b""
    if d.node.device in ("out", "err"):
        (m.stdout if d.node.device == "out" else m.stderr).extend(data)
    elif d.node.kind == "file":
        at = len(d.node.data) if d.flags & FLAG["O_APPEND"] else d.offset
        d.node.data = d.node.data[:at].ljust(at, b"\0") + data + d.node.data[at + len(data):]
        d.offset = at + len(data)
    m.log(*item, len(data))
    return len(data)


FCNTL_NAMES = {F_GETFD: "F_GETFD", F_SETFD: "F_SETFD", F_GETFL: "F_GETFL", F_FULLFSYNC: "F_FULLFSYNC"}


@handles("_fcntl")
def _fcntl(m):
    fd, command = m.sarg(0), m.sarg(1)
    item = ("fcntl", fd, FCNTL_NAMES.get(command, str(command)))
    fault = m.fault("fcntl")
    if fault:
        return m.failing(item, fault.error, True)
    d = m.process.fds.get(fd)
    if d is None:
        return m.failing(item, "EBADF")
    if command not in FCNTL_NAMES:
        return m.failing(item, "EINVAL")
    result = d.flags if command == F_GETFL else 0
    if command == F_FULLFSYNC:
        d.node.synced = d.node.data  # what the drive holds from now on
    m.log(*item, result)
    return result


@handles("_fsync")
def _fsync(m):
    fd = m.sarg(0)
    item = ("fsync", fd)
    fault = m.fault("fsync")
    if fault:
        return m.failing(item, fault.error, True)
    if fd not in m.process.fds:
        return m.failing(item, "EBADF")
    m.log(*item, 0)
    return 0


@handles("_fchmod")
def _fchmod(m):
    fd, mode = m.sarg(0), m.arg(1) & 0o7777
    item = ("fchmod", fd, oct(mode))
    fault = m.fault("fchmod")
    if fault:
        return m.failing(item, fault.error, True)
    d = m.process.fds.get(fd)
    if d is None:
        return m.failing(item, "EBADF")
    if m.uid not in (0, d.node.uid):
        return m.failing(item, "EPERM")
    d.node.mode = mode
    m.log(*item, 0)
    return 0


@handles("_fchown")
def _fchown(m):
    fd, uid, gid = m.sarg(0), m.sarg(1), m.sarg(2)
    item = ("fchown", fd, uid, gid)
    fault = m.fault("fchown")
    if fault:
        return m.failing(item, fault.error, True)
    d = m.process.fds.get(fd)
    if d is None:
        return m.failing(item, "EBADF")
    if m.uid != 0:
        return m.failing(item, "EPERM")
    if uid != -1:
        d.node.uid = uid
    if gid != -1:
        d.node.gid = gid
    m.log(*item, 0)
    return 0


@handles("_chmod")
def _chmod(m):
    path, mode = m.string(0), m.arg(1) & 0o7777
    item = ("chmod", path, oct(mode))
    fault = m.fault("chmod")
    if fault:
        return m.failing(item, fault.error, True)
    try:
        node = m.resolve(path)
    except PathError as e:
        return m.failing(item, e.errno)
    node.mode = mode
    m.log(*item, 0)
    return 0


@handles("_fstatat", "_fstatat$INODE64")
def _fstatat(m):
    dirfd, path, buffer, flags = m.sarg(0), m.string(1), m.arg(2), m.sarg(3)
    item = ("fstatat", render_at(dirfd), path, "AT_SYMLINK_NOFOLLOW" if flags & AT_SYMLINK_NOFOLLOW else str(flags))
    fault = m.fault("fstatat")
    if fault:
        return m.failing(item, fault.error, True)
    try:
        node = m.resolve(at_path(m, dirfd, path), follow=not flags & AT_SYMLINK_NOFOLLOW)
    except PathError as e:
        return m.failing(item, e.errno)
    m.machine.cpu.write(buffer, m.stat_bytes(node))
    m.log(*item, 0)
    return 0


@handles("_readlinkat")
def _readlinkat(m):
    dirfd, path, buffer, size = m.sarg(0), m.string(1), m.arg(2), m.arg(3)
    item = ("readlinkat", render_at(dirfd), path)
    fault = m.fault("readlinkat")
    if fault:
        return m.failing(item, fault.error, True)
    try:
        node = m.resolve(at_path(m, dirfd, path), follow=False)
    except PathError as e:
        return m.failing(item, e.errno)
    if node.kind != "link":
        return m.failing(item, "EINVAL")
    text = node.data[:size]
    m.machine.cpu.write(buffer, text)
    m.log(*item, len(text))
    return len(text)


@handles("_fstat", "_fstat$INODE64")
def _fstat(m):
    fd, buffer = m.sarg(0), m.arg(1)
    item = ("fstat", fd)
    fault = m.fault("fstat")
    if fault:
        return m.failing(item, fault.error, True)
    d = m.process.fds.get(fd)
    if d is None:
        return m.failing(item, "EBADF")
    m.machine.cpu.write(buffer, m.stat_bytes(d.node))
    m.log(*item, 0)
    return 0


def rename_nodes(m, source, target, item, swap=False):
    try:
        from_parent, from_name = parent_and_name(m, source)
        to_parent, to_name = parent_and_name(m, target)
    except PathError as e:
        return m.failing(item, e.errno)
    node = from_parent.children.get(from_name)
    if node is None:
        return m.failing(item, "ENOENT")
    for parent in (from_parent, to_parent):
        if not may(parent, 2, m.uid):
            return m.failing(item, "EACCES")
    old = to_parent.children.get(to_name)
    if swap:
        if old is None:
            return m.failing(item, "ENOENT")
        from_parent.children[from_name], to_parent.children[to_name] = old, node
    else:
        if old is not None and old.kind == "dir" and (node.kind != "dir" or old.children):
            return m.failing(item, "EISDIR" if node.kind != "dir" else "ENOTEMPTY")
        del from_parent.children[from_name]
        to_parent.children[to_name] = node
    m.log(*item, 0)
    return 0


@handles("_rename")
def _rename(m):
    source, target = m.string(0), m.string(1)
    item = ("rename", source, target)
    fault = m.fault("rename")
    if fault:
        return m.failing(item, fault.error, True)
    return rename_nodes(m, source, target, item)


@handles("_renameat")
def _renameat(m):
    fromfd, source, tofd, target = m.sarg(0), m.string(1), m.sarg(2), m.string(3)
    item = ("renameat", render_at(fromfd), source, render_at(tofd), target)
    fault = m.fault("renameat")
    if fault:
        return m.failing(item, fault.error, True)
    try:
        return rename_nodes(m, at_path(m, fromfd, source), at_path(m, tofd, target), item)
    except PathError as e:
        return m.failing(item, e.errno)


def remove_node(m, path, directory, item):
    try:
        parent, name = parent_and_name(m, path)
    except PathError as e:
        return m.failing(item, e.errno)
    node = parent.children.get(name)
    if node is None:
        return m.failing(item, "ENOENT")
    if not may(parent, 2, m.uid):
        return m.failing(item, "EACCES")
    if directory and node.kind != "dir":
        return m.failing(item, "ENOTDIR")
    if directory and node.children:
        return m.failing(item, "ENOTEMPTY")
    if not directory and node.kind == "dir":
        return m.failing(item, "EPERM")  # Darwin's unlink of a directory
    del parent.children[name]
    m.log(*item, 0)
    return 0


@handles("_unlink")
def _unlink(m):
    path = m.string(0)
    return remove_node(m, path, False, ("unlink", path))


@handles("_rmdir")
def _rmdir(m):
    path = m.string(0)
    return remove_node(m, path, True, ("rmdir", path))


@handles("_unlinkat")
def _unlinkat(m):
    dirfd, path, flags = m.sarg(0), m.string(1), m.sarg(2)
    item = ("unlinkat", render_at(dirfd), path, "AT_REMOVEDIR" if flags & AT_REMOVEDIR else str(flags))
    fault = m.fault("unlinkat")
    if fault:
        return m.failing(item, fault.error, True)
    try:
        return remove_node(m, at_path(m, dirfd, path), bool(flags & AT_REMOVEDIR), item)
    except PathError as e:
        return m.failing(item, e.errno)


def make_directory(m, path, mode, item):
    fault = m.fault(item[0])
    if fault:
        return m.failing(item, fault.error, True)
    try:
        parent, name = parent_and_name(m, path)
    except PathError as e:
        return m.failing(item, e.errno)
    if name in parent.children:
        return m.failing(item, "EEXIST")
    if not may(parent, 2, m.uid):
        return m.failing(item, "EACCES")
    parent.children[name] = m.fs._new("dir", mode=mode & ~UMASK & 0o7777, uid=m.uid, gid=USER_GID)
    m.log(*item, 0)
    return 0


@handles("_mkdir")
def _mkdir(m):
    path, mode = m.string(0), m.arg(1) & 0o7777
    return make_directory(m, path, mode, ("mkdir", path, oct(mode)))


@handles("_mkdirat")
def _mkdirat(m):
    dirfd, path, mode = m.sarg(0), m.string(1), m.arg(2) & 0o7777
    item = ("mkdirat", render_at(dirfd), path, oct(mode))
    try:
        return make_directory(m, at_path(m, dirfd, path), mode, item)
    except PathError as e:
        return m.failing(item, e.errno)


@handles("_mkdtemp")
def _mkdtemp(m):
    template_at = m.arg(0)
    template = m.machine.cpu.c_string(template_at)
    if not template.endswith(b"XXXXXX"):
        m.set_errno("EINVAL")
        return 0
    for attempt in range(100):
        path = template[:-6] + b"%06d" % (100000 + attempt)
        if make_directory(m, path, 0o700, ("mkdir", path, oct(0o700))) == 0:
            m.machine.cpu.write(template_at, path)
            return template_at
    return 0


@handles("_realpath", "_realpath$DARWIN_EXTSN")
def _realpath(m):
    path, resolved = m.string(0), m.arg(1)
    try:
        node = m.resolve(path)
    except PathError as e:
        m.set_errno(e.errno)
        return 0
    text = node_path(m, node)
    if not resolved:
        resolved = allocate(m, PATH_MAX)
    m.machine.cpu.write(resolved, text + b"\0")
    return resolved


DIRENT_SIZE = 1048  # 64-bit-inode struct dirent: ino, seekoff, reclen, namlen, type, name[1024]
DT_TYPES = {"fifo": 1, "chr": 2, "dir": 4, "file": 8, "link": 10, "sock": 12}


@handles("_opendir", "_opendir$INODE64")
def _opendir(m):
    path = m.string(0)
    item = ("opendir", path)
    fault = m.fault("opendir")
    if fault:
        m.failing(item, fault.error, True)
        return 0
    try:
        node = m.resolve(path)
    except PathError as e:
        m.failing(item, e.errno)
        return 0
    if node.kind != "dir":
        m.failing(item, "ENOTDIR")
        return 0
    handle = allocate(m, DIRENT_SIZE + 16)
    m.directories[handle] = [b".", b".."] + sorted(node.children)
    m.directory_nodes[handle] = node
    m.log(*item, 0)
    return handle


@handles("_readdir", "_readdir$INODE64")
def _readdir(m):
    handle = m.arg(0)
    names = m.directories.get(handle)
    if names is None:
        raise EmulationFault(f"readdir of {handle:#x}, which opendir never gave")
    if not names:
        return 0
    name = names.pop(0)
    node = m.directory_nodes[handle]
    child = node.children.get(name, node)
    entry = struct.pack("<QQHHB", child.ino, 0, DIRENT_SIZE, len(name), DT_TYPES[child.kind]) + name + b"\0"
    m.machine.cpu.write(handle + 16, entry)
    return handle + 16


@handles("_closedir")
def _closedir(m):
    handle = m.arg(0)
    if m.directories.pop(handle, None) is None:
        raise EmulationFault(f"closedir of {handle:#x}, which opendir never gave")
    fd = m.directory_fds.pop(handle, None)
    if fd is not None:
        m.process.fds.pop(fd, None)
    release(m, handle, "closedir")
    m.log("closedir", 0)
    return 0


@handles("_clock_gettime")
def _clock_gettime(m):
    m.clock += 1
    m.machine.cpu.write(m.arg(1), struct.pack("<qq", 1766220000, 123456789 + 1000 * m.clock))
    return 0


@handles("_sigprocmask")
def _sigprocmask(m):
    how, new, old = m.sarg(0), m.arg(1), m.arg(2)
    if old:
        m.machine.cpu.write_u32(old, m.signal_mask)
    if new:
        value = m.machine.cpu.read_u32(new)
        m.signal_mask = {1: m.signal_mask | value, 2: m.signal_mask & ~value, 3: value}[how]
    return 0


# --- what a plain C program built with _FORTIFY_SOURCE imports -----------------------

def _checked(m, needed, room, call):
    if room != 0xFFFFFFFFFFFFFFFF and needed > room:
        m.log("abort")
        raise ProcessEnded("signal", 6)  # __chk_fail: a buffer would overflow


@handles("_memcpy", "_memmove", "___memcpy_chk", "___memmove_chk")
def _memcpy(m):
    dst, src, n = m.arg(0), m.arg(1), m.arg(2)
    if m.trap_name_called().endswith("_chk"):
        _checked(m, n, m.arg(3), "memcpy")
    if n:
        m.machine.cpu.write(dst, m.machine.cpu.read(src, n))
    return dst


@handles("_strcpy", "___strcpy_chk")
def _strcpy(m):
    dst, text = m.arg(0), m.string(1)
    if m.trap_name_called().endswith("_chk"):
        _checked(m, len(text) + 1, m.arg(2), "strcpy")
    m.machine.cpu.write(dst, text + b"\0")
    return dst


@handles("_strrchr")
def _strrchr(m):
    at, c = m.arg(0), m.arg(1) & 0xFF
    text = m.machine.cpu.c_string(at) + b"\0"
    found = text.rfind(bytes([c]))
    return at + found if found >= 0 else 0


# --- what the descriptor-based create added ------------------------------------------

RENAME_SWAP, RENAME_EXCL = 0x2, 0x4  # Darwin's renameatx_np flags
SIG_DFL, SIG_IGN = 0, 1
# Darwin's numbers; logged by name, since Linux numbers SIGCHLD (17) and
# others differently.
SIGNALS = {1: "SIGHUP", 2: "SIGINT", 3: "SIGQUIT", 6: "SIGABRT", 9: "SIGKILL", 13: "SIGPIPE",
           15: "SIGTERM", 20: "SIGCHLD", 25: "SIGXFSZ"}


@handles("_renameatx_np")
def _renameatx_np(m):
    fromfd, source, tofd, target, flags = m.sarg(0), m.string(1), m.sarg(2), m.string(3), m.arg(4)
    names = [name for name, bit in (("RENAME_SWAP", RENAME_SWAP), ("RENAME_EXCL", RENAME_EXCL)) if flags & bit]
    item = ("renameatx_np", render_at(fromfd), source, render_at(tofd), target, "|".join(names) or str(flags))
    fault = m.fault("renameatx_np")
    if fault:
        return m.failing(item, fault.error, True)
    if flags & ~(RENAME_SWAP | RENAME_EXCL) or flags == RENAME_SWAP | RENAME_EXCL:
        return m.failing(item, "EINVAL")
    try:
        to_path = at_path(m, tofd, target)
        from_path = at_path(m, fromfd, source)
        if flags & RENAME_EXCL:
            parent, name = parent_and_name(m, to_path)
            if name in parent.children:
                return m.failing(item, "EEXIST")
        return rename_nodes(m, from_path, to_path, item, swap=bool(flags & RENAME_SWAP))
    except PathError as e:
        return m.failing(item, e.errno)


@handles("_signal")
def _signal(m):
    number, handler = m.sarg(0), m.arg(1)
    previous = m.dispositions.get(number, SIG_DFL)
    previous = previous[0] if isinstance(previous, tuple) else previous
    m.dispositions[number] = handler
    m.log("signal", SIGNALS.get(number, str(number)), {SIG_DFL: "SIG_DFL", SIG_IGN: "SIG_IGN"}.get(handler, "handler"))
    return previous


# Darwin's struct sigaction as libSystem takes it: the handler (8 bytes), the
# mask (a 32-bit sigset_t) and the flags (int); logged as the Linux contract
# tests normalize strace's rt_sigaction, by names.
SIGACTION = struct.Struct("<QIi")
SA_FLAGS = [(0x1, "SA_ONSTACK"), (0x2, "SA_RESTART"), (0x4, "SA_RESETHAND"), (0x8, "SA_NOCLDSTOP"),
            (0x10, "SA_NODEFER"), (0x20, "SA_NOCLDWAIT"), (0x40, "SA_SIGINFO")]


def render_action(handler, mask, flags):
    names = {SIG_DFL: "SIG_DFL", SIG_IGN: "SIG_IGN"}
    signals = [SIGNALS.get(n, str(n))[3:] for n in range(1, 32) if mask & (1 << (n - 1))]
    return (names.get(handler, "handler"), "[" + " ".join(signals) + "]",
            "|".join(name for bit, name in SA_FLAGS if flags & bit))


@handles("_sigaction")
def _sigaction(m):
    number, new, old = m.sarg(0), m.arg(1), m.arg(2)
    previous = m.dispositions.get(number, SIG_DFL)
    previous = previous if isinstance(previous, tuple) else (previous, 0, 0)
    action = SIGACTION.unpack(m.machine.cpu.read(new, SIGACTION.size)) if new else None
    item = ("sigaction", SIGNALS.get(number, str(number)), render_action(*action) if action else None,
            render_action(*previous) if old else None)
    fault = m.fault("sigaction")
    if fault:
        return m.failing(item, fault.error, True)
    if number in (9, 17) or not 0 < number < 32:  # SIGKILL, SIGSTOP
        return m.failing(item, "EINVAL")
    if old:
        m.machine.cpu.write(old, SIGACTION.pack(*previous))
    if action:
        m.dispositions[number] = action
    m.log(*item, 0)
    return 0


@handles("_kill")
def _kill(m):
    pid, number = m.sarg(0), m.sarg(1)
    item = ("kill", pid, number)
    fault = m.fault("kill")
    if fault:
        return m.failing(item, fault.error, True)
    alive = [p for p in m.processes if p.pid == pid and p.end is None]
    if not alive:
        return m.failing(item, "ESRCH")
    if number == 0:
        m.log(*item, 0)
        return 0
    raise EmulationFault(f"kill({pid}, {number}): signals other than 0 are not in the model")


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
    return m._data(72, struct.pack("<QQIIqQQQQq", name, empty, uid, USER_GID if uid else 0, 0, empty,
                                   name, home, empty, 0))


@handles("_fdopendir", "_fdopendir$INODE64")
def _fdopendir(m):
    fd = m.sarg(0)
    d = m.process.fds.get(fd)
    if d is None:
        m.set_errno("EBADF")
        return 0
    if d.node.kind != "dir":
        m.set_errno("ENOTDIR")
        return 0
    handle = allocate(m, DIRENT_SIZE + 16)
    m.directories[handle] = [b".", b".."] + sorted(d.node.children)
    m.directory_nodes[handle] = d.node
    m.directory_fds[handle] = fd  # closedir closes it
    m.log("fdopendir", fd, 0)
    return handle


# --- launcher-check: root's check in an owner's child, and what a read changes ---
# Only root's check forks a child as the bundle's owner, which sets its
# descriptors up (dup2, fcntl F_DUPFD) and closes the rest; the model runs
# as one unprivileged user, so they stay unmodelled.
NOT_MODELLED |= {"_dup2", "_sysconf", "_nanosleep", "_seteuid", "_setegid", "_getegid"}


@handles("_fstatfs", "_fstatfs$INODE64")
def _fstatfs(m):
    # The model has one file system and it is no pseudo one: an f_fstypename
    # of "apfs" (struct statfs64, 2168 bytes: f_fstypename at offset 72).
    fd, buffer = m.sarg(0), m.arg(1)
    item = ("fstatfs", fd)
    if m.process.fds.get(fd) is None:
        return m.failing(item, "EBADF")
    m.machine.cpu.write(buffer, bytes(72) + b"apfs".ljust(16, b"\0") + bytes(2168 - 88))
    m.log(*item, 0)
    return 0
