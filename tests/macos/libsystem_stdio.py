"""stdio of the libSystem model: stdout and stderr as Libc's FILEs over
descriptors 1 and 2, each process with its own. stdout (a file or a pipe,
never a terminal here) is fully buffered in a buffer of the descriptor's
st_blksize, stderr unbuffered; what they write goes through write(2), so a
closed descriptor or an injected write fault reaches fflush, ferror and
fwrite's count as on Darwin (Libc stdio/fvwrite.c, fflush.c)."""

import copy
from dataclasses import dataclass, field

from libsystem_core import handles
from libsystem_files import _write
from libsystem_strings import format_c
from mach_o_runner import EmulationFault

BUFSIZ = 1024  # what an unbuffered stream writes at most at a time
BLOCK_SIZE = 4096  # st_blksize of the model's descriptors: stdout's buffer


@dataclass
class Stream:
    fd: int
    buffered: bool
    pending: bytearray = field(default_factory=bytearray)
    error: bool = False  # __SERR: a write failed; ferror() says so until clearerr


def standard_streams():
    return {1: Stream(1, True), 2: Stream(2, False)}


def stream_of(m, pointer):
    fd = {m.stdout_file: 1, m.stderr_file: 2}.get(pointer)
    if fd is None:
        raise EmulationFault(f"stdio call on {pointer:#x}, which is neither stdout nor stderr")
    streams = m.process.streams
    if fd not in streams:
        streams[fd] = copy.deepcopy(standard_streams()[fd])
    return streams[fd]


def write_through(m, stream, data):
    """_swrite until all of `data` is written: the bytes not written (empty
    when all were), with the stream's error set when a write failed."""
    data = bytes(data)
    while data:
        written = _write.call(m, stream.fd, data)
        if written <= 0:
            stream.error = True
            return data
        data = data[written:]
    return b""


def flush(m, stream):
    """__sflush: the buffer written; False (EOF) when a write failed, the
    unwritten rest kept in the buffer."""
    if not stream.pending:
        return True
    stream.pending = bytearray(write_through(m, stream, stream.pending))
    return not stream.pending


def put(m, stream, data):
    """__sfvwrite: how many bytes of `data` the stream took (all, unless a
    write failed)."""
    data, taken = bytes(data), 0
    if not stream.buffered:
        while taken < len(data):
            chunk = data[taken : taken + BUFSIZ]
            rest = write_through(m, stream, chunk)
            taken += len(chunk) - len(rest)
            if rest:
                break
        return taken
    while taken < len(data):
        left = data[taken:]
        room = BLOCK_SIZE - len(stream.pending)
        if len(left) > room and stream.pending:
            # The buffer filled up and flushed; the bytes that filled it
            # count only once the flush succeeded.
            stream.pending += left[:room]
            if not flush(m, stream):
                return taken
            taken += room
        elif not stream.pending and len(left) >= BLOCK_SIZE:
            # A whole buffer's worth written directly, without a copy.
            written = _write.call(m, stream.fd, left[:BLOCK_SIZE])
            if written <= 0:
                stream.error = True
                return taken
            taken += written
        else:
            stream.pending += left
            taken = len(data)
    return taken


def flush_all(m):
    for fd in sorted(m.process.streams):
        flush(m, m.process.streams[fd])


EOF = 0xFFFFFFFF  # -1 as a C int


@handles("_fwrite")
def _fwrite(m):
    pointer, size, count, stream_at = m.arg(0), m.arg(1), m.arg(2), m.arg(3)
    stream = stream_of(m, stream_at)
    if not size or not count:
        return 0
    taken = put(m, stream, m.machine.cpu.read(pointer, size * count))
    return taken // size


@handles("_fputc")
def _fputc(m):
    c, stream = m.arg(0) & 0xFF, stream_of(m, m.arg(1))
    return c if put(m, stream, bytes([c])) == 1 else EOF


@handles("_fputs")
def _fputs(m):
    text, stream = m.string(0), stream_of(m, m.arg(1))
    return 1 if put(m, stream, text) == len(text) else EOF


@handles("_ferror")
def _ferror(m):
    return 1 if stream_of(m, m.arg(0)).error else 0


@handles("_fflush")
def _fflush(m):
    pointer = m.arg(0)
    if pointer == 0:
        streams = [m.process.streams[fd] for fd in sorted(m.process.streams)]
    else:
        streams = [stream_of(m, pointer)]
    ok = True
    for stream in streams:
        ok = flush(m, stream) and ok
    return 0 if ok else EOF


def printed(m, stream, text):
    # vfprintf's result: EOF whenever the stream's error is set afterwards.
    put(m, stream, text)
    return EOF if stream.error else len(text)


@handles("_fprintf")
def _fprintf(m):
    stream = stream_of(m, m.arg(0))
    return printed(m, stream, format_c(m, m.string(1), m.machine.variadic(2)))


@handles("_vfprintf")
def _vfprintf(m):
    stream = stream_of(m, m.arg(0))
    return printed(m, stream, format_c(m, m.string(1), m.machine.va_list(m.arg(2))))


@handles("_printf")
def _printf(m):
    return printed(m, stream_of(m, m.stdout_file), format_c(m, m.string(0), m.machine.variadic(1)))


@handles("_snprintf")
def _snprintf(m):
    buffer, size = m.arg(0), m.arg(1)
    text = format_c(m, m.string(2), m.machine.variadic(3))
    if size:
        m.machine.cpu.write(buffer, text[: size - 1] + b"\0")
    return len(text)
