"""The file system of the libSystem model and the calls on it: volumes with
their own st_dev, case-insensitive unless a test asks otherwise; directories,
modes, owners, symbolic links and devices, seen as a user who is not root
(or as root); descriptors; the 144-byte 64-bit-inode struct stat; Darwin's
answers where they are not Linux's (a directory renamed onto a file, a link
opened with O_DIRECTORY|O_NOFOLLOW, F_FULLFSYNC, unlink of a directory)."""

import struct
from dataclasses import dataclass, field

from libsystem_core import USER_GID, USER_UID, Failure, Logged, Volume, handles, system_call
from libsystem_heap import allocate, release
from mach_o_runner import EmulationFault

O_RDONLY, O_WRONLY, O_RDWR, O_ACCMODE = 0, 1, 2, 3
OPEN_FLAGS = [  # Darwin's <sys/fcntl.h>
    ("O_NONBLOCK", 0x4),
    ("O_APPEND", 0x8),
    ("O_SHLOCK", 0x10),
    ("O_EXLOCK", 0x20),
    ("O_NOFOLLOW", 0x100),
    ("O_CREAT", 0x200),
    ("O_TRUNC", 0x400),
    ("O_EXCL", 0x800),
    ("O_NOCTTY", 0x20000),
    ("O_DIRECTORY", 0x100000),
    ("O_CLOEXEC", 0x1000000),
]
FLAG = dict(OPEN_FLAGS)
# What F_GETFL gives: the access mode and the status flags, none of the
# flags that only matter to the open itself.
STATUS_FLAGS = O_ACCMODE | FLAG["O_NONBLOCK"] | FLAG["O_APPEND"]
F_GETFD, F_SETFD, F_GETFL, F_FULLFSYNC = 1, 2, 3, 51
FD_CLOEXEC = 1
AT_FDCWD = -2  # Linux: -100
AT_SYMLINK_NOFOLLOW = 0x20  # Linux: 0x100
AT_REMOVEDIR = 0x80  # Linux: 0x200
ACCESS_MODES = {0: "F_OK", 1: "X_OK", 2: "W_OK", 4: "R_OK"}

S_IFMT, S_IFIFO, S_IFCHR, S_IFDIR, S_IFREG, S_IFLNK, S_IFSOCK = (
    0o170000,
    0o010000,
    0o020000,
    0o040000,
    0o100000,
    0o120000,
    0o140000,
)
KIND_BITS = {
    "fifo": S_IFIFO,
    "chr": S_IFCHR,
    "dir": S_IFDIR,
    "file": S_IFREG,
    "link": S_IFLNK,
    "sock": S_IFSOCK,
}
STAT_SIZE = 144
PATH_MAX, NAME_MAX, MAXSYMLINKS = 1024, 255, 32
UMASK = 0o022


def render_open_flags(flags):
    """As strace prints them, so that the Linux and the macOS logs compare."""
    mode = {O_RDONLY: "O_RDONLY", O_WRONLY: "O_WRONLY", O_RDWR: "O_RDWR"}.get(flags & O_ACCMODE, "?")
    names = [mode] + [name for name, bit in OPEN_FLAGS if flags & bit]
    rest = flags & ~O_ACCMODE & ~sum(bit for _, bit in OPEN_FLAGS)
    if rest:
        names.append(f"{rest:#x}")
    return "|".join(names)


def render_at(dirfd):
    return "AT_FDCWD" if dirfd == AT_FDCWD else dirfd


# --- the tree ------------------------------------------------------------------


@dataclass(eq=False)
class Node:
    kind: str  # dir, file, link, fifo, chr, sock
    mode: int = 0o755
    uid: int = USER_UID
    gid: int = USER_GID
    data: bytes = b""  # file contents, or a link's target
    children: dict = field(default_factory=dict)  # on-disk name -> node, in the order made
    device: str = ""  # "zero", "null", "out", "err" for character devices
    program: object = None  # for executables: what running it does
    ino: int = 0
    volume: Volume = None
    xattrs: dict = field(default_factory=dict)  # extended attributes: name -> bytes


def entry(directory, name):
    """(the on-disk name, the node) that `name` finds in `directory` on its
    volume, or (None, None)."""
    if name in directory.children:
        return name, directory.children[name]
    volume = directory.volume
    if volume is not None and not volume.case_sensitive:
        key = volume.key(name)
        for disk_name, child in directory.children.items():
            if volume.key(disk_name) == key:
                return disk_name, child
    return None, None


