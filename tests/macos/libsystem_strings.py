"""Memory and strings of the libSystem model: the mem*, str* and wcs*
calls, the integer parsers, printf's formatting and strerror's texts, and
the checked copies of _FORTIFY_SOURCE."""

import struct

from libsystem_core import ERRNO_NAME, handles
from mach_o_runner import EmulationFault, ProcessEnded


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
    if text[i : i + 1] in (b"+", b"-"):
        sign = -1 if text[i : i + 1] == b"-" else 1
        i += 1
    if base in (0, 16) and text[i : i + 2].lower() == b"0x":
        base, i = 16, i + 2
    elif base == 0:
        base = 8 if text[i : i + 1] == b"0" else 10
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


handles("_strtol", "_strtoll")(_strto(True))
handles("_strtoul", "_strtoull")(_strto(False))
handles("_wcstol", "_wcstoll")(_wcsto(True))
handles("_wcstoul", "_wcstoull")(_wcsto(False))


@handles("_swprintf")
def _swprintf(m):
    buffer, size = m.arg(0), m.arg(1)
    fmt = bytes(c & 0xFF for c in wide(m, m.arg(2)))
    text = format_c(m, fmt, m.machine.variadic(3))
    if size:
        chars = list(text[: size - 1]) + [0]
        m.machine.cpu.write(buffer, struct.pack(f"<{len(chars)}I", *chars))
    return len(text) if len(text) < size else 0xFFFFFFFF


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
        while j < len(fmt) and fmt[j : j + 1] in (b"-", b"0", b"+", b" ", b"#"):
            flags += fmt[j : j + 1]
            j += 1
        width = b""
        while j < len(fmt) and fmt[j : j + 1].isdigit():
            width += fmt[j : j + 1]
            j += 1
        if fmt[j : j + 1] == b"*":
            width = str(args.next() & 0xFFFFFFFF).encode()
            j += 1
        precision = None
        if fmt[j : j + 1] == b".":
            j += 1
            precision = b""
            while fmt[j : j + 1].isdigit():
                precision += fmt[j : j + 1]
                j += 1
        length = b""
        while fmt[j : j + 1] in (b"l", b"h", b"z", b"j", b"t", b"q"):
            length += fmt[j : j + 1]
            j += 1
        conv = chr(fmt[j])
        j += 1
        directive = (
            "%"
            + flags.decode()
            + width.decode()
            + ("." + precision.decode() if precision is not None else "")
        )
        if conv == "%":
            out += b"%"
        elif conv == "s":
            p = args.next()
            text = m.machine.cpu.c_string(p) if p else b"(null)"
            if precision:
                text = text[: int(precision)]
            out += (
                (directive.replace("." + (precision or b"").decode(), "") + "s").encode() % text
                if width
                else text
            )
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
                out += (directive + {"u": "d", "i": "d"}.get(conv, conv)).encode() % value
        else:
            raise EmulationFault(f"printf conversion %{conv} is not in the model")
        i = j
    return bytes(out)


# Darwin's strerror() texts (Libc gen/errlst.c) for every errno the model has.
STRERROR = {
    "EPERM": "Operation not permitted",
    "ENOENT": "No such file or directory",
    "ESRCH": "No such process",
    "EINTR": "Interrupted system call",
    "EIO": "Input/output error",
    "ENXIO": "Device not configured",
    "E2BIG": "Argument list too long",
    "ENOEXEC": "Exec format error",
    "EBADF": "Bad file descriptor",
    "ECHILD": "No child processes",
    "EDEADLK": "Resource deadlock avoided",
    "ENOMEM": "Cannot allocate memory",
    "EACCES": "Permission denied",
    "EFAULT": "Bad address",
    "ENOTBLK": "Block device required",
    "EBUSY": "Resource busy",
    "EEXIST": "File exists",
    "EXDEV": "Cross-device link",
    "ENODEV": "Operation not supported by device",
    "ENOTDIR": "Not a directory",
    "EISDIR": "Is a directory",
    "EINVAL": "Invalid argument",
    "ENFILE": "Too many open files in system",
    "EMFILE": "Too many open files",
    "ENOTTY": "Inappropriate ioctl for device",
    "ETXTBSY": "Text file busy",
    "EFBIG": "File too large",
    "ENOSPC": "No space left on device",
    "ESPIPE": "Illegal seek",
    "EROFS": "Read-only file system",
    "EMLINK": "Too many links",
    "EPIPE": "Broken pipe",
    "EDOM": "Numerical argument out of domain",
    "ERANGE": "Result too large",
    "EAGAIN": "Resource temporarily unavailable",
    "ENOTSUP": "Operation not supported",
    "ELOOP": "Too many levels of symbolic links",
    "ENAMETOOLONG": "File name too long",
    "ENOTEMPTY": "Directory not empty",
    "ENOSYS": "Function not implemented",
    "EOVERFLOW": "Value too large to be stored in data type",
    "EOPNOTSUPP": "Operation not supported on socket",
}


@handles("_strerror")
def _strerror(m):
    number = m.sarg(0)
    name = ERRNO_NAME.get(number)
    text = (STRERROR[name] if name in STRERROR else f"Unknown error: {number}").encode()
    return m._data(len(text) + 1, text + b"\0")


# A check of _FORTIFY_SOURCE that fails ends the process with the trap
# instruction the compiler put there: brk on arm64 (SIGTRAP), ud2 on x86_64
# (SIGILL).
FORTIFY_TRAP = {"arm64": 5, "x86_64": 4}


def _checked(m, needed, room, call):
    if room != 0xFFFFFFFFFFFFFFFF and needed > room:
        signal = FORTIFY_TRAP[m.machine.arch.name]
        m.log("killed", signal)
        raise ProcessEnded("signal", signal)  # a buffer would overflow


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