class FileSystem:
    """The machine's tree, its root on an APFS volume unless `root` says
    otherwise; `mount` puts another volume on a directory."""

    def __init__(self, kind="apfs", case_sensitive=False):
        self.inodes, self.devices = 1, 0x1000004
        self.root = Node("dir", ino=2, volume=Volume(self.devices, kind, case_sensitive))

    def new(self, kind, volume, **kw):
        self.inodes += 1
        return Node(kind, ino=self.inodes, volume=volume, **kw)

    def _parent(self, path):
        parent_path, _, name = path.rstrip(b"/").rpartition(b"/")
        node = self.root
        for part in [p for p in parent_path.split(b"/") if p]:
            _, child = entry(node, part)
            if child is None:
                child = node.children[part] = self.new("dir", node.volume)
            node = child
        return node, name

    def add(self, path, kind, **kw):
        parent, name = self._parent(path)
        node = self.new(kind, parent.volume, **kw)
        parent.children[entry(parent, name)[0] or name] = node
        return node

    def mkdirs(self, path, mode=0o755):
        node = self.root
        for part in [p for p in path.split(b"/") if p]:
            _, child = entry(node, part)
            if child is None:
                child = node.children[part] = self.new("dir", node.volume, mode=mode)
            node = child
        return node

    def file(self, path, data=b"", mode=0o644, **kw):
        return self.add(path, "file", data=data, mode=mode, **kw)

    def symlink(self, path, target, uid=USER_UID):
        return self.add(path, "link", data=target, mode=0o755, uid=uid)

    def mount(self, path, kind="apfs", case_sensitive=False, read_only=False, mode=0o755):
        """An empty volume of its own at `path` (made if missing)."""
        self.devices += 1
        parent, name = self._parent(path)
        node = self.new("dir", Volume(self.devices, kind, case_sensitive, read_only), mode=mode)
        parent.children[entry(parent, name)[0] or name] = node
        return node

    def remove(self, path):
        parent, name = self._parent(path)
        del parent.children[entry(parent, name)[0]]

    def lookup_plain(self, path):
        node = self.root
        for part in [p for p in path.split(b"/") if p]:
            _, node = entry(node, part)
            if node is None:
                raise KeyError(path)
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


def writable_volume(node):
    if node.volume.read_only:
        raise Failure("EROFS")


@dataclass
class Descriptor:
    node: Node
    flags: int
    offset: int = 0
    path: bytes = b""
    cloexec: bool = False


def new_descriptor(m, descriptor):
    fd = min(set(range(len(m.process.fds) + 1)) - set(m.process.fds))
    m.process.fds[fd] = descriptor
    return fd


# --- paths -----------------------------------------------------------------------


def resolve(m, path, follow=True, depth=0):
    """The node that `path` names from the process's working directory."""
    if not path:
        raise Failure("ENOENT")
    if len(path) >= PATH_MAX:
        raise Failure("ENAMETOOLONG")
    start = path.startswith(b"/")
    stack = [m.fs.root] if start else dir_stack(m, m.process.cwd)
    node = stack[-1]
    trailing_slash = path.endswith(b"/") and len(path.strip(b"/")) > 0
    parts = [p for p in path.split(b"/") if p]
    for i, part in enumerate(parts):
        last = i == len(parts) - 1
        if len(part) > NAME_MAX:
            raise Failure("ENAMETOOLONG")
        if node.kind != "dir":
            raise Failure("ENOTDIR")
        if not may(node, 1, m.uid):
            raise Failure("EACCES")
        if part == b".":
            continue
        if part == b"..":
            if len(stack) > 1:
                stack.pop()
            node = stack[-1]
            continue
        _, child = entry(node, part)
        if child is None:
            raise Failure("ENOENT")
        if child.kind == "link" and (follow or not last or trailing_slash):
            if depth >= MAXSYMLINKS:
                raise Failure("ELOOP")
            target = child.data
            if not target:
                raise Failure("ENOENT")  # an empty link leads nowhere
            rest = b"/".join(parts[i + 1 :])
            here = path_of(stack)
            joined = target if target.startswith(b"/") else here + b"/" + target
            if rest:
                joined += b"/" + rest
            if trailing_slash:
                joined += b"/"
            return resolve(m, joined, follow, depth + 1)
        node = child
        stack.append(node)
    if trailing_slash and node.kind != "dir":
        raise Failure("ENOTDIR")
    return node


def dir_stack(m, cwd):
    stack = [m.fs.root]
    for part in [p for p in cwd.split(b"/") if p]:
        stack.append(entry(stack[-1], part)[1])
    return stack


def path_of(stack):
    # The textual path of a directory stack, for relative link targets.
    names = []
    for parent, child in zip(stack, stack[1:]):
        names.append(next(n for n, c in parent.children.items() if c is child))
    return b"/" + b"/".join(names) if names else b""


def node_path(m, target):
    """The path, in the case on disk, at which `target` is now in the tree
    (None when unlinked): a descriptor follows its file through renames, as
    the kernel's does."""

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
    if not path:
        raise Failure("ENOENT")  # an empty path beside a directory names nothing
    if path.startswith(b"/") or dirfd == AT_FDCWD:
        return path
    d = m.process.fds.get(dirfd)
    if d is None:
        raise Failure("EBADF")
    if d.node.kind != "dir":
        raise Failure("ENOTDIR")
    base = node_path(m, d.node)
    if base is None:
        raise Failure("ENOENT")
    return base.rstrip(b"/") + b"/" + path


def parent_and_name(m, path):
    """The directory node that would hold `path`, and the last name."""
    stripped = path.rstrip(b"/")
    head, _, name = stripped.rpartition(b"/")
    if not name or name in (b".", b".."):
        raise Failure("EINVAL")
    parent = resolve(m, head if head else (b"/" if path.startswith(b"/") else b"."))
    if parent.kind != "dir":
        raise Failure("ENOTDIR")
    return parent, name


def stat_bytes(node):
    mode = KIND_BITS[node.kind] | (node.mode & 0o7777)
    size = len(node.data) if node.kind in ("file", "link") else 64 * max(1, len(node.children))
    return struct.pack(
        "<iHHQIIi4x" + "qq" * 4 + "qqiIIi" + "qq",
        node.volume.dev,
        mode,
        1 + len([c for c in node.children.values() if c.kind == "dir"]),
        node.ino,
        node.uid,
        node.gid,
        0,
        *([1700000000, 0] * 4),
        size,
        (size + 511) // 512,
        4096,
        0,
        0,
        0,
        0,
        0,
    )


# --- looking -------------------------------------------------------------------------


@system_call("_access", arguments=lambda m: (m.string(0), m.sarg(1)))
def _access(m, path, mode):
    yield ("access", path, ACCESS_MODES.get(mode, str(mode)))
    node = resolve(m, path)
    for bit in (4, 2, 1):
        if mode & bit and not may(node, bit, m.uid):
            raise Failure("EACCES")
    return 0


def stat_call(name, follow):
    @system_call(f"_{name}", f"_{name}$INODE64", arguments=lambda m: (m.string(0), m.arg(1)))
    def stat(m, path, buffer):
        yield (name, path)
        m.machine.cpu.write(buffer, stat_bytes(resolve(m, path, follow=follow)))
        return 0

    return stat


_stat, _lstat = stat_call("stat", True), stat_call("lstat", False)


@system_call(
    "_fstatat", "_fstatat$INODE64", arguments=lambda m: (m.sarg(0), m.string(1), m.arg(2), m.sarg(3))
)
def _fstatat(m, dirfd, path, buffer, flags):
    yield (
        "fstatat",
        render_at(dirfd),
        path,
        "AT_SYMLINK_NOFOLLOW" if flags & AT_SYMLINK_NOFOLLOW else str(flags),
    )
    node = resolve(m, at_path(m, dirfd, path), follow=not flags & AT_SYMLINK_NOFOLLOW)
    m.machine.cpu.write(buffer, stat_bytes(node))
    return 0


@system_call("_fstat", "_fstat$INODE64", arguments=lambda m: (m.sarg(0), m.arg(1)))
def _fstat(m, fd, buffer):
    yield ("fstat", fd)
    m.machine.cpu.write(buffer, stat_bytes(descriptor(m, fd).node))
    return 0


@system_call("_fstatfs", "_fstatfs$INODE64", arguments=lambda m: (m.sarg(0), m.arg(1)))
def _fstatfs(m, fd, buffer):
    # Only f_fstypename is filled in (struct statfs64, 2168 bytes, the name
    # at offset 72): the checker asks it to tell a pseudo file system (devfs,
    # fdesc) from a volume, and no volume of the model is one.
    yield ("fstatfs", fd)
    name = descriptor(m, fd).node.volume.kind.encode()
    m.machine.cpu.write(buffer, bytes(72) + name.ljust(16, b"\0") + bytes(2168 - 88))
    return 0


@system_call("_readlinkat", arguments=lambda m: (m.sarg(0), m.string(1), m.arg(2), m.arg(3)))
def _readlinkat(m, dirfd, path, buffer, size):
    yield ("readlinkat", render_at(dirfd), path)
    node = resolve(m, at_path(m, dirfd, path), follow=False)
    if node.kind != "link":
        raise Failure("EINVAL")
    text = node.data[:size]
    m.machine.cpu.write(buffer, text)
    return len(text)


@handles("_realpath", "_realpath$DARWIN_EXTSN")
def _realpath(m):
    path, resolved = m.string(0), m.arg(1)
    try:
        text = real_path(m, path)
    except Failure as e:
        m.set_errno(e.errno)
        return 0
    if not resolved:
        resolved = allocate(m, PATH_MAX)
    m.machine.cpu.write(resolved, text + b"\0")
    return resolved


def real_path(m, path):
    """Libc's realpath: name by name, links resolved, in the case on disk;
    ".." and a final "/" after a file are taken as text, as Darwin's does."""
    if not path:
        raise Failure("ENOENT")
    names = [] if path.startswith(b"/") else [p for p in node_path(m, resolve(m, b".")).split(b"/") if p]
    pending = [p for p in path.split(b"/") if p]
    links = 0
    while pending:
        part = pending.pop(0)
        if part == b".":
            continue
        if part == b"..":
            if names:
                names.pop()
            continue
        here = resolve(m, b"/" + b"/".join(names)) if names else m.fs.root
        if here.kind != "dir":
            raise Failure("ENOTDIR")
        if not may(here, 1, m.uid):
            raise Failure("EACCES")
        disk_name, child = entry(here, part)
        if child is None:
            raise Failure("ENOENT")
        if child.kind == "link":
            links += 1
            if links > MAXSYMLINKS:
                raise Failure("ELOOP")
            if not child.data:
                raise Failure("ENOENT")
            if child.data.startswith(b"/"):
                names = []
            pending[:0] = [p for p in child.data.split(b"/") if p]
            continue
        names.append(disk_name)
    return b"/" + b"/".join(names)


# --- descriptors -------------------------------------------------------------------


def descriptor(m, fd):
    d = m.process.fds.get(fd)
    if d is None:
        raise Failure("EBADF")
    return d


def open_at(m, dirfd, path, flags, mode):
    full = at_path(m, dirfd, path)
    if flags & FLAG["O_CREAT"] and flags & FLAG["O_DIRECTORY"]:
        raise Failure("EINVAL")
    if flags & FLAG["O_CREAT"]:
        parent, name = parent_and_name(m, full)
        _, existing = entry(parent, name)
        if existing is not None and flags & FLAG["O_EXCL"]:
            raise Failure("EEXIST")
        if existing is None:
            if not may(parent, 2, m.uid) or not may(parent, 1, m.uid):
                raise Failure("EACCES")
            writable_volume(parent)
            # The mode as asked for: open's third argument is variadic, on
            # the stack on Darwin arm64, in a register on x86_64.
            m.created_files.append((full, mode))
            node = m.fs.new("file", parent.volume, mode=mode & ~UMASK & 0o7777, uid=m.uid, gid=USER_GID)
            parent.children[name] = node
            return new_descriptor(m, Descriptor(node, flags, 0, full, bool(flags & FLAG["O_CLOEXEC"])))
    node = resolve(m, full, follow=not flags & FLAG["O_NOFOLLOW"])
    if node.kind == "link":
        # xnu's open looks at O_DIRECTORY before it refuses the link.
        raise Failure(m.directory_link_error if flags & FLAG["O_DIRECTORY"] else "ELOOP")
    access = flags & O_ACCMODE
    if access in (O_RDONLY, O_RDWR) and not may(node, 4, m.uid):
        raise Failure("EACCES")
    if node.kind == "dir" and (access != O_RDONLY or flags & FLAG["O_TRUNC"]):
        raise Failure("EISDIR")
    if access in (O_WRONLY, O_RDWR):
        if not may(node, 2, m.uid):
            raise Failure("EACCES")
        if node.kind in ("file", "dir"):
            writable_volume(node)
    if flags & FLAG["O_DIRECTORY"] and node.kind != "dir":
        raise Failure("ENOTDIR")
    if node.kind == "sock":
        raise Failure("EOPNOTSUPP")
    if flags & FLAG["O_TRUNC"] and access != O_RDONLY and node.kind == "file":
        node.data = b""
    return new_descriptor(m, Descriptor(node, flags, 0, full, bool(flags & FLAG["O_CLOEXEC"])))


def open_arguments(m, first):
    flags = m.sarg(first + 1)
    mode = m.machine.variadic(first + 2).next() & 0o7777 if flags & FLAG["O_CREAT"] else 0
    return m.string(first), flags, mode


@system_call("_open", arguments=lambda m: open_arguments(m, 0))
def _open(m, path, flags, mode):
    yield ("open", path, render_open_flags(flags))
    return open_at(m, AT_FDCWD, path, flags, mode)


@system_call("_openat", arguments=lambda m: (m.sarg(0), *open_arguments(m, 1)))
def _openat(m, dirfd, path, flags, mode):
    yield ("openat", render_at(dirfd), path, render_open_flags(flags))
    return open_at(m, dirfd, path, flags, mode)


@system_call("_close", arguments=lambda m: (m.sarg(0),))
def _close(m, fd):
    # strace's injected close is not made: the descriptor stays open.
    yield ("close", fd)
    descriptor(m, fd)
    del m.process.fds[fd]
    return 0


@system_call("_read", arguments=lambda m: (m.sarg(0), m.arg(1), m.arg(2)))
def _read(m, fd, buffer, size):
    fault = yield ("read", fd, size)
    d = descriptor(m, fd)
    if d.flags & O_ACCMODE == O_WRONLY:
        raise Failure("EBADF")
    node = d.node
    limit = min(size, fault.short) if fault and fault.short else size
    if node.kind == "dir":
        raise Failure("EISDIR")
    if node.kind == "chr":
        chunk = b"\0" * limit if node.device == "zero" else b""
    else:
        chunk = node.data[d.offset : d.offset + limit]
        d.offset += len(chunk)
    m.machine.cpu.write(buffer, chunk)
    return len(chunk)


def pread_arguments(m):
    offset = m.arg(3)
    return m.sarg(0), m.arg(1), m.arg(2), offset - (1 << 64) if offset >= 1 << 63 else offset


@system_call("_pread", arguments=pread_arguments)
def _pread(m, fd, buffer, size, offset):
    # As read, at `offset`, leaving the descriptor's offset where it was;
    # Darwin refuses it on a pipe or socket (ESPIPE) and a negative offset.
    fault = yield ("pread", fd, size, offset)
    d = descriptor(m, fd)
    if d.flags & O_ACCMODE == O_WRONLY:
        raise Failure("EBADF")
    node = d.node
    if node.kind in ("fifo", "sock"):
        raise Failure("ESPIPE")
    if offset < 0:
        raise Failure("EINVAL")
    if node.kind == "dir":
        raise Failure("EISDIR")
    limit = min(size, fault.short) if fault and fault.short else size
    if node.kind == "chr":
        chunk = b"\0" * limit if node.device == "zero" else b""
    else:
        chunk = node.data[offset : offset + limit]
    m.machine.cpu.write(buffer, chunk)
    return len(chunk)


def write_arguments(m):
    size = m.arg(2)
    return m.sarg(0), m.machine.cpu.read(m.arg(1), size) if size else b""


@system_call("_write", arguments=write_arguments)
def _write(m, fd, data):
    fault = yield ("write", fd, bytes(data))
    d = descriptor(m, fd)
    if d.flags & O_ACCMODE == O_RDONLY:
        raise Failure("EBADF")
    if fault and fault.short:
        data = data[: fault.short]
    if d.node.device in ("out", "err"):
        (m.stdout if d.node.device == "out" else m.stderr).extend(data)
    elif d.node.kind == "file":
        at = len(d.node.data) if d.flags & FLAG["O_APPEND"] else d.offset
        d.node.data = d.node.data[:at].ljust(at, b"\0") + data + d.node.data[at + len(data) :]
        d.offset = at + len(data)
    return len(data)


# Darwin's whence values; a file of the model holds no holes, so SEEK_DATA
# finds data where there is any and SEEK_HOLE the end of the file. HFS+
# knows neither.
SEEK_SET, SEEK_CUR, SEEK_END, SEEK_HOLE, SEEK_DATA = 0, 1, 2, 3, 4


def lseek_arguments(m):
    offset = m.arg(1)
    return m.sarg(0), offset - (1 << 64) if offset >= 1 << 63 else offset, m.sarg(2)


@system_call("_lseek", arguments=lseek_arguments)
def _lseek(m, fd, offset, whence):
    yield ("lseek", fd, offset, whence)
    d = descriptor(m, fd)
    if d.node.kind in ("fifo", "sock"):
        raise Failure("ESPIPE")  # and a terminal; any other descriptor has an offset
    size = len(d.node.data) if d.node.kind == "file" else 0
    if whence in (SEEK_DATA, SEEK_HOLE):
        if d.node.kind != "file" or d.node.volume.kind == "hfs":
            raise Failure("EINVAL")
        if offset < 0 or offset >= size:
            raise Failure("ENXIO")
        at = offset if whence == SEEK_DATA else size
    elif whence in (SEEK_SET, SEEK_CUR, SEEK_END):
        at = offset + {SEEK_SET: 0, SEEK_CUR: d.offset, SEEK_END: size}[whence]
        if at < 0:
            raise Failure("EINVAL")
    else:
        raise Failure("EINVAL")
    d.offset = at
    return at


FCNTL_NAMES = {F_GETFD: "F_GETFD", F_SETFD: "F_SETFD", F_GETFL: "F_GETFL", F_FULLFSYNC: "F_FULLFSYNC"}


@system_call("_fcntl", arguments=lambda m: (m.sarg(0), m.sarg(1)))
def _fcntl(m, fd, command):
    yield ("fcntl", fd, FCNTL_NAMES.get(command, str(command)))
    d = descriptor(m, fd)
    if command == F_GETFL:
        return d.flags & STATUS_FLAGS
    if command == F_GETFD:
        return FD_CLOEXEC if d.cloexec else 0
    if command == F_SETFD:
        d.cloexec = bool(m.machine.variadic(2).next() & FD_CLOEXEC)
        return 0
    if command == F_FULLFSYNC:
        # Asked of the file system the descriptor's vnode is on: a device or
        # a fifo has none that could flush a drive; HFS+ refuses it on a
        # volume mounted read-only.
        if d.node.kind in ("chr", "fifo", "sock"):
            raise Failure("ENOTTY")
        if d.node.volume.kind == "hfs" and d.node.volume.read_only:
            raise Failure("EROFS")
        d.node.synced = d.node.data  # what the drive holds from now on
        return 0
    raise Failure("EINVAL")


@system_call("_fsync", arguments=lambda m: (m.sarg(0),))
def _fsync(m, fd):
    yield ("fsync", fd)
    descriptor(m, fd)
    return 0


@system_call("_fchmod", arguments=lambda m: (m.sarg(0), m.arg(1) & 0o7777))
def _fchmod(m, fd, mode):
    yield ("fchmod", fd, oct(mode))
    d = descriptor(m, fd)
    if m.uid not in (0, d.node.uid):
        raise Failure("EPERM")
    writable_volume(d.node)
    d.node.mode = mode
    return 0


@system_call("_fchown", arguments=lambda m: (m.sarg(0), m.sarg(1), m.sarg(2)))
def _fchown(m, fd, uid, gid):
    yield ("fchown", fd, uid, gid)
    d = descriptor(m, fd)
    if m.uid != 0:
        raise Failure("EPERM")
    if uid != -1:
        d.node.uid = uid
    if gid != -1:
        d.node.gid = gid
    return 0


@system_call("_chmod", arguments=lambda m: (m.string(0), m.arg(1) & 0o7777))
def _chmod(m, path, mode):
    yield ("chmod", path, oct(mode))
    node = resolve(m, path)
    if m.uid not in (0, node.uid):
        raise Failure("EPERM")
    node.mode = mode
    return 0


# --- the working directory ---------------------------------------------------------------


def canonical(m, path):
    """The absolute path without links, . or .. that `path` (a directory) names."""
    return node_path(m, resolve(m, path))


@system_call("_chdir", arguments=lambda m: (m.string(0),))
def _chdir(m, path):
    yield ("chdir", path)
    if resolve(m, path).kind != "dir":
        raise Failure("ENOTDIR")
    m.process.cwd = canonical(m, path)
    return 0


@system_call("_getcwd", arguments=lambda m: (m.arg(0), m.arg(1)), failure=0)
def _getcwd(m, buffer, size):
    yield ("getcwd", size)
    cwd = m.process.cwd or b"/"
    if buffer and size == 0:
        raise Failure("EINVAL")
    if len(cwd) + 1 > size:
        raise Failure("ERANGE")
    m.machine.cpu.write(buffer, cwd + b"\0")
    return Logged(buffer, cwd)


# --- changing the tree -----------------------------------------------------------------------


def inside(node, ancestor):
    """Whether `node` is `ancestor` or lies below it."""
    if node is ancestor:
        return True
    return any(inside(node, child) for child in ancestor.children.values() if child.kind == "dir")


def rename_nodes(m, source, target, swap=False, exclusive=False):
    from_parent, from_name = parent_and_name(m, source)
    to_parent, to_name = parent_and_name(m, target)
    from_name, node = entry(from_parent, from_name)
    if node is None:
        raise Failure("ENOENT")
    for parent in (from_parent, to_parent):
        if not may(parent, 2, m.uid):
            raise Failure("EACCES")
    disk_name, old = entry(to_parent, to_name)
    if exclusive and old is not None:
        raise Failure("EEXIST")
    writable_volume(from_parent)
    if from_parent.volume is not to_parent.volume:
        raise Failure("EXDEV")
    if swap:
        if old is None:
            raise Failure("ENOENT")
        if (node.kind == "dir" and inside(to_parent, node)) or (
            old.kind == "dir" and inside(from_parent, old)
        ):
            raise Failure("EINVAL")
        from_parent.children[from_name], to_parent.children[disk_name] = old, node
        return 0
    if old is node:
        if from_parent is to_parent and from_name != to_name:
            # The same entry under a name that differs in case only: the
            # case given is kept from now on.
            del from_parent.children[from_name]
            from_parent.children[to_name] = node
        return 0
    if node.kind == "dir" and inside(to_parent, node):
        raise Failure("EINVAL")  # a directory into its own subtree
    if old is not None:
        if node.kind == "dir" and old.kind != "dir":
            raise Failure("ENOTDIR")
        if node.kind != "dir" and old.kind == "dir":
            raise Failure("EISDIR")
        if old.kind == "dir" and old.children:
            raise Failure("ENOTEMPTY")
        del to_parent.children[disk_name]
    del from_parent.children[from_name]
    to_parent.children[to_name] = node
    return 0


@system_call("_rename", arguments=lambda m: (m.string(0), m.string(1)))
def _rename(m, source, target):
    yield ("rename", source, target)
    return rename_nodes(m, source, target)


@system_call("_renameat", arguments=lambda m: (m.sarg(0), m.string(1), m.sarg(2), m.string(3)))
def _renameat(m, fromfd, source, tofd, target):
    yield ("renameat", render_at(fromfd), source, render_at(tofd), target)
    return rename_nodes(m, at_path(m, fromfd, source), at_path(m, tofd, target))


RENAME_SWAP, RENAME_EXCL = 0x2, 0x4  # Darwin's renameatx_np flags


@system_call("_renameatx_np", arguments=lambda m: (m.sarg(0), m.string(1), m.sarg(2), m.string(3), m.arg(4)))
def _renameatx_np(m, fromfd, source, tofd, target, flags):
    names = [
        name for name, bit in (("RENAME_SWAP", RENAME_SWAP), ("RENAME_EXCL", RENAME_EXCL)) if flags & bit
    ]
    yield ("renameatx_np", render_at(fromfd), source, render_at(tofd), target, "|".join(names) or str(flags))
    if flags & ~(RENAME_SWAP | RENAME_EXCL) or flags == RENAME_SWAP | RENAME_EXCL:
        raise Failure("EINVAL")
    return rename_nodes(
        m,
        at_path(m, fromfd, source),
        at_path(m, tofd, target),
        swap=bool(flags & RENAME_SWAP),
        exclusive=bool(flags & RENAME_EXCL),
    )


def remove_node(m, path, directory):
    parent, name = parent_and_name(m, path)
    name, node = entry(parent, name)
    if node is None:
        raise Failure("ENOENT")
    if not may(parent, 2, m.uid):
        raise Failure("EACCES")
    writable_volume(parent)
    if directory and node.kind != "dir":
        raise Failure("ENOTDIR")
    if directory and node.children:
        raise Failure("ENOTEMPTY")
    if directory and node.volume is not parent.volume:
        raise Failure("EBUSY")  # a mount point
    if not directory and node.kind == "dir":
        raise Failure("EPERM")  # Darwin's unlink of a directory
    del parent.children[name]
    return 0


@system_call("_unlink", arguments=lambda m: (m.string(0),))
def _unlink(m, path):
    yield ("unlink", path)
    return remove_node(m, path, False)


@system_call("_fchownat", arguments=lambda m: (m.sarg(0), m.string(1), m.sarg(2), m.sarg(3), m.sarg(4)))
def _fchownat(m, dirfd, path, uid, gid, flags):
    yield ("fchownat", render_at(dirfd), path, uid, gid, flags)
    node = resolve(m, at_path(m, dirfd, path), follow=not flags & AT_SYMLINK_NOFOLLOW)
    if m.uid != 0:
        raise Failure("EPERM")
    if uid != -1:
        node.uid = uid
    if gid != -1:
        node.gid = gid
    return 0


@system_call("_symlinkat", arguments=lambda m: (m.string(0), m.sarg(1), m.string(2)))
def _symlinkat(m, target, dirfd, path):
    yield ("symlinkat", target, render_at(dirfd), path)
    parent, name = parent_and_name(m, at_path(m, dirfd, path))
    if entry(parent, name)[1] is not None:
        raise Failure("EEXIST")
    if not may(parent, 2, m.uid):
        raise Failure("EACCES")
    writable_volume(parent)
    parent.children[name] = m.fs.new("link", parent.volume, data=target, mode=0o755, uid=m.uid, gid=USER_GID)
    return 0


@system_call("_rmdir", arguments=lambda m: (m.string(0),))
def _rmdir(m, path):
    yield ("rmdir", path)
    return remove_node(m, path, True)


@system_call("_unlinkat", arguments=lambda m: (m.sarg(0), m.string(1), m.sarg(2)))
def _unlinkat(m, dirfd, path, flags):
    yield ("unlinkat", render_at(dirfd), path, "AT_REMOVEDIR" if flags & AT_REMOVEDIR else str(flags))
    if flags & ~AT_REMOVEDIR:
        raise Failure("EINVAL")
    return remove_node(m, at_path(m, dirfd, path), bool(flags & AT_REMOVEDIR))


def make_directory(m, path, mode):
    parent, name = parent_and_name(m, path)
    if entry(parent, name)[1] is not None:
        raise Failure("EEXIST")
    if not may(parent, 2, m.uid):
        raise Failure("EACCES")
    writable_volume(parent)
    parent.children[name] = m.fs.new(
        "dir", parent.volume, mode=mode & ~UMASK & 0o7777, uid=m.uid, gid=USER_GID
    )
    return 0


@system_call("_mkdir", arguments=lambda m: (m.string(0), m.arg(1) & 0o7777))
def _mkdir(m, path, mode):
    yield ("mkdir", path, oct(mode))
    return make_directory(m, path, mode)


@system_call("_mkdirat", arguments=lambda m: (m.sarg(0), m.string(1), m.arg(2) & 0o7777))
def _mkdirat(m, dirfd, path, mode):
    yield ("mkdirat", render_at(dirfd), path, oct(mode))
    return make_directory(m, at_path(m, dirfd, path), mode)


@handles("_mkdtemp")
def _mkdtemp(m):
    template_at = m.arg(0)
    template = m.machine.cpu.c_string(template_at)
    if not template.endswith(b"XXXXXX"):
        m.set_errno("EINVAL")
        return 0
    for attempt in range(100):
        path = template[:-6] + b"%06d" % (100000 + attempt)
        if _mkdir.call(m, path, 0o700) == 0:
            m.machine.cpu.write(template_at, path)
            return template_at
    return 0


# --- directory streams ------------------------------------------------------------------

# 64-bit-inode struct dirent: ino, seekoff, reclen, namlen, type, then the
# name; each record as long as its name needs, in 4-byte steps.
DIRENT_NAME_AT, DIRENT_SIZE = 21, 1048
DT_TYPES = {"fifo": 1, "chr": 2, "dir": 4, "file": 8, "link": 10, "sock": 12}


def listing(node):
    """The names as readdir gives them: APFS in the order it keeps them
    (here, the order they were made), HFS+ in its catalog's sorted order."""
    names = list(node.children)
    return [b".", b".."] + (sorted(names) if node.volume.kind == "hfs" else names)


def open_stream(m, node, fd=None):
    handle = allocate(m, DIRENT_SIZE + 16)
    m.directories[handle] = listing(node)
    m.directory_nodes[handle] = node
    if fd is not None:
        m.directory_fds[handle] = fd  # closedir closes it
    return handle


@system_call("_opendir", "_opendir$INODE64", arguments=lambda m: (m.string(0),), failure=0, shown_failure=-1)
def _opendir(m, path):
    yield ("opendir", path)
    node = resolve(m, path)
    if node.kind != "dir":
        raise Failure("ENOTDIR")
    return Logged(open_stream(m, node), 0)


@system_call(
    "_fdopendir", "_fdopendir$INODE64", arguments=lambda m: (m.sarg(0),), failure=0, shown_failure=-1
)
def _fdopendir(m, fd):
    yield ("fdopendir", fd)
    d = descriptor(m, fd)
    if d.node.kind != "dir":
        raise Failure("ENOTDIR")
    return Logged(open_stream(m, d.node, fd), 0)


@handles("_readdir", "_readdir$INODE64")
def _readdir(m):
    handle = m.arg(0)
    names = m.directories.get(handle)
    if names is None:
        raise EmulationFault(f"readdir of {handle:#x}, which opendir never gave")
    node = m.directory_nodes[handle]
    while names:
        name = names.pop(0)
        child = node if name in (b".", b"..") else node.children.get(name)
        if child is None:
            continue  # removed since the stream was opened
        length = (DIRENT_NAME_AT + len(name) + 1 + 3) & ~3
        entry_bytes = (
            struct.pack("<QQHHB", child.ino, 0, length, len(name), DT_TYPES[child.kind]) + name + b"\0"
        )
        m.machine.cpu.write(handle + 16, entry_bytes)
        return handle + 16
    return 0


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


# --- extended attributes ----------------------------------------------------------------

XATTR_NOFOLLOW = 0x0001
XATTR_NOSECURITY = 0x0008
XATTR_NODEFAULT = 0x0010
# Not for callers: the kernel refuses them (EINVAL) before it looks.
KERNEL_ONLY_OPTIONS = XATTR_NOSECURITY | XATTR_NODEFAULT


def attribute_of(m, node, name, value, size, position, query):
    """An xattr call's answer for `node`: the attribute's length when `query`,
    else its bytes copied to `value`; ENOATTR when there is none, ERANGE when
    `size` is too small for it."""
    if position != 0:
        raise Failure("EINVAL")  # only resource forks have positions
    data = node.xattrs.get(name)
    if data is None:
        raise Failure("ENOATTR")
    if query:
        return len(data)
    if size < len(data):
        raise Failure("ERANGE")
    m.machine.cpu.write(value, data)
    return len(data)


@system_call(
    "_getxattr",
    arguments=lambda m: (m.string(0), m.string(1), m.arg(2), m.arg(3), m.arg(4), m.sarg(5)),
)
def _getxattr(m, path, name, value, size, position, options):
    yield ("getxattr", path, name)
    if options & KERNEL_ONLY_OPTIONS:
        raise Failure("EINVAL")
    node = resolve(m, path, follow=not options & XATTR_NOFOLLOW)
    # A NULL buffer asks for the length; so does a size of (size_t)-1, which
    # the kernel keeps taking as a query for programs that came to rely on it.
    query = value == 0 or size in (0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF)
    return attribute_of(m, node, name, value, size, position, query)


@system_call(
    "_fgetxattr",
    arguments=lambda m: (m.sarg(0), m.string(1), m.arg(2), m.arg(3), m.arg(4), m.sarg(5)),
)
def _fgetxattr(m, fd, name, value, size, position, options):
    yield ("fgetxattr", fd, name)
    # The descriptor names the file already: there is no link to not follow.
    if options & (KERNEL_ONLY_OPTIONS | XATTR_NOFOLLOW):
        raise Failure("EINVAL")
    # Here only a buffer with room is read into: a NULL one or a size of 0
    # asks for the length, and (size_t)-1 is room like any other size.
    query = value == 0 or size == 0
    return attribute_of(m, descriptor(m, fd).node, name, value, size, position, query)
